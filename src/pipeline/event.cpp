#include "pipeline/event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/log/logger.h"
#include "pipeline/field_names.h"

namespace quorvand::pipeline {

#if defined(__GLIBC__) && defined(__x86_64__)
// Events are made and freed once per line; above 1032 bytes glibc serves
// them past its per-thread cache, which costs a lock per allocation.
static_assert(sizeof(Event) <= 1032, "Event outgrew glibc's per-thread allocation cache");
#endif

namespace {

auto& logger() {
  static auto& l = core::log::ForPackage();
  return l;
}

constexpr int64_t kMinRewriteLimit = 1 << 20;
// A recycled event keeps a heap message up to this size for its next line.

// Lower-case base 36, as the hand-over keys spell their counter.
std::string base36(uint64_t n) {
  char buf[16];
  char* p = buf + sizeof(buf);
  do {
    unsigned d = static_cast<unsigned>(n % 36);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    n /= 36;
  } while (n != 0);
  return std::string(p, buf + sizeof(buf));
}

// 32-bit FNV-1: multiply by the prime, then xor each byte.
uint32_t fnv1(std::string_view s) noexcept {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

void runChain(AckFunc fn, const AckValue& data, std::span<const ack> acks, HandoverBook* book,
              std::string_view key, uint64_t seq) {
  if (fn != nullptr) fn(data);
  for (const ack& a : acks)
    if (a.fn != nullptr) a.fn(a.data);
  if (book != nullptr) book->ack(key, seq);
}

// The fate role of a payload, when it takes one.
AckFate* fateOf(const AckValue& v) noexcept {
  return v.Object ? dynamic_cast<AckFate*>(v.Object.Get()) : nullptr;
}

void refuseChain(const AckValue& data, std::span<const ack> acks, HandoverBook* book, std::string_view key,
                 uint64_t seq, uint64_t prev) {
  // The input hears first, so that no acknowledgement that the book's
  // settling lets through can pass the refused line.
  if (AckFate* f = fateOf(data)) f->Refused();
  for (const ack& a : acks)
    if (AckFate* f = fateOf(a.data)) f->Refused();
  if (book != nullptr) book->withdraw(key, seq, prev);
}

}  // namespace

namespace detail {
std::atomic<uint64_t>& AckKeySeq() noexcept {
  static std::atomic<uint64_t> seq{0};
  return seq;
}
}  // namespace detail

std::string_view ErrorTagField() noexcept {
  return FieldsSeparator() == "." ? std::string_view("quorvand.errors") : std::string_view("quorvand_errors");
}

void AckCallback::operator()() const {
  const std::span<const ack> acks = acks_ ? std::span<const ack>(*acks_) : std::span<const ack>();
  if (handed_) {
    runChain(fn_, data_, acks, handed_->Book(), handed_->Key(), seq_);
  } else {
    runChain(fn_, data_, acks, nullptr, std::string_view(), seq_);
  }
}

void AckCallback::Refuse() const {
  const std::span<const ack> acks = acks_ ? std::span<const ack>(*acks_) : std::span<const ack>();
  // The snapshot keeps no earlier sequence number (it fills its record's
  // room): the book finds the event by its own.
  if (handed_) {
    refuseChain(data_, acks, handed_->Book(), handed_->Key(), seq_, 0);
  } else {
    refuseChain(data_, acks, nullptr, std::string_view(), seq_, 0);
  }
}

void Event::SetAckClosure(std::function<void()> fn) {
  SetAckFunc(&ClosurePayload::Run, AckValue{MakeAckPayload<ClosurePayload>(std::move(fn)), 0});
}

void Event::Ack() const {
  // Most events carry their input's callback alone and are in no book
  // (their output settles them within Publish): one call, without handing
  // the whole chain over.
  if (acks_.empty() && handedSeq_ == 0) {
    if (ackFunc_ != nullptr) ackFunc_(ackData_);
    return;
  }
  runChain(ackFunc_, ackData_, acks_, HandedTo(), HandedKey(), handedSeq_);
}

// Out of line, so that the compiler pairs the allocation with the class's
// own delete rather than with the global one it would see inlined.
void* Event::operator new(std::size_t size) { return ::operator new(size); }

void Event::operator delete(Event* ev, std::destroying_delete_t) noexcept {
  if (EventPool* pool = ev->pool_.pool) {
    pool->Recycle(ev);
    return;
  }
  ev->~Event();
  ::operator delete(ev);
}

void Event::dropLongMessage() noexcept {
  // A rare long line should not keep its memory in every pooled event.
  Message.reset();
}

void Event::clearRare() noexcept {
  if (!acks_.empty()) acks_.clear();
  if (!ackKey_.empty()) ackKey_.clear();
  if (!ackStream_.empty()) ackStream_.clear();
  if (!ackSource_.empty()) ackSource_.clear();
  if (EventFields) EventFields.reset();
  if (!Metrics.empty()) Metrics.clear();
  if (!Emitter.empty()) Emitter.clear();
  if (!Writer.empty()) Writer.clear();
  if (!EventID.empty()) EventID.clear();
  if (!IndexMetrics.empty()) IndexMetrics.clear();
  if (IndexFields) IndexFields.reset();
  if (!IndexRenames.empty()) IndexRenames.clear();
  if (!IndexOmit.empty()) IndexOmit.clear();
  if (TemplateFields) TemplateFields.reset();
}

AckCallback Event::getAckFuncJoined() const {
  AckCallback cb;
  cb.fn_ = ackFunc_;
  cb.data_ = ackData_;
  cb.acks_ = std::make_unique<std::vector<ack>>(acks_);
  takeHanded(cb);
  return cb;
}

AckCallback Event::takeAckFuncJoined() noexcept {
  auto joined = std::make_unique<std::vector<ack>>(std::move(acks_));
  acks_.clear();
  AckCallback cb = takeOwnAck();
  cb.acks_ = std::move(joined);
  return cb;
}

void Event::ownAckKey() {
  if (!ackKey_.empty()) return;
  uint64_t n = detail::AckKeySeq().fetch_add(1, std::memory_order_relaxed) + 1;
  ackKey_.reserve(AckID.size() + 1 + 13);
  ackKey_.assign(AckID);
  ackKey_.push_back('+');
  ackKey_.append(base36(n));
}

void Event::keepAck() {
  if (ackFunc_ == nullptr) return;
  acks_.push_back(ack{ackFunc_, std::move(ackData_), std::string(AckSource())});
  ackFunc_ = nullptr;
  ackData_ = AckValue{};
  ownAckKey();
}

void Event::takeAckFrom(const Event& other) {
  // An event folded in without a callback of its own must not take this
  // event's callback away: that position would never be acknowledged.
  if (other.ackFunc_ != nullptr) {
    // The callback replaced here is never called: its line now rides on the
    // other's acknowledgement.
    if (ackFunc_ != nullptr && !(ackData_.Object == other.ackData_.Object)) {
      if (AckFate* f = fateOf(ackData_)) f->Covered(other.ackData_.Object.Get());
    }
    ackFunc_ = other.ackFunc_;
    ackData_ = other.ackData_;
  }
  if (!other.acks_.empty()) {
    acks_.insert(acks_.end(), other.acks_.begin(), other.acks_.end());
    ownAckKey();
  }
}

void Event::AckFrom(Event& other) {
  if (&other == this) return;
  if (AckID != other.AckID || !other.acks_.empty()) keepAck();
  takeAckFrom(other);
  AckID = other.AckID;
  marks_.ackID = true;
  ackSource_ = other.ackSource_;
}

void Event::MoveAckTo(Event& target) {
  if (&target == this || !CanAck()) return;
  target.AckFrom(*this);
  ackFunc_ = nullptr;
  ackData_ = AckValue{};
  acks_.clear();
  ackKey_.clear();
}

void Event::SplitAckID(std::string_view suffix) {
  if (ackSource_.empty()) ackSource_ = AckID;
  AckID.append(suffix);
  marks_.ackID = true;
}

void Event::SetAckStream(std::string_view stream) {
  ackStream_.assign(stream);
  bool told = false;
  auto tell = [&](const AckValue& v) {
    if (!v.Object) return;
    if (StreamAck* s = v.Object->AsStreamAck()) {
      s->SetStream(stream);
      told = true;
    }
  };
  tell(ackData_);
  for (const ack& a : acks_) tell(a.data);
  if (!told) return;
  std::string suffix;
  suffix.reserve(stream.size() + 1);
  suffix.push_back('/');
  suffix.append(stream);
  SplitAckID(suffix);
}

std::vector<std::string> Event::JoinedAckSources() const {
  std::vector<std::string> out;
  std::string_view own = AckSource();
  for (const ack& a : acks_) {
    if (a.source.empty() || a.source == own) continue;
    if (std::find(out.begin(), out.end(), a.source) != out.end()) continue;
    out.push_back(a.source);
  }
  return out;
}

void Event::Refuse() const {
  refuseChain(ackData_, acks_, HandedTo(), HandedKey(), handedSeq_, handedPrev_);
}

void Event::Drop() noexcept {
  if (AckFate* f = fateOf(ackData_)) f->Covered(nullptr);
  for (const ack& a : acks_)
    if (AckFate* f = fateOf(a.data)) f->Covered(nullptr);
  Message.clear();
  Metrics.clear();
  IndexMetrics.clear();
  MetricsIndex = false;
  dropped_ = true;
}

int64_t Event::RewriteLimit() noexcept {
  if (rewriteBase_ == 0) rewriteBase_ = static_cast<int64_t>(Message.size()) + 1;
  return std::max<int64_t>(4 * (rewriteBase_ - 1), kMinRewriteLimit);
}

namespace {

void appendHex(char*& o, uint64_t v) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) *o++ = digits[--n];
}

void appendSignedHex(char*& o, int64_t v) {
  if (v < 0) *o++ = '-';
  appendHex(o, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}

// The id's text up to its position, as the thread last wrote it: the lines
// of one read share their second, host and file, so most ids only add the
// position to the text before.
struct idPrefix {
  bool valid = false;
  int64_t secs = 0;
  uint64_t dev = 0, inode = 0;
  std::string host;
  char text[4 * 18];
  size_t len = 0;
};

}  // namespace

const std::string& Event::GetID() {
  if (!EventID.empty()) return EventID;
  if (FileInfo.Dev == 0 || FileInfo.Inode == 0) return EventID;
  int64_t secs = std::chrono::floor<std::chrono::seconds>(Time.time_since_epoch()).count();
  // Written by hand into a stack buffer and assigned, so that a recycled
  // event reuses the string it had: every event of an output that needs an
  // id comes through here, and a formatted temporary was a tenth of such a
  // reading task's time.
  thread_local idPrefix last;
  if (!last.valid || last.secs != secs || last.dev != FileInfo.Dev || last.inode != FileInfo.Inode ||
      last.host != Annotations.Host) {
    char* o = last.text;
    appendSignedHex(o, secs);
    *o++ = '-';
    appendHex(o, fnv1(Annotations.Host));
    *o++ = '-';
    appendHex(o, FileInfo.Dev);
    *o++ = '-';
    appendHex(o, FileInfo.Inode);
    *o++ = '-';
    last.len = static_cast<size_t>(o - last.text);
    last.secs = secs;
    last.dev = FileInfo.Dev;
    last.inode = FileInfo.Inode;
    last.host.assign(Annotations.Host);
    last.valid = true;
  }
  char buf[5 * 18];
  std::memcpy(buf, last.text, last.len);
  char* o = buf + last.len;
  appendSignedHex(o, FileInfo.Pos);
  EventID.assign(buf, static_cast<size_t>(o - buf));
  return EventID;
}

int64_t Event::ApproximateSize() const noexcept {
  return static_cast<int64_t>(Message.size()) + ApproximateFieldsSize(BaseFields.get()) +
         ApproximateFieldsSize(EventFields.get()) + static_cast<int64_t>(Annotations.Source.size()) +
         static_cast<int64_t>(Annotations.Type.size()) + static_cast<int64_t>(Annotations.Index.size()) +
         static_cast<int64_t>(Annotations.Host.size());
}

void Event::errorTag(std::string_view tag, bool once) {
  // A tag must never be lost for want of a set: give the event its own.
  if (!EventFields) EventFields = std::make_shared<pipeline::EventFields>();
  std::string_view name = ErrorTagField();
  // Written through operator[]: a set layered over another gets its own copy
  // of the list rather than changing the shared one beneath.
  FieldValue* v = EventFields->V.contains(name) ? &EventFields->V[name] : nullptr;
  if (v == nullptr) {
    EventFields->V.insert_or_assign(name, TextList{std::string(tag)});
    return;
  }
  auto* list = std::get_if<TextList>(v);
  if (list == nullptr) {
    logger().Error().Printf("Cannot add error tag {}, as this event field is not string array", tag);
    return;
  }
  if (once && std::find(list->begin(), list->end(), tag) != list->end()) return;
  list->emplace_back(tag);
}

void Event::ErrorTag(std::string_view tag) { errorTag(tag, false); }
void Event::ErrorTagOnce(std::string_view tag) { errorTag(tag, true); }

}  // namespace quorvand::pipeline
