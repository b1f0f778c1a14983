// The daemon where the system gives no more threads, as under a pids or
// tasks limit reached by the daemon itself or by a neighbour that forks
// without end: `quorvand monitor` with a preloaded library that makes
// pthread_create fail with EAGAIN (tests/support/nothread), an
// [input.files::x] section over a temporary directory and [output.splunk]
// with gzip bodies into the loopback HTTP Event Collector. The daemon runs
// on with the threads it has: no abort, every line delivered.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_nothread {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;
namespace fs = std::filesystem;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

// The library that refuses thread starts, built beside the tests.
fs::path preload() { return fs::path(testsupport::Binary()).parent_path() / "tests" / "libquorvand_nothread.so"; }

// Appends lines of 100 bytes (with the newline), numbered from `from`.
void writeLines(const fs::path& p, int64_t from, int64_t lines) {
  std::ofstream o(p, std::ios::app | std::ios::binary);
  std::string buf;
  char head[32];
  for (int64_t i = from; i < from + lines; ++i) {
    std::snprintf(head, sizeof head, "line %08lld ", static_cast<long long>(i));
    buf += head;
    buf.append(100 - 1 - std::string(head).size(), 'x');
    buf += '\n';
  }
  o << buf;
}

int64_t refusedStarts(const fs::path& count) {
  std::ifstream in(count);
  int64_t n = 0;
  in >> n;
  return n;
}

class NoThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(preload())) << preload();
    fs::create_directories(logs());
    // Several keys, so that the output makes partitions (each a few
    // threads) as lines come; compressed bodies, so that the compress pools
    // grow with the load.
    d_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken, "events = 500\n") +
                 "\n[input.files::x]\npath = " + logs().string() +
                 "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n",
             {.logLevel = "info", .defaultOutput = "splunk"});
  }
  fs::path logs() const { return d_.Dir() / "logs"; }
  fs::path countFile() const { return d_.Dir() / "refused"; }
  int64_t acked(const fs::path& file) const { return testsupport::AckedPos(d_.DataPath(), file, "splunk"); }
  testsupport::RunOptions env(std::map<std::string, std::string> more) const {
    testsupport::RunOptions o;
    o.env = std::move(more);
    o.env["LD_PRELOAD"] = preload().string();
    o.env["QUORVAND_NOTHREAD_COUNT"] = countFile().string();
    return o;
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken, .ack = true}};
  testsupport::DaemonConfig d_;
};

// The limit met while the daemon runs at its steady count: from then on no
// thread start succeeds, while files keep coming and growing. Before, the
// first pool that grew (the output's compressors) ended the daemon with
// std::terminate (exit 134).
TEST_F(NoThreadTest, LimitReachedWhileRunningKeepsCollecting) {
  const fs::path flag = d_.Dir() / "no-threads";
  Process p(d_.Monitor(), env({{"QUORVAND_NOTHREAD_WHILE", flag.string()}}));
  const fs::path first = logs() / "first.log";
  writeLines(first, 0, 1000);
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return acked(first) == 1000 * 100; }, 60s, &why)) << why;

  std::ofstream(flag).put('\n');
  // New files (new readers, new partitions' keys) and a load that asks the
  // pools for more workers.
  constexpr int64_t kLines = 200000;
  const fs::path second = logs() / "second.log";
  writeLines(first, 1000, kLines);
  writeLines(second, 0, 5000);
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return acked(first) == (1000 + kLines) * 100 && acked(second) == 5000 * 100; }, 120s, &why))
      << why;
  // On a busy machine the pools may keep up with the threads they had, and
  // then nothing asked for a thread while the limit held; the start-up
  // rows below meet refusals whatever the load.
  const int64_t refused = refusedStarts(countFile());
  EXPECT_GE(hec_.EventCount(), 1000 + kLines + 5000);
  if (refused > 0) {
    EXPECT_NE(p.Err().find("unable to start a thread for"), std::string::npos) << p.Err();
  }
  // The stop ends by its deadline: orderly, or cut short where a close
  // found no thread (it is not made on the stop's own thread, which would
  // then wait on it past the deadline).
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << "no end 60 s after SIGTERM\n" << p.Err();
  EXPECT_TRUE(*status == 0 || *status == testsupport::kStopCutShortStatus) << *status << "\n" << p.Err();
  if (refused == 0) GTEST_SKIP() << "no thread start was asked for while the limit held: this run shows nothing";
}

// The limit met at any point of the start: the first N thread starts go,
// every later one fails. Whatever N, the daemon never aborts: it ends with
// the error it told, or runs (collecting what its threads allow) until
// SIGTERM ends it by the stop's bound. Well above its own steady count of
// threads it collects every line, its pools running on with what they got.
TEST_F(NoThreadTest, LimitMetDuringTheStartNeverAborts) {
  struct row {
    int starts;
    bool collects;
  };
  for (const row r : {row{0, false}, row{2, false}, row{5, false}, row{10, false}, row{15, false},
                      row{20, false}, row{30, true}, row{60, true}}) {
    SCOPED_TRACE(r.starts);
    // A file of its own: the positions saved by the runs before stay.
    const fs::path app = logs() / ("app" + std::to_string(r.starts) + ".log");
    writeLines(app, 0, 20000);
    fs::remove(countFile());
    Process p(d_.Monitor(), env({{"QUORVAND_NOTHREAD_AFTER", std::to_string(r.starts)}}));
    // The daemon's signals are handled once it answers on its port (or it
    // ended): SIGTERM is sent no earlier.
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::optional<int> ended;
    while (std::chrono::steady_clock::now() < until && acked(app) != 20000 * 100) {
      if ((ended = p.Wait(0ms))) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      p.Signal(SIGTERM);
      ended = p.Wait(60s);
    }
    ASSERT_TRUE(ended) << "no end 60 s after SIGTERM\n" << p.Err();
    std::printf("limit after %d starts: exit %d, acknowledged %lld of %d bytes, %lld starts refused\n", r.starts,
                *ended, static_cast<long long>(acked(app)), 20000 * 100,
                static_cast<long long>(refusedStarts(countFile())));
    EXPECT_NE(*ended, 128 + SIGABRT) << p.Err();
    EXPECT_LT(*ended, 128) << "ended by a signal\n" << p.Err();
    if (r.collects) {
      EXPECT_EQ(acked(app), 20000 * 100) << p.Err();
    }
    // A start refused to a close at the stop cuts the stop short; without
    // one the stop is orderly.
    if (refusedStarts(countFile()) == 0) {
      EXPECT_EQ(*ended, 0) << p.Err();
    }
  }
}

