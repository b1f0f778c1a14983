// Test helpers of the pipes: a scripted source, events whose
// acknowledgements are recorded, field texts, and a context on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::testing {

// Records which lines were acknowledged, in order, from any thread.
class AckLog {
 public:
  // A new event with `message`, time `t`, its own acknowledgement stream
  // "line-<id>" and a callback that records `id`.
  std::unique_ptr<Event> Line(int id, std::string_view message, Time t = Time{}) {
    auto ev = std::make_unique<Event>();
    ev->Message = message;
    ev->Time = t;
    ev->AckID = "line-" + std::to_string(id);
    auto self = state_;
    ev->SetAckClosure([self, id] {
      std::lock_guard lock(self->mu);
      self->acked.push_back(id);
    });
    return ev;
  }
  std::vector<int> Acked() const {
    std::lock_guard lock(state_->mu);
    return state_->acked;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<int> acked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A source that answers from a script of events and errors, then with
// ErrNoData (or `whenEmpty`).
class Script : public Source {
 public:
  void Push(std::unique_ptr<Event> ev) { items_.push_back(item{std::move(ev), std::nullopt}); }
  void Fail(core::Error err) { items_.push_back(item{nullptr, std::move(err)}); }
  // Answers with no event and no error once.
  void Nothing() { items_.push_back(item{nullptr, std::nullopt}); }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    ++calls;
    if (items_.empty()) return std::unexpected(whenEmpty);
    item it = std::move(items_.front());
    items_.pop_front();
    if (it.err) return std::unexpected(*it.err);
    return std::move(it.ev);
  }
  size_t Left() const { return items_.size(); }

  core::Error whenEmpty = ErrNoData;
  int calls = 0;

 private:
  struct item {
    std::unique_ptr<Event> ev;
    std::optional<core::Error> err;
  };
  std::deque<item> items_;
};

// The text of an event field (a text, a shared text, or a list joined by
// ","), "<absent>" when the event has no such field.
inline std::string FieldText(const Event& ev, std::string_view name) {
  if (!ev.EventFields) return "<absent>";
  const FieldValue* v = ev.EventFields->V.get(name);
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* r = std::get_if<TextRef>(v)) return **r;
  if (auto* l = std::get_if<TextList>(v)) {
    std::string out;
    for (const auto& e : *l) out += (out.empty() ? "" : ",") + e;
    return out;
  }
  return "<not a text>";
}

// A pipeline context whose clock is `clock`.
inline Context ContextOn(core::Clock& clock) { return Context(core::WithClock(core::Background(), clock)); }

// Pulls from `pipe`, expecting an event; a failure is recorded and an empty
// event returned, so the test goes on without a null pointer.
template <class P>
std::unique_ptr<Event> NextEvent(P& pipe, const Context& ctx, Source& src) {
  auto r = pipe.Next(ctx, src);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r || !*r) {
    ADD_FAILURE() << "no event";
    return std::make_unique<Event>();
  }
  return std::move(*r);
}

// Pulls from `pipe`, expecting an error, and returns it (nothing, with a
// failure recorded, when an event or nothing came instead).
template <class P>
std::optional<core::Error> NextError(P& pipe, const Context& ctx, Source& src) {
  auto r = pipe.Next(ctx, src);
  EXPECT_FALSE(r.has_value()) << "got " << (r && *r ? (*r)->Message.str() : std::string("nothing"));
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace quorvand::pipeline::pipes::testing
