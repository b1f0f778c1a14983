// The headers an Elasticsearch section configures ("headers." keys), as
// every client made for that section sends them: the output's own and the
// verify command's check, so both show and hide the same values.
//
//   auto h = elasticsearch::ConfiguredHeadersOf(s.Headers);
//   if (!h) return h.error();            // a value that would split the request
//   options.push_back(httpx::WithHeaders(h->Headers));
//   options.push_back(httpx::WithSecretHeaders(h->SecretNames));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/httpx/header.h"

namespace quorvand::pipeline::output::elasticsearch {

struct ConfiguredHeaders {
  // Each configured header under its canonical name.
  core::httpx::Header Headers;
  // Every configured name: such headers often carry a key (X-Api-Key), so
  // request traces show their values by length only and logged answers
  // lose them.
  std::vector<std::string> SecretNames;
};

// The headers of `configured` (name -> value). Fails with the header check's
// error when a name or value holds what would split the request on the wire
// (CR or LF); nothing else is refused.
core::Result<ConfiguredHeaders> ConfiguredHeadersOf(const std::map<std::string, std::string>& configured);

}  // namespace quorvand::pipeline::output::elasticsearch
