#include "pipeline/output/httpout/esbulk/encoder.h"

#include "pipeline/output/esformat/esformat.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace {

// A record's scratch above this size is not kept for the next one.
constexpr size_t kScratchKeepCap = 64 * 1024;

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
  // Put together in the thread's warm buffer, then copied out once at its
  // exact size: the payload is the record's only allocation of its own.
  thread_local std::string scratch;
  scratch.clear();
  esformat::EncodeEvent(ev, scratch);
  out.Record.Payload.assign(scratch);
  if (scratch.capacity() > kScratchKeepCap) std::string().swap(scratch);
  out.Outcome = EncodeOutcome::Encoded;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk
