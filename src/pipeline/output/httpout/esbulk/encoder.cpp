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

Encoded Encoder::Encode(pipeline::Event& ev) const {
  // The stream's template is rendered straight from the configured default
  // (a template reads no index annotation), and a text without placeholders
  // is kept as it is: no copy of a text about to be replaced.
  const std::string& tmpl = ev.Annotations.Index.empty() ? conf_.DefaultDataStream : ev.Annotations.Index;
  if (tmpl.find("{{") != std::string::npos) {
    const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    ev.Annotations.Index = pipeline::TemplateString(tmpl, sets, nullptr, std::nullopt, ev.Annotations, true);
  } else if (ev.Annotations.Index.empty()) {
    ev.Annotations.Index = conf_.DefaultDataStream;
  }
  std::string stream = ev.Annotations.Index;

  Encoded out;
  if (ev.Dropped()) {
    out.Record.Meta = ackMeta(std::move(stream), ev);
    out.Outcome = EncodeOutcome::Skipped;
    return out;
  }
  pipeline::OverrideAnnotationTemplates(ev, false);
  out.Record.Meta = ackMeta(std::move(stream), ev);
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
