// Hand-over between container runs with real open files: which run an
// input leaves its logs to, the logs it gives away at its close (each on an
// open file description of its own), the shed test they carry, and the
// next run's input taking them over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/syserr.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/reopen.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many descriptors of this process are open on path (also once it is
// deleted).
int fdsTo(const std::string& path) {
  // Entries under /proc/self/fd are symbolic links to what the descriptors have open, so comparing
  // link targets finds the process's descriptors on a file without asking its owners.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // A descriptor closed between the listing and the reading of its link has no target any more;
    // it is skipped rather than failing the count.
    if (ec) continue;
    const std::string t = target.string();
    // The kernel appends " (deleted)" to the target once the file is unlinked, so both spellings
    // count as the same file.
    if (t == path || t == path + " (deleted)") n++;
  }
  return n;
}

// The files at paths opened read-only, as an earlier run's input hands
// them over; the caller keeps them (and closes them after the build).
std::vector<pipeline::OpenLog> lent(std::initializer_list<std::string> paths) {
  // Opening every path anew gives each entry its own descriptor and offset, even when one path is
  // named twice. A failed open is reported but still leaves an entry, so positions in the result
  // match those in paths.
  std::vector<pipeline::OpenLog> out;
  for (const auto& p : paths) {
    core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << p;
    out.push_back({.Path = p, .File = std::move(fd), .Shed = nullptr});
  }
  return out;
}

// With a two-letter tag and up to 10000 lines, each line takes 13 bytes: content("r1", 10) is 130
// bytes and content("r1", 300) is 3900. The byte positions used in the tests rest on that.
std::string content(const std::string& tag, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += fmt::format("{} line {:04}\n", tag, i);
  return s;
}

class HandOverTest : public testing::LogDirTest {
 protected:
  // An input on 0.log that has listed its directory once and holds the
  // later runs' logs there.
  std::shared_ptr<Input> holding(Config cfg) {
    // A failed make comes back as null, which callers must check with ASSERT_TRUE before using the
    // input. Initialize has to precede the sync, which fills the set of later runs' logs.
    auto in = make(std::move(cfg));
    if (!in) return nullptr;
    EXPECT_TRUE(in->Initialize(ctx_));
    InputTestPeer::sync(*in, ctx_);
    return in;
  }

  pipeline::Context ctx_{core::Background(), "splunk"};
};

// ---- which run -------------------------------------------------------------------------

TEST_F(HandOverTest, LeaveRunIsIgnoredWithoutEarlierLiveFilesAfterTheCloseOrForAnotherDirectory) {
  write("0.log", content("r0", 1));
  struct tc {
    const char* name;
    bool earlier;
    bool closed;
    std::string run;
  };
  // Each case breaks one condition: the flag is off, the input is already closed, or the run's
  // path lies in another directory. Nothing must be recorded then, and the give function must not
  // be called at the close.
  for (const tc& c : {tc{"without EarlierLiveFiles", false, false, dir() + "/1.log"},
                      tc{"closed", true, true, dir() + "/1.log"},
                      tc{"another directory", true, false, dir() + "/sub/1.log"}}) {
    auto in = make(kubelet(dir() + "/0.log", c.earlier));
    ASSERT_TRUE(in);
    if (c.closed) {
      // This case closes the input here and again at the end of the loop body, so the second Close
      // must succeed as well.
      ASSERT_TRUE(in->Close());
    }
    bool called = false;
    in->LeaveRun(c.run, [&](std::vector<pipeline::OpenLog>) { called = true; });
    EXPECT_EQ(InputTestPeer::leftFrom(*in), "") << c.name;
    EXPECT_FALSE(InputTestPeer::left(*in, dir() + "/1.log")) << c.name;
    ASSERT_TRUE(in->Close());
    EXPECT_FALSE(called) << c.name;
  }
}

TEST_F(HandOverTest, TheEarliestRunToldWinsAndTheLastGiveFunctionIsUsed) {
  write("0.log", content("r0", 1));
  write("1.log", content("r1", 3));
  write("2.log", content("r2", 3));
  // Telling the two runs in both orders shows that the result depends on the run number and not on
  // which call came first.
  for (bool oneFirst : {true, false}) {
    auto in = holding(kubelet(dir() + "/0.log"));
    ASSERT_TRUE(in);
    std::vector<std::string> calls;
    auto giver = [&](const std::string& name) {
      return [&calls, name](std::vector<pipeline::OpenLog> logs) {
        // The entry joins the function's name with the number of logs, so one string shows who was
        // called, how often and with how many logs.
        calls.push_back(name + ":" + std::to_string(logs.size()));
        pipeline::CloseLogs(logs);
      };
    };
    const std::string first = oneFirst ? "1.log" : "2.log", second = oneFirst ? "2.log" : "1.log";
    in->LeaveRun(dir() + "/" + first, giver("first"));
    in->LeaveRun(dir() + "/" + second, giver("second"));
    EXPECT_EQ(InputTestPeer::leftFrom(*in), "1.log");
    ASSERT_TRUE(in->Close());
    // Run 1 wins, so 1.log and 2.log are both given, in a single call: "second:2". Had run 2 won,
    // the count would be 1; had the first function been kept, the name would differ.
    EXPECT_EQ(calls, std::vector<std::string>{"second:2"}) << (oneFirst ? "1.log first" : "2.log first");
  }
}

