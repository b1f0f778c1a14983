// The files the walks refused for their other names (hard links; see
// core/confined/refused_files.h), kept in the table `refused` of the state
// database, so that a file refused before a restart stays refused after
// it, when no other name of it is left to judge it by.
//
//   auto keeper = refusals::Keep(db);           // at start, before any walk
//   if (!keeper) return Fail(keeper.error());
//   ...                                         // the walks refuse files
//   keeper->reset();                            // before the handle closes
//
// Keep loads the rows into the refusals of this process, then saves every
// change on a saver task of its own (saver.h), never on a walk's thread,
// on the output's or on the stop's: a write that hangs holds up only later
// writes of refusals. Each save is a few bounded transactions.
//
// Rows of files that are gone are dropped: a refusal met again under
// another birth time (the number was given to a new file) is dropped by
// the walk that meets it; a file that no name leads to any more is never
// met again, so a sweep asks the file system whether each refused file
// still lives (by its file handle) once at start and again whenever the
// number of refusals has doubled since the last sweep: the table stays
// within twice the refused files that live (and those of which the file
// system cannot tell, kept rather than dropped), at a cost of one open
// by handle per refusal made, amortised.
#pragma once

#include <cstddef>
#include <memory>

#include "core/database/handle.h"
#include "core/error.h"

namespace quorvand::pipeline::input::file::reader::refusals {

class Keeper {
 public:
  struct state;
  explicit Keeper(std::shared_ptr<state> s);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // Stops handing changes on; a save under way ends on its saver task.
  ~Keeper();

 private:
  std::shared_ptr<state> s_;
};

// Restores the refusals saved in db and keeps saving them there. Fails
// when the rows cannot be read.
core::Result<std::unique_ptr<Keeper>> Keep(core::database::Handle db);

// The fewest refusals a sweep waits for after the one at start.
inline constexpr size_t kLeastSweep = 1024;

}  // namespace quorvand::pipeline::input::file::reader::refusals
