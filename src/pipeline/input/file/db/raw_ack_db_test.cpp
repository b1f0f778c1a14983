/*
 * Runs the store against real temporary directories and judges it by what lies on disk: file
 * bytes, names and modification times, read without going through the store. Tests plant files or
 * links, open a store over the directory, call it, then compare. Nearly all of them use a fake
 * clock that the store's background task waits on too, so time moves only when a test advances it.
 * Before an advance meant for that task, a test waits until the task is waiting on the clock.
 * Cleanup passes are mostly run directly on the test's thread through the peer, and by the
 * schedule only where the schedule is tested.
 */
#include "pipeline/input/file/db/raw_ack_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/filelock/filelock.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::db {

// Stands outside the unnamed namespace because the friend declaration in the store names a type of
// the enclosing namespace; inside it this would be a different type without access to cleanup().
struct RawAckDBTestPeer {
  static void cleanup(RawAckDB& s) { s.cleanup(); }
};

namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

const std::map<std::string, std::string> kDebugLevels = {{"quorvand/pipeline/input/file", "debug"}};

// A missing file also reads as an empty string, so an expected "" does not prove that the file
// exists; pair it with a check of the names.
std::string fileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeBytes(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Uses lstat, so for a link the result is the link's own time. When the look-up fails, the zeroed
// struct yields the epoch after the failure is recorded.
core::WallTime mtimeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Sets the time of the path itself, even when it is a link, so ageing a planted link leaves its
// target alone. Expects a time not before the epoch, as the remainder would otherwise be a
// negative nanosecond count.
void setMtime(const fs::path& p, core::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Polls in real time, since the work waited for runs on another thread while the fake clock stands
// still. The predicate runs many times, and once more after the deadline, so any side effect in it
// is repeated.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Lists hidden, lock and temporary files too, so comparing the whole set also catches a leftover
// such as "FF.tmp".
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Stores borrow clock_, so they must be gone before the fixture is; tests keep them as locals,
// which ensures that. root_ is initialised from dir_ and has to stay declared after it.
class RawAckDBTest : public ::testing::Test {
 protected:
  // Without a clock argument the store runs on the fixture's fake clock, and the default TTL of 0
  // keeps cleanup out of tests that are not about it. A failed open is recorded as a failure and
  // gives null.
  std::unique_ptr<RawAckDB> Open(core::Duration ttl = 0s, core::Clock* clock = nullptr) {
    auto s = NewRawAckDB(root_.string(), ttl, clock != nullptr ? clock : &clock_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
  fs::path Path(const std::string& name) const { return root_ / name; }

  testsupport::TempDir dir_;
  fs::path root_ = dir_.path();
  core::FakeClock clock_;
};

// The last value needs 48 bits: cut to 32 bits it would come out as "BEEFCAFE". Inode 0 still
// gives one digit, and nothing is padded.
TEST(RawAckDBNameTest, RecordNamesAreUpperCaseHexWithoutPrefix) {
  EXPECT_EQ(RawAckDB::RecordName(255), "FF");
  EXPECT_EQ(RawAckDB::RecordName(4096), "1000");
  EXPECT_EQ(RawAckDB::RecordName(0), "0");
  EXPECT_EQ(RawAckDB::RecordName(0xDEADBEEFCAFEULL), "DEADBEEFCAFE");
}

// Pins both sides of the lower TTL bound: 59s is refused and 60s accepted, while 0 is a valid
// value of its own and passes the TTL check in the root cases below.
TEST_F(RawAckDBTest, RefusesBadTTLAndMissingOrNonDirectoryRoot) {
  auto neg = NewRawAckDB(root_.string(), -1s);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "db: the cleanup TTL -1s is negative; zero disables the cleanup");
  auto low = NewRawAckDB(root_.string(), 59s);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(), "db: the cleanup TTL 59s is below the minimum of 1m0s");
  EXPECT_TRUE(NewRawAckDB(root_.string(), 60s, &clock_));

  auto missing = NewRawAckDB((root_ / "nope").string(), 0s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "db: raw ack store root: stat " + (root_ / "nope").string() + ": no such file or directory");

  writeBytes(Path("file"), "x");
  auto file = NewRawAckDB(Path("file").string(), 0s);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "db: raw ack store root " + Path("file").string() + " is not a directory");
}

TEST_F(RawAckDBTest, SaveWritesTheRecordNamedAfterTheInodeWithKeysInOrder) {
  auto s = Open();
  ASSERT_TRUE(s->SavePosForOutput({.Dev = 7, .Inode = 255, .ParentDirHash = 9}, "out", {.Pos = 1, .CheckSum = 2}));
  EXPECT_EQ(fileBytes(Path("FF")), R"({"out":{"Pos":1,"CheckSum":2}})");
  // The exact set shows that the temporary file was renamed away and that the lock file stays
  // behind after the save.
  EXPECT_EQ(names(root_), (std::set<std::string>{"FF", "FF.lock"}));
  EXPECT_EQ(fileBytes(Path("FF.lock")), "");
  struct stat st {};
  ASSERT_EQ(::stat(Path("FF.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second output joins the first; outputs come out sorted, and Prefix
  // only when it is not 0. Row state and Found are never stored.
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "a<b",
                                  {.Pos = -5, .CheckSum = 18446744073709551615ULL, .Prefix = 3,
                                   .State = RowState::kOpen, .Found = true}));
  // The "<" in the key is stored as an escape, yet the order follows the plain name, "a<b" before
  // "out". The checksum is the largest 64-bit unsigned value, which a detour through a signed or
  // floating-point number would spoil.
  EXPECT_EQ(fileBytes(Path("FF")),
            R"({"a\u003cb":{"Pos":-5,"CheckSum":18446744073709551615,"Prefix":3},"out":{"Pos":1,"CheckSum":2}})");

  ASSERT_TRUE(s->SavePosForOutput({.Inode = 4096}, "out", {.Pos = 10, .CheckSum = 0}));
  // A CheckSum of 0 is still written out; of the stored fields only Prefix is left out when 0.
  EXPECT_EQ(fileBytes(Path("1000")), R"({"out":{"Pos":10,"CheckSum":0}})");
}

TEST_F(RawAckDBTest, ForgetDropsTheOutputsEntryAndTheRecordWithTheLast) {
  auto s = Open();
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "other", {.Pos = 3, .CheckSum = 4}));
  ASSERT_TRUE(s->Forget({.Inode = 255}, "out"));
  EXPECT_EQ(fileBytes(Path("FF")), R"({"other":{"Pos":3,"CheckSum":4}})");
  EXPECT_FALSE(s->GetPosForOutput({.Inode = 255}, "out")->Found);
  ASSERT_TRUE(s->Forget({.Inode = 255}, "other"));
  // Dropping the last entry deletes the record but leaves its lock file in place.
  EXPECT_EQ(names(root_), (std::set<std::string>{"FF.lock"})) << "no entry left, no record";
  // Nothing to forget is no error.
  EXPECT_TRUE(s->Forget({.Inode = 255}, "other"));
  // Inode 256 never had a record, whereas the call before it hits an inode whose record has just
  // gone.
  EXPECT_TRUE(s->Forget({.Inode = 256}, "out"));
}

