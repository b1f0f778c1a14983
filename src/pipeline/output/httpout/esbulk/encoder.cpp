#include "pipeline/output/httpout/esbulk/encoder.h"

#include <algorithm>
#include <variant>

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
  if (conf_.DefaultDataStream.find("{{") == std::string::npos) return;
  stream_ = std::make_shared<const pipeline::Template>(conf_.DefaultDataStream);
  for (std::string_view ref : pipeline::FindTemplateReferences(conf_.DefaultDataStream)) {
    const std::string_view name = ref.substr(2, ref.size() - 4);
    if (name.empty() || name.find("::") != std::string_view::npos || name == "host" || name == "type" ||
        name == "timestamp" || name == "message") {
      baseNames_.clear();
      return;
    }
    baseNames_.emplace_back(name);
  }
}

namespace {

// The thread's last rendering of a default stream that read base fields
// only. The template and the field set are held, so that neither address
// can come back as another object's; a set that has been encoded never
// changes.
struct defaultStreamCache {
  std::shared_ptr<const pipeline::Template> tpl;
  std::shared_ptr<const pipeline::EventFields> base;
  std::string text;
};

defaultStreamCache& streamCache() {
  thread_local defaultStreamCache c;
  return c;
}

}  // namespace

bool Encoder::renderDefault(pipeline::Event& ev, std::string& index) const {
  defaultStreamCache& c = streamCache();
  if (!baseNames_.empty() && ev.BaseFields && c.base == ev.BaseFields && c.tpl == stream_) {
    index.append(c.text);
    return false;
  }
  const pipeline::EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
  pipeline::TemplateData data;
  data.Fields = sets;
  data.Annotations = &ev.Annotations;
  data.KeepUnresolved = true;
  stream_->AppendTo(index, data);
  if (baseNames_.empty() || !ev.BaseFields) return false;
  for (const std::string& name : baseNames_) {
    const pipeline::FieldValue* v = ev.BaseFields->V.get(name);
    if (v == nullptr) return false;
    const bool text = std::holds_alternative<std::string>(*v) ||
                      (std::holds_alternative<pipeline::TextRef>(*v) && std::get<pipeline::TextRef>(*v));
    if (!text) return false;
  }
  return true;
}

void Encoder::keepDefault(const pipeline::Event& ev, std::string_view rendered) const {
  defaultStreamCache& c = streamCache();
  c.tpl = stream_;
  c.base = ev.BaseFields;
  c.text.assign(rendered);
}

Encoded Encoder::Encode(pipeline::Event& ev) const {
  // The default stream's template is compiled once and rendered straight
  // into the event's (empty) index annotation; an annotation of the event's
  // own that holds placeholders goes through the per-thread template cache.
  // A text without placeholders is kept as it is.
  std::string& index = ev.EditAnnotations().Index;
  // A rendering over base fields alone is kept for the next event once
  // those fields are encoded below (from then on they cannot change).
  bool keep = false;
  if (index.empty()) {
    if (stream_) {
      keep = renderDefault(ev, index);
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
  if (keep) keepDefault(ev, out.Record.Meta.Partition);
  extra = std::min(payload.size() - message, kExtraCap);
  // A record far smaller than its room (after one that added much more), or
  // one that grew by doubling, gives the spare back: the memory budget
  // counts payload bytes, not the room they sit in.
  if (payload.capacity() - payload.size() > payload.size() / 4 + 2 * kExtraSlack) payload.shrink_to_fit();
  out.Outcome = EncodeOutcome::Encoded;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk
