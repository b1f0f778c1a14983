#include "core/childproc/childproc.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quorvand::core::childproc {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Runs /bin/sh -c script with a sink on standard output.
struct Sh {
  std::mutex mu;
  std::string out;
  Options opts(const std::string& script) {
    Options o;
    o.Path = "/bin/sh";
    o.Args = {"-c", script};
    o.Stdout = Stdio::Sink([this](std::string_view b) {
      std::lock_guard lk(mu);
      out.append(b);
    });
    return o;
  }
};

TEST(ChildprocTest, ExecutableIsThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_NE(exe->find("core_childproc_test"), std::string::npos);
}

TEST(ChildprocTest, ChildHasOnlyStandardAndExtraDescriptorsAndEmptyMask) {
  // A descriptor the parent holds without close-on-exec must not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  int extra[2];
  ASSERT_EQ(::pipe(extra), 0);
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&block, s);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  std::signal(SIGUSR1, SIG_IGN);
  Sh sh;
  // The shell reads its own status with builtins only, and lists its
  // descriptors with one plain command: around a fork the shell blocks every
  // signal for a moment, and while it sets up a pipeline it holds the pipes'
  // descriptors, so a command reading its status or descriptors then could
  // see those instead of what it was started with.
  auto o = sh.opts(
      "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done </proc/$$/status; "
      "echo descriptors:; ls /proc/$$/fd");
  o.ExtraFds = {extra[1]};
  auto c = Start(Background(), std::move(o));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGUSR1, SIG_DFL);
  ::close(extra[1]);
  ASSERT_TRUE(c) << c.error().Message();
  auto st = (*c)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_NE(sh.out.find("SigBlk:\t0000000000000000"), std::string::npos) << sh.out;
  EXPECT_NE(sh.out.find("SigIgn:\t0000000000000000"), std::string::npos) << sh.out;
  const auto fds = sh.out.find("descriptors:\n");
  ASSERT_NE(fds, std::string::npos) << sh.out;
  EXPECT_EQ(sh.out.substr(fds + 13), "0\n1\n2\n3\n") << sh.out;
  ::close(extra[0]);
  ::close(leak);
}

TEST(ChildprocTest, BytesInAndPipesOut) {
  Options o;
  o.Path = "/bin/cat";
  o.Stdin = Stdio::Bytes("hello\n");
  o.Stdout = Stdio::Pipe();
  auto c = Start(Background(), std::move(o));
  ASSERT_TRUE(c);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read((*c)->StdoutFd(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "hello\n");
  auto st = (*c)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_FALSE(st->heldOpen);
}

// Signal reaches a running child from another thread while the owner
// waits, and does nothing once the child was reaped.
TEST(ChildprocTest, SignalFromAnotherThreadWhileWaiting) {
  Options o;
  o.Path = "/bin/sh";
  o.Args = {"-c", "read x"};
  o.Stdin = Stdio::Pipe();
  auto c = Start(Background(), std::move(o));
  ASSERT_TRUE(c);
  Child& child = **c;
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    child.Signal(SIGTERM);
  });
  auto st = child.Wait();
  other.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  child.Signal(SIGKILL);  // reaped: nothing is sent
}

// A child that exits without reading its input closes the pipe under the
// writer; the daemon must see EPIPE there, not die of SIGPIPE.
TEST(ChildprocTest, ChildNotReadingItsBytesDoesNotRaiseSigpipe) {
  Sh sh;
  auto o = sh.opts("exit 0");
  o.Stdin = Stdio::Bytes(std::string(8 << 20, 'x'));
  auto c = Start(Background(), std::move(o));
  ASSERT_TRUE(c) << c.error().Message();
  auto st = (*c)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildprocTest, EnvironmentIsExactlyTheGivenOne) {
  Sh sh;
  auto o = sh.opts("env");
  o.Env = std::vector<std::string>{"A=1"};
  auto c = Start(Background(), std::move(o));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Wait());
  EXPECT_NE(sh.out.find("A=1\n"), std::string::npos) << sh.out;
  EXPECT_EQ(sh.out.find("HOME="), std::string::npos) << sh.out;
}

