/*
 * Checks crash report summaries from the outside in. Whole reports from testdata go through
 * summarizeReport and then encodeSummary, so expectations are mostly made on the encoded JSON.
 * Edge cases use short reports written inline or call helpers such as crashedFrames and
 * killedProcesses directly. The last test reads real files, links and a fifo from a temporary tree
 * through readReport.
 */
#include "pipeline/input/macos/crash_summary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/syserr.h"
#include "pipeline/input/macos/homes_fixtures.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::tempTree;

std::string report(const std::string& name) {
  std::ifstream in(std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/macos/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The modification time handed in with each test report. It differs from the report times expected
// below, so a summary carrying it shows that the report's own timestamp was not used.
const core::WallTime kModTime{std::chrono::seconds(1700000000)};

// A refused report is recorded as a failure but does not stop the test: the caller goes on with an
// empty summary, since a fatal assertion cannot be used in a function that returns a value.
summarized summarize(const std::string& name, bool user = false) {
  auto s = summarizeReport(report(name), reportRef{"/Library/Logs/DiagnosticReports/" + name, kModTime, user});
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : summarized{};
}

// Goes through the encoder, so key names and left-out members are tested along with the values.
nlohmann::json body(const summarized& s) { return nlohmann::json::parse(encodeSummary(s.summary)); }

TEST(CrashSummaryTest, ACrashGivesSixteenFramesOfTheFaultingThread) {
  auto s = summarize("crash.ips");
  auto j = body(s);
  EXPECT_EQ(j["kind"], "crash");
  EXPECT_EQ(j["bug_type"], "309");
  EXPECT_EQ(j["crashed_thread"], 0);
  EXPECT_EQ(j["process"], "Demo");
  EXPECT_EQ(j["bundle_id"], "com.example.demo");
  EXPECT_EQ(j["version"], "1.2.3");  // the body's bundle version wins
  EXPECT_EQ(j["os_version"], "macOS 14.3 (23D56)");
  EXPECT_EQ(j["exception_type"], "EXC_BAD_ACCESS");
  EXPECT_EQ(j["signal"], "SIGSEGV");
  EXPECT_EQ(j["termination"], "Namespace SIGNAL, Code 9");
  EXPECT_EQ(j["scope"], "system");
  ASSERT_EQ(j["frames"].size(), 16u);
  EXPECT_EQ(j["frames"][0], "Demo func0");
  EXPECT_EQ(j["frames"][1], "libsystem_kernel.dylib +0xabc1");
  // Asked with contains, because operator[] on a json that is not const would insert the missing
  // key as null.
  EXPECT_FALSE(j.contains("simulated"));
  EXPECT_FALSE(j.contains("vm"));
  // 2024-03-01 10:20:30.00 +0100
  EXPECT_EQ(s.time, core::WallTime(std::chrono::seconds(1709284830)));
  // Keys in the order of the summary.
  const std::string enc = encodeSummary(s.summary);
  // Compared as text: nlohmann::json keeps parsed object keys sorted, so the parsed form could not
  // show the written order.
  EXPECT_TRUE(enc.starts_with(R"({"kind":"crash","bug_type":"309","process":"Demo",)")) << enc;
  EXPECT_TRUE(enc.ends_with(R"("scope":"system","file":"/Library/Logs/DiagnosticReports/crash.ips"})")) << enc;
}

TEST(CrashSummaryTest, AnOutOfRangeFaultingThreadFallsBackToTheTriggeredOne) {
  auto s = summarize("fallback.ips", true);
  auto j = body(s);
  EXPECT_EQ(j["crashed_thread"], 7);
  EXPECT_EQ(j["frames"], nlohmann::json::array({"??? +0xff", "??? s"}));
  EXPECT_EQ(j["termination"], "Namespace CODESIGNING, Code Invalid Page");
  EXPECT_EQ(j["scope"], "user");
  EXPECT_EQ(s.time, kModTime);  // three fraction digits: not the report's time

  // Only thread 0 has a frame and neither thread is triggered, so falling back to the first thread
  // would show up as a list that is not empty.
  reportBody b;
  b.Threads.resize(2);
  b.Threads[0].Frames.push_back({0, 1, "x"});
  EXPECT_TRUE(crashedFrames(b).empty());  // no faulting and no triggered thread
  // A negative index is as much out of range as one past the end, and must not reach the vector.
  b.FaultingThread = -1;
  EXPECT_TRUE(crashedFrames(b).empty());
}

TEST(CrashSummaryTest, APanicBodyIsTrimmedAndCut) {
  auto s = summarize("kernel.panic");
  auto j = body(s);
  EXPECT_EQ(j["kind"], "panic");
  const std::string panic = j["panic"];
  EXPECT_EQ(panic.size(), 2048u);
  EXPECT_TRUE(panic.starts_with("panic(cpu 0 caller 0xfffffe0012345678): xxx"));
  EXPECT_FALSE(j.contains("frames"));
  // This is 2024-03-01 10:20:30 UTC, so the time was taken from the report and not from kModTime.
  EXPECT_EQ(s.time, core::WallTime(std::chrono::seconds(1709288430)));

  // A panic whose body is JSON gives its panic string.
  auto p = summarizeReport(R"({"bug_type":"210"})" "\n" R"({"panicString":"  kept as is "})", reportRef{});
  ASSERT_TRUE(p);
  // The spaces at both ends stay: unlike a plain text panic, the string from a JSON body is not
  // trimmed.
  EXPECT_EQ(p->summary.Panic, "  kept as is ");
}

// A year nanoseconds since 1970 cannot hold is no report time.
TEST(CrashSummaryTest, AReportYearPast2261IsNotTheReportsTime) {
  // One stamp lies beyond each end of the range, which runs from 1677 to 2262 for 64-bit
  // nanoseconds.
  for (const char* stamp : {"4048-03-01 10:20:30.00 +0000", "1200-03-01 10:20:30.00 +0000"}) {
    auto s = summarizeReport(std::string(R"({"bug_type":"210","timestamp":")") + stamp + R"("})" "\n" R"({"panicString":"p"})",
                             reportRef{"/x.panic", kModTime, false});
    ASSERT_TRUE(s) << stamp;
    EXPECT_EQ(s->time, kModTime) << stamp;
  }
}

TEST(CrashSummaryTest, KilledProcessesPutTheVirtualMachineFirst) {
  auto j = body(summarize("jetsam.ips"));
  EXPECT_EQ(j["kind"], "jetsam");
  EXPECT_EQ(j["killed"], nlohmann::json::array({"com.apple.Virtualization.VirtualMachine", "mds", "Safari"}));
  EXPECT_EQ(j["vm"], true);
  EXPECT_EQ(j["simulated"], true);
  EXPECT_EQ(j["largest_process"], "Safari");

  // The guest is entry 21 of 21, so cutting the list to 16 in its given order would lose it. It
  // has to be moved to the front before the cut, which leaves room for 15 others.
  std::vector<reportProcess> many;
  for (int i = 0; i < 20; i++) many.push_back({"p" + std::to_string(i), "r"});
  many.push_back({"com.apple.Virtualization.X", "r"});
  auto k = killedProcesses(many);
  ASSERT_EQ(k.size(), 16u);
  EXPECT_EQ(k[0], "com.apple.Virtualization.X");
}

TEST(CrashSummaryTest, KindsAndEscapes) {
  auto s = summarize("other.ips");
  EXPECT_EQ(s.summary.Kind, "other");
  EXPECT_EQ(s.summary.Process, "Other");
  // The type is compared as it stands: " 309" with its leading space is not a crash, and unknown
  // or empty types fall to "other".
  for (auto [bug, kind] : std::vector<std::pair<std::string, std::string>>{
           {"210", "panic"}, {"288", "hang"}, {"298", "jetsam"}, {"309", "crash"}, {"409", "hang"}, {"999", "other"},
           {" 309", "other"}, {"", "other"}}) {
    EXPECT_EQ(reportKind(bug), kind) << bug;
  }
  crashSummary c;
  c.Kind = "crash";
  c.Process = "<tag> & more";
  c.File = "a\u2028b\xff";
  // An empty bug_type is still written, while the other unset texts, lists and flags are left out;
  // scope comes from its default. The byte 0xff is not valid UTF-8 and becomes U+FFFD.
  EXPECT_EQ(encodeSummary(c),
            R"({"kind":"crash","bug_type":"","process":"\u003ctag\u003e \u0026 more","scope":"system","file":"a\u2028b\ufffd"})");
}

TEST(CrashSummaryTest, HeadersThatAreNotJSONAreRefused) {
  auto bad = summarizeReport(report("badheader.ips"), reportRef{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("the header is not JSON: ")) << bad.error().Message();
  // A wrong type anywhere fails the whole header.
  auto typed = summarizeReport(R"({"bug_type":309,"name":"x"})", reportRef{});
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().Message().starts_with("the header is not JSON: ")) << typed.error().Message();
  // Valid JSON is not enough: the header must be an object.
  EXPECT_FALSE(summarizeReport(R"([1])", reportRef{}));
  // A body that is not JSON, or of a wrong type, keeps the header's data.
  for (const char* b : {"not json", R"({"threads":{}})", R"({"faultingThread":"0"})"}) {
    // One body is no JSON at all, one has an object where the thread list belongs, and one has a
    // string for a number. The "0" is not converted, so no crashed thread is set.
    auto s = summarizeReport(std::string(R"({"bug_type":"309","name":"Hdr"})") + "\n" + b, reportRef{});
    ASSERT_TRUE(s) << b;
    EXPECT_EQ(s->summary.Process, "Hdr") << b;
    EXPECT_FALSE(s->summary.CrashedThread.has_value()) << b;
  }
}

TEST(CrashSummaryTest, KeysMatchWithoutRegardToCaseExactFirst) {
  // The inexact BUG_TYPE comes first in the text, so taking the first match would give "1". A null
  // member leaves the field at its default.
  auto h = decodeReportHeader(R"({"BUG_TYPE":"1","bug_type":"2","Name":"n","APP_NAME":"a","is_simulated":null})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->BugType, "2");
  EXPECT_EQ(h->Name, "n");
  EXPECT_EQ(h->AppName, "a");
  EXPECT_EQ(h->IsSimulated, 0);
  auto b = decodeReportBody(R"({"ProcName":"P","TERMINATION":{"NAMESPACE":"N","Code":"\"q\""}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ProcName, "P");
  ASSERT_TRUE(b->Termination.has_value());
  EXPECT_EQ(b->Termination->Namespace, "N");
}

TEST(CrashSummaryTest, TextsAreCut) {
  // Longer than both the 256 bytes of a text and the 512 of a frame, so one string reaches both
  // limits.
  const std::string longText(600, 'a');
  nlohmann::json hdr = {{"bug_type", "309"}, {"name", longText}};
  nlohmann::json bdy = {{"threads", {{{"triggered", true}, {"frames", {{{"imageIndex", 0}, {"symbol", longText}}}}}}},
                        {"usedImages", {{{"name", "img"}}}}};
  auto s = summarizeReport(hdr.dump() + "\n" + bdy.dump(), reportRef{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->summary.Process.size(), 256u);
  ASSERT_EQ(s->summary.Frames.size(), 1u);
  // The limit covers the whole line with its image name: "img " and 600 letters make 604 bytes,
  // cut to 512.
  EXPECT_EQ(s->summary.Frames[0].size(), 512u);
}

TEST(ReadReportTest, RefusesWhatIsNotARegularFileAndWhatIsTooLarge) {
  tempTree t;
  t.file("/r/ok.ips", "0123456789");
  t.file("/elsewhere/x.ips", "secret");
  t.link(t.at("/elsewhere/x.ips"), "/r/link.ips");
  t.fifo("/r/fifo.ips");
  t.dir("/r/dir.ips");
  auto v = noFollowFS(t.at("/r"));
  // The limit is inclusive: ten bytes pass with a maximum of 10 and are refused with 9.
  EXPECT_EQ(*readReport(*v, "ok.ips", 10), "0123456789");
  auto big = readReport(*v, "ok.ips", 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(core::Is(big.error(), errReportTooLarge));
  // Opening a fifo for reading can block until a writer comes, so the reads run on a thread of
  // their own and no answer within ten seconds counts as a failure. The link is refused although
  // its target is a regular file.
  auto done = std::async(std::launch::async, [&] {
    std::vector<bool> out;
    for (const char* n : {"link.ips", "fifo.ips", "dir.ips"}) {
      auto r = readReport(*v, n, 100);
      out.push_back(!r && core::Is(r.error(), errReportNotRegular));
    }
    return out;
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<bool>{true, true, true}));
  // A missing file keeps the view's own error, so callers can tell it from a file that is refused.
  auto missing = readReport(*v, "missing.ips", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
