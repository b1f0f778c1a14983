// An input whose logs must belong to one user (a rootless engine's): every
// generation, plain or compressed, is read only when its open descriptor
// shows a file of that user; and a file flipped again and again between a
// regular file and a link costs a few warnings a minute, not one a flip.
// Real folder trees chowned to a uid of their own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "core/confined/as_account.h"
#include "core/confined/link_owners.h"
#include "pipeline/input/file/rotated/folder.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "pipeline/report_limiter.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::rotated {

namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;

std::string numbered(const std::string& tag, int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += fmt::format("{} line {}\n", tag, i);
  return s;
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

void chownTree(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}


class OwnedLogsTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the logs are chowned to a uid of their own";
    // Complete from before the compressed lines' times: a compressed
    // generation with no checkpoint is read from its start.
    store_.clock.Set(core::WallTime(std::chrono::sys_days(std::chrono::year{2024} / 4 / 1).time_since_epoch()));
    ackdb_ = store_.Open(db::Options{.Completeness = true});
    auto inf = NewInflater(store_.dir.path().string() + "/data", 0, -1, nullptr);
    ASSERT_TRUE(inf) << inf.error().Message();
    inflater_ = *inf;
    detail::ResetRefusalsForTest();
  }
  fs::path storage() const { return store_.dir.path() / "storage"; }
  fs::path folder() const { return storage() / container_ / "userdata"; }
  // A kubelet-style folder of generations, plain and compressed, read
  // beneath storage() for kUser.
  Config owned() {
    const std::string dir = folder().string();
    return Config{.Path = dir + "/0.log",
                  .Root = storage().string(),
                  .Owner = kUser,
                  .Pattern = KubeletLogPattern(dir),
                  .CompressedPattern = KubeletCompressedLogPattern(dir),
                  .ReadCompressed = true,
                  .Inflater = inflater_,
                  .AscendingOrder = true,
                  .EarlierLiveFiles = true,
                  .Polling = 5ms,
                  .MinFreeSpacePercent = -1,
                  .AckDB = ackdb_.get(),
                  .Reader = {.Polling = 5ms, .AckWait = 30s}};
  }
  std::shared_ptr<Inflater> inflater_;
  std::string container_ = "c";
};

// What a rootless unit reads of its generations: its user's files, never
// one of root's that the user put among them (hard links are the user's to
// make).
TEST_F(OwnedLogsTest, GenerationsOfAnotherOwnerAreNotRead) {
  struct ownerCase {
    std::string name;
    // Puts the generations; the live file 0.log is the user's.
    std::function<void(const fs::path& dir)> arrange;
    std::string want;
    std::string warned{};
  };
  const std::string secret = numbered("SECRET", 0, 3);
  const std::vector<ownerCase> cases = {
      {.name = "the user's own generations are read",
       .arrange =
           [](const fs::path& dir) {
             put(dir / "0.log.20240301-100000", numbered("gen", 0, 3));
             chownTree(dir, kUser);
           },
       .want = numbered("gen", 0, 3) + numbered("live", 0, 3)},
      {.name = "a root-owned generation",
       .arrange =
           [&](const fs::path& dir) {
             put(dir / "0.log.20240301-100000", secret);
           },
       .want = numbered("live", 0, 3),
       .warned = fmt::format("0.log.20240301-100000 belongs to uid 0, not to uid {}", kUser)},
      {.name = "a root-owned compressed generation",
       .arrange =
           [&](const fs::path& dir) {
             testing::Gzip((dir / "0.log.20240501-101010.gz").string(), testing::Lines(3, 500) + secret);
           },
       .want = numbered("live", 0, 3),
       .warned = fmt::format("0.log.20240501-101010.gz belongs to uid 0, not to uid {}", kUser)},
      {.name = "the user's own compressed generation is read",
       .arrange =
           [&](const fs::path& dir) {
             testing::Gzip((dir / "0.log.20240501-101010.gz").string(), testing::Lines(3));
             chownTree(dir, kUser);
           },
       .want = testing::Lines(3) + numbered("live", 0, 3)},
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A folder of its own: the store knows the files of the earlier cases.
    container_ = fmt::format("c{}", i++);
    testsupport::LogCapture capture("pipeline/input/file", "debug");
    fs::create_directories(folder());
    put(folder() / "0.log", numbered("live", 0, 3));
    chownTree(storage(), kUser);
    // What the case puts stays root's unless it says otherwise.
    tc.arrange(folder());
    auto in = make(owned());
    ASSERT_TRUE(in);
    pipeline::Context ctx(core::Background(), "splunk");
    ASSERT_TRUE(in->Initialize(ctx));
    auto got = InputTestPeer::readOn(*in, ctx);
    for (int n = 0; n < 3; n++) InputTestPeer::sync(*in, ctx);
    ASSERT_TRUE(in->Close());
    std::string all;
    for (const auto& l : got) {
      EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
      all += l;
    }
    EXPECT_EQ(all, tc.want);
    if (!tc.warned.empty()) {
      EXPECT_EQ(capture.Count(tc.warned), 1) << capture.Text();
    }
    EXPECT_EQ(capture.Count("belongs to uid") > 0, !tc.warned.empty()) << capture.Text();
  }
}

