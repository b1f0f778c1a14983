// The script-runner child, run as the daemon will run it: the real quorvand
// executable through the child runner, the spec on standard input, the
// status read from the pipe that is its descriptor 3.
#include "pipeline/input/script/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/childproc/childproc.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::script {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

struct ScriptRun {
  std::mutex mu;
  std::string out, err, status;
  core::childproc::ExitStatus exit;

  std::string Out() {
    std::lock_guard lk(mu);
    return out;
  }

  // Starts script-runner with spec; `during` runs while it is running.
  void Go(const std::string& spec, const core::Context& ctx = core::Background(),
          const std::function<void()>& during = {}, core::Duration waitDelay = 5s) {
    int sp[2];
    ASSERT_EQ(::pipe2(sp, O_CLOEXEC), 0);
    core::childproc::Options o;
    o.Path = QUORVAND_BINARY;
    o.Args = {"script-runner"};
    o.Env = std::vector<std::string>{};
    o.Stdin = core::childproc::Stdio::Bytes(spec + "\n");
    o.Stdout = core::childproc::Stdio::Sink([this](std::string_view b) {
      std::lock_guard lk(mu);
      out.append(b);
    });
    o.Stderr = core::childproc::Stdio::Sink([this](std::string_view b) {
      std::lock_guard lk(mu);
      err.append(b);
    });
    o.ExtraFds = {sp[1]};
    o.NewProcessGroup = true;
    o.ParentDeathSignal = SIGKILL;
    o.WaitDelay = waitDelay;
    auto c = core::childproc::Start(ctx, std::move(o));
    ::close(sp[1]);
    ASSERT_TRUE(c) << c.error().Message();
    std::jthread reader([&, fd = sp[0]] {
      char buf[65536];
      ssize_t n;
      while (status.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) status.append(buf, n);
    });
    if (during) during();
    auto st = (*c)->Wait();
    ASSERT_TRUE(st);
    exit = *st;
    reader.join();
    ::close(sp[0]);
  }

