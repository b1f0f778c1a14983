// The rotated input in real pipelines over real directories and a real
// SQLite acknowledgement store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "pipeline/builder.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::rotated {

namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tag and index make each line unique within a test, so a lost, repeated or misplaced line
// shows up in a plain comparison. The byte checks further down rely on the lengths: with a
// two-character tag a line takes 10 bytes up to index 9 and 11 bytes from index 10, so
// numbered("g1", 100) is 10 x 10 + 90 x 11 = 1090 bytes.
std::string numbered(const std::string& tag, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += fmt::format("{} line {}\n", tag, i);
  return s;
}

// Adds the Docker-style configuration and a whole-pipeline run to the base fixture. ackdb_ comes
// from the base, and the configurations hold it as a raw pointer, so the store has to outlive the
// inputs built from it.
class RotatedInputTest : public testing::LogDirTest {
 protected:

  // Generations carry a counter here, where a higher number means an older file. The 5 ms polling
  // keeps idle turns short. EarlierLiveFiles is left unset, so the calls that depend on it
  // (ReadAsLast, LeaveRun) are ignored, and MaxFiles and the free-space floor stay at their
  // defaults unless a test sets them.
  Config docker(const std::string& live) {
    return Config{.Path = live,
                  .Pattern = DockerJSONLogPattern(live),
                  .AscendingOrder = true,
                  .NumericSuffixCounter = true,
                  .Polling = 5ms,
                  .AckDB = ackdb_.get(),
                  .Reader = {.Polling = 5ms, .AckWait = 30s}};
  }

  // Runs a pipeline over the input until `want` lines arrived, then drains
  // it; returns every message delivered.
  std::vector<std::string> deliver(const std::shared_ptr<Input>& in, int want,
                                   const std::function<void()>& beforeDrain = nullptr) {
    // The result is collected after the drain rather than when `want` is reached, so lines that
    // arrive beyond the expected count are returned too and make the caller's comparison fail.
    // Tests that expect a log to be left alone depend on this.
    auto out = std::make_shared<output::testing::RecordingOutput>("splunk");
    auto running = pipeline::PipelineBuilder("rotated").SetInput(in).SetOutput(out).Build();
    EXPECT_TRUE(running) << running.error().Message();
    // A failed build has been reported by the expectation above; the empty answer lets the
    // caller's comparison fail instead of dereferencing an error.
    if (!running) return {};
    // The wait counts lines, not their content or order. If it times out, the drain still runs and
    // whatever arrived is returned, which helps to see what is missing.
    EXPECT_TRUE(out->WaitPublished(want, 30s)) << out->Published();
    // The hook runs while the pipeline is still open and after the expected lines were published,
    // the one point where a test can change the directory between normal reading and the drain.
    if (beforeDrain) beforeDrain();
    auto closed = (*running)->DrainAndClose();
    EXPECT_TRUE(closed) << closed.error().Message();
    std::vector<std::string> got;
    for (const auto* e : out->Events()) got.push_back(e->Message.str());
    return got;
  }

};

// Counters 10, 2 and 1 tell numeric order from text order: compared as text, "10" falls between
// "1" and "2", while as numbers it is the oldest and has to come first. The file other.log.1 has
// another base name, and its 5 lines must not appear among the 4 x 50 = 200 expected.
TEST_F(RotatedInputTest, DockerReadsCountersOldestFirstThenTheLiveFile) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log.10", numbered("g10", 50));
  write("c-json.log.2", numbered("g2", 50));
  write("c-json.log.1", numbered("g1", 50));
  write("c-json.log", numbered("live", 50));
  write("other.log.1", numbered("other", 5));
  auto in = make(docker(live));
  auto got = deliver(in, 200);
  std::vector<std::string> want;
  for (auto tag : {"g10", "g2", "g1", "live"}) {
    auto l = testing::LinesOf(numbered(tag, 50));
    want.insert(want.end(), l.begin(), l.end());
  }
  EXPECT_EQ(got, want);
  // The test never calls Initialize itself, so the suffix of the name shows that the pipeline
  // passed on the name of its output.
  EXPECT_EQ(in->Name(), "rotated-" + live + "-splunk");
}

// The directory holds 80 lines, but only 60 belong to this input: two stamped generations and its
// live file. Since deliver also returns what the drain reads, an input that went on to 1.log while
// closing would give 80 lines and fail.
TEST_F(RotatedInputTest, KubeletReadsStampsOldestFirstAndHoldsALaterRun) {
  const std::string live = dir() + "/0.log";
  write("0.log.20240501-010101", numbered("d1", 20));
  write("0.log.20240502-020202", numbered("d2", 20));
  write("0.log", numbered("live0", 20));
  write("1.log", numbered("run1", 20));
  auto in = make(kubelet(live));
  auto got = deliver(in, 60);
  std::vector<std::string> want;
  for (auto tag : {"d1", "d2", "live0"}) {
    auto l = testing::LinesOf(numbered(tag, 20));
    want.insert(want.end(), l.begin(), l.end());
  }
  EXPECT_EQ(got, want) << "the later run's 1.log is held, not read";
}

