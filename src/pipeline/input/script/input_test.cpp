// The scripted input: options, schedule, output shapes, environment and
// reports, with the run replaced where the shape of an outcome matters and
// the real script-runner child where the script itself matters.
#include "pipeline/input/script/input.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::script {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The log name every LogCapture below is opened with, so that their counts look at this input's
// log.
constexpr const char* kLog = "quorvand/pipeline/input/script";

// A valid configuration with no user, root or start delay; each test changes only the option it is
// about. Version, Environment and HostRoot hold fixed values because the environment tests compare
// them literally.
Options Base(std::string format = "lines") {
  Options o;
  o.Name = "t";
  o.Command = "/usr/bin/env";
  o.Interval = 10s;
  o.Format = std::move(format);
  o.Version = "1.2.3";
  o.Environment = "linux";
  o.HostRoot = "/rootfs";
  return o;
}

// An input whose runs answer with `outcome` and record their spec.
struct Fake {
  // The hooks built by Make capture this object and point at its clock, so a Fake must outlive the
  // input it made. The outcome is read afresh at each run, which lets a test change it between two
  // calls of Next.
  core::FakeClock clock;
  Outcome outcome;
  Spec spec;
  int runs = 0;
  // Accepts any command and returns it unchanged, so the trust check does not depend on the files
  // of the test host.
  std::function<core::Result<std::string>(const std::string&, const std::string&)> check =
      [](const std::string&, const std::string& c) -> core::Result<std::string> { return c; };

  std::shared_ptr<Input> Make(Options o) {
    Hooks h;
    h.clock = &clock;
    h.argv = {"runner"};
    // Pretends to be root, so that tests with a User or Root get past the privilege check whatever
    // account runs them.
    h.euid = [] { return 0u; };
    // Goes through the member rather than copying it, so a check assigned after Make is used as
    // well.
    h.check = [this](const std::string& r, const std::string& c) { return check(r, c); };
    h.run = [this](const core::Context&, const std::vector<std::string>&, const Spec& s, core::Duration,
                   int64_t) {
      // Overwritten by each run: a test sees the spec of the latest one.
      spec = s;
      runs++;
      return outcome;
    };
    auto in = NewInput(std::move(o), h);
    EXPECT_TRUE(in) << in.error().Message();
    auto conf = (*in)->Initialize(Context());
    EXPECT_TRUE(conf);
    return *in;
  }
};

// Calls Next until it returns an error and gives back the messages in order. ErrNoData is the one
// expected end; another error fails the test but still leaves the loop, so a broken input cannot
// hang it. Since the fake clock stands still meanwhile, one Drain covers at most the run that is
// due now.
std::vector<std::string> Drain(Input& in, const Context& ctx = Context()) {
  std::vector<std::string> got;
  for (;;) {
    auto ev = in.Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
      return got;
    }
    got.emplace_back((*ev)->Message.view());
  }
}

// A complete run that exited well. The nested status keeps its defaults; tests of failures fill it
// in themselves.
Outcome Ok(std::string out) {
  Outcome o;
  o.result = "ok";
  o.started = true;
  o.stdout_ = std::move(out);
  return o;
}

// These mistakes are refused by NewInput itself, before Initialize. The third case shows that the
// format is matched by case: "Event" is not "event".
TEST(ScriptInput, NewInputRefuses) {
  struct Case {
    Options o;
    std::string err;
  };
  Options zero = Base(), rel = Base(), caps = Base();
  zero.Interval = 0s;
  rel.Command = "bin/x";
  caps.Format = "Event";
  for (const auto& c : std::vector<Case>{{zero, "script: Interval must be positive"},
                                        {rel, "script: Command \"bin/x\" must be an absolute path"},
                                        {caps, "script: unknown Format \"Event\""}}) {
    auto in = NewInput(c.o);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), c.err);
  }
}

// A tenth of 5s is 0.5s and is raised to 1s; 120s gives 12s as it is; a tenth of 1h is 360s and is
// lowered to 30s. Polling and MaxPolling are equal, so the pause has no room to grow.
TEST(ScriptInput, PollingIsATenthOfTheIntervalWithinOneAndThirtySecondsAndReadingDoesNotPause) {
  for (auto [interval, polling] : std::vector<std::pair<core::Duration, core::Duration>>{
           {1s, 1s}, {5s, 1s}, {120s, 12s}, {1h, 30s}}) {
    Options o = Base();
    o.Interval = interval;
    Hooks h;
    // Only Initialize is called here, so this command line is never started.
    h.argv = {"x"};
    auto in = NewInput(o, h);
    ASSERT_TRUE(in);
    auto conf = (*in)->Initialize(Context());
    ASSERT_TRUE(conf);
    EXPECT_EQ((*conf)->Polling, polling);
    EXPECT_EQ((*conf)->MaxPolling, polling);
    EXPECT_EQ((*conf)->Streaming, StreamingContinues);
  }
}

