// A container's log folder on a node where others can make entries in it:
// links never lead the rotated input out of the folder, only regular files
// are read, and generations the runtime deleted before they were read are
// told and counted. Real files, links and folders in a temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "pipeline/errors.h"
#include "pipeline/input/file/rotated/folder.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::rotated {

namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string numbered(const std::string& tag, int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += fmt::format("{} line {}\n", tag, i);
  return s;
}

// Without append an existing file is truncated; with it the content goes to the end of the same
// file, as a runtime writing its log does. The stream is a temporary, so the content is flushed
// and the file closed when the statement ends.
void put(const fs::path& path, const std::string& content, bool append = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, append ? std::ios::binary | std::ios::app : std::ios::binary) << content;
}

// The target is stored as given and need not exist; a relative one is resolved from the folder of
// the link, not from the working directory.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Sets a folder's modification time well into the past, so that the next
// listing counts as settled at once (the settle check waits out changes
// made within a tick of the filesystem clock).
void settle(const fs::path& dir) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  // A minute back is far more than a clock tick. Both times are set because utimes takes access
  // and modification time as a pair.
  tv[0].tv_sec -= 60;
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(dir.c_str(), tv), 0) << dir;
}


// Sets up configurations the way the two log layouts need them: counters beside one live file for
// docker, time-stamped names in a folder per container for kubelet.
class ConfinedLogsTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    // Refusals are told once, so what earlier tests were already warned about has to be forgotten
    // for the counts of one to hold.
    detail::ResetRefusalsForTest();
  }
  // Everything a test arranges lies below this folder, including the "outside" targets that must
  // not be read.
  fs::path base() const { return store_.dir.path() / "node"; }

 public:
  // These helpers are public because the table's lambdas reach them through a ConfinedLogsTest
  // reference, which the body of a derived test class may not do with protected members. No Root
  // is set here, so only the log folder itself is checked for being a link.
  Config docker(const fs::path& live) {
    return Config{.Path = live.string(),
                  .Pattern = DockerJSONLogPattern(live.string()),
                  .AscendingOrder = true,
                  .NumericSuffixCounter = true,
                  .Polling = 5ms,
                  .AckDB = ackdb_.get(),
                  .Reader = {.Polling = 5ms, .AckWait = 30s}};
  }
  // Root is the pod log root, so links between it and the container's folder are refused too.
  // Compressed generations are known but only counted, as ReadCompressed stays false, and no
  // inflater is needed. Without a third argument no link is followed.
  Config kubelet(const fs::path& live, const fs::path& root, FollowedLink follow = {}) {
    const std::string dir = live.parent_path().string();
    return Config{.Path = live.string(),
                  .Root = root.string(),
                  .FollowLink = std::move(follow),
                  .Pattern = KubeletLogPattern(dir),
                  .CompressedPattern = KubeletCompressedLogPattern(dir),
                  .AscendingOrder = true,
                  .EarlierLiveFiles = true,
                  .Polling = 5ms,
                  .AckDB = ackdb_.get(),
                  .Reader = {.Polling = 5ms, .AckWait = 30s}};
  }
  // An input over cfg that opens at most two files (the live file and the
  // oldest generation), initialized under ctx, and the first line it read.
  void startCapped(Config cfg, const pipeline::Context& ctx, std::shared_ptr<Input>& in, std::string& first) {
    // One slot goes to the live file and one to the oldest generation. The others are listed but
    // wait unopened, which is the state the deletion tests need.
    cfg.MaxFiles = 2;
    in = make(std::move(cfg));
    // The assertions in this helper only return from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->Initialize(ctx));
    auto ev = in->Next(ctx);
    // Two conditions: the call did not fail, and it did return an event.
    ASSERT_TRUE(ev && *ev);
    // This line has left the input, so later readings do not contain it and callers add it back
    // themselves.
    first = (*ev)->Message.str();
  }
};

