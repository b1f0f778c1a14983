// The CRI-O inspection API client, usually over CRI-O's unix socket, as a
// crio::client::Client.
//
//   auto c = http::NewClient("unix:///var/run/crio/crio.sock", 10s);
//   if (!c) return Fail(c.error());
//   auto info = (*c)->GetContainer(id);      // GET /containers/<id>
//   auto up = (*c)->GetInfo();               // GET /info
//
// One request per call through the agent's HTTP client (its retries and
// status checks, nothing more); no retries or status interpretation of its
// own. Safe for concurrent use; connections are reused.
//
// Metrics (process-wide, registered when the program starts):
// "crio_http_client_request_seconds" (op: getcontainer, getinfo) and
// "crio_http_client_request_error" (op, reason: transport when no answer
// came, decode when the body was not the JSON expected). Log lines go to
// the component logger "quorvand/pipeline/input/crio".
#pragma once

#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/crio/client/client.h"

namespace quorvand::pipeline::input::crio::client::http {

// A client of the CRI-O API at url (unix:// for the socket) with that
// request timeout (0: the HTTP client's default). Fails with the URL's
// parse error or the HTTP client's construction error; contacts nothing.
core::Result<std::shared_ptr<Client>> NewClient(std::string_view url, core::Duration timeout);

// The record as a log line writes it: "{name pid image created map[k:v]
// map[k:v] log_path root ip}".
std::string describe(const ContainerInfo& c);

}  // namespace quorvand::pipeline::input::crio::client::http