TEST_F(RawAckDBTest, LookUpsMatchTheOutputExactlyAndIgnoreDeviceAndParent) {
  auto s = Open();
  ASSERT_TRUE(s->SavePosForOutput({.Dev = 1, .Inode = 42, .ParentDirHash = 2}, "devnull", {.Pos = 5, .CheckSum = 6}));
  ASSERT_TRUE(s->SavePosForOutput({.Dev = 1, .Inode = 42, .ParentDirHash = 2}, "splunk",
                                  {.Pos = 100, .CheckSum = 7, .Prefix = 8}));

  // Dev and ParentDirHash both differ from those of the save, so a hit proves that the inode alone
  // selects the record.
  auto p = s->GetPosForOutput({.Dev = 99, .Inode = 42, .ParentDirHash = 98}, "splunk");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (FileAckPoint{.Pos = 100, .CheckSum = 7, .Prefix = 8, .State = RowState::kUnknown, .Found = true}));

  // "devnull" is no wildcard here.
  auto other = s->GetPosForOutput({.Inode = 42}, "elasticsearch");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, FileAckPoint{});

  auto none = s->GetPosForOutput({.Inode = 43}, "splunk");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
}

// Instance a wrote first and still finds y, saved later by b, so look-ups must read the file
// rather than a copy kept in memory. That x survives shows b merged its entry into the existing
// record.
TEST_F(RawAckDBTest, AnotherInstanceOnTheSameDirectorySeesTheRecords) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a->SavePosForOutput({.Inode = 1}, "x", {.Pos = 3, .CheckSum = 4}));
  ASSERT_TRUE(b->SavePosForOutput({.Inode = 1}, "y", {.Pos = 5, .CheckSum = 6}));
  auto x = a->GetPosForOutput({.Inode = 1}, "x");
  auto y = a->GetPosForOutput({.Inode = 1}, "y");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->Pos, 3);
  EXPECT_EQ(y->Pos, 5);
}

// A save reads the whole record, changes one entry and replaces the file. Without the lock around
// these steps, two writers could start from the same record and the later rename would drop the
// other's output.
TEST_F(RawAckDBTest, ConcurrentSavesOfOneRecordKeepEveryOutput) {
  // Real clock: lock waits poll every 10 ms.
  auto s = Open(0s, &core::RealClock());
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&s, i] {
      for (int n = 1; n <= 10; ++n)
        EXPECT_TRUE(s->SavePosForOutput({.Inode = 77}, "out" + std::to_string(i), {.Pos = n, .CheckSum = 1}));
    });
  }
  // Destroying the jthreads joins them, so every save is finished before the results are read.
  writers.clear();
  for (int i = 0; i < 8; ++i) {
    auto p = s->GetPosForOutput({.Inode = 77}, "out" + std::to_string(i));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Pos, 10) << i;
  }
  // Inode 77 is 4D in hexadecimal.
  EXPECT_FALSE(fs::exists(Path("4D.tmp")));
}

// One record text and what a look-up of "out" must make of it. The point is compared only when
// found is true, and name becomes part of the test name, so it may hold only letters, digits and
// underscores.
struct DecodeCase {
  std::string name;
  std::string content;
  bool found;
  FileAckPoint point;
  bool warns;
};

class RawAckDBDecodeTest : public RawAckDBTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(RawAckDBDecodeTest, ReadsRecordContent) {
  const DecodeCase& c = GetParam();
  testsupport::LogCapture logs;
  // Inode 10 is looked up under the name "A".
  writeBytes(Path("A"), c.content);
  auto s = Open();
  auto p = s->GetPosForOutput({.Inode = 10}, "out");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Found, c.found);
  if (c.found) {
    EXPECT_EQ(p->Pos, c.point.Pos);
    EXPECT_EQ(p->CheckSum, c.point.CheckSum);
    EXPECT_EQ(p->Prefix, c.point.Prefix);
    EXPECT_EQ(p->State, RowState::kUnknown);
  }
  // The colon directly after the path belongs to the look-up's message; a save that discards the
  // record logs ", resetting: " there instead.
  EXPECT_EQ(logs.Count("failed to unmarshal ack file " + Path("A").string() + ": "), c.warns ? 1 : 0)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), c.warns ? 1 : 0);
}

// A null point counts as found with zero values, a null record as an empty one without a warning,
// and unknown keys are ignored. Numbers are checked against the exact range: 9223372036854775807
// is accepted as Pos, one more is not. A single bad field makes the whole record undecodable.
INSTANTIATE_TEST_SUITE_P(
    Records, RawAckDBDecodeTest,
    ::testing::Values(
        DecodeCase{"Empty", "", false, {}, false},
        DecodeCase{"Plain", R"({"out":{"Pos":12,"CheckSum":34}})", true, {.Pos = 12, .CheckSum = 34}, false},
        DecodeCase{"PrefixAndOtherKeys", R"({"out":{"Pos":1,"CheckSum":2,"Prefix":3,"State":1,"x":[1]},"z":{}})",
                   true, {.Pos = 1, .CheckSum = 2, .Prefix = 3}, false},
        DecodeCase{"NullPoint", R"({"out":null})", true, {}, false},
        DecodeCase{"NullRecord", "null", false, {}, false},
        DecodeCase{"BigUnsigned", R"({"out":{"Pos":9223372036854775807,"CheckSum":18446744073709551615}})", true,
                   {.Pos = INT64_MAX, .CheckSum = UINT64_MAX}, false},
        DecodeCase{"NotJSON", "{not json", false, {}, true},
        DecodeCase{"Truncated", R"({"out":{"Pos":1,"Chec)", false, {}, true},
        DecodeCase{"PosAsText", R"({"out":{"Pos":"1","CheckSum":2}})", false, {}, true},
        DecodeCase{"PosFraction", R"({"out":{"Pos":1.5,"CheckSum":2}})", false, {}, true},
        DecodeCase{"NegativeCheckSum", R"({"out":{"Pos":1,"CheckSum":-2}})", false, {}, true},
        DecodeCase{"PosTooLarge", R"({"out":{"Pos":9223372036854775808,"CheckSum":2}})", false, {}, true},
        DecodeCase{"Array", "[1,2]", false, {}, true},
        DecodeCase{"PointNotObject", R"({"out":5})", false, {}, true}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return i.param.name; });

TEST_F(RawAckDBTest, UndecodableRecordIsReplacedByTheNextSave) {
  testsupport::LogCapture logs;
  writeBytes(Path("B"), R"({"old":{"Pos":1,)");
  auto s = Open();
  auto p = s->GetPosForOutput({.Inode = 11}, "old");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Found);
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 11}, "new", {.Pos = 2, .CheckSum = 3}));
  EXPECT_EQ(fileBytes(Path("B")), R"({"new":{"Pos":2,"CheckSum":3}})");
  // Only the save logs the resetting form, so the count is 1 although the look-up before it met
  // the same broken text.
  EXPECT_EQ(logs.Count("failed to unmarshal ack file " + Path("B").string() + ", resetting: "), 1) << logs.Text();
}

TEST_F(RawAckDBTest, OversizedRecordIsNotReadIntoMemory) {
  auto s = Open();
  {
    std::ofstream f(Path("C"), std::ios::binary);
    // Seeking to 67108863 and writing one byte gives a file of exactly 64 MiB, mostly a hole that
    // needs little disk space on usual file systems. Such a record makes the look-up fail; it is
    // not treated as undecodable, which would read as a missing entry.
    f.seekp((64 << 20) - 1);
    f.put('x');
  }
  auto p = s->GetPosForOutput({.Inode = 12}, "out");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("more than a record can"));
}

TEST_F(RawAckDBTest, GetPosLogsTheRecordAtDebug) {
  testsupport::LogCapture logs(kDebugLevels);
  auto s = Open();
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  ASSERT_TRUE(s->GetPosForOutput({.Inode = 255}, "out"));
  // The values are Pos, CheckSum, Prefix, State and Found. Found is false because this is the
  // record as read, not the point handed to the caller. The count of 1 also shows that the save
  // does not log this line.
  EXPECT_EQ(logs.Count("DEBUG", Path("FF").string() + " - ack map[out:{1 2 0 unknown false}]"), 1) << logs.Text();
}

// A workload that can write the directory plants links under the names the
// store uses; the store must neither write through them nor read them.
class RawAckDBLinkTest : public RawAckDBTest {
 protected:
  // The victim gets a fixed old modification time, so even a write of identical bytes would show.
  void SetUp() override {
    fs::create_directories(outside_);
    writeBytes(target_, kTargetContent);
    setMtime(target_, core::WallTime(std::chrono::seconds(1000000000)));
  }
  // The list of names matters for dangling links: following one would create a new file beside the
  // victim without changing it.
  void ExpectTargetUntouched() {
    EXPECT_EQ(fileBytes(target_), kTargetContent);
    EXPECT_EQ(mtimeOf(target_), core::WallTime(std::chrono::seconds(1000000000)));
    EXPECT_EQ(names(outside_), std::set<std::string>{"victim"});
  }

  static constexpr const char* kTargetContent = "precious data\n";
  testsupport::TempDir elsewhere_;
  fs::path outside_ = elsewhere_.path() / "outside";
  fs::path target_ = outside_ / "victim";
};

TEST_F(RawAckDBLinkTest, LinkPlantedAsTheRecordIsRefused) {
  fs::create_symlink(target_, Path("FF"));
  auto s = Open(60s);
  auto saved = s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("not a regular file"));
  auto p = s->GetPosForOutput({.Inode = 255}, "out");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("not a regular file"));
  auto t = s->Touch({.Inode = 255});
  ASSERT_FALSE(t);
  // The link must also remain in place: a rename over it would spare the target but replace the
  // planted name.
  EXPECT_TRUE(fs::is_symlink(Path("FF")));
  ExpectTargetUntouched();
}

TEST_F(RawAckDBLinkTest, LinkPlantedAsTheTemporaryFileIsRefused) {
  fs::create_symlink(target_, Path("FF.tmp"));
  auto s = Open();
  auto saved = s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("not a regular file"));
  // symlink_status does not follow links, so this holds only if nothing at all is named "FF", not
  // even a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("FF"))));
  EXPECT_TRUE(fs::is_symlink(Path("FF.tmp")));
  ExpectTargetUntouched();

  // A dangling link to a name that does not exist yet is not created either.
  fs::remove(Path("FF.tmp"));
  // A plain creating open follows a dangling link and creates the file it names, which exclusive
  // creation prevents.
  fs::create_symlink(outside_ / "new", Path("FF.tmp"));
  ASSERT_FALSE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  ExpectTargetUntouched();
}

TEST_F(RawAckDBLinkTest, LinkPlantedAsTheLockFileIsRefused) {
  // Two cases: this link points to a name that does not exist and could be created through it, the
  // next one to an existing file that could be opened through it.
  fs::create_symlink(outside_ / "created", Path("FF.lock"));
  fs::create_symlink(target_, Path("1.lock"));
  auto s = Open();
  auto saved = s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("failed to acquire inode lock " + Path("FF.lock").string()));
  ASSERT_FALSE(s->SavePosForOutput({.Inode = 1}, "out", {.Pos = 1, .CheckSum = 2}));
  ExpectTargetUntouched();
}

// Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
// show as a hang rather than a failed check.
TEST_F(RawAckDBLinkTest, FifoPlantedAsTheRecordDoesNotBlockALookUp) {
  ASSERT_EQ(::mkfifo(Path("FF").c_str(), 0644), 0);
  auto s = Open();
  auto p = s->GetPosForOutput({.Inode = 255}, "out");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("not a regular file"));
}

