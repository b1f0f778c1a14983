/*
 * Runs a set of platform readers once per interval and turns what they return into records,
 * posting changes against the previous reading to the event hub. The first read only stores
 * baselines; later ones go through the readings in a fixed order, battery before power state
 * because the power step needs to know the power source. Readings with their own interval are held
 * and recorded again between runs. The list of updates the output has accepted sits apart, behind
 * its own lock, because acknowledgements save it from other tasks.
 */
#include "pipeline/input/macos/status_input.h"

#include <chrono>

#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/unsupported.h"

// File-local helpers get a name of their own when files are compiled
// together as one unit.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

constexpr core::Duration kReaderDeadline = 30s;
constexpr core::Duration kUpdatesDeadline = 120s;
constexpr std::string_view kUpdatesSentKey = "macos.updates.sent";

// {"pending": [...]}
std::string encodeUpdatesSent(const std::vector<std::string>& list) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("pending").BeginArray();
  for (const auto& l : list) w.String(l);
  w.EndArray().EndObject();
  return out;
}

}}  // namespace

core::Result<std::shared_ptr<Input>> NewStatusInput(StatusOptions o) {
  if (o.Interval <= core::Duration::zero()) return core::Fail("macos: the status input needs an interval");
  if (!PlatformSupported()) return core::Fail(ErrUnsupported);
  return newStatusInput(std::move(o), platformStatusSources(), nullptr);
}

std::shared_ptr<Input> newStatusInput(StatusOptions o, statusSources src, const core::Clock* clock) {
  // Fields, annotations and interval are taken out of the options here because the options are
  // moved into the status object below.
  auto fields = o.Fields ? o.Fields->Clone() : std::make_shared<EventFields>();
  EventAnnotations annotations = o.Annotations;
  const core::Duration interval = o.Interval;
  auto st = std::make_shared<status>(std::move(o), std::move(src));
  // The callback holds the status object by shared pointer, so it lives as long as the batch input
  // can call it.
  return std::make_shared<batchInput>(
      "macos-status", std::move(annotations), interval, std::move(fields),
      [st](const core::Context& ctx, const Instant& now) { return st->read(ctx, now); }, nullptr, clock);
}

status::status(StatusOptions o, statusSources src)
    : o_(std::move(o)), src_(std::move(src)), sentState_(std::make_shared<sentState>()) {
  sentState_->state = o_.State;
}

bool status::due(const std::optional<Instant>& last, const Instant& now, core::Duration every) const {
  // A reading that never ran counts from the first read: with a delay of 120 s and reads at 0, 60
  // and 120 s, it first runs at the third.
  if (!last) return elapsed(startedAt_, now) >= o_.StartDelay;
  return elapsed(*last, now) >= every;
}

void status::firstRead(const core::Context& ctx, const Instant& now) {
  started_ = true;
  startedAt_ = now;
  if (o_.Launchd && src_.launchd) {
    // A failure here is silent: the next read tries again and says so.
    auto services = src_.launchd(core::WithTimeout(ctx, kReaderDeadline));
    if (services) {
      // Keyed by label, so if a label comes twice the last entry wins.
      for (auto& s : *services) services_.insert_or_assign(s.label, s);
    }
  }
  if (o_.Users && src_.users) users_ = src_.users();
}

std::vector<record> status::read(const core::Context& ctx, const Instant& now) {
  if (!started_) {
    firstRead(ctx, now);
    return {};
  }
  std::vector<record> out;
  const core::WallTime wall = now.wall;
  HostEvents* hub = o_.Events.get();

  // Stays -1 when the battery reading is off or gives nothing, so the power step can tell unknown
  // from external power.
  int onBattery = -1;
  if (o_.Battery && src_.battery) {
    if (auto b = src_.battery()) {
      out.push_back(batteryRecord(*b));
      onBattery = b->external ? 0 : 1;
    }
  }

  if (o_.PowerState && src_.power) {
    const powerStateReading p = src_.power();
    const double closed = closedOnBattery(wall, p.lidClosed, onBattery);
    record r = powerStateRecord(p, closed);
    if (!r.empty()) out.push_back(std::move(r));
  }

  if (o_.Users && src_.users) {
    usersReading cur = src_.users();
    if (users_) {
      for (const auto& c : usersChanges(wall, *users_, cur)) emit(hub, now.Time(), userChangeDocument(c));
    }
    for (auto& r : userRecords(wall, cur)) out.push_back(std::move(r));
    // Moved only after the comparison and the records have used it; this reading is the next
    // baseline.
    users_ = std::move(cur);
  }

  if (o_.Launchd && src_.launchd) {
    auto services = src_.launchd(core::WithTimeout(ctx, kReaderDeadline));
    // services_ is left alone on failure, so the next good reading is compared with the last good
    // one.
    if (!services) {
      logger().Warn().Printf(
          "macos_status: launchctl list failed; the launchd records are left out this interval. {}",
          services.error().Message());
    } else {
      for (auto& r : launchdRecords(now, *services)) out.push_back(std::move(r));
    }
  }

  if (o_.Posture && src_.posture) {
    if (due(postureAt_, now, o_.PostureInterval)) {
      // Stamped before the reader runs, so a slow reading does not push the schedule back.
      postureAt_ = now;
      readPosture(now, src_.posture(core::WithTimeout(ctx, kReaderDeadline)));
    }
    // Outside the due check: the held reading is recorded again with the current wall time, so its
    // ages keep growing.
    if (posture_) out.push_back(postureRecord(wall, *posture_));
  }

  if (o_.Updates && src_.updates) {
    if (due(updatesAt_, now, o_.UpdatesInterval)) {
      updatesAt_ = now;
      // One 120 s budget covers both the reader and the check that follows.
      core::Context uctx = core::WithTimeout(ctx, kUpdatesDeadline);
      auto r = src_.updates(uctx);
      if (!r) {
        // updates_ keeps the previous check, and the stamp above delays the next attempt by a full
        // interval.
        logger().Warn().Printf("macos_status: the pending updates cannot be read. {}", r.error().Message());
      } else {
        updates_ = checkUpdates(uctx, now, *r);
      }
    }
    if (updates_) out.push_back(updates_->toRecord(wall));
  }

  if (o_.Xcode && src_.xcode) {
    if (due(xcodeAt_, now, o_.XcodeInterval)) {
      xcodeAt_ = now;
      xcode_ = xcodeRecords(src_.xcode(core::WithTimeout(ctx, kReaderDeadline), o_.XcodeMaxFiles));
    }
    out.insert(out.end(), xcode_.begin(), xcode_.end());
  }

  readInventory(ctx, now);
  if (o_.LaunchItems && src_.launchItems) readLaunchItemList(ctx, now);
  if (o_.BackgroundItems && src_.backgroundItems) readBackgroundItemList(ctx, now);
  if (o_.Compliance && src_.compliance) {
    if (due(complianceAt_, now, o_.ComplianceInterval)) {
      complianceAt_ = now;
      readComplianceScans(now);
    }
    for (const auto& c : comp_.readings) out.push_back(complianceRecord(wall, c));
  }

  return out;
}

void status::saveSent(uint64_t n, const std::vector<std::string>& list) { sentState_->saveSent(n, list); }

void status::retrySent() { sentState_->retrySent(); }

void status::sentState::saveSent(uint64_t n, const std::vector<std::string>& list) {
  std::lock_guard lock(sentMu);
  saveSentLocked(n, list);
}

void status::sentState::retrySent() {
  std::lock_guard lock(sentMu);
  if (unsaved) {
    // A copy, because the callee assigns or resets unsaved while still holding its list by
    // reference.
    const std::vector<std::string> list = *unsaved;
    saveSentLocked(unsavedSeq, list);
  }
}

void status::sentState::saveSentLocked(uint64_t n, const std::vector<std::string>& list) {
  if (!state) return;
  // Drops a list older than the one saved or waiting: after 5, number 4 is ignored. An equal
  // number passes, which lets a retry through.
  if (savedSeq > n || (unsaved && unsavedSeq > n)) return;
  // Uses the background context since an acknowledgement can arrive after the read that posted it
  // has ended. The caller's lock is held throughout, so two saves cannot overtake each other.
  auto r = state->SaveBytes(core::Background(), kUpdatesSentKey, encodeUpdatesSent(list));
  if (!r) {
    logger().Warn().Printf(
        "macos_status: the pending updates the output has cannot be saved to the state; tried again next check. {}",
        r.error().Message());
    unsaved = list;
    unsavedSeq = n;
    return;
  }
  savedSeq = n;
  unsaved.reset();
}

}  // namespace quorvand::pipeline::input::macos
