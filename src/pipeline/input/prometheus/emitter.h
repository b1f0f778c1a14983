// The sample emitter: turns the samples of one scrape into pipeline events.
//
// Every Prometheus reader (the scrape input, the own-metrics input and the
// exposition reader) feeds the admitted samples of a scrape, one at a time,
// to its emitter. By the pipeline's metrics routing the emitter makes one
// text event per sample at once ("events", "both"), and/or packs the
// samples into metric events, one per timestamp and label set, queued when
// the scrape ends ("metrics", "both"). It keeps a short history per series
// across scrapes: the previous value of each counter (for the delta and the
// elapsed seconds of counter events) and the leading zero samples of
// counters that the zero-skipping pattern holds back. History entries not
// written for two intervals are dropped.
//
//   sampleEmitter e(name, annotations, fields, withHelp, interval, skipZero, routing);
//   for each admitted sample m:  if (auto ev = e.observe(m)) send(ev);
//   e.endOfScrape();
//   while (auto ev = e.next()) send(ev);
//
// An emitter belongs to one input and is used by its read task only.
#pragma once

#include <cstdint>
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
#include "pipeline/input/prometheus/parser.h"

namespace quorvand::pipeline::input::prometheus {

struct aggrEntry {
  double val = 0;
  pipeline::Time ts{};
  core::WallTime tsPlaced{};
  std::optional<Metric> held;
};

struct packGroup {
  pipeline::Time ts{};
  std::vector<metricLabel> labels;
  // The values: the first 16 here; while the scrape is packed, those past
  // them live in the packer's store, as a list from `first` to `last` of
  // `count` entries, and a group taken from the packer has them all here.
  std::vector<EventMetricValue> values;
  uint32_t first = UINT32_MAX;
  uint32_t last = UINT32_MAX;
  uint32_t count = 0;
  // Metric name to value, made only once the group holds more than the
  // first 16, which a linear search serves: an open-addressing table, at
  // most half full, of 1 + the position in `values`, or 17 + the store
  // entry (0 is free), whose names are the values' own.
  std::vector<uint32_t> slot;
};

// Packs the samples of one scrape into groups of one time and label set.
class packer {
 public:
  // Packs m; answers its group.
  size_t pack(const Metric& m, bool overwrite);
  // Packs one more value into a group made by pack.
  void packValue(size_t group, std::string_view name, double val, bool overwrite);
  // The groups in creation order, their values in `values`; empties the
  // packer.
  std::vector<packGroup> take();
  // The same into `out` (emptied first), whose storage the packer takes
  // for the next scrape: a large scrape's group list is not made anew
  // each time.
  void takeInto(std::vector<packGroup>& out);
  void clear();
  bool empty() const { return order_.empty(); }

 private:
  // The group of a key: an open-addressing table over the keys laid end to
  // end in one text, so that a scrape of many groups costs no allocation
  // per key and clearing is cheap.
  // Table slots are small (part of the hash and the group) so that a large
  // scrape's table stays in cache; the keys' places are kept by group.
  struct slotRef {
    uint32_t hash = 0;
    uint32_t group = kNoGroup;
  };
  struct keyPlace {
    size_t off = 0;
    size_t len = 0;
  };
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  // The group of key_, made (from m) when new.
  size_t groupOf(const Metric& m);
  void growTable();
  // A group's values past its first 16 are kept in fixed chunks of
  // entries, linked by group, rather than in its vector: a group of many
  // names grew its vector over and over, and the memory it left behind at
  // each step took more room than the values themselves while the body
  // was still held. Taking the groups gives each large one its values in
  // a vector of their number and lets the chunks go.
  struct packedValue {
    EventMetricValue v;
    uint32_t next = UINT32_MAX;
  };
  static constexpr uint32_t kChunk = 4096;
  packedValue& entry(uint32_t i) { return chunks_[i / kChunk][i % kChunk]; }
  uint32_t addEntry(std::string_view name, double val);
  // Moves each group's values from the store into its `values`; empties
  // the store.
  void settleValues();
  std::vector<std::unique_ptr<packedValue[]>> chunks_;
  uint32_t used_ = 0;
  std::vector<slotRef> table_;
  std::vector<keyPlace> places_;
  std::string keys_;
  std::vector<packGroup> order_;
  std::string key_;
  // Label positions in name order, of the sample being packed.
  std::vector<size_t> sorted_;
  // Groups of the last scrape taken, to size the next one.
  size_t lastSize_ = 0;
};

class sampleEmitter {
 public:
  // `fields` becomes the base fields of sample events and the template
  // fields of metric events; the caller hands over a set it no longer
  // changes. `clock` gives the scrape times (the real clock by default).
  sampleEmitter(std::string name, EventAnnotations annotations, std::shared_ptr<EventFields> fields, bool withHelp,
                core::Duration interval, core::regexpx::Regexp skipZero, const MetricsRouting& routing,
                core::Clock& clock = core::RealClock());

  // Takes one admitted sample: the sample event when events are made and
  // the sample is not held back, else null.
  std::unique_ptr<Event> observe(const Metric& m);
  // Ends the scrape: drops stale history and queues the packed metric events.
  void endOfScrape();
  // The first queued metric event (and marks the emitter as handing out),
  // or null when none is queued.
  std::unique_ptr<Event> next();
  // Abandons the scrape: the packed groups and the queue are dropped; the
  // history stays.
  void abortScrape();

  bool hasPending() const { return pendingAt_ < pending_.size(); }
  bool handingOut() const { return handingOut_; }
  void clearHandingOut() { handingOut_ = false; }

  // Samples without a TYPE are logged at trace instead of debug.
  bool quietNullType = false;
  // Removes the derived family-count samples it matches.
  core::regexpx::Regexp blacklist;

  bool events() const { return events_; }
  bool metrics() const { return metrics_; }
  size_t historySize() const { return aggr_.size(); }

 private:
  // Whether m is held back; `released` gets a previously held zero of the
  // series that m lets go.
  bool hold(const Metric& m, std::optional<Metric>& released);
  std::unique_ptr<Event> event(const Metric& m);
  // The metric event of a group, which it empties.
  std::unique_ptr<Event> record(packGroup& g);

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
  std::unordered_map<std::string, aggrEntry> aggr_;
  core::WallTime scrapeStart_{};
  packer packer_;
  // Groups of a finished scrape, made into events one at a time as they
  // are handed out, so a large scrape never holds all its events at once.
  std::vector<packGroup> pending_;
  size_t pendingAt_ = 0;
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
