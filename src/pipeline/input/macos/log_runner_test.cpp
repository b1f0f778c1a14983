/*
 * These tests run logRunner against a fixture command that is chosen by a mode and told through
 * its environment which files to use. The command records its arguments, and in sleep mode a
 * process id, in the test's own directory, where the tests read them back. Lines reach a test
 * through show's callback or a stream's queue and are compared with the fixture file. The
 * cancelling tests also check that no process of the command outlives the call. Waits on the
 * command's progress are bounded by kBound where the API takes a bound.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/task.h"
#include "pipeline/input/macos/unified_log.h"

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A generous bound for what should happen at once.
constexpr auto kBound = 20s;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison, or as an exception from stol where a pid is expected.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> fixtureLines() {
  std::vector<std::string> out;
  std::istringstream in(readAll(std::string(QUORVAND_SOURCE_DIR) +
                                "/src/pipeline/input/macos/testdata/log/stream.ndjson"));
  // getline drops the line feed and still yields a last line without one, the same split that
  // readLines makes in the runner.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool gone(pid_t pid) {
  // In "42 (sleep) Z 1" the last ')' is at index 9 and the state letter at index 11. The search
  // runs from the end because a process name may itself contain ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

class LogRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand log runner-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the writable buffer. The spaces in the name
    // put every recorded path through the runner with blanks in it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  logRunner runner(const std::string& mode) {
    return logRunner(std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/macos/testdata/log/fake_log",
                     {"PATH=/usr/bin:/bin", "FAKE_LOG_MODE=" + mode, "FAKE_LOG_ARGS=" + (dir_ / "args").string(),
                      "FAKE_LOG_LINES=" + std::string(QUORVAND_SOURCE_DIR) +
                          "/src/pipeline/input/macos/testdata/log/stream.ndjson",
                      "FAKE_LOG_PIDS=" + (dir_ / "pids").string(), "FAKE_LOG_GATE=" + (dir_ / "gate").string()});
  }

  std::filesystem::path dir_;
};

TEST_F(LogRunnerTest, ShowDeliversEveryLineInOrder) {
  auto r = runner("ok");
  std::vector<std::string> got;
  auto res = r.show(core::Context(), {"show", "--style", "ndjson", "--predicate", "process == \"a b\""},
                    [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(got, fixtureLines());
  // The arguments arrive as they were given: no shell splits them.
  EXPECT_EQ(readAll(dir_ / "args"), "show\n--style\nndjson\n--predicate\nprocess == \"a b\"\n");
  // The lines parse as entries.
  int entries = 0;
  for (const auto& l : got) {
    logEntry e;
    if (parseLogLine(l, e)) entries++;
  }
  EXPECT_EQ(entries, 3);
}

TEST_F(LogRunnerTest, ShowReturnsTheCommandsFailure) {
  auto r = runner("fail");
  size_t lines = 0;
  auto res = r.show(core::Context(), {"show"}, [&](std::string_view) { lines++; });
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("exit status 3"), std::string::npos) << res.error().Message();
  EXPECT_NE(res.error().Message().find("the predicate is not valid"), std::string::npos) << res.error().Message();
  // Lines printed before the command failed are still delivered; the failure is reported only
  // after the output was read to its end.
  EXPECT_EQ(lines, fixtureLines().size());

  // This path is absolute, so it passes the path check and fails at the start of the child; the
  // relative one below is refused before any process is started.
  logRunner missing((dir_ / "no-such-log").string());
  EXPECT_FALSE(missing.show(core::Context(), {"show"}, [](std::string_view) {}));
  logRunner relative("log");
  EXPECT_FALSE(relative.show(core::Context(), {"show"}, [](std::string_view) {}));
}

TEST_F(LogRunnerTest, CancellingShowReturnsPromptlyAndLeavesNoProcess) {
  auto r = runner("sleep");
  core::Context ctx = core::WithCancel(core::Context());
  size_t lines = 0;
  core::Signal sawLines;
  core::Task canceller;
  // show blocks the test's own thread, so the cancel has to come from another task. It waits for
  // the last fixture line, by which time the command is known to be running.
  canceller.Start(core::Context(), [&](const core::Context&) {
    if (sawLines.WaitFor(kBound)) ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = r.show(ctx, {"show"}, [&](std::string_view) {
    if (++lines == fixtureLines().size()) sawLines.Close();
  });
  canceller.Join();
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  auto pid = static_cast<pid_t>(std::stol(readAll(dir_ / "pids")));
  // The killed process disappears only some time after the signal, so its end is polled for rather
  // than checked once.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(pid)) << "sleep " << pid << " outlived the cancelled show";
  // Clears up after a failed check, so that the process does not outlive the test run.
  if (!gone(pid)) ::kill(pid, SIGKILL);
}

TEST_F(LogRunnerTest, StreamDeliversLinesWhileTheCommandRuns) {
  ASSERT_EQ(::mkfifo((dir_ / "gate").c_str(), 0600), 0);
  auto r = runner("gate");
  auto s = r.stream(core::Context(), {"stream", "--style", "ndjson"});
  ASSERT_TRUE(s) << s.error().Message();
  const auto want = fixtureLines();
  // One deadline covers all receives, so a stream that stalls fails the test instead of hanging
  // it.
  core::Context bound = core::WithTimeout(core::Context(), kBound);
  for (const auto& w : want) {
    auto l = s->lines->Receive(bound);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, w);
  }
  // done closes only after the command was waited for, and the command is still held at the gate
  // here.
  EXPECT_FALSE(s->done.Closed());
  // Let the command end: the queue closes and done fires.
  {
    // Opening a FIFO for writing blocks until a reader has it open, so the write cannot come
    // before the command is waiting.
    const int fd = ::open((dir_ / "gate").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  EXPECT_FALSE(s->lines->Receive(bound));
  EXPECT_TRUE(s->done.WaitFor(kBound));
  EXPECT_EQ(readAll(dir_ / "args"), "stream\n--style\nndjson\n");
}

TEST_F(LogRunnerTest, CancellingStreamStopsTheCommand) {
  auto r = runner("sleep");
  core::Context ctx = core::WithCancel(core::Context());
  auto s = r.stream(ctx, {"stream"});
  ASSERT_TRUE(s) << s.error().Message();
  core::Context bound = core::WithTimeout(core::Context(), kBound);
  // Taking every line first leaves the queue empty, so the Receive after the cancel can only
  // report the end.
  for (size_t i = 0; i < fixtureLines().size(); ++i) ASSERT_TRUE(s->lines->Receive(bound));
  ctx.Cancel();
  EXPECT_TRUE(s->done.WaitFor(kBound));
  EXPECT_FALSE(s->lines->Receive(bound));
  auto pid = static_cast<pid_t>(std::stol(readAll(dir_ / "pids")));
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(pid));
  if (!gone(pid)) ::kill(pid, SIGKILL);
}

TEST_F(LogRunnerTest, StreamThatCannotStartFails) {
  logRunner missing((dir_ / "no-such-log").string());
  // The child is started on the stream's task, but its error comes back through the promise, so
  // stream itself fails and no empty stream is handed out.
  EXPECT_FALSE(missing.stream(core::Context(), {"stream"}));
  EXPECT_EQ(missing.wakeTime(), core::WallTime{});
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
