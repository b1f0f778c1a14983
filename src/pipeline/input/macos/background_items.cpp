// The background-items reading of the status input: the records of the
// background-task management database (`sfltool dumpbtm`, root only)
// compared with the list the output last accepted (kept under
// "macos.background_items"), one "background_item_change" event per added,
// removed or changed record, at most 100 per read, and a
// "background_items" snapshot from time to time.
#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/input/macos/apps_input.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/status_input.h"

#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

constexpr size_t kBackgroundPage = 100;
// Limits what is carried over from an earlier list. A read gives at most 2000 records, so there is
// room for known ones that it did not show.
constexpr size_t kBackgroundKeep = 4000;
constexpr size_t kBackgroundMaxRead = 2000;
constexpr core::Duration kBackgroundDeadline = 30s;

// Both list builders sort with this, so a saved list and a new one have the same order whatever
// order sfltool used. The sorts are stable: records equal in both fields keep their places.
bool backgroundOrder(const backgroundItem& a, const backgroundItem& b) {
  if (a.UID != b.UID) return a.UID < b.UID;
  return a.Identifier < b.Identifier;
}

// Writes into an object the caller has opened. The change event, the snapshot and the saved list
// share it, and decodeSavedBackgroundItems reads the same keys, so the two have to change
// together. Empty texts and a false "legacy" are left out.
void writeBackgroundFields(core::jsonx::Writer& w, const backgroundItem& it) {
  w.Key("uid").Int(it.UID);
  if (!it.User.empty()) w.Key("user").String(it.User);
  w.Key("type").String(it.Type);
  if (it.Legacy) w.Key("legacy").Bool(true);
  if (!it.Name.empty()) w.Key("name").String(it.Name);
  if (!it.Developer.empty()) w.Key("developer").String(it.Developer);
  if (!it.TeamID.empty()) w.Key("team_id").String(it.TeamID);
  w.Key("identifier").String(it.Identifier);
  if (!it.URL.empty()) w.Key("url").String(it.URL);
  if (!it.Program.empty()) w.Key("program").String(it.Program);
  if (!it.Parent.empty()) w.Key("parent").String(it.Parent);
  w.Key("enabled").Bool(it.Enabled).Key("allowed").Bool(it.Allowed);
}

// "#12:" alone on its line starts a record.
bool btmRecordStart(std::string_view line) {
  // Three characters are the least, so "#:" without a number is no record.
  if (line.size() < 3 || line.front() != '#' || line.back() != ':') return false;
  return std::all_of(line.begin() + 1, line.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// The number in "(0x10010)" at the end of a value; -1 when there is none.
int64_t btmParenNumber(std::string_view v) {
  // The last parenthesis is taken, so one inside the text does not disturb: "agent (old) (0x8)"
  // gives 8. An empty value ends at the first test, before back() is called.
  auto open = v.rfind('(');
  if (open == std::string_view::npos || v.back() != ')') return -1;
  std::string_view n = v.substr(open + 1, v.size() - open - 2);
  int base = 10;
  // std::from_chars does not accept the "0x" prefix, so it is removed and turned into the base.
  if (n.starts_with("0x") || n.starts_with("0X")) {
    n.remove_prefix(2);
    base = 16;
  }
  int64_t out = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), out, base);
  // The whole text must be a number: "12ab", an empty text and a value too large for 64 bits give
  // -1.
  if (ec != std::errc() || p != n.data() + n.size()) return -1;
  return out;
}

// The words of "[enabled, allowed, visible] (0xb)".
std::set<std::string, std::less<>> btmWords(std::string_view v) {
  std::set<std::string, std::less<>> out;
  auto open = v.find('['), close = v.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  std::string_view in = v.substr(open + 1, close - open - 1);
  while (!in.empty()) {
    auto comma = in.find(',');
    // Words are kept whole, so "[enabled, not allowed]" gives "enabled" and "not allowed", and a
    // search for "allowed" fails as it must.
    auto w = trimText(in.substr(0, comma));
    if (!w.empty()) out.emplace(w);
    if (comma == std::string_view::npos) break;
    in.remove_prefix(comma + 1);
  }
  return out;
}

