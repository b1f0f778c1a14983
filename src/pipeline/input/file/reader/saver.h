// The tasks that write the readers' positions to their stores.
//
// A write to the state database can hang (a data path on a dead network
// mount, a disk that stops answering): the task that makes it waits for as
// long as the disk does, and nothing can end the wait. So no write runs on
// a task that anything else waits on: not on the output's task that hands
// out acknowledgements (every other file's acknowledgements would wait
// behind it), not on the stop. Each store has one saver task of its own;
// a reader hands it the position to write (the latest one replaces one not
// yet written, so at most one save per reader is queued) and goes on.
//
//   if (!saver::Post(store, save)) save();   // on the saver of `store`
//   saver::Flush(10s);                          // tests: all queued written
//
// A saver task starts with the first save of its store (through the
// daemon's thread start, which answers "no thread" rather than throwing)
// and ends after a while without saves; when no task can be started, Post
// hands the save back and the caller runs it itself. A save (or a round's
// End) that throws fails alone, with a WARN: the task goes on with the
// next save, and the process with it. Saves that nobody waits for (a
// position written once an interval) are gathered for a moment, so that a
// host of files saving each interval wakes the task once per gathering
// rather than once per save; one that somebody waits for, or Hurry, ends
// the gathering at once. Safe for concurrent use.
//
// A task runs the saves it finds queued in rounds. A save may join its
// round's write instead of writing alone (Joined), so that a store writes
// a round's rows together, for less than it takes one by one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorvand::pipeline::input::file::reader::saver {

// Queues `save` behind the saves already queued for `store` (the key only:
// it is never dereferenced). False, with `save` not taken, when no task
// could be started for it.
// `leisurely`: nobody waits for it (until Hurry), so it may be gathered.
bool Post(const void* store, std::function<void()>& save, bool leisurely = false);

// Ends the gathering of the saves queued for `store`: somebody waits for
// one of them.
void Hurry(const void* store);

// The write of a round's saves that joined it: End runs after the last
// save of the round has run (on the same task), once.
class Round {
 public:
  virtual ~Round() = default;
  virtual void End() = 0;
};

// On a saver task running a round: the round's Round, made by `make` at
// the first call of the round. Null on any other task.
Round* Joined(const std::function<std::unique_ptr<Round>()>& make);

// Hurries every store's saves and waits until every save queued so far
// has ended, at most `bound`; false when one still runs or waits then.
bool Flush(std::chrono::milliseconds bound);

}  // namespace quorvand::pipeline::input::file::reader::saver
