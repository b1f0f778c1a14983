// The noise sampler: windows of everything the log store holds, grouped by
// template, the busiest reported as count records with optional samples.
#include <algorithm>
#include <cmath>

#include "core/timer.h"
#include "pipeline/input/macos/unified_log_reader.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {

std::string localRFC3339(core::WallTime t);

namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

constexpr std::string_view kNoisePack = "noise";
constexpr std::string_view kNoiseOther = "(other)";
// Pack entries a window needs before finishNoise returns true: 4 give false, 5 give true.
constexpr int64_t kNoiseBusy = 5;

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// The totals are raised before the template lookup, so they count entries that end up in the
// shared "(other)" row too.
void noiseWindow::add(const logEntry& e) {
  entries += 1;
  if (e.errorLevel()) errors += 1;
  templateKey k = e.templateOf(kNoisePack);
  auto it = templates.find(k);
  if (it == templates.end()) {
    // A full table still counts the templates it knows; a new one goes to a single "(other)" row.
    // The key is looked up again because that row may exist already. With it the table can reach
    // kMaxTemplates + 1 rows. Its level is "(other)" too, so finish never picks it as an error
    // row.
    if (templates.size() >= kMaxTemplates) {
      k = templateKey{std::string(kNoisePack), std::string(kNoiseOther), std::string(kNoiseOther),
                      std::string(kNoiseOther), std::string(kNoiseOther)};
      it = templates.find(k);
    }
    // The row starts at 0 and keeps this entry as its sample; the increment below makes the count
    // 1.
    if (it == templates.end()) it = templates.emplace(std::move(k), tmpl{0, e}).first;
  }
  it->second.count += 1;
}

void noiseWindow::finish(core::WallTime end, int64_t top, bool samples, logSink& sink, bool complete) const {
  std::vector<const std::pair<const templateKey, tmpl>*> order;
  order.reserve(templates.size());
  for (const auto& t : templates) order.push_back(&t);
  // The table is ordered by key already: a stable sort by count keeps equal
  // counts in key order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  // A top of zero or less picks no rows in either pass, which leaves only the log_noise record.
  const size_t n = top > 0 ? static_cast<size_t>(top) : 0;
  std::vector<const std::pair<const templateKey, tmpl>*> picked(order.begin(),
                                                                 order.begin() + std::min(n, order.size()));
  size_t further = 0;
  // Quiet errors would be lost behind busy templates, so up to n more Error or Fault rows follow.
  // With top 2 and counts 9, 7, 5 (Error), 3, 2 (Fault), 1 (Error), the rows sent are 9, 7, 5 and
  // 2.
  for (size_t i = picked.size(); i < order.size() && further < n; ++i) {
    const std::string& level = order[i]->first.level;
    if (level == "Error" || level == "Fault") {
      picked.push_back(order[i]);
      further += 1;
    }
  }
  for (const auto* p : picked) {
    const templateKey& k = p->first;
    macos::record r;
    r.name = "log_template";
    r.dims = {{"macos.log.pack", k.pack},
              {"macos.log.process", k.process},
              {"macos.log.subsystem", k.subsystem},
              {"macos.log.level", k.level},
              {"macos.log.template", k.format}};
    r.add("macos.log.template.entries", static_cast<double>(p->second.count));
    sink.record(end, r);
    if (samples) {
      // The sample is the first entry seen for the template; Repeats carries the whole row's
      // count.
      logOut o = newLogOut(kNoisePack, p->second.first);
      o.Sample = true;
      o.Repeats = p->second.count;
      o.Template = k.format;
      sink.entry(o);
    }
  }
  macos::record r;
  r.name = "log_noise";
  r.add("macos.log.noise.entries", static_cast<double>(entries));
  r.add("macos.log.noise.errors", static_cast<double>(errors));
  r.add("macos.log.noise.templates", static_cast<double>(templates.size()));
  // Nanoseconds are rounded to whole milliseconds before they become seconds: 1500400000 gives
  // 1500.4, then 1500, then 1.5.
  double ms = std::round(static_cast<double>(std::chrono::duration_cast<core::Duration>(end - start).count()) / 1e6);
  r.add("macos.log.noise.window_sec", ms / 1e3);
  r.add("macos.log.noise.complete", complete ? 1 : 0);
  sink.record(end, r);
}

