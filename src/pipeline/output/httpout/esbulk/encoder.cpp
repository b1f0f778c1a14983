#include "pipeline/output/httpout/esbulk/encoder.h"

#include "pipeline/output/esformat/esformat.h"
#include "pipeline/output/httpout/payload.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace {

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
  if (ev.Annotations.Index.empty()) ev.Annotations.Index = conf_.DefaultDataStream;
  const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
  ev.Annotations.Index =
      pipeline::TemplateString(ev.Annotations.Index, sets, nullptr, std::nullopt, ev.Annotations, true);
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
  // One pointer of capture keeps the callback within std::function's own
  // storage: the payload copy is the only allocation.
  auto payload = httpout::EncodePayload(
      [evp = &ev](httpout::BufferedWriter& w) -> core::Result<void> { return esformat::EncodeEvent(*evp, w); });
  if (!payload) {
    out.Outcome = EncodeOutcome::Failed;
    out.Err = payload.error();
    return out;
  }
  out.Record.Payload = std::move(*payload);
  out.Outcome = EncodeOutcome::Encoded;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk
