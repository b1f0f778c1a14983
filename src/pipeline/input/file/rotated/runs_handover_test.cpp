// Between container runs, with the object watcher: the unit of run 0 reads
// 0.log in a kubelet directory of CRI lines; the container restarts (1.log
// gets lines) and the pod is deleted with a final state naming run 1 while
// builds are held back, the runtime removing the whole log directory. Run
// 0's unit leaves its run to 1.log and reads 0.log to its end from its
// descriptor; the 1.log it held waits in the watcher's bequest, and the
// final unit of run 1 inherits it and reads it from that descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pipeline/builder.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/watcher.h"
#include "pipeline/watcher/watcher_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace w = pipeline::watcher;

std::string criLines(int run, int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) {
    s += fmt::format("2024-05-01T10:00:00.{:09d}Z stdout F run {} line {}\n", run * 1000 + i, run, i);
  }
  return s;
}

// The pod as the source reports it: which run of its container is current.
struct pod final : w::Object {
  pod(std::string k, int r) : key(std::move(k)), run(r) {}
  std::string Key() const override { return key; }
  std::string key;
  int run;
};

// The pod deleted; its final state names the run the container ended in.
struct podGone final : w::FinalObject {
  podGone(std::string k, int r) : key(std::move(k)), run(r) {}
  std::string Key() const override { return key; }
  FinalState Final(std::shared_ptr<const w::Object>) const override {
    return {.State = std::make_shared<pod>(key, run), .Trusted = true};
  }
  std::string key;
  int run;
};

// Another object whose build takes the only build slot until let go.
struct hog final : w::Object {
  std::string Key() const override { return "hog"; }
};

// Per run, a unit that reads the run's live file (Before: the run before)
// through a pipeline of the rotated input.
class runsFactory final : public w::Factory {
 public:
  runsFactory(std::string dir, db::FileAckDB* store, std::shared_ptr<output::testing::RecordingOutput> out,
              FreeSpaceFunc freeSpace)
      : dir_(std::move(dir)), store_(store), out_(std::move(out)), freeSpace_(std::move(freeSpace)) {}

  std::string Name() const override { return "logs"; }

  core::Result<std::vector<w::Unit>> Plan(std::shared_ptr<const w::Object> o) override {
    if (dynamic_cast<const hog*>(o.get()) != nullptr) {
      w::Unit u;
      u.Key = "hog";
      u.Fingerprint = "fp";
      u.Build = [this]() -> core::Result<std::shared_ptr<w::Handler>> {
        hogBuilding.Close();
        hogGate.Wait();
        return std::shared_ptr<w::Handler>();
      };
      return std::vector<w::Unit>{u};
    }
    const auto* p = dynamic_cast<const pod*>(o.get());
    if (p == nullptr) return std::vector<w::Unit>{};
    w::Unit u = unitOf(p->run);
    if (p->run > 0) u.Before = std::make_shared<w::Unit>(unitOf(p->run - 1));
    return std::vector<w::Unit>{u};
  }

  // The rotated input of a run's unit, once built.
  std::shared_ptr<Input> inputOf(int run) {
    std::lock_guard lock(mu_);
    auto it = inputs_.find(run);
    return it == inputs_.end() ? nullptr : it->second;
  }
  std::atomic<int> handedBuilds{0};
  core::Signal hogBuilding;
  core::Signal hogGate;

 private:
  std::string live(int run) const { return dir_ + "/" + std::to_string(run) + ".log"; }

  w::Unit unitOf(int run) {
    w::Unit u;
    u.Key = "c";
    u.Fingerprint = "fp";
    u.Source = "pod/c";
    u.Reads = live(run);
    u.Build = [this, run]() { return build(run, {}); };
    u.BuildHanded = [this, run](const std::vector<pipeline::OpenLog>& logs) {
      handedBuilds++;
      return build(run, logs);
    };
    return u;
  }

  core::Result<std::shared_ptr<w::Handler>> build(int run, std::span<const pipeline::OpenLog> handed) {
    Config cfg{.Path = live(run),
               .Pattern = KubeletLogPattern(dir_),
               .AscendingOrder = true,
               .EarlierLiveFiles = true,
               .Inherited = handed,
               .Polling = 5ms,
               .FreeSpace = freeSpace_,
               .AckDB = store_,
               .Reader = {.Polling = 5ms, .AckWait = 30s}};
    auto in = New(std::move(cfg));
    if (!in) return core::Fail(in.error());
    {
      std::lock_guard lock(mu_);
      inputs_[run] = *in;
    }
    auto p = pipeline::PipelineBuilder(fmt::format("c@{}", run)).SetInput(*in).SetOutput(out_).Build();
    if (!p) return core::Fail(p.error());
    std::shared_ptr<pipeline::StreamCloser> pipe(std::move(*p));
    return std::shared_ptr<w::Handler>(w::HandlerFrom(fmt::format("c@{}", run), {pipe}));
  }

  const std::string dir_;
  db::FileAckDB* const store_;
  std::shared_ptr<output::testing::RecordingOutput> out_;
  FreeSpaceFunc freeSpace_;
  std::mutex mu_;  // guards inputs_
  std::map<int, std::shared_ptr<Input>> inputs_;
};

// Sums of the loss counters of this package.
int64_t losses() {
  const auto& c = counters();
  return c.retainedShed->Get().Value + c.retainedEvicted->Get().Value + c.retainedClosed->Get().Value +
         c.vanished->Get().Value + c.compressedUndelivered->Get().Value;
}

// Waits (bounded) until pred holds.
bool eventuallyWithin(const std::function<bool()>& pred, std::chrono::milliseconds bound = 30s) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (pred()) return true;
  }
  return pred();
}

// One scenario: dir is the pod's log directory; `whileHeld` runs after the
// hand-over, while the final unit's build waits for the slot. Returns what
// failed (empty: nothing).
struct scenario {
  std::string dir;
  db::FileAckDB* store = nullptr;
  FreeSpaceFunc freeSpace;
  std::function<std::string()> whileHeld;

  std::shared_ptr<output::testing::RecordingOutput> out = std::make_shared<output::testing::RecordingOutput>("splunk");
  std::vector<std::string> delivered;

  std::string run(testsupport::LogCapture& logged) {
    fs::create_directories(dir);
    std::ofstream(dir + "/0.log", std::ios::binary) << criLines(0, 0, 50);
    auto source = std::make_shared<w::testing::drivenSource>();
    auto factory = std::make_shared<runsFactory>(dir, store, out, freeSpace);
    w::Config conf;
    conf.Name = w::testing::uniqueName("runs");
    conf.Source = source;
    conf.Factories = {factory};
    conf.MaxParallelBuilds = 1;
    auto made = w::New(std::move(conf));
    if (!made) return made.error().Message();
    auto watcher = std::move(*made);
    struct closer {
      std::unique_ptr<w::Watcher>& w;
      std::shared_ptr<runsFactory>& f;
      ~closer() {
        f->hogGate.Close();
        (void)w->Close();
        (void)w->Done().WaitFor(30s);
      }
    } closeAtEnd{watcher, factory};
    w::Sink& sink = source->sink();

    sink.Upsert(std::make_shared<pod>("pod", 0));
    if (!out->WaitPublished(50, 30s)) return "run 0 not read";
    // Builds are held back from here on.
    sink.Upsert(std::make_shared<hog>());
    if (!factory->hogBuilding.WaitFor(30s)) return "the hog was not built";
    // The container restarts: run 1 writes its live file, which run 0's
    // input holds open.
    std::ofstream(dir + "/1.log", std::ios::binary) << criLines(1, 0, 40);
    auto in0 = factory->inputOf(0);
    if (!in0) return "no input of run 0";
    if (!eventuallyWithin([&] { return InputTestPeer::later(*in0).size() == 1; })) return "1.log not held by run 0";
    // Run 0 writes its last lines; the pod goes and its log directory with it.
    std::ofstream(dir + "/0.log", std::ios::app | std::ios::binary) << criLines(0, 50, 80);
    fs::remove_all(dir);
    sink.DeleteFinal(std::make_shared<podGone>("pod", 1));
    const std::string handed = fmt::format("(splunk) {}/1.log, a later run's log, is handed over to that run's reader", dir);
    if (!eventuallyWithin([&] { return logged.Count("DEBUG", handed) == 1; })) return "not handed over: " + logged.Text();
    if (whileHeld) {
      if (auto failed = whileHeld(); !failed.empty()) return failed;
    }
    factory->hogGate.Close();
    if (!watcher->Quiet()) return "the watcher did not settle";
    sink.Delete("hog");
    if (!watcher->Quiet()) return "the watcher did not settle";
    for (const auto* e : out->Events()) delivered.push_back(e->Message.str());
    return "";
  }
};

class RunsHandOverTest : public testing::LogDirTest {};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(RunsHandOverTest, TheFinalUnitOfTheNextRunReadsTheLogItsPredecessorHeldOpen) {
  const std::string dir = store_.dir.path().string() + "/pods/ns_pod_uid/c";
  const int64_t lost = losses();
  testsupport::LogCapture logged("quorvand/pipeline/input/file", "debug");
  scenario s;
  s.dir = dir;
  s.store = ackdb_.get();
  ASSERT_EQ(s.run(logged), "");
  auto want = testing::LinesOf(criLines(0, 0, 80));
  for (auto& l : testing::LinesOf(criLines(1, 0, 40))) want.push_back(l);
  EXPECT_EQ(sorted(s.delivered), sorted(want)) << "every line of both runs once";
  EXPECT_EQ(logged.Count("INFO", dir + "/1.log was deleted before its reader was built; reading it from the descriptor "
                                       "the reader of an earlier run held open"),
            1)
      << logged.Text();
  EXPECT_EQ(losses(), lost);
  EXPECT_EQ(logged.Count(" [loss="), 0) << logged.Text();
}

// On a tmpfs of its own (or a plain directory measured as a small volume):
// the final unit's build waits until the filesystem falls under the floor,
// and the handed log is shed meanwhile.
TEST(RunsHandOverVolumeTest, AHandedLogWaitingUnderTheFloorIsShedAndCounted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads after fork are not supported under ThreadSanitizer";
#endif
  constexpr uint64_t kVolume = 8 << 20;
  auto failures = testing::RunOnSmallVolume(kVolume, [&](const testing::SmallVolume& vol) -> std::string {
    testing::SQLiteStore store;
    auto ackdb = store.Open();
    const std::string dir = vol.dir + "/pods/ns_pod_uid/c";
    FreeSpaceFunc measure;
    if (vol.freeSpace) measure = [f = vol.freeSpace, d = vol.dir](int, const std::string&) { return f(d); };
    const int64_t shed = counters().retainedShed->Get().Value;
    const int64_t shedBytes = counters().retainedShedBytes->Get().Value;
    const int64_t lost = losses();
    testsupport::LogCapture logged("quorvand/pipeline/input/file", "debug");
    const auto size = static_cast<int64_t>(criLines(1, 0, 40).size());
    const std::string warn = fmt::format(
        "{}/1.log, a later run's log handed over to that run's reader, was deleted by the runtime and is let go of "
        "before that reader was built: the filesystem has 5% free, under the 10% floor "
        "(retainedLogsMinFreeSpacePercent); up to {} unread bytes of it are lost [loss=retained_shed bytes={}]",
        dir, size, size);
    scenario s;
    s.dir = dir;
    s.store = ackdb.get();
    s.freeSpace = measure;
    s.whileHeld = [&]() -> std::string {
                 testing::FillTo(vol, 5);
                 // The bequest looks every 2 s.
                 if (!eventuallyWithin([&] { return logged.Count("WARN", warn) == 1; }, 30s)) {
                   return "not shed: " + logged.Text();
                 }
                 return "";
               };
    if (auto failed = s.run(logged); !failed.empty()) return failed;
    if (sorted(s.delivered) != sorted(testing::LinesOf(criLines(0, 0, 80)))) {
      return fmt::format("run 0 not delivered whole, or run 1 delivered: {} lines", s.delivered.size());
    }
    if (counters().retainedShed->Get().Value != shed + 1) return "retained_shed not counted once";
    if (counters().retainedShedBytes->Get().Value != shedBytes + size) return "retained_shed_bytes";
    if (losses() != lost + 1) return "another loss was counted";
    if (logged.Count(" [loss=") != 1) return "another loss line: " + logged.Text();
    (void)ackdb->Close();
    return "";
  });
  EXPECT_EQ(failures, "");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
