// The software-updates reading of the status input: pending updates, when
// each was first seen, and the pending list the output has accepted.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/status_readings.h"

// File-local helpers get a name of their own when files are compiled
// together as one unit.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// Turns a reading of the pending software updates into events, ages and metrics. checkUpdates
// drives the work: it sends the pending list, loads the stored state until that has succeeded
// once, dates each label by its offer time or else its first sighting, and reports what changed
// against the list last sent. Its result becomes the metrics through toRecord. Two things are kept
// under separate state keys: the first-seen table, written here directly, and the accepted list,
// written for a change from the callback handed to emitAcked.
constexpr std::string_view kUpdatesKey = "macos.updates";
constexpr std::string_view kUpdatesStoredSentKey = "macos.updates.sent";
constexpr std::string_view kUpdatesAckID = "macos_status:updates";

using firstSeenTable = std::map<std::string, int64_t, std::less<>>;

int64_t unixSeconds(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

double hoursBetween(core::WallTime from, core::WallTime to) {
  const double h = std::chrono::duration<double, std::ratio<3600>>(wallSince(from, to)).count();
  // A wall clock set back can put from after to; the age is then 0 rather than negative.
  return h < 0 ? 0 : h;
}

void writeList(core::jsonx::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& l : list) w.String(l);
  w.EndArray();
}

// {"first_seen": {label: unix seconds}}
std::string encodeFirstSeen(const firstSeenTable& t) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("first_seen").BeginObject();
  for (const auto& [label, s] : t) w.Key(label).Int(s);
  w.EndObject().EndObject();
  return out;
}

// Stored bytes that do not decode count as nothing stored.
firstSeenTable decodeFirstSeen(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j || !j->is_object()) return {};
  auto it = j->find("first_seen");
  if (it == j->end() || !it->is_object()) return {};
  firstSeenTable t;
  for (auto e = it->begin(); e != it->end(); ++e) {
    int64_t s = 0;
    // is_number_integer() is also true for unsigned values, so this branch takes the signed ones
    // alone. The next one refuses unsigned values above INT64_MAX, which the cast would turn
    // negative. One bad entry discards the whole table, not just its label.
    if (e->is_number_integer() && !e->is_number_unsigned()) {
      s = e->get<int64_t>();
    } else if (e->is_number_unsigned() && e->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      s = static_cast<int64_t>(e->get<uint64_t>());
    } else {
      return {};
    }
    // A time no clock can give is not a first sighting.
    if (!wallFromUnixSeconds(s)) return {};
    t.insert_or_assign(e.key(), s);
  }
  return t;
}

std::optional<std::vector<std::string>> decodeUpdatesSent(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("pending");
  if (it == j->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    list.push_back(e.get<std::string>());
  }
  // listChange searches this list with binary_search, so it must be sorted whatever order was
  // stored.
  std::sort(list.begin(), list.end());
  return list;
}

}}  // namespace

std::optional<core::WallTime> firstOffered(std::string_view label,
                                           const std::map<std::string, core::WallTime, std::less<>>& offered) {
  // The part after the last dash is looked for between underscores: "Name-23F79" gives "_23F79_",
  // which is found in "a_23F79_b" but not in "a_23F790_b". A label without a dash, or ending in
  // one, has nothing to look for.
  const size_t dash = label.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == label.size()) return std::nullopt;
  std::string pattern = "_";
  pattern.append(label.substr(dash + 1)).push_back('_');
  std::optional<core::WallTime> earliest;
  for (const auto& [key, t] : offered) {
    if (key.find(pattern) == std::string::npos) continue;
    if (!earliest || t < *earliest) earliest = t;
  }
  // The epoch stands for an unknown time; returning nothing lets checkUpdates fall back on the
  // first sighting.
  if (!earliest || *earliest == core::WallTime{}) return std::nullopt;
  return earliest;
}

// Both lists must be sorted, as each is binary-searched for the other's entries. From {a, b} to
// {b, c} gives added {c} and removed {a}, both in sorted order.
std::pair<std::vector<std::string>, std::vector<std::string>> listChange(const std::vector<std::string>& previous,
                                                                         const std::vector<std::string>& current) {
  std::vector<std::string> added, removed;
  for (const auto& c : current) {
    if (!std::binary_search(previous.begin(), previous.end(), c)) added.push_back(c);
  }
  for (const auto& p : previous) {
    if (!std::binary_search(current.begin(), current.end(), p)) removed.push_back(p);
  }
  return {std::move(added), std::move(removed)};
}

record updatesCounts(core::WallTime now, const updatesReading& r) {
  record out{"updates", {}, {}};
  double restart = 0;
  for (const auto& u : r.pending) restart += u.restart ? 1 : 0;
  out.add("macos.updates.pending", static_cast<double>(r.pending.size()));
  out.add("macos.updates.pending_restart", restart);
  // Without a known last success the age is left out, since counting from the epoch would give a
  // huge false one.
  if (r.lastSuccess != core::WallTime{}) {
    out.add("macos.updates.last_check_age_hours", round3(hoursBetween(r.lastSuccess, now)));
  }
  if (r.lastOK) out.add("macos.updates.last_check_ok", boolValue(*r.lastOK));
  return out;
}

