// The "macos-status" input: the slowly changing state of a Mac (battery,
// power state, console users and sessions, launchd services, security
// posture, pending software updates, developer tools) and its inventories
// (network interfaces, local accounts, compliance results, launch items,
// background items; inventory.h). It is a batch input
// (batch_input.h): once per interval one read returns the records of every
// reading that is on, and most readings also post change events to the
// host-events hub, from which the events input emits them.
//
//   StatusOptions o;
//   o.Annotations = a;
//   o.Interval = 60s;
//   o.StartDelay = 120s;
//   o.Events = hub;      // null: change events are dropped
//   o.State = state;     // null: nothing is kept across restarts
//   auto in = NewStatusInput(std::move(o));
//
// The first read (at Initialize) only takes the launchd and users
// baselines; readings with an interval of their own (posture, updates,
// developer tools) first run once StartDelay has passed after it. The list
// of pending updates that the output has accepted is saved under
// "macos.updates.sent" only when the output acknowledges the change event
// that announced it, and when each update was first seen under
// "macos.updates", so ages and changes carry across restarts.
//
// Where macOS is not, NewStatusInput fails with ErrUnsupported after its
// interval check. The read runs on the pipeline's read task only; the
// acknowledgements of change events come from the output's tasks and touch
// only the sent-state, which has its own lock and outlives the input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/record.h"
#include "pipeline/input/macos/state.h"
#include "pipeline/input/macos/status_readings.h"

namespace quorvand::pipeline::input::macos {

// The options of [input.macos_status]. Switches are on unless set off;
// the durations' defaults come from the configuration.
struct StatusOptions {
  EventAnnotations Annotations;
  core::Duration Interval{};
  // Base fields of the record events; may be null. Copied, never shared.
  std::shared_ptr<EventFields> Fields;
  bool Posture = true;
  core::Duration PostureInterval{};
  bool Updates = true;
  core::Duration UpdatesInterval{};
  bool Battery = true;
  bool PowerState = true;
  bool Users = true;
  bool Launchd = true;
  // Labels that get a per-service record; null selects every label.
  core::regexpx::Regexp LaunchdInclude;
  // Labels that get none; null excludes nothing.
  core::regexpx::Regexp LaunchdExclude;
  bool Xcode = true;
  core::Duration XcodeInterval{};
  // The most files the developer-tools reader visits summing storage.
  int64_t XcodeMaxFiles = 0;
  bool Interfaces = true;
  bool Accounts = true;
  core::Duration AccountsInterval{};
  core::Duration InventoryInterval{};
  bool Compliance = true;
  core::Duration ComplianceInterval{};
  bool LaunchItems = true;
  core::Duration LaunchItemsInterval{};
  bool BackgroundItems = true;
  core::Duration BackgroundItemsInterval{};
  core::Duration StartDelay{};
  // Where change events go; null drops them.
  std::shared_ptr<HostEvents> Events;
  // Where baselines and the updates state are kept; may be null.
  std::shared_ptr<macos::State> State;
};

// Readings of the inventory steps, defined with those steps.
struct netInterface;
struct localAccount;
struct complianceReading;
struct launchRead;
struct backgroundRead;

// The platform readers, one per reading. Those given a context give up at
// its deadline (30 s; 120 s for updates).
struct statusSources {
  // A reading, or nothing when the host has no battery or it cannot be read.
  std::function<std::optional<batteryReading>()> battery;
  std::function<powerStateReading()> power;
  std::function<usersReading()> users;
  std::function<core::Result<std::vector<launchdService>>(const core::Context&)> launchd;
  std::function<postureReading(const core::Context&)> posture;
  std::function<core::Result<updatesReading>(const core::Context&)> updates;
  std::function<xcodeReading(const core::Context&, int64_t maxFiles)> xcode;
  std::function<core::Result<std::vector<netInterface>>()> interfaces;
  std::function<core::Result<std::vector<localAccount>>(const core::Context&)> accounts;
  std::function<core::Result<std::vector<complianceReading>>()> compliance;
  std::function<launchRead(const core::Context&)> launchItems;
  std::function<core::Result<backgroundRead>(const core::Context&)> backgroundItems;
};

// The platform's status readers.
statusSources platformStatusSources();

// Fails with "macos: the status input needs an interval" for an interval
// that is not positive, then with ErrUnsupported where macOS is not.
core::Result<std::shared_ptr<Input>> NewStatusInput(StatusOptions o);

// The input over the given readers and clock (null: the real clock, which
// must outlive the input); the interval must be positive.
std::shared_ptr<Input> newStatusInput(StatusOptions o, statusSources src, const core::Clock* clock);

// The state of the status input between reads. Its members run on the read
// task, except that acknowledgements call into the sent-state.
class status {
 public:
  status(StatusOptions o, statusSources src);

  // One read: the first takes baselines and returns nothing; later ones
  // return the records of every reading that is on, in the reading order.
  std::vector<record> read(const core::Context& ctx, const Instant& now);

  // Whether an interval reading last run at `last` (absent: never) is due
  // at now.
  bool due(const std::optional<Instant>& last, const Instant& now, core::Duration every) const;

  // Seconds the lid has been closed on battery at wall time now; -1 when
  // unknown. onBattery: 1 on battery, 0 on external power, -1 unknown.
  double closedOnBattery(core::WallTime now, int64_t lid, int onBattery);

  // Holds a posture reading and posts a change for each setting whose value
  // differs from the one seen last.
  void readPosture(const Instant& now, const postureReading& p);

  // One update check over a reading: posts "updates_pending", and
  // "updates_change" (acknowledged) when the accepted list changed.
  updatesCheck checkUpdates(const core::Context& ctx, const Instant& now, const updatesReading& r);

  // Loads the first-seen table and the accepted list once per run; false
  // when the store could not be read (tried again next check).
  bool loadUpdatesState(const core::Context& ctx);

  // The launchd records of a reading; posts the launchd events and keeps
  // the reading's services for the next comparison.
  std::vector<record> launchdRecords(const Instant& now, const std::vector<launchdService>& services);

  // The sent-state: saves the list of change number n unless a newer one
  // is saved or waiting; retrySent saves a list whose save failed.
  void saveSent(uint64_t n, const std::vector<std::string>& list);
  void retrySent();

  // The inventory step: interfaces on every read, accounts on their
  // schedule (inventory.cpp).
  void readInventory(const core::Context& ctx, const Instant& now);
  // The stored accounts baseline and what its load found.
  std::pair<std::vector<localAccount>, ackedBaseline::loadOutcome> savedAccounts(const core::Context& ctx);

  // Reads the compliance results and posts their events
  // (compliance_scans.cpp).
  void readComplianceScans(const Instant& now);
  const complianceState& compliance() const { return comp_; }

  // The launch-items step (launch_items.cpp).
  void readLaunchItemList(const core::Context& ctx, const Instant& now);
  std::pair<std::vector<launchItem>, ackedBaseline::loadOutcome> savedLaunchItems(const core::Context& ctx);

  // The background-items step (background_items.cpp).
  void readBackgroundItemList(const core::Context& ctx, const Instant& now);
  void tellBackgroundItems(const core::Context& ctx, const Instant& now, const backgroundRead& r);
  std::pair<std::vector<backgroundItem>, ackedBaseline::loadOutcome> savedBackgroundItems(const core::Context& ctx);

  const inventory& inv() const { return inv_; }

 private:
  // What the acknowledgements touch; shared with their callbacks, which may
  // run after the input is gone.
  struct sentState {
    std::shared_ptr<macos::State> state;
    std::mutex sentMu;  // guards the three below
    uint64_t savedSeq = 0;
    std::optional<std::vector<std::string>> unsaved;
    uint64_t unsavedSeq = 0;

    void saveSent(uint64_t n, const std::vector<std::string>& list);
    void retrySent();
    void saveSentLocked(uint64_t n, const std::vector<std::string>& list);
  };

  void firstRead(const core::Context& ctx, const Instant& now);

  const StatusOptions o_;
  const statusSources src_;

  bool started_ = false;
  Instant startedAt_;
  std::optional<Instant> postureAt_, updatesAt_, xcodeAt_, complianceAt_;

  std::optional<core::WallTime> closedSince_, lastRead_;

  std::optional<postureReading> posture_;
  std::optional<std::map<std::string, double, std::less<>>> postureSeen_;

  std::optional<usersReading> users_;

  std::optional<updatesCheck> updates_;

  std::vector<record> xcode_;

  std::map<std::string, launchdService, std::less<>> services_;

  // The inventory's acknowledged baselines.
  ackedBaseline accounts_{"macos.accounts", "macos_status:accounts"};
  ackedBaseline launchItems_{"macos.launch_items", "macos_status:launch_items"};
  ackedBaseline backgroundItems_{"macos.background_items", "macos_status:background_items"};

  inventory inv_;
  complianceState comp_;

  // First seen of each pending update (Unix seconds); absent until loaded.
  std::optional<std::map<std::string, int64_t, std::less<>>> firstSeen_;
  bool firstSeenUnsaved_ = false;

  // The accepted list as last told to the output, sorted; absent until
  // known. sentSeq_ numbers the change events.
  std::optional<std::vector<std::string>> sent_;
  uint64_t sentSeq_ = 0;
  const std::shared_ptr<sentState> sentState_;
};

}  // namespace quorvand::pipeline::input::macos
