// Record: one encoded record as an HTTP output hands it to the delivery
// engine, with the metadata that the partitions, the acknowledgement order
// and the batches read.
//
//   httpout::Record r;
//   r.Payload = std::move(encoded);         // empty: acknowledgement only
//   r.Meta.Partition = index;               // records of one key batch together
//   r.Meta.AckID = std::string(ev.AckKey());
//   r.Meta.Source = ...;                    // whose order the ack keeps
//   r.Meta.JoinedSources = ev.JoinedAckSources();
//   r.Meta.Ack = ev.GetAckFunc();           // runs once the record settled
//   engine.Publish(ctx, std::move(r));
//
// A record with an empty payload (a cohort record) sends nothing: it is
// batched and acknowledged in order only. Records are plain values; the
// engine copies nothing after Publish and shares them between the batches
// derived from one sealed batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace quorvand::pipeline {
class AckCallback;
}  // namespace quorvand::pipeline

namespace quorvand::pipeline::output::httpout {

// Callables an AckFn moves by copying their bytes, leaving the old bytes
// without a destructor call: the trivially copyable ones, and an event's
// acknowledgement snapshot (pipeline::AckCallback: plain pointers and
// numbers, owning or counted, none pointing into the object itself). A
// record's callback moves three times on its way into a batch (into the
// staging queue, into the batch, into a grown vector), each once a call
// through the callable's operations, which for the snapshot read and wrote
// every field twice and tested each reference of the moved-from copy.
template <typename T>
inline constexpr bool relocatesBitwise = std::is_trivially_copyable_v<T>;
template <>
inline constexpr bool relocatesBitwise<pipeline::AckCallback> = true;

// AckFn: a record's acknowledgement callback, called as fn() and tested as
// bool like std::function<void()>, but holding a callable of up to kInline
// bytes inside itself: an event's acknowledgement snapshot
// (pipeline::AckCallback) and the lambdas the outputs give travel with their
// record without an allocation of their own, which std::function's 16-byte
// buffer would make for each record. Larger callables (and those whose move
// may throw) go to the heap. Copying copies the callable, so its type must
// be copy-constructible, as std::function requires. Not thread-safe to
// change while another thread calls it; calling is const.
class AckFn {
 public:
  // Room for the largest callable the outputs store per record
  // (pipeline::AckCallback, 48 bytes with libstdc++): every record of a
  // batch carries this much, so it holds no more.
  static constexpr size_t kInline = 48;

  AckFn() noexcept = default;
  AckFn(std::nullptr_t) noexcept {}  // NOLINT: converts like std::function
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, AckFn> && std::is_invocable_v<D&>>>
  AckFn(F&& f) {  // NOLINT: converts like std::function
    // Empty like std::function from a null pointer or an empty function.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || isStdFunction<D>::value) {
      if (!f) return;
    }
    if constexpr (fitsInline<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &inlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &heapOps<D>;
    }
  }

  // Holds the callable that make() returns, made in its place: no
  // temporary is moved in (nor read back right after it was written, which
  // costs a load that has to wait for those stores to reach the cache).
  // The callable must fit inline.
  struct madeBy {};
  template <typename Make, typename D = std::invoke_result_t<Make&>>
  AckFn(madeBy, Make&& make) {
    static_assert(fitsInline<D>(), "made in place only when held inline");
    ::new (static_cast<void*>(buf_)) D(make());
    ops_ = &inlineOps<D>;
  }

  AckFn(const AckFn& o) {
    if (o.ops_ != nullptr) {
      o.ops_->copy(buf_, o.buf_);
      ops_ = o.ops_;
    }
  }
  AckFn(AckFn&& o) noexcept {
    if (o.ops_ != nullptr) takeFrom(o);
  }
  AckFn& operator=(const AckFn& o) {
    if (this != &o) {
      AckFn copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  AckFn& operator=(AckFn&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ops_ != nullptr) takeFrom(o);
    }
    return *this;
  }
  AckFn& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, AckFn> && std::is_invocable_v<D&>>>
  AckFn& operator=(F&& f) {
    *this = AckFn(std::forward<F>(f));
    return *this;
  }
  ~AckFn() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Runs the callable; an empty AckFn does nothing.
  void operator()() const {
    if (ops_ != nullptr) ops_->call(buf_);
  }

  // The stored callable when it is a T, else nullptr.
  template <typename T>
  T* target() noexcept {
    if constexpr (std::is_invocable_v<T&>) {
      if (ops_ == &inlineOps<T>) return std::launder(reinterpret_cast<T*>(buf_));
      if (ops_ == &heapOps<T>) return *reinterpret_cast<T**>(buf_);
    }
    return nullptr;
  }
  template <typename T>
  const T* target() const noexcept {
    return const_cast<AckFn*>(this)->target<T>();
  }

  // True when a T is held in place (no allocation of its own).
  template <typename T>
  static constexpr bool fitsInline() {
    return sizeof(T) <= kInline && alignof(T) <= alignof(void*) &&
           std::is_nothrow_move_constructible_v<T>;
  }

