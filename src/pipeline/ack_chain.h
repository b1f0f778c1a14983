// The pieces of an event's acknowledgement chain.
//
// An input that wants to hear when its events are delivered gives each event
// a plain callback (AckFunc) and a payload (AckValue) for it; the output
// calls Event::Ack once the destination accepted the event, which runs the
// input's callback, the callbacks of every event merged into it, and then
// tells the pipeline's hand-over book (event.h).
//
// The payload is a ref-counted object and/or a plain number, so an input can
// acknowledge without allocating per event (its own shared state plus a
// position), or hand out per-event payload objects that it recycles
// (AckPayload::Release). Payload objects may be reached from several tasks
// at once: an event, snapshots taken by GetAckFunc and merged events may all
// hold a reference; reference counting is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvand::pipeline {

class StreamAck;

// Base of acknowledgement payload objects, reference counted. Subclasses
// that take stream names (StreamAck) answer AsStreamAck.
class AckPayload {
 public:
  AckPayload() = default;
  AckPayload(const AckPayload&) = delete;
  AckPayload& operator=(const AckPayload&) = delete;

  // The stream role of this payload, or nullptr when it has none.
  virtual StreamAck* AsStreamAck() noexcept { return nullptr; }

  void Ref() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const noexcept {
    // The caller's reference is the only one: no other task can take or
    // drop one, so the count is cleared by a plain store rather than a
    // read-modify-write, which costs as much as the rest of a line's
    // bookkeeping on a read task. The acquire load sees every earlier
    // holder's release of its reference, as the decrement would.
    if (refs_.load(std::memory_order_acquire) == 1) {
      refs_.store(0, std::memory_order_relaxed);
      const_cast<AckPayload*>(this)->Release();
      return;
    }
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) const_cast<AckPayload*>(this)->Release();
  }

 protected:
  virtual ~AckPayload() = default;
  // Runs when the last reference is dropped; deletes the object. A pool of
  // payloads overrides it to take the object back.
  virtual void Release() noexcept { delete this; }

 private:
  friend class AckPayloadRef;
  mutable std::atomic<uint32_t> refs_{0};
};

// The optional role of a payload that records which stream (stdout or
// stderr of a container log, for instance) its line belongs to. SetStream
// keeps the first name it is told; it may be called from any task.
class StreamAck {
 public:
  virtual void SetStream(std::string_view stream) = 0;

 protected:
  ~StreamAck() = default;
};

