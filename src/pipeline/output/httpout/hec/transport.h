// The HEC output's transport: posts one batch body to the collector's event
// endpoint and hands the answer (status and at most 4096 bytes of body) to
// the engine. An uncompressed body is sent from the batch's wire records
// (the body the engine hands over is not read: the output sets
// Hooks.PlainFromRecords so that none is put together).
//
//   httpout::Transport t = hec::NewTransport({.Client = client, .Log = log, .Owner = id,
//                                             .PostPath = "/services/collector/event", .Gzip = true});
//
// Requests carry the labels "op" = "post", "owner" and "partition" for the
// client's request observer; status codes are not turned into errors (the
// interpretation reads them). The transport never retries beyond the
// client's own retries. Safe to call from several partitions at once.
#pragma once

#include <memory>
#include <string>

#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::hec {

// The most answer bytes the transport reads.
inline constexpr int64_t kMaxAnswerBytes = 4096;

struct TransportConfig {
  std::shared_ptr<core::httpx::Client> Client;
  core::log::Logger Log;
  // The thread's ID (the "owner" label).
  std::string Owner;
  std::string PostPath;
  // The body is gzip (the engine compressed it): say so in the header.
  bool Gzip = false;
};

httpout::Transport NewTransport(TransportConfig conf);

}  // namespace quorvand::pipeline::output::httpout::hec
