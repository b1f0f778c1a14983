// The systemd units input: the listing parser and report, the input's
// answers over a run seam, and real runs of a fixture script standing in
// for systemctl and of this machine's own systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/childproc/childproc.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/systemdunits/systemdunits.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::systemdunits {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Has to equal the name given to ForName in input.cpp, or the captures below would see none of the
// input's lines.
const char* kLogger = "quorvand/pipeline/input/system";

std::string message(const Event& ev) { return std::string(ev.Message.view()); }

// Builds an input around a fake runner. The annotation type is left empty and the timeout defaults
// to zero, so the tests also pass through the constructor's defaults, and host_tag lets them
// follow the base fields into an event.
std::shared_ptr<Input> make(RunFunc run, std::string systemctl = "systemctl", core::Duration timeout = 0s) {
  EventAnnotations a;
  a.Source = "systemctl";
  auto fields = std::make_shared<EventFields>();
  fields->V.insert_or_assign("host_tag", std::string("h1"));
  auto in = NewInputWithRunner(std::move(systemctl), timeout, a, 60s, fields, std::move(run));
  EXPECT_TRUE(in);
  return *in;
}

// Runs the parser and the encoder as a pair, so each row fixes the exact JSON that a listing ends
// up as.
TEST(ParseUnitsTest, Listings) {
  struct Case {
    const char* name;
    std::string listing;
    std::string json;
  };
  const Case cases[] = {
      {"NoUnit", "", R"({"failed":0,"units":null})"},
      {"OnlyBlankLines", "\n  \n", R"({"failed":0,"units":null})"},
      {"BlackCircle", "\xE2\x97\x8F foo.service loaded failed failed Foo daemon\n",
       R"({"failed":1,"units":[{"unit":"foo.service","load":"loaded","active":"failed","sub":"failed","description":"Foo daemon"}]})"},
      {"AsteriskWithoutDescription", "* bar.service loaded failed failed",
       R"({"failed":1,"units":[{"unit":"bar.service","load":"loaded","active":"failed","sub":"failed","description":""}]})"},
      {"ThreeFieldsSkipped", "a.service loaded failed\nb.mount loaded failed failed\n",
       R"({"failed":1,"units":[{"unit":"b.mount","load":"loaded","active":"failed","sub":"failed","description":""}]})"},
      {"BlanksInDescriptionBecomeOne", "c.service  loaded\tfailed   failed   A    long\t\tname  \n",
       R"({"failed":1,"units":[{"unit":"c.service","load":"loaded","active":"failed","sub":"failed","description":"A long name"}]})"},
      {"HTMLCharactersEscaped", "d.service loaded failed failed <&>\n",
       R"({"failed":1,"units":[{"unit":"d.service","load":"loaded","active":"failed","sub":"failed","description":"\u003c\u0026\u003e"}]})"},
      {"InvalidUTF8Replaced", "e.service loaded failed failed caf\xE9\n",
       R"({"failed":1,"units":[{"unit":"e.service","load":"loaded","active":"failed","sub":"failed","description":"caf\ufffd"}]})"},
      {"TwoUnitsInOrder", "z.service loaded failed failed\na.socket loaded failed failed\n",
       R"({"failed":2,"units":[{"unit":"z.service","load":"loaded","active":"failed","sub":"failed","description":""},{"unit":"a.socket","load":"loaded","active":"failed","sub":"failed","description":""}]})"},
  };
  for (const auto& c : cases) {
    auto json = encodeReport(parseUnits(c.listing));
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

TEST(SystemdUnitsInputTest, IntervalMustBePositive) {
  // Zero and a negative value both meet the same check, which comes before any run, so no
  // systemctl is needed here.
  for (core::Duration d : {core::Duration(0s), core::Duration(-1s)}) {
    auto in = NewInput("systemctl", 0s, {}, d, nullptr);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), "systemdunits: Interval must be positive");
  }
}