hostDocument backgroundChangeDocument(backgroundItemChangeEvent e) {
  // The event is moved into the function, so the document can be written after the list of events
  // is gone.
  return [e = std::move(e)](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("background_item_change").Key("change").String(e.Change);
    writeBackgroundFields(w, e.Item);
    w.EndObject();
  };
}

}}  // namespace

const std::map<int64_t, std::string_view>& backgroundItemTypes() {
  // Keyed by the low 16 bits of a record's type number. The map lives as long as the program, so
  // the returned reference stays valid.
  static const std::map<int64_t, std::string_view> types{{2, "app"}, {4, "login_item"}, {8, "agent"}, {16, "daemon"}};
  return types;
}

// With A and B known and a changed A and a new C read, a complete read gives "changed" A, "added"
// C and "removed" B. An incomplete one gives the first two and keeps B in the list, because its
// absence proves nothing.
backgroundItemChangeResult backgroundItemChanges(const std::vector<backgroundItem>& previous,
                                                 const std::vector<backgroundItem>& current, bool complete) {
  // The map points into previous, which must stay unchanged while it is used. Of two records with
  // one key the first counts.
  std::map<std::string, const backgroundItem*, std::less<>> before;
  for (const auto& p : previous) before.emplace(p.key(), &p);
  std::set<std::string, std::less<>> keys;
  backgroundItemChangeResult out;
  out.items = current;
  for (auto& c : out.items) {
    auto k = c.key();
    // A failed account lookup leaves the name empty. Filling in the known one before the
    // comparison keeps that from being reported as a change.
    if (c.User.empty()) {
      if (auto it = before.find(k); it != before.end()) c.User = it->second->User;
    }
    keys.insert(std::move(k));
  }
  std::vector<backgroundItemChangeEvent> removed;
  for (const auto& p : previous) {
    if (keys.contains(p.key())) continue;
    if (complete) {
      removed.push_back({"removed", p});
    } else if (out.items.size() < kBackgroundKeep) {
      out.items.push_back(p);
    }
  }
  const size_t currentCount = current.size();
  // Kept records were appended behind the current ones, so the first currentCount entries are
  // those just read. This has to run before the sort, which mixes the two. The events are taken
  // from out.items because the user names were filled in there.
  for (size_t i = 0; i < currentCount; i++) {
    const auto& c = out.items[i];
    auto it = before.find(c.key());
    if (it == before.end()) out.events.push_back({"added", c});
    else if (!(*it->second == c)) out.events.push_back({"changed", c});
  }
  std::stable_sort(out.items.begin(), out.items.end(), backgroundOrder);
  for (auto& r : removed) out.events.push_back(std::move(r));
  return out;
}

// Gives the list as it would be if the sent events alone had happened. With 250 changes and 100
// sent, the next comparison finds the other 150 again, so nothing has to be queued.
std::vector<backgroundItem> pagedBackgroundItems(const std::vector<backgroundItem>& previous,
                                                 const std::vector<backgroundItem>& next,
                                                 const std::vector<backgroundItemChangeEvent>& sent) {
  std::set<std::string, std::less<>> sentKeys;
  for (const auto& e : sent) sentKeys.insert(e.Item.key());
  std::map<std::string, const backgroundItem*, std::less<>> before;
  for (const auto& p : previous) before.emplace(p.key(), &p);
  std::set<std::string, std::less<>> nextKeys;
  std::vector<backgroundItem> out;
  for (const auto& n : next) {
    auto k = n.key();
    // A record whose event was sent takes its new form, and any other known one its old form, so
    // an unsent change is found again. A new record that was not sent is left out and turns up as
    // "added" next time.
    if (sentKeys.contains(k)) out.push_back(n);
    else if (auto it = before.find(k); it != before.end()) out.push_back(*it->second);
    nextKeys.insert(std::move(k));
  }
  for (const auto& p : previous) {
    if (out.size() >= kBackgroundKeep) break;
    auto k = p.key();
    // A removal not yet sent keeps its record here; a sent one is in sentKeys and is dropped.
    if (!nextKeys.contains(k) && !sentKeys.contains(k)) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), backgroundOrder);
  return out;
}

std::string encodeSavedBackgroundItems(const std::vector<backgroundItem>& items) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("items").BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    writeBackgroundFields(w, it);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// One entry that does not fit rejects the whole list. A partial list would make the missing
// records look newly added.
std::optional<std::vector<backgroundItem>> decodeSavedBackgroundItems(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto items = j->find("items");
  if (items == j->end() || !items->is_array()) return std::nullopt;
  std::vector<backgroundItem> out;
  for (const auto& e : *items) {
    if (!e.is_object()) return std::nullopt;
    backgroundItem it;
    bool ok = true;
    // The field is read before ok is tested, so a failure earlier in the entry does not skip it,
    // and the result stays false once it was false.
    auto text = [&](const char* key, std::string& into) { ok = storedText(e, key, into) && ok; };
    auto flag = [&](const char* key, bool& into) { ok = storedFlag(e, key, into) && ok; };
    ok = storedInt(e, "uid", it.UID);
    text("user", it.User);
    text("type", it.Type);
    flag("legacy", it.Legacy);
    text("name", it.Name);
    text("developer", it.Developer);
    text("team_id", it.TeamID);
    text("identifier", it.Identifier);
    text("url", it.URL);
    text("program", it.Program);
    text("parent", it.Parent);
    flag("enabled", it.Enabled);
    flag("allowed", it.Allowed);
    if (!ok) return std::nullopt;
    out.push_back(std::move(it));
  }
  return out;
}

// Reads line by line with two states: the user section it is in and the record that is open.
// Anything lost on the way clears complete, so that backgroundItemChanges does not take a missing
// record for a removed one.
backgroundRead parseDumpBTM(std::string_view text, const std::function<std::string(int64_t)>& userOf) {
  backgroundRead out;
  std::optional<int64_t> uid;
  std::optional<backgroundItem> cur;
  std::map<int64_t, std::string> names;
  // Closes the open record. One without an identifier cannot be matched with later reads, and one
  // beyond 2000 is over the limit; both are dropped and make the read incomplete.
  auto finish = [&] {
    if (!cur) return;
    if (cur->Identifier.empty()) {
      out.complete = false;
    } else if (out.items.size() >= kBackgroundMaxRead) {
      out.complete = false;
    } else {
      out.items.push_back(std::move(*cur));
    }
    cur.reset();
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Trimming removes the indentation, so nested and top-level lines are compared alike.
    std::string_view line = trimText(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("Records for UID ")) {
      finish();
      std::string_view n = line.substr(16);
      // The heading's text is 16 characters long, and the number ends at the first character that
      // is neither digit nor minus: "501 : X" gives 501. Negative ids are accepted.
      n = n.substr(0, n.find_first_not_of("-0123456789"));
      int64_t v = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      // Without a readable number the section has no owner, and its records are skipped instead of
      // being counted to the user before.
      uid = ec == std::errc() && !n.empty() ? std::optional<int64_t>(v) : std::nullopt;
      if (!uid) out.complete = false;
      continue;
    }
    if (btmRecordStart(line)) {
      finish();
      if (!uid) {
        out.complete = false;
        continue;
      }
      cur.emplace();
      cur->UID = *uid;
      // Each uid is looked up once per dump, also when the lookup gave nothing.
      if (!names.contains(*uid)) names[*uid] = userOf ? userOf(*uid) : std::string();
      cur->User = names[*uid];
      cur->Type = "unknown";
      continue;
    }
    if (!cur) continue;
    // The first ": " divides the line, so a value may contain another. After trimming, a key with
    // no value has no such mark and leaves its field empty.
    auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = trimText(line.substr(colon + 2));
    if (key == "Name") {
      cur->Name = value;
    } else if (key == "Developer Name") {
      cur->Developer = value;
    } else if (key == "Team Identifier") {
      cur->TeamID = value;
    } else if (key == "Type") {
      const int64_t t = btmParenNumber(value);
      if (t >= 0) {
        // 0x10010 has the legacy bit 0x10000 set and leaves 0x10, which is 16, a "daemon". A
        // number not in the table is kept visible: 32 becomes "type_32".
        if (t & 0x10000) cur->Legacy = true;
        const int64_t base = t & 0xffff;
        auto it = backgroundItemTypes().find(base);
        cur->Type = it != backgroundItemTypes().end() ? std::string(it->second) : "type_" + std::to_string(base);
      }
    } else if (key == "Flags") {
      // Sets the mark but does not clear it, so either the type number or the flags are enough.
      if (btmWords(value).contains("legacy")) cur->Legacy = true;
    } else if (key == "Disposition") {
      auto w = btmWords(value);
      cur->Enabled = w.contains("enabled");
      cur->Allowed = w.contains("allowed");
    } else if (key == "Identifier") {
      cur->Identifier = value;
    } else if (key == "URL") {
      cur->URL = value;
    } else if (key == "Executable Path") {
      cur->Program = value;
    } else if (key == "Parent Identifier") {
      cur->Parent = value;
    }
  }
  // No line follows the last record to close it.
  finish();
  return out;
}

