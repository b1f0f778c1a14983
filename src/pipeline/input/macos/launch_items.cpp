// The launch-items reading of the status input: the launchd job
// definitions compared with the list the output last accepted (kept under
// "macos.launch_items"), one "launch_item_change" event per added, removed
// or changed item, at most 100 per read, and a "launch_items" snapshot from
// time to time. Items in folders this read could not see are kept, not
// reported removed.
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/status_input.h"

#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// Most change events sent in one read. What is over the limit is not queued: the baseline keeps
// the old state of those items, so the next read finds them again.
constexpr size_t kLaunchPage = 100;
// Places per directory below an incomplete folder, shared by known and new items. It bounds how
// far the list can grow while such a folder cannot be listed in full.
constexpr int kLaunchHoldPerDir = 200;

// True for paths strictly below a folder. The check for '/' keeps "/Library/LaunchAgentsOld/x"
// from matching "/Library/LaunchAgents". Folders must be given without a trailing slash, or
// nothing matches them.
bool launchUnder(std::string_view path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/') return true;
  }
  return false;
}

// Counts held items per directory below an incomplete folder.
struct launchHold {
  const launchRead& read;
  std::map<std::string, int, std::less<>> count;

  // Takes a place for path and says whether there was one. Paths outside the incomplete folders
  // are not counted and get true; below them the 200th item of a directory still fits and the
  // 201st does not.
  bool hold(std::string_view path) {
    if (!read.underIncomplete(path)) return true;
    auto slash = path.rfind('/');
    std::string dir(path.substr(0, slash == std::string_view::npos ? 0 : slash));
    int& n = count[dir];
    if (n >= kLaunchHoldPerDir) return false;
    n++;
    return true;
  }
};

// The path is an item's identity, so sorting by it lets two lists be compared with != whatever
// order the reader found them in.
bool launchByPath(const launchItem& a, const launchItem& b) { return a.Path < b.Path; }

// An all-zero digest gives an empty string, for which the encoder writes no key; the decoder then
// leaves the digest at zero, so the round trip holds. A byte 0xa7 becomes "a7".
std::string launchDigestHex(const launchDigest& d) {
  if (std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; })) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

int launchHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by the change event, the snapshot and the stored list. Empty texts and the false optional
// flags are left out, which loses nothing in the store because the decoder starts from the same
// defaults. The digest and known are not written here, so they stay out of what is sent.
void writeLaunchItemFields(core::jsonx::Writer& w, const launchItem& it) {
  w.Key("path").String(it.Path).Key("scope").String(it.Scope);
  if (!it.User.empty()) w.Key("user").String(it.User);
  if (!it.Label.empty()) w.Key("label").String(it.Label);
  if (!it.Program.empty()) w.Key("program").String(it.Program);
  w.Key("run_at_load").Bool(it.RunAtLoad).Key("keep_alive").Bool(it.KeepAlive);
  if (it.Disabled) w.Key("disabled").Bool(true);
  if (!it.DisabledUsers.empty()) w.Key("disabled_users").String(it.DisabledUsers);
  if (it.Unreadable) w.Key("unreadable").Bool(true);
}

}}  // namespace

bool launchRead::underIncomplete(std::string_view path) const { return launchUnder(path, incomplete); }

// With unknown homes the folders below /Users are still read, so only user agents elsewhere count
// as unseen, such as one in /var/root/Library/LaunchAgents.
bool launchRead::unseen(const launchItem& it) const {
  if (launchUnder(it.Path, incomplete) || launchUnder(it.Path, absent)) return true;
  return homesUnknown && it.Scope == "user_agent" && !it.Path.starts_with("/Users/");
}