// Same layout as a held later run, except that the input is told it is the last one. deliver waits
// for all 60 lines before it drains, so run 1 has to be taken up while the pipeline is still
// running, after the live file's end, and not merely during the close.
TEST_F(RotatedInputTest, KubeletLastInputReadsTheLaterRunAfterItsOwnEnd) {
  const std::string live = dir() + "/0.log";
  write("0.log.20240501-010101", numbered("d1", 20));
  write("0.log", numbered("live0", 20));
  write("1.log", numbered("run1", 20));
  auto in = make(kubelet(live));
  in->ReadAsLast();
  auto got = deliver(in, 60);
  std::vector<std::string> want;
  for (auto tag : {"d1", "live0", "run1"}) {
    auto l = testing::LinesOf(numbered(tag, 20));
    want.insert(want.end(), l.begin(), l.end());
  }
  EXPECT_EQ(got, want);
}

// The live path decides the role of the other run's log: seen from 1.log, the file 0.log is older,
// so it is read first and without any call to ReadAsLast. The 20 + 20 lines must come in run
// order.
TEST_F(RotatedInputTest, KubeletEarlierRunIsAnOlderGeneration) {
  const std::string live = dir() + "/1.log";
  write("0.log", numbered("run0", 20));
  write("1.log", numbered("run1", 20));
  auto in = make(kubelet(live));
  auto got = deliver(in, 40);
  std::vector<std::string> want = testing::LinesOf(numbered("run0", 20));
  auto l = testing::LinesOf(numbered("run1", 20));
  want.insert(want.end(), l.begin(), l.end());
  EXPECT_EQ(got, want);
}

TEST_F(RotatedInputTest, DockerIgnoresReadAsLast) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log", numbered("live", 10));
  auto in = make(docker(live));
  in->ReadAsLast();
  auto got = deliver(in, 10);
  EXPECT_EQ(got, testing::LinesOf(numbered("live", 10)));
}

TEST_F(RotatedInputTest, InitializeGivesPollingAndEightTimesIt) {
  const std::string live = dir() + "/c-json.log";
  auto cfg = docker(live);
  // One second replaces the 5 ms of the fixture so that the expected maximum, 8 x 1 s = 8 s, is
  // easy to read. No file exists at the live path, and Initialize still succeeds.
  cfg.Polling = 1s;
  auto in = make(cfg);
  auto conf = in->Initialize(pipeline::Context(core::Background(), "splunk"));
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 1s);
  EXPECT_EQ((*conf)->MaxPolling, 8s);
  ASSERT_TRUE(in->Close());
}

// A failing discovery must not stop the reading of files that are already open, and it must not be
// forgotten either: normal reading ends with no data, while a drain reports the failure because it
// cannot claim to have read everything.
TEST_F(RotatedInputTest, LiveDirectoryIsADiscoveryErrorAndOpenReadingGoesOn) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log.1", numbered("g1", 10));
  write("c-json.log", numbered("live", 3));
  auto in = make(docker(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  // This first read runs the discovery that opens both files. The live file has to be held before
  // its name is replaced below, or its three lines would be gone with it.
  auto first = in->Next(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Message.str(), "g1 line 0\n");
  // Removing the name leaves the content reachable through the input's descriptor. The directory
  // created in its place makes later discoveries fail on the live path.
  fs::remove(live);
  fs::create_directories(live);
  (*first)->Ack();
  // Starts at 1 for the line already taken above: 10 lines of the generation plus 3 of the live
  // file make the 13 checked after the loop.
  int lines = 1;
  for (;;) {
    auto ev = in->Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData)) << ev.error().Message();
      break;
    }
    // Next can succeed without an event, so a result without an error is not proof of a line.
    if (*ev) {
      lines++;
      (*ev)->Ack();
    }
  }
  EXPECT_EQ(lines, 13) << "the generation and the open live file are read on";
  // The drain works on a copy because ctx is used again after the close, where a context that is
  // not draining is wanted.
  pipeline::Context drain = ctx;
  drain.Closing = drain.Draining = true;
  auto end = in->Next(drain);
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrReadFailed)) << end.error().Message();
  // Both causes must stay recognisable through the wrapping: ErrReadFailed tells the pipeline that
  // the drain failed, ErrDirectory tells why. The message is compared in full because it also has
  // to name the path.
  EXPECT_TRUE(core::Is(end.error(), file::ErrDirectory)) << end.error().Message();
  EXPECT_EQ(end.error().Message(),
            pipeline::ErrReadFailed.Message() + ": " + live + ": file: path is a directory");
  ASSERT_TRUE(in->Close());
  auto after = in->Next(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::Is(after.error(), pipeline::ErrNoData));
}

// The capture begins after Close, so the single line counted can only come from the call to Next
// that follows.
TEST_F(RotatedInputTest, AfterCloseNextIsNoDataWithTheClosedLine) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log", numbered("live", 3));
  auto in = make(docker(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  ASSERT_TRUE(in->Close());
  testsupport::LogCapture logs("quorvand/pipeline/input/file", "debug");
  auto ev = in->Next(ctx);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData));
  EXPECT_EQ(logs.Count("DEBUG", "pipeline closed " + live + " (splunk)"), 1);
}

