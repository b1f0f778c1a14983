// The per-minute limiter of unified-log entries: per template, per pack,
// and the count records of every minute's end.
#include <algorithm>
#include <string>

#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/unified_log.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

constexpr int64_t kTemplatesPerPack = 1000;
constexpr int64_t kHeldBudgetMax = 1000;
constexpr std::string_view kOtherTemplate = "(other)";

int64_t limiterNanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t minuteOf(core::WallTime t) {
  return std::chrono::floor<std::chrono::minutes>(t).time_since_epoch().count();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

logOut newLogOut(std::string_view pack, const logEntry& e) {
  logOut o;
  o.Time = limiterNanos(e.at);
  o.Pack = pack;
  o.Level = e.MessageType;
  o.Process = e.process();
  o.Subsystem = e.Subsystem;
  o.Category = e.Category;
  o.Message = e.EventMessage;
  return o;
}

logLimiter::logLimiter(int64_t rateLimit, int64_t packRateLimit, bool countsOnly, std::vector<std::string> packs,
                       logSink& sink, core::WallTime now)
    : rateLimit_(rateLimit),
      packRateLimit_(packRateLimit),
      countsOnly_(countsOnly),
      packs_(std::move(packs)),
      sink_(sink),
      minute_(minuteOf(now)) {
  // Packs named up front get a record each minute, even when they log nothing.
  for (const auto& p : packs_) counts_.try_emplace(p);
}

// How many entries a pack may hold back within a minute: a pack limit of 300 gives 300, while 0
// (no limit) and 5000 both give 1000.
int64_t logLimiter::heldBudget() const {
  return packRateLimit_ >= 1 && packRateLimit_ <= 999 ? packRateLimit_ : kHeldBudgetMax;
}

void logLimiter::add(std::string_view pack, core::WallTime t, const logEntry& e) {
  // Closes the previous minute first, so that the entry counts toward its own.
  tick(t);
  auto ci = counts_.find(pack);
  if (ci == counts_.end()) ci = counts_.try_emplace(std::string(pack)).first;
  packCounts& c = ci->second;
  c.entries++;
  if (e.errorLevel()) c.errors++;

  // The key is built in a reused scratch value: a known template costs no
  // allocation.
  scratch_.pack.assign(pack);
  scratch_.process.assign(e.process());
  scratch_.subsystem.assign(e.Subsystem);
  scratch_.level.assign(e.MessageType);
  // Formats that differ only beyond the cut share one template.
  scratch_.format.assign(cutUTF8(e.FormatString, kTemplateFormatMax));
  auto ti = templates_.find(scratch_);
  if (ti == templates_.end()) {
    auto pi = perPack_.find(pack);
    // The shared template comes on top of the 1000: the 1001st template of a pack creates it, and
    // the 1002nd joins it.
    if (pi != perPack_.end() && pi->second >= kTemplatesPerPack) {
      scratch_.process.assign(kOtherTemplate);
      scratch_.subsystem.assign(kOtherTemplate);
      scratch_.level.assign(kOtherTemplate);
      scratch_.format.assign(kOtherTemplate);
      ti = templates_.find(scratch_);
    }
    if (ti == templates_.end()) {
      ti = templates_.try_emplace(scratch_).first;
      perPack_[std::string(pack)]++;
    }
  }
  templateState& s = ti->second;
  s.count++;
  if (countsOnly_) return;

  // Whether a folded template has calmed down is known only at the minute's end, so its entries
  // are held until then. With a limit of 10, 4 entries are all forwarded by roll, while 30 become
  // one entry with 30 repeats.
  if (s.folded) {
    if (!s.first) s.first = e;
    if (static_cast<int64_t>(s.held.size()) < rateLimit_) {
      if (c.held < heldBudget()) {
        s.held.push_back(e);
        c.held++;
      } else {
        s.unheld++;
      }
    }
    return;
  }
  if (s.count <= rateLimit_) {
    forward(ti->first.pack, c, s, e);
    return;
  }
  // The first entry over the limit stands for the rest: of 15 with a limit of 10, the 11th is sent
  // at the minute's end with 5 repeats.
  if (!s.first) s.first = e;
  s.over++;
}

// A pack limit of zero or less means none. An entry stopped here marks its template as capped,
// which makes roll write a record with the template's count.
void logLimiter::forward(std::string_view pack, packCounts& c, templateState& s, const logEntry& e) {
  if (packRateLimit_ > 0 && c.forwarded >= packRateLimit_) {
    c.folded++;
    s.capped++;
    return;
  }
  sink_.entry(newLogOut(pack, e));
  c.forwarded++;
}

// Sends one entry that stands for n. It takes a place under the pack limit like any other; if none
// is left nothing is sent, but the caller still adds n to the folded count.
void logLimiter::fold(const templateKey& k, const logEntry& rep, int64_t n, packCounts& c) {
  if (packRateLimit_ > 0 && c.forwarded >= packRateLimit_) return;
  logOut o = newLogOut(k.pack, rep);
  o.Repeats = n;
  o.Template = k.format;
  sink_.entry(o);
  c.forwarded++;
}

// Any change of minute, also backwards, closes the current one. After a gap only that minute is
// reported, stamped with its own end, and the skipped ones get no records.
void logLimiter::tick(core::WallTime t) {
  const int64_t m = minuteOf(t);
  if (m == minute_) return;
  roll(core::WallTime(std::chrono::minutes(minute_ + 1)));
  minute_ = m;
}

void logLimiter::templateRecord(core::WallTime end, const templateKey& k, int64_t count) {
  macos::record r{"log_template",
                  {{"macos.log.pack", k.pack},
                   {"macos.log.process", k.process},
                   {"macos.log.subsystem", k.subsystem},
                   {"macos.log.level", k.level},
                   {"macos.log.template", k.format}},
                  {}};
  r.add("macos.log.template.entries", static_cast<double>(count));
  sink_.record(end, r);
}

// Templates go first, as what they send still counts toward the forwarded numbers that the pack
// records report and reset.
void logLimiter::roll(core::WallTime end) {
  rolled_ = true;
  // templates_ is ordered by pack, process, subsystem, level and format.
  for (auto it = templates_.begin(); it != templates_.end();) {
    const templateKey& k = it->first;
    templateState& s = it->second;
    packCounts& c = counts_[k.pack];
    if (countsOnly_) {
      templateRecord(end, k, s.count);
    } else if (s.folded && s.count > rateLimit_) {
      // A negative limit makes even an empty minute "over"; nothing stands
      // for it then.
      if (s.first) fold(k, *s.first, s.count, c);
      c.folded += s.count;
      templateRecord(end, k, s.count);
    } else if (s.folded) {
      // Held entries pass the pack limit like fresh ones. Those that found no room count as folded
      // and capped, so that the template's record below shows the full number.
      for (const auto& e : s.held) forward(k.pack, c, s, e);
      c.folded += s.unheld;
      s.capped += s.unheld;
      s.folded = false;
    } else if (s.over > 0) {
      if (s.first) fold(k, *s.first, s.over, c);
      c.folded += s.over;
      templateRecord(end, k, s.count);
      s.folded = true;
    }
    // Templates that are folded by now had their record written above, so none gets two.
    if (!s.folded && s.capped > 0) templateRecord(end, k, s.count);
    s.count = s.over = s.capped = s.unheld = 0;
    s.first.reset();
    s.held.clear();
    // A template that isn't folded is forgotten and frees its place in the pack. The next entry of
    // its kind starts afresh and is forwarded at once, within the limits.
    if (!s.folded) {
      auto pi = perPack_.find(k.pack);
      if (pi != perPack_.end() && --pi->second <= 0) perPack_.erase(pi);
      it = templates_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, c] : counts_) {
    // With a callback set, the tallies go there and no pack record is written; absorb on another
    // limiter can take them.
    if (counted) {
      counted(p, c);
    } else {
      packCounts a;
      if (absorbed_) {
        // Absorbed tallies are used once. Those of a pack without counts here wait until it gets
        // some.
        if (auto ai = absorbed_->find(p); ai != absorbed_->end()) {
          a = ai->second;
          absorbed_->erase(ai);
        }
      }
      macos::record r{"log_pack", {{"macos.log.pack", p}}, {}};
      r.add("macos.log.entries", static_cast<double>(c.entries + a.entries));
      r.add("macos.log.forwarded", static_cast<double>(c.forwarded + a.forwarded));
      r.add("macos.log.folded", static_cast<double>(c.folded + a.folded));
      r.add("macos.log.errors", static_cast<double>(c.errors + a.errors));
      sink_.record(end, r);
    }
    c = packCounts{};
  }
}

// Looks at entries not yet sent, including those that stand for a fold; a zero time means there
// are none.
core::WallTime logLimiter::oldestHeld() const {
  std::optional<core::WallTime> oldest;
  auto consider = [&](core::WallTime t) {
    if (!oldest || t < *oldest) oldest = t;
  };
  for (const auto& [k, s] : templates_) {
    if (s.first) consider(s.first->at);
    for (const auto& e : s.held) consider(e.at);
  }
  return oldest.value_or(core::WallTime{});
}

void logLimiter::absorb(const std::string& pack, const packCounts& c) {
  if (!absorbed_) absorbed_.emplace();
  packCounts& a = (*absorbed_)[pack];
  a.entries += c.entries;
  a.forwarded += c.forwarded;
  a.folded += c.folded;
  a.errors += c.errors;
}

// Works only before anything was counted or a minute was closed, since a minute already reported
// would otherwise be opened again. A later time leaves the minute as it is.
void logLimiter::rewind(core::WallTime t) {
  if (rolled_ || !templates_.empty()) return;
  for (const auto& [p, c] : counts_) {
    if (c.entries != 0 || c.forwarded != 0 || c.folded != 0 || c.errors != 0 || c.held != 0) return;
  }
  minute_ = std::min(minute_, minuteOf(t));
}

}  // namespace quorvand::pipeline::input::macos