// With a delay and an interval of 10s each, nothing runs at 0s or 9s, the first run comes at 10s,
// and at 19s the second is not yet due.
TEST(ScriptInput, ScheduleFollowsStartDelayAndInterval) {
  Fake f;
  f.outcome = Ok("");
  Options o = Base();
  o.StartDelay = 10s;
  auto in = f.Make(o);
  Drain(*in);
  EXPECT_EQ(f.runs, 0);
  f.clock.Advance(9s);
  Drain(*in);
  EXPECT_EQ(f.runs, 0);
  f.clock.Advance(1s);
  Drain(*in);
  EXPECT_EQ(f.runs, 1);
  f.clock.Advance(9s);
  Drain(*in);
  EXPECT_EQ(f.runs, 1);
  // A wall-clock step forward (a suspended host) makes the run due.
  f.clock.Set(f.clock.Now() + 2s);
  // The clock now stands at 21s, past the second run's due time of 20s.
  Drain(*in);
  EXPECT_EQ(f.runs, 2);
}

TEST(ScriptInput, ZeroStartDelayRunsAtTheFirstCall) {
  Fake f;
  f.outcome = Ok("x\n");
  auto in = f.Make(Base());
  // One run gives one event and then ErrNoData: the second call of Next inside Drain does not run
  // the script again before its interval is over.
  EXPECT_EQ(Drain(*in), std::vector<std::string>{"x"});
  EXPECT_EQ(f.runs, 1);
}

TEST(ScriptInput, StoppingPipelineStartsNoRun) {
  Fake f;
  f.outcome = Ok("x\n");
  auto in = f.Make(Base());
  Context ctx;
  // Only the flag is set and the context is not cancelled, so a due run has to be held back by the
  // flag alone.
  ctx.Stopping = true;
  Drain(*in, ctx);
  EXPECT_EQ(f.runs, 0);
}

struct ShapeCase {
  std::string name, format, out;
  // Marks the output as incomplete, as a run stopped at its output limit leaves it.
  bool cut;
  std::vector<std::string> events;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, OutputBecomesEvents) {
  const auto& c = GetParam();
  Fake f;
  f.outcome = Ok(c.out);
  // Result and cut are set together because Run also reports an oversize run with both.
  if (c.cut) {
    f.outcome.result = "oversize";
    f.outcome.cut = true;
  }
  auto in = f.Make(Base(c.format));
  EXPECT_EQ(Drain(*in), c.events);
}

// In "lines", a CR before the LF is removed, blank lines give no event, and a last line without LF
// counts only when the run was not cut: "b" is kept, "part" may be half a line and is dropped. In
// "event", the line end at the tail goes but inner ones stay, output of line ends alone gives
// nothing, and a cut output is dropped whole, even if it ends in LF.
INSTANTIATE_TEST_SUITE_P(
    ScriptInput, Shapes,
    ::testing::Values(ShapeCase{"lines_blank", "lines", "a\r\n\r\n\nb", false, {"a", "b"}},
                      ShapeCase{"lines_cut_mid_line", "lines", "a\nb\npart", true, {"a", "b"}},
                      ShapeCase{"lines_cut_without_lf", "lines", "part", true, {}},
                      ShapeCase{"event_only_lf", "event", "\n\n", false, {}},
                      ShapeCase{"event_crlf", "event", "x\r\n", false, {"x"}},
                      ShapeCase{"event_multi_line", "event", "a\nb\n", false, {"a\nb"}},
                      ShapeCase{"event_cut", "event", "a\nb\n", true, {}}),
    [](const auto& info) { return info.param.name; });

TEST(ScriptInput, EventCarriesTimeFieldsAndAnnotations) {
  Fake f;
  f.outcome = Ok("x");
  auto in = f.Make(Base("event"));
  auto ev = in->Next(Context());
  ASSERT_TRUE(ev);
  // With no annotations configured, the source is the command and the type is the input's name.
  EXPECT_EQ((*ev)->Annotations.Source, "/usr/bin/env");
  EXPECT_EQ((*ev)->Annotations.Type, "t");
  // The fake clock does not move during a run, so this holds whether the time is taken before or
  // after it.
  EXPECT_EQ((*ev)->Time, std::chrono::time_point_cast<std::chrono::nanoseconds>(f.clock.Now()));
  ASSERT_TRUE((*ev)->EventFields);
}