// Both generations are open when their names go away, g2 partly read and g1 not started. Of 30
// lines one is taken by hand, which leaves 29: nine of g2, so g1 starts at index 9, then the live
// file.
TEST_F(RotatedInputTest, DeletedGenerationIsReadOnFromItsDescriptorAndCountedOnce) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log.2", numbered("g2", 10));
  const std::string g1 = write("c-json.log.1", numbered("g1", 10));
  write("c-json.log", numbered("live", 10));
  auto in = make(docker(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto first = in->Next(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Message.str(), "g2 line 0\n");
  // The counters are shared by the whole process, so earlier tests may have raised them; only the
  // difference from this value means anything. The same holds for every counter read into a local
  // in the tests below.
  const int64_t before = counters().retained->Get().Value;
  fs::remove(g1);
  fs::remove(dir() + "/c-json.log.2");
  // A pass sees them gone (without it, one comes only when the directory
  // was too recent to tell at the first pass, or with the rescan tick).
  InputTestPeer::sync(*in, ctx);
  std::vector<std::string> got;
  for (;;) {
    auto ev = in->Next(ctx);
    if (!ev) break;
    if (*ev) got.push_back((*ev)->Message.str());
  }
  EXPECT_EQ(got.size(), 29u);
  EXPECT_EQ(got[9], "g1 line 0\n");
  // Both were gone before read to their ends; later passes do not count
  // them again.
  EXPECT_EQ(counters().retained->Get().Value, before + 2);
  ASSERT_TRUE(in->Close());
}

// A pod deleted right after it started: the kubelet removes its folder
// before the pipeline's first read, while many pipelines wait for the read
// pool. The log opened at the build is read to its end, once, whatever
// became of its folder.
TEST_F(RotatedInputTest, ALogOpenedAtTheBuildIsReadWhateverBecameOfItsFolder) {
  // One change to the folder between OpenNow and the first read, with the lines that must still
  // come out.
  struct row {
    const char* name;
    std::function<void(const std::string& folder)> after;
    std::vector<std::string> want;
  };
  auto lines = [](const char* tag, int n) { return testing::LinesOf(numbered(tag, n)); };
  std::vector<std::string> rotatedWant = lines("old", 5);
  for (const auto& l : lines("new", 3)) rotatedWant.push_back(l);
  // The kept folder is the control case. In the rotated case the held file reappears under a
  // stamped name and a new 0.log stands in its place: the 5 old lines must come once and before
  // the 3 new ones, which fails if the file is opened and read a second time under its new name.
  const std::vector<row> rows = {
      {"folder removed", [](const std::string& f) { fs::remove_all(f); }, lines("old", 5)},
      {"folder kept", [](const std::string&) {}, lines("old", 5)},
      {"log rotated",
       [](const std::string& f) {
         fs::rename(f + "/0.log", f + "/0.log.20240501-010101");
         std::ofstream(f + "/0.log") << numbered("new", 3);
       },
       rotatedWant},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a folder of its own, so no files of an earlier row can be listed by a later
    // one.
    const std::string folder = dir() + "/pod" + std::to_string(i++);
    fs::create_directories(folder);
    std::ofstream(folder + "/0.log") << numbered("old", 5);
    pipeline::Context ctx(core::Background(), "splunk");
    auto in = testing::Started(kubelet(folder + "/0.log"), ctx);
    ASSERT_TRUE(in);
    // This has to come before the change. In the first row the folder is gone by the first read,
    // so a log not held by then could no longer be opened.
    in->OpenNow();
    r.after(folder);
    std::vector<std::string> got;
    // The bound keeps the loop finite, since Next may answer without an event and without an
    // error. The most a row needs is 5 + 3 = 8 lines.
    for (int reads = 0; reads < 100; ++reads) {
      auto ev = in->Next(ctx);
      if (!ev) break;
      if (*ev) got.push_back((*ev)->Message.str());
    }
    EXPECT_EQ(got, r.want);
    ASSERT_TRUE(in->Close());
  }
}

// Four files compete for two slots. The oldest must get theirs first, because reading goes from
// old to new, and each further file has to wait until one read to its end is closed. The drain may
// not finish while files are still waiting for a slot.
TEST_F(RotatedInputTest, MaxFilesTwoOpensTheOldestFirstAndTheDrainSaysWhy) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log.3", numbered("g3", 5));
  write("c-json.log.2", numbered("g2", 5));
  write("c-json.log.1", numbered("g1", 5));
  write("c-json.log", numbered("live", 5));
  auto cfg = docker(live);
  cfg.MaxFiles = 2;
  auto in = make(cfg);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto first = in->Next(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Message.str(), "g3 line 0\n");
  EXPECT_LE(InputTestPeer::openCount(*in), 2);
  // The pending relist is what keeps the unopened files from being forgotten: it makes a later
  // discovery list them again.
  EXPECT_TRUE(InputTestPeer::pendingRelist(*in));
  pipeline::Context drain = ctx;
  drain.Closing = drain.Draining = true;
  std::vector<std::string> got = {(*first)->Message.str()};
  (*first)->Ack();
  for (int i = 0; i < 200; i++) {
    auto ev = in->Next(drain);
    if (!ev) {
      // ErrWaiting means that the drain still owes something, such as an acknowledgement or
      // another listing, so the loop asks again. ErrExhausted is the proper end, and the 200 turns
      // stop a drain that never gets there.
      if (core::Is(ev.error(), pipeline::ErrWaiting)) continue;
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrExhausted)) << ev.error().Message();
      break;
    }
    if (*ev) {
      got.push_back((*ev)->Message.str());
      (*ev)->Ack();
    }
    // Checked on each turn that returns an event or nothing, because the cap must also hold while
    // slots pass from one generation to the next.
    EXPECT_LE(InputTestPeer::openCount(*in), 2);
  }
  std::vector<std::string> want;
  for (auto tag : {"g3", "g2", "g1", "live"}) {
    auto l = testing::LinesOf(numbered(tag, 5));
    want.insert(want.end(), l.begin(), l.end());
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(in->Close());
}

