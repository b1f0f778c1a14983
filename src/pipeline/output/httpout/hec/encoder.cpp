#include "pipeline/output/httpout/hec/encoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>

#include "core/copy_short.h"
#include "core/text/text.h"
#include "pipeline/same_bytes.h"
#include "pipeline/template.h"
#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The per-thread buffer a record is put together in before it is copied
// out at its size; a buffer grown past kKeptScratch by a long record is
// freed again.
constexpr size_t kKeptScratch = 65536;
std::string& recordScratch() {
  thread_local std::string s;
  return s;
}

// A process-wide unique number for a record's own AckID. Only uniqueness
// counts, so each thread takes numbers in blocks: the output threads do not
// contend for one counter per record.
uint64_t nextAckSeq() {
  constexpr uint64_t kBlock = 1024;
  static std::atomic<uint64_t> blocks{0};
  thread_local uint64_t next = 0, limit = 0;
  if (next == limit) {
    next = blocks.fetch_add(1, std::memory_order_relaxed) * kBlock;
    limit = next + kBlock;
  }
  return next++;
}

// Identities up to this length live inside a std::string (no allocation).
constexpr size_t kInlineIdentity = 15;
// First bytes of the identities made here, which no input's key starts with:
// a record's own AckID, and the short name of a long source.
constexpr char kOwnIDMark = '\x01';
constexpr char kSourceMark = '\x02';

// The identity under which the engine orders a source: the key itself when
// it fits a std::string's own buffer, else a mark and the key's 64-bit hash
// (12 bytes), so that neither costs an allocation per record. Equal keys
// always give equal names; two long keys whose hashes collide would only
// share one order, which delays acknowledgements but never lets one pass
// an undelivered record.
// Sets `out` to the n bytes at p (n at most kInlineIdentity): written
// straight into the string's own buffer, without the general assignment's
// call.
template <size_t n>
void setShort(std::string& out, const char* p) {
  static_assert(n <= kInlineIdentity);
  out.resize_and_overwrite(n, [p](char* buf, size_t) {
    std::memcpy(buf, p, n);
    return n;
  });
}

constexpr size_t kSourceNameSize = 12;

void sourceName(std::string& out, std::string_view key) {
  if (key.size() <= kInlineIdentity) {
    // Into the string's own buffer, which holds it: the general assignment
    // (checks for aliasing and growth) cost most of the record's name.
    out.resize_and_overwrite(key.size(), [key](char* buf, size_t) {
      core::CopyShort(buf, key.data(), key.size());
      return key.size();
    });
    return;
  }
  // Lines of one source come in runs: the last name is kept per thread.
  struct last {
    std::string key;
    char name[kSourceNameSize];
  };
  thread_local last kept;
  if (pipeline::SameBytes(key, kept.key)) {
    setShort<kSourceNameSize>(out, kept.name);
    return;
  }
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t h = std::hash<std::string_view>{}(key);
  char name[kSourceNameSize];
  name[0] = kSourceMark;
  for (size_t i = 1; i < sizeof name; ++i, h >>= 6) name[i] = kDigits[h & 63];
  setShort<kSourceNameSize>(out, name);
  kept.key.assign(key);
  std::memcpy(kept.name, name, sizeof name);
}

// True when the index, source and source type `a` holds, the writer's
// kept values under `token` (hecformat::KeptMembers), hold no template:
// looked at once per set of values the thread keeps.
bool withoutTemplates(uint64_t token, const pipeline::EventAnnotations& a) {
  thread_local uint64_t plain = 0;
  if (token == plain) return true;
  constexpr std::string_view mark = "{{";
  if (a.Index.find(mark) != std::string::npos || a.Source.find(mark) != std::string::npos ||
      a.Type.find(mark) != std::string::npos) {
    return false;
  }
  plain = token;
  return true;
}

// The record metadata of `ev` but its partition (ackMetaInto's), which the
// usual record, in the one partition, leaves empty without a string's move.
// With `take`, the record takes the event's acknowledgement over
// (Event::TakeAckFunc) rather than a copy of it.
void ackMetaOnly(httpout::RecordMeta& meta, const pipeline::Event& ev, pipeline::Event* take = nullptr);

}  // namespace

Encoder::Encoder(EncoderConfig conf)
    : conf_(std::move(conf)), exclusions_(hecformat::NewExclusions(conf_.ExcludeFields)) {}

httpout::RecordMeta ackMeta(std::string partition, const pipeline::Event& ev) {
  httpout::RecordMeta meta;
  ackMetaInto(meta, std::move(partition), ev);
  return meta;
}

void ackMetaInto(httpout::RecordMeta& meta, std::string partition, const pipeline::Event& ev) {
  meta.Partition = std::move(partition);
  ackMetaOnly(meta, ev);
}

namespace {

void ackMetaOnly(httpout::RecordMeta& meta, const pipeline::Event& ev, pipeline::Event* take) {
  const std::string_view key = ev.AckKey();
  const std::string_view source = ev.AckSource();
  sourceName(meta.Source, source.empty() ? key : source);
  if (!ev.SingleSource()) {
    meta.JoinedSources = ev.JoinedAckSources();
    for (std::string& s : meta.JoinedSources) {
      if (s.size() > kInlineIdentity) sourceName(s, std::string(s));
    }
  }
  if (!ev.CanAck()) {
    // Records without callback keep their key's identity, under which the
    // batcher folds empty ones into the record before them.
    sourceName(meta.AckID, key);
    if (source.empty()) meta.Source.clear();
    return;
  }
  // Made in place: assigning would move the snapshot through a temporary
  // AckFn first, and moving it in from the snapshot the event returns read
  // that back at once, waiting for its stores (behind the payload's, which
  // miss) to reach the cache. The snapshot is held inline, so making it
  // cannot throw between the two.
  static_assert(httpout::AckFn::fitsInline<pipeline::AckCallback>());
  meta.Ack.~AckFn();
  if (take != nullptr) {
    // The event is released once published: its reference to the input's
    // payload moves into the record, so that the payload's count is
    // changed once per line (by the task that acknowledges it) instead of
    // three times on two cores, which cost the reading task a cache miss
    // per line.
    ::new (static_cast<void*>(&meta.Ack)) httpout::AckFn(httpout::AckFn::madeBy{}, [take] { return take->TakeAckFunc(); });
  } else {
    ::new (static_cast<void*>(&meta.Ack)) httpout::AckFn(httpout::AckFn::madeBy{}, [&ev] { return ev.GetAckFunc(); });
  }
  // The engine keeps one callback per AckID within a batch, while a file
  // reader moves its saved position only past lines acknowledged one by
  // one: each record with a callback gets an AckID of its own (a mark and
  // a process-wide number, short enough to need no allocation), and its
  // source keeps it in its source's order.
  // Only the identity counts (it is never shown): the number's eight bytes
  // as they are, after the mark, rather than its digits.
  char id[1 + sizeof(uint64_t)];
  id[0] = kOwnIDMark;
  const uint64_t seq = nextAckSeq();
  std::memcpy(id + 1, &seq, sizeof seq);
  setShort<sizeof id>(meta.AckID, id);
}

}  // namespace

bool Encoder::buildMessage(pipeline::Event& ev, hecformat::Message& m) const { return fill(ev, m); }

bool Encoder::fill(pipeline::Event& ev, hecformat::Message& m) const {
  if (!ev.Metrics.empty() && ev.MetricsIndex) {
    bool any = false;
    for (const auto& v : ev.Metrics) any = any || hecformat::Finite(v.Value);
    if (!any) return false;
    m.Event = "metric";
    m.Metrics = ev.Metrics;  // the writer leaves out what is not finite
  } else if (!ev.Metrics.empty()) {
    m.EventText.clear();
    bool first = true;
    for (const auto& v : ev.Metrics) {
      if (!first) m.EventText.push_back(',');
      first = false;
      if (hecformat::Finite(v.Value)) core::text::AppendFloat(m.EventText, v.Value, 'f');
    }
    m.Event = m.EventText;
    m.Metrics = {};
  } else {
    std::string_view text = ev.Message;
    if (blank(text)) return false;
    m.Event = text;
    m.Metrics = {};
  }
  m.EventID = conf_.IncludeEventID ? std::string_view(ev.GetID()) : std::string_view();
  // As a value: the writer makes its text only when it leaves the range of
  // times the thread last wrote.
  m.TimeValue = ev.Time;
  m.TimeDigits = std::clamp(conf_.TimestampPrecision, 0, 9);
  m.Host = ev.Annotations.Host;
  m.Source = ev.Annotations.Source;
  m.SourceType = ev.Annotations.Type;
  m.Index = ev.Annotations.Index;
  m.MembersToken = 0;
  m.Fields = {ev.BaseFields.get(), ev.EventFields.get()};
  m.BaseOwner = &ev.BaseFields;
  return true;
}

