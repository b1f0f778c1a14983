// The object watcher's contracts with the units that factories plan.
//
// A factory plans Units for an object; the watcher builds each with Build
// (or BuildHanded, when the run before handed over logs it still held open)
// and gets a Handler, which it closes, drains or drains with a deadline when
// the unit goes. A Handler may also have the optional roles
// pipeline::LastReader, pipeline::RunLeaver, pipeline::StreamCloserUntilAcked
// and DoneHandler; the watcher finds them with dynamic_cast.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::watcher {

// What a unit's build hands the watcher: Close, DrainAndClose and
// DrainAndCloseWithTimeout(deadline). The watcher closes a handler once; a
// second close of any kind, of a handler or of anything a handler closes,
// fails at once with "already closed" (pipeline::AlreadyClosed) and changes
// nothing: it neither waits for the first close nor closes again.
using Handler = pipeline::StreamCloserWithTimeout;

// The role of a handler that reads on in the background after its close:
// Done is closed once that reading has ended. The watcher keeps the unit's
// source owned until then.
class DoneHandler {
 public:
  virtual ~DoneHandler() = default;
  virtual core::Signal Done() = 0;
  // Whether that reading, and the close before it, left nothing unread or
  // unacknowledged: known once Done is closed, or before, once the reading
  // has settled with everything acknowledged and only the write of its
  // positions is left (which a stop bounds). False while it reads. Never
  // waits for that write.
  virtual bool DeliveredAll() { return false; }
};

// One planned unit of work. Copyable: the watcher keeps the plan it built.
struct Unit {
  // Identity of the unit within its factory and its object.
  std::string Key;
  // Digest of everything the build depends on (see Fingerprint).
  std::string Fingerprint;
  // The resource the unit reads; one object's units hold it at a time.
  std::string Source;
  // The run the unit reads; empty means Source.
  std::string Reads;
  // The unit of the run before this one, when that run may still be unread.
  std::shared_ptr<const Unit> Before;
  // A path whose absence shows that the unit went with its object.
  std::string GoneWhenAbsent;
  bool AbsentIsFinal = false;
  // The source will not grow: drained to its end once built.
  bool Finite = false;
  std::string Started;
  // Holds nothing that must be read to its end.
  bool Ephemeral = false;
  // Builds the unit: a handler, or no handler and no error when there is
  // nothing to run.
  std::function<core::Result<std::shared_ptr<Handler>>()> Build;
  // Builds the unit over logs that the run before handed over. The logs
  // are lent for the call: what the build keeps it opens again for itself,
  // and the watcher closes the lent ones afterwards.
  std::function<core::Result<std::shared_ptr<Handler>>(const std::vector<pipeline::OpenLog>&)> BuildHanded;
  // Opens the logs of the unit's run now, for BuildHanded to take later
  // (nothing when they are not there); the watcher owns what it returns.
  // The watcher calls it when an object goes before it was built: its logs
  // stay readable after the runtime removed them, whenever the build comes.
  std::function<std::vector<pipeline::OpenLog>()> OpenRun;

  // Reads when set, else Source.
  const std::string& reads() const { return Reads.empty() ? Source : Reads; }
};

// An object a source reports: a container, a pod, or a removal record.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string Key() const = 0;
  // The object has run its course (a finished pod): nothing it reads
  // grows any more. The watcher keeps it only until each unit it planned
  // has read to its end (or found nothing to read), then forgets it, as if
  // it had been deleted with this as its final state. Its source may then
  // leave it unreported (and no enumeration sweeps what the watcher no
  // longer holds).
  virtual bool Ended() const { return false; }
};

// An object that can describe its own final state. Final gets the object
// last seen under the same key (or nullptr) and returns the final object (or
// nullptr) and whether that description can be trusted.
class FinalObject : public Object {
 public:
  struct FinalState {
    std::shared_ptr<const watcher::Object> State;
    bool Trusted = false;
  };
  virtual FinalState Final(std::shared_ptr<const watcher::Object> previous) const = 0;
};

// What a source reports into. Safe to call from any task, also
// concurrently; no call waits for units to be built or closed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void BeginEnumeration() = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteFinal(std::shared_ptr<const Object> object) = 0;
  virtual void EndEnumeration() = 0;
  virtual void Upsert(std::shared_ptr<const Object> object) = 0;
  // A source that reports several events at once brackets them, from the
  // one task that makes the calls between: the work those calls start may
  // wait until EndBatch, which starts it all at once (a burst then wakes
  // the watcher's tasks once per batch, not once per event). Batches do
  // not nest; the default does nothing.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

// A batch of a sink for as long as the scope lives: EndBatch comes however
// the scope is left.
//
//   { watcher::BatchScope batch(sink); for (auto& p : pods) sink.Upsert(p); }
class BatchScope {
 public:
  explicit BatchScope(Sink& sink) : sink_(sink) { sink_.BeginBatch(); }
  ~BatchScope() { sink_.EndBatch(); }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  Sink& sink_;
};

// The runtime's object source. Run reports into sink until ctx ends (its
// result then does not matter) or the source ends or fails.
class Source {
 public:
  virtual ~Source() = default;
  virtual core::Result<void> Run(const core::Context& ctx, Sink& sink) = 0;
};

// Plans an object's units. Plan is called for different objects at the same
// time, so it must accept concurrent calls.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::string Name() const = 0;
  virtual core::Result<std::vector<Unit>> Plan(std::shared_ptr<const Object> object) = 0;
};

}  // namespace quorvand::pipeline::watcher