// Matches items by path and returns the events together with the list that is the next baseline.
// Added and changed items come in the reader's order, removed ones after them. The lookup tables
// hold views into previous and read.items, so neither may change while this runs.
launchItemChangeResult launchItemChanges(const std::vector<launchItem>& previous, const launchRead& read) {
  std::map<std::string_view, const launchItem*> before;
  for (const auto& p : previous) before.emplace(p.Path, &p);
  std::set<std::string_view> current;
  for (const auto& c : read.items) current.insert(c.Path);

  launchHold hold{read, {}};
  launchItemChangeResult out;
  std::vector<launchItemChangeEvent> removed;
  // Previous items go first, so that known items take the places of a crowded directory before new
  // ones do.
  for (const auto& p : previous) {
    if (current.contains(p.Path)) {
      // The answer is ignored on purpose: an item this read did see uses up a place but is kept
      // even when the directory is full.
      hold.hold(p.Path);
      continue;
    }
    // A missing item is held only if the read could not see it and its file still exists. Without
    // an exists function, or once the file is gone, it is reported removed even below an
    // incomplete folder.
    if (read.unseen(p) && read.exists && read.exists(p.Path)) {
      // Still there but out of this read's sight: kept while the directory
      // has room, otherwise left out silently; a later complete read
      // reports it if it is really new or gone.
      if (hold.hold(p.Path)) out.items.push_back(p);
      continue;
    }
    removed.push_back({"removed", p, false, {}});
  }
  for (const auto& c : read.items) {
    auto it = before.find(c.Path);
    if (it == before.end()) {
      // Without a place the new item gets no event and does not enter the baseline, so a later
      // read with room reports it as added.
      if (!hold.hold(c.Path)) continue;
      out.events.push_back({"added", c, false, {}});
      out.items.push_back(c);
      continue;
    }
    const launchItem& prev = *it->second;
    launchItem cur = c;
    // Carries the last readable program through an unreadable spell. If /a becomes unreadable and
    // returns as /a, the second event does not claim a program change; if it returns as /b, it
    // does, with /a as the previous program.
    if (cur.Unreadable) cur.known = prev.known;
    // The disabled state could not be determined, so the earlier one is copied; the reader's
    // default would otherwise show up as a change.
    if (read.disabledUnknown.contains(cur.Path)) {
      cur.Disabled = prev.Disabled;
      cur.DisabledUsers = prev.DisabledUsers;
    }
    // Compares all fields, the digest and known included, so a differing digest alone gives a
    // "changed" event even when the fields sent are the same.
    if (cur != prev) {
      launchItemChangeEvent e{"changed", cur, false, {}};
      if (cur.Unreadable && !prev.Unreadable) {
        e.ProgramChanged = true;
        e.PreviousProgram = prev.Program;
      } else if (!cur.Unreadable && cur.Program != prev.known) {
        e.ProgramChanged = true;
        e.PreviousProgram = prev.known;
      }
      out.events.push_back(std::move(e));
    }
    out.items.push_back(std::move(cur));
  }
  std::stable_sort(out.items.begin(), out.items.end(), launchByPath);
  for (auto& r : removed) out.events.push_back(std::move(r));
  return out;
}

// Builds the baseline as if only the sent events had happened. Say A was added, B changed and C
// removed, and only C's event was sent: A is left out, B keeps its old form and C is gone, so the
// next comparison finds A and B again.
std::vector<launchItem> pagedLaunchItems(const std::vector<launchItem>& previous, const std::vector<launchItem>& next,
                                         const std::vector<launchItemChangeEvent>& sent) {
  std::set<std::string_view> sentPaths;
  for (const auto& e : sent) sentPaths.insert(e.Item.Path);
  std::map<std::string_view, const launchItem*> before;
  for (const auto& p : previous) before.emplace(p.Path, &p);
  std::set<std::string_view> nextPaths;
  std::vector<launchItem> out;
  for (const auto& n : next) {
    nextPaths.insert(n.Path);
    if (sentPaths.contains(n.Path)) {
      out.push_back(n);
    } else if (auto it = before.find(n.Path); it != before.end()) {
      out.push_back(*it->second);
    }
  }
  // An item that is gone from next without a sent event stays in the baseline; dropping it here
  // would lose its removal for good.
  for (const auto& p : previous) {
    if (!nextPaths.contains(p.Path) && !sentPaths.contains(p.Path)) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), launchByPath);
  return out;
}

std::string encodeSavedLaunchItems(const std::vector<launchItem>& items) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("items").BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    writeLaunchItemFields(w, it);
    if (auto hex = launchDigestHex(it.digest); !hex.empty()) w.Key("digest").String(hex);
    if (!it.known.empty()) w.Key("known").String(it.known);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Refuses the whole list for one bad entry. Skipping the entry instead would make its item look
// newly added at the next comparison.
std::optional<std::vector<launchItem>> decodeSavedLaunchItems(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto items = j->find("items");
  if (items == j->end() || !items->is_array()) return std::nullopt;
  std::vector<launchItem> out;
  for (const auto& e : *items) {
    if (!e.is_object()) return std::nullopt;
    launchItem it;
    bool ok = true;
    // The call stands left of &&, so the field is read even after an earlier failure, and ok stays
    // false once it is.
    auto text = [&](const char* key, std::string& into) { ok = storedText(e, key, into) && ok; };
    auto flag = [&](const char* key, bool& into) { ok = storedFlag(e, key, into) && ok; };
    text("path", it.Path);
    text("scope", it.Scope);
    text("user", it.User);
    text("label", it.Label);
    text("program", it.Program);
    flag("run_at_load", it.RunAtLoad);
    flag("keep_alive", it.KeepAlive);
    flag("disabled", it.Disabled);
    text("disabled_users", it.DisabledUsers);
    flag("unreadable", it.Unreadable);
    text("known", it.known);
    std::string hex;
    text("digest", hex);
    if (!ok) return std::nullopt;
    // A missing digest is allowed and stays zero. Otherwise two characters make one byte: "a7"
    // gives 10 and 7, and 10 << 4 | 7 is 167.
    if (!hex.empty()) {
      if (hex.size() != 64) return std::nullopt;
      for (size_t i = 0; i < 32; i++) {
        const int hi = launchHexValue(hex[2 * i]), lo = launchHexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        it.digest[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

void writeLaunchItemChange(core::jsonx::Writer& w, const launchItemChangeEvent& e) {
  w.BeginObject().Key("event").String("launch_item_change").Key("change").String(e.Change);
  writeLaunchItemFields(w, e.Item);
  if (e.ProgramChanged) w.Key("program_changed").Bool(true);
  // May be absent beside program_changed, namely when no earlier program was known.
  if (!e.PreviousProgram.empty()) w.Key("previous_program").String(e.PreviousProgram);
  w.EndObject();
}

void writeLaunchItemsSnapshot(core::jsonx::Writer& w, const std::vector<std::string>& incomplete, int64_t pending,
                              const std::vector<launchItem>& items) {
  w.BeginObject().Key("event").String("launch_items");
  if (!incomplete.empty()) {
    w.Key("incomplete").BeginArray();
    for (const auto& f : incomplete) w.String(f);
    w.EndArray();
  }
  if (pending != 0) w.Key("pending").Int(pending);
  w.Key("items").BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    writeLaunchItemFields(w, it);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

// The list is filled only when the bytes decode. An empty list can mean an empty stored one or
// none at all, so the caller must look at the outcome to tell them apart.
std::pair<std::vector<launchItem>, ackedBaseline::loadOutcome> status::savedLaunchItems(const core::Context& ctx) {
  std::vector<launchItem> list;
  auto outcome = loadSavedList(launchItems_, ctx, o_.State.get(), "launch items", [&](std::string_view bytes) {
    auto got = decodeSavedLaunchItems(bytes);
    if (got) list = std::move(*got);
    return got.has_value();
  });
  return {std::move(list), outcome};
}

// Runs two timers in one call: the comparison by LaunchItemsInterval and the snapshot by
// InventoryInterval. The comparison comes first, since it can clear the snapshot's time and so
// have the new list sent in the same call, after its change events.
void status::readLaunchItemList(const core::Context& ctx, const Instant& now) {
  HostEvents* hub = o_.Events.get();
  if (due(inv_.launchItemsAt, now, o_.LaunchItemsInterval)) {
    inv_.launchItemsAt = now;
    launchRead read = src_.launchItems(ctx);

    std::vector<launchItem> previous;
    ackedBaseline::loadOutcome outcome = ackedBaseline::loaded;
    // After the first successful comparison the store is not loaded again. The list in memory is
    // the one last handed over, acknowledged or not, so a change still waiting for its
    // acknowledgement is not reported twice.
    if (inv_.launchItemsCompared) {
      previous = inv_.launchItems;
    } else {
      auto [saved, o] = savedLaunchItems(ctx);
      outcome = o;
      if (outcome == ackedBaseline::loaded) previous = std::move(saved);
      else if (outcome == ackedBaseline::readFailed && inv_.launchItemsRead) previous = inv_.launchItems;
    }
    auto [events, next] = launchItemChanges(previous, read);
    // Without a real baseline previous is empty and each item would count as added. Those events
    // are dropped, but next still becomes the baseline.
    const bool report =
        outcome == ackedBaseline::loaded || (outcome == ackedBaseline::readFailed && inv_.launchItemsRead);
    if (!report) events.clear();

    int64_t pending = 0;
    if (events.size() > kLaunchPage) {
      logger().Warn().Printf(
          "macos_status: launch items: {} changed since the last read; the first {} are sent now, the rest at the "
          "next reads",
          events.size(), kLaunchPage);
      // Removals stand last in the list and would wait longest, so they are moved to the front. Of
      // 130 events with 10 removals, the 10 and the first 90 others are sent and 30 stay pending.
      std::stable_partition(events.begin(), events.end(),
                            [](const launchItemChangeEvent& e) { return e.Change == "removed"; });
      pending = static_cast<int64_t>(events.size() - kLaunchPage);
      events.resize(kLaunchPage);
      next = pagedLaunchItems(previous, next, events);
    }

    std::vector<hostDocument> docs;
    docs.reserve(events.size());
    for (auto& e : events) {
      docs.push_back([e = std::move(e)](core::jsonx::Writer& w) { writeLaunchItemChange(w, e); });
    }
    // With no loaded baseline there is nothing to acknowledge against, so the events go out plain.
    // launchItemsCompared stays false and the next read tries the store again; changes sent here
    // can then be reported once more.
    if (outcome == ackedBaseline::readFailed) {
      for (const auto& d : docs) emit(hub, now.Time(), d);
    } else {
      // The encoder holds its own copy of next, because next is moved into the inventory state
      // below.
      launchItems_.tell(o_.State, hub, now.Time(), [next] { return encodeSavedLaunchItems(next); }, docs);
      inv_.launchItemsCompared = true;
    }

    // Warns when the set of folders differs from the last read's, so a folder that stays
    // unreadable is not logged at each read.
    if (!read.incomplete.empty() && read.incomplete != inv_.launchIncomplete) {
      std::string joined;
      for (const auto& f : read.incomplete) joined += (joined.empty() ? "" : ", ") + f;
      logger().Warn().Printf(
          "macos_status: launch items: {} could not be read in full; the items known there are kept", joined);
    }
    // Must stand before the assignments below, as it compares with the previous read's values. A
    // changed pending count also counts, so the snapshot does not go on showing an old one.
    if (!inv_.launchItemsRead || next != inv_.launchItems || read.incomplete != inv_.launchIncomplete ||
        pending != inv_.launchPending) {
      inv_.launchItemsSent.reset();
    }
    inv_.launchItems = std::move(next);
    inv_.launchIncomplete = std::move(read.incomplete);
    inv_.launchPending = pending;
    inv_.launchItemsRead = true;
  }
  if (inv_.launchItemsRead &&
      (!inv_.launchItemsSent || elapsed(*inv_.launchItemsSent, now) >= o_.InventoryInterval)) {
    // Sends the kept list, which under paging is the paged baseline, so the snapshot agrees with
    // the change events sent so far and pending tells how many are still to come.
    emit(hub, now.Time(), [items = inv_.launchItems, incomplete = inv_.launchIncomplete,
                           pending = inv_.launchPending](core::jsonx::Writer& w) {
      writeLaunchItemsSnapshot(w, incomplete, pending, items);
    });
    inv_.launchItemsSent = now;
  }
}

}  // namespace quorvand::pipeline::input::macos
