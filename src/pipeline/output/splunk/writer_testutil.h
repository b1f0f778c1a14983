// Test fixture of the older HEC writer: a loopback collector, a client on
// it, a driven clock, writers built on them, events with counted
// acknowledgements and readings of the log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "pipeline/context.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/common/testing.h"
#include "pipeline/output/splunk/writer.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::splunk::testing {

using namespace std::chrono_literals;
using httpout::common::testing::eventually;

// Acknowledgements in the order they ran, by event name.
struct ackLog {
  std::mutex mu;  // guards names
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard l(mu);
    names.push_back(std::move(n));
  }
  size_t size() {
    std::lock_guard l(mu);
    return names.size();
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return names;
  }
};

// An event "name" of its own source whose acknowledgement is noted in acks.
inline std::unique_ptr<pipeline::Event> event(const std::string& name, ackLog* acks, std::string index = {},
                                              std::string ackID = {}) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Message = name;
  static std::atomic<int> sources{0};
  ev->AckID = ackID.empty() ? "src" + std::to_string(sources.fetch_add(1)) : ackID;
  ev->Annotations.Index = std::move(index);
  if (acks) ev->SetAckClosure([acks, name] { acks->add(name); });
  return ev;
}

class WriterFixture : public ::testing::Test {
 protected:
  explicit WriterFixture(testsupport::HECCollectorOptions o = {}) : hec_(options(std::move(o))) {}

  testsupport::HECCollectorOptions options(testsupport::HECCollectorOptions o) {
    o.token = "tok";
    o.clock = &clock_;
    return o;
  }

  std::shared_ptr<core::httpx::Client> newClient() {
    core::httpx::Header h;
    h.Set("Authorization", "Splunk tok");
    h.Set("X-Splunk-Request-Channel", "11111111-2222-4333-8444-555555555555");
    auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(hec_.URL()).value()),
                               core::httpx::WithURLAsBase(), core::httpx::WithHeaders(h)});
    EXPECT_TRUE(c.has_value());
    return std::shared_ptr<core::httpx::Client>(std::move(*c));
  }

  WriterConfig config(std::string_view what) {
    WriterConfig c;
    c.Client = client_;
    c.PostPath = "/services/collector/event";
    c.AckPath = "/services/collector/ack";
    c.SendFrequency = 5s;
    c.GzipCompressionLevel = 0;
    c.ID = httpout::common::testing::uniqueID(what);
    c.OutputName = "splunk";
    c.QueueSize = 64;
    return c;
  }

  std::shared_ptr<writer> start(WriterConfig c) {
    auto w = NewSplunkPipelineOutput(std::move(c), clock_);
    EXPECT_TRUE(w->Initialize(pipeline::Context(core::Background(), w->Name())).has_value());
    writers_.push_back(w);
    return w;
  }

  // One period of the ticker, waited for until the worker took it.
  void tick(writer& w) {
    const uint64_t before = w.ticks();
    clock_.Advance(5s);
    ASSERT_TRUE(eventually([&] { return w.ticks() > before; }));
  }

  // Advances the clock in small steps until pred holds.
  template <typename Pred>
  bool advanceUntil(Pred pred, core::Duration step = 50ms) {
    return eventually([&] {
      if (pred()) return true;
      clock_.Advance(step);
      return pred();
    });
  }

  // Lines of `level` that contain `needle`.
  int lines(std::string_view level, std::string_view needle) const {
    std::istringstream in(logs_.Text());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(level, 0) == 0 && line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  void TearDown() override {
    for (auto& w : writers_) (void)w->Close();
  }

  testsupport::LogCapture logs_{"quorvand/pipeline/output/splunk", "debug"};
  // Outlives the writers, whose workers may acknowledge until they close.
  ackLog acks_;
  core::FakeClock clock_;
  testsupport::HECCollector hec_;
  std::shared_ptr<core::httpx::Client> client_ = newClient();
  std::vector<std::shared_ptr<writer>> writers_;
};

}  // namespace quorvand::pipeline::output::splunk::testing
