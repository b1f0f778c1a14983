// Fixtures of the inventory tests (included by *_test.cpp only): a status
// input over readers the test sets, on a fake clock, with its hub drained
// into parsed JSON bodies.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/jsonx/parse.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/test_fixtures.h"

namespace quorvand::pipeline::input::macos::testing {

struct invEvent {
  nlohmann::json body;
  std::string ackID;
  std::function<void()> ack;
};

inline std::vector<invEvent> invDrain(HostEvents& hub) {
  std::vector<invEvent> out;
  while (auto e = hub.take()) {
    auto j = core::jsonx::Parse(e->message);
    EXPECT_TRUE(j) << e->message;
    out.push_back({j ? *j : nlohmann::json(), e->ackID, e->ack});
  }
  return out;
}

// The events whose "event" is name.
inline std::vector<invEvent> invOfType(const std::vector<invEvent>& all, std::string_view name) {
  std::vector<invEvent> out;
  for (const auto& e : all) {
    if (e.body.value("event", "") == name) out.push_back(e);
  }
  return out;
}

inline void invAckAll(const std::vector<invEvent>& all) {
  for (const auto& e : all) {
    if (e.ack) e.ack();
  }
}

// Every reading's switch on, no reader set: a test sets the readers it
// needs. The first read only starts the input; StartDelay is 0.
struct invHarness {
  invHarness() : clock(core::WallTime{std::chrono::seconds(1709294400)}) {
    using namespace std::chrono_literals;
    o.Interval = 60s;
    o.StartDelay = 0s;
    o.AccountsInterval = 1h;
    o.InventoryInterval = 12h;
    o.ComplianceInterval = 1h;
    o.LaunchItemsInterval = 5min;
    o.BackgroundItemsInterval = 1h;
    o.Events = hub;
    o.State = state;
  }

  std::unique_ptr<status> make() {
    auto s = std::make_unique<status>(o, src);
    s->read(core::Background(), now());
    return s;
  }

  Instant now() const { return Instant::Now(clock); }

  std::vector<record> read(status& s) { return s.read(core::Background(), now()); }

  core::FakeClock clock;
  std::shared_ptr<HostEvents> hub = std::make_shared<HostEvents>();
  std::shared_ptr<faultyState> state = std::make_shared<faultyState>();
  StatusOptions o;
  statusSources src;
};

}  // namespace quorvand::pipeline::input::macos::testing
