// Record: one encoded record as an HTTP output hands it to the delivery
// engine, with the metadata that the partitions, the acknowledgement order
// and the batches read.
//
//   httpout::Record r;
//   r.Payload = std::move(encoded);         // empty: acknowledgement only
//   r.Meta.Partition = index;               // records of one key batch together
//   r.Meta.AckID = std::string(ev.AckKey());
//   r.Meta.Source = ...;                    // whose order the ack keeps
//   r.Meta.JoinedSources = ev.JoinedAckSources();
//   r.Meta.Ack = ev.GetAckFunc();           // runs once the record settled
//   engine.Publish(ctx, std::move(r));
//
// A record with an empty payload (a cohort record) sends nothing: it is
// batched and acknowledged in order only. Records are plain values; the
// engine copies nothing after Publish and shares them between the batches
// derived from one sealed batch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace quorvand::pipeline::output::httpout {

struct ackRun;
class ackOrder;

// Metadata of one record. Fill the public fields; the engine sets the rest.
class RecordMeta {
 public:
  // Partition key: records with equal keys share a partition. The empty key
  // is a partition of its own that is never retired.
  std::string Partition;
  // Acknowledgement identity. Records of one non-empty identity share one
  // callback (the one given last wins); an empty identity takes no part in
  // the source order.
  std::string AckID;
  // The source whose order this record's acknowledgement keeps (AckID when
  // empty).
  std::string Source;
  // Further sources whose order the acknowledgement also keeps.
  std::vector<std::string> JoinedSources;
  // The acknowledgement callback; may be empty.
  std::function<void()> Ack;
  // Event time; the epoch (zero) when the event has none.
  core::WallTime Time{};
  // The event's size before encoding, summed for the outputs' metrics.
  int64_t RawBytes = 0;

 private:
  friend class ackOrder;
  // The record's place in the acknowledgement order; set on admission.
  ackRun* run = nullptr;
};

struct Record {
  std::string Payload;
  RecordMeta Meta;
};

// A record's new payload for a resend (position among a batch's wire
// records).
struct Replacement {
  int Index = 0;
  std::string Payload;
};

}  // namespace quorvand::pipeline::output::httpout
