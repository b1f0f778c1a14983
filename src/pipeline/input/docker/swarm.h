// The two companions of an Engine API objects input in a Docker Swarm,
// where every node's engine answers cluster-wide paths (services, nodes,
// tasks) with the same objects.
//
// swarmGate decides before every poll whether this host is the one that
// reads: every host (no role), any Swarm manager ("manager"), or the Swarm
// leader ("leader"; when the leader is drained, the best manager that is
// not reads in its place).
//
// swarmTaskFilter narrows a /tasks answer to the tasks worth sending (each
// finished task once while the engine lists it, tasks not yet running at
// every poll) and remembers in a keyed store how far the sent tasks were
// acknowledged, so that after a restart or a change of leader the reader
// looks back just far enough:
//
//   auto kept = filter->keep(elements, now, interval);
//   auto [data, callback] = filter->read(now, kept.size());   // for the poll's last event
//   ... the output acknowledges: filter->acked(data) ...
//   ... the gate says another host reads: filter->reset(now, gate.member());
//
// Both belong to one input. allows, decide, keep, read and reset run on the
// input's read task; acked runs on the output's delivery task and takes
// the filter's own mutex, which also guards the store writes. Log lines go
// to "quorvand/pipeline/input/docker".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/docker/client/client.h"

namespace quorvand::settings {
class Store;
}

namespace quorvand::pipeline::input::docker {

using Time = client::Time;

// "", "manager" or "leader".
using SwarmRole = std::string;

// The keyed integer store of the task filter. The settings store serves
// through settingsTasksStore.
class SwarmTasksStore {
 public:
  virtual ~SwarmTasksStore() = default;
  // A key without a value fails with an error of its own (anything but
  // success counts as "nothing saved" for 0 and the end-of-data error).
  virtual core::Result<int64_t> GetInt64(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<void> SaveInt64(const core::Context& ctx, std::string_view key, int64_t value) = 0;
};

// The settings store as a task store; null for a null store.
std::shared_ptr<SwarmTasksStore> settingsTasksStore(std::shared_ptr<settings::Store> store);

// What the gate answers before a poll.
enum class swarmAnswer { read, otherReads, undecided };

// One element of the /nodes answer, as the leader rule reads it.
struct swarmManager {
  std::string ID;
  std::string Availability;  // Spec.Availability
  std::string State;         // Status.State
  bool HasManagerStatus = false;
  bool Leader = false;        // ManagerStatus.Leader
  std::string Reachability;  // ManagerStatus.Reachability

  bool leads() const { return HasManagerStatus && Leader; }
  bool canReadForTheLeader() const;
  // Whether this manager is a better substitute than o.
  bool substitutesBefore(const swarmManager& o) const;
};

// The engine's /info answer as far as the gate reads it.
struct swarmInfo {
  std::string NodeID;
  std::string LocalNodeState;
  bool ControlAvailable = false;
  std::string Error;
};

// Decoders of the gate's answers (members by name in any case; others
// ignored; a member of the wrong kind fails).
core::Result<swarmInfo> decodeSwarmInfo(std::string_view text);
core::Result<std::vector<swarmManager>> decodeSwarmManagers(std::string_view text);

// Whether this host (nodeID) reads for the role "leader", and why.
std::pair<bool, std::string> readsForTheLeader(const std::vector<swarmManager>& managers, const std::string& nodeID);

// The request as messages show it: "/<version>" when one is pinned, the
// path, and "?<query>" when there is a query.
std::string underPinnedVersion(std::string_view apiVersion, std::string_view path, std::string_view query);

class swarmGate {
 public:
  swarmGate(SwarmRole role, std::shared_ptr<client::Client> client, std::string apiVersion, std::string what);

  swarmAnswer allows();

  struct decision {
    bool reads = false;
    std::string reason;
  };
  core::Result<decision> decide();

  // The host was last seen as a member of an active Swarm.
  bool member() const { return member_; }
  const SwarmRole& role() const { return role_; }

 private:
  // GET path?query under the gate's API version; the body's text.
  core::Result<std::string> get(std::string_view path, std::string_view query);

  SwarmRole role_;
  std::shared_ptr<client::Client> client_;
  std::string apiVersion_;
  std::string what_;
  std::string managersQuery_;
  bool reading_ = false;
  bool decided_ = false;
  std::string failure_;
  bool member_ = false;
};

// One element of a /tasks answer, as the filter reads it.
struct swarmTask {
  std::string ID;
  std::string DesiredState;
  Time Timestamp{};  // Status.Timestamp
  std::string State;  // Status.State
};
core::Result<swarmTask> decodeSwarmTask(std::string_view text);

struct swarmTaskRead {
  Time at{};
  uint64_t read = 0;
};

class swarmTaskFilter : public std::enable_shared_from_this<swarmTaskFilter> {
 public:
  // newSwarmTaskFilter: reads the saved position from the store (may be
  // null).
  static std::shared_ptr<swarmTaskFilter> New(std::shared_ptr<SwarmTasksStore> store, std::string key);

  // The elements of one poll worth sending, in the list's order.
  std::vector<std::string_view> keep(const std::vector<std::string_view>& elements, Time now,
                                     core::Duration interval);
  // The acknowledgement data of a poll that sends n elements; none when n
  // is 0 (the poll is then handled at once).
  std::optional<uint64_t> read(Time now, size_t n);
  // The acknowledgement of the poll numbered r (and every one before it).
  void acked(uint64_t r);
  // Another host reads; member tells whether this host is in a Swarm.
  void reset(Time now, bool member);

  // ---- For tests ----
  Time seen() const;
  bool kept() const;
  size_t inFlight() const;
  Time reach(Time now, core::Duration interval) const;

 private:
  swarmTaskFilter(std::shared_ptr<SwarmTasksStore> store, std::string key);
  void handled(Time at);   // under mu_
  void advance(Time at);   // under mu_
  void save(int64_t v);    // under mu_

  std::set<std::string> sent_;
  bool fresh_ = true;
  std::shared_ptr<SwarmTasksStore> store_;
  std::string key_;
  mutable std::mutex mu_;
  Time seen_{};
  bool kept_ = false;
  uint64_t reads_ = 0;
  std::deque<swarmTaskRead> inFlight_;
};

}  // namespace quorvand::pipeline::input::docker
