// The per-uid admission of rootless containers and the per-engine event gate
// of the Docker discovery source.
//
// An admission bounds what the source follows of the engines one ordinary
// user runs: at most `max` containers of each kind (unfinished, finished)
// per listing window, at most 2 x max held at once, which listed containers
// get inspected (held ones first, ids that failed before last), and a token
// bucket for that user's events. The primary engine has no admission.
//
// A gate lets an engine's events stream open before the engine is listed:
// until release() it keeps the latest observations of each container (at
// most `max` containers, 0: no limit), then applies those the listing does
// not make stale and lets later observations through, dropping those older
// than the listing. release() applies under the gate's lock; locks nest
// gate -> admission -> sink only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/watcher/metrics.h"

namespace quorvand::pipeline::input::docker::watcher {

// What one event says about one container.
struct observation {
  std::string id;
  client::ContainerInfoRef info;  // null for a gone container
  bool gone = false;
  bool replayed = false;
};

class admission {
 public:
  admission(int uid, int max, double burst, double rate, pipeline::watcher::LogLimiter& warned,
            core::Clock& clock = core::RealClock());

  void beginWindow();
  // The ids of entries to inspect: unfinished ones, then finished ones.
  std::vector<std::string> pick(const std::string& key, const std::vector<client::Listed>& entries);
  bool admit(const std::string& id, bool finished);
  bool isHeld(const std::string& id);
  void release(const std::string& id);
  void settle(const std::string& key, const std::vector<std::string>& picked);
  void swept(const std::set<std::string>& presentKeys);
  // Whether one more event may be handled now.
  bool event();

  int uid() const { return uid_; }

  // For tests.
  size_t heldCount();
  std::set<std::string> failingOf(const std::string& key);

 private:
  void warnFull(bool finished);  // mu_ held
  int countKind(const std::map<std::string, bool>& m, bool finished) const;

  const int uid_;
  const int max_;
  pipeline::watcher::LogLimiter& warned_;
  core::Clock& clock_;

  std::mutex mu_;  // guards everything below
  std::map<std::string, bool> held_;
  std::map<std::string, bool> window_;
  std::map<std::string, bool> pending_;
  std::map<std::string, std::set<std::string>> failing_;
  const double burst_;
  const double rate_;
  double tokens_;
  core::SteadyTime last_;
};

// Applies one observation: (id, container or null, gone, replayed).
using applyFunc = std::function<void(const std::string&, const client::ContainerInfoRef&, bool, bool)>;

class eventGate {
 public:
  explicit eventGate(int max) : max_(max) {}

  // True when the gate took the observation (the caller does not apply it).
  bool hold(const observation& o);
  // Opens the gate: applies what it held (under its lock) and returns the
  // number of observations lost because the gate was full.
  int64_t release(std::map<std::string, client::Time> listing, const applyFunc& apply);

 private:
  struct heldContainer {
    std::optional<observation> live;
    std::optional<observation> gone;
  };
  bool older(const observation& o) const;  // mu_ held

  const int max_;
  std::mutex mu_;  // guards everything below
  bool open_ = false;
  std::vector<std::string> order_;
  std::map<std::string, heldContainer> held_;
  int64_t skipped_ = 0;
  std::map<std::string, client::Time> listed_;
};

}  // namespace quorvand::pipeline::input::docker::watcher