bool logReader::finishNoise(const noiseResult& res) {
  // A canceled read reports nothing and leaves storeEmpty_ alone, as half a window says nothing
  // about the store.
  if (res.cut) return false;
  const noiseWindow& w = *res.window;
  if (!res.err && w.entries == 0) {
    // storeEmpty_ holds the last known state, so a warning marks a change only: windows of 0, 0
    // and 12 entries warn at the first and the third. A failed read does not move it.
    if (!storeEmpty_) {
      std::string tail;
      if (auto d = timesyncDisorder(timesyncDir); !d.empty()) tail = "; its time index is out of order: " + d;
      warnf("the noise sampler's log show from " + localRFC3339(w.start) +
            " read no entries: the log store returns none, so the catch-ups and launchd's entries read from it come "
            "back empty too; log stream is unaffected" +
            tail + "\n");
      storeEmpty_ = true;
    }
  } else if (!res.err && storeEmpty_) {
    warnf("the noise sampler's log show from " + localRFC3339(w.start) + " read " + std::to_string(w.entries) +
          " entries: the log store returns entries again\n");
    storeEmpty_ = false;
  }
  if (res.err) {
    warnf("the noise sampler's log show from " + localRFC3339(w.start) + " failed; its counts are what it read: " +
          res.err->Message() + "\n");
  }
  // An empty window is reported as incomplete even when the read succeeded.
  w.finish(res.end, cfg_.Noise.Top, cfg_.Noise.Samples, *sink_, !res.err && w.entries > 0);
  return !res.err && w.packEntries >= kNoiseBusy;
}

void logReader::startNoiseRead(runState& rs, core::WallTime end) {
  auto& n = *rs.noise;
  n.reading = true;
  // Mutex and slot are new for each read and shared with the task.
  n.mu = std::make_shared<std::mutex>();
  n.slot = std::make_shared<std::optional<noiseResult>>();
  // The task refers to the reader's runner, packs and clock, so it must end before the reader is
  // destroyed.
  n.task.Start(rs.ctx, [start = n.start, end, mu = n.mu, slot = n.slot, events = rs.events, &runner = runner_,
                        &packs = cfg_.Packs, &clock = clock_](const core::Context& tctx) {
    core::Context dctx = core::WithCancel(tctx);
    // The limit cancels with its own cause. That lets the check after the read tell a timeout,
    // which is reported as a failure, from a cancel from above, which sets cut.
    core::Timer limit =
        core::AfterFunc(kNoiseLimit, [dctx]() mutable { dctx.Cancel(core::ErrDeadlineExceeded); }, clock);
    auto w = std::make_shared<noiseWindow>();
    w->start = start;
    auto r = runner.show(dctx, {"show", "--style", "ndjson", "--start", logShowTime(start), "--end", logShowTime(end + 1s)},
                         [&](std::string_view line) {
                           logEntry e;
                           // The command is asked for one second more than the window; this keeps
                           // start <= at < end, so windows that meet share no entry.
                           if (!parseLogLine(line, e) || e.at < start || e.at >= end) return;
                           w->add(e);
                           // Process 1 is launchd: its entries count in the window's totals but
                           // not towards kNoiseBusy.
                           if (e.ProcessID != 1 && !matchPack(packs, e).empty()) w->packEntries += 1;
                         });
    limit.Stop();
    noiseResult res;
    res.window = w;
    res.end = end;
    if (!r) {
      res.err = r.error();
      auto why = dctx.Err();
      res.cut = why && core::Is(*why, core::ErrCanceled);
    }
    // This must follow the reading of dctx.Err(), or the cause found there could be this very
    // cancel.
    dctx.Cancel();
    {
      // The slot is filled before the event is sent, so whoever receives the event finds the
      // result in place.
      std::lock_guard lk(*mu);
      *slot = std::move(res);
    }
    readerEvent ev;
    ev.k = readerEvent::kind::noise;
    events->Send(tctx, std::move(ev));
  });
}

}  // namespace quorvand::pipeline::input::macos