TEST_F(RawAckDBLinkTest, CleanupDeletesNeitherLinksNorTheirTargets) {
  fs::create_symlink(target_, Path("ABC"));
  fs::create_symlink(target_, Path(".cleanup.timestamp"));
  // "ABC" is a valid record name and is now far older than the TTL, so only its being a link can
  // spare it.
  setMtime(Path("ABC"), core::WallTime(std::chrono::seconds(1000)));
  auto s = Open(60s);
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_TRUE(fs::is_symlink(Path("ABC")));
  EXPECT_TRUE(fs::is_symlink(Path(".cleanup.timestamp")));
  ExpectTargetUntouched();
}

// A hard link looks like a regular file and is not stopped by refusing symbolic links; only its
// link count of 2 gives it away. link() needs both temporary directories on one file system.
TEST_F(RawAckDBLinkTest, CleanupTimestampWithASecondLinkIsNotTruncated) {
  ASSERT_EQ(::link(target_.c_str(), Path(".cleanup.timestamp").c_str()), 0);
  auto s = Open(60s);
  RawAckDBTestPeer::cleanup(*s);
  ExpectTargetUntouched();
}

// New files are created exclusively, so a leftover from an interrupted save would block later
// saves of this record unless it were removed first.
TEST_F(RawAckDBTest, LeftoverTemporaryFileIsReplaced) {
  writeBytes(Path("FF.tmp"), "half a reco");
  auto s = Open();
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  EXPECT_EQ(fileBytes(Path("FF")), R"({"out":{"Pos":1,"CheckSum":2}})");
  EXPECT_FALSE(fs::exists(Path("FF.tmp")));
}

TEST_F(RawAckDBTest, TouchRefreshesAtMostOncePerInterval) {
  auto s = Open();
  // No record: nothing to do, and nothing remembered.
  ASSERT_TRUE(s->Touch({.Inode = 255}));
  EXPECT_FALSE(fs::exists(Path("FF.lock")));

  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  const core::WallTime old(std::chrono::seconds(1000));
  setMtime(Path("FF"), old);
  // The clock has not moved since the first Touch, so this refresh works only because a call that
  // found no record does not start the throttle.
  ASSERT_TRUE(s->Touch({.Inode = 255}));
  EXPECT_EQ(mtimeOf(Path("FF")), clock_.Now());

  setMtime(Path("FF"), old);
  clock_.Advance(14s);
  ASSERT_TRUE(s->Touch({.Inode = 255}));
  EXPECT_EQ(mtimeOf(Path("FF")), old);

  // 14s plus 1s is exactly the interval, so the refresh is due at 15 seconds and not only after
  // them.
  clock_.Advance(1s);
  ASSERT_TRUE(s->Touch({.Inode = 255}));
  EXPECT_EQ(mtimeOf(Path("FF")), clock_.Now());
  EXPECT_EQ(fileBytes(Path("FF")), R"({"out":{"Pos":1,"CheckSum":2}})");
}

TEST_F(RawAckDBTest, HoldRefreshesAtOnce) {
  auto s = Open();
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  setMtime(Path("FF"), core::WallTime(std::chrono::seconds(1000)));
  s->Hold({.Inode = 255});
  // The clock was never advanced, so the refresh comes from Hold itself and not from the
  // background task.
  EXPECT_EQ(mtimeOf(Path("FF")), clock_.Now());
}