TEST_F(RotatedInputTest, RetainedGenerationIsShedUnderTheFloor) {
  const std::string live = dir() + "/c-json.log";
  const std::string g1 = write("c-json.log.1", numbered("g1", 100));
  write("c-json.log", numbered("live", 10));
  // 50 free of 1000 is 5 %, under the 10 % floor named in the expected message. The variable is
  // declared before the input, so it is still there for the callback as long as the input lives,
  // and it is atomic because the callback need not run on the test's thread.
  std::atomic<uint64_t> free{50};
  auto cfg = docker(live);
  cfg.FreeSpace = [&](int, const std::string&) -> core::Result<Space> { return Space{.Free = free.load(), .Total = 1000}; };
  auto in = make(cfg);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto first = in->Next(ctx);
  ASSERT_TRUE(first);
  (void)in->Next(ctx);
  (void)in->Next(ctx);
  // Only a generation without a name is worth shedding: as long as the name exists, closing the
  // descriptor would free no disk space.
  fs::remove(g1);
  // A pass sees it gone and keeps it.
  InputTestPeer::sync(*in, ctx);
  const int64_t shed = counters().retainedShed->Get().Value;
  const int64_t shedBytes = counters().retainedShedBytes->Get().Value;
  testsupport::LogCapture logs;
  InputTestPeer::shed(*in);
  // Three lines of g1 were read, each 10 bytes long, so 1090 - 30 = 1060 bytes are lost. Both the
  // counter and the logged text must give this number.
  const int64_t unread = static_cast<int64_t>(numbered("g1", 100).size()) - 3 * 10;
  EXPECT_EQ(counters().retainedShed->Get().Value, shed + 1);
  EXPECT_EQ(counters().retainedShedBytes->Get().Value, shedBytes + unread);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} was deleted by the runtime before it was read to the end and is let go "
                                           "of: the filesystem has 5% free, under the 10% floor "
                                           "(retainedLogsMinFreeSpacePercent); {} unread bytes of it are lost [loss="
                                           "retained_shed bytes={}]",
                                           g1, unread, unread)),
            1)
      << logs.Text();
  // Gone from the order; the floor of -1 never sheds.
  EXPECT_EQ(InputTestPeer::order(*in), std::vector<std::string>{live});
  ASSERT_TRUE(in->Close());
}

// The floor on a real filesystem: a tmpfs of 8 MiB filled to 5 % free.
TEST(RotatedInputVolumeTest, RetainedGenerationIsShedWhenTheVolumeIsUnderTheFloor) {
#if defined(__SANITIZE_THREAD__)
  // The scenario's child starts the store's and the input's tasks after a
  // fork of a threaded process, which ThreadSanitizer cannot follow.
  GTEST_SKIP() << "threads after fork are not supported under ThreadSanitizer";
#endif
  constexpr uint64_t kVolume = 8 << 20;
  // The scenario reports by text, empty for success and otherwise the step that failed. It runs in
  // a forked child, where a gtest expectation would not reach the result of the parent's test.
  auto failures = testing::RunOnSmallVolume(kVolume, [&](const testing::SmallVolume& vol) -> std::string {
    testing::SQLiteStore store;
    auto ackdb = store.Open();
    const std::string live = vol.dir + "/c-json.log";
    const std::string g1 = vol.dir + "/c-json.log.1";
    std::ofstream(g1) << numbered("g1", 1000);
    std::ofstream(live) << numbered("live", 3);
    Config cfg{.Path = live,
               .Pattern = DockerJSONLogPattern(live),
               .AscendingOrder = true,
               .NumericSuffixCounter = true,
               .AckDB = ackdb.get()};
    // With a measure supplied by the volume, the input asks that one; without it FreeSpace stays
    // unset and the input measures by itself. The function and the directory are copied into the
    // callback, which can then outlive this block.
    if (vol.freeSpace) {
      auto measure = vol.freeSpace;
      cfg.FreeSpace = [measure, dir = vol.dir](int, const std::string&) { return measure(dir); };
    }
    auto made = New(std::move(cfg));
    if (!made) return made.error().Message();
    auto in = *made;
    pipeline::Context ctx(core::Background(), "splunk");
    (void)in->Initialize(ctx);
    auto first = in->Next(ctx);
    if (!first || !*first) return "no first line";
    fs::remove(g1);
    InputTestPeer::sync(*in, ctx);
    // Above the floor nothing is let go.
    InputTestPeer::shed(*in);
    // Two entries are the live file and the retained g1. This first shed is the control: it shows
    // that the deletion alone does not let g1 go, so the loss found after filling the volume is
    // due to the space.
    if (InputTestPeer::order(*in).size() != 2) return "shed above the floor";
    // 5 % free lies under the default floor of 10 %, since the configuration above sets no floor.
    testing::FillTo(vol, 5);
    const int64_t shed = counters().retainedShed->Get().Value;
    testsupport::LogCapture logs;
    InputTestPeer::shed(*in);
    const std::string text = logs.Text();
    // Each failure from here on carries the captured log or names the step, because the returned
    // text is all the parent gets to see.
    if (counters().retainedShed->Get().Value != shed + 1) return "not shed: " + text;
    if (text.find("the filesystem has 5% free, under the 10% floor (retainedLogsMinFreeSpacePercent)") ==
        std::string::npos) {
      return "message: " + text;
    }
    if (text.find(" [loss=retained_shed bytes=") == std::string::npos) return "tag: " + text;
    if (InputTestPeer::order(*in) != std::vector<std::string>{live}) return "still in the order";
    (void)in->Close();
    return "";
  });
  EXPECT_EQ(failures, "");
}