TEST_F(HandOverTest, LeftHoldsForTheRunLeftToAndLaterRunsOnly) {
  write("0.log", content("r0", 1));
  auto in = make(kubelet(dir() + "/0.log"));
  ASSERT_TRUE(in);
  in->LeaveRun(dir() + "/1.log", [](std::vector<pipeline::OpenLog> logs) { pipeline::CloseLogs(logs); });
  // Run 1 itself, its rotated generation and the later runs 2 and 10 are left; a rotated file goes
  // with the run its name starts with.
  for (const char* p : {"1.log", "1.log.20240101-010101", "2.log", "10.log"})
    EXPECT_TRUE(InputTestPeer::left(*in, dir() + "/" + p)) << p;
  // Run 0 is the input's own, so neither its live file nor its rotated generation counts as left.
  for (const char* p : {"0.log", "0.log.20240101-010101"}) EXPECT_FALSE(InputTestPeer::left(*in, dir() + "/" + p)) << p;
  ASSERT_TRUE(in->Close());
}

// ---- giving -----------------------------------------------------------------------------

TEST_F(HandOverTest, ThreeHeldLogsAreGivenInOneCallEachOnADescriptionOfItsOwn) {
  write("0.log", content("r0", 1));
  const std::string r1 = write("1.log", content("r1", 20));
  const std::string r2 = write("2.log", content("r2", 20));
  const std::string r3 = write("3.log", content("r3", 20));
  auto in = holding(kubelet(dir() + "/0.log"));
  ASSERT_TRUE(in);
  // Taken before the close, while the input still holds the logs: one descriptor for each of the
  // three later runs.
  const auto held = InputTestPeer::laterFds(*in);
  ASSERT_EQ(held.size(), 3u);
  std::vector<std::vector<pipeline::OpenLog>> calls;
  // The logs are moved out of the callback so that their descriptors stay open for the checks
  // after Close has returned.
  in->LeaveRun(dir() + "/1.log", [&](std::vector<pipeline::OpenLog> logs) { calls.push_back(std::move(logs)); });
  ASSERT_TRUE(in->Close());
  ASSERT_EQ(calls.size(), 1u);
  auto& logs = calls[0];
  ASSERT_EQ(logs.size(), 3u);
  std::set<std::string> paths;
  for (auto& l : logs) {
    paths.insert(l.Path);
    // The input's own descriptor of it is closed: the given one is the only
    // descriptor left on the file.
    EXPECT_EQ(fdsTo(l.Path), 1) << l.Path;
    // Comparing inode numbers proves that the descriptor is on the very file its Path names, not
    // just that it opened something.
    struct stat given {}, onDisk {};
    ASSERT_EQ(::fstat(l.File.Get(), &given), 0);
    ASSERT_EQ(::stat(l.Path.c_str(), &onDisk), 0);
    EXPECT_EQ(given.st_ino, onDisk.st_ino);
    EXPECT_EQ(::fcntl(l.File.Get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    // The offset is at the start, so whoever takes the log over does not inherit a read position.
    EXPECT_EQ(::lseek(l.File.Get(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(l.Shed) << "the default floor of 10 % gives a shed test";
  }
  // The paths are gathered in a set because the order in which the logs are given is not part of
  // what is tested.
  EXPECT_EQ(paths, (std::set<std::string>{r1, r2, r3}));
  pipeline::CloseLogs(logs);
}

TEST_F(HandOverTest, ReopenMakesAnOpenFileDescriptionOfItsOwnAlsoForADeletedFile) {
  const std::string p = write("1.log", content("r1", 10));
  // Opened for writing too, so that the read-only mode checked below must come from reopen and not
  // from the source descriptor.
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With the name gone, opening by path would fail; reopen has to reach the file through the
  // descriptor alone.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  auto nf = reopen(fd);
  ASSERT_TRUE(nf) << nf.error().Message();
  EXPECT_NE(nf->Get(), fd);
  EXPECT_EQ(::fcntl(nf->Get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // Seeking the new one does not move the one it was made from.
  ASSERT_EQ(::lseek(nf->Get(), 100, SEEK_SET), 100);
  // A descriptor made with dup would share the offset and show 100 here; 0 proves a separate open
  // file description.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  char c = 0;
  ASSERT_EQ(::read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'r');
  // The one-byte read moved fd to 1 and left the new descriptor at 100, so the independence holds
  // in the other direction too.
  EXPECT_EQ(::lseek(nf->Get(), 0, SEEK_CUR), 100);
  // The whole 130 bytes are expected although the offset stands at 100, so ReadAll is relied on to
  // start from the beginning of the file.
  EXPECT_EQ(testing::ReadAll(nf->Get()), content("r1", 10));
  nf->Reset();
  ::close(fd);

  // A negative number is refused as an invalid argument, while a number that is merely not open
  // gives EBADF, so callers can tell the two apart.
  auto bad = reopen(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::ErrnoOf(bad.error()), EINVAL);
  // Uses the number closed just above; the check holds as long as nothing has opened a file under
  // that number since.
  auto closed = reopen(fd);
  ASSERT_FALSE(closed);
  EXPECT_EQ(core::ErrnoOf(closed.error()), EBADF);
}

TEST_F(HandOverTest, AHeldLogOfARunBeforeTheOneLeftToIsClosedNotGiven) {
  write("0.log", content("r0", 1));
  const std::string r1 = write("1.log", content("r1", 5));
  const std::string r2 = write("2.log", content("r2", 5));
  auto in = holding(kubelet(dir() + "/0.log"));
  ASSERT_TRUE(in);
  std::vector<std::string> given;
  in->LeaveRun(dir() + "/2.log", [&](std::vector<pipeline::OpenLog> logs) {
    // The paths are copied before CloseLogs, and the logs are closed inside the callback, so the
    // zero counts below cover the given descriptors too.
    for (const auto& l : logs) given.push_back(l.Path);
    pipeline::CloseLogs(logs);
  });
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(given, std::vector<std::string>{r2});
  // 1.log was held but belongs to a run before 2, so the input closed its descriptor itself
  // instead of giving it or leaking it.
  EXPECT_EQ(fdsTo(r1), 0);
  EXPECT_EQ(fdsTo(r2), 0);
}

TEST_F(HandOverTest, WithoutAFloorTheHandedLogsCarryNoShedTest) {
  write("0.log", content("r0", 1));
  write("1.log", content("r1", 5));
  auto cfg = kubelet(dir() + "/0.log");
  // A negative percentage turns the free-space floor off. Without a floor there is nothing to shed
  // for, so the log is still given but its Shed is empty.
  cfg.MinFreeSpacePercent = -1;
  auto in = holding(std::move(cfg));
  ASSERT_TRUE(in);
  std::vector<pipeline::OpenLog> got;
  in->LeaveRun(dir() + "/1.log", [&](std::vector<pipeline::OpenLog> logs) { got = std::move(logs); });
  ASSERT_TRUE(in->Close());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Shed);
  pipeline::CloseLogs(got);
}

// ---- taking over ------------------------------------------------------------------------

TEST_F(HandOverTest, TheOwnLiveFileDeletedBeforeTheBuildIsReadFromItsDescriptor) {
  const std::string r1 = write("1.log", content("r1", 4));
  // The descriptor must be opened before the file is removed; afterwards it is the one way left to
  // reach the four lines.
  std::vector<pipeline::OpenLog> handed = lent({r1});
  fs::remove(r1);
  // The capture has to exist before make, because the message is logged while the input is being
  // built.
  testsupport::LogCapture logs;
  auto cfg = kubelet(r1);
  // The test keeps ownership of handed: the input makes its own descriptors during the build, so
  // handed must stay open until make has returned.
  cfg.Inherited = handed;
  auto in = make(std::move(cfg));
  ASSERT_TRUE(in);
  // The giver closes its own descriptor after the build.
  pipeline::CloseLogs(handed);
  EXPECT_EQ(logs.Count("INFO", r1 + " was deleted before its reader was built; reading it from the descriptor the "
                                    "reader of an earlier run held open"),
            1)
      << logs.Text();
  EXPECT_TRUE(InputTestPeer::retained(*in, r1));
  ASSERT_TRUE(in->Initialize(ctx_));
  std::vector<std::string> got;
  // Next may return an error or no event, so the loop retries, but at most 100 times: an input
  // that stops delivering fails the comparison below instead of looping for ever.
  for (int i = 0; i < 100 && got.size() < 4; i++) {
    auto ev = in->Next(ctx_);
    if (ev && *ev) got.push_back((*ev)->Message.str());
  }
  std::vector<std::string> want;
  // The expected messages keep their line feed, as the input delivers it as part of the message.
  for (int i = 0; i < 4; i++) want.push_back(fmt::format("r1 line {:04}\n", i));
  EXPECT_EQ(got, want);
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(fdsTo(r1), 0);
}

TEST_F(HandOverTest, TheSecondGivenLogOfOneIdentityIsClosed) {
  const std::string r1 = write("1.log", content("r1", 4));
  // Two separate descriptors on one file have the same identity, which is what the input must
  // recognise as a duplicate.
  std::vector<pipeline::OpenLog> handed = lent({r1, r1});
  auto cfg = kubelet(r1);
  cfg.Inherited = handed;
  auto in = make(std::move(cfg));
  ASSERT_TRUE(in);
  pipeline::CloseLogs(handed);
  EXPECT_EQ(InputTestPeer::order(*in), std::vector<std::string>{r1});
  // Both lent descriptors are closed by now, so the one counted is the input's own; a count of 2
  // would mean that the duplicate had been kept.
  EXPECT_EQ(fdsTo(r1), 1) << "the input keeps one descriptor of it";
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(fdsTo(r1), 0);
}

TEST_F(HandOverTest, GivenLogsBecomeOwnGenerationsNewestFirstOrHeldLaterRunLogs) {
  const std::string live = write("1.log", content("r1", 2));
  const std::string rotated = write("1.log.20240101-010101", content("r1 rotated", 2));
  const std::string later = write("2.log", content("r2", 2));
  // The logs are lent in the order rotated, later, live, so the expected order of live before
  // rotated must come from the input's sorting and not from the list.
  std::vector<pipeline::OpenLog> handed = lent({rotated, later, live});
  auto cfg = kubelet(live);
  cfg.Inherited = handed;
  auto in = make(std::move(cfg));
  ASSERT_TRUE(in);
  pipeline::CloseLogs(handed);
  EXPECT_EQ(InputTestPeer::order(*in), (std::vector<std::string>{live, rotated}));
  // 2.log belongs to a later run, so it is held apart and does not appear among the input's own
  // generations above.
  EXPECT_EQ(InputTestPeer::later(*in), (std::map<std::string, bool>{{later, false}}));
  ASSERT_TRUE(in->Close());
}

TEST_F(HandOverTest, AGivenLogWhoseDescriptorIsClosedFailsNewAndLeavesNothingOpen) {
  const std::string r1 = write("1.log", content("r1", 2));
  const std::string r2 = write("2.log", content("r2", 2));
  std::vector<pipeline::OpenLog> handed = lent({r1});
  // A closed descriptor whose number New's own opens do not take again.
  constexpr int gone = 900;
  // Makes sure that 900 really is unused in this process; otherwise the reopen would succeed on
  // some unrelated file.
  ASSERT_EQ(::fcntl(gone, F_GETFD), -1);
  handed.push_back({.Path = r2, .File = core::UniqueFd(gone), .Shed = nullptr});
  auto cfg = kubelet(r1);
  cfg.Inherited = handed;
  // The broken log stands second, so New has already reopened 1.log when it fails and must undo
  // that. The error is checked for its text and its errno.
  auto in = New(std::move(cfg));
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().Message().starts_with("rotated: " + r2 + ", handed over, could not be reopened: "))
      << in.error().Message();
  EXPECT_EQ(core::ErrnoOf(in.error()), EBADF);
  // Only the test's own descriptor is left; the one New opened for 1.log
  // is closed again.
  EXPECT_EQ(fdsTo(r1), 1);
  EXPECT_EQ(fdsTo(r2), 0);
  (void)handed[1].File.Release();  // was never open
  // The released entry no longer carries the number 900, so this closes just the descriptor on
  // 1.log.
  pipeline::CloseLogs(handed);
}

// ---- the shed test ----------------------------------------------------------------------

// On a real filesystem: a tmpfs of 8 MiB of the scenario's own (or, where
// mounting is refused, a plain directory measured as one of 8 MiB).
TEST(HandOverVolumeTest, AHandedLogIsShedOnlyWhenDeletedAndUnderTheFloor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads after fork are not supported under ThreadSanitizer";
#endif
  constexpr uint64_t kVolume = 8 << 20;
  // The scenario reports through its return value: empty text means success, and an early return
  // names the step that failed. It is compared once, at the end of the test.
  auto failures = testing::RunOnSmallVolume(kVolume, [&](const testing::SmallVolume& vol) -> std::string {
    testing::SQLiteStore store;
    const std::string live = vol.dir + "/0.log";
    const std::string r1 = vol.dir + "/1.log";
    std::ofstream(live) << content("r0", 2);
    const std::string text = content("r1", 300);
    std::ofstream(r1) << text;
    // 300 lines of 13 bytes make 3900, the figure expected later in the message and in the byte
    // counter.
    const auto size = static_cast<int64_t>(text.size());
    // An earlier process left 1.log's row open at byte 1000.
    auto st = file::Stat(r1);
    if (!st) return "stat";
    {
      // The first store handle lives in its own block and is closed before the second is opened,
      // as if the earlier process had ended.
      auto earlier = store.Open();
      auto saved = earlier->SavePosForOutput(
          st->ID, "splunk",
          {.Pos = 1000, .CheckSum = reader::Checksum(std::string_view(text).substr(0, 128)), .State = db::RowState::kOpen});
      if (!saved) return saved.error().Message();
      (void)earlier->Close();
    }
    auto ackdb = store.Open();
    Config cfg{.Path = live,
               .Pattern = KubeletLogPattern(vol.dir),
               .AscendingOrder = true,
               .EarlierLiveFiles = true,
               .AckDB = ackdb.get()};
    if (vol.freeSpace) {
      // Where the volume brings its own measure, it replaces the input's free-space function and
      // measures the volume's directory whatever descriptor and path it is given.
      auto measure = vol.freeSpace;
      cfg.FreeSpace = [measure, dir = vol.dir](int, const std::string&) { return measure(dir); };
    }
    auto made = New(std::move(cfg));
    if (!made) return made.error().Message();
    auto in = *made;
    pipeline::Context ctx(core::Background(), "splunk");
    (void)in->Initialize(ctx);
    InputTestPeer::sync(*in, ctx);
    if (InputTestPeer::later(*in).size() != 1) return "1.log not held";
    std::vector<pipeline::OpenLog> logs;
    // The logs outlive the input here: their shed tests are called after its Close, so they must
    // not depend on the input being open.
    in->LeaveRun(r1, [&](std::vector<pipeline::OpenLog> given) { logs = std::move(given); });
    (void)in->Close();
    if (logs.size() != 1 || !logs[0].Shed) return "no shed test handed";
    // The row is looked up by the identity taken before the deletion, as the path cannot be used
    // for it later. A failed read gives kUnknown, which matches neither state compared below.
    auto rowState = [&] {
      auto p = ackdb->GetPosForOutput(st->ID, "splunk");
      return p ? p->State : db::RowState::kUnknown;
    };

    // Leaves 5 % free, under the default floor of 10 %, so from here on the deletion of the file
    // is what decides.
    testing::FillTo(vol, 5);
    // The counters are read before the shed and compared by difference, so earlier counts do not
    // matter.
    const int64_t shed = counters().retainedShed->Get().Value;
    const int64_t shedBytes = counters().retainedShedBytes->Get().Value;
    testsupport::LogCapture logged;
    // Still on disk: never shed, whatever the free space.
    if (logs[0].Shed(logs[0].File.Get())) return "shed while on disk";
    // A refused shed must have no side effect: the row stays open and the log can still be taken
    // over.
    if (rowState() != db::RowState::kOpen) return "row settled while the log is on disk";
    fs::remove(r1);
    if (!logs[0].Shed(logs[0].File.Get())) return "not shed when deleted under the floor: " + logged.Text();
    // The message says "up to": it gives the full 3900 bytes although the row stands at 1000, so
    // the loss is an upper bound and not the 2900 bytes after the saved position.
    const std::string want = fmt::format(
        "{}, a later run's log handed over to that run's reader, was deleted by the runtime and is let go of before "
        "that reader was built: the filesystem has 5% free, under the 10% floor (retainedLogsMinFreeSpacePercent); up "
        "to {} unread bytes of it are lost [loss=retained_shed bytes={}]",
        r1, size, size);
    if (logged.Count("WARN", want) != 1) return "message: " + logged.Text();
    if (counters().retainedShed->Get().Value != shed + 1) return "retained_shed not counted";
    if (counters().retainedShedBytes->Get().Value != shedBytes + size) return "retained_shed_bytes not counted";
    // Letting go of the log also settles its row, which was open until now.
    if (rowState() != db::RowState::kSettled) return "the settle action did not run";
    pipeline::CloseLogs(logs);
    (void)ackdb->Close();
    return "";
  });
  EXPECT_EQ(failures, "");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
