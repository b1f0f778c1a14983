// Test helpers of core/kubernetes/api: an HTTP client pointed at the
// loopback API server with its CA and token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/httpx/client.h"
#include "tests/support/kubeapi/kubeapi.h"

namespace quorvand::core::kubernetes::api::testing {

inline std::unique_ptr<httpx::Client> ClientFor(const testsupport::kubeapi::FakeAPIServer& api,
                                                std::vector<httpx::Option> extra = {}) {
  httpx::TLSConfiguration tls;
  tls.CAPath = api.CAFile();
  httpx::Header h;
  h.Set("Authorization", "Bearer " + api.Token());
  std::vector<httpx::Option> opts = {httpx::WithURL(httpx::ParseURL(api.URL()).value()), httpx::WithTLS(tls),
                                     httpx::WithHeaders(h)};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto c = httpx::New(opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

// A GET of path through the client, answered with any status.
inline Result<std::unique_ptr<httpx::ClientResponse>> Get(httpx::Client& c, const std::string& path,
                                                          std::map<std::string, std::string> labels = {}) {
  httpx::ClientRequest req;
  req.Method = "GET";
  req.URL = httpx::ParseURL(path).value();
  req.Labels = std::move(labels);
  return c.Do(std::move(req));
}

}  // namespace quorvand::core::kubernetes::api::testing