// Reads by hand until no data; acknowledges what it reads when ack is set.
std::vector<std::string> readAll(Input& in, const pipeline::Context& ctx, bool ack = true,
                                 std::vector<std::unique_ptr<pipeline::Event>>* keep = nullptr) {
  // Stops at the first error of whatever kind, so a failure shows up as missing lines in the
  // caller's comparison. With ack false and no `keep`, events are dropped without an
  // acknowledgement; a test that wants to acknowledge later has to pass `keep`.
  std::vector<std::string> got;
  for (int i = 0; i < 10000; i++) {
    auto ev = in.Next(ctx);
    if (!ev) break;
    if (!*ev) continue;
    got.push_back((*ev)->Message.str());
    if (ack) {
      (*ev)->Ack();
    } else if (keep != nullptr) {
      keep->push_back(std::move(*ev));
    }
  }
  return got;
}

// The temporary stream is flushed and closed at the end of the statement, so the added bytes are
// in the file before the caller's next read.
void append(const std::string& path, const std::string& s) { std::ofstream(path, std::ios::app) << s; }

// By the second read the input has already finished g1 and gone on to the live file, so it must
// turn back to an older generation. g1 was read to byte 30 (three lines of 10), and only the line
// added after that may come out.
TEST_F(RotatedInputTest, GrowthAfterTheEndIsReadOnFromWhereItWasRead) {
  const std::string live = dir() + "/c-json.log";
  const std::string g1 = write("c-json.log.1", numbered("g1", 3));
  write("c-json.log", numbered("live", 2));
  auto in = make(docker(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readAll(*in, ctx).size(), 5u);
  // The row of g1, handed to the saver at its end, is written: the growth
  // is read on from it (until then it waits for it).
  ASSERT_TRUE(reader::saver::Flush(30s));
  append(g1, "g1 extra\n");
  auto more = readAll(*in, ctx);
  EXPECT_EQ(more, std::vector<std::string>{"g1 extra\n"});
  ASSERT_TRUE(in->Close());
}

// A reader for the growth starts from the stored position, which cannot cover g1 while its events
// are unacknowledged. Starting anyway would read lines again, so the growth is put off and
// remembered in pendingTail until the acknowledgements are in and written.
TEST_F(RotatedInputTest, GrowthWaitsWhileAcknowledgementsArePending) {
  const std::string live = dir() + "/c-json.log";
  const std::string g1 = write("c-json.log.1", numbered("g1", 3));
  write("c-json.log", numbered("live", 2));
  auto in = make(docker(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  std::vector<std::unique_ptr<pipeline::Event>> unacked;
  EXPECT_EQ(readAll(*in, ctx, false, &unacked).size(), 5u);
  append(g1, "g1 extra\n");
  // Nothing comes out although 9 new bytes are on disk; an event returned here would mean that the
  // input did not wait.
  EXPECT_TRUE(readAll(*in, ctx, false, &unacked).empty());
  EXPECT_TRUE(InputTestPeer::pendingTail(*in));
  for (auto& e : unacked) e->Ack();
  // Acknowledging only moves the position in memory on its way to the saver; the flush makes sure
  // that the row is written before the next read looks for it.
  ASSERT_TRUE(reader::saver::Flush(30s));
  EXPECT_EQ(readAll(*in, ctx), std::vector<std::string>{"g1 extra\n"});
  ASSERT_TRUE(in->Close());
}

// Truncating keeps the inode, so the file looks like the generation already read. The new content
// is 16 bytes, less than the 30 read before: resuming at the old position would give nothing, and
// both new lines must come from offset 0.
TEST_F(RotatedInputTest, ReusedIdentityStartsOverAtZeroAndRetiresTheOldReader) {
  const std::string live = dir() + "/c-json.log";
  const std::string g1 = write("c-json.log.1", numbered("g1", 3));
  write("c-json.log", numbered("live", 2));
  auto in = make(docker(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readAll(*in, ctx).size(), 5u);
  // Same inode, other content.
  std::ofstream(g1, std::ios::trunc) << "other 0\nother 1\n";
  EXPECT_EQ(readAll(*in, ctx), (std::vector<std::string>{"other 0\n", "other 1\n"}));
  ASSERT_TRUE(in->Close());
}

// A listing and the open that follows are separate steps, and the runtime may rename files in
// between. The identity of the opened file then differs from the listed one, so the pass cannot
// trust its picture of the directory and asks for another.
TEST_F(RotatedInputTest, NameThatChangedHandsBetweenListingAndOpenIsListedAgain) {
  const std::string live = dir() + "/c-json.log";
  const std::string g1 = write("c-json.log.1", numbered("g1", 3));
  const std::string spare = write("spare", numbered("spare", 2));
  write("c-json.log", numbered("live", 2));
  auto in = make(docker(live));
  bool swapped = false;
  InputTestPeer::onOpen(*in, [&](const std::string& path) {
    // The flag limits the swap to the first open of g1. The rename replaces g1 in one step, so its
    // own three lines are gone before they could be read and are not expected below.
    if (path == g1 && !swapped) {
      swapped = true;
      fs::rename(spare, g1);
    }
  });
  std::vector<bool> relist;
  InputTestPeer::watchRelist(*in, relist);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto first = in->Next(ctx);
  EXPECT_TRUE(swapped);
  ASSERT_GE(relist.size(), 2u) << "the pass that saw the swap is followed by another";
  // The first pass notices the swap and asks for a new listing; the second finds listing and files
  // in agreement and does not. If the request stayed set, the input would list the directory again
  // and again.
  EXPECT_TRUE(relist[0]);
  EXPECT_FALSE(relist[1]);
  ASSERT_TRUE(first);
  auto got = readAll(*in, ctx);
  got.insert(got.begin(), (*first)->Message.str());
  (*first)->Ack();
  std::vector<std::string> want = testing::LinesOf(numbered("spare", 2));
  auto l = testing::LinesOf(numbered("live", 2));
  want.insert(want.end(), l.begin(), l.end());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(in->Close());
}

// A drain must not end on a listing that was out of date as soon as it was made, but it must not
// wait forever either. After 10 repeated listings it gives up with an error that says why.
TEST_F(RotatedInputTest, DrainOverAChangingDirectoryWaitsTenTimesThenSaysSo) {
  const std::string live = dir() + "/c-json.log";
  write("c-json.log", numbered("live", 2));
  core::FakeClock clock;  // outlives the input's readers
  auto in = make(docker(live));
  pipeline::Context ctx(core::WithClock(core::Background(), clock), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readAll(*in, ctx).size(), 2u);
  int n = 0;
  // Runs after each listing and adds a file under a new name, so the directory has changed again
  // before the input can settle on what it saw.
  InputTestPeer::afterListing(*in, [&] { write(fmt::format("churn-{}", n++), "x"); });
  write("churn-start", "x");
  pipeline::Context drain = ctx;
  drain.Closing = drain.Draining = true;
  int waits = 0;
  core::Result<std::unique_ptr<pipeline::Event>> end;
  // Ten turns answer ErrWaiting and the eleventh gives the final error. The limit of 20 leaves
  // room to notice a count that is too high without looping forever. The clock moves by hand, so
  // the waits take no real time.
  for (int i = 0; i < 20; i++) {
    clock.Advance(3s);
    end = in->Next(drain);
    if (end || !core::Is(end.error(), pipeline::ErrWaiting)) break;
    waits++;
  }
  EXPECT_EQ(waits, 10);
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrReadFailed));
  EXPECT_EQ(end.error().Message(), pipeline::ErrReadFailed.Message() +
                                       ": the directory changed under the last discovery, after the drain listed it "
                                       "again 10 times, and what it holds now is not read yet");
  ASSERT_TRUE(in->Close());
}

// A floor in percent and the free and total sizes that the fake measurement reports. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores, as gtest
// demands.
struct FloorCase {
  std::string name;
  int floor;
  uint64_t free;
  uint64_t total;
};

class RotatedFloorTest : public RotatedInputTest, public ::testing::WithParamInterface<FloorCase> {};

// A floor of -1 never measures; a filesystem that reports no size never
// sheds, however little it has free.
TEST_P(RotatedFloorTest, RetainedGenerationIsKept) {
  const std::string live = dir() + "/c-json.log";
  const std::string g1 = write("c-json.log.1", numbered("g1", 100));
  write("c-json.log", numbered("live", 10));
  // Counts the calls of the measurement, which tells a floor that is switched off from one that
  // was measured and found satisfied.
  int measured = 0;
  auto cfg = docker(live);
  cfg.MinFreeSpacePercent = GetParam().floor;
  cfg.FreeSpace = [&](int, const std::string&) -> core::Result<Space> {
    measured++;
    return Space{.Free = GetParam().free, .Total = GetParam().total};
  };
  auto in = make(cfg);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto first = in->Next(ctx);
  ASSERT_TRUE(first);
  fs::remove(g1);
  InputTestPeer::sync(*in, ctx);
  const int64_t shed = counters().retainedShed->Get().Value;
  const int64_t shedBytes = counters().retainedShedBytes->Get().Value;
  // Shedding runs twice so that a decision to keep the generation is also shown to hold on a
  // repeated check.
  InputTestPeer::shed(*in);
  InputTestPeer::shed(*in);
  EXPECT_EQ(counters().retainedShed->Get().Value, shed);
  EXPECT_EQ(counters().retainedShedBytes->Get().Value, shedBytes);
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, g1}));
  // Only the negative floor promises not to measure. With a floor of 10 the measurement may run;
  // its total of 0 just gives no percentage to compare.
  if (GetParam().floor < 0) {
    EXPECT_EQ(measured, 0);
  }
  // The retained generation is still read to its end.
  (*first)->Ack();
  // 100 lines of g1 and 10 of the live file, less the one taken first, leave 109.
  EXPECT_EQ(readAll(*in, ctx).size(), 109u);
  ASSERT_TRUE(in->Close());
}

// MinusOne reports 0 of 1000 free, which would be under any positive floor, so only the
// switched-off floor can save the generation. TotalZero has a real floor of 10 %, but a size of 0
// to divide by.
INSTANTIATE_TEST_SUITE_P(Floors, RotatedFloorTest,
                         ::testing::Values(FloorCase{"MinusOne", -1, 0, 1000}, FloorCase{"TotalZero", 10, 0, 0}),
                         [](const auto& info) { return info.param.name; });

// A retained generation read to its end and acknowledged loses nothing
// when the cap lets it go: no loss is told or counted.
TEST_F(RotatedInputTest, CapLettingGoARetainedGenerationReadToItsEndTellsNoLoss) {
  const std::string live = dir() + "/0.log";
  const std::string old = write("0.log.20240501-010101", numbered("old", 3));
  write("0.log", numbered("live0", 3));
  auto in = make(kubelet(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  // Every line of the oldest generation read and acknowledged; its end not
  // met yet, so it is still the one being read.
  for (int i = 0; i < 3; ++i) {
    auto ev = in->Next(ctx);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)->Message.str(), "old line " + std::to_string(i) + "\n");
    (*ev)->Ack();
  }
  fs::remove(old);
  InputTestPeer::sync(*in, ctx);
  ASSERT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, old}));

  testsupport::LogCapture logs("quorvand/pipeline/input/file", "debug");
  const int64_t evicted = counters().retainedEvicted->Get().Value;
  // Two files are open and one is allowed, so the retained generation must go. All of its lines
  // are acknowledged, so it goes with a DEBUG line in place of the loss warning, and the eviction
  // counter stays as it was.
  InputTestPeer::enforceCap(*in, 1);
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live}));
  EXPECT_EQ(counters().retainedEvicted->Get().Value, evicted);
  EXPECT_EQ(logs.Count("WARN", "cannot be read on"), 0) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", old + " is gone from the directory and let go of (maxFiles): it was read to its end"),
            1)
      << logs.Text();
  ASSERT_TRUE(in->Close());
}