// PATH and HOME are already in the list and keep their places with the new values. NEW is not, so
// it goes to the end, once, and the later "NEW=2" wins over "NEW=1".
TEST(ScriptInput, EnvironmentReplacesInPlaceAndAppends) {
  Fake f;
  f.outcome = Ok("");
  Options o = Base();
  o.Env = {"PATH=/p", "NEW=1", "HOME=/h", "NEW=2"};
  auto in = f.Make(o);
  Drain(*in);
  EXPECT_EQ(f.spec.env, (std::vector<std::string>{"PATH=/p", "LANG=C", "LC_ALL=C", "HOME=/h",
                                                   "QUORVAND_VERSION=1.2.3", "QUORVAND_ENVIRONMENT=linux",
                                                   "QUORVAND_HOST_ROOT=/rootfs", "QUORVAND_SCRIPT_NAME=t",
                                                   "QUORVAND_SCRIPT_INTERVAL=10", "NEW=2"}));
  EXPECT_EQ(f.spec.path, "/usr/bin/env");
  EXPECT_EQ(f.spec.dir, "/");
  // The grace is in nanoseconds, here 5s; Run adds 2s to it for its own wait.
  EXPECT_EQ(f.spec.grace, 5'000'000'000);
}

// Even "/" counts as a configured root, because the option is not empty. The variable stays in the
// list with an empty value, so index 6 is its usual place.
TEST(ScriptInput, HostRootIsEmptyUnderARoot) {
  Fake f;
  f.outcome = Ok("");
  Options o = Base();
  o.Root = "/";
  auto in = f.Make(o);
  Drain(*in);
  ASSERT_EQ(f.runs, 1);
  EXPECT_EQ(f.spec.env[6], "QUORVAND_HOST_ROOT=");
  EXPECT_EQ(f.spec.root, "/");
}

// Runs one and two fail alike: the first warns, the second logs at debug without the closing hint.
// The third succeeds and logs the recovery, which also resets the memory, so the same failure in
// the fourth run warns again.
TEST(ScriptInput, SameFailureWarnsOnceAndRecoveryIsLogged) {
  testsupport::LogCapture log(kLog, "debug");
  Fake f;
  Outcome failed;
  failed.result = "failed";
  failed.started = true;
  failed.status.started = true;
  failed.status.exit = 3;
  failed.stderr_ = "boom";
  f.outcome = failed;
  auto in = f.Make(Base());
  std::string msg = "script t: /usr/bin/env exited with status 3; standard error: \"boom\"";
  // Advances by exactly the interval, so each step performs one run.
  auto step = [&] {
    Drain(*in);
    f.clock.Advance(10s);
  };
  step();
  step();
  EXPECT_EQ(log.Count("WARN", msg + "; the next runs that end the same way log at debug"), 1);
  EXPECT_EQ(log.Count("DEBUG", msg), 1);
  f.outcome = Ok("");
  step();
  EXPECT_EQ(log.Count("INFO", "script t: /usr/bin/env runs again"), 1);
  f.outcome = failed;
  step();
  EXPECT_EQ(log.Count("WARN", msg + "; the next runs that end the same way log at debug"), 2);
}

TEST(ScriptInput, RefusedAndSetupAreDescribed) {
  testsupport::LogCapture log(kLog, "debug");
  Fake f;
  f.check = [](const std::string&, const std::string&) -> core::Result<std::string> {
    // The mode is rendered in the message: a regular file with 0775 reads as -rwxrwxr-x.
    return core::Fail(Refused("/usr/bin/env", S_IFREG | 0775, 0, "is writable by its group or by others"));
  };
  Options o = Base();
  auto in = f.Make(o);
  Drain(*in);
  EXPECT_EQ(f.runs, 0);
  EXPECT_EQ(log.Count("WARN",
                      "script t: refused to run /usr/bin/env: /usr/bin/env (-rwxrwxr-x, owner uid 0) is writable by "
                      "its group or by others; the next runs that end the same way log at debug"),
            1);

  // Here the trust check passes and resolving the user fails. That is worded as "cannot run" with
  // the retry interval, unlike a refusal, and again no run is started.
  Fake g;
  Options bad = Base();
  bad.User = "no-such-user-here";
  bad.Name = "u";
  auto in2 = g.Make(bad);
  Drain(*in2);
  EXPECT_EQ(g.runs, 0);
  EXPECT_EQ(log.Count("WARN",
                      "script u: cannot run /usr/bin/env: user \"no-such-user-here\": no such user in /etc/passwd; "
                      "trying again every 10s; the next runs that end the same way log at debug"),
            1);
}

TEST(ScriptInput, StoppedWithItsPipelineIsNoWarning) {
  testsupport::LogCapture log(kLog, "debug");
  auto cancel = core::WithCancel(core::Background());
  Context ctx(cancel);
  core::FakeClock clock;
  Hooks h;
  h.clock = &clock;
  h.argv = {"runner"};
  h.euid = [] { return 0u; };
  h.check = [](const std::string&, const std::string& c) -> core::Result<std::string> { return c; };
  // The pipeline ends while the run is in progress.
  h.run = [&](const core::Context&, const std::vector<std::string>&, const Spec&, core::Duration, int64_t) {
    // Cancels the context that Next was given, so by the time the outcome comes back the pipeline
    // is already ending. That is what separates this "killed" from one that deserves a warning.
    cancel.Cancel();
    Outcome o;
    o.result = "killed";
    o.cut = true;
    return o;
  };
  auto in = NewInput(Base(), h);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Initialize(Context()));
  // The killed run gives no event, so Next returns an error.
  EXPECT_FALSE((*in)->Next(ctx));
  EXPECT_EQ(log.Count("INFO", "script t: /usr/bin/env was stopped with its pipeline"), 1);
  EXPECT_EQ(log.CountLevel("WARN"), 0);
}

