/*
 * Turns a diskstats table into events that hold the change of each device's counters between two
 * readings. parse() splits the text into devices and counter arrays; read() compares them with the
 * map kept from the last good reading, queues an event for each device already in it, and makes
 * the new reading the base. Next() hands out the queue one event a call and ends the poll with
 * ErrNoData; the call after that reads the file again. Initialize() should run first, as it takes
 * the base reading.
 */
#include "pipeline/input/system/diskstats/diskstats.h"

#include <deque>
#include <vector>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/procfile.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::input::system::diskstats {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// In column order from the fourth field of a line on. The index is shared with Counters, so
// kInProgress must move along with "io.in_progress".
constexpr const char* kMetricNames[17] = {
    "reads.completed",     "reads.merged",       "reads.sectors",     "reads.time_ms",     "writes.completed",
    "writes.merged",       "writes.sectors",     "writes.time_ms",    "io.in_progress",    "io.time_ms",
    "io.weighted_time_ms", "discards.completed", "discards.merged",   "discards.sectors",  "discards.time_ms",
    "flushes.completed",   "flushes.time_ms"};
constexpr size_t kInProgress = 8;

uint64_t parseCounter(std::string_view name, std::string_view text, const std::string& path) {
  uint64_t v = 0;
  if (parseUint(text, v)) return v;
  logger().Trace().Printf("failed to parse {} {} in {}. {}", name, core::text::Quote(text), path,
                          numError("ParseUint", text));
  return 0;
}

// The keys must stay the field names that event() sets.
const std::map<std::string, std::string, std::less<>>& indexRenames() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"deviceName", "device"}, {"majorNumber", "major"}, {"minorNumber", "minor"}};
  return m;
}

class input final : public Input {
 public:
  input(std::string path, std::string prefix, EventAnnotations a, core::Duration interval,
        const std::shared_ptr<EventFields>& base)
      : path_(std::move(path)), prefix_(std::move(prefix)), annotations_(std::move(a)), interval_(interval) {
    fields_ = std::make_shared<EventFields>();
    if (base) fields_->Merge(base);
    // Defaults are filled in before rendering, so a path standing in for an empty source goes
    // through the template too.
    if (annotations_.Type.empty()) annotations_.Type = "diskstats";
    if (annotations_.Source.empty()) annotations_.Source = path_;
    const EventFields* sets[] = {fields_.get()};
    auto render = [&](std::string& s) { s = TemplateString(s, sets, nullptr, std::nullopt, annotations_, false); };
    render(annotations_.Index);
    render(annotations_.Source);
    render(annotations_.Type);
  }

  std::string Name() const override { return "diskstats"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    // A failed reading is only logged and the input still starts; the first good reading later
    // becomes the base.
    read();
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = interval_;
    conf->MaxPolling = interval_;
    conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    // With two events queued, two calls return them, the third gives ErrNoData and drops the
    // queue, and the fourth reads the file.
    if (!pending_) read();
    if (!pending_ || pending_->empty()) {
      pending_.reset();
      return core::Fail(ErrNoData);
    }
    auto ev = std::move(pending_->front());
    pending_->pop_front();
    return ev;
  }

 private:
  void read() {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto text = readFile(path_);
    if (!text) {
      logger().Warn().Printf("failed to read {}. {}", path_, text.error().Message());
      return;
    }
    auto lines = parse(*text, path_);
    // Nothing read: the base stays, so the next good reading compares with
    // the last good one.
    if (lines.empty()) return;
    // Built afresh, so a device gone from the table loses its base and counts as new when it
    // returns.
    std::map<Device, Counters> current;
    auto events = std::make_unique<std::deque<std::unique_ptr<Event>>>();
    // previous_ stays untouched in this loop: a device listed twice has both lines compared with
    // the old base, and its last line becomes the new one.
    for (auto& [dev, c] : lines) {
      auto prev = previous_.find(dev);
      if (prev == previous_.end()) {
        // Never-used devices (empty loop devices) are tracked once they see I/O.
        if (c[0] == 0 && c[4] == 0) continue;
        current[dev] = c;
        continue;
      }
      current[dev] = c;
      events->push_back(event(now, dev, c, prev->second));
    }
    previous_ = std::move(current);
    // Set even when empty: after Initialize() this makes the first Next() end the poll instead of
    // reading again right after the base.
    pending_ = std::move(events);
  }

  std::unique_ptr<Event> event(Time at, const Device& dev, const Counters& c, const Counters& p) const {
    auto ev = std::make_unique<Event>();
    ev->Time = at;
    // Shared by all events of this input, so fields_ must not change after construction.
    ev->BaseFields = fields_;
    ev->Annotations = annotations_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->EventFields->V.insert_or_assign("deviceName", dev.Name);
    ev->EventFields->V.insert_or_assign("majorNumber", dev.Major);
    ev->EventFields->V.insert_or_assign("minorNumber", dev.Minor);
    ev->Metrics.reserve(17);
    for (size_t i = 0; i < 17; i++) {
      // In-progress I/Os are a gauge; every other column counts up, and one
      // that went down (a reset or wrap) gives 0 for this poll.
      const uint64_t v = i == kInProgress ? c[i] : (c[i] >= p[i] ? c[i] - p[i] : 0);
      // The subtraction is done on integers: a double holds them exactly only up to 2^53, so
      // converting large totals first could lose small differences.
      ev->Metrics.push_back({prefix_ + kMetricNames[i], static_cast<double>(v)});
    }
    ev->IndexRenames = indexRenames();
    return ev;
  }

  std::string path_;
  std::string prefix_;
  EventAnnotations annotations_;
  core::Duration interval_;
  std::shared_ptr<EventFields> fields_;
  std::map<Device, Counters> previous_;
  // Null means a reading is due; empty means one was made and has no events left.
  std::unique_ptr<std::deque<std::unique_ptr<Event>>> pending_;
};

}  // namespace

std::vector<std::pair<Device, Counters>> parse(std::string_view text, const std::string& path) {
  std::vector<std::pair<Device, Counters>> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    // Three identifying fields and eleven counters make the 14.
    if (f.size() < 14) {
      if (!trim(line).empty())
        logger().Debug().Printf("invalid line in {}: {}", path, core::text::Quote(trim(line)));
      return true;
    }
    Device d;
    d.Major = parseCounter("major", f[0], path);
    d.Minor = parseCounter("minor", f[1], path);
    d.Name = std::string(f[2]);
    // Columns the line lacks stay 0 in both readings and so give 0: 14 fields fill c[0] to c[10],
    // 20 fill all 17, and further ones are ignored.
    Counters c{};
    for (size_t i = 0; i < 17 && 3 + i < f.size(); i++) c[i] = parseCounter(kMetricNames[i], f[3 + i], path);
    out.emplace_back(std::move(d), c);
    return true;
  });
  return out;
}

core::Result<std::shared_ptr<Input>> NewInput(const std::string& path, const std::string& prefix,
                                              EventAnnotations annotations, core::Duration interval,
                                              const std::shared_ptr<EventFields>& fields) {
  // The file is not opened here; a path that does not exist shows up as a warning from read().
  if (path.empty()) return core::Fail("diskstats: Path is required");
  return std::shared_ptr<Input>(std::make_shared<input>(path, prefix, std::move(annotations), interval, fields));
}

}  // namespace quorvand::pipeline::input::system::diskstats