TEST_F(RawAckDBTest, HeldRecordsAreRefreshedEveryFifteenSecondsEvenWithoutCleanup) {
  auto s = Open(0s);
  std::vector<FileID> ids;
  for (std::uint64_t i = 1; i <= 20; ++i) {
    ids.push_back({.Inode = i});
    ASSERT_TRUE(s->SavePosForOutput(ids.back(), "out", {.Pos = 1, .CheckSum = 2}));
    s->Hold(ids.back());
  }
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 100}, "out", {.Pos = 1, .CheckSum = 2}));
  const core::WallTime old(std::chrono::seconds(1000));
  for (std::uint64_t i = 1; i <= 20; ++i) setMtime(Path(RawAckDB::RecordName(i)), old);
  // Inode 100 is 64 in hexadecimal, and inode 20, released next, is 14.
  setMtime(Path("64"), old);
  s->Release({.Inode = 20});

  // Advancing before the task has begun its wait would let that wait start at the later time, and
  // the refresh would not come due.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(15s);
  const core::WallTime now = clock_.Now();
  EXPECT_TRUE(eventually([&] {
    for (std::uint64_t i = 1; i <= 19; ++i)
      if (mtimeOf(Path(RawAckDB::RecordName(i))) != now) return false;
    return true;
  }));
  EXPECT_EQ(mtimeOf(Path("14")), old);  // released
  EXPECT_EQ(mtimeOf(Path("64")), old);  // never held

  // No cleanup with TTL 0, however long the wait.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(15min);
  }
  // Waiting once more puts the checks after the work of the last wake-up. The loop has moved the
  // clock by 45 minutes, well past the 12 by which a first pass would have run.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_TRUE(fs::exists(Path("64")));
  EXPECT_TRUE(fs::exists(Path("14")));
}

class RawAckDBCleanupTest : public RawAckDBTest {
 protected:
  // A record saved long before the fake clock's cutoff.
  void OldRecord(const std::string& name) {
    writeBytes(Path(name), R"({"out":{"Pos":1,"CheckSum":2}})");
    setMtime(Path(name), clock_.Now() - 1h);
  }
};

TEST_F(RawAckDBCleanupTest, DeletesOnlyOldRecordsOfTheStoresOwnForm) {
  testsupport::LogCapture logs(kDebugLevels);
  auto s = Open(1min);
  OldRecord("FF");
  writeBytes(Path("FF.lock"), "");
  OldRecord("1000");
  setMtime(Path("1000"), clock_.Now() - 59s);  // within the TTL
  // Each name misses the store's own form in some way: "0FF" has a leading zero that RecordName
  // never produces, "ff" and "db" are lower case, and 17 digits exceed the 16 that a 64-bit inode
  // can need. "A.lock" is a lock file with no record to go with it.
  for (const char* spared : {".hidden", "A.lock", "B.tmp", "notes", "0FF", "ff", "db", "12345678901234567"})
    OldRecord(spared);
  // "C" is a valid record name, so it is spared for being a directory.
  fs::create_directory(Path("C"));
  setMtime(Path("C"), clock_.Now() - 1h);

  RawAckDBTestPeer::cleanup(*s);

  // "FF.lock" was fresh but is gone as well, because a lock file is deleted along with its record,
  // whatever its own age.
  EXPECT_EQ(names(root_), (std::set<std::string>{"1000", ".hidden", "A.lock", "B.tmp", "notes", "0FF", "ff", "db",
                                                 "12345678901234567", "C", ".cleanup.lock", ".cleanup.timestamp"}));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(fileBytes(Path(".cleanup.timestamp")), std::to_string(seconds));
  EXPECT_EQ(logs.Count("DEBUG", "starting cleanup"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "deleting " + Path("FF").string()), 1) << logs.Text();
}

TEST_F(RawAckDBCleanupTest, HeldRecordSurvives) {
  auto s = Open(1min);
  // Held before its record exists, so that the throttle lets the pass
  // refresh it without moving the clock (and waking the background task).
  s->Hold({.Inode = 255});
  ASSERT_TRUE(s->SavePosForOutput({.Inode = 255}, "out", {.Pos = 1, .CheckSum = 2}));
  setMtime(Path("FF"), clock_.Now() - 1h);
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_TRUE(fs::exists(Path("FF")));
  // The new time shows that the pass refreshed held records before looking for old ones, and did
  // not merely skip this one.
  EXPECT_EQ(mtimeOf(Path("FF")), clock_.Now());
}