record updatesCheck::toRecord(core::WallTime now) const {
  record out = updatesCounts(now, reading);
  // An unaged check leaves the metric out, while an aged one with nothing pending reports 0, so a
  // missing value means unknown and not "no updates". An oldest time 36 hours back gives 1.5.
  if (aged) {
    out.add("macos.updates.oldest_pending_days",
            oldest == core::WallTime{} ? 0 : round3(hoursBetween(oldest, now) / 24));
  }
  return out;
}

// A filled firstSeen_ marks the state as loaded. False means a read failed for another reason than
// an absent key; the next check then tries again.
bool status::loadUpdatesState(const core::Context& ctx) {
  if (firstSeen_) return true;
  if (!o_.State) {
    firstSeen_.emplace();
    return true;
  }
  firstSeenTable table;
  auto fs = o_.State->GetBytes(ctx, kUpdatesKey);
  if (fs) {
    table = decodeFirstSeen(*fs);
  } else if (!Absent(fs.error())) {
    logger().Warn().Printf(
        "macos_status: the updates first seen cannot be read from the state; the update ages wait for it. {}",
        fs.error().Message());
    // Going on with an empty table would stamp every pending update as first seen now and save
    // that over the stored times.
    return false;
  }
  std::optional<std::vector<std::string>> accepted;
  auto sent = o_.State->GetBytes(ctx, kUpdatesStoredSentKey);
  if (sent) {
    accepted = decodeUpdatesSent(*sent);
  } else if (!Absent(sent.error())) {
    logger().Warn().Printf(
        "macos_status: the pending updates the output has cannot be read from the state; the update ages and changes "
        "wait for it. {}",
        sent.error().Message());
    return false;
  }
  // Set only after both reads went well; set earlier, a failed second read would pass for a
  // finished load on the next check.
  firstSeen_ = std::move(table);
  // A list already told to the output in this run is newer than the stored
  // one.
  if (!sent_) sent_ = std::move(accepted);
  return true;
}

updatesCheck status::checkUpdates(const core::Context& ctx, const Instant& now, const updatesReading& r) {
  std::vector<std::string> labels;
  labels.reserve(r.pending.size());
  for (const auto& u : r.pending) labels.push_back(u.label);
  // listChange needs sorted lists, and this one also becomes the sent_ that the next check
  // compares with.
  std::sort(labels.begin(), labels.end());

  HostEvents* hub = o_.Events.get();
  emit(hub, now.Time(), [&labels](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("updates_pending").Key("pending");
    writeList(w, labels);
    w.EndObject();
  });

  // The pending event above has gone out by now; only the ages and the change event wait for the
  // state.
  if (!loadUpdatesState(ctx)) return updatesCheck{r, {}, false};

  const int64_t nowSec = unixSeconds(now.wall);
  // Built anew from the pending labels, so an update that is gone drops out and starts a new age
  // if it comes back later.
  firstSeenTable table;
  bool added = false;
  std::optional<core::WallTime> oldest;
  for (const auto& u : r.pending) {
    int64_t seen = nowSec;
    if (auto it = firstSeen_->find(u.label); it != firstSeen_->end()) {
      seen = it->second;
    } else {
      added = true;
    }
    table.insert_or_assign(u.label, seen);
    // The offer time wins over the first sighting. The fallback is converted even when unused, so
    // seen must be convertible; decodeFirstSeen guarantees that for stored times.
    const core::WallTime t = firstOffered(u.label, r.firstOffered).value_or(*wallFromUnixSeconds(seen));
    if (!oldest || t < *oldest) oldest = t;
  }

  retrySent();
  if (!sent_) {
    // With no earlier list to compare with, the current one becomes the baseline and no change
    // event is sent; otherwise every pending update would be reported as added.
    sent_ = labels;
    saveSent(0, labels);
  } else {
    auto [plus, minus] = listChange(*sent_, labels);
    if (!plus.empty() || !minus.empty()) {
      const uint64_t n = ++sentSeq_;
      std::shared_ptr<sentState> saver = sentState_;
      emitAcked(
          hub, now.Time(), false,
          [&labels, &plus, &minus](core::jsonx::Writer& w) {
            w.BeginObject().Key("event").String("updates_change").Key("pending");
            writeList(w, labels);
            w.Key("added");
            writeList(w, plus);
            w.Key("removed");
            writeList(w, minus);
            w.EndObject();
          },
          [saver, n, labels] { saver->saveSent(n, labels); }, std::string(kUpdatesAckID));
      // Moves on at once, without waiting for the callback, so the next check does not report the
      // same change again.
      sent_ = labels;
    }
  }

  // With nothing added, the table can only be a subset of the old one, so equal sizes mean equal
  // labels. {A, B} to {A} shows in the size; {A, B} to {B, C} keeps size 2 and shows in added.
  if (added || table.size() != firstSeen_->size()) firstSeenUnsaved_ = true;
  if (o_.State && firstSeenUnsaved_) {
    auto saved = o_.State->SaveBytes(ctx, kUpdatesKey, encodeFirstSeen(table));
    if (saved) {
      // Cleared only by a successful save, so after a failure the next check writes its table even
      // if no label changed.
      firstSeenUnsaved_ = false;
    } else {
      logger().Warn().Printf("macos_status: the updates first seen cannot be saved to the state; tried again next check. {}",
                             saved.error().Message());
    }
  }
  firstSeen_ = std::move(table);
  return updatesCheck{r, oldest.value_or(core::WallTime{}), true};
}

}  // namespace quorvand::pipeline::input::macos
