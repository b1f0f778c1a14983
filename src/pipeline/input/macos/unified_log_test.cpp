/*
 * Checks how macOS unified log entries are selected, parsed and identified, and how a directory of
 * time-sync files is tested for disorder. Packs of subsystem and process selectors yield a
 * predicate and level flags, and matchPack later uses the same packs to name the one that takes a
 * parsed entry. Message patterns are the exception to building packs by hand: they go through
 * compilePacks before a test relies on them. The parsing tests feed text lines to parseLogLine and
 * derive keys and templates from the result. The time-sync tests write small binary files into a
 * temporary directory of their own and set their modification times.
 */
#include "pipeline/input/macos/unified_log.h"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/childproc/childproc.h"
#include "core/fnv.h"

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

// Leaving the level out gives an empty level, which the level table below shows to act like
// "default": Info and Debug are refused, the rest is taken.
LogSelector sel(std::string name, std::string level = "") { return LogSelector{std::move(name), std::move(level)}; }

// Builds a pack with selectors only. Patterns are set afterwards by the tests that need them,
// followed by compilePacks, which fills the lower-case whitelist from the strings in Whitelist.
LogPack pack(std::string name, std::vector<LogSelector> subsystems, std::vector<LogSelector> processes = {}) {
  LogPack p;
  p.Name = std::move(name);
  p.Subsystems = std::move(subsystems);
  p.Processes = std::move(processes);
  return p;
}

// Sets the fields that selection looks at and leaves times, ids and category at their defaults, so
// these entries suit matchPack but not the key tests.
logEntry entry(std::string type, std::string subsystem, std::string path, std::string message = "m") {
  logEntry e;
  e.EventType = "logEvent";
  e.MessageType = std::move(type);
  e.Subsystem = std::move(subsystem);
  e.ProcessImagePath = std::move(path);
  e.EventMessage = std::move(message);
  return e;
}