// One case of the table: a folder arranged with files and links, an input
// over it, and what may and may not arrive.
struct confinedCase {
  // Shown through SCOPED_TRACE when an expectation in the shared loop fails.
  std::string name{};
  // Arranges the node under base and returns the input's configuration.
  std::function<Config(ConfinedLogsTest&, const fs::path& base)> arrange{};
  // Done after the first lines were read (a rotation, say); may be null.
  std::function<void(const fs::path& base)> act{};
  // Every one of these lines arrives, once.
  std::string want{};
  // Each of these is in exactly one WARN line, however often the input
  // looked again.
  std::vector<std::string> warned{};
};

// Runs each case through the same steps: arrange, read, change the folder if the case asks for it,
// read again, look a few more times, close, then compare lines and warnings.
TEST_F(ConfinedLogsTest, LinksNeverLeadOutOfTheContainersFolder) {
  // Each line of the foreign file carries the word SECRET, so a single leaked line is enough to be
  // noticed.
  const std::string secret = numbered("SECRET root:$6$hash", 0, 5);
  const std::vector<confinedCase> cases = {
      {.name = "the live file is a link to a file outside",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "outside" / "shadow", secret);
             put(b / "c1" / "c1-json.log.1", numbered("gen", 0, 5));
             // Only the name of the live file is refused; the generation beside it is a regular
             // file and still has to arrive.
             link(b / "outside" / "shadow", b / "c1" / "c1-json.log");
             return t.docker(b / "c1" / "c1-json.log");
           },
       .want = numbered("gen", 0, 5),
       .warned = {"c1-json.log is a symbolic link to ", "/outside/shadow; it is not read"}},
      {.name = "a generation is a link to a file outside",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "outside" / "shadow", secret);
             put(b / "c1" / "c1-json.log", numbered("live", 0, 5));
             link(b / "outside" / "shadow", b / "c1" / "c1-json.log.1");
             return t.docker(b / "c1" / "c1-json.log");
           },
       .want = numbered("live", 0, 5),
       .warned = {"c1-json.log.1 is a symbolic link to "}},
      {.name = "a link is swapped in for a generation at rotation",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "outside" / "shadow", secret);
             put(b / "c1" / "c1-json.log", numbered("old", 0, 5));
             return t.docker(b / "c1" / "c1-json.log");
           },
       .act =
           [](const fs::path& b) {
             const fs::path dir = b / "c1";
             // Appended after the first reading, so these five lines are unread when the file
             // loses its name.
             put(dir / "c1-json.log", numbered("old", 5, 10), true);
             fs::rename(dir / "c1-json.log", dir / "c1-json.log.1");
             put(dir / "c1-json.log", numbered("new", 0, 5));
             fs::remove(dir / "c1-json.log.1");
             link(b / "outside" / "shadow", dir / "c1-json.log.1");
           },
       .want = numbered("old", 0, 10) + numbered("new", 0, 5),
       .warned = {"c1-json.log.1 is a symbolic link to "}},
      {.name = "the container's folder is a link to a folder outside",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "elsewhere" / "0.log", secret);
             // The file behind this link is a regular one, so checking file names alone would not
             // be enough: the folder has to be refused, and no line arrives.
             link(b / "elsewhere", b / "pods" / "ns_pod_u1" / "c");
             return t.kubelet(b / "pods" / "ns_pod_u1" / "c" / "0.log", b / "pods");
           },
       .warned = {"/pods/ns_pod_u1/c is a symbolic link to ", "the container's logs are not read from it"}},
      {.name = "the pod's folder on the way is a link",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "elsewhere" / "c" / "0.log", secret);
             // Here the last folder, c, is real and the link sits one level higher. It is found
             // only because the way down from Root is checked element by element.
             link(b / "elsewhere", b / "pods" / "ns_pod_u1");
             return t.kubelet(b / "pods" / "ns_pod_u1" / "c" / "0.log", b / "pods");
           },
       .warned = {"/pods/ns_pod_u1/c is reached through the symbolic link "}},
      {.name = "the kubelet's link to the container's own json log (CRI shim) is read",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "docker" / "id1" / "id1-json.log", numbered("shim", 0, 5));
             link(b / "docker" / "id1" / "id1-json.log", b / "pods" / "ns_pod_u1" / "c" / "0.log");
             // FollowLink names exactly the file that the link points to, which makes this the one
             // link that may be read. The empty list of warnings also means that the log must not
             // mention a symbolic link.
             return t.kubelet(b / "pods" / "ns_pod_u1" / "c" / "0.log", b / "pods",
                              {.Root = (b / "docker").string(), .Rel = "id1/id1-json.log"});
           },
       .want = numbered("shim", 0, 5)},
      {.name = "a link to another container's json log is refused",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "docker" / "id1" / "id1-json.log", numbered("own", 0, 5));
             put(b / "docker" / "id2" / "id2-json.log", secret);
             // The link points to id2 while FollowLink allows id1. Nothing arrives at all: the
             // lines of id1 are not read in its place either.
             link(b / "docker" / "id2" / "id2-json.log", b / "pods" / "ns_pod_u1" / "c" / "0.log");
             return t.kubelet(b / "pods" / "ns_pod_u1" / "c" / "0.log", b / "pods",
                              {.Root = (b / "docker").string(), .Rel = "id1/id1-json.log"});
           },
       .warned = {"0.log is a symbolic link to ", "the only link followed there is one to the container's own log "}},
      {.name = "the container's own json log is itself a link",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "outside" / "shadow", secret);
             // The first link does lead to the allowed file, but that name is a link itself. The
             // allowed file must be reached with no link on the way, so the second step is
             // refused.
             link(b / "outside" / "shadow", b / "docker" / "id1" / "id1-json.log");
             link(b / "docker" / "id1" / "id1-json.log", b / "pods" / "ns_pod_u1" / "c" / "0.log");
             return t.kubelet(b / "pods" / "ns_pod_u1" / "c" / "0.log", b / "pods",
                              {.Root = (b / "docker").string(), .Rel = "id1/id1-json.log"});
           },
       .warned = {"the container's own log, but that leads on through the symbolic link "}},
      {.name = "a relative link to a generation in the same folder is refused as well",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "c1" / "c1-json.log", numbered("live", 0, 5));
             put(b / "outside" / "shadow", secret);
             // The target is relative and leads out of the folder. The warning quotes it as stored
             // in the link, not as a resolved path.
             link("../outside/shadow", b / "c1" / "c1-json.log.1");
             return t.docker(b / "c1" / "c1-json.log");
           },
       .want = numbered("live", 0, 5),
       .warned = {"c1-json.log.1 is a symbolic link to ../outside/shadow"}},
      {.name = "a named pipe in place of a generation is not opened",
       .arrange =
           [&](ConfinedLogsTest& t, const fs::path& b) {
             put(b / "c1" / "c1-json.log", numbered("live", 0, 5));
             // Opening a pipe for reading normally blocks until a writer appears, and there is
             // none here, so an input that simply opened the name could hang.
             EXPECT_EQ(::mkfifo((b / "c1" / "c1-json.log.1").c_str(), 0600), 0);
             return t.docker(b / "c1" / "c1-json.log");
           },
       .want = numbered("live", 0, 5),
       .warned = {"c1-json.log.1 is a named pipe, not a regular file; it is not read"}},
  };

  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one fixture and one ack database, so each gets a numbered folder of its own
    // and finds no files of an earlier case.
    const fs::path b = base() / std::to_string(i++);
    // Captures from debug level up, so a message repeated at a lower level is seen too.
    testsupport::LogCapture capture("pipeline/input/file", "debug");
    auto in = make(tc.arrange(*this, b));
    ASSERT_TRUE(in);
    pipeline::Context ctx(core::Background(), "splunk");
    ASSERT_TRUE(in->Initialize(ctx));
    auto got = InputTestPeer::readOn(*in, ctx);
    if (tc.act) {
      tc.act(b);
      // Appended to the first reading, so the final comparison covers the order across the change
      // as well.
      auto more = InputTestPeer::readOn(*in, ctx);
      got.insert(got.end(), more.begin(), more.end());
    }
    // A few more looks: the refusals are not said again.
    for (int n = 0; n < 3; n++) InputTestPeer::sync(*in, ctx);
    // Closed before the log is examined, so messages logged while closing are counted too.
    ASSERT_TRUE(in->Close());

    std::string all;
    for (const auto& l : got) {
      EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
      all += l;
    }
    // Comparing the joined text catches missing, repeated and reordered lines at once. Where want
    // is empty, nothing at all may have arrived.
    EXPECT_EQ(all, tc.want);
    const std::string log = capture.Text();
    for (const auto& w : tc.warned) {
      // Exactly one: 0 would mean that the refusal was silent, and more that the repeated looks
      // told it again.
      EXPECT_EQ(capture.Count(w), 1) << w << "\n" << log;
      EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    }
    if (tc.warned.empty()) {
      // A permitted link must not be reported as a problem, not even at debug level.
      EXPECT_EQ(log.find("symbolic link"), std::string::npos) << log;
    }
  }
}