TEST_F(RawAckDBCleanupTest, RecentPassOfAnotherInstanceSkipsThisOne) {
  testsupport::LogCapture logs(kDebugLevels);
  auto s = Open(1min);
  OldRecord("FF");
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Nine minutes lie within the ten-minute spacing of passes, so this pass is skipped; the stamp
  // of exactly ten minutes below lets it run.
  writeBytes(Path(".cleanup.timestamp"), std::to_string(now - 9 * 60));
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_TRUE(fs::exists(Path("FF")));
  EXPECT_EQ(logs.Count("DEBUG", "cleanup was done recently by another instance, skipping"), 1);

  writeBytes(Path(".cleanup.timestamp"), std::to_string(now - 10 * 60));
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_FALSE(fs::exists(Path("FF")));

  // An unreadable timestamp does not stop the pass.
  OldRecord("FE");
  writeBytes(Path(".cleanup.timestamp"), "yesterday");
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_FALSE(fs::exists(Path("FE")));
}

TEST_F(RawAckDBCleanupTest, RecordWhoseLockIsHeldIsSkippedUntilTheNextPass) {
  testsupport::LogCapture logs(kDebugLevels);
  auto s = Open(1min);
  OldRecord("FF");
  auto held = core::filelock::TryLockFile(Path("FF.lock").string(), 0s);
  ASSERT_TRUE(held);
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_TRUE(fs::exists(Path("FF")));
  EXPECT_EQ(logs.Count("skipping " + Path("FF").string() + ": its lock is held."), 1) << logs.Text();

  ASSERT_TRUE(held->Close());
  // The first pass left a timestamp of the current fake time, which would make the second one skip
  // as too recent.
  fs::remove(Path(".cleanup.timestamp"));
  RawAckDBTestPeer::cleanup(*s);
  EXPECT_FALSE(fs::exists(Path("FF")));
  EXPECT_FALSE(fs::exists(Path("FF.lock")));
}

TEST_F(RawAckDBCleanupTest, HeldCleanupLockEndsThePass) {
  testsupport::LogCapture logs(kDebugLevels);
  auto s = Open(1min);
  OldRecord("FF");
  auto held = core::filelock::TryLockFile(Path(".cleanup.lock").string(), 0s);
  ASSERT_TRUE(held);
  // The pass waits for the lock on the fake clock, so it needs its own thread while this one moves
  // the time. Declared after the store and the held lock, the thread is joined before either is
  // destroyed.
  std::jthread pass([&] { RawAckDBTestPeer::cleanup(*s); });
  // The pass polls for the lock on the fake clock: let its second pass.
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(100ms);
    return logs.Count("could not acquire cleanup lock, another instance is likely cleaning: ") == 1;
  }));
  pass.join();
  EXPECT_TRUE(fs::exists(Path("FF")));
  // A pass that never got the lock must not leave a timestamp, or it would hold off the next pass
  // without any cleanup having been done.
  EXPECT_FALSE(fs::exists(Path(".cleanup.timestamp")));
}

TEST_F(RawAckDBCleanupTest, BackgroundRunsTheFirstPassAfterTenToTwelveMinutes) {
  auto s = Open(1min);
  OldRecord("FF");
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // One second short of the earliest start at 10 minutes. The later advance brings the total to 12
  // minutes, the latest start, so the test holds for any random delay.
  clock_.Advance(9min + 59s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_TRUE(fs::exists(Path("FF")));
  clock_.Advance(2min + 1s);
  EXPECT_TRUE(eventually([&] { return !fs::exists(Path("FF")); }));
}

TEST_F(RawAckDBTest, CloseStopsTheBackgroundTaskAndIsIdempotent) {
  testsupport::LogCapture logs(kDebugLevels);
  auto s = Open(1min);
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(logs.Count("DEBUG", "closing ackdb background job"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "got a signal to close the background job"), 1);
  // This is checked without waiting, so Close must return only after the task has ended.
  EXPECT_EQ(logs.Count("DEBUG", "ackdb background job closed"), 1);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