// Follows one good run from the settings to the event. The program name is passed as "", so the
// "systemctl" seen by the runner is the default.
TEST(SystemdUnitsInputTest, OneReportPerInterval) {
  std::vector<std::string> seen;
  core::Duration budget{};
  auto in = make([&](const core::Context& ctx, const std::vector<std::string>& cmd) -> core::Result<std::string> {
    seen = cmd;
    // The time left is measured inside the runner. A context without a deadline gives zero, which
    // fails the lower bound checked later; a 10 s deadline set a moment earlier leaves slightly
    // less than 10 s.
    budget = ctx.Deadline() ? std::chrono::duration_cast<core::Duration>(*ctx.Deadline() - core::RealClock().Now())
                            : core::Duration::zero();
    return std::string("\xE2\x97\x8F foo.service loaded failed failed Foo\n");
  }, "");
  EXPECT_EQ(in->Name(), "systemd_units");
  Context ctx;
  auto conf = in->Initialize(ctx);
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 60s);
  EXPECT_EQ((*conf)->MaxPolling, 60s);
  EXPECT_EQ((*conf)->Streaming, StreamingPaused);
  EXPECT_EQ((*conf)->Annotations->Type, "systemd_units");
  EXPECT_EQ((*conf)->Annotations->Source, "systemctl");
  auto ev = in->Next(ctx);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"systemctl", "list-units", "--state=failed", "--all", "--no-legend",
                                            "--no-pager", "--plain", "--full"}));
  // The default timeout bounds the run.
  EXPECT_GT(budget, 5s);
  EXPECT_LE(budget, 10s);
  EXPECT_EQ(message(**ev),
            R"({"failed":1,"units":[{"unit":"foo.service","load":"loaded","active":"failed","sub":"failed","description":"Foo"}]})");
  EXPECT_EQ((*ev)->Annotations.Type, "systemd_units");
  // host_tag belongs to the shared base fields; the event's own map starts out empty.
  EXPECT_TRUE((*ev)->EventFields->V.empty());
  EXPECT_TRUE((*ev)->BaseFields->V.contains("host_tag"));
  EXPECT_TRUE((*ev)->Metrics.empty());
  EXPECT_FALSE((*ev)->GetAckFunc());
  // The next report is the next call's: the pipeline paces them.
  ASSERT_TRUE(in->Next(ctx));
}