// The folder handle follows the folder, not its name: a folder renamed
// away and replaced by a link still reads the real files it holds, and
// never the link's.
TEST_F(ConfinedLogsTest, AFolderSwappedForALinkWhileReadIsNotFollowed) {
  testsupport::LogCapture capture("pipeline/input/file", "debug");
  const fs::path b = base();
  const fs::path dir = b / "pods" / "ns_pod_u1" / "c";
  // The file behind the later link has the same name as the real live file, so reading through the
  // link would show up as SECRET lines.
  put(b / "elsewhere" / "0.log", numbered("SECRET", 0, 5));
  put(dir / "0.log", numbered("real", 0, 5));
  auto in = make(kubelet(dir / "0.log", b / "pods"));
  ASSERT_TRUE(in);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto got = InputTestPeer::readOn(*in, ctx);
  // The input is still open here and keeps its handle on the real folder, which now has another
  // name.
  fs::rename(dir, b / "pods" / "ns_pod_u1" / "c.moved");
  link(b / "elsewhere", dir);
  put(b / "pods" / "ns_pod_u1" / "c.moved" / "0.log", numbered("real", 5, 8), true);
  auto more = InputTestPeer::readOn(*in, ctx);
  got.insert(got.end(), more.begin(), more.end());
  ASSERT_TRUE(in->Close());
  std::string all;
  for (const auto& l : got) all += l;
  // The full text is compared, so this also shows that nothing came from the link's target.
  EXPECT_EQ(all, numbered("real", 0, 8));
  // The old name is now a link, and that is told once although its files are not read.
  EXPECT_EQ(capture.Count("is a symbolic link to " + (b / "elsewhere").string()), 1) << capture.Text();
}