core::Result<backgroundRead> readBackgroundItems(const core::Context& ctx, const commandRunner& run, bool root) {
  // Fails before the command is started. readBackgroundItemList looks for this text to tell the
  // case from other failures.
  if (!root) return core::Fail(std::string(errBackgroundNotRoot));
  auto out = run(ctx, {"/usr/bin/sfltool", "dumpbtm"});
  if (!out) return core::Fail(out.error());
  return parseDumpBTM(*out, [](int64_t uid) {
    // The account's name from the host's user database; empty when the
    // uid has none (the change logic then keeps the name known before).
    if (uid < 0) return std::string();
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // The call returns 0 with a null result for an unknown uid, so both are tested. The name lies
    // in buf and is copied before buf goes.
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return std::string();
    }
    return std::string(found->pw_name);
  });
}

std::pair<std::vector<backgroundItem>, ackedBaseline::loadOutcome> status::savedBackgroundItems(
    const core::Context& ctx) {
  std::vector<backgroundItem> list;
  // The callback fills list when the bytes decode and otherwise reports false, leaving it empty;
  // the outcome tells the caller whether the list may be used.
  auto outcome = loadSavedList(backgroundItems_, ctx, o_.State.get(), "background items", [&](std::string_view bytes) {
    auto got = decodeSavedBackgroundItems(bytes);
    if (got) list = std::move(*got);
    return got.has_value();
  });
  return {std::move(list), outcome};
}

void status::readBackgroundItemList(const core::Context& ctx, const Instant& now) {
  if (due(inv_.backgroundItemsAt, now, o_.BackgroundItemsInterval)) {
    // Set before the read, so a failed one also waits a full interval before it is tried again.
    inv_.backgroundItemsAt = now;
    auto r = src_.backgroundItems(core::WithTimeout(ctx, kBackgroundDeadline));
    // Holds back the snapshot below until a read succeeds, so an old list is not sent as the
    // current state.
    inv_.backgroundFailing = !r;
    if (!r) {
      if (r.error().Message().find(errBackgroundNotRoot) != std::string::npos) {
        // Lacking root does not change by trying again, so it is logged once, while other failures
        // are logged each time.
        if (!inv_.backgroundNotRootSaid) {
          logger().Warn().Printf("macos_status: the background items are not read: {}", r.error().Message());
          inv_.backgroundNotRootSaid = true;
        }
      } else {
        logger().Warn().Printf("macos_status: the background items cannot be read; tried again in {}. {}",
                               core::text::FormatDuration(o_.BackgroundItemsInterval), r.error().Message());
      }
    } else {
      tellBackgroundItems(ctx, now, *r);
    }
  }
  // Due when the interval has passed or when tellBackgroundItems has cleared the time of the last
  // snapshot, which sends a changed list in the same call.
  if (inv_.backgroundItemsRead && !inv_.backgroundFailing &&
      (!inv_.backgroundItemsSent || elapsed(*inv_.backgroundItemsSent, now) >= o_.InventoryInterval)) {
    emit(o_.Events.get(), now.Time(),
         [items = inv_.backgroundItems, incomplete = !inv_.backgroundComplete,
          pending = inv_.backgroundPending](core::jsonx::Writer& w) {
           w.BeginObject().Key("event").String("background_items");
           if (incomplete) w.Key("incomplete").Bool(true);
           if (pending != 0) w.Key("pending").Int(pending);
           w.Key("items").BeginArray();
           for (const auto& it : items) {
             w.BeginObject();
             writeBackgroundFields(w, it);
             w.EndObject();
           }
           w.EndArray().EndObject();
         });
    inv_.backgroundItemsSent = now;
  }
}

