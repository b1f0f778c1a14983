// Encoder: turns a pipeline event into the HTTP Event Collector record that
// the delivery engine sends, with the metadata the engine needs to
// acknowledge the event in source order.
//
//   hec::Encoder enc(conf);                 // once per output; then read-only
//   hec::Encoded e = enc.Encode(ev);
//   switch (e.Outcome) {
//     case hec::EncodeOutcome::Encoded: ...        // e.Record.Payload holds the record
//     case hec::EncodeOutcome::IndexMissing: ...   // count it; hand over the metadata
//     case hec::EncodeOutcome::Failed: ...         // log e.Err; hand over the metadata
//     case hec::EncodeOutcome::NothingToSend: ...  // hand over the metadata
//   }
//   engine.Publish(ctx, std::move(e.Record));
//
// Every outcome hands back a record: without payload it only carries the
// event's acknowledgement, which the engine releases in order. Encode changes
// the event (expanded annotation templates, a message cut to the length
// limit with its "truncated" tag). An Encoder is a plain value: copy it
// freely, use it from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/event.h"
#include "pipeline/output/hecformat/exclusions.h"
#include "pipeline/output/hecformat/message.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline::output::httpout::hec {

// The record settings of an output ([output.splunk]).
struct EncoderConfig {
  // Events without an index annotation are not sent ("requireExplicitIndex").
  bool RequireExplicitIndex = false;
  // Byte limit of the event text; absent, 0 or negative: none
  // ("maximumMessageLength").
  std::optional<int64_t> MaximumMessageLength;
  // Adds "event_id" to "fields" ("includeEventID").
  bool IncludeEventID = false;
  // Digits after the point of "time" ("timestampPrecision", 0 to 9).
  int TimestampPrecision = 3;
  // Field names to leave out ("excludeFields.<name>").
  pipeline::NameFlags ExcludeFields;
  // Writes the underscore spelling beside dotted built-in names
  // ("duplicateFieldsWithUnderscore").
  bool UnderscoreTwins = false;
  // One engine partition per (expanded) index.
  bool PartitionByIndex = false;
};

enum class EncodeOutcome : int {
  Encoded = 0,        // a record with bytes
  NothingToSend = 1,  // dropped or blank: metadata only
  IndexMissing = 2,   // RequireExplicitIndex and no index: metadata only
  Failed = 3,         // the record could not be written: metadata only, Err set
};

struct Encoded {
  httpout::Record Record;
  EncodeOutcome Outcome = EncodeOutcome::NothingToSend;
  std::optional<core::Error> Err;
};

class Encoder {
 public:
  Encoder() : Encoder(EncoderConfig{}) {}
  explicit Encoder(EncoderConfig conf);

  const EncoderConfig& Config() const noexcept { return conf_; }

  // The engine record of `ev`.
  Encoded Encode(pipeline::Event& ev) const;
  // The same into `rec`, a record as default-constructed (the caller's, so
  // that no result is built around it and moved out per event): returns the
  // outcome, never Failed. With takeAck the record takes the event's
  // acknowledgement over (Event::TakeAckFunc), for a caller about to
  // release the event: the event acknowledges and refuses nothing
  // afterwards, the record's callback (an AckCallback) does.
  EncodeOutcome EncodeInto(pipeline::Event& ev, httpout::Record& rec, bool takeAck = false) const;

  // Fills `m` with the record of `ev` (views into the event and into `m`'s
  // own storage: keep both, do not copy `m`); false when the event has
  // nothing to send (a blank message, metric values that are all NaN or
  // infinite).
  bool buildMessage(pipeline::Event& ev, hecformat::Message& m) const;

 private:
  // buildMessage's work, inlined into Encode: the call and its saving of
  // registers cost a record as much as the filling.
  [[gnu::always_inline]] inline bool fill(pipeline::Event& ev, hecformat::Message& m) const;

  EncoderConfig conf_;
  hecformat::Exclusions exclusions_;
};

// The record metadata of `ev` for partition `partition`: acknowledgement
// key and source, joined sources and the acknowledgement callback (absent
// when the event has nothing to acknowledge). Time and RawBytes stay zero.
//
// The engine keeps one callback per AckID in a batch (the one added last),
// while a file reader's position passes only lines acknowledged themselves:
// an event with a callback therefore gets an AckID of its own (a mark byte
// and a process-wide sequence number), and its source (its acknowledgement
// source, else its key) keeps it in its source's order. A key or source
// longer than a std::string holds without allocating is named by a mark
// byte and its 64-bit hash, in Source, JoinedSources and the AckID of a
// record without callback alike, so that one source has one name in the
// engine and no identity costs an allocation per record.
httpout::RecordMeta ackMeta(std::string partition, const pipeline::Event& ev);
// The same, written into `meta` (whose other fields stay as they are).
void ackMetaInto(httpout::RecordMeta& meta, std::string partition, const pipeline::Event& ev);

}  // namespace quorvand::pipeline::output::httpout::hec
