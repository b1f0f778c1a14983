// The inventories of the status input (status_input.h): network interfaces
// and local accounts, compliance scan results, launchd job definitions
// (launch items) and the background-task management records (background
// items). Each keeps its last list, sends the full list from time to time
// on the host-events hub, and (accounts, launch items, background items)
// reports what changed since the list the output last accepted, which is
// kept in the settings store so changes made while the agent was down are
// reported after a restart.
//
// The comparisons are pure functions over the readers' lists, tested on
// their own; the readers' parsers (dscl lines, sfltool dumpbtm text, job
// property lists) are portable and tested on fixture text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/macos/command.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/record.h"

namespace quorvand::pipeline::input::macos {

// Members of a stored object: an absent or null one leaves `into` as it
// is; one of another type returns false.
bool storedText(const nlohmann::json& obj, const char* key, std::string& into);
bool storedFlag(const nlohmann::json& obj, const char* key, bool& into);
bool storedInt(const nlohmann::json& obj, const char* key, int64_t& into);

// Loads the list stored for base: decode takes the stored bytes and says
// whether they hold a list. Bytes that do not are logged ("macos_status:
// the saved <what> cannot be decoded; this run's first read is taken as it
// is") and count as nothing stored; bytes that do are the baseline already
// handed.
ackedBaseline::loadOutcome loadSavedList(ackedBaseline& base, const core::Context& ctx, State* state,
                                         std::string_view what, const std::function<bool(std::string_view)>& decode);

// ---- Network interfaces and local accounts ----

struct netInterface {
  std::string Name;
  std::string MAC;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
  bool operator==(const netInterface&) const = default;
};

struct localAccount {
  std::string Name;
  int64_t UID = 0;
  bool Admin = false;
  bool operator==(const localAccount&) const = default;
};

// One reported account change: "created", "deleted", "admin_granted" or
// "admin_revoked".
struct accountChangeEvent {
  std::string change;
  std::string user;
  int64_t uid = 0;
  bool admin = false;
  bool operator==(const accountChangeEvent&) const = default;
};

// Accounts are identified by name; a changed user id alone is no change.
std::vector<accountChangeEvent> accountChanges(const std::vector<localAccount>& previous,
                                               const std::vector<localAccount>& current);

// {"accounts":[...]}, the value under "macos.accounts".
std::string encodeSavedAccounts(const std::vector<localAccount>& list);
// The stored list; nothing when the bytes do not decode or hold no list.
std::optional<std::vector<localAccount>> decodeSavedAccounts(std::string_view bytes);

// True for an error line of the dscl tool: "<dscl_cmd> DS Error: ..." or
// "<word>: DS error: ...".
bool dsclStatusLine(std::string_view line);

// The local accounts from dscl: `dscl . -list /Users UniqueID` lines and
// the members of the admin group (`dscl . -read /Groups/admin
// GroupMembership`). Accounts whose name begins with "_" (system daemons)
// are left out. An error line of either output fails the read.
core::Result<std::vector<localAccount>> parseDsclAccounts(std::string_view uidList, std::string_view adminGroup);
core::Result<std::vector<localAccount>> readAccounts(const core::Context& ctx, const commandRunner& run);

// ---- Compliance scans ----

struct complianceReading {
  std::string baseline;
  core::WallTime checked{};  // zero when unknown
  int64_t rules = 0;
  std::vector<std::string> failed;
  std::vector<std::string> exempt;
  int64_t passed = 0;
  // rule -> true when it fails.
  std::map<std::string, bool, std::less<>> findings;
};

struct complianceState {
  std::vector<complianceReading> readings;
  std::optional<std::map<std::string, complianceReading, std::less<>>> sent;
  std::optional<std::map<std::string, Instant, std::less<>>> sentAt;
};

bool sameComplianceResults(const complianceReading& a, const complianceReading& b);
record complianceRecord(core::WallTime now, const complianceReading& r);

// ---- Launch items ----

using launchDigest = std::array<uint8_t, 32>;

struct launchItem {
  std::string Path;
  std::string Scope;
  std::string User;
  std::string Label;
  std::string Program;
  bool RunAtLoad = false;
  bool KeepAlive = false;
  bool Disabled = false;
  std::string DisabledUsers;
  bool Unreadable = false;
  launchDigest digest{};
  std::string known;
  bool operator==(const launchItem&) const = default;
};

struct launchRead {
  std::vector<launchItem> items;
  std::vector<std::string> incomplete;
  std::function<bool(const std::string& path)> exists;
  bool homesUnknown = false;
  std::vector<std::string> absent;
  std::set<std::string, std::less<>> disabledUnknown;