  bool WaitForOut(const std::string& text) {
    for (int i = 0; i < 6000; i++) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

std::string shSpec(const std::string& script, const std::string& extra = "") {
  std::string esc;
  for (char c : script) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  return "{\"path\":\"/bin/sh\",\"args\":[\"-c\",\"" + esc + "\"],\"env\":[\"PATH=/usr/bin:/bin\"],\"dir\":\"/\"" +
         extra + ",\"grace\":200000000}";
}

TEST(ScriptRunnerTest, WithoutStatusDescriptorFails) {
  testsupport::RunOptions opts;
  opts.input = "{}\n";
  // Descriptor 3 may be open in whatever runs the tests (ctest, CI): close
  // it for the child so that it really has no status descriptor.
  auto r = testsupport::Run({"/bin/sh", "-c", "exec \"$0\" script-runner 3>&-", QUORVAND_BINARY}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorvand script-runner: script-runner: no status descriptor\n"), std::string::npos) << r.err;
}

TEST(ScriptRunnerTest, ExitStatusAndOutputReachTheDaemon) {
  ScriptRun r;
  r.Go(shSpec("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.status, "{\"started\":true,\"exit\":3}\n");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_FALSE(r.exit.heldOpen);
}

TEST(ScriptRunnerTest, BackgroundProcessInTheGroupIsKilledWhenTheScriptExits) {
  testsupport::TempDir tmp;
  auto pidFile = (tmp.path() / "pid").string();
  ScriptRun r;
  r.Go(shSpec("sleep 60 & echo $! > " + pidFile + "; exit 0"));
  EXPECT_EQ(r.status, "{\"started\":true,\"exit\":0}\n");
  EXPECT_FALSE(r.exit.heldOpen);
  std::ifstream f(pidFile);
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and collected
}

TEST(ScriptRunnerTest, ScriptIgnoringTermIsKilledAfterTheGrace) {
  ScriptRun r;
  auto ctx = core::WithCancel(core::Background());
  r.Go(shSpec("trap '' TERM; echo ready; sleep 60"), ctx, [&] {
    ASSERT_TRUE(r.WaitForOut("ready"));
    ctx.Cancel();
  });
  EXPECT_EQ(r.status, "{\"started\":true,\"exit\":-1,\"signal\":\"killed\",\"terminated\":true}\n");
  EXPECT_EQ(r.exit.code, 0);
}

// Processes that left the script's group (setsid) and ignore SIGTERM, with
// a child of their own, are ended with the run: when the script exits, and
// when the run is stopped while the script still runs.
TEST(ScriptRunnerTest, DescendantsThatLeftTheGroupEndWithTheRun) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "script exits");
    testsupport::TempDir tmp;
    auto pids = (tmp.path() / "pids").string();
    const std::string script =
        "setsid sh -c 'trap \"\" TERM; echo $$ >> " + pids + "; (trap \"\" TERM; exec sleep 100000) & echo $! >> " +
        pids + "; exec sleep 100000' 3>&- & while [ \"$(wc -l < " + pids + " 2>/dev/null)\" != 2 ]; do sleep 0.01; " +
        "done; echo ready" + (stop ? "; sleep 60" : "");
    ScriptRun r;
    auto ctx = core::WithCancel(core::Background());
    r.Go(shSpec(script), ctx, [&] {
      if (!stop) return;
      ASSERT_TRUE(r.WaitForOut("ready"));
      ctx.Cancel();
    });
    EXPECT_EQ(r.exit.code, 0) << r.err;  // the runner ended by itself, within the daemon's wait
    EXPECT_FALSE(r.exit.heldOpen);
    if (stop) {
      EXPECT_NE(r.status.find("\"terminated\":true"), std::string::npos) << r.status;
    } else {
      EXPECT_EQ(r.status, "{\"started\":true,\"exit\":0}\n");
    }
    std::ifstream f(pids);
    std::vector<pid_t> left;
    for (pid_t pid = 0; f >> pid;) left.push_back(pid);
    ASSERT_EQ(left.size(), 2u);
    for (pid_t pid : left) {
      EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived the run";
      ::kill(pid, SIGKILL);
    }
  }
}

TEST(ScriptRunnerTest, IdentityNeedsBothUidAndGid) {
  ScriptRun keep;
  keep.Go(shSpec("id -u; id -g", ",\"uid\":65534"));
  EXPECT_EQ(keep.status, "{\"started\":true,\"exit\":0}\n");
  EXPECT_EQ(keep.out, std::to_string(::getuid()) + "\n" + std::to_string(::getgid()) + "\n");

  ScriptRun nobody;
  nobody.Go(shSpec("id -u; id -g; id -G", ",\"uid\":65534,\"gid\":65534"));
  EXPECT_EQ(nobody.status, "{\"started\":true,\"exit\":0}\n");
  EXPECT_EQ(nobody.out, "65534\n65534\n65534\n");  // no supplementary groups
}

TEST(ScriptRunnerTest, RunsInsideTheGivenRoot) {
  testsupport::TempDir tmp;
  auto root = tmp.path() / "root";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file("/bin/busybox", root / "bin/busybox");
  ScriptRun r;
  r.Go("{\"path\":\"/bin/busybox\",\"args\":[\"sh\",\"-c\",\"echo inside; busybox ls /\"],\"env\":[\"PATH=/bin\"],"
       "\"dir\":\"/bin\",\"uid\":65534,\"gid\":65534,\"root\":\"" +
       root.string() + "\",\"grace\":1000000000}");
  EXPECT_EQ(r.status, "{\"started\":true,\"exit\":0}\n") << r.err;
  EXPECT_EQ(r.out, "inside\nbin\n");
}

// Disabled: this run does not end yet (the daemon side's writer of the
// spec's remaining bytes is still under investigation).
// The status reader of Go stops at 64 KiB as the daemon's does: a status
// that quoted the oversized input would leave the child blocked.
TEST(ScriptRunnerTest, SpecOverTheLimitIsNotStarted) {
  ScriptRun r;
  r.Go("{\"path\":\"/bin/true\",\"args\":[\"" + std::string(kMaxSpecSize, 'x') + "\"]}");
  EXPECT_EQ(r.status, "{\"started\":false,\"exit\":0,\"error\":\"read the spec: the spec is larger than 4194304 bytes\"}\n");
  EXPECT_EQ(r.exit.code, 0);
}

TEST(ScriptRunnerTest, SpecFarOverTheLimitDoesNotStallEitherSide) {
  ScriptRun r;
  r.Go("{\"path\":\"/bin/true\",\"args\":[\"" + std::string(3 * kMaxSpecSize, 'x') + "\"]}");
  EXPECT_EQ(r.status, "{\"started\":false,\"exit\":0,\"error\":\"read the spec: the spec is larger than 4194304 bytes\"}\n");
  EXPECT_EQ(r.exit.code, 0);
}

TEST(ScriptRunnerTest, SpecFillingTheLimitExactlyIsRead) {
  std::string head = "{\"path\":\"/bin/true\"";
  std::string tail = ",\"env\":[],\"dir\":\"/\",\"grace\":1}";
  ScriptRun r;
  // White space inside the object fills it (an argument that long could not
  // be executed); Go appends the line feed: spec and line feed are exactly
  // the limit.
  r.Go(head + std::string(kMaxSpecSize - head.size() - tail.size() - 1, ' ') + tail);
  EXPECT_EQ(r.status, "{\"started\":true,\"exit\":0}\n");
}

// A decoding error that quotes a long token is cut so that the status
// stays within what the daemon reads.
TEST(ScriptRunnerTest, LongDecodingErrorIsCut) {
  ScriptRun r;
  r.Go("{\"path\":\"" + std::string(1 << 20, 'y'));
  ASSERT_LT(r.status.size(), 65536u);
  EXPECT_EQ(r.status.rfind("{\"started\":false,\"exit\":0,\"error\":\"read the spec: ", 0), 0u) << r.status.substr(0, 200);
  EXPECT_EQ(r.status.substr(r.status.size() - 3), "\"}\n");
}

TEST(ScriptRunnerTest, MissingProgramIsNotStarted) {
  ScriptRun r;
  r.Go("{\"path\":\"/nonexistent\",\"env\":[],\"dir\":\"/\",\"grace\":1}");
  EXPECT_EQ(r.status,
            "{\"started\":false,\"exit\":0,\"error\":\"start /nonexistent: fork/exec /nonexistent: no such file or "
            "directory\"}\n");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::script