// Slots are freed in a fixed order: a later run's log still on disk (it is
// opened again by name), then a generation not started, then a retained
// generation, and only then an orphan; the last two lose their unread rest.
TEST_F(RotatedInputTest, CapFreesHeldLogsThenUnstartedThenRetainedThenOrphans) {
  const std::string live = dir() + "/0.log";
  const std::string old = write("0.log.20240501-010101", numbered("old", 10));
  const std::string newer = write("0.log.20240502-020202", numbered("newer", 10));
  write("0.log", numbered("live0", 10));
  const std::string run1 = write("1.log", numbered("run1", 10));
  const std::string run2 = write("2.log", numbered("run2", 10));
  auto in = make(kubelet(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto first = in->Next(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Message.str(), "old line 0\n");
  (*first)->Ack();
  // The oldest generation is being read; run 2's log leaves the directory.
  fs::remove(old);
  fs::remove(run2);
  InputTestPeer::sync(*in, ctx);
  // The flag is true for an orphan, a later run's log that is open but has left the directory. Run
  // 1 can still be opened by name, so giving it up costs nothing; closing run 2 loses its content.
  EXPECT_EQ(InputTestPeer::later(*in), (std::map<std::string, bool>{{run1, false}, {run2, true}}));
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, newer, old}));
  // Three generations of its own (live, newer, old) and two later logs. The cap is then lowered
  // one at a time from 5 to 1, so each step has to choose exactly one file to close.
  ASSERT_EQ(InputTestPeer::openCount(*in), 5);

  testsupport::LogCapture logs("quorvand/pipeline/input/file", "debug");
  const int64_t evicted = counters().retainedEvicted->Get().Value;
  const int64_t evictedBytes = counters().retainedEvictedBytes->Get().Value;
  // 1. The later run's log still on disk.
  InputTestPeer::enforceCap(*in, 4);
  EXPECT_EQ(InputTestPeer::later(*in), (std::map<std::string, bool>{{run2, true}}));
  // The closed log is only put aside: this mark has a later discovery try to hold it again.
  EXPECT_TRUE(InputTestPeer::laterRetry(*in));
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, newer, old}));
  EXPECT_EQ(counters().retainedEvicted->Get().Value, evicted);
  // 2. The generation not started yet.
  InputTestPeer::enforceCap(*in, 3);
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, old}));
  EXPECT_TRUE(InputTestPeer::pendingRelist(*in));
  EXPECT_EQ(logs.Count("DEBUG", newer + " is not opened for reading: 3 generations are open already (maxFiles); it "
                                        "is listed again by the next discovery"),
            1)
      << logs.Text();
  EXPECT_EQ(counters().retainedEvicted->Get().Value, evicted);
  // 3. The retained generation: its unread rest is lost.
  const int64_t oldUnread = static_cast<int64_t>(numbered("old", 10).size() - std::string("old line 0\n").size());
  InputTestPeer::enforceCap(*in, 2);
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live}));
  EXPECT_EQ(counters().retainedEvicted->Get().Value, evicted + 1);
  EXPECT_EQ(counters().retainedEvictedBytes->Get().Value, evictedBytes + oldUnread);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} is gone from the directory and cannot be read on: 2 generations are "
                                           "open already (maxFiles); {} unread bytes of it are lost [loss="
                                           "retained_evicted bytes={}]",
                                           old, oldUnread, oldUnread)),
            1)
      << logs.Text();
  // 4. The orphan.
  const int64_t run2Bytes = static_cast<int64_t>(numbered("run2", 10).size());
  InputTestPeer::enforceCap(*in, 1);
  EXPECT_TRUE(InputTestPeer::later(*in).empty());
  EXPECT_EQ(counters().retainedEvicted->Get().Value, evicted + 2);
  // Nothing of run 2 was read, so all of its 10 x 12 = 120 bytes count. Together with the 99 of
  // the step before, the counter stands 219 above its start.
  EXPECT_EQ(counters().retainedEvictedBytes->Get().Value, evictedBytes + oldUnread + run2Bytes);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{}, a later run's log, is gone from the directory and cannot be read on: "
                                           "1 files are open already (maxFiles); {} unread bytes of it are lost "
                                           "[loss=retained_evicted bytes={}]",
                                           run2, run2Bytes, run2Bytes)),
            1)
      << logs.Text();
  // The live file is what remains; it is not given up at any step.
  EXPECT_EQ(InputTestPeer::openCount(*in), 1);
  ASSERT_TRUE(in->Close());
}