TEST(ChildprocTest, ContextEndSendsStopSignalThenKill) {
  Sh sh;
  auto ctx = WithCancel(Background());
  auto o = sh.opts("trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done");
  o.WaitDelay = 300ms;
  auto c = Start(ctx, std::move(o));
  ASSERT_TRUE(c);
  for (int i = 0; i < 2000; i++) {
    {
      std::lock_guard lk(sh.mu);
      if (sh.out.find("ready") != std::string::npos) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ctx.Cancel();
  auto st = (*c)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_NE(sh.out.find("term"), std::string::npos) << sh.out;
}

TEST(ChildprocTest, OutputHeldOpenByGrandchildEndsWaitAfterDelay) {
  Sh sh;
  auto o = sh.opts("sleep 30 & echo started");
  o.WaitDelay = 200ms;
  o.NewProcessGroup = true;
  auto c = Start(Background(), std::move(o));
  ASSERT_TRUE(c);
  pid_t pgid = (*c)->Pid();
  auto st = (*c)->Wait();
  ::kill(-pgid, SIGKILL);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(st->heldOpen);
  EXPECT_EQ(sh.out, "started\n");
}

// Data that comes after the spin ran out is still read (the read then
// blocks); data already there is read at once; the end gives 0; a bad
// descriptor is an error naming it.
TEST(ChildprocTest, ReadAfterSpinReadsLateDataTheEndAndErrors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  char buf[16];
  std::thread late([w = p[1]] {
    std::this_thread::sleep_for(20ms);  // beyond the spin below, so the read sleeps
    ASSERT_EQ(::write(w, "late", 4), 4);
  });
  auto n = ReadAfterSpin(p[0], buf, sizeof buf, 1ms, "|0");
  late.join();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "late");
  ASSERT_EQ(::write(p[1], "now", 3), 3);
  n = ReadAfterSpin(p[0], buf, sizeof buf, std::chrono::seconds(10), "|0");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "now");
  ::close(p[1]);
  n = ReadAfterSpin(p[0], buf, sizeof buf, 0ms, "|0");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ::close(p[0]);
  n = ReadAfterSpin(p[0], buf, sizeof buf, 1ms, "|0");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "read |0: bad file descriptor");
}

// A spin that finds nothing makes the next reads block at once, 1, then 2,
// then 4 of them; a spin that finds data ends the penalty.
TEST(ChildprocTest, SpinReaderStopsSpinningWhileSpinsMiss) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  char buf[16];
  SpinReader r(1ms);
  auto missThenRead = [&] {
    ASSERT_TRUE(r.WillSpin());
    std::thread late([w = p[1]] {
      std::this_thread::sleep_for(50ms);  // beyond the spin, so the look misses
      ASSERT_EQ(::write(w, "x", 1), 1);
    });
    auto n = r.Read(p[0], buf, sizeof buf, "|0");
    late.join();
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
  };
  auto readReady = [&] {
    ASSERT_EQ(::write(p[1], "y", 1), 1);
    auto n = r.Read(p[0], buf, sizeof buf, "|0");
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
  };
  for (int skipped : {1, 2, 4}) {
    missThenRead();
    for (int i = 0; i < skipped; ++i) {
      EXPECT_FALSE(r.WillSpin()) << skipped;
      readReady();
    }
  }
  ASSERT_TRUE(r.WillSpin());
  readReady();  // found at once: the penalty starts again from one
  missThenRead();
  EXPECT_FALSE(r.WillSpin());
  readReady();
  EXPECT_TRUE(r.WillSpin());
  EXPECT_FALSE(SpinReader(0ms).WillSpin());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ChildprocTest, MissingProgramIsAnError) {
  Options o;
  o.Path = "/nonexistent/prog";
  auto c = Start(Background(), std::move(o));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "/nonexistent/prog: no such file or directory");
}

TEST(ChildprocTest, LookPathSearchesPathForNamesWithoutSlash) {
  char tmpl[] = "/tmp/lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string exe = dir + "/tool", plain = dir + "/plain";
  ::close(::open(exe.c_str(), O_CREAT | O_WRONLY, 0755));
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir + ":/bin").c_str(), 1);
  auto found = LookPath("tool");
  auto notExecutable = LookPath("plain");
  auto missing = LookPath("no-such-tool");
  auto shell = LookPath("sh");
  ::setenv("PATH", "", 1);
  auto emptyPath = LookPath("sh");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exe);
  ASSERT_FALSE(notExecutable);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-tool\": executable file not found in $PATH");
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, "/bin/sh");
  EXPECT_FALSE(emptyPath);
  // A name with a slash is not looked up; starting it reports a missing file.
  EXPECT_EQ(LookPath("/nonexistent/prog").value(), "/nonexistent/prog");
  EXPECT_EQ(LookPath("./x").value(), "./x");
  ::unlink(exe.c_str());
  ::unlink(plain.c_str());
  ::rmdir(dir.c_str());
}

}}  // namespace
}  // namespace quorvand::core::childproc
