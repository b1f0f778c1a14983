// ShutdownGroup: every closer of the instance, filed under a shutdown
// order, and the ordered drain that closes them.
//
//   group.add(100, "stats-host", pipeline);
//   group.add(5000, "output::splunk", builder);
//   ...
//   group.drain(shutdownCtx);   // 100 first, 5000 after; ends early with ctx
//
// The drain closes orders from the smallest to the largest. All closers of
// one order close at the same time, each on a task of its own; the next
// order starts only when every closer of this one has returned (and, for a
// closer that also offers RunsOn, its Done has closed). While it waits it
// logs "still waiting for %s (order = %d)" every second of the context's
// clock. When the context ends (the daemon gives it the stop's deadline
// plus pipeline::kLayersGrace, and a second signal ends it at once), the
// drain stops waiting at once: it writes the positions acknowledged so far
// (pipeline::SaveAtStopCut), tells in one WARN what it still waited for and
// which orders it skips, and closes the orders from kClosedAfterCut on (the
// stores), the saves and the closes within pipeline::kCutBound together;
// tasks still inside a save or a Close are left to finish on their own.
//
// Small orders hold what produces data (50 process statistics and the host
// socket table, 100 inputs and watchers), then the HTTP server (1000), the
// process-metrics collector (3500), the outputs (5000), the acknowledgement
// database (5999) and the state database (6000).
//
// add and drain are safe from any task; drain runs on the caller's task.
// The group keeps its closers after a drain: a second drain closes them
// again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "pipeline/contracts.h"

namespace quorvand::environment {

// The first order closed also after a cut drain: the acknowledgement and
// state databases, so that the positions written at the cut are kept and
// the store's last heartbeat is written.
inline constexpr int kClosedAfterCut = 5999;

class ShutdownGroup {
 public:
  ShutdownGroup() = default;
  ShutdownGroup(const ShutdownGroup&) = delete;
  ShutdownGroup& operator=(const ShutdownGroup&) = delete;

  // Files the closer under order, behind the closers already there. Names
  // may repeat and a closer may be filed twice.
  void add(int order, std::string name, std::shared_ptr<pipeline::Closer> closer);

  // Closes every filed closer, order by order; returns when all orders are
  // done or ctx has ended.
  void drain(const core::Context& ctx);

  // The filed closers by order, in filing order (for inspection).
  std::map<int, std::vector<std::string>> names() const;

 private:
  struct namedCloser {
    std::shared_ptr<pipeline::Closer> closer;
    std::string name;
  };
  // Returns false when ctx ended before the order was done; what did not
  // end then is added to `waited` ("name (did not close, order N)"), or,
  // without it, told in a WARN line each.
  static bool drainBucket(const core::Context& ctx, int order, const std::vector<namedCloser>& closers,
                          std::vector<std::string>* waited);

  mutable std::mutex mu_;  // guards closers_
  std::map<int, std::vector<namedCloser>> closers_;
};

}  // namespace quorvand::environment
