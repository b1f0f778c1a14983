// The log feed and the reader in two processes, as in the daemon: the feed
// starts a program that runs the real child side over a fake `log`
// command; the entries reach a "macos-logs" pipeline whose output
// acknowledges them, the resume point is kept in a real state database,
// and the next feed's child catches up from there with `log show`.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/childproc/childproc.h"
#include "pipeline/builder.h"
#include "pipeline/input/macos/log_feed.h"
#include "pipeline/input/macos/test_fixtures.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Stands in for macOS's log command: notes each call in $FAKE_LOG_DIR/calls;
// `log stream` prints two entries of its run (the first run's a minute in
// the past, so that the next run's entries come after them) and stays until
// it is stopped; `log show` prints nothing.
constexpr const char* kFakeLog = R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_LOG_DIR/calls"
[ "$1" = stream ] || exit 0
runs=$(cat "$FAKE_LOG_DIR/runs" 2>/dev/null || echo 0)
runs=$((runs + 1))
echo $runs > "$FAKE_LOG_DIR/runs"
if [ $runs = 1 ]; then t=$(date -u -d '-60 seconds' '+%Y-%m-%d %H:%M:%S'); else t=$(date -u '+%Y-%m-%d %H:%M:%S'); fi
echo 'Filtering the log data using "subsystem == "com.example.app""'
for n in 1 2; do
  printf '{"eventType":"logEvent","timestamp":"%s.00000%s+0000","messageType":"Default","eventMessage":"run %s entry %s","formatString":"run %%d","subsystem":"com.example.app","category":"net","processImagePath":"/usr/libexec/appd","processID":42,"machTimestamp":%s,"threadID":7}\n' "$t" $n $runs $n $((runs * 10 + n))
done
exec sleep 600
)";

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class LogFeedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeLog_ = dir_.Write("bin dir/log", kFakeLog);
    ::chmod(fakeLog_.c_str(), 0755);
    child_ = std::filesystem::path(QUORVAND_BINARY).parent_path() / "macos_log_reader_child";
    ASSERT_TRUE(std::filesystem::exists(child_)) << child_;
  }

  LogsOptions options() {
    LogsOptions o;
    o.Annotations.Type = "macos_logs";
    o.SamplesType = "macos_log_samples";
    LogPack pack;
    pack.Name = "apps";
    pack.Subsystems.push_back(LogSelector{"com.example.app", "default"});
    o.Reader.Packs.push_back(pack);
    o.Reader.RateLimit = 100;
    o.Reader.CatchUp = 1h;
    o.State = state_;
    o.helper = [this](const core::Context&) {
      core::childproc::Options c;
      c.Path = child_.string();
      c.Args = {fakeLog_.string(), dir_.path().string()};
      return startChildHelper(std::move(c));
    };
    return o;
  }

  // One life of the feed: its pipeline until the run's two entries were
  // acknowledged, then closed. The messages it recorded.
  std::vector<std::string> feedOnce(int run, const std::function<void()>& whileRunning = {}) {
    auto ins = NewLogInputs(options());
    EXPECT_TRUE(ins) << ins.error().Message();
    if (!ins) return {};
    auto out = std::make_shared<pipeline::output::testing::RecordingOutput>("recording");
    auto p = pipeline::PipelineBuilder("macos-logs").SetInput(ins->logs).SetOutput(out).Build();
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return {};
    EXPECT_TRUE(out->WaitPublished(2, 30s)) << "run " << run;
    if (whileRunning) whileRunning();
    EXPECT_TRUE((*p)->Close());
    std::vector<std::string> got;
    for (const auto* ev : out->Events()) got.emplace_back(std::string_view(ev->Message));
    return got;
  }

  testsupport::TempDir dir_;
  std::filesystem::path fakeLog_;
  std::filesystem::path child_;
  std::shared_ptr<testing::faultyState> state_ = std::make_shared<testing::faultyState>();
};

TEST_F(LogFeedProcessTest, EntriesReachThePipelineAndTheNextChildCatchesUpFromTheSavedPoint) {
  EXPECT_EQ(feedOnce(1), (std::vector<std::string>{"run 1 entry 1", "run 1 entry 2"}));
  // The stream ran with the pack's predicate; nothing to catch up on the
  // first start.
  const std::string first = fileText(dir_.path() / "calls");
  EXPECT_EQ(first.rfind("stream --style ndjson", 0), 0u) << first;
  EXPECT_EQ(first.find("show"), std::string::npos) << first;

  auto saved = state_->GetBytes(core::Background(), "macos.logs.resume");
  ASSERT_TRUE(saved) << saved.error().Message();
  const int64_t resume = std::stoll(*saved);
  ASSERT_GT(resume, 0) << *saved;
  const std::string start =
      "--start " + logShowTime(core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
                       core::Duration(resume))) - 1s);

  auto second = feedOnce(2, [&] {
    EXPECT_TRUE(eventually([&] {
      return fileText(dir_.path() / "calls").find("show --style ndjson " + start) != std::string::npos;
    })) << fileText(dir_.path() / "calls") << "\nwanted " << start;
  });
  EXPECT_EQ(second, (std::vector<std::string>{"run 2 entry 1", "run 2 entry 2"}));
  // The resume point moved on with the acknowledged entries of the second
  // run.
  auto later = state_->GetBytes(core::Background(), "macos.logs.resume");
  ASSERT_TRUE(later);
  EXPECT_GT(std::stoll(*later), resume);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
