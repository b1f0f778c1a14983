// One script run through the real script-runner child of the agent's own
// executable, as the scripted input makes it.
#include "pipeline/input/script/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace quorvand::pipeline::input::script {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

const std::vector<std::string> kArgv = {QUORVAND_BINARY, "script-runner"};

Spec Sh(const std::string& script, int64_t grace = 200'000'000) {
  Spec s;
  s.path = "/bin/sh";
  s.args = {"-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  s.dir = "/";
  s.grace = grace;
  return s;
}

TEST(ScriptRun, EncodeSpecOmitsWhatIsAbsent) {
  Spec s;
  s.path = "/x";
  s.dir = "/";
  s.grace = 5;
  EXPECT_EQ(EncodeSpec(s), "{\"path\":\"/x\",\"env\":[],\"dir\":\"/\",\"grace\":5}\n");
  s.args = {"a"};
  s.env = {"A=1"};
  s.uid = 1;
  s.gid = 2;
  s.root = "/r";
  EXPECT_EQ(EncodeSpec(s),
            "{\"path\":\"/x\",\"args\":[\"a\"],\"env\":[\"A=1\"],\"dir\":\"/\",\"uid\":1,\"gid\":2,\"root\":\"/r\","
            "\"grace\":5}\n");
}

TEST(ScriptRun, OkAndFailed) {
  auto ok = script::Run(core::Background(), kArgv, Sh("echo out; echo '  err  ' >&2"), 30s, 1 << 20);
  EXPECT_EQ(ok.result, "ok");
  EXPECT_EQ(ok.stdout_, "out\n");
  EXPECT_EQ(ok.stderr_, "err");
  EXPECT_TRUE(ok.started);
  EXPECT_FALSE(ok.cut);
  EXPECT_FALSE(ok.heldOpen);

  auto failed = script::Run(core::Background(), kArgv, Sh("exit 3"), 30s, 1 << 20);
  EXPECT_EQ(failed.result, "failed");
  EXPECT_EQ(failed.status.exit, 3);
  EXPECT_FALSE(failed.cut);
}

TEST(ScriptRun, OutputPastTheLimitKeepsExactlyTheLimit) {
  auto o = script::Run(core::Background(), kArgv, Sh("head -c 2097152 /dev/zero; sleep 60"), 60s, 1048576);
  EXPECT_EQ(o.result, "oversize");
  EXPECT_EQ(o.stdout_.size(), 1048576u);
  EXPECT_TRUE(o.cut);
}

TEST(ScriptRun, StderrKeepsItsTail) {
  auto o = script::Run(core::Background(), kArgv, Sh("head -c 10000 /dev/zero | tr '\\0' a >&2; printf b >&2"), 30s, 1024);
  EXPECT_EQ(o.result, "ok");
  ASSERT_EQ(o.stderr_.size(), kStderrTail);
  EXPECT_EQ(o.stderr_.back(), 'b');
}

TEST(ScriptRun, ScriptIgnoringTermPastItsTimeout) {
  // The timeout starts before the runner child is executed; it has to leave
  // the shell time to install its trap even on a loaded machine, or TERM
  // lands first and the script dies of it instead of being killed.
  auto o = script::Run(core::Background(), kArgv, Sh("trap '' TERM; sleep 60"), 3s, 1024);
  EXPECT_EQ(o.result, "timeout");
  EXPECT_TRUE(o.status.terminated);
  EXPECT_EQ(o.status.signal, "killed");
  EXPECT_TRUE(o.cut);
}

TEST(ScriptRun, PipelineEndingMidRunIsKilled) {
  testsupport::TempDir tmp;
  auto ready = tmp.path() / "ready";
  auto ctx = core::WithCancel(core::Background());
  std::jthread cancel([&] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); i++) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto o = script::Run(ctx, kArgv, Sh("touch " + ready.string() + "; sleep 60"), 60s, 1024);
  EXPECT_EQ(o.result, "killed");
  EXPECT_TRUE(o.status.terminated);
  EXPECT_TRUE(o.cut);
}

TEST(ScriptRun, BackgroundHolderOutsideTheGroupIsHeldOpen) {
  testsupport::TempDir tmp;
  auto pidFile = (tmp.path() / "pid").string();
  // The runner ends whatever the script leaves behind, so an output held
  // open after the child exits comes from a process out of its reach: a
  // stand-in child leaves a sleeper of its own session holding standard
  // output (not the status pipe), then reports a clean exit.
  auto o = script::Run(core::Background(),
                       {"/bin/sh", "-c",
                        "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 4' 3>&- & while [ ! -s " + pidFile +
                            " ]; do sleep 0.01; done; echo done; printf '{\"started\":true,\"exit\":0}\\n' >&3"},
                       Sh("true"), 30s, 1024);
  EXPECT_EQ(o.result, "ok");
  EXPECT_TRUE(o.heldOpen);
  EXPECT_FALSE(o.cut);
  EXPECT_GE(o.elapsed, 2s);
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(ScriptRun, ASleeperThatLeftTheGroupEndsWithTheRun) {
  testsupport::TempDir tmp;
  auto pidFile = (tmp.path() / "pid").string();
  // setsid puts the sleeper into a session of its own, out of the group the
  // runner kills with the script, and it ignores SIGTERM: the runner ends
  // it all the same (SIGKILL after the grace), so nothing holds the output
  // and nothing of the run remains.
  auto o = script::Run(core::Background(), kArgv,
                       Sh("setsid sh -c 'trap \"\" TERM; echo $$ > " + pidFile + "; exec sleep 100000' & while [ ! -s " +
                          pidFile + " ]; do sleep 0.01; done; echo done"),
                       30s, 1024);
  EXPECT_EQ(o.result, "ok");
  EXPECT_FALSE(o.heldOpen);
  EXPECT_EQ(o.stdout_, "done\n");
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the sleeper outlived the run";
  ::kill(pid, SIGKILL);
}

TEST(ScriptRun, StatusOfWhiteSpaceOnlyIsKilled) {
  // A stand-in child that writes blanks as its status and exits 0.
  auto o = script::Run(core::Background(), {"/bin/sh", "-c", "printf '  \\n ' >&3"}, Sh("true"), 30s, 1024);
  EXPECT_EQ(o.result, "killed");
  EXPECT_FALSE(o.started);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "script-runner wrote no status");
}

TEST(ScriptRun, GarbledStatusIsKilled) {
  auto o = script::Run(core::Background(), {"/bin/sh", "-c", "printf '{\"started\":tru' >&3; exit 2"}, Sh("true"), 30s, 1024);
  EXPECT_EQ(o.result, "killed");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "exit status 2");
}

TEST(ScriptRun, SpecOverFourMiBIsSetup) {
  Spec s = Sh("true");
  s.env.push_back("BIG=" + std::string(4194304, 'x'));
  auto o = script::Run(core::Background(), kArgv, s, 30s, 1024);
  EXPECT_EQ(o.result, "setup");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message().rfind("read the spec: ", 0), 0u) << o.err->Message();
}

TEST(ScriptRun, MissingProgramIsSetup) {
  auto o = script::Run(core::Background(), kArgv, Sh("true"), 30s, 1024);
  EXPECT_EQ(o.result, "ok");
  Spec s = Sh("true");
  s.path = "/nonexistent/x";
  auto missing = script::Run(core::Background(), kArgv, s, 30s, 1024);
  EXPECT_EQ(missing.result, "setup");
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err->Message().find("start /nonexistent/x"), std::string::npos) << missing.err->Message();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::script