TEST_F(OwnedLogsTest, AnOwnerNeedsARootAboveTheFolder) {
  Config c = owned();
  c.Root = "";
  auto in = New(c);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(),
            "rotated: the owner of the logs is checked beneath a root above the live file's folder only");
  c.Root = (folder() / "elsewhere").string();
  EXPECT_FALSE(New(c));
}

// A generation flipped between a regular file and a link at every look:
// the input never reads the link's target, and tells of the refusals a few
// times and then once more with their number.
TEST_F(OwnedLogsTest, AFileFlippedBetweenAFileAndALinkIsToldOfAFewTimes) {
  constexpr int kFlips = 40;
  fs::create_directories(folder());
  put(folder() / "0.log", numbered("live", 0, 3));
  put(store_.dir.path() / "outside" / "shadow", numbered("SECRET", 0, 3));
  chownTree(storage(), kUser);
  auto in = make(owned());
  ASSERT_TRUE(in);
  testsupport::LogCapture capture("pipeline/input/file", "debug");
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  auto got = InputTestPeer::readOn(*in, ctx);
  const fs::path gen = folder() / "0.log.20240301-100000";
  std::string want = numbered("live", 0, 3);
  for (int n = 0; n < kFlips; ++n) {
    fs::remove(gen);
    if (n % 2 == 0) {
      fs::create_symlink(store_.dir.path() / "outside" / "shadow", gen);
    } else {
      put(gen, "");
      ASSERT_EQ(::lchown(gen.c_str(), kUser, kUser), 0);
    }
    for (int k = 0; k < 2; k++) InputTestPeer::sync(*in, ctx);
    auto more = InputTestPeer::readOn(*in, ctx);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(in->Close());
  in.reset();
  std::string all;
  for (const auto& l : got) all += l;
  EXPECT_EQ(all, want);
  const int told = capture.Count("0.log.20240301-100000 is a symbolic link to ");
  EXPECT_EQ(told, ReportLimiter::kInFull) << capture.Text();
  EXPECT_EQ(capture.Count(fmt::format("more refusals in the log folder {} (within 1m", folder().string())), 1)
      << capture.Text();
}

// Whether uid may search every folder from / down to p (p included).
bool searchableDownTo(const fs::path& p, uid_t uid) {
  const auto account = core::confined::IdentityOf(uid, uid);
  for (fs::path q = p; ; q = q.parent_path()) {
    if (core::confined::AccessAs(account, AT_FDCWD, q.string(), X_OK) != 0) return false;
    if (q == q.root_path()) return true;
  }
}

// The user's storage as the user arranges it with links: what lies where
// the user could not go itself is never read, what lies behind root's link
// still is.
TEST_F(OwnedLogsTest, TheStorageIsReachedOnlyWhereItsUserCouldGo) {
  const fs::path base = store_.dir.path();
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  if (!searchableDownTo(base, kUser)) {
    GTEST_SKIP() << "uid " << kUser << " may not search the folders above " << base << ": the rows need it to";
  }
  auto lnk = [](const std::string& to, const fs::path& at, uid_t uid) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0) << at;
  };
  // A user's storage tree at top with the live file's lines.
  auto tree = [](const fs::path& top, const std::string& lines) {
    put(top / "c" / "userdata" / "0.log", lines);
    chownTree(top, kUser);
  };
  const std::string secret = numbered("SECRET", 0, 3);
  struct row {
    std::string name;
    // Arranges the tree; the storage's path (as the user's password entry
    // would give it), or nothing to skip the row (with the reason in skip).
    std::function<std::optional<fs::path>(std::string& skip)> arrange;
    std::string want;
    std::string warned{};
  };
  std::unique_ptr<testsupport::Process> other;
  const std::vector<row> rows = {
      {.name = "the storage linked to a folder of the user inside a root-only folder",
       .arrange =
           [&](std::string&) -> std::optional<fs::path> {
             tree(base / "private" / "store", secret);
             fs::permissions(base / "private", fs::perms::owner_all);
             lnk((base / "private" / "store").string(), base / "a" / "storage", kUser);
             chownTree(base / "a", kUser);
             return base / "a" / "storage";
           },
       .want = "",
       .warned = fmt::format("uid {} may not search '{}'", kUser, (fs::canonical(base) / "private").string())},
      {.name = "the storage linked through the root of a process in another mount namespace",
       .arrange =
           [&](std::string& skip) -> std::optional<fs::path> {
             const fs::path mnt = base / "mnt";
             fs::create_directories(mnt);
             const char* unshare = "/usr/bin/unshare";
             if (::access(unshare, X_OK) != 0) {
               skip = "no /usr/bin/unshare";
               return std::nullopt;
             }
             other = std::make_unique<testsupport::Process>(std::vector<std::string>{
                 unshare, "-m", "--propagation", "private", "sh", "-c",
                 fmt::format("mount -t tmpfs tmpfs '{0}' && mkdir -p '{0}/c/userdata' && printf '{1}' > "
                             "'{0}/c/userdata/0.log' && chown -R {2}:{2} '{0}' && echo ready && exec sleep 600",
                             mnt.string(), "SECRET line 0\\nSECRET line 1\\n", kUser)});
             if (!other->WaitForOutput("ready", std::chrono::seconds(20))) {
               skip = "unshare -m with a tmpfs mount failed (status " +
                      std::to_string(other->Wait(std::chrono::seconds(1)).value_or(-1)) + "): " + other->Err();
               return std::nullopt;
             }
             lnk(fmt::format("/proc/{}/root{}", other->pid(), mnt.string()), base / "b" / "storage", kUser);
             chownTree(base / "b", kUser);
             return base / "b" / "storage";
           },
       .want = "",
       .warned = "a link of /proc to a process's files"},
      {.name = "a home behind root's link, with the user's link to its own storage",
       .arrange =
           [&](std::string&) -> std::optional<fs::path> {
             const fs::path home = base / "realhomes" / "u";
             tree(home / "store", numbered("live", 0, 3));
             lnk("../../../store", home / ".local" / "share" / "containers" / "storage", kUser);
             chownTree(home, kUser);
             lnk((base / "realhomes").string(), base / "homes", 0);
             return base / "homes" / "u" / ".local" / "share" / "containers" / "storage";
           },
       .want = numbered("live", 0, 3)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string skip;
    auto storage = r.arrange(skip);
    if (!storage) {
      std::cerr << "row skipped: " << r.name << ": " << skip << "\n";
      continue;
    }
    testsupport::LogCapture capture("pipeline/input/file", "debug");
    const std::string dir = (*storage / "c" / "userdata").string();
    Config c = owned();
    c.Path = dir + "/0.log";
    c.Root = storage->string();
    c.Pattern = KubeletLogPattern(dir);
    c.CompressedPattern = KubeletCompressedLogPattern(dir);
    auto in = make(c);
    ASSERT_TRUE(in);
    pipeline::Context ctx(core::Background(), "splunk");
    (void)in->Initialize(ctx);
    auto got = InputTestPeer::readOn(*in, ctx);
    for (int n = 0; n < 3; n++) InputTestPeer::sync(*in, ctx);
    auto more = InputTestPeer::readOn(*in, ctx);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_TRUE(in->Close());
    std::string all;
    for (const auto& l : got) {
      EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
      all += l;
    }
    EXPECT_EQ(all, r.want);
    if (!r.warned.empty()) {
      EXPECT_EQ(capture.Count(r.warned), 1) << capture.Text();
    }
  }
}

// The limiter itself on a driven clock: a few in full, the rest summed up
// when the interval ends, and a new interval tells in full again.
TEST(ReportLimiterTest, AFewInFullThenOneSum) {
  testsupport::LogCapture capture("pipeline/input/file", "debug");
  core::FakeClock clock;
  auto& log = core::log::ForName("quorvand/pipeline/input/file");
  ReportLimiter r(log, clock, "refusals in x", std::chrono::minutes(1), 3);
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += r.Admit() ? 1 : 0;
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(r.Held(), 7);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(r.Held(), 0);
  EXPECT_EQ(capture.Count("7 more refusals in x (within 1m"), 1) << capture.Text();
  EXPECT_TRUE(r.Admit());
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