// Inspect takes no hooks, so this uses the host's real files. Without a user the account stays
// empty; "0:0" is accepted as a numeric uid and gid.
TEST(ScriptInput, InspectRunsTheChecksWithoutRunning) {
  auto ok = Inspect("", "/usr/bin/env", "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first, "/usr/bin/env");
  EXPECT_FALSE(ok->second);

  // A regular file as root: it exists, so the error is about its kind and not about a failed stat.
  auto notDir = Inspect("/etc/passwd", "/bin/true", "");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "root /etc/passwd is not a directory");

  auto missing = Inspect("/nonexistent-root", "/bin/true", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "root: stat /nonexistent-root: no such file or directory");

  auto user = Inspect("", "/usr/bin/env", "0:0");
  ASSERT_TRUE(user) << user.error().Message();
  ASSERT_TRUE(user->second);
  EXPECT_EQ(user->second->uid, 0u);
  EXPECT_EQ(user->second->gid, 0u);
}

TEST(ScriptInput, UserOrRootNeedsRoot) {
  Fake f;
  testsupport::LogCapture log(kLog, "debug");
  Options o = Base();
  o.User = "nobody";
  Hooks h;
  h.clock = &f.clock;
  h.argv = {"runner"};
  // Any uid but 0 will do; the message must name the one returned here.
  h.euid = [] { return 1000u; };
  int runs = 0;
  h.run = [&](const core::Context&, const std::vector<std::string>&, const Spec&, core::Duration, int64_t) {
    runs++;
    return Outcome{};
  };
  auto in = NewInput(o, h);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Initialize(Context()));
  Drain(**in);
  // The attempt ends before the run hook, and the failure is reported in the log rather than by
  // NewInput or Initialize.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(log.Count("WARN",
                      "script t: cannot run /usr/bin/env: user and root need quorvand to run as root, and it runs as "
                      "uid 1000; trying again every 10s; the next runs that end the same way log at debug"),
            1);
}

// env prints the environment it was given, one variable per line, so the events are exactly what
// reached the script. Anything leaking in from the test process or added by the runner would show
// up as an extra entry.
TEST(ScriptInput, ScriptSeesExactlyTheNineVariables) {
  // The real runner child and the real trust check over /usr/bin/env.
  Options o = Base();
  Hooks h;
  h.argv = {QUORVAND_BINARY, "script-runner"};
  auto in = NewInput(o, h);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Initialize(Context()));
  auto got = Drain(**in);
  // Sorted because this test is about the set of variables; their order is checked on the spec
  // above.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"HOME=/root", "LANG=C", "LC_ALL=C",
                                           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "QUORVAND_ENVIRONMENT=linux", "QUORVAND_HOST_ROOT=/rootfs",
                                           "QUORVAND_SCRIPT_INTERVAL=10", "QUORVAND_SCRIPT_NAME=t",
                                           "QUORVAND_VERSION=1.2.3"}));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::script
