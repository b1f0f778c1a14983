/*
 * Exercises the crash reports input through its public calls: the tests lay report files in a
 * temporary tree, move a fake clock, drain the input, and then look at the events, the log lines
 * and the JSON left in the state store. Events are handed to the test, so it decides when, or
 * whether, one is acknowledged. File times are set against the fake clock, which makes ages exact
 * on any host. Two calls of start() in one test stand for a restart, because both inputs share one
 * state store.
 */
#include "pipeline/input/macos/crash_reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "pipeline/errors.h"
#include "pipeline/input/macos/homes_fixtures.h"
#include "pipeline/input/macos/test_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::faultyState;
using testing::tempTree;

// 2024-03-01T14:13:20Z.
constexpr int64_t kNow = 1709302400;
constexpr const char* kDir = "/Library/Logs/DiagnosticReports";

// A header line and a body line, as summarizeReport expects them. The timestamp does not parse, so
// the event takes the file's modification time, which a test can set. The name goes in unescaped
// and must hold no quote or backslash.
std::string reportText(const std::string& name) {
  return R"({"bug_type":"309","name":")" + name + R"(","timestamp":"bad"})" "\n" R"({"procName":")" + name + R"("})";
}

class CrashReportsTest : public ::testing::Test {
 protected:
  CrashReportsTest() : clock(core::WallTime(std::chrono::seconds(kNow))) {}

  // Reads accounts, users and readDir at the moment of the call, so a test has to set them before
  // start().
  CrashReportsOptions options() {
    CrashReportsOptions o;
    o.Annotations.Type = "macos_crash_report";
    o.ScanInterval = 60s;
    o.MaxFileSize = 1 << 20;
    o.StartFromRel = 24h;
    o.State = state;
    o.systemDir = t.at(kDir);
    o.files = hostFilesOf(t.source(accounts));
    o.UserDirectories = users;
    o.readDir = readDir;
    return o;
  }
  std::shared_ptr<Input> start() {
    auto in = newCrashReportsInput(options(), &clock);
    EXPECT_TRUE(in) << in.error().Message();
    auto cfg = (*in)->Initialize(ctx);
    EXPECT_TRUE(cfg);
    return *in;
  }
  // A report written age seconds before the clock's now.
  void write(const std::string& path, int64_t age, const std::string& name = "App") {
    t.file(path, reportText(name));
    t.touch(path, clock.Now().time_since_epoch() / 1s - age);
  }
  // One scan: every event it gives, oldest first.
  std::vector<std::unique_ptr<Event>> scan(Input& in) {
    // The step equals ScanInterval, so the next call of Next finds a scan due. A file written just
    // before is 60 s older than the age given to write() when the scan looks at it.
    clock.Advance(60s);
    std::vector<std::unique_ptr<Event>> out;
    for (;;) {
      auto ev = in.Next(ctx);
      // An error is the normal end of a scan: Next gives one event per call and then ErrNoData.
      // Another error fails the test but also ends the loop.
      if (!ev) {
        EXPECT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
        return out;
      }
      out.push_back(std::move(*ev));
    }
  }
  static std::vector<std::string> files(const std::vector<std::unique_ptr<Event>>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(nlohmann::json::parse(std::string(e->Message.view()))["file"]);
    return out;
  }
  nlohmann::json stored() { return nlohmann::json::parse(state->stored("macos.crash_reports")); }
  // The path includes the root of the temporary tree, because options() passes t.at(kDir) as the
  // system folder. Reports from user homes are named from "/Users" instead.
  std::string sys(const std::string& name) { return t.at(kDir) + "/" + name; }

  tempTree t;
  core::FakeClock clock;
  // Belongs to the fixture and not to an input, so what one input saved is there for the next. Its
  // switches make reads or saves fail.
  std::shared_ptr<faultyState> state = std::make_shared<faultyState>();
  std::vector<homeAccount> accounts;
  bool users = false;
  readDirFunc readDir;
  Context ctx;
};

TEST_F(CrashReportsTest, ConstructorRefusals) {
  auto o = options();
  o.ScanInterval = 0s;
  auto a = NewCrashReportsInput(o);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "macos: the crash reports input needs a scan interval");
  // The options are rebuilt, since the zero interval left in o would bring the first refusal
  // again.
  o = options();
  o.State = nullptr;
  auto b = NewCrashReportsInput(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "macos: the crash reports input needs the state database");
  auto in = start();
  EXPECT_EQ(in->Name(), "macos-crash-reports");
  auto cfg = in->Initialize(ctx);
  EXPECT_EQ((*cfg)->Polling, 60s);
}