Encoded Encoder::Encode(pipeline::Event& ev) const {
  Encoded out;
  out.Outcome = EncodeInto(ev, out.Record);
  return out;
}

EncodeOutcome Encoder::EncodeInto(pipeline::Event& ev, httpout::Record& rec, bool takeAck) const {
  if (conf_.PartitionByIndex) {
    const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    ev.EditAnnotations().Index =
        pipeline::TemplateString(ev.Annotations.Index, sets, nullptr, std::nullopt, ev.Annotations, false);
    rec.Meta.Partition = ev.Annotations.Index;
  }
  if (ev.Dropped()) {
    ackMetaOnly(rec.Meta, ev, takeAck ? &ev : nullptr);
    return EncodeOutcome::NothingToSend;
  }
  if (conf_.RequireExplicitIndex && ev.Annotations.Index.empty()) {
    ackMetaOnly(rec.Meta, ev, takeAck ? &ev : nullptr);
    return EncodeOutcome::IndexMissing;
  }
  if (conf_.MaximumMessageLength && *conf_.MaximumMessageLength > 0 &&
      static_cast<int64_t>(ev.Message.size()) > *conf_.MaximumMessageLength) {
    // A cut inside a multi-byte character leaves bytes that the writer turns
    // into U+FFFD.
    std::string_view whole = ev.Message;
    ev.Message.assign(whole.substr(0, static_cast<size_t>(*conf_.MaximumMessageLength)));
    ev.ErrorTag("truncated");
  }
  // The lines of a source come in runs with the same annotations, which
  // the writer keeps the member bytes of: one comparison with those tells
  // both that there is nothing to expand and which bytes to write.
  const pipeline::EventAnnotations& a = ev.Annotations;
  uint64_t members = hecformat::KeptMembers(a);
  if (members == 0 || !withoutTemplates(members, a)) {
    thread_local pipeline::AnnotationTemplateCache templates;
    templates.Expand(ev);
    members = 0;
  }

  // Reused by the thread, so that its time text keeps its buffer; every
  // member is set again by fill.
  thread_local hecformat::Message m;
  const bool send = fill(ev, m);
  if (send) {
    m.MembersToken = members;
    // Put together from pieces in the thread's warm buffer and copied into
    // the new record's empty payload at its exact size: the payload is the
    // record's only allocation of its own (writing through the engine's
    // payload writer would copy it three times more). Writing into memory
    // cannot fail.
    std::string& scratch = recordScratch();
    // Room for the message at its worst (every byte a 6-byte escape), so
    // that the escaper works in place in one pass instead of through its
    // stack.
    const size_t room = 6 * m.Event.size() + 1024;
    if (room <= kKeptScratch && scratch.capacity() < room) scratch.reserve(room);
    hecformat::EncodeRecord(m, rec.Payload, scratch, exclusions_.For(!m.Metrics.empty()), conf_.UnderscoreTwins);
    if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  }
  // The metadata after the payload: the payload's block comes from memory
  // that other threads used last (the batch that freed it), so its stores
  // miss; they complete while the metadata is made, rather than hold up
  // the first locked instruction after them (the engine's lock).
  ackMetaOnly(rec.Meta, ev, takeAck ? &ev : nullptr);
  rec.Meta.Time = ev.Time;
  rec.Meta.RawBytes = static_cast<int64_t>(ev.Message.size());
  return send ? EncodeOutcome::Encoded : EncodeOutcome::NothingToSend;
}

}  // namespace quorvand::pipeline::output::httpout::hec
