// Health checks behind the agent's liveness and readiness answers.
//
// A Registry holds named checks, never removed. Three sorts exist:
//   - heartbeat checks (Register): healthy while the last Beat is no older
//     than their stale-after duration;
//   - readiness checks (RegisterReadiness): "not ready" until Ready is called;
//   - watchdogs (RegisterWatchdog, liveness): "idle" with no operation in
//     progress, "wedged" once the operation begun with Begin/BeginAt runs
//     longer than the stale-after duration.
// Evaluate(mask) judges every check whose kind shares a bit with the mask and
// returns the verdict with one "name: detail" line per check, sorted:
//
//   auto* startup = health::RegisterReadiness("startup");
//   ...
//   startup->Ready();
//   auto e = health::Default().Evaluate(health::kReadiness);   // e.healthy, e.lines
//
// Check operations are single atomic stores, safe from any thread at any
// rate; registration and evaluation are safe from any thread. Checks live as
// long as their registry (the process registry lives for the process).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace quorvand::core::health {

// A bit mask: a check has one kind, an evaluation names a mask.
using Kind = uint8_t;
inline constexpr Kind kLiveness = 1;
inline constexpr Kind kReadiness = 2;

class Registry;

// One named check. Made by a Registry, which owns it.
class Check {
 public:
  // Records a heartbeat now.
  void Beat();
  // Marks an operation as begun now.
  void Begin();
  // Marks an operation as begun at t; the zero time means none is running.
  void BeginAt(WallTime t);
  // No operation in progress.
  void Done();
  // Marks the check ready (for readiness evaluations).
  void Ready();

  const std::string& name() const { return name_; }

 private:
  friend class Registry;
  Check(std::string name, Kind kind, Duration staleAfter, bool watchdog, Clock& clock);

  const std::string name_;
  const Kind kind_;
  const Duration staleAfter_;
  const bool watchdog_;
  std::atomic<int64_t> lastBeat_{0};  // ns since the Unix epoch
  std::atomic<int64_t> opStart_{0};   // ns since the Unix epoch, 0 when idle
  std::atomic<int32_t> ready_{0};
  Clock& clock_;
};

// The outcome of an evaluation: healthy when every judged check is, and
// one line per judged check, sorted bytewise.
struct Evaluation {
  bool healthy = true;
  std::vector<std::string> lines;
};

class Registry {
 public:
  // `clock` must outlive the registry.
  explicit Registry(Clock& clock = RealClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A heartbeat (or readiness) check whose last beat is now.
  Check* Register(std::string name, Kind kind, Duration staleAfter);
  // A liveness watchdog, idle until its first Begin.
  Check* RegisterWatchdog(std::string name, Duration staleAfter);
  // Judges the checks whose kind shares a bit with mask, all at one time.
  Evaluation Evaluate(Kind mask) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;  // guards checks_
  std::vector<std::unique_ptr<Check>> checks_;
};

// The process-wide registry.
Registry& Default();
// A readiness check with no stale-after on the process registry.
Check* RegisterReadiness(std::string name);
// A watchdog on the process registry.
Check* RegisterWatchdog(std::string name, Duration staleAfter);

}  // namespace quorvand::core::health
