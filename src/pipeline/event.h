// Event: the one record that travels from an input through the pipes of a
// pipeline to an output.
//
// An input allocates an event and fills it directly (there is no
// constructor beyond the empty one): time, message, field sets, annotations,
// its acknowledgement stream (AckID) and, when it wants to hear about
// delivery, its callback (SetAckFunc). Pipes change it in place (its
// annotations through EditAnnotations), merge several into one (AckFrom),
// hand one's acknowledgement to another (MoveAckTo) or empty it (Drop).
// The output encodes it and, once the destination accepted it, calls Ack,
// which runs the input's callback, the callbacks of every event merged into
// it, in the order they were joined, and then tells the pipeline's
// hand-over book; an output that gives an event up unsent calls Refuse
// instead.
//
// An event belongs to one task at a time (the read task, then the output).
// Outputs that acknowledge later from their own tasks take GetAckFunc first:
// the snapshot stays valid after the event is reused or released. Ack,
// snapshots and Refuse may run on any task.
//
//   auto ev = std::make_unique<Event>();
//   ev->Time = now;
//   ev->Message = line;                        // inline up to 256 bytes
//   ev->BaseFields = baseFields_;              // shared, never changed
//   ev->AckID = fileId_;
//   ev->SetAckFunc(&Reader::OnAck, {selfRef_, position});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/ack_chain.h"
#include "pipeline/annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/field_map.h"
#include "pipeline/message_bytes.h"

namespace quorvand::pipeline {

// Where a line was read from: device, inode and byte offset of the line.
// All 0 for events not read from files.
struct EventFileInfo {
  uint64_t Dev = 0;
  uint64_t Inode = 0;
  int64_t Pos = 0;

  friend bool operator==(const EventFileInfo&, const EventFileInfo&) = default;
};

// One metric value of a metrics event.
struct EventMetricValue {
  std::string Name;
  double Value = 0;

  friend bool operator==(const EventMetricValue&, const EventMetricValue&) = default;
};

// The optional role of an acknowledgement payload whose input wants to hear
// what became of its event besides the acknowledgement (the file reader's
// payload takes it, so that its saved position never passes a line that was
// not delivered). The event finds it with dynamic_cast and tells it from
// whatever task holds the event (Covered) or gives it back (Refused).
class AckFate {
 public:
  // A pipe merged the event into a later one (AckFrom, MoveAckTo), whose
  // payload `by` now carries its acknowledgement, or dropped its content
  // (Drop; `by` is null). The event is not acknowledged on its own account
  // any more: what settles it is the acknowledgement of `by`, or, without
  // one, an acknowledgement of a later line of its stream.
  virtual void Covered(const AckPayload* by) noexcept = 0;
  // The output gave the event back without sending it (Event::Refuse): it
  // is not delivered, and a later acknowledgement does not cover it.
  virtual void Refused() noexcept = 0;

 protected:
  ~AckFate() = default;
};

class Event;

// The recycler of an input that reuses its events. An event given a pool
// (Event::SetPool) is not freed by `delete`: its owner's delete calls
// Recycle instead, on whatever task deletes it, and the pool clears it
// (Event::ClearForReuse) and keeps it for a later line. The pool must stay
// alive while any event it made exists; to free one of its events for good
// it calls SetPool(nullptr) and deletes it.
class EventPool {
 public:
  virtual void Recycle(Event* ev) noexcept = 0;

 protected:
  ~EventPool() = default;
};

class Event {
 public:
  // Leaves the inline message buffer uninitialised: events are made per line.
  Event() noexcept {}

