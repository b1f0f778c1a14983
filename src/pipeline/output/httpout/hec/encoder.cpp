#include "pipeline/output/httpout/hec/encoder.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include "core/text/text.h"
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

// The per-thread buffer a record is put together in before the engine's
// writer copies it out.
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

}  // namespace

Encoder::Encoder(EncoderConfig conf)
    : conf_(std::move(conf)), exclusions_(hecformat::NewExclusions(conf_.ExcludeFields)) {}

httpout::RecordMeta ackMeta(std::string partition, const pipeline::Event& ev) {
  httpout::RecordMeta meta;
  meta.Partition = std::move(partition);
  const std::string_view key = ev.AckKey();
  meta.Source = std::string(ev.AckSource());
  if (!ev.SingleSource()) meta.JoinedSources = ev.JoinedAckSources();
  if (!ev.CanAck()) {
    meta.AckID.assign(key);
    return meta;
  }
  meta.Ack = ev.GetAckFunc();
  // The engine keeps one callback per AckID within a batch, while a file
  // reader moves its saved position only past lines acknowledged one by
  // one: each record with a callback gets an AckID of its own, and its
  // source keeps it in its source's order.
  if (meta.Source.empty()) meta.Source = std::string(key);
  // "<key>#<seq>", made at its final size at once.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, nextAckSeq()).ptr;
  const size_t n = static_cast<size_t>(end - digits);
  meta.AckID.resize(key.size() + 1 + n);
  char* out = meta.AckID.data();
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out[key.size()] = '#';
  std::memcpy(out + key.size() + 1, digits, n);
  return meta;
}

bool Encoder::buildMessage(pipeline::Event& ev, hecformat::Message& m) const {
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
  m.Time.clear();
  hecformat::AppendTime(m.Time, ev.Time, conf_.TimestampPrecision);
  m.Host = ev.Annotations.Host;
  m.Source = ev.Annotations.Source;
  m.SourceType = ev.Annotations.Type;
  m.Index = ev.Annotations.Index;
  m.Fields = {ev.BaseFields.get(), ev.EventFields.get()};
  return true;
}

Encoded Encoder::Encode(pipeline::Event& ev) const {
  std::string partition;
  if (conf_.PartitionByIndex) {
    const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    ev.Annotations.Index =
        pipeline::TemplateString(ev.Annotations.Index, sets, nullptr, std::nullopt, ev.Annotations, false);
    partition = ev.Annotations.Index;
  }
  Encoded out;
  if (ev.Dropped()) {
    out.Record.Meta = ackMeta(std::move(partition), ev);
    out.Outcome = EncodeOutcome::NothingToSend;
    return out;
  }
  if (conf_.RequireExplicitIndex && ev.Annotations.Index.empty()) {
    out.Record.Meta = ackMeta(std::move(partition), ev);
    out.Outcome = EncodeOutcome::IndexMissing;
    return out;
  }
  if (conf_.MaximumMessageLength && *conf_.MaximumMessageLength > 0 &&
      static_cast<int64_t>(ev.Message.size()) > *conf_.MaximumMessageLength) {
    // A cut inside a multi-byte character leaves bytes that the writer turns
    // into U+FFFD.
    std::string_view whole = ev.Message;
    ev.Message.assign(whole.substr(0, static_cast<size_t>(*conf_.MaximumMessageLength)));
    ev.ErrorTag("truncated");
  }
  pipeline::OverrideAnnotationTemplates(ev, false);
  out.Record.Meta = ackMeta(std::move(partition), ev);
  out.Record.Meta.Time = ev.Time;
  out.Record.Meta.RawBytes = static_cast<int64_t>(ev.Message.size());

  // Reused by the thread, so that its time text keeps its buffer; every
  // member is set again by buildMessage.
  thread_local hecformat::Message m;
  if (!buildMessage(ev, m)) {
    out.Outcome = EncodeOutcome::NothingToSend;
    return out;
  }
  // Put together in the thread's warm buffer, then copied out once at its
  // exact size: the payload is the record's only allocation of its own
  // (writing through the engine's payload writer would copy it three times
  // more). Writing into memory cannot fail.
  std::string& scratch = recordScratch();
  scratch.clear();
  hecformat::EncodeMessageTwins(m, scratch, exclusions_.For(!m.Metrics.empty()), conf_.UnderscoreTwins);
  out.Record.Payload.assign(scratch);
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  out.Outcome = EncodeOutcome::Encoded;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::hec
