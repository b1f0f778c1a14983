// The inventory step of the status input: the network interfaces on every
// read and the local accounts on their own schedule, with the accounts'
// acknowledged baseline under "macos.accounts".
#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/input/macos/apps_input.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/status_input.h"

#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Limit for one whole account reading, handed down through the context.
constexpr core::Duration kInventoryAccountsDeadline = 30s;

// Shared by the accounts event and the saved baseline. decodeSavedAccounts looks for the same
// keys, so changing one here also affects baselines that were stored earlier.
void writeAccount(core::jsonx::Writer& w, const localAccount& a) {
  w.BeginObject().Key("name").String(a.Name).Key("uid").Int(a.UID).Key("admin").Bool(a.Admin).EndObject();
}

void writeStringList(core::jsonx::Writer& w, const std::vector<std::string>& l) {
  w.BeginArray();
  for (const auto& s : l) w.String(s);
  w.EndArray();
}

// The closure owns its list, so the document can still be written after the caller has moved or
// replaced its own.
hostDocument interfacesDocument(std::vector<netInterface> list) {
  return [list = std::move(list)](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("interfaces").Key("interfaces").BeginArray();
    for (const auto& i : list) {
      w.BeginObject().Key("name").String(i.Name);
      if (!i.MAC.empty()) w.Key("mac").String(i.MAC);
      if (!i.IPv4.empty()) writeStringList(w.Key("ipv4"), i.IPv4);
      if (!i.IPv6.empty()) writeStringList(w.Key("ipv6"), i.IPv6);
      w.EndObject();
    }
    w.EndArray().EndObject();
  };
}

hostDocument accountsDocument(std::vector<localAccount> list) {
  return [list = std::move(list)](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("local_accounts").Key("accounts").BeginArray();
    for (const auto& a : list) writeAccount(w, a);
    w.EndArray().EndObject();
  };
}

hostDocument accountChangeDocument(accountChangeEvent c) {
  return [c = std::move(c)](core::jsonx::Writer& w) {
    w.BeginObject()
        .Key("event")
        .String("account_change")
        .Key("change")
        .String(c.change)
        .Key("user")
        .String(c.user)
        .Key("uid")
        .Int(c.uid)
        .Key("admin")
        .Bool(c.admin)
        .EndObject();
  };
}

// The returned views point into s, which must outlive them. A final newline adds no empty line,
// but blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> invLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Runs of blanks yield no empty fields, and a carriage return counts as a blank, so it does not
// stick to the last field of a line.
std::vector<std::string_view> invFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Compiled once, on the first call. It matches the start of lines such as "<dscl_cmd> DS Error: "
// or "list: DS error: ".
const core::regexpx::Regexp& dsclErrorPattern() {
  static const core::regexpx::Regexp re = *core::regexpx::Compile(R"(^(?:<dscl_cmd>|[a-z]+:) DS [Ee]rror: )");
  return re;
}

}}  // namespace

// The three stored helpers follow one rule: a missing or null key leaves the target as it was and
// counts as success, and a value of the wrong type fails. A caller that needs the key must test
// the target itself, as decodeSavedAccounts does for an empty name.
bool storedText(const nlohmann::json& obj, const char* key, std::string& into) {
  auto f = obj.find(key);
  if (f == obj.end() || f->is_null()) return true;
  if (!f->is_string()) return false;
  into = f->get<std::string>();
  return true;
}

bool storedFlag(const nlohmann::json& obj, const char* key, bool& into) {
  auto f = obj.find(key);
  if (f == obj.end() || f->is_null()) return true;
  if (!f->is_boolean()) return false;
  into = f->get<bool>();
  return true;
}

// A number written as 501.0 is parsed as floating point and therefore refused.
bool storedInt(const nlohmann::json& obj, const char* key, int64_t& into) {
  auto f = obj.find(key);
  if (f == obj.end() || f->is_null()) return true;
  if (!f->is_number_integer()) return false;
  into = f->get<int64_t>();
  return true;
}

// Outcomes other than loaded are passed on as they are. Bytes that do not decode are reported as
// nothingStored and not as readFailed, so the caller starts a new baseline instead of asking the
// store again.
ackedBaseline::loadOutcome loadSavedList(ackedBaseline& base, const core::Context& ctx, State* state,
                                         std::string_view what, const std::function<bool(std::string_view)>& decode) {
  auto [bytes, outcome] = base.load(ctx, state);
  if (outcome != ackedBaseline::loaded) return outcome;
  if (!decode(bytes)) {
    logger().Warn().Printf("macos_status: the saved {} cannot be decoded; this run's first read is taken as it is", what);
    return ackedBaseline::nothingStored;
  }
  // Comes after decode, which still reads the bytes that are moved away here.
  base.have(std::move(bytes));
  return ackedBaseline::loaded;
}

