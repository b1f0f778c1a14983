/*
 * Feeds limiters with made-up entries and checks what reaches a sink that keeps everything. Time
 * moves only with the times given to add and tick, so what a minute leads to shows once a later
 * one begins. Most tests add entries with burst, tick to the next minute and compare entries and
 * records. They clear the sink between minutes, so that the counts that follow belong to one
 * minute alone. The process and subsystem are the same throughout, which leaves format and level
 * to tell templates apart.
 */
#include <gtest/gtest.h>

#include <map>

#include "pipeline/input/macos/unified_log.h"

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Everything the limiter sends, in order.
class captureSink final : public logSink {
 public:
  // The time is kept beside the record, as some tests check which minute's end it was stamped
  // with.
  struct stamped {
    core::WallTime at;
    macos::record r;
  };
  void entry(const logOut& out) override { entries.push_back(out); }
  void floor(int64_t f) override { floors.push_back(f); }
  void record(core::WallTime at, const macos::record& r) override { records.push_back({at, r}); }

  // The metrics of the record named name with the given first dimension.
  std::map<std::string, double> metrics(std::string_view name, std::string_view dim0) const {
    // Matching records are merged in order, so a later one overwrites the values of an earlier
    // one. For one minute's numbers the sink must hold just that minute. The first dimension is
    // the pack in both kinds of record.
    std::map<std::string, double> out;
    for (const auto& s : records) {
      if (s.r.name != name || s.r.dims.empty() || s.r.dims[0].value != dim0) continue;
      for (const auto& m : s.r.metrics) out[m.Name] = m.Value;
    }
    return out;
  }
  // Counts across all packs, unlike metrics.
  size_t count(std::string_view name) const {
    return static_cast<size_t>(
        std::count_if(records.begin(), records.end(), [&](const stamped& s) { return s.r.name == name; }));
  }
  void clear() {
    entries.clear();
    records.clear();
  }

  std::vector<logOut> entries;
  std::vector<int64_t> floors;
  std::vector<stamped> records;
};

// A minute boundary: 2026-03-01 09:00:00 UTC.
const core::WallTime kT0 = core::WallTime(std::chrono::seconds(1772355600));

// The process name comes from the last part of the image path, so these entries appear as "appd".
logEntry mk(core::WallTime at, std::string message, std::string format = "format %d", std::string type = "Default") {
  logEntry e;
  e.EventType = "logEvent";
  e.MessageType = std::move(type);
  e.EventMessage = std::move(message);
  e.FormatString = std::move(format);
  e.Subsystem = "com.example.app";
  e.Category = "net";
  e.ProcessImagePath = "/usr/libexec/appd";
  e.at = at;
  return e;
}

// Adds n entries of one template in minute m (a second apart).
void burst(logLimiter& l, int m, int n, const std::string& format = "format %d", const std::string& pack = "p") {
  // Seconds wrap after 60, so that any number of entries stays within minute m: entry 75 falls on
  // second 15. Going back within a minute doesn't make the limiter close it.
  for (int i = 0; i < n; ++i) {
    auto t = kT0 + std::chrono::minutes(m) + std::chrono::seconds(i % 60);
    l.add(pack, t, mk(t, "m" + std::to_string(m) + "." + std::to_string(i), format));
  }
}

int64_t ns(core::WallTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

TEST(LogLimiterTest, FoldsRepeatsAndReleasesATemplateThatCalmsDown) {
  captureSink sink;
  logLimiter l(10, 300, false, {"p"}, sink, kT0);

  burst(l, 0, 15);
  // The limit of 10 lets the first ten through at once; the other five wait for the minute's end.
  ASSERT_EQ(sink.entries.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sink.entries[i].Message, "m0." + std::to_string(i));
    EXPECT_EQ(sink.entries[i].Repeats, 0);
    EXPECT_EQ(sink.entries[i].Template, "");
  }
  EXPECT_EQ(sink.entries[0].Pack, "p");
  EXPECT_EQ(sink.entries[0].Process, "appd");
  EXPECT_EQ(sink.entries[0].Level, "Default");
  EXPECT_EQ(sink.entries[0].Category, "net");
  EXPECT_EQ(sink.entries[0].Time, ns(kT0));
  EXPECT_EQ(l.oldestHeld(), kT0 + 10s);  // the 11th, the representative
  l.tick(kT0 + 60s);
  ASSERT_EQ(sink.entries.size(), 11u);
  EXPECT_EQ(sink.entries[10].Message, "m0.10");
  EXPECT_EQ(sink.entries[10].Repeats, 5);
  EXPECT_EQ(sink.entries[10].Template, "format %d");
  EXPECT_EQ(sink.metrics("log_template", "p"), (std::map<std::string, double>{{"macos.log.template.entries", 15}}));
  EXPECT_EQ(sink.metrics("log_pack", "p"), (std::map<std::string, double>{{"macos.log.entries", 15},
                                                                           {"macos.log.forwarded", 11},
                                                                           {"macos.log.folded", 5},
                                                                           {"macos.log.errors", 0}}));
  for (const auto& s : sink.records) EXPECT_EQ(s.at, kT0 + 60s);
  ASSERT_EQ(sink.records[0].r.dims.size(), 5u);
  EXPECT_EQ(sink.records[0].r.dims[4].name, "macos.log.template");
  // Closing the minute drops the entry that stood for the others, so nothing is held any more.
  EXPECT_EQ(l.oldestHeld(), core::WallTime{});

  // Folded: nothing during the minute, one entry for all 30 at its end.
  sink.clear();
  burst(l, 1, 30);
  EXPECT_TRUE(sink.entries.empty());
  // A folded template keeps the first entry of the minute, not the first over the limit.
  EXPECT_EQ(l.oldestHeld(), kT0 + 60s);
  l.tick(kT0 + 120s);
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].Message, "m1.0");
  EXPECT_EQ(sink.entries[0].Repeats, 30);
  EXPECT_EQ(sink.metrics("log_template", "p")["macos.log.template.entries"], 30);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.folded"], 30);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.forwarded"], 1);

  // Calm: the 4 held entries come at the minute's end, in order.
  sink.clear();
  burst(l, 2, 4);
  EXPECT_TRUE(sink.entries.empty());
  l.tick(kT0 + 180s);
  ASSERT_EQ(sink.entries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sink.entries[i].Message, "m2." + std::to_string(i));
    EXPECT_EQ(sink.entries[i].Repeats, 0);
  }
  // All four were forwarded, so there is no remainder for a template record to tell of.
  EXPECT_EQ(sink.count("log_template"), 0u);

  // Forgotten: the next entry goes through at once.
  sink.clear();
  burst(l, 3, 1);
  EXPECT_EQ(sink.entries.size(), 1u);
}

// Six templates with one entry each are all within the rate limit, so only the pack limit of 5
// stops the sixth. It is never sent, not even at the minute's end, and shows only in its template
// record and the folded count.
TEST(LogLimiterTest, PackLimitCapsForwardedEntries) {
  captureSink sink;
  logLimiter l(10, 5, false, {"p"}, sink, kT0);
  for (int i = 0; i < 6; ++i) burst(l, 0, 1, "template " + std::to_string(i));
  EXPECT_EQ(sink.entries.size(), 5u);
  l.tick(kT0 + 60s);
  EXPECT_EQ(sink.entries.size(), 5u);
  ASSERT_EQ(sink.count("log_template"), 1u);
  EXPECT_EQ(sink.records[0].r.dims[4].value, "template 5");
  EXPECT_EQ(sink.metrics("log_template", "p")["macos.log.template.entries"], 1);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.forwarded"], 5);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.folded"], 1);
}

TEST(LogLimiterTest, NoPackLimitAndAHeldBudgetOf1000) {
  captureSink sink;
  logLimiter l(2000, 0, false, {"p"}, sink, kT0);
  // 2000 entries go through and the last is sent as a fold with one repeat, which makes 2001
  // forwarded. The template then starts the next minute folded.
  burst(l, 0, 2001);  // folded at the minute's end
  l.tick(kT0 + 60s);
  EXPECT_EQ(sink.entries.size(), 2001u);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.forwarded"], 2001);
  sink.clear();
  // 1500 is under the limit of 2000, so the template is released and its 1000 held entries are
  // sent. The other 500 count as folded, and because of them a template record gives all 1500.
  burst(l, 1, 1500);  // within the limit, but only 1000 can be held
  EXPECT_EQ(l.oldestHeld(), kT0 + 60s);
  l.tick(kT0 + 120s);
  EXPECT_EQ(sink.entries.size(), 1000u);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.folded"], 500);
  EXPECT_EQ(sink.metrics("log_template", "p")["macos.log.template.entries"], 1500);
}

TEST(LogLimiterTest, RateZeroFoldsEveryTemplateOnceAMinute) {
  captureSink sink;
  // With a limit of zero the very first entry is over it, so each template sends one entry a
  // minute. Templates are closed in key order, which puts "a" before "b".
  logLimiter l(0, 300, false, {"p"}, sink, kT0);
  burst(l, 0, 3, "a");
  burst(l, 0, 2, "b");
  EXPECT_TRUE(sink.entries.empty());
  l.tick(kT0 + 60s);
  ASSERT_EQ(sink.entries.size(), 2u);
  EXPECT_EQ(sink.entries[0].Template, "a");
  EXPECT_EQ(sink.entries[0].Repeats, 3);
  EXPECT_EQ(sink.entries[1].Template, "b");
  EXPECT_EQ(sink.entries[1].Repeats, 2);
  sink.clear();
  // Even a single entry is sent as a fold with one repeat, as a limit of zero leaves no room to
  // hold it as a plain one.
  burst(l, 1, 1, "a");
  l.tick(kT0 + 120s);
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].Repeats, 1);
  // A minute in which a folded template logs nothing releases it quietly.
  sink.clear();
  // Zero entries aren't over a limit of zero, so the template takes the calm branch with nothing
  // held.
  l.tick(kT0 + 180s);
  EXPECT_TRUE(sink.entries.empty());
}

TEST(LogLimiterTest, CountsOnlyForwardsNothing) {
  captureSink sink;
  // Pack "q" never logs but is named up front, so its record comes with zeros.
  logLimiter l(10, 300, true, {"p", "q"}, sink, kT0);
  burst(l, 0, 20, "a");
  burst(l, 0, 1, "b");
  l.tick(kT0 + 60s);
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_EQ(sink.count("log_template"), 2u);
  EXPECT_EQ(sink.metrics("log_pack", "p"), (std::map<std::string, double>{{"macos.log.entries", 21},
                                                                           {"macos.log.forwarded", 0},
                                                                           {"macos.log.folded", 0},
                                                                           {"macos.log.errors", 0}}));
  EXPECT_EQ(sink.metrics("log_pack", "q")["macos.log.entries"], 0);
}

TEST(LogLimiterTest, TemplatesBeyond1000GoToOther) {
  captureSink sink;
  logLimiter l(1, 0, false, {"p"}, sink, kT0);
  // With a limit of 1, t0 to t999 take the 1000 places and pass. t1000 creates "(other)" and
  // passes as its first entry, and t1001 is its second, so it waits for the fold.
  for (int i = 0; i < 1002; ++i) burst(l, 0, 1, "t" + std::to_string(i));
  EXPECT_EQ(sink.entries.size(), 1001u);  // the 1002nd is the second of "(other)"
  l.tick(kT0 + 60s);
  ASSERT_EQ(sink.entries.size(), 1002u);
  EXPECT_EQ(sink.entries.back().Template, "(other)");
  EXPECT_EQ(sink.entries.back().Repeats, 1);
  // The other thousand templates stayed within the limit and get no record.
  ASSERT_EQ(sink.count("log_template"), 1u);
  EXPECT_EQ(sink.records[0].r.dims[1].value, "(other)");
  EXPECT_EQ(sink.records[0].r.dims[4].value, "(other)");
}

TEST(LogLimiterTest, ErrorsAreExactlyErrorAndFault) {
  captureSink sink;
  logLimiter l(10, 300, false, {"p"}, sink, kT0);
  // The level is compared with its case, so of these six only "Fault" and "Error" count.
  for (std::string type : {"Fault", "fault", "Error", "error", "Default", "Info"}) {
    l.add("p", kT0, mk(kT0, "x", "f", type));
  }
  l.tick(kT0 + 60s);
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.errors"], 2);
}

TEST(LogLimiterTest, EveryPackEveryMinuteAndOnlyTheOwnMinuteAfterAGap) {
  captureSink sink;
  logLimiter l(10, 300, false, {"b", "a"}, sink, kT0);
  l.tick(kT0 + 59s);
  EXPECT_TRUE(sink.records.empty());
  l.tick(kT0 + 60s);
  ASSERT_EQ(sink.records.size(), 2u);
  // Pack records come in name order, whatever the order given to the constructor.
  EXPECT_EQ(sink.records[0].r.dims[0].value, "a");
  EXPECT_EQ(sink.records[1].r.dims[0].value, "b");
  EXPECT_EQ(sink.metrics("log_pack", "a")["macos.log.entries"], 0);
  sink.clear();
  burst(l, 1, 3, "f", "a");
  l.tick(kT0 + 5min + 10s);  // not ticked for minutes
  ASSERT_EQ(sink.records.size(), 2u);
  // The gap closes minute 1 alone, stamped with its own end; minutes 2 to 4 leave no records. The
  // limiter then stands in minute 5, which the tick at 6 closes.
  for (const auto& s : sink.records) EXPECT_EQ(s.at, kT0 + 2min);
  EXPECT_EQ(sink.metrics("log_pack", "a")["macos.log.entries"], 3);
  sink.clear();
  l.tick(kT0 + 6min);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].at, kT0 + 6min);
}

TEST(LogLimiterTest, AbsorbedTalliesJoinTheNextPackRecord) {
  captureSink sink;
  logLimiter main(10, 300, false, {"p"}, sink, kT0);
  captureSink other;
  logLimiter launchd(10, 300, false, {"p"}, other, kT0);
  // The callback replaces the pack record of this limiter and passes its tallies to the main one.
  // Its own entries still go to its own sink.
  launchd.counted = [&](const std::string& p, const packCounts& c) { main.absorb(p, c); };
  burst(launchd, 0, 12, "launchd %s");
  // Ticked before the main limiter, so that its tallies are there when the main one writes its
  // record for the same minute.
  launchd.tick(kT0 + 60s);
  EXPECT_EQ(other.count("log_pack"), 0u);
  EXPECT_EQ(other.entries.size(), 11u);
  burst(main, 0, 1);
  main.tick(kT0 + 60s);
  // 12 entries with a limit of 10 give 10 forwarded plus one fold, and 2 folded. The single entry
  // of the main limiter brings this to 13, 12 and 2.
  EXPECT_EQ(sink.metrics("log_pack", "p"), (std::map<std::string, double>{{"macos.log.entries", 13},
                                                                           {"macos.log.forwarded", 12},
                                                                           {"macos.log.folded", 2},
                                                                           {"macos.log.errors", 0}}));
  sink.clear();
  main.tick(kT0 + 120s);
  // The absorbed tallies were used up by the record before, so they aren't counted twice.
  EXPECT_EQ(sink.metrics("log_pack", "p")["macos.log.entries"], 0);
}

TEST(LogLimiterTest, RewindsOnlyBeforeCountingAnything) {
  captureSink sink;
  logLimiter l(10, 300, false, {"p"}, sink, kT0 + 10min);
  l.rewind(kT0 + 20min);  // never forward
  EXPECT_EQ(l.minute(), (ns(kT0) / 1000000000) / 60 + 10);
  l.rewind(kT0);
  EXPECT_EQ(l.minute(), (ns(kT0) / 1000000000) / 60);
  burst(l, 0, 1);
  // One counted entry is enough to refuse a rewind, even though no minute has been closed yet.
  l.rewind(kT0 - 5min);
  EXPECT_EQ(l.minute(), (ns(kT0) / 1000000000) / 60);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
