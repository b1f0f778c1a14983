// Request and Response: one HTTP request as the client's transport sends it,
// and the answer as the transport received it.
//
// Callers meet them in three places: a before-send hook may change a
// Request before it goes out (WithBeforeSend), a ClientRequest may carry a
// prepared Request as its `Raw`, and ClientResponse::Raw() hands back the
// Response for its status and headers. Values, for one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/httpx/body.h"
#include "core/httpx/header.h"
#include "core/httpx/url.h"

namespace quorvand::core::httpx {

struct Request {
  std::string Method = "GET";
  httpx::URL URL;
  Header Headers;
  // The body, or none. The transport reads it from its current position.
  std::shared_ptr<Reader> Body;
  // The declared length of the body; -1 sends it in chunks.
  int64_t ContentLength = -1;
  core::Context Context;
};

struct Response {
  int StatusCode = 0;
  // The status line without the protocol: "404 Not Found".
  std::string Status;
  std::string Proto = "HTTP/1.1";
  Header Headers;
  // The declared length of the body; -1 when not declared.
  int64_t ContentLength = -1;
  // The body stream; empty data for an answer without a body. Never null
  // for a response handed out by the client.
  std::shared_ptr<ReadCloser> Body;
};

}  // namespace quorvand::core::httpx
