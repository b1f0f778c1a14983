// Test helpers of the cluster-wide inputs: a watch stream that plays a
// script of results, a pipeline context, and the events an input yields.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/smart_watch.h"
#include "pipeline/contracts.h"
#include "pipeline/input/kube/cluster/support.h"

namespace quorvand::pipeline::input::kube::cluster::testing {

// One step of a script: a raw watch event, or a control result.
struct Step {
  std::string raw;
  std::optional<core::Error> err;
};
inline Step Item(std::string raw) { return {std::move(raw), std::nullopt}; }
inline Step Continue() { return {"", client::ErrStreamContinue}; }
inline Step Retry() { return {"", client::ErrStreamRetry}; }
inline Step Started() { return {"", core::kubernetes::api::ErrListStarted}; }
inline Step Complete() { return {"", core::kubernetes::api::ErrListComplete}; }

// Plays its steps, then ends (end of file) as a closed stream does.
class scriptedStream final : public client::WatchStream {
 public:
  explicit scriptedStream(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    steps_.clear();
    return core::Ok();
  }
  core::Result<std::any> Next() override {
    std::lock_guard lock(mu_);
    if (steps_.empty()) return core::Fail(core::jsonx::ErrEOF);
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.err) return core::Fail(*s.err);
    return core::Result<std::any>(std::in_place, std::move(s.raw));
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
};

// An opener that hands out the script once and records what was asked.
struct Script {
  std::vector<Step> steps;
  std::vector<StreamRequest> requests;
  StreamOpener opener() {
    return [this](const StreamRequest& r) {
      requests.push_back(r);
      return std::make_unique<scriptedStream>(std::move(steps));
    };
  }
};

// Every event the input yields until it is exhausted.
inline std::vector<std::unique_ptr<Event>> Drain(Input& in, const std::string& output = "splunk") {
  Context ctx(core::Background(), output);
  auto conf = in.Initialize(ctx);
  EXPECT_TRUE(conf.has_value());
  std::vector<std::unique_ptr<Event>> out;
  while (true) {
    auto ev = in.Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), ErrExhausted)) << ev.error().Message();
      break;
    }
    if (*ev) out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace quorvand::pipeline::input::kube::cluster::testing
