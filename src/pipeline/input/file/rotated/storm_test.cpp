// Rotation while reading: a writer child appends numbered lines and rotates
// the log between two writes, up to 40 times a second (100 with a 10 ms
// pause), while a pipeline reads it through the rotated input; the writer
// deletes generations once they are 2 s old.
//
//   - Docker layout: .N moved to .N+1, the live file to .1, a new live file;
//   - kubelet layout: the live file moved to a stamped name, a new live file;
//   - Docker copy-truncate: the live file copied to .1 and truncated. The
//     copy is a new identity with no saved position, so what it holds is
//     read again from its start; nothing else may repeat;
//   - kubelet with compression: as the kubelet does, rotated generations
//     are compressed by the gzip program into a temporary name, renamed to
//     ".gz", and the plain file removed (here each as soon as it is rotated,
//     beside the writer); the input reads compressed generations from
//     inflated copies.
//
// The writer is this test program started again (fork and exec) to run
// only StormWriter.DISABLED_Write. The storm lasts QUORVAND_STORM_SECONDS
// (10 by default), with QUORVAND_STORM_PAUSE_MS between rotations (25 by
// default, 200 under ThreadSanitizer; 10 makes up to 100 rotations a second).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pipeline/builder.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr auto kMaxAge = 2s;

int64_t lossCount() {
  const auto& c = counters();
  return c.retainedShed->Get().Value + c.retainedEvicted->Get().Value + c.retainedClosed->Get().Value +
         c.vanished->Get().Value + c.compressedUndelivered->Get().Value;
}

std::string criLine(int n) { return fmt::format("2024-05-01T10:00:00.{:09d}Z stdout F {}\n", n % 1000000000, n); }

// The number a delivered line carries: its last word.
int numberOf(std::string_view msg) {
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const size_t sp = msg.rfind(' ');
  return std::stoi(std::string(sp == std::string_view::npos ? msg : msg.substr(sp + 1)));
}

bool writeAll(int fd, const std::string& s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// Runs in the child only (see the file comment). Prints
// "written=N rotations=M copied=a-b,c-d, done": the ranges of lines
// [a, b) a copy-truncate copied.
TEST(StormWriter, DISABLED_Write) {
  const char* dirEnv = std::getenv("QUORVAND_STORM_DIR");
  const char* modeEnv = std::getenv("QUORVAND_STORM_MODE");
  const char* secondsEnv = std::getenv("QUORVAND_STORM_SECONDS");
  if (dirEnv == nullptr || modeEnv == nullptr) GTEST_SKIP() << "runs as a child only";
  const std::string dir = dirEnv;
  const std::string mode = modeEnv;
  const bool kubelet = mode == "kubelet" || mode == "gzip";
  const std::string live = dir + (kubelet ? "/0.log" : "/c-json.log");
  const auto storm = std::chrono::seconds(secondsEnv != nullptr ? std::atoi(secondsEnv) : 10);
  const char* pauseEnv = std::getenv("QUORVAND_STORM_PAUSE_MS");
  // 25 ms by default: the suite runs beside other tests on machines of two
  // cores, where a reader starved for seconds falls behind the open-file
  // cap and loses generations for a reason no reader can help; 10 ms (up
  // to 100 rotations a second) is for a run of its own.
  const auto pause = std::chrono::milliseconds(pauseEnv != nullptr ? std::atoi(pauseEnv) : 25);

  int written = 0;
  int rotations = 0;
  int liveFrom = 0;  // the first line the live file holds
  std::string copied;
  // Rotated generations, newest first, with the time each was made.
  std::deque<std::pair<std::string, steady::time_point>> gens;
  // Compressions under way: the plain generation and the compressing child.
  std::map<std::string, pid_t> compressing;
  uint32_t seed = 12345;
  auto rnd = [&seed](int n) {
    seed = seed * 1103515245 + 12345;
    return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
  };

  int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  const auto end = steady::now() + storm;
  while (steady::now() < end) {
    std::string batch;
    // At least 4 lines: a compressed generation shorter than the checksum
    // size has no content sum to be read by, and is neither read nor counted.
    for (int k = 4 + rnd(17); k > 0; k--) batch += criLine(written++);
    ASSERT_TRUE(writeAll(fd, batch));
    const auto now = steady::now();
    if (kubelet) {
      const std::string name = fmt::format("{}.20240501-{:06d}", live, rotations);
      fs::rename(live, name);
      ::close(fd);
      fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      gens.emplace_front(name, now);
      if (mode == "gzip") {
        // Compressed beside the writer as the kubelet does it, here as soon
        // as it is rotated, so that the reader meets copies often.
        const std::string plain = name;
        const std::string cmd = fmt::format(R"(gzip -c '{0}' > '{0}.tmp' && mv '{0}.tmp' '{0}.gz' && rm '{0}')", plain);
        pid_t pid = 0;
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(cmd.c_str()),
                              nullptr};
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
        compressing[plain] = pid;
      }
    } else {
      for (size_t g = gens.size(); g >= 1; g--) {
        const std::string to = fmt::format("{}.{}", live, g + 1);
        fs::rename(gens[g - 1].first, to);
        gens[g - 1].first = to;
      }
      if (mode == "copytruncate") {
        // Copied under the new name as a new file, then the live file is
        // cut back to nothing: its descriptor writes on at offset 0.
        fs::copy_file(live, live + ".1");
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        copied += fmt::format("{}-{},", liveFrom, written);
      } else {
        fs::rename(live, live + ".1");
        ::close(fd);
        fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      }
      gens.emplace_front(live + ".1", now);
    }
    liveFrom = written;
    ASSERT_GE(fd, 0);
    rotations++;
    // Compressed generations are kept, as the kubelet keeps its last few.
    while (mode != "gzip" && !gens.empty() && now - gens.back().second > kMaxAge) {
      const std::string plain = gens.back().first;
      if (auto c = compressing.find(plain); c != compressing.end()) {
        int status = 0;
        ::waitpid(c->second, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plain;
        compressing.erase(c);
      }
      fs::remove(plain);
      fs::remove(plain + ".gz");
      gens.pop_back();
    }
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  for (const auto& [plain, pid] : compressing) ::waitpid(pid, nullptr, 0);
  std::cout << "written=" << written << " rotations=" << rotations << " copied=" << copied << " done" << std::endl;
}

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct StormCase {
  std::string name;
  std::string mode;  // "docker", "kubelet", "copytruncate"
};

class StormTest : public ::testing::TestWithParam<StormCase> {};

TEST_P(StormTest, EveryLineArrivesAndNothingIsLost) {
  const std::string mode = GetParam().mode;
  testing::SQLiteStore store;
  // The store keeps its completeness from before the lines' times, so that
  // a compressed generation no reader saw is read from its start.
  store.clock.Set(std::chrono::sys_days{std::chrono::year{2024} / 4 / 1});
  auto ackdb = store.Open(db::Options{.Completeness = mode == "gzip"});
  const std::string dir = store.dir.path().string() + "/logs";
  fs::create_directories(dir);
  const bool kubelet = mode == "kubelet" || mode == "gzip";
  const std::string live = dir + (kubelet ? "/0.log" : "/c-json.log");
  ::close(::open(live.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  Config cfg{.Path = live,
             .Pattern = kubelet ? KubeletLogPattern(dir) : DockerJSONLogPattern(live),
             .AscendingOrder = true,
             .NumericSuffixCounter = !kubelet,
             .EarlierLiveFiles = kubelet,
             .Polling = 2ms,
             .MaxFiles = 10,
             // This machine's disk may be nearly full; the floor is not
             // what this test is about.
             .MinFreeSpacePercent = -1,
             .AckDB = ackdb.get(),
             .Reader = {.Polling = 2ms, .AckWait = 30s}};
  if (mode == "gzip") {
    auto inflater = NewInflater(store.dir.path().string() + "/data", 0, -1, nullptr);
    ASSERT_TRUE(inflater) << inflater.error().Message();
    cfg.CompressedPattern = KubeletCompressedLogPattern(dir);
    cfg.ReadCompressed = true;
    cfg.Inflater = *inflater;
  }
  auto in = New(std::move(cfg));
  ASSERT_TRUE(in) << in.error().Message();
  const int64_t lossesBefore = lossCount();
  const int64_t readBefore = counters().compressedRead->Get().Value;
  auto out = std::make_shared<output::testing::RecordingOutput>("splunk");
  auto running = pipeline::PipelineBuilder("storm").SetInput(*in).SetOutput(out).Build();
  ASSERT_TRUE(running) << running.error().Message();

  testsupport::RunOptions opts;
  opts.env = {{"QUORVAND_STORM_DIR", dir}, {"QUORVAND_STORM_MODE", mode}};
  if (const char* s = std::getenv("QUORVAND_STORM_SECONDS")) opts.env.emplace("QUORVAND_STORM_SECONDS", s);
#if defined(__SANITIZE_THREAD__)
  // The instrumented reader is several times slower: the writer rotates at
  // a pace it can follow (a generation never listed before it is deleted
  // is a loss no reader can prevent).
  opts.env.emplace("QUORVAND_STORM_PAUSE_MS", "200");
#endif
  if (const char* p = std::getenv("QUORVAND_STORM_PAUSE_MS")) opts.env.insert_or_assign("QUORVAND_STORM_PAUSE_MS", p);
  // A sharded run of this program must not shard the writer's one test away.
  opts.unset_env = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
  // With compression the output stalls at first, so that the reader falls
  // behind the runtime and meets generations only as copies.
  std::jthread unblocker;
  if (mode == "gzip") {
    out->Block();
    unblocker = std::jthread([&out] {
      std::this_thread::sleep_for(1500ms);
      out->Unblock();
    });
  }
  testsupport::Process writer(
      {selfPath(), "--gtest_filter=StormWriter.DISABLED_Write", "--gtest_also_run_disabled_tests"}, opts);
  ASSERT_EQ(writer.Wait(120s), 0) << writer.Out() << writer.Err();
  int written = 0;
  int rotations = 0;
  std::string copied;
  {
    const std::string o = writer.Out();
    const size_t at = o.find("written=");
    ASSERT_NE(at, std::string::npos) << o;
    std::istringstream report(o.substr(at));
    std::string w, r, c;
    report >> w >> r >> c;
    written = std::stoi(w.substr(8));
    rotations = std::stoi(r.substr(10));
    copied = c.substr(7);
  }
  EXPECT_TRUE(out->WaitPublished(written, 60s)) << out->Published() << " of " << written;
  auto closed = (*running)->DrainAndClose();
  EXPECT_TRUE(closed) << closed.error().Message();

  std::map<int, int> times;
  for (const auto* e : out->Events()) times[numberOf(e->Message.view())]++;
  int missing = 0;
  for (int i = 0; i < written; i++) missing += !times.contains(i);
  EXPECT_EQ(missing, 0) << "lines lost; " << rotations << " rotations";
  EXPECT_EQ(static_cast<int>(times.size()), written) << "no line that was never written";

  // Repeats: none, except (with copy-truncate) lines a copy held, at most
  // once more.
  std::vector<bool> inCopy(static_cast<size_t>(written), false);
  for (std::istringstream ranges(copied); !ranges.eof();) {
    std::string one;
    if (!std::getline(ranges, one, ',') || one.empty()) break;
    const size_t dash = one.find('-');
    for (int i = std::stoi(one.substr(0, dash)); i < std::stoi(one.substr(dash + 1)) && i < written; i++) {
      inCopy[static_cast<size_t>(i)] = true;
    }
  }
  int repeats = 0;
  int unexplained = 0;
  for (const auto& [n, k] : times) {
    if (k < 2) continue;
    repeats += k - 1;
    if (k > 2 || n >= written || !inCopy[static_cast<size_t>(n)]) unexplained++;
  }
  EXPECT_EQ(unexplained, 0) << "lines delivered twice without a copy to explain it";
  if (mode != "copytruncate") {
    EXPECT_EQ(repeats, 0);
  }
  RecordProperty("written", written);
  RecordProperty("rotations", rotations);
  RecordProperty("repeats", repeats);
  std::cout << mode << ": " << written << " lines, " << rotations << " rotations, " << repeats << " repeats, "
            << counters().compressedRead->Get().Value - readBefore << " compressed generations read" << std::endl;
  EXPECT_EQ(lossCount(), lossesBefore);

  // What is still on disk was acknowledged to its end. (A copy-truncated
  // live file was cut under its row; its row may stand past its end.)
  for (const auto& name : testing::Names(dir)) {
    const std::string path = dir + "/" + name;
    auto st = file::Stat(path);
    if (!st) continue;
    auto row = ackdb->GetPosForOutput(st->ID, "splunk");
    ASSERT_TRUE(row) << path;
    if (mode == "copytruncate" && path == live) {
      EXPECT_GE(row->Pos, st->Info.st_size) << path;
    } else if (path.ends_with(".gz")) {
      auto c = readCompressed(path, 128);
      ASSERT_TRUE(c) << path;
      EXPECT_EQ(row->Pos, static_cast<int64_t>(c->size)) << path;
    } else {
      EXPECT_EQ(row->Pos, st->Info.st_size) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StormTest,
                         ::testing::Values(StormCase{"Docker", "docker"}, StormCase{"Kubelet", "kubelet"},
                                           StormCase{"DockerCopyTruncate", "copytruncate"},
                                           StormCase{"KubeletCompressed", "gzip"}),
                         [](const auto& info) { return info.param.name; });

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
