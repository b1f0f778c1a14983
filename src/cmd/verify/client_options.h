// The HTTP client settings that the Splunk and Elasticsearch checks of the
// verify report share: the output's own TLS files, proxy, request timeout
// and idle timeout, over one address used as the base of every request.
#pragma once

#include <vector>

#include "core/httpx/client.h"

namespace quorvand::cmd::verify {

// What a check of an output with insecure = true says in place of "OK" and
// "verified": it reached the server, but nothing proves which server.
inline constexpr const char* kUnverifiedOK =
    "answered WITHOUT certificate verification (insecure = true: neither the certificate chain nor the host name "
    "was checked)";
inline constexpr const char* kUnverifiedLog = "checked without certificate verification (insecure = true)";

// The output's TLS files and switch; versions and the handshake check are
// the caller's.
template <typename Section>
core::httpx::TLSConfiguration outputTLS(const Section& s) {
  core::httpx::TLSConfiguration tls;
  tls.CAPath = s.CAPath.value_or("");
  tls.CAName = s.CAName.value_or("");
  tls.ClientCertPath = s.ClientCertPath.value_or("");
  tls.ClientKeyPath = s.ClientKeyPath.value_or("");
  tls.Insecure = s.Insecure.value_or(false);
  return tls;
}

// Headers, base address and TLS, then the proxy, the request timeout and
// an idle timeout of ten times the flush frequency where the section sets
// them.
template <typename Section>
std::vector<core::httpx::Option> outputClientOptions(const Section& s, const core::httpx::URL& base,
                                                     core::httpx::Header headers,
                                                     core::httpx::TLSConfiguration tls) {
  std::vector<core::httpx::Option> options{core::httpx::WithHeaders(std::move(headers)),
                                           core::httpx::WithURL(base), core::httpx::WithURLAsBase(),
                                           core::httpx::WithTLS(std::move(tls))};
  if (s.ProxyURL) options.push_back(core::httpx::WithProxyURL(*s.ProxyURL));
  if (s.ProxyBasicAuth) options.push_back(core::httpx::WithProxyBasicAuth(*s.ProxyBasicAuth));
  if (s.Timeout) options.push_back(core::httpx::WithTimeout(*s.Timeout));
  if (s.Frequency) options.push_back(core::httpx::WithIdleConnTimeout(10 * *s.Frequency));
  return options;
}

}  // namespace quorvand::cmd::verify