// A counted reference to an AckPayload (null allowed).
class AckPayloadRef {
 public:
  AckPayloadRef() noexcept = default;
  // Takes a reference to `p` (which may be new, with no reference yet).
  explicit AckPayloadRef(AckPayload* p) noexcept : p_(p) {
    if (p_) p_->Ref();
  }
  AckPayloadRef(const AckPayloadRef& o) noexcept : AckPayloadRef(o.p_) {}
  AckPayloadRef(AckPayloadRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Takes the first reference to `p`, which has none and which no other
  // task can reach (just made, or back from its owner's free list): a plain
  // store instead of an atomic increment. Whatever hands the reference to
  // another task later orders the store before that task's use.
  static AckPayloadRef Adopt(AckPayload* p) noexcept {
    AckPayloadRef r;
    p->refs_.store(1, std::memory_order_relaxed);
    r.p_ = p;
    return r;
  }
  AckPayloadRef& operator=(AckPayloadRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~AckPayloadRef() {
    if (p_) p_->Unref();
  }

  AckPayload* Get() const noexcept { return p_; }
  AckPayload* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void Reset() noexcept { AckPayloadRef().swap(*this); }
  void swap(AckPayloadRef& o) noexcept { std::swap(p_, o.p_); }
  // The payload as the caller's own type (the caller knows what it stored).
  template <typename T>
  T* As() const noexcept {
    return static_cast<T*>(p_);
  }

  friend bool operator==(const AckPayloadRef& a, const AckPayloadRef& b) noexcept { return a.p_ == b.p_; }

 private:
  AckPayload* p_ = nullptr;
};

// Makes a payload object of type T and returns the first reference to it.
template <typename T, typename... Args>
AckPayloadRef MakeAckPayload(Args&&... args) {
  return AckPayloadRef(new T(std::forward<Args>(args)...));
}

// What an input's callback receives: an optional payload object and a plain
// number (a position, a sequence number), both chosen by the input.
struct AckValue {
  AckPayloadRef Object;
  int64_t Number = 0;

  friend bool operator==(const AckValue&, const AckValue&) = default;
};

// An input's acknowledgement callback. It runs on the output's task (or any
// task that acknowledges) and must not throw.
using AckFunc = void (*)(const AckValue& data);

// A payload that runs an arbitrary closure, for inputs whose acknowledgement
// needs more than a function and a number. Costs one allocation.
class ClosurePayload final : public AckPayload {
 public:
  template <typename F>
  explicit ClosurePayload(F fn) : fn_(std::move(fn)) {}
  // The AckFunc to pair with a ClosurePayload.
  static void Run(const AckValue& v) {
    if (auto* self = v.Object.As<ClosurePayload>()) self->fn_();
  }

 private:
  std::function<void()> fn_;
};

// One joined acknowledgement: the callback of an event merged into another,
// with its payload and the acknowledgement source it came from.
struct ack {
  AckFunc fn = nullptr;
  AckValue data;
  std::string source;
};

// The pipeline's record of the events it handed to its output (the
// hand-over book). An event reaches it only through these two operations,
// which the book serialises itself; they may be called from any task.
class HandoverBook {
 public:
  // The event handed under `key` with sequence number `seq` was acknowledged.
  virtual void ack(std::string_view key, uint64_t seq) = 0;
  // The event was given back without being sent; `prev` is the sequence
  // number handed before it under the same key (0 = none).
  virtual void withdraw(std::string_view key, uint64_t seq, uint64_t prev) = 0;

  virtual ~HandoverBook() = default;
};

// The book an event was handed to and the key it was handed under, shared
// by the events handed under that key and by the snapshots of their
// chains, and holding the book alive for them. One object per key and book
// rather than a counted reference to each: a snapshot taken per event
// costs one count, not two, on objects whose counts the acknowledging
// tasks drop again on their cores. Counted atomically (HandoverKeyRef);
// immutable once made, so it may be read from any task.
class HandoverKey {
 public:
  // `key` may be shared with the book, which then tells its keys apart by
  // the string's address (Name) rather than by its bytes.
  HandoverKey(std::shared_ptr<HandoverBook> book, std::shared_ptr<const std::string> key) noexcept
      : book_(std::move(book)), key_(std::move(key)) {}
  HandoverKey(std::shared_ptr<HandoverBook> book, std::string key)
      : HandoverKey(std::move(book), std::make_shared<const std::string>(std::move(key))) {}
  HandoverKey(const HandoverKey&) = delete;
  HandoverKey& operator=(const HandoverKey&) = delete;

  HandoverBook* Book() const noexcept { return book_.get(); }
  std::string_view Key() const noexcept { return *key_; }
  const std::string* Name() const noexcept { return key_.get(); }

 private:
  friend class HandoverKeyRef;
  friend class HandoverKeySpares;
  void unref(int64_t n) const noexcept {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }

  const std::shared_ptr<HandoverBook> book_;
  const std::shared_ptr<const std::string> key_;  // never null
  mutable std::atomic<int64_t> refs_{0};
};

// A counted reference to a HandoverKey (null allowed).
class HandoverKeyRef {
 public:
  HandoverKeyRef() noexcept = default;
  // Takes a reference to `k` (which may be new, with no reference yet).
  explicit HandoverKeyRef(const HandoverKey* k) noexcept : k_(k) {
    if (k_) k_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  HandoverKeyRef(const HandoverKeyRef& o) noexcept : HandoverKeyRef(o.k_) {}
  HandoverKeyRef(HandoverKeyRef&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
  HandoverKeyRef& operator=(HandoverKeyRef o) noexcept {
    std::swap(k_, o.k_);
    return *this;
  }
  ~HandoverKeyRef() {
    if (k_) k_->unref(1);
  }

  const HandoverKey* Get() const noexcept { return k_; }
  const HandoverKey* operator->() const noexcept { return k_; }
  explicit operator bool() const noexcept { return k_ != nullptr; }

 private:
  friend class HandoverKeySpares;
  const HandoverKey* k_ = nullptr;
};

// References to one HandoverKey taken in bulk by the one task that hands
// events under it (a running pipeline's read task), so that giving one to
// an event, or to the snapshot an output takes of it within Publish, is a
// plain decrement rather than a read-modify-write of a count that the
// acknowledging tasks change at the same time. Owned by the handing side,
// never by the book (the key holds the book); not shared between tasks.
class HandoverKeySpares {
 public:
  HandoverKeySpares() noexcept = default;
  HandoverKeySpares(const HandoverKeySpares&) = delete;
  HandoverKeySpares& operator=(const HandoverKeySpares&) = delete;
  // Gives the unused references back.
  ~HandoverKeySpares() { Reset(nullptr); }

  // The key the spares are of (null: none).
  const HandoverKey* Key() const noexcept { return key_; }
  // Gives back the spares of the current key, with the reference that
  // kept it, and holds `k` instead (which may be new, with no reference
  // yet; null: none).
  void Reset(const HandoverKey* k) noexcept {
    if (key_ != nullptr) key_->unref(spare_ + 1);
    key_ = k;
    spare_ = 0;
    if (key_ != nullptr) key_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  // A reference to Key(), which must not be null.
  HandoverKeyRef Take() noexcept {
    if (spare_ == 0) {
      key_->refs_.fetch_add(kBulk, std::memory_order_relaxed);
      spare_ = kBulk;
    }
    --spare_;
    HandoverKeyRef r;
    r.k_ = key_;
    return r;
  }

 private:
  static constexpr int64_t kBulk = 1024;
  const HandoverKey* key_ = nullptr;
  int64_t spare_ = 0;
};

namespace detail {
// The spares of the key that the calling task is handing an event under,
// between the book's handing and handed (null otherwise): Event::GetAckFunc
// takes its snapshot's reference from them.
inline thread_local HandoverKeySpares* handingSpares = nullptr;
}  // namespace detail

// A snapshot of an event's acknowledgement chain that runs it later, after
// the event itself may have been reused or released (Event::GetAckFunc).
// Empty (false) when the event had nothing to acknowledge. Copyable; calling
// it runs every callback each time, like Event::Ack.
//
// An output keeps one per record it holds, inside the record (48 bytes, the
// room httpout::AckFn has in place), so tens of thousands are alive while
// full batches wait: the joined acknowledgements, which few events have,
// sit behind a pointer rather than in a vector's three words.
class AckCallback {
 public:
  AckCallback() = default;
  AckCallback(const AckCallback& o)
      : fn_(o.fn_),
        data_(o.data_),
        acks_(o.acks_ ? std::make_unique<std::vector<ack>>(*o.acks_) : nullptr),
        handed_(o.handed_),
        seq_(o.seq_) {}
  AckCallback(AckCallback&&) noexcept = default;
  AckCallback& operator=(const AckCallback& o) {
    if (this != &o) *this = AckCallback(o);
    return *this;
  }
  AckCallback& operator=(AckCallback&&) noexcept = default;
  ~AckCallback() = default;

  explicit operator bool() const noexcept { return fn_ != nullptr || acks_ != nullptr; }
  void operator()() const;
  // Gives the event back unsent, as Event::Refuse would: the payloads that
  // take it hear that it was refused, and it leaves the hand-over book.
  void Refuse() const;

 private:
  friend class Event;
  AckFunc fn_ = nullptr;
  AckValue data_;
  // The joined acknowledgements; null when there are none (never empty).
  std::unique_ptr<std::vector<ack>> acks_;
  // The book and key while the event was handed over, else null.
  HandoverKeyRef handed_;
  uint64_t seq_ = 0;
};

}  // namespace quorvand::pipeline
