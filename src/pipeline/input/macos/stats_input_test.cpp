/*
 * Runs the stats input against a scripted sampler and a fake clock, so that the differences
 * between samples are known in advance. Each test sets the options and builds the input,
 * Initialize takes the priming sample, and moving the clock by the interval makes the next one
 * due; pass then drains the events. The sampler is shared with the input, which lets the tests
 * read its sample times and close count afterwards. The last test goes through NewStatsInput
 * instead and checks its errors.
 */
#include "pipeline/input/macos/stats_input.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A sampler whose every sample moves CPU 0 by 30 user and 10 idle ticks and
// the disk by 1000 bytes read; withoutCores drops the cores of the sample
// with that number (0 is the priming one).
class fixtureSampler final : public statsSampler {
 public:
  fixtureSampler() {
    facts_.topology.clusters["ECPU"] = clusterInfo{"ECPU", 1, 0, "E", {0, 1}};
    facts_.topology.byCPU[0] = coreInfo{"ECPU", 1, "E"};
    facts_.topology.byCPU[1] = coreInfo{"ECPU", 1, "E"};
  }

  const statsStatic& static_() const override { return facts_; }

  statsSample sample(const Instant& at) override {
    // Taken before the push, so the priming sample is number 0 and all its counters are zero.
    const uint32_t n = static_cast<uint32_t>(times.size());
    times.push_back(at);
    statsSample s;
    s.at = at;
    if (withoutCores.count(n) == 0) {
      // CPU 0 moves 30 of 40 ticks, a share of 75 percent. CPU 1 stays at zero, so no tick passes
      // on it and it never gets a core record.
      s.cores = {coreTicks{30 * n, 0, 10 * n, 0}, coreTicks{}};
      s.coresOK = true;
    }
    // Besides the bytes, the read count goes up by one a sample. The disk is present even in
    // samples that lack cores.
    s.disks = {diskReading{"disk0", false, {1000ull * n, 0, n, 0, 0, 0, 0, 0}}};
    return s;
  }

  void close() override { closes++; }

  std::vector<Instant> times;
  std::set<uint32_t> withoutCores;
  int closes = 0;

 private:
  statsStatic facts_;
};

// A missing field and one of another type both give the marker text, so a comparison fails with a
// readable message instead of dereferencing null.
std::string text(const EventFields& f, std::string_view name) {
  const FieldValue* v = f.Lookup(name);
  const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  return s != nullptr ? *s : "<absent or not text>";
}

std::vector<std::string> metricNames(const Event& ev) {
  std::vector<std::string> out;
  // std::to_string writes six decimals, hence expectations such as "=75.000000".
  for (const auto& m : ev.Metrics) out.push_back(m.Name + "=" + std::to_string(m.Value));
  return out;
}

// Every event of the pass that is due now.
std::vector<std::unique_ptr<Event>> pass(Input& in) {
  std::vector<std::unique_ptr<Event>> out;
  for (;;) {
    auto ev = in.Next(Context());
    if (!ev) {
      // Any error ends the loop, but only ErrNoData is an expected end; another one fails the test
      // and still returns, so the loop cannot spin.
      EXPECT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
      return out;
    }
    out.push_back(std::move(*ev));
  }
}

class StatsInputTest : public ::testing::Test {
 protected:
  std::shared_ptr<Input> make() {
    options.Interval = 10s;
    options.Annotations.Type = "macos_stats";
    // options is copied here but its Fields pointer is shared, so a later change to the fields
    // reaches the input unless the input cloned them.
    return newStatsInput(options, sampler, &clock);
  }

  // Passed to the input by address, so it has to outlive it; the tests hold the input in a local
  // variable, which goes first.
  core::FakeClock clock;
  std::shared_ptr<fixtureSampler> sampler = std::make_shared<fixtureSampler>();
  StatsOptions options;
};

TEST_F(StatsInputTest, TheFirstReadAfterInitializeGivesRecordsOfThePair) {
  options.CPU = options.CPUPerCore = options.Disks = true;
  options.Fields = std::make_shared<EventFields>();
  options.Fields->MergeMap(std::map<std::string, std::string>{{"site", "lab"}});
  auto in = make();
  options.Fields->MergeMap(std::map<std::string, std::string>{{"site", "changed"}});  // copied at construction

  ASSERT_TRUE(in->Initialize(Context()));
  ASSERT_EQ(sampler->times.size(), 1u);  // the priming sample
  EXPECT_TRUE(pass(*in).empty());        // within half an interval

  clock.Advance(10s);
  auto events = pass(*in);
  ASSERT_EQ(sampler->times.size(), 2u);
  // One core record, one cluster record and one disk record, in that order; the second CPU adds
  // none because its ticks did not move.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(in->Name(), "macos-stats");
  EXPECT_EQ(metricNames(*events[0]),
            (std::vector<std::string>{"macos.cpu.user_percent=75.000000", "macos.cpu.system_percent=0.000000",
                                      "macos.cpu.total_percent=75.000000"}));
  EXPECT_EQ(text(*events[0]->EventFields, "macos_cpu_core"), "0");
  EXPECT_EQ(text(*events[0]->EventFields, "macos_cpu_cluster"), "ECPU");
  // Index 1 follows the core count. The total is CPU 0's share alone, 30 / 40.
  EXPECT_EQ(metricNames(*events[1]).at(1), "macos.cpu_cluster.total_cores=0.750000");
  // Rates over the distance of the samples' due times: 1000 bytes in 10 s.
  EXPECT_EQ(metricNames(*events[2]).at(0), "macos.disk.read_bytes_per_sec=100.000000");
  for (const auto& ev : events) {
    EXPECT_EQ(ev->Time, sampler->times[1].Time());
    EXPECT_EQ(ev->Annotations.Type, "macos_stats");
    ASSERT_NE(ev->BaseFields, nullptr);
    EXPECT_EQ(text(*ev->BaseFields, "site"), "lab");
  }
}

TEST_F(StatsInputTest, PerCoreRecordsOffStillGiveTheClusterTotal) {
  options.CPU = true;
  auto in = make();
  ASSERT_TRUE(in->Initialize(Context()));
  clock.Advance(10s);
  auto events = pass(*in);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(*events[0]->EventFields, "macos_cpu_cluster"), "ECPU");
  // Nothing else can appear: the fixture has no channels and no frequency tables, so there is no
  // active share, power or maximum frequency.
  EXPECT_EQ(metricNames(*events[0]),
            (std::vector<std::string>{"macos.cpu_cluster.cores=2.000000", "macos.cpu_cluster.total_cores=0.750000"}));
}

TEST_F(StatsInputTest, EitherSampleWithoutCoresGivesNoCoreOrClusterRecordAndEveryReadReplacesThePrevious) {
  options.CPU = options.CPUPerCore = true;
  // The pairs (0, 1), (1, 2) and (2, 3) each lack cores on one side or both, and (3, 4) is the
  // first complete one. If a pass without records kept the old sample, sample 3 would be compared
  // with sample 0 and the third pass would give events.
  sampler->withoutCores = {1, 2};
  auto in = make();
  ASSERT_TRUE(in->Initialize(Context()));
  clock.Advance(10s);
  EXPECT_TRUE(pass(*in).empty());  // the current sample has none
  clock.Advance(10s);
  EXPECT_TRUE(pass(*in).empty());  // neither has
  clock.Advance(10s);
  EXPECT_TRUE(pass(*in).empty());  // the previous sample has none
  clock.Advance(10s);
  // The record of CPU 0 and that of its cluster.
  EXPECT_EQ(pass(*in).size(), 2u);  // samples 3 and 4 both have theirs
  EXPECT_EQ(sampler->times.size(), 5u);
}

TEST_F(StatsInputTest, CloseClosesTheSamplerOnce) {
  options.CPU = true;
  auto in = make();
  ASSERT_TRUE(in->Initialize(Context()));
  auto* closer = dynamic_cast<Closer*>(in.get());
  ASSERT_NE(closer, nullptr);
  EXPECT_EQ(sampler->closes, 0);
  EXPECT_TRUE(closer->Close());
  // A second close succeeds as well but does not reach the sampler, as the count below shows.
  EXPECT_TRUE(closer->Close());
  EXPECT_EQ(sampler->closes, 1);
  clock.Advance(10s);
  EXPECT_TRUE(pass(*in).empty());
  EXPECT_EQ(sampler->times.size(), 1u);  // nothing sampled after the close
}

TEST(NewStatsInput, TheIntervalIsCheckedBeforeThePlatform) {
  StatsOptions o;
  // Zero and a negative interval give the same message on every platform, which shows that the
  // interval is checked first.
  for (core::Duration d : {core::Duration::zero(), core::Duration(-1s)}) {
    o.Interval = d;
    auto in = NewStatsInput(o);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), "macos: the stats input needs an interval");
  }
  o.Interval = 10s;
  auto in = NewStatsInput(o);
  // With a valid interval the outcome depends on the platform, so the checks below apply only
  // where macOS inputs are unsupported.
  if (PlatformSupported()) GTEST_SKIP() << "a Mac has a sampler";
  ASSERT_FALSE(in);
  EXPECT_TRUE(core::Is(in.error(), ErrUnsupported));
  EXPECT_EQ(in.error().Message(), "macos inputs run on macOS only");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