// Children are told apart by the dot: "com.example.app.net" continues the selector with ".net" and
// is taken, while "com.example.application" merely shares its leading letters. A parent such as
// "com.example" is not taken either.
TEST(LogPackTest, SubsystemSelectorMatchesItselfAndItsChildrenOnly) {
  std::vector<LogPack> packs{pack("app", {sel("com.example.app")})};
  struct Case {
    std::string subsystem;
    bool taken;
  } cases[] = {{"com.example.app", true},      {"com.example.app.net", true}, {"com.example.application", false},
               {"com.example", false},          {"", false},                   {"xcom.example.app", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(matchPack(packs, entry("Default", c.subsystem, "/bin/x")) == "app", c.taken) << c.subsystem;
  }
}

// Selectors of the same name are merged across packs, and the most permissive level decides. An
// info selector beside an error one drops the messageType restriction, since keeping it would hold
// back entries the info pack wants. The predicate has to let through whatever some pack may take.
TEST(LogPackTest, PredicateClauses) {
  const std::string app = R"((subsystem == "com.example.app" OR subsystem BEGINSWITH "com.example.app."))";
  const std::string errs = "(messageType == error OR messageType == fault)";
  struct Case {
    std::string name;
    std::vector<LogPack> packs;
    std::string want;
  } cases[] = {
      {"error and info of one subsystem give one unrestricted clause",
       {pack("a", {sel("com.example.app", "error")}), pack("b", {sel("com.example.app", "info")})},
       app},
      {"an error selector alone is restricted",
       {pack("a", {sel("com.example.app", "error")})},
       "(" + app + " AND " + errs + ")"},
      {"clauses in first-seen order, subsystems before processes",
       {pack("a", {sel("s1")}, {sel("p1")}), pack("b", {sel("s2")})},
       R"((subsystem == "s1" OR subsystem BEGINSWITH "s1.") OR process == "p1" OR )"
       R"((subsystem == "s2" OR subsystem BEGINSWITH "s2."))"},
      {"quotes and backslashes are escaped",
       {pack("a", {}, {sel(R"(we"ird\name)")})},
       R"(process == "we\"ird\\name")"},
      {"no selector", {pack("a", {})}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logPredicate(c.packs), c.want) << c.name;
}

// Two packs asking for the same process at the same level still yield one clause, so there is no
// OR here. The outer parentheses come from the level restriction that is joined to the clause with
// AND.
TEST(LogPackTest, PredicateOfTwoErrorProcessSelectors) {
  // The clause of a process selector carries no parentheses of its own.
  std::vector<LogPack> packs{pack("a", {}, {sel("sshd", "error")}), pack("b", {}, {sel("sshd", "error")})};
  EXPECT_EQ(logPredicate(packs), R"((process == "sshd" AND (messageType == error OR messageType == fault)))");
}

// The flags follow the most verbose level in any pack, whether it sits on a subsystem or a
// process. Debug brings --info along with --debug, while error and default need no flag.
TEST(LogPackTest, LevelFlags) {
  EXPECT_TRUE(showLevelFlags({pack("a", {})}).empty());
  EXPECT_TRUE(showLevelFlags({pack("a", {sel("s", "error"), sel("t", "default")})}).empty());
  EXPECT_EQ(showLevelFlags({pack("a", {sel("s", "info")})}), (std::vector<std::string>{"--info"}));
  EXPECT_EQ(showLevelFlags({pack("a", {sel("s")}), pack("b", {}, {sel("p", "debug")})}),
            (std::vector<std::string>{"--info", "--debug"}));
  // Level words are compared exactly.
  EXPECT_TRUE(showLevelFlags({pack("a", {sel("s", "Debug")})}).empty());
}

TEST(LogPackTest, MessageAdmission) {
  LogPack p = pack("a", {sel("s")});
  p.Whitelist = {"", ""};
  p.Blacklist = {"noisy"};
  std::vector<LogPack> packs{p};
  ASSERT_TRUE(compilePacks(packs));
  EXPECT_TRUE(packs[0].admits("anything at all"));
  // Patterns are searched for anywhere in the message unless they carry anchors, so "noisy" is
  // found in the middle of the line. A blacklist hit refuses the message.
  EXPECT_FALSE(packs[0].admits("a rather noisy line"));

  // One whitelist hit is enough: "connection up" meets only "^conn" and "peer refused" only
  // "refused$". "peer refused it" meets neither, because the second pattern is anchored to the
  // end. The lists changed, so the packs are compiled again before admits is called.
  packs[0].Whitelist = {"^conn", "refused$"};
  packs[0].Blacklist = {};
  ASSERT_TRUE(compilePacks(packs));
  EXPECT_TRUE(packs[0].admits("connection up"));
  EXPECT_TRUE(packs[0].admits("peer refused"));
  EXPECT_FALSE(packs[0].admits("peer refused it"));
}

// Each level takes its own message type and the more severe ones, so "info" takes Info but not
// Debug. Both words are compared with their case: type "fault" does not pass an error selector,
// and level "Info" does not open the way for Info entries. An entry with no message type passes a
// selector with no level.
TEST(LogPackTest, LevelAdmission) {
  struct Case {
    std::string level;
    std::string type;
    bool taken;
  } cases[] = {
      {"", "Info", false},     {"default", "Info", false}, {"", "Default", true},   {"", "Fault", true},
      {"error", "Fault", true}, {"error", "Error", true},   {"error", "Default", false},
      {"error", "fault", false}, {"info", "Info", true},   {"info", "Debug", false}, {"debug", "Debug", true},
      {"", "Debug", false},    {"", "", true},             {"Info", "Info", false},
  };
  for (const auto& c : cases) {
    std::vector<LogPack> packs{pack("a", {sel("s", c.level)})};
    EXPECT_EQ(matchPack(packs, entry(c.type, "s", "/bin/x")) == "a", c.taken) << c.level << "/" << c.type;
  }
}

// A selector with an absolute path also limits the other packs: once "/usr/sbin/sshd" is listed,
// an sshd from "/opt/bin" is taken by none of them, even where a bare name or a subsystem would
// fit.
TEST(LogPackTest, AbsolutePathRule) {
  std::vector<LogPack> packs{pack("byname", {}, {sel("sshd")}), pack("bypath", {}, {sel("/usr/sbin/sshd")}),
                             pack("sub", {sel("com.openssh")})};
  EXPECT_EQ(matchPack(packs, entry("Default", "", "/opt/bin/sshd")), "");
  EXPECT_EQ(matchPack(packs, entry("Default", "", "/opt/bin/SSHD")), "");
  // Even the subsystem pack does not take an sshd from another place.
  EXPECT_EQ(matchPack(packs, entry("Default", "com.openssh", "/opt/bin/sshd")), "");
  // At the listed path the order of packs decides, so the bare name in the first pack wins over
  // the exact path in the second.
  EXPECT_EQ(matchPack(packs, entry("Default", "", "/usr/sbin/sshd")), "byname");
  EXPECT_EQ(matchPack(packs, entry("Default", "", "/usr/bin/other")), "");
  // With the bare-name pack gone, this shows that the path selector matches by itself and does
  // more than exclude.
  std::vector<LogPack> only{pack("bypath", {}, {sel("/usr/sbin/sshd")})};
  EXPECT_EQ(matchPack(only, entry("Default", "", "/usr/sbin/sshd")), "bypath");
}

// Both packs select the same subsystem, so the result depends on their order alone. An entry is
// credited to a single pack, which makes reordering packs a change in behaviour.
TEST(LogPackTest, FirstPackWins) {
  std::vector<LogPack> packs{pack("one", {sel("com.x")}), pack("two", {sel("com.x")})};
  EXPECT_EQ(matchPack(packs, entry("Default", "com.x", "/bin/a")), "one");
  // A pack whose patterns refuse the message gives way to the next.
  packs[0].Blacklist = {"skip"};
  ASSERT_TRUE(compilePacks(packs));
  EXPECT_EQ(matchPack(packs, entry("Default", "com.x", "/bin/a", "skip me")), "two");
}

// Compilation goes pack by pack and stops at the first bad pattern. Packs before it stay compiled
// and those after it stay untouched, so a failed call leaves the vector partly compiled. The error
// names the pack and the list, which lets a user find the pattern in a configuration with many
// packs.
TEST(LogPackTest, BadPatternNamesItsPackAndStopsCompiling) {
  std::vector<LogPack> packs{pack("good", {sel("a")}), pack("bad", {sel("b")}), pack("later", {sel("c")})};
  packs[0].Whitelist = {"ok"};
  packs[1].Whitelist = {"(unclosed"};
  packs[2].Whitelist = {"fine"};
  auto r = compilePacks(packs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("[input.macos_logs::bad] whitelist: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("missing closing )"), std::string::npos) << r.error().Message();
  EXPECT_EQ(packs[0].whitelist.size(), 1u);
  EXPECT_TRUE(packs[2].whitelist.empty());

  std::vector<LogPack> black{pack("b2", {sel("b")})};
  // The range runs backwards, which makes the pattern invalid. This covers the blacklist branch of
  // the error text.
  black[0].Blacklist = {"[z-a]"};
  auto rb = compilePacks(black);
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().Message().starts_with("[input.macos_logs::b2] blacklist: ")) << rb.error().Message();
}

// The executable is the last path component after trailing slashes are dropped: "/usr/bin/app/"
// gives "app". A path of slashes alone gives "/", and an empty path stays empty.
TEST(LogPackTest, ExecutableInfoPacksAndLaunchd) {
  struct Case {
    std::string path, want;
  } cases[] = {{"", ""},       {"/usr/libexec/syspolicyd", "syspolicyd"}, {"launchd", "launchd"},
               {"/", "/"},     {"///", "/"},                               {"/usr/bin/app/", "app"}};
  for (const auto& c : cases) EXPECT_EQ(executable(c.path), c.want) << c.path;

  LogPack a = pack("a", {sel("s1", "info"), sel("s2")}, {sel("p1", "debug"), sel("p2", "error")});
  a.Whitelist = {"x"};
  // Keeps just the selectors at info or debug level: s1 and p1 stay, s2 and p2 go. Pack b has no
  // such selector and disappears entirely. The whitelist is not carried over, so the result
  // describes what is selected and not which messages are admitted.
  auto info = infoSelected({a, pack("b", {sel("s3")})});
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Name, "a");
  ASSERT_EQ(info[0].Subsystems.size(), 1u);
  EXPECT_EQ(info[0].Subsystems[0].Name, "s1");
  ASSERT_EQ(info[0].Processes.size(), 1u);
  EXPECT_EQ(info[0].Processes[0].Name, "p1");
  EXPECT_TRUE(info[0].Whitelist.empty());

  // The bare name and the full path both count, and so does an error-only selector. Pack a names
  // other processes and gives false.
  EXPECT_FALSE(readsLaunchd({a}));
  EXPECT_TRUE(readsLaunchd({pack("l", {}, {sel("/sbin/launchd")})}));
  EXPECT_TRUE(readsLaunchd({pack("l", {}, {sel("launchd", "error")})}));
}

// ---- entries ----

constexpr std::string_view kLine =
    R"({"eventType":"logEvent","timestamp":"2026-03-01 10:00:00.123456+0100","messageType":"Error",)"
    R"("eventMessage":"hello","formatString":"hello %s","subsystem":"com.x","category":"c",)"
    R"("processImagePath":"/usr/libexec/appd","processID":42,"machTimestamp":1001,"threadID":7,"other":[1,2]})";

// Converts to whole nanoseconds whatever the tick of the clock type, so times can be compared with
// integer literals exactly.
int64_t nanosOf(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Blanks before the object and the line ending after it are tolerated, and the unknown key "other"
// with its array value is skipped. The process name is derived from the image path and is not a
// key of its own.
TEST(LogEntryTest, ParsesAnEntryLine) {
  logEntry e;
  ASSERT_TRUE(parseLogLine(std::string("  ") + std::string(kLine) + "\r\n", e));
  EXPECT_EQ(e.MessageType, "Error");
  EXPECT_EQ(e.EventMessage, "hello");
  EXPECT_EQ(e.FormatString, "hello %s");
  EXPECT_EQ(e.Subsystem, "com.x");
  EXPECT_EQ(e.Category, "c");
  EXPECT_EQ(e.process(), "appd");
  EXPECT_EQ(e.ProcessID, 42);
  EXPECT_EQ(e.MachTimestamp, 1001u);
  EXPECT_EQ(e.ThreadID, 7u);
  EXPECT_TRUE(e.errorLevel());
  // 10:00:00.123456 at +01:00 is 09:00:00.123456 UTC.
  EXPECT_EQ(nanosOf(e.at), 1772355600123456000LL);
}

TEST(LogEntryTest, LinesThatAreNoEntries) {
  const std::string good(kLine);
  // Replaces the first occurrence of from in the good line, so a case differs from a valid entry
  // in one place and its refusal can be traced to that change. The text must occur in the line:
  // otherwise find gives npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A value of the wrong kind refuses the whole line instead of leaving that field at zero. The
  // timestamp format is equally strict: six fraction digits and an offset of sign and four digits.
  struct Case {
    std::string name, line;
  } cases[] = {
      {"header", R"(Filtering the log data using "process == "sshd"")"},
      {"empty object", "{}"},
      {"blank", "   "},
      {"not JSON", "{not json"},
      {"three fraction digits", with("00.123456+0100", "00.123+0100")},
      {"Z for the offset", with("00.123456+0100", "00.123456Z")},
      {"offset with a colon", with("+0100", "+01:00")},
      {"other event type", with("\"logEvent\"", "\"activityCreateEvent\"")},
      {"event type in other case", with("\"logEvent\"", "\"LogEvent\"")},
      {"negative mach timestamp", with("1001", "-1")},
      {"string pid", with("42", "\"42\"")},
      {"fractional pid", with("42", "4.5")},
      {"number message", with("\"hello\",", "5,")},
      {"array", "[1,2]"},
  };
  for (const auto& c : cases) {
    logEntry e;
    EXPECT_FALSE(parseLogLine(c.line, e)) << c.name;
  }
}

// Keys that differ only in case are one key, so "EventMessage" overwrites "eventMessage". A null
// stamp reads as 0 and does not refuse the line. The thread id is the largest 64-bit unsigned
// value, which would be rounded if it passed through a double.
TEST(LogEntryTest, KeysInOtherCaseDecodeAndTheLaterDuplicateWins) {
  logEntry e;
  ASSERT_TRUE(parseLogLine(
      R"({"EVENTTYPE":"logEvent","TimeStamp":"2026-03-01 10:00:00.000000-0000","messagetype":"Fault",)"
      R"("eventMessage":"one","EventMessage":"two","SUBSYSTEM":"s","processimagepath":"/bin/p",)"
      R"("machTimestamp":null,"threadID":18446744073709551615})",
      e));
  EXPECT_EQ(e.MessageType, "Fault");
  EXPECT_EQ(e.EventMessage, "two");
  EXPECT_EQ(e.Subsystem, "s");
  EXPECT_EQ(e.process(), "p");
  EXPECT_EQ(e.MachTimestamp, 0u);
  EXPECT_EQ(e.ThreadID, 18446744073709551615ULL);
  // The long s folds to "s": Unicode simple folding, not ASCII only.
  ASSERT_TRUE(parseLogLine(
      "{\"eventType\":\"logEvent\",\"timestamp\":\"2026-03-01 10:00:00.000000+0000\",\"threadID\":1,"
      "\"machTimestamp\":2,\"\xc5\xbfub\xc5\xbfy\xc5\xbftem\":\"z\"}",
      e));
  EXPECT_EQ(e.Subsystem, "z");
  // And the entry left from the last line is cleared by the next.
  EXPECT_EQ(e.EventMessage, "");
  EXPECT_EQ(e.MachTimestamp, 2u);
}

// Each stray byte becomes one U+FFFD, three bytes in UTF-8, and the text around it survives. 0xff
// can't occur in UTF-8 at all, and 0xc3 opens a two-byte character that the following "l" does not
// complete.
TEST(LogEntryTest, BytesThatAreNotUTF8ReadAsReplacementCharacters) {
  std::string line(kLine);
  line.replace(line.find("hello\","), 5, "he\xffl\xc3lo");
  logEntry e;
  ASSERT_TRUE(parseLogLine(line, e));
  EXPECT_EQ(e.EventMessage, "he\xef\xbf\xbdl\xef\xbf\xbdlo");
  // Outside a string such a byte is still no JSON.
  EXPECT_FALSE(parseLogLine("{\xff\"eventType\":\"logEvent\"}", e));
}

// A mach stamp of 0 means there is none, and this picks between two forms of the key. With a
// stamp, time and message are left at 0 in the key, so changing them in b makes no difference,
// while another thread does.
TEST(LogEntryTest, EntryKeys) {
  logEntry a, b;
  ASSERT_TRUE(parseLogLine(kLine, a));
  b = a;
  b.EventMessage = "different";
  b.at += std::chrono::seconds(1);
  // With a mach stamp: the stamp, thread and process are the identity.
  EXPECT_EQ(a.key(), b.key());
  EXPECT_EQ(a.key().at, 0);
  EXPECT_EQ(a.key().message, 0u);
  b.ThreadID = 8;
  EXPECT_FALSE(a.key() == b.key());

  // Without one: time and message hash too.
  a.MachTimestamp = 0;
  // Copying a again also undoes the changed thread id, so the comparisons below differ by message
  // alone and then by time alone. One microsecond is the finest step the timestamp format can
  // express.
  b = a;
  EXPECT_EQ(a.key(), b.key());
  EXPECT_EQ(a.key().message, core::Fnv1a64("hello"));
  EXPECT_EQ(a.key().at, nanosOf(a.at));
  b.EventMessage = "hellO";
  EXPECT_FALSE(a.key() == b.key());
  b = a;
  b.at += std::chrono::microseconds(1);
  EXPECT_FALSE(a.key() == b.key());
}

// The format is limited to 200 bytes, counted in bytes and not characters. With 199 x's and a
// two-byte character, a plain cut at 200 would keep half of that character and leave invalid
// UTF-8, so the result is 199 bytes long. Shorter formats pass unchanged.
TEST(LogEntryTest, TemplateCutsTheFormatAtACharacterBoundary) {
  logEntry e;
  ASSERT_TRUE(parseLogLine(kLine, e));
  e.FormatString = std::string(300, 'x');
  templateKey k = e.templateOf("pk");
  EXPECT_EQ(k.pack, "pk");
  EXPECT_EQ(k.process, "appd");
  EXPECT_EQ(k.subsystem, "com.x");
  EXPECT_EQ(k.level, "Error");
  EXPECT_EQ(k.format, std::string(200, 'x'));
  // A two-byte character over bytes 200 and 201 is left out.
  e.FormatString = std::string(199, 'x') + "\xc3\xa9" + std::string(99, 'y');
  EXPECT_EQ(e.templateOf("pk").format, std::string(199, 'x'));
  e.FormatString = "short %s";
  EXPECT_EQ(e.templateOf("pk").format, "short %s");
}

// ---- the store's time-sync files ----

class TimesyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand timesync-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the mutable buffer, and
    // dir_ is set only after it succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A file with a boot record (boot in Unix seconds; no record when
  // signature is 0) written at the Unix time written.
  void file(const std::string& name, int64_t written, int64_t boot, unsigned signature = 0xBBB0, size_t size = 48) {
    std::string rec(size, '\0');
    if (size >= 2) {
      // The signature is stored low byte first: 0xBBB0 becomes the bytes b0 bb.
      rec[0] = static_cast<char>(signature & 0xff);
      rec[1] = static_cast<char>(signature >> 8);
    }
    const auto ns = static_cast<uint64_t>(boot * 1000000000LL);
    // Writes the boot time in nanoseconds, low byte first, into bytes 32 to 39. The bound on size
    // keeps records too short for the whole stamp from being overrun.
    for (size_t i = 0; i < 8 && 32 + i < size; ++i) rec[32 + i] = static_cast<char>((ns >> (8 * i)) & 0xff);
    const auto path = dir_ / name;
    // The stream is a temporary and closes at the end of this statement. The contents must be on
    // file before touch runs, because a later write would replace the modification time it sets.
    std::ofstream(path, std::ios::binary) << rec;
    auto touch = core::childproc::LookPath("touch");
    ASSERT_TRUE(touch) << touch.error().Message();
    core::childproc::Options o;
    o.Path = *touch;
    // The "@" form gives touch the time as Unix seconds, independent of the time zone.
    o.Args = {"-d", "@" + std::to_string(written), path.string()};
    auto out = core::childproc::Output(core::Context(), std::move(o));
    ASSERT_TRUE(out) << out.error().Message();
  }

  // Formats in the machine's local zone, as the disorder messages do, so the expected texts hold
  // wherever the tests run.
  static std::string local(int64_t unix) {
    time_t t = unix;
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  std::filesystem::path dir_;
};

// The 40-byte record still holds the signature and all eight bytes of the stamp, yet gives no boot
// time: a record cut short is refused even when the needed bytes are there. A wrong signature and
// a missing file likewise give an empty result.
TEST_F(TimesyncTest, BootStamp) {
  file("a.timesync", 1700000000, 1690000000);
  file("short.timesync", 1700000000, 1690000000, 0xBBB0, 40);
  file("nosig.timesync", 1700000000, 1690000000, 0x1234);
  auto boot = timesyncBoot(dir_ / "a.timesync");
  ASSERT_TRUE(boot);
  EXPECT_EQ(nanosOf(*boot), 1690000000LL * 1000000000LL);
  EXPECT_FALSE(timesyncBoot(dir_ / "short.timesync"));
  EXPECT_FALSE(timesyncBoot(dir_ / "nosig.timesync"));
  EXPECT_FALSE(timesyncBoot(dir_ / "missing.timesync"));
}

// An empty string means no disorder. A missing directory, an empty one and a single file all give
// it, since there is no pair to compare.
TEST_F(TimesyncTest, InOrder) {
  EXPECT_EQ(timesyncDisorder(dir_ / "none"), "");
  EXPECT_EQ(timesyncDisorder(dir_), "");
  file("0000000000000001.timesync", 1700000000, 1690000000);
  EXPECT_EQ(timesyncDisorder(dir_), "");
  file("0000000000000002.timesync", 1700000100, 1690000100);
  file("0000000000000003.timesync", 1700000200, 1690000200);
  // Other files do not count.
  file("0000000000000000.other", 1800000000, 1890000000);
  // If the ".other" file counted, it would sort first with a write time of 1800000000, later than
  // the 1700000000 of the next file, and be reported.
  EXPECT_EQ(timesyncDisorder(dir_), "");
}

// The middle file was given boot second 1, far before its neighbours, but no signature. Reading
// the stamp regardless would report disorder; with write times alone the three files rise by 100
// seconds each.
TEST_F(TimesyncTest, UnreadableBootStampIsComparedByTimeOnly) {
  file("0000000000000001.timesync", 1700000000, 1690000000);
  file("0000000000000002.timesync", 1700000100, 1, 0);  // no boot record
  file("0000000000000003.timesync", 1700000200, 1690000200);
  EXPECT_EQ(timesyncDisorder(dir_), "");
}

// Files are taken in name order, and either time falling from one to the next is disorder. Here
// boot times rise but the second file was written 10000 seconds earlier, so the message quotes
// write times.
TEST_F(TimesyncTest, Disorder) {
  file("0000000000000001.timesync", 1700000000, 1690000000);
  file("0000000000000002.timesync", 1699990000, 1690000100);
  EXPECT_EQ(timesyncDisorder(dir_), "0000000000000001.timesync (written " + local(1700000000) +
                                        ") sorts before 0000000000000002.timesync (written " + local(1699990000) +
                                        ")");
  std::filesystem::remove(dir_ / "0000000000000002.timesync");
  // Now the write times rise and only the boot time falls, from 1690000000 to 1680000000, so the
  // message quotes boot times instead.
  file("0000000000000002.timesync", 1700000100, 1680000000);
  EXPECT_EQ(timesyncDisorder(dir_), "0000000000000001.timesync (boot of " + local(1690000000) +
                                        ") sorts before 0000000000000002.timesync (boot of " + local(1680000000) +
                                        ")");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
