/*
 * Exercises the component logger from its callers' side: level thresholds, line headers, prefixes,
 * escaping, the length cut, counters, stream choice and process exit on FATAL. Tests built on the
 * shared fixture log into a temporary file, read it back and compare the part after the header.
 * Logger thresholds, counters and registered loggers are shared by the whole process, so the tests
 * take counter differences and use component names of their own where levels matter. Tests that
 * end the process or need the real standard streams run their statements in a child process and
 * judge its status and output afterwards.
 */
#include "core/log/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_testutil.h"
#include "core/metrics/metrics.h"
#include "core/metrics/package_path.h"

namespace quorvand::core::log {
namespace { inline namespace QUORVAND_UNITY_ID {

// As the build records it: relative to the checkout, wherever that lives.
const std::string kThisFile = "src/core/log/logger_test.cpp";

using testing::ReadAll;

// Seeks to the start first, because a child that wrote through the same open file has left the
// shared offset at the end. Stops at end of file or at the first failed read.
std::string readFd(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The message part of a line: what follows "path:line: ".
std::string messageOf(const std::string& line) {
  // A line without this file's path, such as one reported from the metrics registry, gives "<no
  // header>" instead of a message.
  auto at = line.find(kThisFile + ":");
  if (at == std::string::npos) return "<no header>";
  // Starts at the first digit of the line number, so the first ": " found is the one ending the
  // header. A ": " inside the message comes later and stays part of it.
  auto colon = line.find(": ", at + kThisFile.size() + 1);
  return line.substr(colon + 2);
}

// The counters belong to the process and are not reset between tests, so callers read the value
// before and after and compare the difference.
int64_t countOf(std::string_view level) {
  return metrics::GetCounter(fmt::format("logger_counter(level={})", level), "")->Get().Value;
}

// Lines go to a temporary file for the test's length.
class LogTest : public testing::LogFileTest {
 protected:
  // Reading runs to the end of the file and leaves the offset there, so lines logged later are
  // appended. Each call returns everything since the test began, not just what is new.
  std::string Output() { return ReadAll(out_); }
  std::vector<std::string> Lines() { return testing::Lines(Output()); }
};

// An argument that counts how often it is formatted, which shows whether a suppressed line did any
// formatting work. The pointed-to int belongs to the test and must outlive the call.
struct Formatted {
  int* calls;
};

}}  // namespace
}  // namespace quorvand::core::log

// The namespace is closed above and reopened below because a specialization of an fmt template has
// to be declared in a namespace enclosing fmt. It must also come before the first Printf that
// takes a Formatted.
template <>
struct fmt::formatter<quorvand::core::log::Formatted> : fmt::formatter<std::string_view> {
  auto format(const quorvand::core::log::Formatted& f, fmt::format_context& ctx) const {
    // The argument arrives as const, so the count is kept behind its pointer, where it can still
    // be changed.
    ++*f.calls;
    return fmt::formatter<std::string_view>::format("formatted", ctx);
  }
};

namespace quorvand::core::log {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST_F(LogTest, WarnLineHasDateTimePathInTheCheckoutAndLine) {
  auto& logger = ForName("header/test");
  // The logging call must stay on the very next line: the expected number is computed from this
  // one, and anything put between them makes the comparison fail.
  const int line = __LINE__ + 1;
  logger.Warn().Printf("value {} and {}", 42, "text");
  auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  // Seven groups cover the date and time down to six digits of microseconds; the last three are
  // path, line number and message.
  RE2 header(R"(WARN (\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) (.*):(\d+): (.*))");
  std::string path, lineNo, msg;
  // The null pointers match the seven date and time groups without storing them, since their
  // values change from run to run.
  ASSERT_TRUE(RE2::FullMatch(got[0], header, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &path,
                             &lineNo, &msg))
      << got[0];
  EXPECT_EQ(path, kThisFile);
  EXPECT_EQ(lineNo, std::to_string(line));
  EXPECT_EQ(msg, "value 42 and text");
}

TEST_F(LogTest, PrefixIsTheLevelWordAndOneBlank) {
  SetLevel("trace");
  auto& logger = ForName("prefix/test");
  logger.Trace().Print("t");
  logger.Debug().Print("d");
  logger.Info().Print(3);
  logger.Warn().Print("w");
  logger.Error().Print("e");
  auto got = Lines();
  ASSERT_EQ(got.size(), 5u);
  // The 2 is the first digit of the year, so each entry checks the level word, exactly one blank
  // after it and the start of the date.
  const char* words[] = {"TRACE 2", "DEBUG 2", "INFO 2", "WARN 2", "ERROR 2"};
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(got[i].starts_with(words[i])) << got[i];
  EXPECT_EQ(messageOf(got[2]), "3");
}

TEST_F(LogTest, WithoutLevelsTraceAndDebugAreSuppressedAndNotCounted) {
  auto& logger = ForName("defaults/test");
  EXPECT_FALSE(logger.TraceEnabled());
  EXPECT_FALSE(logger.DebugEnabled());
  EXPECT_TRUE(logger.InfoEnabled());
  EXPECT_TRUE(logger.FatalEnabled());
  // Taken before any logging, so that the later comparisons show suppressed lines leaving their
  // counters alone.
  const int64_t trace = countOf("trace"), debug = countOf("debug"), info = countOf("info");
  int calls = 0;
  logger.Trace().Printf("{}", Formatted{&calls});
  logger.Debug().Printf("{}", Formatted{&calls});
  logger.Debug().Print("x");
  EXPECT_EQ(calls, 0);  // nothing was formatted
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(countOf("trace"), trace);
  EXPECT_EQ(countOf("debug"), debug);
  // The same kind of argument at an enabled level is formatted once, which shows that the zero
  // above comes from the threshold and not from a counter that never moves.
  logger.Info().Printf("{}", Formatted{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(countOf("info"), info + 1);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(messageOf(Lines()[0]), "formatted");
}

TEST_F(LogTest, LevelOfLongestSlashPrefix) {
  // Names are looked up by cutting at the last slash until an entry matches, then falling back to
  // the empty name. "core/ini/x/y" goes through "core/ini/x" to "core/ini" and gets error (4);
  // "quorvand/pipelines" tries "quorvand", finds nothing and gets the default debug (1).
  SetLevels({{"", "debug"}, {"quorvand/pipeline", "trace"}, {"core/ini", "error"}});
  struct Case {
    const char* name;
    // The expected threshold as a level index, 0 for trace to 5 for fatal; a level is enabled when
    // its index is at least this.
    int threshold;
  };
  const Case cases[] = {
      {"quorvand/pipeline/watcher", 0}, {"quorvand/pipeline", 0}, {"quorvand/pipelines", 1},
      {"core/metrics", 1},              {"core/ini", 4},          {"core/ini/x/y", 4},
      {"core", 1},                      {"", 1},
  };
  // A logger met here for the first time resolves its level on creation, and one that exists
  // already had it stored by SetLevels; both ways must give the same answer.
  for (const auto& c : cases) {
    auto& l = ForName(c.name);
    EXPECT_EQ(l.TraceEnabled(), c.threshold <= 0) << c.name;
    EXPECT_EQ(l.DebugEnabled(), c.threshold <= 1) << c.name;
    EXPECT_EQ(l.InfoEnabled(), c.threshold <= 2) << c.name;
    EXPECT_EQ(l.ErrorEnabled(), c.threshold <= 4) << c.name;
  }
  // Without a default, the level is info.
  SetLevels({{"quorvand/pipeline", "trace"}});
  EXPECT_FALSE(ForName("core/metrics").DebugEnabled());
  EXPECT_TRUE(ForName("core/metrics").InfoEnabled());
}

TEST_F(LogTest, NamesAndWordsAreCaseFreeAndTrailingSlashesDropped) {
  // SetLevels lowers the name and word and strips the slash, so this is stored as
  // "quorvand/pipeline" with "warn". ForName does none of that, hence the lower-case names below.
  SetLevels({{"Quorvand/Pipeline/", "WARN"}});
  EXPECT_FALSE(ForName("quorvand/pipeline").InfoEnabled());
  EXPECT_TRUE(ForName("quorvand/pipeline/x").WarnEnabled());
  EXPECT_FALSE(ForName("quorvand/pipeline/x").InfoEnabled());
  EXPECT_EQ(Output(), "");  // WARN is a known word
  // The lookup of a component name is exact.
  EXPECT_NE(&ForName("Quorvand/Pipeline"), &ForName("quorvand/pipeline"));
  EXPECT_EQ(&ForName("quorvand/pipeline"), &ForName("quorvand/pipeline"));
}

TEST_F(LogTest, UnknownLevelWordWarnsOnceAndMeansInfo) {
  SetLevels({{"x", "verbose"}});
  auto got = Lines();
  // The default stays at info here, so the warning, which goes through the default logger, gets
  // past its threshold.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("WARN "));
  EXPECT_NE(got[0].find(
                ": log: unrecognized level \"x=verbose\"; defaulting to info \u2014 fix the configuration"),
            std::string::npos)
      << got[0];
  EXPECT_TRUE(ForName("x").InfoEnabled());
  EXPECT_FALSE(ForName("x").DebugEnabled());
}

TEST_F(LogTest, UnknownLevelWarningObeysTheNewDefault) {
  // The new thresholds are stored before the warnings are written. With the default at error (4),
  // the two warnings at warn (3) are dropped, while x and y still fall back to info. "warning" is
  // not one of the six words.
  SetLevels({{"", "error"}, {"x", "verbose"}, {"y", "warning"}});
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(ForName("x").InfoEnabled());
  EXPECT_TRUE(ForName("y").InfoEnabled());
}

TEST_F(LogTest, ExistingAndPrefixedLoggersFollowLevelChanges) {
  auto& logger = ForName("follow/me");
  // The prefixed logger points at the same threshold as its source, so the level change below
  // reaches both without fetching either again.
  Logger prefixed = logger.WithPrefix("[p] ");
  EXPECT_FALSE(logger.DebugEnabled());
  EXPECT_FALSE(prefixed.DebugEnabled());
  SetLevels({{"follow", "debug"}});
  EXPECT_TRUE(logger.DebugEnabled());
  EXPECT_TRUE(prefixed.DebugEnabled());
  prefixed.Debug().Printf("hello {}", 1);
  // WithPrefix replaces the prefix instead of adding to it: the line reads "other: x", not "[p]
  // other: x".
  Logger replaced = prefixed.WithPrefix("other: ");
  replaced.Debug().Print("x");
  EXPECT_EQ(replaced.Name(), "follow/me");
  auto got = Lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageOf(got[0]), "[p] hello 1");
  EXPECT_EQ(messageOf(got[1]), "other: x");
  SetLevels({});  // the entry is gone: back to info
  EXPECT_FALSE(prefixed.DebugEnabled());
}

// A prefixed logger is copied into records, moved between them and
// assigned over; every copy keeps writing its prefix however long the
// logger it came from lives, and a moved-from one still has its own.
TEST_F(LogTest, PrefixedLoggerCopiesOutliveTheirSource) {
  auto& logger = ForName("copies/test");
  std::vector<Logger> kept;
  {
    auto source = std::make_unique<Logger>(logger.WithPrefix(std::string(40, 'p') + " - "));
    kept.push_back(*source);
    // Logger declares its copy operations and no move, so this copies and leaves *source usable.
    // The same holds for the move into the vector below, after which `moved` still logs with its
    // prefix.
    Logger moved = std::move(*source);
    kept.push_back(std::move(moved));
    moved.Info().Printf("moved-from");
    source->Info().Printf("source");
  }
  Logger assigned = logger;
  assigned.Info().Printf("unprefixed");
  // Assignment takes a share in the prefix along with the level writers that point at it,
  // replacing the state of an unprefixed logger.
  assigned = kept[0];
  // The source and its local copy are gone by now, so after this `assigned` is the last owner of
  // the prefix text.
  kept.clear();
  assigned.Info().Printf("assigned");
  EXPECT_EQ(assigned.Name(), "copies/test");
  // A null threshold works only because nothing is logged through this object; Name() does not
  // read the threshold, while a level writer would dereference it.
  EXPECT_EQ(Logger("copies/test", nullptr, "").Name(), "copies/test");
  const std::string p = std::string(40, 'p') + " - ";
  auto got = Lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(messageOf(got[0]), p + "moved-from");
  EXPECT_EQ(messageOf(got[1]), p + "source");
  EXPECT_EQ(messageOf(got[2]), "unprefixed");
  EXPECT_EQ(messageOf(got[3]), p + "assigned");
}

TEST_F(LogTest, LongMessagesAreCutAtACharacterStart) {
  auto& logger = ForName("long/test");
  // Exactly at the limit of 10240 bytes, so it is kept whole; the next message is one byte longer
  // and is cut to 9216.
  logger.Info().Printf("{}", std::string(10240, 'a'));
  logger.Info().Printf("{}", std::string(10241, 'b'));
  // A two-byte character whose second byte sits at position 9216.
  std::string multi(9215, 'c');
  // Puts C3 at index 9215 and A9 at 9216, where the cut would fall. A9 is a continuation byte, so
  // the cut steps back to 9215 and drops the whole character.
  multi += "\xC3\xA9";
  multi += std::string(10241 - multi.size(), 'd');
  logger.Info().Printf("{}", multi);
  // The prefix counts towards the length.
  logger.WithPrefix("pp").Info().Printf("{}", std::string(10239, 'e'));
  auto got = Lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(messageOf(got[0]), std::string(10240, 'a'));
  EXPECT_EQ(messageOf(got[1]), std::string(9216, 'b') + "... (truncated)");
  EXPECT_EQ(messageOf(got[2]), std::string(9215, 'c') + "... (truncated)");
  // The prefix brings the message to 2 + 10239 = 10241 bytes, one over the limit. The 9216 bytes
  // kept include it, which leaves 9214 of the e's.
  EXPECT_EQ(messageOf(got[3]), "pp" + std::string(9214, 'e') + "... (truncated)");
}

TEST_F(LogTest, NewlineEndedAndEmptyMessages) {
  auto& logger = ForName("newline/test");
  logger.Info().Printf("ends with newline\n");
  logger.Info().Printf("");
  // The raw text is needed as well, since splitting into lines drops the final newline that the
  // last check looks for.
  std::string out = Output();
  auto got = testing::Lines(out);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(messageOf(got[0]), "ends with newline");
  // An empty message still gives a full header and a line end, with nothing after the blank.
  EXPECT_TRUE(got[1].ends_with(": ")) << got[1];
  EXPECT_EQ(out.back(), '\n');
}

// Text from outside (file names, paths, remote answers) cannot end a line
// early or steer a terminal: each record is one line, its control
// characters written as %q writes them; text without any is unchanged.
struct EscapeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // A std::string and not a C string, because one case has a NUL byte in the middle.
  std::string argument;
  std::string written;
};

class LogEscapeTest : public LogTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscapeTest, OneLinePerRecordWithControlsEscaped) {
  const EscapeCase& c = GetParam();
  auto& logger = ForName("escape/test");
  logger.Warn().Printf("failed to open file '{}'. gone", c.argument);
  // The bar keeps a newline at the argument's end from being the last byte of the message, which
  // would be taken as the line's end and not escaped.
  logger.WithPrefix("id ").Error().Print(c.argument + "|");
  std::string out = Output();
  auto got = testing::Lines(out);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(messageOf(got[0]), "failed to open file '" + c.written + "'. gone");
  EXPECT_EQ(messageOf(got[1]), "id " + c.written + "|");
  EXPECT_TRUE(got[0].starts_with("WARN ")) << got[0];
  EXPECT_TRUE(got[1].starts_with("ERROR ")) << got[1];
}

// The C1 literal is split so that the hex escape does not swallow the digits of "31". In the last
// case C2 A0 lies just above the C1 range of C2 80 to C2 9F, and the stray FF and C3 are invalid
// UTF-8 but no controls, so every byte stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"NewlineInFileName", "x\nERROR forged line from a file name.log",
                   "x\\nERROR forged line from a file name.log"},
        EscapeCase{"AnsiEscapeInFileName", "\x1b[31mred\x1b[0m.log", "\\x1b[31mred\\x1b[0m.log"},
        EscapeCase{"CarriageReturnTabAndBell", "a\rb\tc\ad", "a\\rb\\tc\\ad"},
        EscapeCase{"NulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        EscapeCase{"C1ControlInUtf8", "a\xc2\x9b" "31mb", "a\\u009b31mb"},
        EscapeCase{"NewlineAtTheEndOfAnArgument", "name\n", "name\\n"},
        EscapeCase{"PlainTextUnchanged", "/var/log/app \"q\" \\n é 日本", "/var/log/app \"q\" \\n é 日本"},
        EscapeCase{"InvalidUtf8WithoutControlsUnchanged", "a\xff\xc3(b\xc2\xa0", "a\xff\xc3(b\xc2\xa0"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST_F(LogTest, ControlsInTheFormatAreEscapedButATrailingNewlineEndsTheLine) {
  auto& logger = ForName("escape/format");
  logger.Info().Printf("first\nsecond\n");
  logger.Info().Printf("dump\r\nHost: x\r\n\r\n");
  std::string out = Output();
  auto got = testing::Lines(out);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(messageOf(got[0]), "first\\nsecond");
  // Of the closing "\r\n\r\n" only the very last newline ends the line; the three bytes before it
  // are escaped.
  EXPECT_EQ(messageOf(got[1]), "dump\\r\\nHost: x\\r\\n\\r");
}

TEST_F(LogTest, EscapingHappensBeforeTheLengthCut) {
  auto& logger = ForName("escape/long");
  // 4000 newlines become 8000 bytes, 3000 more make the message long.
  logger.Info().Printf("{}{}", std::string(4000, '\n'), std::string(3000, 'z'));
  auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  std::string msg = messageOf(got[0]);
  EXPECT_TRUE(msg.ends_with("... (truncated)")) << msg.substr(0, 40);
  // Unescaped, the 7000 bytes would fit. Escaping makes them 8000 + 3000 = 11000, over 10240, so
  // the cut applies and falls among the z's at 9216.
  EXPECT_EQ(msg.size(), 9216u + std::string_view("... (truncated)").size());
}

TEST_F(LogTest, EmittedLinesAreCountedPerLevel) {
  SetLevel("trace");
  auto& logger = ForName("count/test");
  int64_t before[5];
  // Fatal is left out because logging at that level would end the test program.
  const char* words[] = {"trace", "debug", "info", "warn", "error"};
  for (int i = 0; i < 5; ++i) before[i] = countOf(words[i]);
  logger.Trace().Print(1);
  logger.Debug().Print(1);
  logger.Debug().Print(2);
  logger.Info().Print(1);
  logger.Warn().Print(1);
  logger.Error().Print(1);
  EXPECT_EQ(countOf("trace"), before[0] + 1);
  EXPECT_EQ(countOf("debug"), before[1] + 2);
  EXPECT_EQ(countOf("info"), before[2] + 1);
  EXPECT_EQ(countOf("warn"), before[3] + 1);
  EXPECT_EQ(countOf("error"), before[4] + 1);
}

TEST_F(LogTest, CountersAreRegisteredWithTheirHelp) {
  int found = 0;
  for (const auto* e : metrics::defaultRegistry().snapshot()) {
    if (e->shortName != "logger_counter") continue;
    ++found;
    EXPECT_EQ(e->metricType, "counter");
    EXPECT_EQ(e->help,
              "Number of log lines emitted at the named severity, process-wide; lines suppressed by the "
              "per-component level threshold are not counted.");
  }
  // One entry per level, trace to fatal. They are registered when the program starts, so the
  // number does not depend on which levels have been logged.
  EXPECT_EQ(found, 6);
}

TEST_F(LogTest, DefaultWritersBelongToTheDefaultLogger) {
  // The entry with the empty name sets the default logger's own threshold, which the free
  // functions below write through.
  SetLevels({{"", "warn"}});
  Info().Print("not written");
  Warn().Printf("default {}", "warn");
  Error().Print("default error");
  auto got = Lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageOf(got[0]), "default warn");
  EXPECT_TRUE(got[1].starts_with("ERROR "));
}

TEST_F(LogTest, ForPackageNamesTheCallersPackage) {
  // The default argument takes the source location of this call, so the name comes from the
  // directory of this test file.
  EXPECT_EQ(ForPackage().Name(), "core/log");
  EXPECT_EQ(&ForPackage(), &ForName("core/log"));
}

TEST_F(LogTest, MetricsReportsGoThroughTheMetricsLogger) {
  SetLevels({{"core/metrics", "debug"}});
  metrics::Counter* c = metrics::GetCounter("log_test_negative", "");
  // A negative delta is reported at debug level, which is why the metrics logger is opened to
  // debug above.
  c->Add(-5);
  // A family of its own on every run: the process registry keeps what an
  // earlier --gtest_repeat run registered, and reports a conflict only once.
  static int runs = 0;
  const std::string family = "log_test_family_" + std::to_string(++runs);
  metrics::GetCounter(family, "");
  // Asks for a labelled gauge in a family that already holds a counter. This is reported as an
  // error and the program goes on, unlike the clash of two unlabelled metrics in the death test at
  // the end.
  metrics::GetGauge(family + "(x=1)", "");
  auto got = Lines();
  ASSERT_EQ(got.size(), 2u) << Output();
  EXPECT_TRUE(got[0].starts_with("DEBUG ")) << got[0];
  EXPECT_TRUE(got[0].ends_with(": metrics: ignored negative counter delta -5")) << got[0];
  // The header shows where the registry made the report, because the hook passes that location on
  // through PrintAt.
  EXPECT_NE(got[0].find(" src/core/metrics/registry.cpp:"), std::string::npos) << got[0];
  EXPECT_TRUE(got[1].starts_with("ERROR ")) << got[1];
  EXPECT_NE(got[1].find(": metrics: metric \"" + family + "(x=1)\" is registered as gauge"), std::string::npos)
      << got[1];

  SetLevels({});  // debug reports are silent at info
  c->Add(-1);
  // The file still holds the two earlier lines, so an unchanged total means the second negative
  // delta wrote nothing.
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
  auto& logger = ForName("threads/test");
  constexpr int kThreads = 8, kLines = 200;
  {
    // Leaving this scope joins the threads, so all lines are written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop changes it while the threads run;
      // the logger outlives them and is taken by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.Warn().Printf("thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    }
  }
  auto got = Lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : got) {
    // If two lines were mixed together, some line would lack the level word at its start or the
    // full run of 300 x's at its end.
    ASSERT_TRUE(l.starts_with("WARN ")) << l;
    ASSERT_TRUE(l.ends_with(std::string(300, 'x'))) << l;
  }
}