  // When the event happened, as its input determined it.
  pipeline::Time Time{};
  // Fields shared by all events of one source; a shared set is never changed.
  std::shared_ptr<pipeline::EventFields> BaseFields;
  // The event's own fields; null until something sets one.
  std::shared_ptr<pipeline::EventFields> EventFields;
  // Read freely; written through EditAnnotations by anything but the input
  // that just made the event (see there).
  EventAnnotations Annotations;
  // The raw message (a log line, a serialised object).
  MessageBytes Message;
  // The values of a metrics event.
  std::vector<EventMetricValue> Metrics;
  // What emitted the event within its source, when the input can tell.
  std::string Emitter;
  // Identity of the writer of the entry within its source.
  std::string Writer;
  // Identity of the acknowledgement stream (one per source, such as a file;
  // SplitAckID may add a suffix). Written by the input that just made the
  // event; anything else changes it through SplitAckID, SetAckStream or
  // AckFrom, which tell a pool (RestoreAckID).
  std::string AckID;
  // The event id once computed (GetID).
  std::string EventID;
  EventFileInfo FileInfo;
  // The values a metrics-index record carries when they differ from Metrics.
  std::vector<EventMetricValue> IndexMetrics;
  // Extra fields, renames and omissions of the metrics-index record only.
  std::shared_ptr<pipeline::EventFields> IndexFields;
  std::map<std::string, std::string, std::less<>> IndexRenames;
  std::set<std::string, std::less<>> IndexOmit;
  // Fields that only templates read; never encoded.
  std::shared_ptr<pipeline::EventFields> TemplateFields;
  // The flags sit together (with dropped_ below) so that they share one
  // word: an event of 1032 bytes or less stays within the allocator's
  // per-thread cache, and events are made and freed once per line.
  // The event does not count against throughput caps.
  bool ThruputExempt = false;
  // The event is a metrics-index record.
  bool MetricsIndex = false;

  // ---- annotations ------------------------------------------------------------

  // The annotations for writing. A pipe, an output or a source that
  // changes the annotations of an event it did not just make itself writes
  // them through here, never through Annotations directly: a pool that
  // recycles its events then knows by one test that the annotations it gave
  // the event's last life are still there (RestoreAnnotations) instead of
  // comparing the five texts on every line. Marks them even when nothing is
  // written in the end.
  EventAnnotations& EditAnnotations() noexcept {
    marks_.annotations = true;
    return Annotations;
  }
  // For the event's pool: gives the event `a` as its annotations. One test
  // when the pool gave them `a` in an earlier life and nothing edited them
  // since; the pool passes the same record every time. A new event, a copy
  // and both sides of a move count as edited.
  void RestoreAnnotations(const EventAnnotations& a) {
    if (marks_.annotations) {
      Annotations = a;
      marks_.annotations = false;
    }
  }
  // The same for AckID, which only the event's own operations change.
  void RestoreAckID(const std::string& id) {
    if (marks_.ackID) {
      AckID = id;
      marks_.ackID = false;
    }
  }

  // ---- recycling ------------------------------------------------------------

  // Sends the event to `pool` when it is deleted (nullptr: freed as usual).
  // A copy or a move of the event never takes its pool.
  void SetPool(EventPool* pool) noexcept { pool_.pool = pool; }
  EventPool* Pool() const noexcept { return pool_.pool; }
  // The link a pool keeps its free events on.
  Event*& PoolNext() noexcept { return pool_.next; }
  // A pooled event goes back to its pool instead of being destroyed; the
  // allocation is the global one, paired here so that the two match.
  static void* operator new(std::size_t size);
  static void operator delete(Event* ev, std::destroying_delete_t) noexcept;
  // Ends one life of a pooled event: drops its acknowledgement chain (which
  // may run the payloads' release) and everything a pipe or an output may
  // have added, keeps the annotations and AckID (for RestoreAnnotations and
  // RestoreAckID), base fields and the hand-over book and key (not handed
  // any more) for the pool to compare with the next line's, and the
  // message's storage unless it grew large.
  // Inline, as it runs once per line of a pooled input; the members that
  // most lines leave empty are told apart by one test of their sizes and
  // pointers OR-ed together (nothing to clear gives zero), rather than a
  // test and branch each, and cleared out of line when one is not.
  void ClearForReuse() noexcept {
    ackFunc_ = nullptr;
    ackData_.Object.Reset();
    ackData_.Number = 0;
    const auto span = [](const auto& v) noexcept {
      return reinterpret_cast<uintptr_t>(v.data()) ^ reinterpret_cast<uintptr_t>(v.data() + v.size());
    };
    const uintptr_t used = span(acks_) | span(Metrics) | span(IndexMetrics) | ackKey_.size() | ackStream_.size() |
                           ackSource_.size() | Emitter.size() | Writer.size() | EventID.size() |
                           IndexRenames.size() | IndexOmit.size() | reinterpret_cast<uintptr_t>(EventFields.get()) |
                           reinterpret_cast<uintptr_t>(IndexFields.get()) |
                           reinterpret_cast<uintptr_t>(TemplateFields.get());
    if (used != 0) [[unlikely]] clearRare();
    handedSeq_ = 0;
    handedPrev_ = 0;
    dropped_ = false;
    rewriteBase_ = 0;
    ThruputExempt = false;
    MetricsIndex = false;
    FileInfo = {};
    if (Message.capacity() > kKeptMessageCapacity) [[unlikely]] {
      dropLongMessage();
    } else {
      Message.clear();
    }
  }

  // ---- acknowledgement --------------------------------------------------

  // Gives the event its input's callback and payload (replacing any).
  void SetAckFunc(AckFunc fn, AckValue data) noexcept {
    ackFunc_ = fn;
    ackData_ = std::move(data);
  }
  // The same with a closure as the callback (one allocation).
  void SetAckClosure(std::function<void()> fn);

  // Runs the chain: the own callback, each joined one in order, then the
  // hand-over book. Nothing is cleared, so a second call runs all again.
  void Ack() const;
  // A snapshot of the chain as it is now; empty when the event has neither
  // a callback nor joined acknowledgements. Inline for the usual event (a
  // callback, nothing joined), so that an output makes the snapshot in
  // place in its record.
  AckCallback GetAckFunc() const {
    if (!acks_.empty()) return getAckFuncJoined();
    AckCallback cb;
    if (ackFunc_ == nullptr) return cb;
    cb.fn_ = ackFunc_;
    cb.data_ = ackData_;
    takeHanded(cb);
    return cb;
  }
  // The same snapshot for an event about to be released or recycled, with
  // the payload and the joined list moved out rather than copied (no
  // reference taken on the payload here, none dropped later by the event).
  // Afterwards the event has nothing to acknowledge (CanAck false) and is
  // not handed any more: Ack and Refuse reach neither a callback nor the
  // book. AckID, the sources and the hand-over book and key stay, for a
  // pool to compare with its next line's.
  AckCallback TakeAckFunc() noexcept {
    if (!acks_.empty()) return takeAckFuncJoined();
    if (ackFunc_ == nullptr) return {};
    return takeOwnAck();
  }
  // Takes over the acknowledgement of `other`, the later event being folded
  // into this one. Events of one stream with no joined acknowledgements
  // collapse into the later one's callback; anything else keeps every
  // callback, and the event gets its own hand-over key.
  void AckFrom(Event& other);
  // Hands this event's acknowledgement to `target` (as target.AckFrom(*this))
  // and clears it here; AckID, source and hand-over fields stay. Does nothing
  // when this event has nothing to acknowledge.
  void MoveAckTo(Event& target);
  // Tells the payloads (own and joined) which stream the event belongs to;
  // when any payload takes streams, AckID becomes per stream
  // (AckID + "/" + stream).
  void SetAckStream(std::string_view stream);
  // Appends `suffix` to AckID, keeping the plain identity as the source.
  void SplitAckID(std::string_view suffix);
  // The other sources whose acknowledgements the event carries, each once,
  // in joined order; empty when none.
  std::vector<std::string> JoinedAckSources() const;
  // Gives the event back to the hand-over book without acknowledging it,
  // and tells every payload that takes it (AckFate) that it was refused.
  void Refuse() const;
  // Empties the content (message and metric values) and marks the event
  // dropped; annotations, fields and the acknowledgement chain stay, so the
  // event keeps travelling and its acknowledgement still arrives in order.
  // Payloads that take it (AckFate) hear that they are covered.
  void Drop() noexcept;

