/*
 * Tests the defaults, the order of the checks, the generation patterns, and how New treats stores
 * and handed-over logs. Three parameterized suites run tables of named cases: ValidateTest alters
 * a valid configuration and calls Validate alone, DefaultsTest runs applyDefaults on one copy and
 * New on another, and PatternTest matches single paths. The other tests build inputs over SQLite
 * and raw stores or measure real files. Some state spans the whole process: the store behind
 * rawStore, and the notice New logs once, which the tests that count it reset first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/fsstat/fsstat.h"
#include "pipeline/input/file/db/raw_ack_db.h"
#include "pipeline/input/file/rotated/config.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// change edits a configuration that is valid as it stands, and want is the complete error message,
// so a reworded message fails the case.
struct ValidateCase {
  std::string name;
  std::function<void(Config&)> change;
  std::string want;  // empty: valid
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {
 protected:
  // The store belongs to the fixture, so each case opens its ack database from a fresh one.
  testing::SQLiteStore store_;
};

// Validate is called without applyDefaults, so MaxFiles, Polling and the floor are still 0 here
// unless a case sets them, and those zeros must pass.
TEST_P(ValidateTest, FirstFailureInOrder) {
  auto ackdb = store_.Open();
  Config cfg{.Path = "/d/0.log", .Pattern = KubeletLogPattern("/d"), .AckDB = ackdb.get()};
  GetParam().change(cfg);
  auto r = Validate(cfg);
  if (GetParam().want.empty()) {
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    // A fatal assertion, since there is no error to read from r when validation succeeded.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), GetParam().want);
  }
}

// Gives a store that does not offer ContentLookup. It is created on the first call and shared by
// the later ones; callers get a plain pointer and must not delete it.
db::RawAckDB* rawStore() {
  // Allocated and never deleted, so the TempDir's destructor does not run at exit while the static
  // store still refers to the folder.
  static auto* dir = new testsupport::TempDir();
  static auto store = db::NewRawAckDB(dir->path().string(), 0s);
  return store->get();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateTest,
    ::testing::Values(
        ValidateCase{"Valid", [](Config&) {}, ""},
        // Each case breaks one check and every later one, so the first in
        // order is what comes back.
        ValidateCase{"Path",
                     [](Config& c) {
                       // All four checks would fail here; only the path error may come back,
                       // because Validate returns at the first failure.
                       c.Path.clear();
                       c.Pattern = {};
                       c.AckDB = nullptr;
                       c.MaxFiles = -1;
                     },
                     "rotated: path is required"},
        ValidateCase{"Pattern",
                     [](Config& c) {
                       c.Pattern = {};
                       c.AckDB = nullptr;
                     },
                     "rotated: pattern is required"},
        ValidateCase{"AckDB",
                     [](Config& c) {
                       c.AckDB = nullptr;
                       c.MaxFiles = -1;
                     },
                     "rotated: ack database is required"},
        ValidateCase{"ContentLookup",
                     [](Config& c) {
                       // A non-null store passes the AckDB check, and the failed cast to
                       // ContentLookup is what is reported. ReadCompressed without an inflater
                       // would be an error as well, but is looked at only afterwards.
                       c.AckDB = rawStore();
                       c.CompressedPattern = KubeletCompressedLogPattern("/d");
                       c.ReadCompressed = true;
                     },
                     "rotated: accounting for compressed generations needs an ack database that finds a file by its "
                     "content"},
        ValidateCase{"Inflater",
                     [](Config& c) {
                       // The SQLite store does offer ContentLookup, so validation gets past the
                       // cast and stops at the missing inflater, ahead of the negative MaxFiles.
                       c.CompressedPattern = KubeletCompressedLogPattern("/d");
                       c.ReadCompressed = true;
                       c.MaxFiles = -1;
                     },
                     "rotated: reading compressed generations needs an inflater"},
        ValidateCase{"CountingNeedsNoInflater",
                     [](Config& c) { c.CompressedPattern = KubeletCompressedLogPattern("/d"); }, ""},
        ValidateCase{"MaxFiles",
                     [](Config& c) {
                       // 101 is the smallest floor that is refused; the case named
                       // PercentageHundred shows that 100 itself still passes.
                       c.MaxFiles = -1;
                       c.MinFreeSpacePercent = 101;
                     },
                     "rotated: max files must not be negative"},
        ValidateCase{"Percentage",
                     [](Config& c) {
                       c.MinFreeSpacePercent = 101;
                       c.Polling = -1s;
                     },
                     "rotated: the free-space floor is a percentage, at most 100"},
        ValidateCase{"PercentageHundred", [](Config& c) { c.MinFreeSpacePercent = 100; }, ""},
        ValidateCase{"Polling",
                     [](Config& c) {
                       // The negative AckWait is for the reader's own validation, which runs last,
                       // so the polling error wins.
                       c.Polling = -1s;
                       c.Reader.AckWait = -1s;
                     },
                     "rotated: polling must not be negative"},
        ValidateCase{"Reader", [](Config& c) { c.Reader.AckWait = -1s; }, "reader: ack wait must not be negative"}),
    [](const auto& info) { return info.param.name; });

// One row of the defaults table. The fields are filled by position: name, the four inputs, the
// three expected values, the warning, and the error of New. A new field in the middle shifts every
// row.
struct DefaultsCase {
  std::string name;
  int maxFiles;
  int minFree;
  core::Duration polling;
  core::Duration readerPolling;
  int wantMaxFiles;
  int wantMinFree;
  core::Duration wantPolling;
  bool wantWarn;
  // Empty when New must succeed; otherwise its complete message.
  std::string wantError;  // of New
};

class DefaultsTest : public ::testing::TestWithParam<DefaultsCase> {
 protected:
  testing::SQLiteStore store_;
};

// Looks at applyDefaults by itself first and then at New, which has to apply the same defaults
// before it validates.
TEST_P(DefaultsTest, AppliesThenValidates) {
  const auto& tc = GetParam();
  auto ackdb = store_.Open();
  Config cfg{.Path = "/a/live.log",
             .Pattern = DockerJSONLogPattern("/a/live.log"),
             .Polling = tc.polling,
             .MaxFiles = tc.maxFiles,
             .MinFreeSpacePercent = tc.minFree,
             .AckDB = ackdb.get(),
             .Reader = {.Polling = tc.readerPolling}};
  // Must exist before applyDefaults runs, as that is where the warning about maxFiles = 1 is
  // logged.
  testsupport::LogCapture logs;
  // Works on a copy so that cfg keeps the raw values, and New below gets the unfilled
  // configuration.
  Config applied = cfg;
  applyDefaults(applied);
  EXPECT_EQ(applied.MaxFiles, tc.wantMaxFiles);
  EXPECT_EQ(applied.MinFreeSpacePercent, tc.wantMinFree);
  EXPECT_EQ(applied.Polling, tc.wantPolling);
  EXPECT_TRUE(applied.FreeSpace);
  EXPECT_NE(applied.Fields, nullptr);
  // Counted before New is called: New fills the defaults of its own copy and would log the warning
  // again for MaxFiles = 1.
  EXPECT_EQ(logs.Count("WARN",
                       "/a/live.log: maxFiles = 1 would read the live file only; reading one rotated generation at a "
                       "time as well"),
            tc.wantWarn ? 1 : 0);

  auto in = New(cfg);
  if (tc.wantError.empty()) {
    ASSERT_TRUE(in) << in.error().Message();
    // Shows that the input keeps the filled values; for MaxFilesOne its configuration says 2,
    // although cfg still says 1.
    EXPECT_EQ((*in)->config().MaxFiles, tc.wantMaxFiles);
    EXPECT_EQ((*in)->config().MinFreeSpacePercent, tc.wantMinFree);
  } else {
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), tc.wantError);
  }
}

// Invalid numbers leave applyDefaults unchanged (-1 stays -1, 101 stays 101) and fail only in New.
// A floor of -1 is kept and valid, since negative means never shed. In PollingOwn the input's 2 s
// beats the reader's 250 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultsTest,
    ::testing::Values(DefaultsCase{"MaxFilesZero", 0, 0, 0s, 0s, 10, 10, 1s, false, ""},
                      DefaultsCase{"MaxFilesOne", 1, 0, 0s, 0s, 2, 10, 1s, true, ""},
                      DefaultsCase{"MaxFilesNegative", -1, 0, 0s, 0s, -1, 10, 1s, false,
                                   "rotated: max files must not be negative"},
                      DefaultsCase{"FloorKeptNegative", 3, -1, 0s, 0s, 3, -1, 1s, false, ""},
                      DefaultsCase{"FloorHundred", 3, 100, 0s, 0s, 3, 100, 1s, false, ""},
                      DefaultsCase{"FloorAboveHundred", 3, 101, 0s, 0s, 3, 101, 1s, false,
                                   "rotated: the free-space floor is a percentage, at most 100"},
                      DefaultsCase{"PollingFromReader", 3, 5, 0s, 250ms, 3, 5, 250ms, false, ""},
                      DefaultsCase{"PollingOwn", 3, 5, 2s, 250ms, 3, 5, 2s, false, ""}),
    [](const auto& info) { return info.param.name; });

struct PatternCase {
  std::string name;
  core::regexpx::Regexp re;
  std::string path;
  bool want;
};

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

// The expression is streamed on failure, because the path alone would not show how the folder or
// file name was escaped.
TEST_P(PatternTest, MatchesFullPaths) {
  EXPECT_EQ(GetParam().re.Match(GetParam().path), GetParam().want) << GetParam().re.String();
}

// The cases cover three risks: a match on only part of the path (DockerPrefixed, KubeletSub), a
// compressed name taken for a plain one or the reverse, and characters of the path read as regular
// expression syntax. An unescaped "[x]+y" would match "xxy", and an unescaped "a+b[1]" would match
// "aab1".
INSTANTIATE_TEST_SUITE_P(
    Table, PatternTest,
    ::testing::Values(PatternCase{"DockerCounter", DockerJSONLogPattern("/a/x.log"), "/a/x.log.1", true},
                      PatternCase{"DockerDash", DockerJSONLogPattern("/a/x.log"), "/a/x.log-2024.01.01", true},
                      PatternCase{"DockerDotIsLiteral", DockerJSONLogPattern("/a/x.log"), "/a/xylog.1", false},
                      PatternCase{"DockerGz", DockerJSONLogPattern("/a/x.log"), "/a/x.log.gz", false},
                      PatternCase{"DockerLiveItself", DockerJSONLogPattern("/a/x.log"), "/a/x.log", false},
                      PatternCase{"DockerPrefixed", DockerJSONLogPattern("/a/x.log"), "/b/a/x.log.1", false},
                      PatternCase{"KubeletLive", KubeletLogPattern("/d"), "/d/0.log", true},
                      PatternCase{"KubeletRotated", KubeletLogPattern("/d"), "/d/12.log.20240101-010101", true},
                      PatternCase{"KubeletGz", KubeletLogPattern("/d"), "/d/0.log.20240101-010101.gz", false},
                      PatternCase{"KubeletSub", KubeletLogPattern("/d"), "/d/sub/0.log", false},
                      PatternCase{"KubeletHalfStamp", KubeletLogPattern("/d"), "/d/0.log.20240101", false},
                      PatternCase{"CompressedGz", KubeletCompressedLogPattern("/d"), "/d/0.log.20240101-010101.gz",
                                  true},
                      PatternCase{"CompressedPlain", KubeletCompressedLogPattern("/d"), "/d/0.log.20240101-010101",
                                  false},
                      PatternCase{"MetaItself", DockerJSONLogPattern("/a/[x]+y.log"), "/a/[x]+y.log.3", true},
                      PatternCase{"MetaNotClass", DockerJSONLogPattern("/a/[x]+y.log"), "/a/xxy.log.3", false},
                      PatternCase{"MetaDirItself", KubeletLogPattern("/p/a+b[1]"), "/p/a+b[1]/0.log", true},
                      PatternCase{"MetaDirNotRepeat", KubeletLogPattern("/p/a+b[1]"), "/p/aab1/0.log", false}),
    [](const auto& info) { return info.param.name; });

// The full text of the notice, kept in one place because one test expects it once and another
// expects it not at all.
constexpr std::string_view kUncounted =
    "losses to compressed rotated generations are not counted: the ack database keeps no directories ([general] "
    "fileInputUseParentDirHash = false), and cannot find the generation a copy was made of";

// Here New succeeds and drops the compressed pattern, unlike the raw store in ValidateTest, for
// which the same pattern is an error.
TEST(NewTest, StoreWithoutDirectoriesTurnsCompressedAccountingOffOncePerProcess) {
  testing::SQLiteStore store;
  auto ackdb = store.Open({.WithoutParentDirHash = true});
  // The notice is given once per process, so without the reset an earlier test could have used it
  // up and the count would be 0.
  detail::ResetUncountedNoticeForTest();
  testsupport::LogCapture logs;
  // Three inputs for three different folders, to show that the limit is per process and not per
  // input or per folder.
  for (int i = 0; i < 3; i++) {
    const std::string dir = "/logs/c" + std::to_string(i);
    auto in = New(Config{.Path = dir + "/0.log",
                         .Pattern = KubeletLogPattern(dir),
                         .CompressedPattern = KubeletCompressedLogPattern(dir),
                         .AckDB = ackdb.get()});
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_TRUE((*in)->config().CompressedPattern.IsNull());
    // With the accounting off, the input holds neither of the two store interfaces.
    EXPECT_EQ((*in)->lookup(), nullptr);
    EXPECT_EQ((*in)->states(), nullptr);
  }
  EXPECT_EQ(logs.Count("INFO", kUncounted), 1);
}

TEST(NewTest, StoreWithDirectoriesKeepsCompressedAccounting) {
  testing::SQLiteStore store;
  auto ackdb = store.Open();
  detail::ResetUncountedNoticeForTest();
  testsupport::LogCapture logs;
  auto in = New(Config{.Path = "/d/0.log",
                       .Pattern = KubeletLogPattern("/d"),
                       .CompressedPattern = KubeletCompressedLogPattern("/d"),
                       .AckDB = ackdb.get()});
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_FALSE((*in)->config().CompressedPattern.IsNull());
  // lookup and states are two interfaces of the same store object. The casts give the address of
  // each base part, which need not equal the address of the store itself.
  EXPECT_EQ((*in)->lookup(), static_cast<db::ContentLookup*>(ackdb.get()));
  EXPECT_EQ((*in)->states(), static_cast<db::RowStates*>(ackdb.get()));
  EXPECT_EQ(logs.Count("INFO", kUncounted), 0);
}

// The raw store is refused only together with a compressed pattern; without one, New accepts it
// and leaves both interfaces null.
TEST(NewTest, SharedVolumeStoreWorksWithoutCompressedPattern) {
  auto in = New(Config{.Path = "/d/x.log", .Pattern = DockerJSONLogPattern("/d/x.log"), .AckDB = rawStore()});
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*in)->lookup(), nullptr);
  EXPECT_EQ((*in)->states(), nullptr);
}

// The giver closes what it handed after the build, whatever New answered:
// closing here too would close a descriptor number twice.
TEST(NewTest, HandedLogsStayWithTheGiverWhenValidationFails) {
  std::vector<pipeline::OpenLog> handed;
  handed.push_back({.Path = "/dev/null", .File = core::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), .Shed = nullptr});
  // Makes sure that the open worked, so that the descriptor check at the end cannot fail for
  // another reason.
  ASSERT_TRUE(handed[0].File);
  // The empty path makes validation fail at its first check, so the missing ack database does not
  // matter.
  Config cfg{.Path = "", .Pattern = KubeletLogPattern("/d")};
  // Inherited is a span, so moving cfg moves only the view; the descriptors stay owned by the
  // vector.
  cfg.Inherited = handed;
  auto in = New(std::move(cfg));
  ASSERT_FALSE(in);
  // F_GETFD fails with -1 on a closed descriptor, so any other answer proves that New left it
  // open.
  EXPECT_NE(::fcntl(handed[0].File.Get(), F_GETFD), -1);
}

TEST(FreeSpaceTest, MatchesTheFilesystemOfThePath) {
  testsupport::TempDir dir;
  auto path = dir.Write("f", "x");
  auto f = file::Open(path.string());
  ASSERT_TRUE(f) << f.error().Message();
  auto sp = freeSpace((*f)->Fd(), (*f)->Path);
  ASSERT_TRUE(sp) << sp.error().Message();
  auto st = core::fsstat::Stat(dir.path().string());
  ASSERT_TRUE(st);
  // Only the total is compared between the two measurements. The free space may change between the
  // calls when something else writes to the filesystem, so it is only checked against its upper
  // bound.
  EXPECT_EQ(sp->Total, st->Total);
  EXPECT_GT(sp->Total, 0u);
  EXPECT_LE(sp->Free, sp->Total);
  (void)(*f)->Close();
}

TEST(FreeSpaceTest, ClosedDescriptorGivesTheFstatfsError) {
  testsupport::TempDir dir;
  auto path = dir.Write("f", "x");
  auto f = file::Open(path.string());
  ASSERT_TRUE(f);
  (void)(*f)->Close();
  // The file was closed one line earlier, so fstatfs has no valid descriptor to work on.
  auto sp = freeSpace((*f)->Fd(), (*f)->Path);
  ASSERT_FALSE(sp);
  // The message names the path that was passed in, which is the only use freeSpace makes of it.
  EXPECT_EQ(sp.error().Message(), "fstatfs " + path.string() + ": bad file descriptor");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
