// Holds: which files a store keeps alive against its TTL cleanup.
//
// A file is alive while it is held (counted: the directory walker and a
// drain may hold one file at once) or while one of the names under which it
// was kept still holds it. Both acknowledgement stores own one Holds and ask
// it, before every refresh of their rows, which files to refresh:
//
//   holds.hold(id);  ...  holds.release(id);
//   holds.keep(id, {"/var/log/x.log.1"}, goneTest);
//   for (const FileID& id : holds.alive(ctx)) refresh(id);
//
// Whether a kept file's names still hold it is asked of its `gone` test on a
// probe task, at most kProbeSlots probes at a time across all calls; alive()
// waits for the answers at most kProbeBudget (on ctx's clock) and counts a
// file whose probe did not answer, or could not start, as alive. A probe
// whose test never returns keeps its slot; its file counts alive without a
// new probe until it ends. A kept file whose names are all gone is dropped.
//
// Thread-safe. The mutex is never held across a `gone` test. Probe tasks
// share the record with the Holds, so they may outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

// Probes that may run at once per store.
inline constexpr int kProbeSlots = 8;
// How long alive() waits for probes.
inline constexpr core::Duration kProbeBudget = std::chrono::seconds(1);

class Holds {
 public:
  explicit Holds(int slots = kProbeSlots);
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;

  // Adds one holder of id.
  void hold(const FileID& id);
  // Takes one holder of id away; the last one ends the hold. Nothing for an
  // id that is not held. Kept records are not affected.
  void release(const FileID& id);
  // Keeps id under `names` (added to those given before, without
  // duplicates, in first-given order) with `gone` as its test from now on.
  // A null test answers "not gone" for every name.
  void keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone);

  // The files to refresh now: every held file, and every kept file that is
  // not known to be gone (see above). Each file once, in no particular
  // order. Blocks for at most kProbeBudget, less when ctx ends.
  std::vector<FileID> alive(const core::Context& ctx);

  // For tests and diagnostics: the holder count of id (0: not held), and the
  // names under which id is kept (empty: not kept).
  int heldCount(const FileID& id) const;
  bool kept(const FileID& id) const;
  std::vector<std::string> keptNames(const FileID& id) const;

 private:
  struct State;
  static void probe(std::shared_ptr<State> state, std::shared_ptr<void> answers, FileID id,
                    std::shared_ptr<const void> rec);
  std::shared_ptr<State> state_;
};

}  // namespace quorvand::pipeline::input::file::db