TEST_F(CrashReportsTest, AFirstStartSendsTheLastDayAndWaitsForYoungReports) {
  write(std::string(kDir) + "/old.ips", 2 * 86400);
  write(std::string(kDir) + "/recent.ips", 3600);
  write(std::string(kDir) + "/young.ips", -50);  // 10 s old at the first scan
  write(std::string(kDir) + "/note.txt", 3600);
  auto in = start();
  auto first = scan(*in);
  EXPECT_EQ(files(first), std::vector<std::string>{sys("recent.ips")});
  EXPECT_EQ(first[0]->AckID, "macos_crash_reports:" + sys("recent.ips"));
  EXPECT_EQ(first[0]->Time, pipeline::Time(std::chrono::seconds(kNow - 3600)));  // the file's time
  // The cutoff counts from the first scan, not from start(): kNow + 60 less 86400 s. old.ips, at
  // kNow - 172800, lies before it and recent.ips, at kNow - 3600, after it.
  EXPECT_EQ(stored()["since"], kNow + 60 - 86400);
  // Passed over at 10 s old, young.ips is 70 s old now and goes out.
  EXPECT_EQ(files(scan(*in)), std::vector<std::string>{sys("young.ips")});
  EXPECT_TRUE(scan(*in).empty());
}

TEST_F(CrashReportsTest, AHundredReportsGoAs64ThenTheRestBeforeNewerOnes) {
  // A smaller i is an older file: a0 is 10000 s old and a99 is 9901 s old, so the first scan takes
  // a0 to a63.
  for (int i = 0; i < 100; i++) write(std::string(kDir) + "/a" + std::to_string(i) + ".ips", 10000 - i);
  auto in = start();
  auto first = scan(*in);
  ASSERT_EQ(first.size(), 64u);
  for (int i = 0; i < 40; i++) write(std::string(kDir) + "/b" + std::to_string(i) + ".ips", 5000 - i);
  auto second = scan(*in);
  ASSERT_EQ(second.size(), 64u);
  auto names = files(second);
  // The 36 files left over are older than every b file, so they come first; 28 of the 40 b files
  // fill the scan up to 64, and 12 remain for the third.
  for (int i = 0; i < 36; i++) EXPECT_NE(names[i].find("/a"), std::string::npos) << i << " " << names[i];
  for (int i = 36; i < 64; i++) EXPECT_NE(names[i].find("/b"), std::string::npos) << i << " " << names[i];
  EXPECT_EQ(scan(*in).size(), 12u);
}

TEST_F(CrashReportsTest, UnacknowledgedReportsComeAgainOnlyAfterARestart) {
  write(std::string(kDir) + "/a.ips", 100);
  write(std::string(kDir) + "/b.ips", 90);
  {
    auto in = start();
    auto evs = scan(*in);
    ASSERT_EQ(evs.size(), 2u);
    evs[0]->Ack();
    // b.ips is not acknowledged but still in flight, so the same input does not give it a second
    // time.
    EXPECT_TRUE(scan(*in).empty());
    EXPECT_EQ(stored()["done"][sys("a.ips")], kNow - 100);
  }
  // The new input knows only what the store holds: a.ips is done there and b.ips is not.
  auto again = start();
  EXPECT_EQ(files(scan(*again)), std::vector<std::string>{sys("b.ips")});
}

TEST_F(CrashReportsTest, AnOlderAcknowledgementDoesNotMarkTheNewerVersion) {
  write(std::string(kDir) + "/a.ips", 100);
  auto in = start();
  auto v1 = scan(*in);
  ASSERT_EQ(v1.size(), 1u);
  t.remove(std::string(kDir) + "/a.ips");
  EXPECT_TRUE(scan(*in).empty());  // gone: no longer in flight
  write(std::string(kDir) + "/a.ips", 40);
  auto v2 = scan(*in);
  ASSERT_EQ(v2.size(), 1u);
  // This acknowledgement carries the older modification time. Were it to mark the path as done, a
  // restart before the second acknowledgement could lose the newer version.
  v1[0]->Ack();
  EXPECT_FALSE(stored()["done"].contains(sys("a.ips")));
  v2[0]->Ack();
  // The file was written one scan ago with an age of 40 s, hence 60 + 40 before now.
  EXPECT_EQ(stored()["done"][sys("a.ips")], clock.Now().time_since_epoch() / 1s - 60 - 40);
}

TEST_F(CrashReportsTest, AReportMovedIntoRetiredIsNotSentAgain) {
  write(std::string(kDir) + "/a.ips", 100);
  // The two copies share a name and a time but differ in their process name, which shows below
  // that the single event was made from the folder's copy.
  write(std::string(kDir) + "/both.ips", 100, "Folder");
  write(std::string(kDir) + "/Retired/both.ips", 100, "Retired");
  auto in = start();
  auto evs = scan(*in);
  ASSERT_EQ(evs.size(), 2u);
  auto names = files(evs);
  std::sort(names.begin(), names.end());  // equal times: either order
  EXPECT_EQ(names, (std::vector<std::string>{sys("a.ips"), sys("both.ips")}));
  for (auto& e : evs) {
    auto j = nlohmann::json::parse(std::string(e->Message.view()));
    if (j["file"] == sys("both.ips")) {
      EXPECT_EQ(j["process"], "Folder");
    }
  }
  for (auto& e : evs) e->Ack();
  // A rename keeps the modification time, and the remembered key stays the path outside "Retired",
  // so the moved file still matches its entry.
  std::filesystem::rename(t.at(std::string(kDir) + "/a.ips"), t.at(std::string(kDir) + "/Retired/a.ips"));
  EXPECT_TRUE(scan(*in).empty());
  EXPECT_TRUE(stored()["done"].contains(sys("a.ips")));
  auto restarted = start();
  EXPECT_TRUE(scan(*restarted).empty());
}

TEST_F(CrashReportsTest, LinksAreNotListedAndAPipeInAReportPlaceIsSkippedForGood) {
  testsupport::LogCapture log;
  // The target is a valid, recent report, so being a link is the only thing that keeps it out.
  t.file("/private/secret.ips", reportText("Secret"));
  t.touch("/private/secret.ips", kNow - 100);
  t.link(t.at("/private/secret.ips"), std::string(kDir) + "/link.ips");
  t.fifo(std::string(kDir) + "/pipe.ips");
  t.touch(std::string(kDir) + "/pipe.ips", kNow - 100);
  // The listing saw regular files; by the read, the pipe is in place.
  readDir = [](fileView& v, std::string_view p, size_t max) {
    auto l = listFS(v, p, max);
    for (auto& e : l.entries) {
      if (e.name == "pipe.ips") e.type = DT_REG;
    }
    return l;
  };
  auto in = start();
  EXPECT_TRUE(scan(*in).empty());
  const std::string warn = "macos_crash_reports: " + sys("pipe.ips") + " is skipped: it is not a regular file";
  EXPECT_EQ(log.Count("WARN", warn), 1);
  // The pipe is remembered with its modification time like an acknowledged report, which is why
  // the next scan neither sends it nor warns again.
  EXPECT_EQ(stored()["done"][sys("pipe.ips")], kNow - 100);
  EXPECT_TRUE(scan(*in).empty());
  EXPECT_EQ(log.Count("WARN", warn), 1);
}

TEST_F(CrashReportsTest, ReportsThatCannotBeSummarizedOrAreTooLargeAreNotRetried) {
  testsupport::LogCapture log;
  t.file(std::string(kDir) + "/bad.ips", "not json\n{}");
  t.touch(std::string(kDir) + "/bad.ips", kNow - 100);
  // 2 MiB against the limit of 1 MiB set in options().
  t.file(std::string(kDir) + "/big.ips", std::string(2 << 20, 'x'));
  t.touch(std::string(kDir) + "/big.ips", kNow - 100);
  auto in = start();
  EXPECT_TRUE(scan(*in).empty());
  EXPECT_EQ(log.Count("macos_crash_reports: " + sys("bad.ips") + " is not a report this input reads; skipped. "), 1);
  EXPECT_EQ(log.Count("WARN", "macos_crash_reports: " + sys("big.ips") + " is skipped: it is over maxFileSize"), 1);
  EXPECT_TRUE(scan(*in).empty());
  // Two warnings after two scans: one for each file, none repeated.
  EXPECT_EQ(log.CountLevel("WARN"), 2);
  // A newer version is a new report.
  write(std::string(kDir) + "/bad.ips", 50);
  EXPECT_EQ(scan(*in).size(), 1u);
}

TEST_F(CrashReportsTest, DoneEntriesGoWithTheirFilesOnlyWhenTheFolderWasListedInFull) {
  write(std::string(kDir) + "/a.ips", 100);
  write(std::string(kDir) + "/b.ips", 100);
  auto cut = std::make_shared<bool>(false);
  // The closure and the test share one bool, so the test can change what the running input sees.
  readDir = [cut](fileView& v, std::string_view p, size_t max) {
    auto l = listFS(v, p, max);
    // Only the main folder's listing is cut, down to nothing; the one of "Retired" stays complete.
    if (*cut && !p.ends_with("Retired")) {
      l.entries.clear();
      l.complete = false;
    }
    return l;
  };
  testsupport::LogCapture log;
  auto in = start();
  for (auto& e : scan(*in)) e->Ack();
  ASSERT_EQ(stored()["done"].size(), 2u);
  *cut = true;
  t.remove(std::string(kDir) + "/a.ips");
  // Two scans with the cut listing must give a single warning.
  scan(*in);
  scan(*in);
  EXPECT_EQ(log.Count("WARN", "macos_crash_reports: " + t.at(kDir) +
                                  " holds more than 10000 entries; each scan lists the first 10000, and the rest "
                                  "wait until it holds fewer"),
            1);
  // b.ips still exists, a.ips is gone from both places.
  EXPECT_EQ(stored()["done"].size(), 1u);
  // Missing from an incomplete listing does not prove that a file is gone: b.ips is still on disk,
  // so dropping its entry would send it again.
  EXPECT_TRUE(stored()["done"].contains(sys("b.ips")));
  *cut = false;
  t.remove(std::string(kDir) + "/b.ips");
  scan(*in);
  EXPECT_TRUE(stored()["done"].empty());
}

TEST_F(CrashReportsTest, AStoredValueThatIsNotJSONBecomesAFreshState) {
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.crash_reports", "{not json"));
  write(std::string(kDir) + "/a.ips", 100);
  auto in = start();
  EXPECT_EQ(scan(*in).size(), 1u);
  // Compares the raw text, which pins the compact form and shows that owners is left out when
  // there are none. The event was not acknowledged, so done is empty.
  EXPECT_EQ(state->stored("macos.crash_reports"), R"({"since":)" + std::to_string(kNow + 60 - 86400) + R"(,"done":{}})");
}

TEST_F(CrashReportsTest, AStateThatCannotBeReadStopsTheInputUntilItCan) {
  testsupport::LogCapture log;
  write(std::string(kDir) + "/a.ips", 100);
  state->failReads = true;
  auto in = start();
  // While the store cannot be read, the input cannot know what was sent, so it holds a.ips back
  // instead of risking a repeat.
  EXPECT_TRUE(scan(*in).empty());
  EXPECT_EQ(log.Count("WARN",
                      "macos_crash_reports: the reports sent cannot be read from the state; tried again next scan. "
                      "database is locked"),
            1);
  state->failReads = false;
  // A failed save does not hold events back; the save made by the later acknowledgement brings the
  // store up to date.
  state->failSaves = true;
  auto evs = scan(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(log.Count("WARN", "macos_crash_reports: the reports sent cannot be saved to the state. disk I/O error"), 1);
  state->failSaves = false;
  evs[0]->Ack();
  EXPECT_EQ(stored()["done"].size(), 1u);
}

TEST_F(CrashReportsTest, AcknowledgementsFromTheOutputRaceScansSafely) {
  for (int i = 0; i < 64; i++) write(std::string(kDir) + "/r" + std::to_string(i) + ".ips", 1000 - i);
  auto in = start();
  auto evs = scan(*in);
  ASSERT_EQ(evs.size(), 64u);
  // A report has to pass from in flight to done in one step as seen by a scan; a gap between the
  // two would let one of the 20 scans send it again.
  std::thread acker([&] {
    for (auto& e : evs) e->Ack();
  });
  size_t again = 0;
  for (int i = 0; i < 20; i++) again += scan(*in).size();
  // Joined before the last scan, so that scan runs with all 64 acknowledgements in place.
  acker.join();
  again += scan(*in).size();
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(stored()["done"].size(), 64u);
}

TEST_F(CrashReportsTest, UserFoldersAndTheirOwners) {
  users = true;
  accounts = {{"ann", 501, "/Users/ann"}};
  t.dir("/Users/ann");
  write("/Users/ann/Library/Logs/DiagnosticReports/u.ips", 100);
  auto in = start();
  auto evs = scan(*in);
  ASSERT_EQ(evs.size(), 1u);
  auto j = nlohmann::json::parse(std::string(evs[0]->Message.view()));
  EXPECT_EQ(j["scope"], "user");
  EXPECT_EQ(j["file"], "/Users/ann/Library/Logs/DiagnosticReports/u.ips");
  evs[0]->Ack();
  EXPECT_EQ(stored()["owners"]["/Users/ann/Library/Logs/DiagnosticReports"], nlohmann::json::array({501}));
  // The home made a link to a root-only folder: nothing is read there.
  t.remove("/Users/ann/Library");
  t.file("/private/Logs/DiagnosticReports/p.ips", reportText("P"));
  t.touch("/private/Logs/DiagnosticReports/p.ips", kNow - 100);
  t.link(t.at("/private"), "/Users/ann/Library");
  // The folder is now reached through a link, and the report behind it must not be sent.
  EXPECT_TRUE(scan(*in).empty());
  // Unreadable, the folder keeps its remembered reports.
  EXPECT_EQ(stored()["done"].size(), 1u);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