  // ---- derived values -------------------------------------------------------

  // The key in the hand-over book: the own key when it has one, else AckID.
  std::string_view AckKey() const noexcept { return ackKey_.empty() ? std::string_view(AckID) : ackKey_; }
  // The source's own identity: AckID without any suffix.
  std::string_view AckSource() const noexcept {
    return ackSource_.empty() ? std::string_view(AckID) : ackSource_;
  }
  std::string_view AckStream() const noexcept { return ackStream_; }
  const AckValue& AckData() const noexcept { return ackData_; }
  bool CanAck() const noexcept { return ackFunc_ != nullptr || !acks_.empty(); }
  bool SingleSource() const noexcept { return acks_.empty(); }
  bool Dropped() const noexcept { return dropped_; }
  // IndexMetrics when not empty, else Metrics.
  const std::vector<EventMetricValue>& metricsIndexValues() const noexcept {
    return IndexMetrics.empty() ? Metrics : IndexMetrics;
  }

  // ---- hand-over fields (written by the pipeline when it publishes) --------

  void SetHandover(std::shared_ptr<HandoverBook> book, std::string key, uint64_t seq, uint64_t prev) {
    SetHandover(HandoverKeyRef(new HandoverKey(std::move(book), std::move(key))), seq, prev);
  }
  // The same with a book and key shared among the events of one source, so
  // that handing an event over copies no string. `seq` is never 0.
  void SetHandover(HandoverKeyRef key, uint64_t seq, uint64_t prev) noexcept {
    handed_ = std::move(key);
    handedSeq_ = seq;
    handedPrev_ = prev;
  }
  // The same with the key of `spares` (not null), taking a reference from
  // them only when the event does not hold that key yet: a recycled event
  // holds it from its last life.
  void SetHandover(HandoverKeySpares& spares, uint64_t seq, uint64_t prev) noexcept {
    if (handed_.Get() != spares.Key()) handed_ = spares.Take();
    handedSeq_ = seq;
    handedPrev_ = prev;
  }
  // The book, or null while the event is not handed over.
  HandoverBook* HandedTo() const noexcept { return handedSeq_ != 0 && handed_ ? handed_->Book() : nullptr; }
  std::string_view HandedKey() const noexcept {
    return handedSeq_ != 0 && handed_ ? handed_->Key() : std::string_view();
  }
  uint64_t HandedSeq() const noexcept { return handedSeq_; }
  uint64_t HandedPrev() const noexcept { return handedPrev_; }

  // ---- per-event services ---------------------------------------------------

  // The largest size a rewrite may give the message: four times its length
  // before the first rewrite, never below 1 MiB. The first call fixes that
  // length.
  int64_t RewriteLimit() noexcept;
  // The event id "%X-%X-%X-%X-%X" (time in seconds, FNV-1 hash of the Host
  // annotation, device, inode, position), computed once and kept in EventID.
  // Empty, and not stored, for events without a file position.
  const std::string& GetID();
  // A cheap size estimate: message, both field sets and the Source, Type,
  // Index and Host annotations. Allocates nothing.
  int64_t ApproximateSize() const noexcept;
  // Appends `tag` to the error-tag list field (quorvand_errors, or
  // quorvand.errors under the "." separator), creating the event's own field
  // set when it has none. A field of another type is left alone and the
  // failure logged.
  void ErrorTag(std::string_view tag);
  // ErrorTag unless the list already holds `tag`.
  void ErrorTagOnce(std::string_view tag);