// A full cap before a new generation is opened gives a held later-run log's
// slot up first; the log is held again once a slot is free.
TEST_F(RotatedInputTest, NewGenerationTakesTheSlotOfAHeldLaterLog) {
  const std::string live = dir() + "/0.log";
  write("0.log", numbered("live0", 3));
  const std::string run1 = write("1.log", numbered("run1", 3));
  auto cfg = kubelet(live);
  // The live file and the held run 1 fill both slots, so the new generation can be opened only if
  // one of them is closed. Run 1 is the one to go, since its name is still there to open it again.
  cfg.MaxFiles = 2;
  auto in = make(cfg);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readAll(*in, ctx).size(), 3u);
  EXPECT_EQ(InputTestPeer::later(*in), (std::map<std::string, bool>{{run1, false}}));
  const std::string gen = write("0.log.20240501-010101", numbered("gen", 4));
  InputTestPeer::sync(*in, ctx);
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, gen}));
  EXPECT_TRUE(InputTestPeer::later(*in).empty()) << "the held log gave its slot up";
  EXPECT_LE(InputTestPeer::openCount(*in), 2);
  EXPECT_EQ(readAll(*in, ctx), testing::LinesOf(numbered("gen", 4)));
  // The new generation has been read to its end by now, which frees its slot, and this pass uses
  // the slot to hold run 1 again.
  InputTestPeer::sync(*in, ctx);
  EXPECT_EQ(InputTestPeer::later(*in), (std::map<std::string, bool>{{run1, false}})) << "held again by name";
  ASSERT_TRUE(in->Close());
}

// A later run's log deleted before its own input read it is kept open; the
// input that reads last adopts it after its own end and reads it.
TEST_F(RotatedInputTest, OrphanIsAdoptedAndReadWhenTheInputReadsLast) {
  const std::string live = dir() + "/0.log";
  write("0.log", numbered("live0", 3));
  const std::string run1 = write("1.log", numbered("run1", 4));
  auto in = make(kubelet(live));
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readAll(*in, ctx), testing::LinesOf(numbered("live0", 3)));
  const int64_t retained = counters().retained->Get().Value;
  fs::remove(run1);
  InputTestPeer::sync(*in, ctx);
  EXPECT_EQ(InputTestPeer::later(*in), (std::map<std::string, bool>{{run1, true}}));
  // A later run's log counts as retained too, once it is kept open without a name.
  EXPECT_EQ(counters().retained->Get().Value, retained + 1);
  EXPECT_TRUE(readAll(*in, ctx).empty()) << "not read while its own input may come";
  // Given only now, after the input's own live file was read to its end and the orphan was
  // refused. The instruction must therefore take effect at any time, not just before the first
  // read.
  in->ReadAsLast();
  EXPECT_EQ(readAll(*in, ctx), testing::LinesOf(numbered("run1", 4)));
  // Adoption moves the log out of the held later logs and into the input's own generations, so it
  // is tracked in one place only.
  EXPECT_TRUE(InputTestPeer::later(*in).empty());
  ASSERT_TRUE(in->Close());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