 private:
  struct ops {
    // The callable is called as a non-const lvalue, as std::function does.
    void (*call)(void* self);
    void (*copy)(void* to, const void* from);
    // Leaves `from` destroyed; null: the bytes are copied (a callable held
    // on the heap, or one that relocatesBitwise).
    void (*move)(void* to, void* from) noexcept;
    void (*destroy)(void* self) noexcept;
  };
  template <typename T>
  struct isStdFunction : std::false_type {};
  template <typename R, typename... A>
  struct isStdFunction<std::function<R(A...)>> : std::true_type {};

  template <typename T>
  static constexpr ops inlineOps{
      [](void* s) { (*static_cast<T*>(s))(); },
      [](void* to, const void* from) { ::new (to) T(*static_cast<const T*>(from)); },
      relocatesBitwise<T> ? nullptr
                          : +[](void* to, void* from) noexcept {
                              T* f = static_cast<T*>(from);
                              ::new (to) T(std::move(*f));
                              f->~T();
                            },
      [](void* s) noexcept { static_cast<T*>(s)->~T(); },
  };
  template <typename T>
  static constexpr ops heapOps{
      [](void* s) { (**static_cast<T**>(s))(); },
      [](void* to, const void* from) { *static_cast<T**>(to) = new T(**static_cast<T* const*>(from)); },
      nullptr,
      [](void* s) noexcept { delete *static_cast<T**>(s); },
  };

  // o holds a callable; moves it here (empty) and empties o.
  void takeFrom(AckFn& o) noexcept {
    if (o.ops_->move == nullptr) {
      std::memcpy(buf_, o.buf_, kInline);
    } else {
      o.ops_->move(buf_, o.buf_);
    }
    ops_ = std::exchange(o.ops_, nullptr);
  }

  void reset() noexcept {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(buf_);
  }

  const ops* ops_ = nullptr;
  alignas(void*) mutable unsigned char buf_[kInline];
};

struct ackRun;
class ackOrder;

// The joined sources of a record: a list of names that nearly every record
// leaves empty, kept behind one pointer (null while empty) instead of a
// vector's three words, since every record of a batch carries the field.
// Assigned from a vector and read like one.
class SourceList {
 public:
  SourceList() noexcept = default;
  SourceList(std::vector<std::string> names) { *this = std::move(names); }  // NOLINT: converts like the vector
  SourceList(const SourceList& o) : names_(o.names_ ? std::make_unique<std::vector<std::string>>(*o.names_) : nullptr) {}
  SourceList(SourceList&&) noexcept = default;
  SourceList& operator=(const SourceList& o) {
    if (this != &o) *this = SourceList(o);
    return *this;
  }
  SourceList& operator=(SourceList&&) noexcept = default;
  SourceList& operator=(std::vector<std::string> names) {
    if (names.empty()) {
      names_.reset();
    } else if (names_) {
      *names_ = std::move(names);
    } else {
      names_ = std::make_unique<std::vector<std::string>>(std::move(names));
    }
    return *this;
  }

  bool empty() const noexcept { return names_ == nullptr; }
  size_t size() const noexcept { return names_ ? names_->size() : 0; }
  std::string& operator[](size_t i) { return (*names_)[i]; }
  const std::string& operator[](size_t i) const { return (*names_)[i]; }
  std::string* begin() noexcept { return names_ ? names_->data() : nullptr; }
  std::string* end() noexcept { return names_ ? names_->data() + names_->size() : nullptr; }
  const std::string* begin() const noexcept { return names_ ? names_->data() : nullptr; }
  const std::string* end() const noexcept { return names_ ? names_->data() + names_->size() : nullptr; }
  void clear() noexcept { names_.reset(); }

  friend bool operator==(const SourceList& a, const std::vector<std::string>& b) {
    return a.empty() ? b.empty() : *a.names_ == b;
  }

 private:
  std::unique_ptr<std::vector<std::string>> names_;
};

// Metadata of one record. Fill the public fields; the engine sets the rest.
class RecordMeta {
 public:
  // Partition key: records with equal keys share a partition. The empty key
  // is a partition of its own that is never retired.
  std::string Partition;
  // Acknowledgement identity. Records of one non-empty identity share one
  // callback (the one given last wins); an empty identity takes no part in
  // the source order.
  std::string AckID;
  // The source whose order this record's acknowledgement keeps (AckID when
  // empty).
  std::string Source;
  // Further sources whose order the acknowledgement also keeps.
  SourceList JoinedSources;
  // The acknowledgement callback; may be empty.
  AckFn Ack;
  // Event time; the epoch (zero) when the event has none.
  core::WallTime Time{};
  // The event's size before encoding, summed for the outputs' metrics.
  int64_t RawBytes = 0;

 private:
  friend class ackOrder;
  // The record's place in the acknowledgement order; set on admission.
  ackRun* run = nullptr;
};

struct Record {
  std::string Payload;
  RecordMeta Meta;
};
// A batch's records lie in one vector, a few of which (the open batch, the
// sealed ones, a recycled one) are alive at once: some 10,000 records each
// at the default batch size, so every 8 bytes here are about 80 KB a batch.
static_assert(sizeof(Record) <= 216, "a record outgrew its 216 bytes");

// A record's new payload for a resend (position among a batch's wire
// records).
struct Replacement {
  int Index = 0;
  std::string Payload;
};

}  // namespace quorvand::pipeline::output::httpout