void status::tellBackgroundItems(const core::Context& ctx, const Instant& now, const backgroundRead& r) {
  std::vector<backgroundItem> previous;
  ackedBaseline::loadOutcome outcome = ackedBaseline::loaded;
  // Once a comparison has gone through the store, the list in memory is the one to compare with.
  // Until then the saved list is loaded, and if that read fails, an earlier list in memory takes
  // its place.
  if (inv_.backgroundItemsCompared) {
    previous = inv_.backgroundItems;
  } else {
    auto [saved, o] = savedBackgroundItems(ctx);
    outcome = o;
    if (outcome == ackedBaseline::loaded) previous = std::move(saved);
    else if (outcome == ackedBaseline::readFailed && inv_.backgroundItemsRead) previous = inv_.backgroundItems;
  }
  auto [events, next] = backgroundItemChanges(previous, r.items, r.complete);
  const bool report =
      outcome == ackedBaseline::loaded || (outcome == ackedBaseline::readFailed && inv_.backgroundItemsRead);
  // With nothing to compare with, each record would look "added". The events are dropped, but the
  // list is kept as the starting point.
  if (!report) events.clear();

  int64_t pending = 0;
  if (events.size() > kBackgroundPage) {
    logger().Warn().Printf(
        "macos_status: background items: {} changed since the last read; the first {} are sent now, the rest at "
        "the next reads",
        events.size(), kBackgroundPage);
    // Removals go into the page first, and the order within both groups is kept.
    std::stable_partition(events.begin(), events.end(),
                          [](const backgroundItemChangeEvent& e) { return e.Change == "removed"; });
    pending = static_cast<int64_t>(events.size() - kBackgroundPage);
    events.resize(kBackgroundPage);
    // With 250 events, 150 are pending and the list is rebuilt from the 100 that remain. It needs
    // the shortened events, so it follows the resize, and it precedes the loop that moves them
    // away.
    next = pagedBackgroundItems(previous, next, events);
  }

  HostEvents* hub = o_.Events.get();
  std::vector<hostDocument> docs;
  docs.reserve(events.size());
  for (auto& e : events) docs.push_back(backgroundChangeDocument(std::move(e)));
  // The store could not be read, so the events go out without replacing what it holds.
  // backgroundItemsCompared stays false, and the next read tries the store again.
  if (outcome == ackedBaseline::readFailed) {
    for (const auto& d : docs) emit(hub, now.Time(), d);
  } else {
    // The function holds its own copy of next, which is moved into inv_ further down.
    backgroundItems_.tell(o_.State, hub, now.Time(), [next] { return encodeSavedBackgroundItems(next); }, docs);
    inv_.backgroundItemsCompared = true;
  }

  // Logged when reads turn incomplete, not again while they stay so.
  if (!r.complete && !(inv_.backgroundItemsRead && !inv_.backgroundComplete)) {
    logger().Warn().Printf(
        "macos_status: background items: sfltool listed more than {}, or items that do not read; the rest are "
        "read, and the items known that were not are kept",
        kBackgroundMaxRead);
  }
  // Compares with the former state, so it has to come before the assignments below. Any difference
  // a snapshot would show makes one due at once.
  if (!inv_.backgroundItemsRead || next != inv_.backgroundItems || r.complete != inv_.backgroundComplete ||
      pending != inv_.backgroundPending) {
    inv_.backgroundItemsSent.reset();
  }
  inv_.backgroundItems = std::move(next);
  inv_.backgroundComplete = r.complete;
  inv_.backgroundPending = pending;
  // Set last, because the tests above use it to ask whether an earlier read succeeded.
  inv_.backgroundItemsRead = true;
}

}  // namespace quorvand::pipeline::input::macos
