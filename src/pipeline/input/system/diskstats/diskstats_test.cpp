// The disk statistics input over diskstats files rewritten between
// readings in a temp dir, and over this machine's real table.
#include "pipeline/input/system/diskstats/diskstats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::system::diskstats {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Must equal the name used by logger() in the input, or the checks for zero log lines would pass
// without testing anything.
const char* kLogger = "quorvand/pipeline/input/system";

// Each test rewrites one table file between polls. The pid and test name in the directory keep
// tests run in parallel processes apart.
class DiskStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("diskstats_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "diskstats").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) {
    // Closing the stream at the end of the function puts the whole text in the file before the
    // next poll reads it.
    std::ofstream f(path_, std::ios::trunc);
    f << text;
  }

  // The table must be written before this call, since Initialize() takes the base from it. The
  // poll at the end uses up the empty queue, so the test's own first poll reads the file again.
  std::shared_ptr<Input> make(EventAnnotations a = {}, std::shared_ptr<EventFields> fields = nullptr) {
    auto in = NewInput(path_, "q.disk.", std::move(a), 1s, fields);
    EXPECT_TRUE(in.has_value());
    auto conf = (*in)->Initialize(Context{});
    EXPECT_TRUE(conf.has_value());
    // The base reading leaves an empty list: the first poll ends at once.
    EXPECT_TRUE(poll(**in).empty());
    return *in;
  }

  // Drains one reading. The last, failing call matters too: it drops the queue, and without it a
  // rewritten file would not be read. ErrNoData is the one error allowed.
  std::vector<std::unique_ptr<Event>> poll(Input& in) {
    std::vector<std::unique_ptr<Event>> out;
    for (;;) {
      auto e = in.Next(Context{});
      if (!e) {
        EXPECT_TRUE(core::Is(e.error(), ErrNoData));
        return out;
      }
      out.push_back(std::move(*e));
    }
  }

  fs::path dir_;
  std::string path_;
};

// A line of the table: major minor name and the given counters.
std::string line(const std::string& name, std::vector<uint64_t> c, uint64_t major = 8, uint64_t minor = 0) {
  // Padded with blanks in front and between the numbers, so the splitting into fields has to cope
  // with runs of them. Eleven counters give the shortest line that is accepted.
  std::string s = "   " + std::to_string(major) + "       " + std::to_string(minor) + " " + name;
  for (auto v : c) s += " " + std::to_string(v);
  return s + "\n";
}

double metric(const Event& e, const std::string& name) {
  for (auto& m : e.Metrics)
    if (m.Name == name) return m.Value;
  // No real value is negative, as the metrics come from unsigned numbers; -1 can only mean a
  // missing one.
  return -1;
}

std::string deviceOf(const Event& e) { return std::get<std::string>(*e.EventFields->V.get("deviceName")); }

TEST_F(DiskStatsTest, FourteenFieldsGiveZeroForTheLaterCounters) {
  write(line("sda", {10, 1, 100, 5, 20, 2, 200, 6, 0, 7, 8}));
  auto in = make();
  // Reads completed go from 10 to 15 and give 5, weighted time from 8 to 20 gives 12. In-progress
  // goes from 0 to 1 and is reported as it stands. The six columns missing from both lines give 0.
  write(line("sda", {15, 2, 150, 9, 30, 4, 260, 9, 1, 10, 20}));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  const Event& e = *evs[0];
  ASSERT_EQ(e.Metrics.size(), 17u);
  const std::vector<std::pair<std::string, double>> want = {
      {"q.disk.reads.completed", 5},     {"q.disk.reads.merged", 1},        {"q.disk.reads.sectors", 50},
      {"q.disk.reads.time_ms", 4},       {"q.disk.writes.completed", 10},   {"q.disk.writes.merged", 2},
      {"q.disk.writes.sectors", 60},     {"q.disk.writes.time_ms", 3},      {"q.disk.io.in_progress", 1},
      {"q.disk.io.time_ms", 3},          {"q.disk.io.weighted_time_ms", 12}, {"q.disk.discards.completed", 0},
      {"q.disk.discards.merged", 0},     {"q.disk.discards.sectors", 0},    {"q.disk.discards.time_ms", 0},
      {"q.disk.flushes.completed", 0},   {"q.disk.flushes.time_ms", 0}};
  // Compared by position, so the order of the metrics is checked along with their names.
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(e.Metrics[i].Name, want[i].first);
    EXPECT_EQ(e.Metrics[i].Value, want[i].second) << want[i].first;
  }
  EXPECT_EQ(deviceOf(e), "sda");
  // std::get throws on another stored type, so this also checks that the number is not kept as
  // text.
  EXPECT_EQ(std::get<uint64_t>(*e.EventFields->V.get("majorNumber")), 8u);
  EXPECT_EQ(std::get<uint64_t>(*e.EventFields->V.get("minorNumber")), 0u);
  EXPECT_EQ(e.IndexRenames.at("deviceName"), "device");
  EXPECT_EQ(e.IndexRenames.at("majorNumber"), "major");
  EXPECT_EQ(e.IndexRenames.at("minorNumber"), "minor");
  EXPECT_FALSE(e.MetricsIndex);
  EXPECT_TRUE(e.IndexMetrics.empty());
}

TEST_F(DiskStatsTest, SeventeenCountersAndLongerLines) {
  // Eighteen counters are one more than the input keeps, and the last must be ignored. With a base
  // of 1 and a new value of 1 + i the difference is i, except at index 8, the gauge, which shows
  // its plain value 9.
  std::vector<uint64_t> a(18, 1), b(18, 1);
  for (size_t i = 0; i < 18; i++) b[i] = 1 + i;
  write(line("nvme0n1", a, 259, 0));
  auto in = make();
  write(line("nvme0n1", b, 259, 0));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  for (size_t i = 0; i < 17; i++) EXPECT_EQ(evs[0]->Metrics[i].Value, i == 8 ? 9.0 : double(i)) << i;
}

TEST_F(DiskStatsTest, FirstSightingIsOnlyABaseAndUnusedDevicesAreNeverTracked) {
  write(line("sda", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + line("loop0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 0));
  auto in = make();
  // sdb appears, loop0's other counters move but it never read or wrote.
  write(line("sda", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + line("loop0", {0, 5, 5, 5, 0, 5, 5, 5, 5, 5, 5}, 7, 0) +
        line("sdb", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 16));
  // Only sda has a base here. sdb is seen for the first time, and loop0 is passed over because its
  // completed reads and writes are both 0.
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(deviceOf(*evs[0]), "sda");
  write(line("sda", {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + line("loop0", {0, 9, 9, 9, 0, 9, 9, 9, 9, 9, 9}, 7, 0) +
        line("sdb", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 16));
  // sdb now has its base of 3, so 4 gives 1. loop0 still has none, though its other counters went
  // from 5 to 9. Events come in the order of the table.
  evs = poll(*in);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(deviceOf(*evs[0]), "sda");
  EXPECT_EQ(deviceOf(*evs[1]), "sdb");
  EXPECT_EQ(metric(*evs[1], "q.disk.reads.completed"), 1);
}

TEST_F(DiskStatsTest, ResetGivesZeroAndBecomesTheBase) {
  write(line("sda", {100, 0, 0, 0, 50, 0, 0, 0, 3, 0, 0}));
  auto in = make();
  // Reads fall from 100 to 10 and give 0, while writes in the same line rise from 50 to 60 and
  // still give 10: a reset is judged column by column.
  write(line("sda", {10, 0, 0, 0, 60, 0, 0, 0, 3, 0, 0}));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metric(*evs[0], "q.disk.reads.completed"), 0);
  EXPECT_EQ(metric(*evs[0], "q.disk.writes.completed"), 10);
  EXPECT_EQ(metric(*evs[0], "q.disk.io.in_progress"), 3);  // a gauge: 3 twice is 3
  // The base is now 10, not 100, so 14 gives 4.
  write(line("sda", {14, 0, 0, 0, 60, 0, 0, 0, 3, 0, 0}));
  evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metric(*evs[0], "q.disk.reads.completed"), 4);
  EXPECT_EQ(metric(*evs[0], "q.disk.io.in_progress"), 3);
}

TEST_F(DiskStatsTest, EmptyOrMissingFileKeepsTheBase) {
  testsupport::LogCapture logs(kLogger, "debug");
  write(line("sda", {10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0}));
  auto in = make();
  // An empty file can be read, so it brings no warning; it just has no lines and leaves the base
  // alone.
  write("");
  EXPECT_TRUE(poll(*in).empty());
  fs::remove(path_);
  EXPECT_TRUE(poll(*in).empty());
  EXPECT_TRUE(poll(*in).empty());
  const std::string warn = "failed to read " + path_ + ". open " + path_ + ": no such file or directory";
  // One warning for each of the two polls without a file: a failed poll tries the file once and
  // ends.
  EXPECT_EQ(logs.Count("WARN", warn), 2) << logs.Text();
  // Still compared with the 10 read before the gap, which gives 7.
  write(line("sda", {17, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0}));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metric(*evs[0], "q.disk.reads.completed"), 7);
}

TEST_F(DiskStatsTest, BadLinesAndNumbersAreLoggedAndTheRestIsRead) {
  testsupport::LogCapture logs(kLogger, "trace");
  write(line("sda", {10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0}));
  auto in = make();
  // The sdz line has 6 fields and is dropped with a debug line; the blank line is dropped
  // silently. The last line has 15 fields: "x" stands for the completed reads and "-1" for the
  // twelfth counter, discards.completed.
  write("   8 0 sdz 1 2 3\n\n" + line("sda", {12, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0}) +
        "   8 0 sda x 0 0 0 10 0 0 0 0 0 0 -1\n");
  auto evs = poll(*in);
  // Both lines are measured against the base read by make(), not against each other.
  ASSERT_EQ(evs.size(), 2u);  // the same device twice in one table: both lines count
  EXPECT_EQ(logs.Count("DEBUG", "invalid line in " + path_ + ": \"8 0 sdz 1 2 3\""), 1) << logs.Text();
  EXPECT_EQ(logs.Count("TRACE", "failed to parse reads.completed \"x\" in " + path_ +
                                    ". strconv.ParseUint: parsing \"x\": invalid syntax"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("failed to parse discards.completed \"-1\""), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

TEST_F(DiskStatsTest, AnnotationsDefaultAndRenderOnce) {
  auto fields = std::make_shared<EventFields>();
  fields->MergeMap(std::map<std::string, std::string>{{"host_name", "box1"}});
  // One completed read and write are enough for the device to be tracked from the base on, so the
  // second table gives an event.
  write(line("sda", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EventAnnotations a;
  // Type and source stay empty to get their defaults, while the index is filled from the base
  // fields.
  a.Index = "disk_{{host_name}}";
  auto in = make(a, fields);
  write(line("sda", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Annotations.Type, "diskstats");
  EXPECT_EQ(evs[0]->Annotations.Source, path_);
  EXPECT_EQ(evs[0]->Annotations.Index, "disk_box1");
  EXPECT_EQ(std::get<std::string>(*evs[0]->BaseFields->V.get("host_name")), "box1");
  EXPECT_NE(evs[0]->BaseFields.get(), fields.get());  // a copy
  EXPECT_EQ(in->Name(), "diskstats");
}

TEST(DiskStatsNew, PathIsRequired) {
  // Refused on construction, before any reading.
  auto in = NewInput("", "p.", {}, 1s, nullptr);
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().Message(), "diskstats: Path is required");
}

// This machine's table reads without a line above debug.
TEST(DiskStatsReal, ProcDiskstatsReadsClean) {
  if (!fs::exists("/proc/diskstats")) GTEST_SKIP() << "no /proc/diskstats";
  testsupport::LogCapture logs(kLogger, "trace");
  auto in = NewInput("/proc/diskstats", "p.", {}, 1s, nullptr);
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE((*in)->Initialize(Context{}).has_value());
  // Each round drains one reading: the first ends on the empty queue left by Initialize(), the
  // second reads the table again.
  for (int i = 0; i < 2; i++)
    while ((*in)->Next(Context{})) {
    }
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
  // No debug or trace line means that each line of the real table had at least 14 fields and
  // numbers that parse.
  EXPECT_EQ(logs.CountLevel("DEBUG"), 0) << logs.Text();
  EXPECT_EQ(logs.CountLevel("TRACE"), 0) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::diskstats
