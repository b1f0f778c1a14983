// Message: one event prepared for the Splunk HTTP Event Collector, and the
// writer of its one JSON record.
//
// An output fills a Message from an event (texts are views into the event,
// which must outlive the message) and writes it with EncodeMessageTwins:
//
//   hecformat::Message m;
//   m.Event = ev.Message;
//   m.Time = "1700000000.123";
//   m.Index = ev.Annotations.Index;
//   m.Fields = {ev.BaseFields.get(), ev.EventFields.get()};
//   std::string out;
//   hecformat::EncodeMessageTwins(m, out, exclusions.For(!m.Metrics.empty()), /*twins=*/true);
//   // {"event":"...","index":"main","time":"1700000000.123","fields":{...}}
//
// The record has no white space; members come in the order event, index,
// sourcetype, source, time, host, fields, each text member only when not
// empty. Strings use the minimal escaping of core/jsonx (invalid UTF-8
// becomes U+FFFD, U+2028 stays as it is). A batch body is the plain
// concatenation of records.
//
// A Message is a plain value for one call; the encoders are pure functions
// and safe from any thread, as long as the field sets are not changed
// meanwhile (shared sets never are).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/jsonx/string.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"
#include "pipeline/output/hecformat/exclusions.h"

namespace quorvand::pipeline::output::hecformat {

// The two field sets of a record; either may be null.
struct Fields {
  const pipeline::EventFields* Base = nullptr;
  const pipeline::EventFields* Event = nullptr;
};

struct Message {
  // The event text.
  std::string_view Event;
  // The timestamp text, already formatted (a decimal number of seconds).
  std::string Time;
  // Time holds only what AppendTime writes (digits, a point, a minus), so
  // it is copied between its quotes without a look at its bytes.
  bool TimeIsDecimal = false;
  // With TimeDigits 0 to 9 the time is TimeValue instead, written as
  // AppendTime writes it with that many digits after the point, and Time
  // is not read: the usual record's time then costs a comparison with the
  // range of times the thread last wrote, rather than its text's making
  // and comparing. -1: Time holds the text.
  pipeline::Time TimeValue{};
  int TimeDigits = -1;
  std::string_view Host;
  std::string_view Source;
  std::string_view SourceType;
  std::string_view Index;
  std::string_view EventID;
  // KeptMembers' answer for this record's Index, SourceType, Source and
  // Host, taken on this thread while they held these values (0: not
  // taken). The writer then knows its member bytes without comparing the
  // values again; a token that the writer's kept members have moved past
  // only costs that comparison.
  uint64_t MembersToken = 0;
  pipeline::output::hecformat::Fields Fields;
  // The owner of Fields.Base, when the caller has it (else null; ignored
  // unless it holds Fields.Base): the events of a source share their base
  // set, and the thread's writer keeps the set's bytes for the records
  // that follow, holding the set meanwhile.
  const std::shared_ptr<pipeline::EventFields>* BaseOwner = nullptr;
  // Metric values; those that are not finite are never written. A record
  // with values is a metric record.
  std::span<const pipeline::EventMetricValue> Metrics;
  // Backing bytes for an event text made for the record (metric values
  // joined with commas); Event then views it, so such a message is filled
  // in place and never copied.
  std::string EventText;
};

// Appends the record of `m` to `out`. `excluded` is the exclusion set that
// Exclusions::For chose for the record; `twins` writes the underscore
// spelling beside each dotted built-in name (never in metric records).
// Returns the bytes appended; appending cannot fail.
int64_t EncodeMessageTwins(const Message& m, std::string& out, const ExclusionSet& excluded, bool twins);

// Appends the record of `m` to `record` as EncodeMessageTwins does, with
// the thread's buffer `scratch` for the pieces (its contents are replaced;
// room for the escaped event text at its worst lets the escaper work in
// place). Within a source's run of records, whose bytes after the event
// text stay the same (the same annotations and base set, times within one
// unit of the precision, no event set, event ID or metric values), the
// thread keeps those bytes, and the record is its event text between two
// copies, appended at its exact size.
void EncodeRecord(const Message& m, std::string& record, std::string& scratch, const ExclusionSet& excluded,
                  bool twins);

// The same through a writer with Write(std::string_view), which either
// cannot fail (returns void) or returns the bytes written or its error: the
// record is put together in a pooled scratch buffer and written with one
// Write. Returns the writer's error, or nothing.
template <typename W>
std::optional<core::Error> EncodeMessageTwins(const Message& m, W& w, const ExclusionSet& excluded, bool twins) {
  core::jsonx::ScratchBuffer scratch;
  EncodeMessageTwins(m, scratch.str(), excluded, twins);
  if constexpr (std::is_void_v<decltype(w.Write(std::string_view()))>) {
    w.Write(std::string_view(scratch.str()));
  } else {
    auto res = w.Write(std::string_view(scratch.str()));
    if (!res) return res.error();
  }
  return std::nullopt;
}

// The thread's writer keeps the member bytes of the annotation values of
// its last record, which the records of one source share. Nonzero, when
// the Index, Type (the sourcetype), Source and Host of `a` are the same
// bytes as those values: a token of this set of kept values, which no
// other set the thread keeps ever shares. A caller that compares
// annotations before it writes (to skip work of its own for a source's run
// of records) hands the token on in Message::MembersToken, so that the
// values are compared once.
uint64_t KeptMembers(const pipeline::EventAnnotations& a) noexcept;
// The same for the values of a Message (Index, SourceType, Source, Host).
uint64_t KeptMembers(std::string_view index, std::string_view sourceType, std::string_view source,
                     std::string_view host) noexcept;

// Appends the time `t` as seconds since the epoch with `precision` digits
// after the point (0 to 9; values outside are clamped), rounded to nearest
// in decimal from the integer nanoseconds: precision 3 of
// 1700000000.123456789 s gives "1700000000.123", precision 0 gives
// "1700000000" without a point.
void AppendTime(std::string& out, pipeline::Time t, int precision);

// True when v is neither NaN nor an infinity.
bool Finite(double v) noexcept;

}  // namespace quorvand::pipeline::output::hecformat