// A pids controller's group made for one test: under the cgroup v1 pids
// hierarchy, or at the top of the v2 hierarchy with the pids controller
// enabled for its children. Removed again when the test is done (its
// processes must have ended by then).
class PidsGroup {
 public:
  // Empty `why` when made; otherwise why the machine gives none.
  PidsGroup() {
    if (::geteuid() != 0) {
      why_ = "not root: no cgroup to make";
      return;
    }
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    fs::path v1;
    fs::path v2;
    while (std::getline(mounts, line)) {
      std::istringstream in(line);
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      const auto dash = std::find(f.begin(), f.end(), "-");
      if (f.size() < 5 || f.end() - dash < 4) continue;
      const std::string type = *(dash + 1);
      const std::string opts = *(dash + 3);
      if (type == "cgroup" && ("," + opts + ",").find(",pids,") != std::string::npos) v1 = f[4];
      if (type == "cgroup2" && v2.empty()) v2 = f[4];
    }
    const std::string name = "quorvand-test-" + std::to_string(::getpid());
    if (!v1.empty()) {
      dir_ = v1 / name;
    } else if (!v2.empty()) {
      std::string controllers;
      std::getline(std::ifstream(v2 / "cgroup.controllers"), controllers);
      if ((" " + controllers + " ").find(" pids ") == std::string::npos) {
        why_ = "the cgroup v2 hierarchy has no pids controller";
        return;
      }
      std::ofstream(v2 / "cgroup.subtree_control") << "+pids";
      dir_ = v2 / name;
    } else {
      why_ = "no pids controller mounted";
      return;
    }
    std::error_code ec;
    fs::create_directory(dir_, ec);
    if (ec || !fs::exists(dir_ / "pids.max")) {
      why_ = "cannot make a pids group at " + dir_.string() + ": " + ec.message();
      dir_.clear();
    }
  }
  ~PidsGroup() {
    if (dir_.empty()) return;
    // The group goes once its last process was collected.
    for (int i = 0; i < 500 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string& why() const { return why_; }
  bool Join(pid_t pid) const { return static_cast<bool>(std::ofstream(dir_ / "cgroup.procs") << pid << std::flush); }
  int64_t Current() const {
    int64_t n = -1;
    std::ifstream(dir_ / "pids.current") >> n;
    return n;
  }
  bool SetMax(int64_t n) const { return static_cast<bool>(std::ofstream(dir_ / "pids.max") << n << std::flush); }

 private:
  fs::path dir_;
  std::string why_;
};

int64_t threadsOf(pid_t pid) {
  int64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A real pids limit (a cgroup's pids.max) set at the daemon's idle count of
// threads + 2 before anything was delivered: the output's first partition
// gets its sender and batcher, runs without the optional rest, and every
// line arrives. Before, the partition's completer took one of the two, the
// sender or batcher found none, and the start failed again and again:
// nothing was delivered while the limit held.
TEST_F(NoThreadTest, APidsLimitAtTheIdleCountBeforeTheFirstDeliveryDeliversEveryLine) {
  PidsGroup group;
  if (!group.why().empty()) GTEST_SKIP() << group.why();
  Process p(d_.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !testsupport::ScrapeMetrics(d_.Port()).empty(); }, 60s, &why))
      << why;
  // Idle: the count of threads held for two seconds in a row (the read
  // pool's extra workers of the start have gone by then or stay in it).
  int64_t idle = threadsOf(p.pid());
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        const int64_t n = threadsOf(p.pid());
        if (n != idle) {
          idle = n;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= 2s;
      },
      60s, &why))
      << why;
  ASSERT_TRUE(group.Join(p.pid()));
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return group.Current() >= idle; }, 10s, &why)) << why;
  const int64_t limit = group.Current() + 2;
  ASSERT_TRUE(group.SetMax(limit));
  EXPECT_EQ(hec_.EventCount(), 0);

  constexpr int64_t kLines = 50000;
  const fs::path app = logs() / "app.log";
  writeLines(app, 0, kLines);
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return acked(app) == kLines * 100; }, 120s, &why))
      << why << "\nthreads " << threadsOf(p.pid()) << " of the limit " << limit << ", " << hec_.EventCount()
      << " events arrived";
  EXPECT_GE(hec_.EventCount(), kLines);
  std::printf("idle count %lld, pids.max %lld, %lld events delivered\n", static_cast<long long>(limit - 2),
              static_cast<long long>(limit), static_cast<long long>(hec_.EventCount()));
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << "no end 60 s after SIGTERM\n" << p.Err();
  EXPECT_TRUE(*status == 0 || *status == testsupport::kStopCutShortStatus) << *status << "\n" << p.Err();
}

}}  // namespace
}  // namespace quorvand::e2e_nothread
