#include "pipeline/output/httpout/esbulk/encoder.h"

#include <algorithm>

#include "pipeline/output/esformat/esformat.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace {

// The bytes a record adds to its message, before a thread has seen one:
// the action line, the time, an event id and the quotes, with room for a
// few fields.
constexpr size_t kFirstExtra = 256;
// Room beyond the estimate, and the largest addition carried over to the
// next record (one whose fields or escapes ran long does not oversize the
// ones after it).
constexpr size_t kExtraSlack = 32;
constexpr size_t kExtraCap = 16 * 1024;

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

httpout::RecordMeta ackMeta(std::string partition, const pipeline::Event& ev) {
  return hec::ackMeta(std::move(partition), ev);
}

Encoder::Encoder(EncoderConfig conf) : conf_(std::move(conf)) {
  if (conf_.DefaultDataStream.find("{{") != std::string::npos) {
    stream_ = std::make_shared<const pipeline::Template>(conf_.DefaultDataStream);
  }
}

Encoded Encoder::Encode(pipeline::Event& ev) const {
  // The default stream's template is compiled once and rendered straight
  // into the event's (empty) index annotation; an annotation of the event's
  // own that holds placeholders goes through the per-thread template cache.
  // A text without placeholders is kept as it is.
  std::string& index = ev.Annotations.Index;
  if (index.empty()) {
    if (stream_) {
      const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
      pipeline::TemplateData data;
      data.Fields = sets;
      data.Annotations = &ev.Annotations;
      data.KeepUnresolved = true;
      stream_->AppendTo(index, data);
    } else {
      index = conf_.DefaultDataStream;
    }
  } else if (index.find("{{") != std::string::npos) {
    const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    index = pipeline::TemplateString(index, sets, nullptr, std::nullopt, ev.Annotations, true);
  }
  std::string stream = ev.Annotations.Index;

  Encoded out;
  if (ev.Dropped()) {
    hec::ackMetaInto(out.Record.Meta, std::move(stream), ev);
    out.Outcome = EncodeOutcome::Skipped;
    return out;
  }
  pipeline::OverrideAnnotationTemplates(ev, false);
  hec::ackMetaInto(out.Record.Meta, std::move(stream), ev);
  out.Record.Meta.Time = ev.Time;
  out.Record.Meta.RawBytes = static_cast<int64_t>(ev.Message.size());
  if (!ev.Metrics.empty()) {
    out.Outcome = EncodeOutcome::Unsupported;
    return out;
  }
  if (blank(ev.Message)) {
    out.Outcome = EncodeOutcome::Skipped;
    return out;
  }
  // Written straight into the payload, sized once from what the thread's
  // previous record added to its message (the fields, the id, the quoting):
  // the lines of one source add about as much each. The payload is the
  // record's only allocation of its own; a record that adds more than the
  // room left grows it once more.
  thread_local size_t extra = kFirstExtra;
  std::string& payload = out.Record.Payload;
  const size_t message = ev.Message.size();
  payload.reserve(message + extra + extra / 8 + kExtraSlack);
  esformat::EncodeEvent(ev, payload);
  extra = std::min(payload.size() - message, kExtraCap);
  // A record far smaller than its room (after one that added much more), or
  // one that grew by doubling, gives the spare back: the memory budget
  // counts payload bytes, not the room they sit in.
  if (payload.capacity() - payload.size() > payload.size() / 4 + 2 * kExtraSlack) payload.shrink_to_fit();
  out.Outcome = EncodeOutcome::Encoded;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk
