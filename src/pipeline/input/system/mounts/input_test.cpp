// The mount usage input over mountinfo fixtures and a statfs fake that can
// hang a path until the test releases it.
#include "pipeline/input/system/mounts/input.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::system::mounts {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Discovery in mounts.cpp logs under this same name, so one capture sees both its lines and the
// input's.
const char* kLogger = "quorvand/pipeline/input/system";

// statfs answers at once, except for the held paths, which hang until
// released. Shared with the input's tasks, so it outlives the input.
struct FakeStatfs {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;
  // Counted on entry, before any wait, so a call that is still hanging already shows here.
  std::map<std::string, int> calls;
  // Tests fill this without taking mu, so it must be set before the first poll starts a task that
  // reads it.
  std::map<std::string, std::string> failing;

  void hold(const std::string& p) {
    std::lock_guard lk(mu);
    held.insert(p);
  }
  // Every held path waits on the one condition variable, so all waiters are woken and each checks
  // its own path again. Releasing a path that was not held changes nothing.
  void release(const std::string& p) {
    std::lock_guard lk(mu);
    held.erase(p);
    cv.notify_all();
  }
  int callsOf(const std::string& p) {
    std::lock_guard lk(mu);
    return calls[p];
  }
  // The closure holds its own shared_ptr, so a task still waiting in it keeps mu and cv alive
  // after the fixture has dropped fake_.
  static auto fn(std::shared_ptr<FakeStatfs> f) {
    return [f](const std::string& p) -> core::Result<core::fsstat::Stats> {
      std::unique_lock lk(f->mu);
      f->calls[p]++;
      // Waiting gives up mu, so other paths are still answered and the test can still call hold,
      // release and callsOf.
      f->cv.wait(lk, [&] { return !f->held.contains(p); });
      if (auto e = f->failing.find(p); e != f->failing.end()) return core::Fail(e->second);
      // The total carries the length of the path asked for: "/" gives 1001 and "/data" 1005.
      return core::fsstat::Stats{1000 + p.size(), 500, 400, 100, 50};
    };
  }
};

class MountInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running in parallel out of each other's
    // fixture.
    dir_ = fs::temp_directory_path() / ("mount_input_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "proc/1");
    // Three filesystems on different devices, all of included types. Parent 1 is not in the table,
    // so "/" is the top, and a poll yields "/", "/data", "/home" in that order.
    std::ofstream(dir_ / "proc/1/mountinfo") << "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                "21 20 8:2 / /data rw - xfs /dev/sdb rw\n"
                                                "22 20 8:3 / /home rw - ext4 /dev/sdc rw\n";
    fake_ = std::make_shared<FakeStatfs>();
  }
  void TearDown() override {
    // Let hanging tasks end before the next test.
    for (auto p : {"/", "/data", "/home", "/var/lib/docker"}) fake_->release(p);
    fs::remove_all(dir_);
  }

  InputConfig discovering() {
    InputConfig c;
    // The fixture stands for the host's own /proc: no host root.
    Discovery d = NewDiscovery((dir_ / "proc").string(), {}, {});
    // With Root empty the fake is asked for the mount point as written, "/data", rather than for a
    // path below the temp dir.
    d.Root.clear();
    d.SelfMountInfo.clear();
    c.Discover = d;
    c.PathField = "mount_path";
    c.RuntimeField = "mount_runtime";
    c.Prefix = "q.mount.";
    c.Statfs = FakeStatfs::fn(fake_);
    // Short, since a poll over a hanging path waits this long; the same figure appears in the
    // warnings the tests look for.
    c.Timeout = 200ms;
    return c;
  }

  // Gathers the events of one poll by calling Next until it reports ErrNoData. A different error
  // also ends the loop but fails the test, and what was gathered until then is returned.
  std::vector<std::unique_ptr<Event>> poll(Input& in) {
    std::vector<std::unique_ptr<Event>> out;
    for (;;) {
      auto e = in.Next(Context{});
      if (!e) {
        EXPECT_TRUE(core::Is(e.error(), ErrNoData));
        return out;
      }
      out.push_back(std::move(*e));
    }
  }

  // Only for events that carry mount_path as a string: get answers null for an absent field, and
  // the result is dereferenced.
  static std::string pathOf(const Event& e) { return std::get<std::string>(*e.BaseFields->V.get("mount_path")); }

  fs::path dir_;
  std::shared_ptr<FakeStatfs> fake_;
};

// Follows "/data" through its whole course: timed out with a warning, skipped quietly while its
// task hangs, then measured again after the release. The other two mounts must keep coming
// throughout.
TEST_F(MountInputTest, HangingStatfsIsSkippedUntilItReturns) {
  testsupport::LogCapture logs(kLogger, "debug");
  auto in = *NewInput(discovering());
  auto conf = in->Initialize(Context{});
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Streaming, StreamingContinues);
  fake_->hold("/data");
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(pathOf(*evs[0]), "/");
  EXPECT_EQ(pathOf(*evs[1]), "/home");
  EXPECT_EQ(logs.Count("WARN", "statfs /data did not return in 200ms; skipping it until it does"), 1) << logs.Text();

  evs = poll(*in);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(logs.Count("DEBUG", "skipping /data: its last statfs has not returned"), 1) << logs.Text();
  EXPECT_EQ(fake_->callsOf("/data"), 1);  // no new statfs while it hangs
  EXPECT_EQ(logs.Count("did not return"), 1);

  fake_->release("/data");
  // The released task leaves the pending set on its own time.
  std::vector<std::unique_ptr<Event>> all;
  // Polls until "/data" is back, at most 200 times with 10ms between, so a slow machine gets about
  // two seconds before the test fails.
  for (int i = 0; i < 200 && all.size() != 3; i++) {
    all = poll(*in);
    if (all.size() != 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(pathOf(*all[1]), "/data");
  // One call is the one that hung, the other belongs to the poll that returned three events. Polls
  // made while the path was still pending add none.
  EXPECT_EQ(fake_->callsOf("/data"), 2);
}

TEST_F(MountInputTest, EventShapeAndOneCollectionPerPoll) {
  auto c = discovering();
  // No mount sits on this path, so "/" is the longest point that holds it and gets the mark.
  c.Discover->RuntimePath = "/var/lib/docker";
  c.Annotations.Index = "mounts";
  auto in = *NewInput(std::move(c));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 3u);
  const Event& e = *evs[0];
  EXPECT_EQ(e.Annotations.Source, "/");
  EXPECT_EQ(e.Annotations.Type, "mount_usage");
  EXPECT_EQ(e.Annotations.Index, "mounts");
  EXPECT_EQ(std::get<std::string>(*e.BaseFields->V.get("mount_runtime")), "true");
  // The field is left out on other filesystems, not set to "false".
  EXPECT_EQ(evs[1]->BaseFields->V.get("mount_runtime"), nullptr);
  // First and last event carry the same time, as they come from one collection.
  EXPECT_EQ(e.Time, evs[2]->Time);
  const std::vector<EventMetricValue> metrics = {{"q.mount.total", 1001},
                                                 {"q.mount.free", 500},
                                                 {"q.mount.avail", 400},
                                                 {"q.mount.inodes", 100},
                                                 {"q.mount.inodes_free", 50}};
  EXPECT_EQ(e.Metrics, metrics);
  // The index set is the full set without q.mount.free.
  const std::vector<EventMetricValue> index = {
      {"q.mount.total", 1001}, {"q.mount.avail", 400}, {"q.mount.inodes", 100}, {"q.mount.inodes_free", 50}};
  EXPECT_EQ(e.IndexMetrics, index);
  EXPECT_FALSE(e.MetricsIndex);
  EXPECT_EQ(fake_->callsOf("/"), 1);
  // After ErrNoData the next call to Next starts a new collection, so each path is asked a second
  // time.
  EXPECT_EQ(poll(*in).size(), 3u);
  EXPECT_EQ(fake_->callsOf("/"), 2);
}

TEST_F(MountInputTest, StatfsErrorAndUnreadableTable) {
  testsupport::LogCapture logs(kLogger, "debug");
  fake_->failing["/home"] = "statfs /home: permission denied";
  auto c = discovering();
  // The config is copied here, not moved, because the messages expected below are built from
  // c.Discover.
  auto in = *NewInput(c);
  EXPECT_EQ(poll(*in).size(), 2u);
  EXPECT_EQ(logs.Count("DEBUG", "failed to statfs /home. statfs /home: permission denied"), 1) << logs.Text();
  // Removing the table between polls shows that it is read anew for each one. The failure is
  // logged as a warning and the poll ends empty with ErrNoData.
  fs::remove(dir_ / "proc/1/mountinfo");
  EXPECT_EQ(poll(*in).size(), 0u);
  EXPECT_EQ(logs.Count("WARN", "failed to read the mount table " + c.Discover->MountInfo + ". open " +
                                   c.Discover->MountInfo + ": no such file or directory"),
            1)
      << logs.Text();
}

TEST_F(MountInputTest, UnderAHostRootMeasuresThereAndReportsTheHostPath) {
  auto c = discovering();
  // SelfMountInfo stays empty, so Discover makes no comparison and keeps all three mounts although
  // /rootfs need not exist.
  c.Discover->Root = "/rootfs";  // no own table to check against
  auto in = *NewInput(std::move(c));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(fake_->callsOf("/rootfs/data"), 1);
  EXPECT_EQ(fake_->callsOf("/data"), 0);
  EXPECT_EQ(pathOf(*evs[1]), "/data");
  EXPECT_EQ(evs[1]->Annotations.Source, "/data");
}

// Without a Discovery the path field comes from Fields, and a failed statfs makes Next return an
// error instead of moving on to another mount.
TEST_F(MountInputTest, SinglePathWarnsThenAnswersAtOnceWhileStuck) {
  testsupport::LogCapture logs(kLogger, "debug");
  InputConfig c;
  c.Path = "/var/lib/docker";
  c.Prefix = "q.mount.";
  c.Fields = std::make_shared<EventFields>();
  c.Fields->MergeMap(std::map<std::string, std::string>{{"mount_path", "/var/lib/docker"}});
  c.Statfs = FakeStatfs::fn(fake_);
  c.Timeout = 200ms;
  auto in = *NewInput(std::move(c));
  auto conf = in->Initialize(Context{});
  EXPECT_EQ((*conf)->Streaming, StreamingPaused);
  EXPECT_EQ((*conf)->Annotations->Source, "/var/lib/docker");
  auto e = in->Next(Context{});
  ASSERT_TRUE(e);
  EXPECT_EQ(pathOf(**e), "/var/lib/docker");

  fake_->hold("/var/lib/docker");
  EXPECT_FALSE(in->Next(Context{}));
  EXPECT_EQ(logs.Count("WARN", "statfs /var/lib/docker did not return in 200ms; skipping it until it does"), 1);
  // The call that times out logs both warnings: the timeout itself and the failed measurement.
  EXPECT_EQ(logs.Count("WARN", "failed to statfs /var/lib/docker. an earlier statfs has not returned"), 1);
  // Answered from the pending set: no second wait, no second statfs.
  EXPECT_FALSE(in->Next(Context{}));
  EXPECT_EQ(logs.Count("WARN", "failed to statfs /var/lib/docker. an earlier statfs has not returned"), 2);
  EXPECT_EQ(logs.Count("did not return"), 1);
  // The first answered call and the hanging one; the third Next added none.
  EXPECT_EQ(fake_->callsOf("/var/lib/docker"), 2);
}

// The input is destroyed at the inner brace while its task still waits in the fake. Nothing is
// asserted after the release: a task that touched the freed input would show as a crash or under a
// sanitizer.
TEST_F(MountInputTest, InputGoneBeforeTheHangingStatfsReturns) {
  fake_->hold("/data");
  {
    auto in = *NewInput(discovering());
    EXPECT_EQ(poll(*in).size(), 2u);
  }
  fake_->release("/data");
  // The task ends touching only what it shares; give it the chance to run.
  for (int i = 0; i < 100 && fake_->callsOf("/data") != 1; i++) std::this_thread::sleep_for(10ms);
  // Time for the released task to run to its end before TearDown.
  std::this_thread::sleep_for(50ms);
}

// Discovery needs a PathField to tell its mounts apart, while a single path is accepted with Path
// alone.
TEST(MountInputNew, RequiredSettings) {
  auto a = NewInput(InputConfig{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "mounts: Path or Discover is required");
  InputConfig c;
  c.Discover = NewDiscovery("/proc", {}, {});
  auto b = NewInput(std::move(c));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "mounts: PathField is required with Discover");
  InputConfig s;
  s.Path = "/";
  auto in = NewInput(std::move(s));
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->Name(), "mount_usage");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::mounts
