// Rotation while reading: a writer appends numbered lines and rotates the
// log under the reader, Docker style (.N to .N+1, the live file to .1, a new
// live file) and kubelet style (the live file to a stamped name, a new live
// file). Every line must arrive exactly once. (A rename that lands while a
// listing is taken can leave a generation out of that listing; it is then
// read on from its descriptor as the oldest, so order across generations
// is not promised while the directory churns.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pipeline/builder.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "pipeline/output/testing/fakes.h"

namespace quorvand::pipeline::input::file::rotated {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int64_t lossCount() {
  const auto& c = counters();
  return c.retainedShed->Get().Value + c.retainedEvicted->Get().Value + c.retainedClosed->Get().Value +
         c.vanished->Get().Value + c.compressedUndelivered->Get().Value;
}

struct StormCase {
  std::string name;
  bool kubelet;
};

class StormTest : public ::testing::TestWithParam<StormCase> {};

TEST_P(StormTest, EveryLineArrivesExactlyOnce) {
  testing::SQLiteStore store;
  auto ackdb = store.Open();
  const std::string dir = store.dir.path().string() + "/logs";
  fs::create_directories(dir);
  const bool kubelet = GetParam().kubelet;
  const std::string live = dir + (kubelet ? "/0.log" : "/c-json.log");
  Config cfg{.Path = live,
             .Pattern = kubelet ? KubeletLogPattern(dir) : DockerJSONLogPattern(live),
             .AscendingOrder = true,
             .NumericSuffixCounter = !kubelet,
             .EarlierLiveFiles = kubelet,
             .Polling = 2ms,
             .MaxFiles = 10,
             .MinFreeSpacePercent = -1,
             .AckDB = ackdb.get(),
             .Reader = {.Polling = 2ms, .AckWait = 30s}};
  {
    int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::close(fd);
  }
  auto in = New(std::move(cfg));
  ASSERT_TRUE(in) << in.error().Message();
  const int64_t lossesBefore = lossCount();
  auto out = std::make_shared<output::testing::RecordingOutput>("splunk");
  auto running = pipeline::PipelineBuilder("storm").SetInput(*in).SetOutput(out).Build();
  ASSERT_TRUE(running) << running.error().Message();

  // The writer: numbered lines, a rotation every few writes, up to about
  // 100 a second, for a bounded time.
  constexpr auto kStorm = 3s;
  int written = 0;
  int rotations = 0;
  {
    int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
    int gens = 0;
    const auto end = std::chrono::steady_clock::now() + kStorm;
    while (std::chrono::steady_clock::now() < end) {
      for (int k = 0; k < 20; k++) {
        const std::string line = fmt::format("{}\n", written++);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      if (kubelet) {
        // A stamp that grows with each rotation.
        fs::rename(live, fmt::format("{}.20240501-{:06d}", live, rotations));
      } else {
        for (int g = gens; g >= 1; g--) fs::rename(fmt::format("{}.{}", live, g), fmt::format("{}.{}", live, g + 1));
        fs::rename(live, live + ".1");
        gens++;
      }
      ::close(fd);
      fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      rotations++;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  }
  EXPECT_TRUE(out->WaitPublished(written, 60s)) << out->Published() << " of " << written;
  auto closed = (*running)->DrainAndClose();
  EXPECT_TRUE(closed) << closed.error().Message();

  std::vector<int> got;
  for (const auto* e : out->Events()) got.push_back(std::stoi(e->Message.str()));
  std::vector<int> want(static_cast<size_t>(written));
  for (int i = 0; i < written; i++) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(got.size(), want.size()) << rotations << " rotations";
  int outOfOrder = 0;
  for (size_t i = 1; i < got.size(); i++) outOfOrder += got[i] < got[i - 1];
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == want) << "every line arrives exactly once";
  RecordProperty("rotations", rotations);
  RecordProperty("out_of_order", outOfOrder);
  EXPECT_EQ(lossCount(), lossesBefore);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StormTest,
                         ::testing::Values(StormCase{"Docker", false}, StormCase{"Kubelet", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