// ---- Streams, plain output and FATAL, in child processes ------------------

struct ChildResult {
  // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS; it stays -1 if the
  // wait fails.
  int status = -1;
  std::string out, err;
};

// Runs fn in a forked child whose standard output and error are files.
ChildResult runChild(const std::function<void()>& fn) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Output still buffered in this process would be copied into the child and written a second time
  // by the child's own flush.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    fn();
    // _Exit does not flush stdio, so plain output still in a buffer has to be pushed out here.
    std::fflush(nullptr);
    // Ends the child on the spot; returning would let it carry on with the remaining tests as a
    // second test program.
    std::_Exit(0);
  }
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  r.out = readFd(::fileno(out));
  r.err = readFd(::fileno(err));
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(LogStreamTest, TraceToInfoOnStdoutWarnToFatalOnStderr) {
  // A fresh process: the other tests of this program have redirected the
  // streams. Standard output goes to a file whose name the re-run inherits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run executes this test from the top with another process id. It finds the variable
  // already set and so uses the parent's path instead of making up its own.
  if (std::getenv("LOG_STREAM_TEST_OUT") == nullptr) {
    std::string path = ::testing::TempDir() + "log_stream_test_" + std::to_string(::getpid());
    ::setenv("LOG_STREAM_TEST_OUT", path.c_str(), 1);
  }
  const std::string path = std::getenv("LOG_STREAM_TEST_OUT");
  // The statement runs only in the child and ends at the Fatal line, so "never" is not logged. The
  // pattern is anchored at both ends: standard error must hold these three lines and nothing else.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        SetLevel("trace");
        auto& l = ForName("streams");
        l.Trace().Print("t");
        l.Debug().Print("d");
        l.Info().Print("i");
        l.Warn().Print("w");
        l.Error().Print("e");
        l.Fatal().Print("f");
        l.Info().Print("never");
      },
      ::testing::ExitedWithCode(1), "^WARN [^\n]*: w\nERROR [^\n]*: e\nFATAL [^\n]*: f\n$");
  // Reached only by the parent, after the child has ended, so the file is complete.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string text = readFd(fd);
  ::close(fd);
  ::unlink(path.c_str());
  auto out = testing::Lines(text);
  ASSERT_EQ(out.size(), 3u) << text;
  EXPECT_TRUE(out[0].starts_with("TRACE ") && out[0].ends_with(": t")) << out[0];
  EXPECT_TRUE(out[1].starts_with("DEBUG ") && out[1].ends_with(": d")) << out[1];
  EXPECT_TRUE(out[2].starts_with("INFO ") && out[2].ends_with(": i")) << out[2];
}

TEST(LogStreamTest, PlainPrintfGoesToStdoutEvenAfterSetOutput) {
  ChildResult r = runChild([] {
    SetOutput(stderr);
    auto& l = ForName("plain");
    l.Info().Print("leveled");
    l.Printf("plain {} text\n", 1);
    Printf("package {}", "printf");
  });
  // Plain printing adds a newline of its own, so the format that already ends in one leaves an
  // empty line behind it.
  EXPECT_EQ(r.out, "plain 1 text\n\npackage printf\n");
  EXPECT_TRUE(r.err.starts_with("INFO ")) << r.err;
}

// Runs fn in a child that shares this process's memory (the way vfork
// does): whatever fn changes before the child ends, the test sees.
int runSharingMemory(const std::function<void()>& fn, int stdoutAndErr) {
  // clone hands the child function a single pointer, so the function and the descriptor travel
  // together. The struct lives on the parent's stack, which stays valid because CLONE_VFORK
  // suspends the parent until the child ends.
  struct Arg {
    const std::function<void()>* fn;
    int fd;
  } arg{&fn, stdoutAndErr};
  // The child needs a stack of its own while sharing memory. Stacks grow downwards on the usual
  // platforms, so clone is given the end of this buffer.
  std::vector<char> stack(1 << 20);
  pid_t pid = ::clone(
      [](void* p) -> int {
        // Memory is shared but the descriptor table is not, so the dup2 calls redirect the child's
        // output and leave the parent's alone.
        auto* a = static_cast<Arg*>(p);
        ::dup2(a->fd, 1);
        ::dup2(a->fd, 2);
        (*a->fn)();
        // Skips exit handlers and static destructors, which would otherwise run on objects the
        // parent is still using.
        std::_Exit(0);
      },
      stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &arg);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LogStreamTest, FatalLineIsCountedThenEndsTheProcessWithStatusOne) {
  auto& l = ForName("fatal/test");
  const int64_t before = countOf("fatal");
  std::FILE* f = std::tmpfile();
  int status = runSharingMemory([&] { l.Fatal().Printf("going down {}", 1); }, ::fileno(f));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Visible here only because the child increments the counter in shared memory; after a plain
  // fork this process would still see the old value. It also shows that counting comes before the
  // exit.
  EXPECT_EQ(countOf("fatal"), before + 1);
  std::string err = readFd(::fileno(f));
  std::fclose(f);
  EXPECT_TRUE(err.starts_with("FATAL ")) << err;
  EXPECT_TRUE(err.ends_with(": going down 1\n")) << err;
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run is a fresh process in which no fixture has redirected the output, so the FATAL line
  // goes to standard error, where the pattern is matched.
  EXPECT_EXIT(ForName("death").Fatal().Printf("fatal {}", "text"), ::testing::ExitedWithCode(1),
              "^FATAL [0-9/]+ [0-9:.]+ src/core/log/logger_test.cpp:[0-9]+: fatal text\n$");
}

TEST(LogDeathTest, MetricsFatalErrorsEndInAFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registering one unlabelled name as two types is fatal. The registry's report reaches the
  // logger through the hook installed at program start, which writes the line and exits with
  // status 1.
  EXPECT_EXIT(
      {
        metrics::GetCounter("log_death_a", "");
        metrics::GetGauge("log_death_a", "");
      },
      ::testing::ExitedWithCode(1),
      "^FATAL [0-9/]+ [0-9:.]+ src/core/metrics/registry.cpp:[0-9]+: metrics: \"log_death_a\" already registered as counter, "
      "cannot also register as gauge\n$");
}

}}  // namespace
}  // namespace quorvand::core::log
