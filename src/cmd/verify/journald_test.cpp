// Block 18 of the verify report over real journal directories written by
// systemd-journal-remote.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "tests/support/process.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
namespace jtest = pipeline::input::journald::testutil;

// Builds the smallest configuration the journald block needs. path is the directory tried first,
// and paths holds named candidates to fall back on.
std::shared_ptr<configuration::Configuration> journaldConf(const std::string& path,
                                                           std::map<std::string, std::string> paths = {},
                                                           bool disabled = false) {
  auto c = std::make_shared<configuration::Configuration>();
  c->General = std::make_shared<configuration::GeneralConfig>();
  c->General->Environment = "linux";
  c->InputJournald = std::make_shared<configuration::InputJournaldConfig>();
  c->InputJournald->Path = path;
  c->InputJournald->Paths = std::move(paths);
  c->InputJournald->Disabled = disabled;
  return c;
}

// Every journald block starts with this title, so the cases below spell out only what follows it.
constexpr const char* kJournalTitle = " \n  Journald input:\n";

// No journalTry is set here, so the directories are really opened through tryJournald.
TEST(VerifyJournaldTest, JournalDirectories) {
  testsupport::TempDir tmp;
  const fs::path written = tmp.path() / "written";
  fs::create_directories(written);
  jtest::WriteJournal(written / "system.journal", jtest::SameStamp(3, 1700000000000000, 5000000, "m"));
  fs::create_directories(tmp.path() / "empty");
  const std::string missing = (tmp.path() / "missing").string();
  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> paths;
    std::string want;
  };
  // A directory without records passes, because the check asks only whether the journal opens. In
  // the last case the path and candidate a are both missing, and candidate b is picked.
  const std::vector<Case> cases = {
      {"records written by systemd-journal-remote", written.string(), {}, "  + input(journald): OK\n"},
      {"a directory that opens without records", (tmp.path() / "empty").string(), {}, "  + input(journald): OK\n"},
      {"missing", missing, {}, "  x input(journald): FAILED\n    err = could not locate journald path\n"},
      {"missing path, a candidate with records", missing, {{"a", missing}, {"b", written.string()}},
       "  + input(journald): OK\n"},
  };
  for (const auto& c : cases) {
    verifyReport r(journaldConf(c.path, c.paths));
    r.verifyJournald();
    EXPECT_EQ(r.text(), kJournalTitle + c.want) << c.name;
  }
  // tryJournald is also called by itself, so a success here does not depend on the retries in
  // verifyJournald.
  EXPECT_TRUE(verifyReport(journaldConf(written.string())).tryJournald(written.string()));
}

TEST(VerifyJournaldTest, DisabledOrAbsentWritesNoBlock) {
  // The path does not exist, so the block would report a failure if the disabled flag were not
  // looked at first.
  verifyReport off(journaldConf("/nonexistent", {}, true));
  off.verifyJournald();
  EXPECT_EQ(off.text(), "");
  auto none = journaldConf("");
  // Without a section the pointer is null, and verifyJournald must return before reading a path
  // from it.
  none->InputJournald.reset();
  verifyReport absent(none);
  absent.verifyJournald();
  EXPECT_EQ(absent.text(), "");
}

// The number of tries is part of the behaviour: a success ends the loop at once, and a directory
// that never opens is given up after 1000.
TEST(VerifyJournaldTest, TriesUpToAThousandTimes) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  struct Case {
    std::string name;
    int failures;  // tries that fail before one succeeds
    int wantTries;
    std::string want;
  };
  // With 999 failures, the thousandth try succeeds and the result is OK. With 5000 the loop stops
  // at 1000, and the error shown is that of the last try, not the first.
  const std::vector<Case> cases = {
      {"first try", 0, 1, "  + input(journald): OK\n"},
      {"the last try opens", 999, 1000, "  + input(journald): OK\n"},
      {"never opens", 5000, 1000, "  x input(journald): FAILED\n    err = try 1000 failed\n"},
  };
  for (const auto& c : cases) {
    verifyReport r(journaldConf(dir));
    int tries = 0;
    // journalTry replaces only the opening. PickWorkingPath still runs on the real directory, so
    // dir must exist. The references to tries and c stay valid because the report is used within
    // the same iteration.
    r.journalTry = [&](const std::string& got) -> core::Result<void> {
      EXPECT_EQ(got, dir);
      // The counter is raised before the comparison, so failures = 0 succeeds on try 1 and the
      // message numbers start at 1.
      if (++tries <= c.failures) return core::Fail("try " + std::to_string(tries) + " failed");
      return core::Ok();
    };
    r.verifyJournald();
    EXPECT_EQ(tries, c.wantTries) << c.name;
    EXPECT_EQ(r.text(), kJournalTitle + c.want) << c.name;
    EXPECT_EQ(r.errorCount(), c.want.find("FAILED") == std::string::npos ? 0 : 1) << c.name;
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