// Matches accounts by name. Creations and admin changes come first, in the order of current, then
// deletions in the order of previous. A different uid under the same name gives no event.
std::vector<accountChangeEvent> accountChanges(const std::vector<localAccount>& previous,
                                               const std::vector<localAccount>& current) {
  std::map<std::string_view, const localAccount*> before;
  // The keys are views into the names held by previous, and of two equal names the first one
  // counts.
  for (const auto& a : previous) before.emplace(a.Name, &a);
  std::set<std::string_view> now;
  std::vector<accountChangeEvent> out;
  for (const auto& a : current) {
    now.insert(a.Name);
    auto it = before.find(a.Name);
    if (it == before.end()) {
      out.push_back({"created", a.Name, a.UID, a.Admin});
    } else if (a.Admin && !it->second->Admin) {
      out.push_back({"admin_granted", a.Name, a.UID, true});
    } else if (!a.Admin && it->second->Admin) {
      out.push_back({"admin_revoked", a.Name, a.UID, false});
    }
  }
  // A deleted account is reported with its last known uid and admin flag, as current has no entry
  // for it.
  for (const auto& a : previous) {
    if (!now.contains(a.Name)) out.push_back({"deleted", a.Name, a.UID, a.Admin});
  }
  return out;
}

// Wraps the list in an object with the key "accounts", the shape that decodeSavedAccounts insists
// on.
std::string encodeSavedAccounts(const std::vector<localAccount>& list) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("accounts").BeginArray();
  for (const auto& a : list) writeAccount(w, a);
  w.EndArray().EndObject();
  return out;
}

// All or nothing: if one bad entry were merely skipped, that account would later be reported as
// created. A missing uid or admin flag keeps its default, but a name is required.
std::optional<std::vector<localAccount>> decodeSavedAccounts(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("accounts");
  if (it == j->end() || !it->is_array()) return std::nullopt;
  std::vector<localAccount> out;
  for (const auto& e : *it) {
    if (!e.is_object()) return std::nullopt;
    localAccount a;
    if (!storedText(e, "name", a.Name) || a.Name.empty() || !storedInt(e, "uid", a.UID) ||
        !storedFlag(e, "admin", a.Admin)) {
      return std::nullopt;
    }
    out.push_back(std::move(a));
  }
  return out;
}

bool dsclStatusLine(std::string_view line) { return dsclErrorPattern().Match(line); }

// The group is read first, so that each account can get its admin flag as its line is parsed. An
// error line in either text fails the whole reading; skipping it could yield a short list, and the
// missing accounts would look deleted.
core::Result<std::vector<localAccount>> parseDsclAccounts(std::string_view uidList, std::string_view adminGroup) {
  std::set<std::string, std::less<>> admins;
  for (auto line : invLines(adminGroup)) {
    if (dsclStatusLine(line)) return core::Fail("macos: dscl: " + std::string(trimText(line)));
    line = trimText(line);
    // 16 is the length of "GroupMembership:"; the rest of the line holds the member names. Other
    // lines of the output are ignored.
    if (line.starts_with("GroupMembership:")) line.remove_prefix(16);
    else continue;
    for (auto m : invFields(line)) admins.emplace(m);
  }
  std::vector<localAccount> out;
  for (auto line : invLines(uidList)) {
    if (dsclStatusLine(line)) return core::Fail("macos: dscl: " + std::string(trimText(line)));
    auto f = invFields(line);
    // Takes lines with exactly a name and a uid, and leaves out names that start with an
    // underscore.
    if (f.size() != 2 || f[0].starts_with("_")) continue;
    int64_t uid = 0;
    auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), uid);
    // The whole field must be a number: "-2" is accepted, while "501x" causes the line to be
    // skipped.
    if (ec != std::errc() || p != f[1].data() + f[1].size()) continue;
    out.push_back({std::string(f[0]), uid, admins.contains(f[0])});
  }
  return out;
}

core::Result<std::vector<localAccount>> readAccounts(const core::Context& ctx, const commandRunner& run) {
  auto uids = run(ctx, {"/usr/bin/dscl", ".", "-list", "/Users", "UniqueID"});
  if (!uids) return core::Fail(uids.error());
  auto admins = run(ctx, {"/usr/bin/dscl", ".", "-read", "/Groups/admin", "GroupMembership"});
  // Going on without the group would make the admins look as if they had lost their rights.
  if (!admins) return core::Fail(admins.error());
  return parseDsclAccounts(*uids, *admins);
}

// The decoder fills list on the side, so the list has content only if the outcome is loaded.
std::pair<std::vector<localAccount>, ackedBaseline::loadOutcome> status::savedAccounts(const core::Context& ctx) {
  std::vector<localAccount> list;
  auto outcome = loadSavedList(accounts_, ctx, o_.State.get(), "local accounts", [&](std::string_view bytes) {
    auto got = decodeSavedAccounts(bytes);
    if (got) list = std::move(*got);
    return got.has_value();
  });
  return {std::move(list), outcome};
}

// Interfaces are read on each call, accounts when due. Both lists go out when first read, when
// they change and again after InventoryInterval. Account changes are also sent one by one,
// measured against the saved baseline until one comparison has succeeded and against memory from
// then on.
void status::readInventory(const core::Context& ctx, const Instant& now) {
  HostEvents* hub = o_.Events.get();
  if (o_.Interfaces && src_.interfaces) {
    auto list = src_.interfaces();
    if (!list) {
      logger().Warn().Printf("macos_status: the network interfaces cannot be read. {}", list.error().Message());
    } else {
      // A failed read skips this branch, so the last list and its time stay in place for the next
      // comparison.
      if (!inv_.interfacesSent || elapsed(*inv_.interfacesSent, now) >= o_.InventoryInterval ||
          *list != inv_.interfaces) {
        emit(hub, now.Time(), interfacesDocument(*list));
        inv_.interfacesSent = now;
      }
      inv_.interfaces = std::move(*list);
    }
  }

  if (!o_.Accounts || !src_.accounts) return;
  if (due(inv_.accountsAt, now, o_.AccountsInterval)) {
    // Set before the reading, so a failed attempt also waits for the next due time.
    inv_.accountsAt = now;
    auto cur = src_.accounts(core::WithTimeout(ctx, kInventoryAccountsDeadline));
    if (!cur) {
      logger().Warn().Printf("macos_status: the local accounts cannot be read. {}", cur.error().Message());
    } else {
      std::vector<accountChangeEvent> changes;
      ackedBaseline::loadOutcome outcome = ackedBaseline::loaded;
      if (inv_.accountsCompared) {
        changes = accountChanges(inv_.accounts, *cur);
      } else {
        auto [base, o] = savedAccounts(ctx);
        outcome = o;
        // If nothing was stored, changes stays empty: the accounts found become the baseline
        // without being reported as created.
        if (outcome == ackedBaseline::loaded) {
          changes = accountChanges(base, *cur);
        } else if (outcome == ackedBaseline::readFailed && inv_.accountsRead) {
          // The store failed, but an earlier reading of this run can stand in for it. On the very
          // first reading there is none, and no changes are reported.
          changes = accountChanges(inv_.accounts, *cur);
        }
      }
      if (outcome == ackedBaseline::readFailed) {
        // The store is not there to acknowledge against: the changes still
        // go out, and the next reading tries the store again.
        for (auto& c : changes) emit(hub, now.Time(), accountChangeDocument(std::move(c)));
      } else {
        std::vector<hostDocument> docs;
        for (auto& c : changes) docs.push_back(accountChangeDocument(std::move(c)));
        // The encoder gets its own copy, because *cur is moved into inv_ further down.
        std::vector<localAccount> snapshot = *cur;
        accounts_.tell(o_.State, hub, now.Time(), [snapshot] { return encodeSavedAccounts(snapshot); }, docs);
        // Left false when the store could not be read, which is what makes the next reading ask it
        // again.
        inv_.accountsCompared = true;
      }
      // Clearing the time makes the full list go out below in this same call. The test has to run
      // before the old list is overwritten.
      if (!(inv_.accountsRead && *cur == inv_.accounts)) inv_.accountsSent.reset();
      inv_.accounts = std::move(*cur);
      inv_.accountsRead = true;
    }
  }
  // Stands outside the due block, so the last good list is repeated on time even when no reading
  // was due or the latest one failed.
  if (inv_.accountsRead && (!inv_.accountsSent || elapsed(*inv_.accountsSent, now) >= o_.InventoryInterval)) {
    emit(hub, now.Time(), accountsDocument(inv_.accounts));
    inv_.accountsSent = now;
  }
}

}  // namespace quorvand::pipeline::input::macos
