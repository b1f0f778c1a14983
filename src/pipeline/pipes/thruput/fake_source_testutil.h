// Test support for the event pipes: a scripted source and a pipe chain
// link. Header-only, so that the tests of any pipe package can use it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "pipeline/contracts.h"
#include "pipeline/errors.h"

namespace quorvand::pipeline::pipes::testutil {

// An event with `message` and nothing else.
inline std::unique_ptr<Event> MessageEvent(std::string_view message) {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  return ev;
}

// Answers from a queue, then with no event; or, with `make` set, makes a
// fresh event for every pull. Counts its pulls. One thread at a time.
class FakeSource : public Source {
 public:
  FakeSource() = default;
  explicit FakeSource(std::function<std::unique_ptr<Event>()> make) : make_(std::move(make)) {}

  void Push(std::unique_ptr<Event> ev) { queue_.push_back(std::move(ev)); }
  void PushError(core::Error err) { errors_.push_back(std::move(err)); }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    ++pulls;
    if (!errors_.empty()) {
      auto err = errors_.front();
      errors_.pop_front();
      return std::unexpected(err);
    }
    if (make_) return make_();
    if (queue_.empty()) return std::unique_ptr<Event>();
    auto ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }

  int pulls = 0;

 private:
  std::function<std::unique_ptr<Event>()> make_;
  std::deque<std::unique_ptr<Event>> queue_;
  std::deque<core::Error> errors_;
};

// A pipe seen as the source of the stage after it.
class Link : public Source {
 public:
  Link(Pipe& pipe, Source& upstream) : pipe_(pipe), upstream_(upstream) {}
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override { return pipe_.Next(ctx, upstream_); }

 private:
  Pipe& pipe_;
  Source& upstream_;
};

}  // namespace quorvand::pipeline::pipes::testutil
