// The discovery source under the real object watcher: a real Podman engine
// (tests/support's harness) for what only a real engine shows, and the fake
// engine for an engine that goes away and comes back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "pipeline/input/docker/client/http/http_testutil.h"
#include "pipeline/input/docker/watcher/source.h"
#include "pipeline/watcher/watcher.h"
#include "pipeline/watcher/watcher_testutil.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;
namespace pw = ::quorvand::pipeline::watcher;

// A factory that records every container record it is asked to plan, as
// "<id> live" or "<id> removed", and plans nothing.
class recordingFactory final : public pw::Factory {
 public:
  std::string Name() const override { return "recording"; }
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> o) override {
    const auto* c = dynamic_cast<const client::ContainerInfo*>(o.get());
    if (c == nullptr) return core::Fail("invalid type");
    l.record(c->ID + (c->IsRemoved() ? " removed" : " live"));
    return std::vector<pw::Unit>{};
  }
  pw::testing::lab l;
};

std::unique_ptr<pw::Watcher> startWatcher(std::shared_ptr<Source> src, std::shared_ptr<recordingFactory> f) {
  pw::Config conf;
  conf.Name = pw::testing::uniqueName("docker_watcher_test");
  conf.Source = std::move(src);
  conf.Factories = {std::move(f)};
  conf.MinBackoff = 10ms;
  conf.MaxBackoff = 50ms;
  auto w = pw::New(std::move(conf));
  EXPECT_TRUE(w) << w.error().Message();
  return w ? std::move(*w) : nullptr;
}

TEST(WatcherPodmanTest, EventsReportNewAndRemovedContainersBetweenListings) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  auto c = client::http::NewClient(podman.URL(), "", "_", 30s, "", "auto");
  ASSERT_TRUE(c) << c.error().Message();
  auto src = NewSource(*c, 1h);  // no second listing within the test
  ASSERT_TRUE(src);
  auto f = std::make_shared<recordingFactory>();
  auto w = startWatcher(*src, f);
  ASSERT_TRUE(w);
  // Wait until the stream is open and the (empty) listing is in.
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto started = podman.RunContainer({"--name", "followed"}, {"sleep", "600"});
  if (!started.ok) GTEST_SKIP() << "podman cannot start a container here: " << started.error;
  ASSERT_TRUE(f->l.waitFor(started.id + " live", 60s)) << logs.Text();
  auto rm = podman.RemoveContainer(started.id);
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_TRUE(f->l.waitFor(started.id + " removed", 60s)) << logs.Text();
  EXPECT_TRUE(w->Close());
}

// Waits (bounded) until the captured log has n lines containing needle.
bool waitForLines(const testsupport::LogCapture& logs, std::string_view needle, int n,
                  std::chrono::milliseconds bound = 60s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (logs.Count(needle) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stopped podman service: cycles fail to list and the watcher backs off,
// forgetting none of the containers it follows; once the service is back,
// the listing reports what changed while it was away, and the events of
// new containers are followed again.
TEST(WatcherPodmanTest, StoppedServiceFailsCyclesWithBackoffAndARestartedOneIsFollowedAgain) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  testsupport::LogCapture logs(std::map<std::string, std::string>{{"quorvand/pipeline/watcher", "debug"},
                                                                  {"quorvand/pipeline/input/docker", "debug"}});
  auto c = client::http::NewClient(podman.URL(), "", "_", 30s, "", "auto");
  ASSERT_TRUE(c) << c.error().Message();
  auto src = NewSource(*c, 1h);  // listings only when a cycle starts again
  ASSERT_TRUE(src);
  auto f = std::make_shared<recordingFactory>();
  auto w = startWatcher(*src, f);
  ASSERT_TRUE(w);
  auto before = podman.RunContainer({"--name", "before"}, {"sleep", "600"});
  if (!before.ok) GTEST_SKIP() << "podman cannot start a container here: " << before.error;
  ASSERT_TRUE(f->l.waitFor(before.id + " live", 60s)) << logs.Text();

  ASSERT_TRUE(podman.StopService()) << podman.Problem();
  // The command line works without the service: a container started now
  // is only known to the engine's store.
  auto during = podman.RunContainer({"--name", "during"}, {"sleep", "600"});
  ASSERT_TRUE(during.ok) << during.error;
  ASSERT_TRUE(waitForLines(logs, "list containers: ", 2)) << logs.Text();
  EXPECT_GE(logs.Count("source failed, restarting in "), 2) << logs.Text();
  EXPECT_EQ(f->l.count(during.id + " live"), 0);

  ASSERT_TRUE(podman.StartService()) << podman.Problem();
  // The next cycle lists what started while the service was away.
  ASSERT_TRUE(f->l.waitFor(during.id + " live", 60s)) << logs.Text();
  auto after = podman.RunContainer({"--name", "after"}, {"sleep", "600"});
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_TRUE(f->l.waitFor(after.id + " live", 60s)) << logs.Text();
  // The failing cycles lost nothing: the container that ran throughout was
  // never reported removed.
  EXPECT_EQ(f->l.count(before.id + " removed"), 0) << logs.Text();
  EXPECT_TRUE(w->Close());
}

TEST(WatcherFakeEngineTest, StoppedEngineFailsCyclesWithBackoffAndRecovers) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  client::http::testing::Engine engine;
  testsupport::FakeContainer a;
  a.ID = "a1";
  a.Name = "web";
  engine->AddContainer(a);
  auto src = NewSource(engine.client(), 1h);
  ASSERT_TRUE(src);
  auto f = std::make_shared<recordingFactory>();
  auto w = startWatcher(*src, f);
  ASSERT_TRUE(w);
  ASSERT_TRUE(f->l.waitFor("a1 live"));
  auto stream = engine->WaitEvents();
  ASSERT_TRUE(stream);
  // The engine stops: the stream ends, the next cycles fail to list.
  engine.fake.reset();
  for (int i = 0; i < 3000 && logs.Count("list containers: ") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(logs.Count("list containers: "), 2) << logs.Text();
  // It comes back with another container: listed again, and new ones followed.
  engine.fake = std::make_unique<testsupport::FakeEngine>(engine.socket);
  testsupport::FakeContainer b;
  b.ID = "b2";
  b.Name = "db";
  engine->AddContainer(b);
  ASSERT_TRUE(f->l.waitFor("b2 live"));
  auto s = engine->WaitEvents();
  ASSERT_TRUE(s);
  testsupport::FakeContainer c;
  c.ID = "c3";
  c.Name = "cache";
  engine->AddContainer(c);
  s->Write(R"({"status":"start","id":"c3","Type":"container"})" "\n");
  EXPECT_TRUE(f->l.waitFor("c3 live"));
  EXPECT_TRUE(w->Close());
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher
