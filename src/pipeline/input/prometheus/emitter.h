// The sample emitter: turns the samples of one scrape into pipeline events.
//
// Every Prometheus reader (the scrape input, the own-metrics input and the
// exposition reader) feeds the admitted samples of a scrape, one at a time,
// to its emitter. By the pipeline's metrics routing the emitter makes one
// text event per sample at once ("events", "both"), and/or packs the
// samples into metric events, one per timestamp and label set, queued when
// the scrape ends ("metrics", "both"); a scrape that packs more than
// kPackBytes has its groups queued each time it gets there, and a group of
// more values than one event carries goes in several. It keeps a short history per series
// across scrapes: the previous value of each counter (for the delta and the
// elapsed seconds of counter events) and the leading zero samples of
// counters that the zero-skipping pattern holds back (a mark and the
// zero's time: the zero let go is the series' next sample at that time).
// History entries not written for two intervals are dropped, and after a
// scrape that found the history full, those the scrape did not write.
//
//   sampleEmitter e(name, annotations, fields, withHelp, interval, skipZero, routing);
//   for each admitted sample m:  if (auto ev = e.observe(m)) send(ev);
//   e.endOfScrape();
//   while (auto ev = e.next()) send(ev);
//
// An emitter belongs to one input and is used by its read task only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/input/prometheus/grow_array.h"
#include "pipeline/input/prometheus/history_budget.h"
#include "pipeline/input/prometheus/parser.h"

namespace quorvand::pipeline::input::prometheus {

// The history of a target's series across scrapes, for the delta of
// counter events and the zeros held back: per series a 32-byte entry keyed
// by a hash of its identity (its text is not kept), in one open-addressed
// table of at most kMaxSeries entries, within the process's budget of
// series (history_budget.h) when it is given one. Past either, a new series
// takes the entry of a series written in one scrape only and not yet in
// this one (a series gone, as a churning target leaves thousands), or gets
// none (add answers null) until entries leave.
class seriesHistory {
 public:
  static constexpr size_t kMaxSeries = 500000;
  static constexpr uint64_t kHeld = uint64_t{1} << 63;
  static constexpr uint64_t kKept = uint64_t{1} << 62;
  struct entry {
    // The identity's hash with its top two bits clear; kHeld set while the
    // entry holds a zero back, kKept once written in two scrapes. 0 marks a
    // free slot.
    uint64_t key = 0;
    double val = 0;
    pipeline::Time ts{};
    core::WallTime placed{};
    bool held() const { return (key & kHeld) != 0; }
    void hold(bool on) { key = on ? key | kHeld : key & ~kHeld; }
    uint64_t id() const { return key & ~(kHeld | kKept); }
  };
  // What a scrape's end did to the history: series the scrape found no
  // room for (past the target's most, or past what the budget granted),
  // and series given back to targets below their share.
  struct settled {
    size_t refusedOwn = 0;
    size_t refusedProcess = 0;
    size_t yielded = 0;
  };

  explicit seriesHistory(size_t maxSeries = kMaxSeries, historyBudget* budget = nullptr)
      : max_(maxSeries), budget_(budget) {}
  ~seriesHistory();
  seriesHistory(const seriesHistory&) = delete;
  seriesHistory& operator=(const seriesHistory&) = delete;

  // The key of an identity (never 0, top two bits clear).
  static uint64_t keyOf(std::string_view identity);
  entry* find(uint64_t key);
  // The entry of key, made (zeroed but for its key) when absent, in the
  // scrape that began at `scrapeStart`; null when absent and neither the
  // history's most nor the budget leaves room, nor is an entry to take
  // (counted for settle). Pointers into the table last until the next add
  // or removal.
  entry* add(uint64_t key, core::WallTime scrapeStart);
  // Writes e's time of writing, in the scrape that began at `scrapeStart`.
  static void place(entry& e, core::WallTime now, core::WallTime scrapeStart) {
    if (e.placed != core::WallTime{} && e.placed < scrapeStart) e.key |= kKept;
    e.placed = now;
  }
  // Removes every entry for which drop(entry) is true.
  template <typename Drop>
  void removeIf(Drop drop);
  // Ends a scrape that began at `start` (entries it wrote are placed from
  // then on), at `now`: entries not written for two intervals go, and after
  // a scrape that found no room every entry it did not write (series gone
  // from the target, whose dead entries would keep its new series out for
  // ever). Then, as for an abandoned scrape (ended false, nothing removed
  // but that): when the budget was pressed since and the history holds
  // more than its share, the excess goes, entries the scrape did not write
  // first, and the history borrows nothing for two intervals.
  settled settle(core::WallTime start, core::Duration interval, core::WallTime now, bool ended = true);
  size_t size() const { return size_; }
  size_t slots() const { return slots_.size(); }
  size_t share() const { return budget_ != nullptr ? budget_->share() : max_; }

 private:
  void rehash(size_t slots);
  // An entry written in one scrape only and not yet in the one that began
  // at scrapeStart, removed; false when none is left.
  bool takeStale(core::WallTime scrapeStart);
  void eraseAt(size_t i);
  size_t max_;
  historyBudget* budget_;
  bool joined_ = false;
  bool borrowing_ = true;
  core::WallTime noBorrowUntil_{};
  uint64_t pressureSeen_ = 0;
  size_t refusedOwn_ = 0;
  size_t refusedProcess_ = 0;
  // Where takeStale looks next, and the slots it passed in this scrape.
  size_t sweep_ = 0;
  size_t swept_ = 0;
  size_t size_ = 0;
  std::vector<entry> slots_;
};

template <typename Drop>
void seriesHistory::removeIf(Drop drop) {
  size_t kept = 0;
  for (entry& e : slots_) {
    if (e.key == 0) continue;
    if (drop(e)) {
      e.key = 0;
    } else {
      ++kept;
    }
  }
  if (kept == size_) return;
  if (budget_ != nullptr) budget_->give(size_ - kept);
  // Linear probing leaves no gap in a run: the survivors are placed again.
  size_ = kept;
  // Kept at its size unless less than a quarter full, so that the table
  // costs at most four entries a series and a target whose series come
  // and go does not make it again at every scrape.
  size_t n = 16;
  while (n * 3 < (kept + 1) * 4) n *= 2;
  if (kept * 4 >= slots_.size()) n = std::max(n, slots_.size());
  rehash(n);
}

// Packs the samples of one scrape into groups of one time and label set.
//
// A scrape may hold millions of label sets, a group each, and they are all
// held until the scrape ends (with its body, while it is read): a group is
// kept in arrays by group rather than as an object of its own, about 20
// bytes and its key. The key holds the group's labels too: the number of
// its time, then for each label (in name order, stably) the number of its
// name and its value after its length, the numbers as varints. Names of
// labels and values are kept once.
class packer {
 public:
  // Packs m; answers its group.
  size_t pack(const Metric& m, bool overwrite);
  // Packs one more value into a group made by pack.
  void packValue(size_t group, std::string_view name, double val, bool overwrite);
  // Groups packed, in creation order.
  size_t size() const { return keyEnd_.size(); }
  bool empty() const { return keyEnd_.empty(); }
  void clear();
  // The groups packed so far, as a packer of their own; this one is left
  // empty and remembers their sizes for the next scrape, usually alike.
  packer take();

  // Group g's time; its labels in name order (stable), with empty values
  // too; its values in the order they were packed.
  pipeline::Time time(size_t g) const;
  template <typename Fn>  // fn(std::string_view label, std::string_view value)
  void eachLabel(size_t g, Fn&& fn) const;
  // Group g's values in the order they were packed, as positions for
  // valueAt.
  void valueOrder(size_t g, std::vector<uint32_t>& out) const;
  std::string_view valueName(size_t g, uint32_t at) const {
    return nameOf(at == 0 ? firstName_[g] : extra_[at - 1].name);
  }
  double valueAt(size_t g, uint32_t at) const { return at == 0 ? firstVal_[g] : extra_[at - 1].val; }
  // About the bytes the packed groups hold.
  size_t heldBytes() const {
    return keys_.size() + size() * 20 + extra_.size() * kExtraBytes + names_.size() + nameEnd_.size() * 12 +
           slots_.size() * 4;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // An extra value and its share of the index of a group of many.
  static constexpr size_t kExtraBytes = 64;
  // Values past a group's first, linked newest first.
  struct extraValue {
    uint32_t name = 0;
    uint32_t next = kNone;
    double val = 0;
  };
  std::string_view keyOf(size_t g) const {
    const uint32_t from = g == 0 ? 0 : keyEnd_[g - 1];
    return std::string_view(keys_.data() + from, keyEnd_[g] - from);
  }
  std::string_view nameOf(uint32_t id) const {
    const uint32_t from = id == 0 ? 0 : nameEnd_[id - 1];
    return std::string_view(names_).substr(from, nameEnd_[id] - from);
  }
  uint32_t timeID(pipeline::Time t);
  uint32_t nameID(std::string_view name);
  // The group of key_, made from m when new.
  size_t groupOf(const Metric& m);
  void growSlots();
  // The value of `name` in group g: 0 for its first, 1 + k for extra_[k],
  // kNone when it has none.
  uint32_t findValue(size_t g, uint32_t name);

  // Per group: where its key ends in keys_, its first value (name and
  // value), and its extra values' newest. These grow with the scrape, to
  // tens of megabytes: growArray grows them without a copy.
  growArray<char> keys_;
  growArray<uint32_t> keyEnd_;
  growArray<uint32_t> firstName_;
  growArray<double> firstVal_;
  growArray<uint32_t> more_;
  growArray<extraValue> extra_;
  // Groups of many values: name to value, made once a group holds more
  // than a few, which a walk of its values serves.
  std::unordered_map<size_t, std::unordered_map<uint32_t, uint32_t>> many_;
  // Open addressing, at most half full: 1 + the group (0 is free).
  std::vector<uint32_t> slots_;
  // The names of labels and values, end to end, and their table (1 + the
  // id).
  std::string names_;
  std::vector<uint32_t> nameEnd_;
  std::vector<uint32_t> nameSlots_;
  // The times of the groups, and the last one looked up.
  std::vector<pipeline::Time> times_;
  std::unordered_map<int64_t, uint32_t> timeIDs_;
  // Scratch of pack: the key, and label positions in name order.
  std::string key_;
  std::vector<size_t> sorted_;
  // Groups and key bytes of the last scrape taken, to size the next one.
  size_t lastGroups_ = 0;
  size_t lastKeyBytes_ = 0;
};

class sampleEmitter {
 public:
  // What a scrape may pack before its groups go out as metric events while
  // it is still read (a group then goes on in a later event), and the
  // values one metric event carries at most, as about the bytes a collector
  // receives for them (the name and some 40 bytes a value): so a body of
  // any shape is handed on in pieces, and no event outgrows an output's
  // batch.
  static constexpr size_t kPackBytes = 8 << 20;
  static constexpr size_t kRecordBytes = 64 << 10;
  static constexpr size_t kValueBytes = 40;

  // `fields` becomes the base fields of sample events and the template
  // fields of metric events; the caller hands over a set it no longer
  // changes. `clock` gives the scrape times (the real clock by default).
  // The history holds at most `maxSeries` series, within `budget` (the
  // process's by default), which must outlive the emitter.
  sampleEmitter(std::string name, EventAnnotations annotations, std::shared_ptr<EventFields> fields, bool withHelp,
                core::Duration interval, core::regexpx::Regexp skipZero, const MetricsRouting& routing,
                core::Clock& clock = core::RealClock(), size_t maxSeries = seriesHistory::kMaxSeries,
                historyBudget* budget = &historyBudget::Process());

  // Takes one admitted sample: the sample event when events are made and
  // the sample is not held back, else null. When the scrape's packed
  // groups reach kPackBytes they are queued as metric events at once
  // (hasPending), to be handed out before the reading goes on.
  std::unique_ptr<Event> observe(const Metric& m);
  // Ends the scrape: drops stale history and queues the packed metric events.
  void endOfScrape();
  // The first queued metric event (and marks the emitter as handing out),
  // or null when none is queued.
  std::unique_ptr<Event> next();
  // Abandons the scrape: the packed groups and the queue are dropped; the
  // history stays.
  void abortScrape();

  bool hasPending() const { return !pending_.empty(); }
  bool handingOut() const { return handingOut_; }
  void clearHandingOut() { handingOut_ = false; }

  // Samples without a TYPE are logged at trace instead of debug.
  bool quietNullType = false;
  // Removes the derived family-count samples it matches.
  core::regexpx::Regexp blacklist;

  // Derives the family count of a "_sum" sample only for a name this
  // filter refuses: a "_count" it admits comes as a sample of its own, into
  // the same group, and a derived one beside it could go out twice when
  // the two fall in different pieces of a scrape.
  core::regexpx::Regexp whitelist;

  bool events() const { return events_; }
  bool metrics() const { return metrics_; }
  size_t historySize() const { return history_.size(); }
  size_t historySlots() const { return history_.slots(); }
  // Samples of histograms and summaries sent without their family count,
  // in all.
  int64_t withoutCount() const { return withoutCountTotal_; }

 private:
  // Whether m is held back; `releasedAt` gets the time of a previously
  // held zero of the series that m lets go.
  bool hold(const Metric& m, std::optional<pipeline::Time>& releasedAt);
  // At the end of a scrape: the WARNs of series sent without history and
  // of series given back to other targets, limited process-wide.
  void tellHistory(const seriesHistory::settled& s);
  // One WARN with the samples of the scrape sent without their count.
  void tellWithoutCount();
  std::unique_ptr<Event> event(const Metric& m);
  // The metric event of group g of a finished scrape: its values from
  // valueAt_ on, as many as kRecordBytes holds (one at least).
  std::unique_ptr<Event> record(const packer& p, size_t g);

  std::string name_;
  EventAnnotations annotations_;
  std::shared_ptr<EventFields> fields_;
  std::shared_ptr<EventFields> metricsFields_;
  bool withHelp_;
  core::Duration interval_;
  core::regexpx::Regexp skipZero_;
  bool events_;
  bool metrics_;
  core::Clock& clock_;
  historyBudget* budget_;
  seriesHistory history_;
  // Samples sent without their family count: in the scrape going on (told
  // at its end), and in all.
  int64_t withoutCount_ = 0;
  int64_t withoutCountTotal_ = 0;
  core::WallTime scrapeStart_{};
  packer packer_;
  // Groups of finished scrapes (none empty), made into events one at a
  // time as they are handed out, so a large scrape never holds all its
  // events at once; pendingAt_ is the next group of the first.
  std::deque<packer> pending_;
  size_t pendingAt_ = 0;
  // The values of group pendingAt_ in order, and the first not yet handed
  // out (a group of many values goes in several events).
  std::vector<uint32_t> groupValues_;
  size_t valueAt_ = 0;
  bool handingOut_ = false;
  std::string labelFieldPrefix_;
  // Scratch of event(): the label field names and the fields in name order.
  std::vector<std::string> labelNames_;
  std::vector<std::pair<std::string_view, int>> order_;
  // What order_ was made for: the label count (labelNames_ holds their
  // field names) and whether type and help were there. No labels yet at
  // first, so that the first sample makes it.
  size_t orderLabels_ = SIZE_MAX;
  bool orderHasType_ = false;
  bool orderHasHelp_ = false;
  std::string recordName_;
  // Scratch of observe(): the name of a derived family count.
  std::string countName_;
};

// The derived family count of a histogram or summary "_sum" sample: the
// same sample named "<family>_count" with the family count as its value.
std::optional<Metric> familyCount(const Metric& m);

}  // namespace quorvand::pipeline::input::prometheus
