/*
 * Collapses repeats of a line into one event that carries their count. The first line of a key
 * passes on and leaves an entry, the next equal one is held as the start of a run, and later ones
 * are counted into it until the run closes and its event is sent. `Next` gives each event to
 * `look`, which returns what must go out now; if something else has to go first, the event waits
 * in `pending_` for the next call. While runs are open, acknowledgements of passing lines wait
 * with the youngest run.
 */
#include "pipeline/pipes/repeat/repeat.h"

#include <fmt/format.h>

#include "core/context.h"
#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/pipes/internal/fields/fields.h"
#include "pipeline/pipes/internal/pattern/keyhash.h"

namespace quorvand::pipeline::pipes::repeat {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kDefaultSpan = 60s;
constexpr core::Duration kMaxSpan = 10min;
constexpr int64_t kDefaultKeys = 256;
constexpr int64_t kDefaultCount = 1000;
constexpr int64_t kDefaultBytes = 262144;
constexpr int64_t kMinBytes = 4096;
// Flat charges for what an entry, a run, a held acknowledgement and an offset take up beside their
// text. What is added to `size_` must come off again in the same amount, or the `MaxBytes` limit
// drifts.
constexpr int64_t kEntryCost = 96;
constexpr int64_t kRunCost = 160;
constexpr int64_t kSlotCost = 48;
constexpr int64_t kOffsetCost = 8;

core::metrics::Counter* linesCounter() {
  static auto* c = core::metrics::GetCounter(
      "pipe_repeat_lines",
      "Log lines the repeat pipe counted into another line's event instead of sending them as events of their own "
      "(the lines a run event stands for, less the one it is).");
  return c;
}
core::metrics::Counter* bytesCounter() {
  static auto* c = core::metrics::GetCounter(
      "pipe_repeat_bytes",
      "Message bytes of the log lines the repeat pipe counted into another line's event instead of sending (see "
      "pipe_repeat_lines).");
  return c;
}

// The sign is kept: a line dated before the run's first one gives a negative number.
int64_t absMs(core::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool plainAck(const Event& e) { return e.CanAck() && e.SingleSource(); }

}  // namespace

// Owned by `entries_` under its hash, linked in the list from most to least recently seen, and
// owner of its open run, if any. The key is kept to tell colliding hashes apart.
struct pipe::entry {
  uint64_t hash = 0;
  std::string key;
  Time last{};
  std::unique_ptr<run> r;
  entry* prev = nullptr;
  entry* next = nullptr;
};

// A held event and the repeats counted into it, linked in the order the runs were opened.
// `earliest` and `latest` are event times, `since` is clock time, and `cost` is the run's whole
// share of `size_`, which `closeRun` gives back.
struct pipe::run {
  std::unique_ptr<Event> e;
  int64_t count = 1;
  Time earliest{}, latest{};
  core::WallTime since{};
  std::vector<int64_t> offsets;
  carrier c;
  entry* en = nullptr;
  int64_t cost = 0;
  run* prev = nullptr;
  run* next = nullptr;
};

// ---- settings ------------------------------------------------------------------------

std::string CountField() { return fields::GroupField("repeat", "count"); }

bool FormatCounts(std::string_view format) { return fields::FormatNames(format, "repeat", "count"); }

std::vector<std::string> Formats(std::string_view format,
                                 const std::map<std::string, DefinitionOverridePattern>& overrides) {
  std::vector<std::string> out{std::string(format)};
  for (const auto& [name, p] : overrides) {
    if (p.Source && !p.Source->empty()) out.push_back(*p.Source);
  }
  return out;
}

// Zero passes for each limit because `withDefaults` replaces it later. A maximum count of 1 is
// refused, so a run has room for at least one repeat.
core::Result<void> Config::Validate() const {
  std::vector<core::Error> errs;
  if (MaxSpan < core::Duration(0) || MaxSpan > kMaxSpan) {
    errs.emplace_back(fmt::format("repeat hold {} is outside 0 to {}", core::text::FormatDuration(MaxSpan),
                                  core::text::FormatDuration(kMaxSpan)));
  }
  if (MaxKeys < 0) errs.emplace_back(fmt::format("repeat max keys {} is negative", MaxKeys));
  if (MaxCount < 0 || MaxCount == 1) errs.emplace_back(fmt::format("repeat max count {} is under 2", MaxCount));
  if (MaxBytes < 0 || (MaxBytes > 0 && MaxBytes < kMinBytes)) {
    errs.emplace_back(fmt::format("repeat max bytes {} is under {}", MaxBytes, kMinBytes));
  }
  return fields::Joined(std::move(errs));
}

std::string Config::Refuse(std::string_view outputName, const std::vector<std::string>& formats) const {
  return fields::RefuseSyslog(outputName, formats, "repeat", "count", "a run's event would go out as one line");
}

Config Config::withDefaults() const {
  Config c = *this;
  if (c.MaxSpan == core::Duration(0)) c.MaxSpan = kDefaultSpan;
  if (c.MaxKeys == 0) c.MaxKeys = kDefaultKeys;
  if (c.MaxCount == 0) c.MaxCount = kDefaultCount;
  if (c.MaxBytes == 0) c.MaxBytes = kDefaultBytes;
  return c;
}

Settings Settings::For(const DefinitionRepeat* def) const {
  Settings out = *this;
  if (def == nullptr) return out;
  // A span out of range in the definition is ignored, and the one from the settings stays.
  if (def->MaxSpan && *def->MaxSpan > core::Duration(0) && *def->MaxSpan <= kMaxSpan) out.MaxSpan = *def->MaxSpan;
  if (def->Offsets) out.Offsets = *def->Offsets;
  if (def->Enabled) out.Enabled = *def->Enabled;
  return out;
}

std::pair<std::shared_ptr<PipeBuilder>, std::string> Settings::Builder(const DefinitionRepeat* def,
                                                                       const std::vector<std::string>& formats,
                                                                       std::string_view outputName) const {
  Settings s = For(def);
  // Being off is no error, so the reason stays empty; the refusals below return theirs with the
  // null builder.
  if (!s.Enabled) return {nullptr, {}};
  if (std::string reason = s.Refuse(outputName, formats); !reason.empty()) return {nullptr, reason};
  s.asWritten = outputName.starts_with("syslog");
  if (auto ok = s.Validate(); !ok) return {nullptr, ok.error().Message()};
  return {NewBuilder(static_cast<const Config&>(s)), {}};
}

std::shared_ptr<PipeBuilder> NewBuilder(Config conf) {
  return std::make_shared<fields::CopyBuilder<pipe, Config>>(std::move(conf));
}

// ---- the pipe ------------------------------------------------------------------------

pipe::pipe(Config conf)
    : gauge_(kName), conf_(conf.withDefaults()), seed_(pattern::NewSeed()), keys_(conf.asWritten) {
  countField_ = fields::GroupField("repeat", "count");
  spanField_ = fields::GroupField("repeat", "span");
  offsetsField_ = fields::GroupField("repeat", "offsets");
  // Five fields in two spellings each. An event that already has one of them is passed on without
  // being counted, see `look`.
  for (const std::string& f :
       {countField_, spanField_, offsetsField_, fields::GroupField("fold", "count"), fields::GroupField("fold", "bytes")}) {
    ownFields_.push_back(f);
    ownFields_.push_back(OtherSpelling(f));
  }
}

pipe::~pipe() { (void)Close(); }

// The destructor calls this too, so it has to bear a second call. Both lists are raw pointers into
// `entries_` and must be emptied along with it.
core::Result<void> pipe::Close() {
  // Runs belong to their entries; nothing is passed on or acknowledged.
  runsHead_ = runsTail_ = nullptr;
  lruHead_ = lruTail_ = nullptr;
  entries_.clear();
  pending_.reset();
  size_ = 0;
  return gauge_.Close();
}

// Returns true when a slot was added, which the caller must charge to `size_`. A plain
// acknowledgement whose `AckID` already has a slot is moved onto that one, so many lines with one
// `AckID` need a single slot.
bool pipe::carrier::take(Event& e) {
  if (!e.CanAck()) return false;
  if (e.SingleSource()) {
    for (auto& s : slots) {
      if (plainAck(*s) && s->AckID == e.AckID) {
        e.MoveAckTo(*s);
        return false;
      }
    }
  }
  auto s = std::make_unique<Event>();
  e.MoveAckTo(*s);
  slots.push_back(std::move(s));
  return true;
}

// Tells beforehand what `take` will add to `size_`, so the two must follow the same rules about
// sharing a slot.
int64_t pipe::slot(const Event& e) const {
  if (runsTail_ == nullptr || !e.CanAck()) return 0;
  if (e.SingleSource()) {
    for (const auto& s : runsTail_->c.slots) {
      if (plainAck(*s) && s->AckID == e.AckID) return 0;
    }
  }
  return kSlotCost;
}

// The youngest run gets the acknowledgement, even when the event is counted into an older run or
// none; without open runs the event keeps it.
void pipe::take(Event& e) {
  if (runsTail_ == nullptr) return;
  if (runsTail_->c.take(e)) {
    runsTail_->cost += kSlotCost;
    size_ += kSlotCost;
  }
}

// Both ends are checked in both directions, which keeps a run within `MaxSpan`. With 60 s, a run
// from 12:00:00 to 12:00:50 refuses 12:01:05, 65 s from its start, and 11:59:45, 65 s from its
// end.
bool pipe::past(const run& r, Time t) const {
  const core::Duration a = t - r.earliest, b = t - r.latest;
  return a > conf_.MaxSpan || a < -conf_.MaxSpan || b > conf_.MaxSpan || b < -conf_.MaxSpan;
}

bool pipe::carriesOwnField(const Event& e) const {
  for (const EventFields* set : {e.EventFields.get(), e.BaseFields.get()}) {
    if (set == nullptr || set->V.empty()) continue;
    for (const auto& name : ownFields_) {
      if (set->V.contains(name)) return true;
    }
  }
  return false;
}

void pipe::lruUnlink(entry* en) {
  (en->prev ? en->prev->next : lruHead_) = en->next;
  (en->next ? en->next->prev : lruTail_) = en->prev;
  en->prev = en->next = nullptr;
}

void pipe::lruPushFront(entry* en) {
  en->prev = nullptr;
  en->next = lruHead_;
  if (lruHead_) lruHead_->prev = en;
  lruHead_ = en;
  if (!lruTail_) lruTail_ = en;
}

void pipe::seen(entry& en, Time t) {
  en.last = t;
  if (lruHead_ != &en) {
    lruUnlink(&en);
    lruPushFront(&en);
  }
}

// Unlinks the run and returns its event. If an older run is open, the acknowledgements move there;
// otherwise they leave with the event. That way they do not overtake a line that has been held
// longer.
std::unique_ptr<Event> pipe::closeRun(run* r) {
  std::unique_ptr<Event> ev = std::move(r->e);
  if (r->prev != nullptr) {
    run* p = r->prev;
    for (auto& s : r->c.slots) {
      if (p->c.take(*s)) {
        p->cost += kSlotCost;
        size_ += kSlotCost;
      }
    }
  } else {
    for (auto& s : r->c.slots) s->MoveAckTo(*ev);
  }
  r->c.slots.clear();
  (r->prev ? r->prev->next : runsHead_) = r->next;
  (r->next ? r->next->prev : runsTail_) = r->prev;
  size_ -= r->cost;
  // Count, span and offsets are taken out now, because the reset below destroys the run.
  const int64_t count = r->count;
  const int64_t span = std::chrono::duration_cast<std::chrono::seconds>(r->latest - r->earliest).count();
  std::vector<int64_t> offsets = std::move(r->offsets);
  r->en->r.reset();  // r is gone from here on
  // A run that no other line joined goes out as the plain line it was.
  if (count <= 1) return ev;
  if (!ev->EventFields) ev->EventFields = std::make_shared<EventFields>();
  auto& f = ev->EventFields->V;
  f.insert_or_assign(countField_, std::to_string(count));
  f.insert_or_assign(spanField_, std::to_string(span));
  if (!offsets.empty()) {
    TextList list;
    list.reserve(offsets.size());
    for (int64_t o : offsets) list.push_back(std::to_string(o));
    f.insert_or_assign(offsetsField_, std::move(list));
  }
  return ev;
}

std::unique_ptr<Event> pipe::forget(entry* en) {
  std::unique_ptr<Event> out;
  if (en->r) out = closeRun(en->r.get());
  lruUnlink(en);
  size_ -= static_cast<int64_t>(en->key.size()) + kEntryCost;
  entries_.erase(en->hash);
  return out;
}

// Makes room for n bytes by forgetting the least recently seen entries, passing over `keep`, which
// the caller still uses. If a forgotten entry had a run, its event must go out, so this stops at
// kProduced even when room is still short; the caller parks its own event and tries again on the
// next call. kFailed means nothing else is left to forget.
pipe::Reserve pipe::reserve(int64_t n, const entry* keep, std::unique_ptr<Event>& produced) {
  while (size_ + n > conf_.MaxBytes) {
    entry* victim = lruTail_;
    if (victim != nullptr && victim == keep) victim = victim->prev;
    if (victim == nullptr) return Reserve::kFailed;
    if (auto ev = forget(victim)) {
      produced = std::move(ev);
      return Reserve::kProduced;
    }
  }
  return Reserve::kOk;
}

// A returned event goes out first, with `e` parked in `pending_`. Null means the acknowledgement
// has been dealt with and `e` is still the caller's to pass on or discard.
std::unique_ptr<Event> pipe::carry(std::unique_ptr<Event>& e) {
  if (const int64_t need = slot(*e); need > 0) {
    std::unique_ptr<Event> produced;
    switch (reserve(need, nullptr, produced)) {
      case Reserve::kProduced:
        pending_ = std::move(e);
        return produced;
      case Reserve::kFailed:
        pending_ = std::move(e);
        return closeRun(runsHead_);
      case Reserve::kOk:
        break;
    }
  }
  take(*e);
  return nullptr;
}

std::unique_ptr<Event> pipe::passOn(std::unique_ptr<Event> e) {
  if (auto out = carry(e)) return out;
  return e;
}

// The run does not take in the line until there is room, because a parked event is looked at again
// and must be counted once.
std::unique_ptr<Event> pipe::countInto(run& r, entry& en, std::unique_ptr<Event> e) {
  const int64_t need = slot(*e) + (conf_.Offsets ? kOffsetCost : 0);
  if (need > 0) {
    std::unique_ptr<Event> produced;
    switch (reserve(need, &en, produced)) {
      case Reserve::kProduced:
        pending_ = std::move(e);
        return produced;
      case Reserve::kFailed:
        pending_ = std::move(e);
        return closeRun(&r);
      case Reserve::kOk:
        break;
    }
  }
  seen(en, e->Time);
  take(*e);
  if (conf_.Offsets) {
    r.offsets.push_back(absMs(e->Time - r.e->Time));
    r.cost += kOffsetCost;
    size_ += kOffsetCost;
  }
  ++r.count;
  if (e->Time < r.earliest) r.earliest = e->Time;
  if (e->Time > r.latest) r.latest = e->Time;
  linesCounter()->Increment();
  bytesCounter()->Add(static_cast<int64_t>(e->Message.size()));
  // The line that reaches the maximum closes the run, by default the 1000th. The entry stays, so
  // the next equal line within the span can open a new run.
  if (r.count >= conf_.MaxCount) return closeRun(&r);
  return nullptr;
}

std::unique_ptr<Event> pipe::openRun(entry& en, std::unique_ptr<Event> e, core::WallTime now) {
  const int64_t cost = static_cast<int64_t>(e->Message.size()) + kRunCost + (conf_.Offsets ? kOffsetCost : 0);
  std::unique_ptr<Event> produced;
  // The slot is reserved on top of `cost` because `take` charges it separately below. A 100-byte
  // message without offsets costs 260 and reserves 308.
  switch (reserve(cost + kSlotCost, &en, produced)) {
    case Reserve::kProduced:
      pending_ = std::move(e);
      return produced;
    case Reserve::kFailed: {
      // There is no room even with the other entries gone, so the line passes on uncounted and the
      // entry just notes its time.
      if (auto out = carry(e)) return out;
      seen(en, e->Time);
      return e;
    }
    case Reserve::kOk:
      break;
  }
  seen(en, e->Time);
  auto r = std::make_unique<run>();
  r->earliest = r->latest = e->Time;
  r->since = now;
  r->en = &en;
  r->cost = cost;
  if (conf_.Offsets) r->offsets.push_back(0);
  // Linked in before `take`, so that the held line's acknowledgement goes to its own run and not
  // to the one before.
  r->prev = runsTail_;
  (runsTail_ ? runsTail_->next : runsHead_) = r.get();
  runsTail_ = r.get();
  size_ += cost;
  take(*e);
  r->e = std::move(e);
  en.r = std::move(r);
  return nullptr;
}

// Clears entries from the least recently seen end while there are too many, the bytes are short,
// or the last one is out of span with no run. If that closes a run, the line is parked and starts
// over. Otherwise the line passes on, being the first of its key.
std::unique_ptr<Event> pipe::addEntry(uint64_t h, std::string_view key, std::unique_ptr<Event> e) {
  while (lruTail_ != nullptr) {
    entry* t = lruTail_;
    const core::Duration gap = e->Time - t->last;
    const bool expired = !t->r && (gap > conf_.MaxSpan || gap < -conf_.MaxSpan);
    if (static_cast<int64_t>(entries_.size()) < conf_.MaxKeys &&
        size_ + static_cast<int64_t>(key.size()) + kEntryCost + slot(*e) <= conf_.MaxBytes && !expired) {
      break;
    }
    if (auto out = forget(t)) {
      pending_ = std::move(e);
      return out;
    }
  }
  take(*e);
  auto en = std::make_unique<entry>();
  en->hash = h;
  en->key.assign(key);
  en->last = e->Time;
  lruPushFront(en.get());
  size_ += static_cast<int64_t>(key.size()) + kEntryCost;
  entries_.emplace(h, std::move(en));
  return e;
}

// Three equal lines at 0, 1 and 2 s show the path: the first goes through `addEntry` and out, the
// second is held by `openRun`, the third is added by `countInto`. The run later goes out as the
// second line, with count 2 and span 1.
std::unique_ptr<Event> pipe::look(std::unique_ptr<Event> e, core::WallTime now) {
  if (runsHead_ != nullptr && past(*runsHead_, e->Time)) {
    pending_ = std::move(e);
    return closeRun(runsHead_);
  }
  if (e->Dropped() || e->Message.empty()) {
    // While runs are open, a dropped or empty event ends here: `carry` keeps its acknowledgement
    // and nothing is sent on for it.
    if (runsHead_ == nullptr) return e;
    return carry(e);
  }
  // A message or key may take up a quarter of the limit at most, 65536 bytes by default; a longer
  // one passes uncounted.
  const int64_t quarter = conf_.MaxBytes / 4;
  if (static_cast<int64_t>(e->Message.size()) > quarter || carriesOwnField(*e)) return passOn(std::move(e));
  const std::string_view key = keys_.Key(*e);
  if (static_cast<int64_t>(key.size()) > quarter) {
    keys_.Release();
    return passOn(std::move(e));
  }
  const uint64_t h = pattern::KeyHash(seed_, key);
  entry* en = nullptr;
  if (auto it = entries_.find(h); it != entries_.end()) en = it->second.get();
  if (en != nullptr && en->key != key) return passOn(std::move(e));  // a collision is never counted
  if (en != nullptr) {
    const core::Duration gap = e->Time - en->last;
    if (gap > conf_.MaxSpan || gap < -conf_.MaxSpan) {
      if (en->r) {
        // `last` is unchanged, so at the next look the gap is still too large; by then the run is
        // gone and the entry is replaced.
        pending_ = std::move(e);
        return closeRun(en->r.get());
      }
      (void)forget(en);
      en = nullptr;
    }
  }
  if (en != nullptr && en->r) {
    // The key was seen recently but the run has reached its span; once it is closed, this line can
    // open the next one.
    if (past(*en->r, e->Time)) {
      pending_ = std::move(e);
      return closeRun(en->r.get());
    }
    return countInto(*en->r, *en, std::move(e));
  }
  if (en != nullptr) return openRun(*en, std::move(e), now);
  return addEntry(h, key, std::move(e));
}

core::Result<std::unique_ptr<Event>> pipe::Next(const Context& ctx, Source& source) {
  for (;;) {
    const core::WallTime now = ctx.GetClock().Now();
    // Runs are listed in the order they were opened, so the first has been held longest and is the
    // one to check.
    if (runsHead_ != nullptr && now - runsHead_->since > conf_.MaxSpan) return closeRun(runsHead_);
    // The parked event goes before anything new from the source, which keeps the lines in order.
    std::unique_ptr<Event> e = std::move(pending_);
    if (!e) {
      auto next = source.Next(ctx);
      if (!next || !*next) {
        // A null event is treated as no data. One run goes out per call, oldest first; the
        // source's own answer is returned when no run is open or `ReleaseHeld` declines.
        const core::Error err = next ? ErrNoData : next.error();
        if (runsHead_ != nullptr && ReleaseHeld(ctx, err)) return closeRun(runsHead_);
        return next;
      }
      e = std::move(*next);
    }
    if (auto out = look(std::move(e), now)) return out;
  }
}

}  // namespace quorvand::pipeline::pipes::repeat