// ---- generations deleted before they were read ----------------------------------

TEST_F(ConfinedLogsTest, GenerationsWaitingForASlotThatTheRuntimeDeletesAreToldAndCounted) {
  testsupport::LogCapture capture("pipeline/input/file", "debug");
  const fs::path dir = base() / "c1";
  put(dir / "c1-json.log.3", numbered("g3", 0, 4));
  put(dir / "c1-json.log.2", numbered("g2", 0, 3));
  put(dir / "c1-json.log.1", numbered("g1", 0, 2));
  put(dir / "c1-json.log", numbered("live", 0, 2));
  // The sizes are taken while the files exist; the expected message needs them after the deletion.
  const int64_t g2 = static_cast<int64_t>(fs::file_size(dir / "c1-json.log.2"));
  const int64_t g1 = static_cast<int64_t>(fs::file_size(dir / "c1-json.log.1"));
  // Lets the first listing count as settled, so the waiting generations are known before they are
  // removed.
  settle(dir);
  pipeline::Context ctx(core::Background(), "splunk");
  std::shared_ptr<Input> in;
  std::string first;
  ASSERT_NO_FATAL_FAILURE(startCapped(docker(dir / "c1-json.log"), ctx, in, first));
  // Confirms the starting point: the oldest generation, with the highest counter, holds the free
  // slot, while .2 and .1 wait.
  EXPECT_EQ(first, "g3 line 0\n");

  // The counters are shared by the tests of the process, so only the growth from this point is
  // compared.
  const int64_t files = counters().deletedUnread->Get().Value;
  const int64_t bytes = counters().deletedUnreadBytes->Get().Value;
  fs::remove(dir / "c1-json.log.2");
  fs::remove(dir / "c1-json.log.1");
  // Removing the files changed the folder's modification time, so it has to be set back again for
  // the next listing to count at once.
  settle(dir);
  // Three looks but one loss: the later ones must neither count nor report the same files again.
  for (int n = 0; n < 3; n++) InputTestPeer::sync(*in, ctx);
  auto rest = InputTestPeer::readOn(*in, ctx);
  ASSERT_TRUE(in->Close());

  std::string all = "g3 line 0\n";
  for (const auto& l : rest) all += l;
  // The lines of .3 and of the live file are complete, as both were open; .2 and .1 are missing
  // entirely.
  EXPECT_EQ(all, numbered("g3", 0, 4) + numbered("live", 0, 2));
  EXPECT_EQ(counters().deletedUnread->Get().Value, files + 2);
  // The lines of .2 and .1 are ten bytes each, so 30 and 20 bytes were lost and the counter grows
  // by 50.
  EXPECT_EQ(counters().deletedUnreadBytes->Get().Value, bytes + g1 + g2);
  const std::string want = fmt::format(
      "(splunk) 2 generations of c1-json.log in the container's log folder {} were deleted by the runtime after "
      "they were listed and before they were read: c1-json.log.2 ({} bytes), c1-json.log.1 ({} bytes); {} bytes are "
      "lost [loss=deleted_unread bytes={}]",
      dir.string(), g2, g1, g1 + g2, g1 + g2);
  // The message starts with the name given to the context and must appear once, with the files and
  // their sizes in this order.
  EXPECT_EQ(capture.Count("WARN", want), 1) << capture.Text();
}

