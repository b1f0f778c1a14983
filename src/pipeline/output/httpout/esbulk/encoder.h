// Encoder: turns a pipeline event into the bulk record that the delivery
// engine sends to Elasticsearch, with the metadata the engine needs to
// partition by data stream and to acknowledge the event in source order.
//
//   esbulk::Encoder enc({.DefaultDataStream = "logs-quorvand-{{agent.version}}"});
//   esbulk::Encoded e = enc.Encode(ev);
//   switch (e.Outcome) {
//     case esbulk::EncodeOutcome::Encoded: ...      // e.Record.Payload holds the two lines
//     case esbulk::EncodeOutcome::Skipped: ...      // dropped or blank: metadata only
//     case esbulk::EncodeOutcome::Unsupported: ...  // metric values: metadata only
//     case esbulk::EncodeOutcome::Failed: ...       // e.Err set: metadata only
//   }
//   engine.Publish(ctx, std::move(e.Record));
//
// Every outcome hands back a record whose metadata carries the event's
// acknowledgement, so that it is released in its source order. Encode
// changes the event: the resolved data stream is written into its index
// annotation and its other annotation templates are resolved. An Encoder is
// a plain value: copy it freely, use it from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline {
class Template;
}  // namespace quorvand::pipeline

namespace quorvand::pipeline::output::httpout::esbulk {

struct EncoderConfig {
  // The data stream of an event without index annotation; may hold
  // template placeholders.
  std::string DefaultDataStream;
};

enum class EncodeOutcome : int {
  Encoded = 0,      // the record carries a payload
  Skipped = 1,      // dropped or blank message: nothing to send
  Unsupported = 2,  // metric values, which this output does not deliver
  Failed = 3,       // the record could not be written; Err set
};

struct Encoded {
  httpout::Record Record;
  EncodeOutcome Outcome = EncodeOutcome::Skipped;
  std::optional<core::Error> Err;
};

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(EncoderConfig conf);

  const EncoderConfig& Config() const noexcept { return conf_; }

  // The engine record of `ev`; its partition is the resolved data stream,
  // placeholders that cannot be resolved kept as written.
  Encoded Encode(pipeline::Event& ev) const;

 private:
  EncoderConfig conf_;
  // The default stream of `ev`, rendered or, when the thread rendered it
  // last from the same base fields, copied; appended to `index`. True
  // when the rendering may be kept once the base fields are encoded.
  bool renderDefault(pipeline::Event& ev, std::string& index) const;
  // Keeps `rendered`, the default stream over `ev`'s base fields, for the
  // thread's next event.
  void keepDefault(const pipeline::Event& ev, std::string_view rendered) const;

  // DefaultDataStream compiled once when it holds placeholders (shared by
  // copies: a Template is immutable); null otherwise.
  std::shared_ptr<const pipeline::Template> stream_;
  // The field names of stream_ when every placeholder is a plain field
  // (no function, no host, type, time or message), else empty: then a
  // rendering reads the base fields alone whenever they hold every name
  // as text, since they are searched first.
  std::vector<std::string> baseNames_;
};

// The record metadata of `ev` for partition `partition`: acknowledgement
// key and source, joined sources and the callback (absent when the event
// has nothing to acknowledge). Time and RawBytes stay zero.
//
// The identities are those of the HEC records (hec::ackMeta): an event
// with a callback gets an AckID of its own, kept in its source's order, and
// no identity costs an allocation of its own.
httpout::RecordMeta ackMeta(std::string partition, const pipeline::Event& ev);

}  // namespace quorvand::pipeline::output::httpout::esbulk