TEST(SystemdUnitsInputTest, FailuresWarnOnceThenDebugThenRecover) {
  testsupport::LogCapture log(kLogger, "debug");
  int calls = 0;
  auto in = make([&](const core::Context&, const std::vector<std::string>&) -> core::Result<std::string> {
    calls++;
    // Calls one to three fail and the fourth answers an empty listing. That is a good run with no
    // failed units, so it yields a report and ends the failing state.
    if (calls <= 3) return core::Fail("exit status 1\nFailed to connect to bus");
    return std::string();
  });
  Context ctx;
  for (int i = 0; i < 3; i++) {
    auto ev = in->Next(ctx);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(core::Is(ev.error(), ErrNoData));
  }
  auto ev = in->Next(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(message(**ev), R"({"failed":0,"units":null})");
  // The logger writes the line feed of a joined error as "\n".
  EXPECT_EQ(log.Count("WARN",
                      "systemd units: systemctl list-units failed; the next failures log at debug. exit status "
                      "1\\nFailed to connect to bus"),
            1)
      << log.Text();
  // The warning reads "failed; the next", so it does not contain "failed. exit status 1" and only
  // the debug lines of the second and third call are counted.
  EXPECT_EQ(log.Count("systemd units: systemctl list-units failed. exit status 1"), 2);
  EXPECT_EQ(log.Count("INFO", "systemd units: systemctl list-units works again"), 1);
  // Counts warnings of any text, so a second one with other wording would be noticed too.
  EXPECT_EQ(log.CountLevel("WARN"), 1);
}

TEST(SystemdUnitsInputTest, ProgramNotInPathEndsTheInput) {
  testsupport::LogCapture log(kLogger, "debug");
  // With only a directory that does not exist to search, the real runner's lookup fails even on a
  // machine that has systemctl.
  testsupport::ScopedEnv path("PATH", "/nonexistent");
  auto in = NewInput("systemctl", 0s, {}, 60s, nullptr);
  ASSERT_TRUE(in);
  Context ctx;
  auto ev = (*in)->Next(ctx);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(core::Is(ev.error(), ErrExhausted));
  EXPECT_EQ(log.Count("WARN",
                      "systemd units: systemctl not found, so the failed units are not reported; set "
                      "[input.systemd_units] disabled = true to silence this"),
            1)
      << log.Text();
}

// Lets the real runner start a shell script in place of systemctl. GoogleTest makes a new fixture
// object for each test, so each has a dir_ of its own.
class FixtureSystemctlTest : public ::testing::Test {
 protected:
  // Writes an executable script and answers its full path. The path is the same for each call
  // within a test, so a second call puts another body behind the same command.
  std::string Script(const std::string& body) {
    auto p = dir_.Write("bin/systemctl", "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  testsupport::TempDir dir_;
};

TEST_F(FixtureSystemctlTest, ListingEnvironmentAndArguments) {
  const std::string env = (dir_.path() / "env").string();
  // The script notes its environment and arguments in a file, then prints a listing.
  // "${SYSTEMD_PAGER-unset}" gives "unset" only for a variable that is not set, so "[]" proves it
  // is set and empty. The doubled backslashes leave octal escapes for the shell's printf: 342 227
  // 217 are the bytes E2 97 8F of the black circle.
  const std::string script = Script(
      "printf 'COLORS=%s PAGER=[%s] URLIFY=%s HOME=%s ARGS=%s\\n' \"$SYSTEMD_COLORS\" \"${SYSTEMD_PAGER-unset}\" "
      "\"$SYSTEMD_URLIFY\" \"$HOME\" \"$*\" > " + env +
      "\nprintf '\\342\\227\\217 foo.service loaded failed failed Foo daemon\\n* bar.service loaded failed failed\\n'\n");
  // Not one of the variables the runner adds, so finding it in the file shows that the agent's own
  // environment is passed on.
  testsupport::ScopedEnv home("HOME", "/home/agent");
  // Found through PATH by its name.
  testsupport::ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  auto in = NewInput("systemctl", 5s, {}, 60s, nullptr);
  ASSERT_TRUE(in);
  Context ctx;
  auto ev = (*in)->Next(ctx);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(message(**ev),
            R"({"failed":2,"units":[{"unit":"foo.service","load":"loaded","active":"failed","sub":"failed","description":"Foo daemon"},)"
            R"({"unit":"bar.service","load":"loaded","active":"failed","sub":"failed","description":""}]})");
  // Read only after Next has returned, when the script has finished writing.
  std::ifstream f(env);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line,
            "COLORS=0 PAGER=[] URLIFY=0 HOME=/home/agent ARGS=list-units --state=failed --all --no-legend --no-pager "
            "--plain --full");
  (void)script;
}

// Calls runSystemctl directly to see the bare error text. Standard output of a failed run is left
// out of it, and standard error loses its outer blanks.
TEST_F(FixtureSystemctlTest, FailedRunJoinsStandardError) {
  const std::string script = Script("echo 'partial output'\necho '  Failed to connect to bus: Host is down  ' >&2\nexit 1\n");
  auto out = runSystemctl(core::Background(), commandLine(script));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "exit status 1\nFailed to connect to bus: Host is down");
  // With nothing on standard error the message is the exit status alone, without a trailing line
  // feed.
  const std::string quiet = Script("exit 3\n");
  out = runSystemctl(core::Background(), commandLine(quiet));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "exit status 3");
}

TEST_F(FixtureSystemctlTest, RunOutlivingTheTimeoutIsKilledAndCountsAsFailed) {
  testsupport::LogCapture log(kLogger, "debug");
  const std::string pidFile = (dir_.path() / "pid").string();
  // exec puts sleep in the place of the shell under the same process id, so the id in the file is
  // that of the process to be killed. Without it sleep would be a second process with an unknown
  // id.
  const std::string script = Script("echo $$ > " + pidFile + "\nexec sleep 30\n");
  // 200 ms against a sleep of 30 s: the run can end early only by being killed.
  auto in = NewInput(script, 200ms, {}, 60s, nullptr);
  ASSERT_TRUE(in);
  Context ctx;
  auto ev = (*in)->Next(ctx);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(core::Is(ev.error(), ErrNoData));
  EXPECT_EQ(log.Count("list-units failed; the next failures log at debug. signal: killed"), 1) << log.Text();
  std::ifstream f(pidFile);
  pid_t pid = 0;
  f >> pid;
  // The id stays 0 if the script wrote nothing, and kill with 0 would address this test's own
  // process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
  // still does, so a failing call shows more than the kill.
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
}

// A name with a "/" is not searched in PATH. The file's absence therefore counts as an ordinary
// failed run, answered with ErrNoData, and the input can recover.
TEST_F(FixtureSystemctlTest, MissingAbsolutePathIsARunFailureNotNotFound) {
  testsupport::LogCapture log(kLogger, "debug");
  const std::string missing = (dir_.path() / "bin" / "systemctl").string();
  auto in = NewInput(missing, 5s, {}, 60s, nullptr);
  ASSERT_TRUE(in);
  Context ctx;
  for (int i = 0; i < 2; i++) {
    auto ev = (*in)->Next(ctx);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(core::Is(ev.error(), ErrNoData));
  }
  // Creates the file at the path that was missing. The same input then succeeds on its third call,
  // and the script's empty output makes a report of zero units.
  Script("exit 0\n");
  auto ev = (*in)->Next(ctx);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(message(**ev), R"({"failed":0,"units":null})");
  const std::string prefix = "systemd units: " + missing + " list-units failed";
  // The three calls leave one line each: a warning for the first failure, a debug line for the
  // second and an info line for the recovery.
  EXPECT_EQ(log.Count("WARN", prefix + "; the next failures log at debug. " + missing + ": no such file or directory"),
            1)
      << log.Text();
  EXPECT_EQ(log.Count("DEBUG", prefix + ". " + missing + ": no such file or directory"), 1);
  EXPECT_EQ(log.Count("INFO", "systemd units: " + missing + " list-units works again"), 1);
  // Makes sure the branch that ends the input, whose warning says "not found", was not taken.
  EXPECT_EQ(log.Count("not found"), 0);
}

// This machine's own systemctl: where systemd is not process 1, its error
// text is joined into the warning; where it is, its listing parses.
TEST(RealSystemctlTest, ListsOrExplains) {
  if (!core::childproc::LookPath("systemctl")) GTEST_SKIP() << "no systemctl on this machine";
  testsupport::LogCapture log(kLogger, "debug");
  auto in = NewInput("systemctl", 10s, {}, 60s, nullptr);
  ASSERT_TRUE(in);
  Context ctx;
  auto ev = (*in)->Next(ctx);
  std::string comm;
  // Process 1's name decides which outcome to expect. If the file cannot be read, comm stays empty
  // and the failure branch applies.
  std::ifstream("/proc/1/comm") >> comm;
  if (comm == "systemd") {
    ASSERT_TRUE(ev) << ev.error().Message();
    // rfind from position 0 can match only at the start, so this is a prefix test; the number of
    // failed units depends on the machine.
    EXPECT_EQ(message(**ev).rfind("{\"failed\":", 0), 0u);
  } else {
    ASSERT_FALSE(ev);
    EXPECT_TRUE(core::Is(ev.error(), ErrNoData));
    const std::string text = log.Text();
    // The search text ends in a backslash and an "n", as the log writes a line feed, so it also
    // proves that standard error was joined after the status.
    EXPECT_NE(text.find("systemd units: systemctl list-units failed; the next failures log at debug. exit status 1\\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("System has not been booted with systemd"), std::string::npos) << text;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::systemdunits