TEST_F(ConfinedLogsTest, AFolderGoneWithGenerationsNotReadYetIsToldAndCounted) {
  testsupport::LogCapture capture("pipeline/input/file", "debug");
  const fs::path root = base() / "pods";
  const fs::path dir = root / "ns_pod_u1" / "c";
  // The stamps in the names grow with time, so this is the oldest generation and the one that gets
  // the slot beside the live file.
  put(dir / "0.log.20261213-100000", numbered("d1", 0, 4));
  put(dir / "0.log.20261213-110000", numbered("d2", 0, 3));
  put(dir / "0.log.20261213-120000", numbered("d3", 0, 2));
  put(dir / "0.log", numbered("live", 0, 2));
  const int64_t d2 = static_cast<int64_t>(fs::file_size(dir / "0.log.20261213-110000"));
  const int64_t d3 = static_cast<int64_t>(fs::file_size(dir / "0.log.20261213-120000"));
  settle(dir);
  pipeline::Context ctx(core::Background(), "splunk");
  std::shared_ptr<Input> in;
  std::string first;
  ASSERT_NO_FATAL_FAILURE(startCapped(kubelet(dir / "0.log", root), ctx, in, first));
  EXPECT_EQ(first, "d1 line 0\n");

  const int64_t files = counters().deletedUnread->Get().Value;
  // Removes the pod's folder and all below it, while Root stays. The two open files lose their
  // names but can still be read through their descriptors.
  fs::remove_all(root / "ns_pod_u1");
  for (int n = 0; n < 3; n++) InputTestPeer::sync(*in, ctx);
  auto rest = InputTestPeer::readOn(*in, ctx);
  ASSERT_TRUE(in->Close());

  // What was open is read on from its descriptors.
  std::string all = "d1 line 0\n";
  for (const auto& l : rest) all += l;
  EXPECT_EQ(all, numbered("d1", 0, 4) + numbered("live", 0, 2));
  // The live file and the open generation do not count as lost, only the two that were still
  // waiting.
  EXPECT_EQ(counters().deletedUnread->Get().Value, files + 2);
  const std::string want = fmt::format(
      "(splunk) the log folder {} of the container is gone, and with it 2 generations of 0.log that were listed and "
      "not read yet: 0.log.20261213-120000 ({} bytes), 0.log.20261213-110000 ({} bytes); {} bytes are lost "
      "[loss=deleted_unread bytes={}]",
      dir.string(), d3, d2, d2 + d3, d2 + d3);
  // A vanished folder has its own wording, different from that for single deleted files, but ends
  // with the same loss marker and byte total.
  EXPECT_EQ(capture.Count("WARN", want), 1) << capture.Text();
}

// Renamed by a rotation, or compressed by the runtime, a waiting generation
// is not lost; and one read once its turn came is not either.
TEST_F(ConfinedLogsTest, WaitingGenerationsRenamedOrReadLaterAreNoLoss) {
  testsupport::LogCapture capture("pipeline/input/file", "debug");
  const fs::path dir = base() / "c1";
  // Starts from the same layout as the deletion test, so .2 and .1 are again waiting when the
  // names change.
  put(dir / "c1-json.log.3", numbered("g3", 0, 2));
  put(dir / "c1-json.log.2", numbered("g2", 0, 2));
  put(dir / "c1-json.log.1", numbered("g1", 0, 2));
  put(dir / "c1-json.log", numbered("live", 0, 2));
  settle(dir);
  pipeline::Context ctx(core::Background(), "splunk");
  std::shared_ptr<Input> in;
  std::string first;
  ASSERT_NO_FATAL_FAILURE(startCapped(docker(dir / "c1-json.log"), ctx, in, first));

  const int64_t files = counters().deletedUnread->Get().Value;
  // The runtime rotates: every generation moves up one name.
  for (int n = 3; n >= 1; n--) fs::rename(dir / fmt::format("c1-json.log.{}", n), dir / fmt::format("c1-json.log.{}", n + 1));
  // The name .1 is free by now, because the loop moved the highest number first. Going upwards, .1
  // would have replaced .2, since rename overwrites an existing target.
  fs::rename(dir / "c1-json.log", dir / "c1-json.log.1");
  put(dir / "c1-json.log", numbered("new", 0, 2));
  settle(dir);
  // The waiting files now have other names: what was listed as .2 is .3. They must be recognized
  // as the same files, not taken for deleted ones, and read when a slot becomes free.
  auto rest = InputTestPeer::readOn(*in, ctx);
  ASSERT_TRUE(in->Close());
  // Under the cap the order of the generations may change; none is lost.
  rest.push_back(first);
  // Sorting removes the order, which is not fixed here, but keeps duplicates, so a line read twice
  // would still fail the comparison.
  std::sort(rest.begin(), rest.end());
  // Two lines from each of five files, ten in all. The tags are joined in alphabetical order, so
  // this side is already sorted.
  auto want = testing::LinesOf(numbered("g1", 0, 2) + numbered("g2", 0, 2) + numbered("g3", 0, 2) +
                               numbered("live", 0, 2) + numbered("new", 0, 2));
  EXPECT_EQ(rest, want);
  EXPECT_EQ(counters().deletedUnread->Get().Value, files);
  // Both loss messages carry this marker, so one search rules out either of them.
  EXPECT_EQ(capture.Count("deleted_unread"), 0) << capture.Text();
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
