// The Elasticsearch engine output's transport: posts one batch body to
// "/<data stream>/_bulk" (the stream escaped as one path segment) and hands
// the answer, read up to responseBodyBound, to the engine.
//
//   httpout::Transport t = esbulk::NewTransport({.Log = log, .Client = client,
//                                                .Gzip = true, .Owner = "thread=0 "});
//
// Requests carry the labels "op" = "post", "datastream" and "owner" for the
// client's request hook; the client makes a single attempt and returns any
// status (the interpretation judges it). Safe to call from several
// partitions at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::esbulk {

struct TransportConfig {
  core::log::Logger Log;
  std::shared_ptr<core::httpx::Client> Client;
  // The body is gzip (the engine's level is not 0).
  bool Gzip = false;
  // The thread's ID.
  std::string Owner;
};

// The most answer bytes read for a batch: 4096 per record, twice the
// payload and 64 KiB, so that an answer of any size cannot exhaust memory
// while every item of a real answer fits.
int64_t responseBodyBound(int64_t payloadBytes, int64_t records);

httpout::Transport NewTransport(TransportConfig conf);

}  // namespace quorvand::pipeline::output::httpout::esbulk