 private:
  // Moves the own callback into the joined list and gives the event a key.
  void keepAck();
  // Takes over other's callback, payload and joined list.
  void takeAckFrom(const Event& other);
  // Gives the event its own hand-over key unless it has one.
  void ownAckKey();
  // GetAckFunc of an event with joined acknowledgements.
  AckCallback getAckFuncJoined() const;
  // TakeAckFunc of an event with joined acknowledgements.
  AckCallback takeAckFuncJoined() noexcept;
  // Moves the event's own callback, data and handing into a callback and
  // leaves the event without them.
  AckCallback takeOwnAck() noexcept {
    AckCallback cb;
    cb.fn_ = ackFunc_;
    cb.data_.Object = std::move(ackData_.Object);
    cb.data_.Number = ackData_.Number;
    takeHanded(cb);
    ackFunc_ = nullptr;
    ackData_.Number = 0;
    // The snapshot settles the book's entry now; the event must not again.
    handedSeq_ = 0;
    handedPrev_ = 0;
    return cb;
  }
  // Gives `cb` the hand-over key and sequence of the event's handing.
  void takeHanded(AckCallback& cb) const noexcept {
    if (handedSeq_ != 0) {
      // Within its handing, from the handing task's spares: the output's
      // acknowledging task drops the snapshot's reference, and taking it
      // here by a read-modify-write of the same count was most of the
      // snapshot's cost.
      HandoverKeySpares* spares = detail::handingSpares;
      if (spares != nullptr && spares->Key() == handed_.Get()) {
        cb.handed_ = spares->Take();
      } else {
        cb.handed_ = handed_;
      }
    }
    cb.seq_ = handedSeq_;
  }
  void errorTag(std::string_view tag, bool once);
  // ClearForReuse's parts for the members most lines leave empty and for
  // a message that grew large.
  void clearRare() noexcept;
  void dropLongMessage() noexcept;
  static constexpr size_t kKeptMessageCapacity = 64 * 1024;

  bool dropped_ = false;
  // Whether the annotations and AckID may differ from what the pool last
  // restored (EditAnnotations; SplitAckID, AckFrom). Never copied:
  // whatever an event is assigned or moved from, both count as edited.
  struct editMarks {
    bool annotations = true;
    bool ackID = true;
    editMarks() noexcept = default;
    editMarks(const editMarks&) noexcept {}
    editMarks(editMarks&& from) noexcept { from.set(); }
    editMarks& operator=(const editMarks&) noexcept {
      set();
      return *this;
    }
    editMarks& operator=(editMarks&& from) noexcept {
      set();
      from.set();
      return *this;
    }
    void set() noexcept { annotations = ackID = true; }
  };
  editMarks marks_;
  std::string ackStream_;
  std::string ackSource_;
  int64_t rewriteBase_ = 0;
  AckValue ackData_;
  AckFunc ackFunc_ = nullptr;
  std::vector<ack> acks_;
  std::string ackKey_;
  HandoverKeyRef handed_;
  // 0 while not handed over (a recycled event keeps the book and key of
  // its last life).
  uint64_t handedSeq_ = 0;
  uint64_t handedPrev_ = 0;
  // The pool and the free-list link; never copied or moved with the event.
  struct poolLink {
    EventPool* pool = nullptr;
    Event* next = nullptr;
    poolLink() noexcept = default;
    poolLink(const poolLink&) noexcept {}
    poolLink& operator=(const poolLink&) noexcept { return *this; }
  };
  poolLink pool_;
};

// The name of the error-tag field under the current separator.
std::string_view ErrorTagField() noexcept;

namespace detail {
// The process-wide counter behind hand-over keys (tests reset it).
std::atomic<uint64_t>& AckKeySeq() noexcept;
}  // namespace detail

}  // namespace quorvand::pipeline