  // Whether this read could not have seen the item.
  bool unseen(const launchItem& it) const;
  // Whether path lies under one of the incomplete folders.
  bool underIncomplete(std::string_view path) const;
};

struct launchItemChangeEvent {
  std::string Change;
  launchItem Item;
  bool ProgramChanged = false;
  std::string PreviousProgram;
};

struct launchItemChangeResult {
  std::vector<launchItemChangeEvent> events;
  std::vector<launchItem> items;
};

launchItemChangeResult launchItemChanges(const std::vector<launchItem>& previous, const launchRead& read);
std::vector<launchItem> pagedLaunchItems(const std::vector<launchItem>& previous, const std::vector<launchItem>& next,
                                         const std::vector<launchItemChangeEvent>& sent);
// {"items":[...]} with "digest" and "known" per item.
std::string encodeSavedLaunchItems(const std::vector<launchItem>& items);
// Nothing when the bytes do not decode, hold no list, or any "digest" is
// not 64 hexadecimal characters.
std::optional<std::vector<launchItem>> decodeSavedLaunchItems(std::string_view bytes);
void writeLaunchItemChange(core::jsonx::Writer& w, const launchItemChangeEvent& e);
void writeLaunchItemsSnapshot(core::jsonx::Writer& w, const std::vector<std::string>& incomplete, int64_t pending,
                              const std::vector<launchItem>& items);

// The item of one job property list's bytes at path (scope and user as the
// caller found them); an unparsable list gives an Unreadable item.
launchItem launchItemOf(std::string path, std::string scope, std::string user, std::string_view bytes);

// Where the launch-items reader looks: the system folders below root
// ("" is "/") and each home's Library/LaunchAgents.
struct launchFolders {
  std::string root;
  // The homes (name, folder) known.
  std::vector<std::pair<std::string, std::string>> homes;
  // The homes could not all be determined: the folders below root/Users
  // are read as homes too, and user agents elsewhere may be missed.
  bool homesUnknown = false;
  // Runs `launchctl print-disabled system` for the disabled overrides of
  // the system folders' jobs; may be empty (their state is then unknown).
  commandRunner run;
};
launchRead readLaunchItems(const core::Context& ctx, const launchFolders& f);

// ---- Background items ----

struct backgroundItem {
  int64_t UID = 0;
  std::string User;
  std::string Type;
  bool Legacy = false;
  std::string Name;
  std::string Developer;
  std::string TeamID;
  std::string Identifier;
  std::string URL;
  std::string Program;
  std::string Parent;
  bool Enabled = false;
  bool Allowed = false;
  bool operator==(const backgroundItem&) const = default;
  std::string key() const { return std::to_string(UID) + "/" + Identifier; }
};

// Numeric record type -> type name.
const std::map<int64_t, std::string_view>& backgroundItemTypes();

struct backgroundRead {
  std::vector<backgroundItem> items;
  bool complete = true;
};

inline constexpr std::string_view errBackgroundNotRoot = "quorvand does not run as root, and sfltool dumpbtm needs it";

struct backgroundItemChangeEvent {
  std::string Change;
  backgroundItem Item;
};

struct backgroundItemChangeResult {
  std::vector<backgroundItemChangeEvent> events;
  std::vector<backgroundItem> items;
};

backgroundItemChangeResult backgroundItemChanges(const std::vector<backgroundItem>& previous,
                                                 const std::vector<backgroundItem>& current, bool complete);
std::vector<backgroundItem> pagedBackgroundItems(const std::vector<backgroundItem>& previous,
                                                 const std::vector<backgroundItem>& next,
                                                 const std::vector<backgroundItemChangeEvent>& sent);
std::string encodeSavedBackgroundItems(const std::vector<backgroundItem>& items);
std::optional<std::vector<backgroundItem>> decodeSavedBackgroundItems(std::string_view bytes);

// The records of `sfltool dumpbtm` output; uid -> user name looks names up
// (may be empty). At most 2000 records; more, or a record without an
// identifier, makes the read incomplete.
backgroundRead parseDumpBTM(std::string_view text, const std::function<std::string(int64_t)>& userOf);
// Runs sfltool dumpbtm; fails with errBackgroundNotRoot when not root.
core::Result<backgroundRead> readBackgroundItems(const core::Context& ctx, const commandRunner& run, bool root);

// ---- The status input's inventory state ----

struct inventory {
  std::vector<netInterface> interfaces;
  std::optional<Instant> interfacesSent;
  std::vector<localAccount> accounts;
  bool accountsRead = false;
  std::optional<Instant> accountsAt;
  std::optional<Instant> accountsSent;
  bool accountsCompared = false;

  bool launchItemsCompared = false;
  std::vector<launchItem> launchItems;
  std::vector<std::string> launchIncomplete;
  int64_t launchPending = 0;
  bool launchItemsRead = false;
  std::optional<Instant> launchItemsAt;
  std::optional<Instant> launchItemsSent;

  bool backgroundItemsCompared = false;
  std::vector<backgroundItem> backgroundItems;
  bool backgroundComplete = true;
  bool backgroundFailing = false;
  int64_t backgroundPending = 0;
  bool backgroundNotRootSaid = false;
  bool backgroundItemsRead = false;
  std::optional<Instant> backgroundItemsAt;
  std::optional<Instant> backgroundItemsSent;
};

}  // namespace quorvand::pipeline::input::macos
