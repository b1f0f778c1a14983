// The secret values that one request carried (its credential headers, the
// Base64 of its basic and proxy credentials, the values of configured
// secret headers and the values of its URL's query), kept with its answer so
// that whatever logs the answer (an excerpt at WARN, a body dump at TRACE,
// an error built from the body) can take them out first: a peer or a proxy
// whose error page echoes the request would otherwise put them in the log.
//
//   Secrets s;
//   s.AddCredential("Splunk 1234-abcd");   // the whole value and "1234-abcd"
//   log.Warn().Printf("body={}", s.Redact(body));
//
// Filled by the client for every request (RequestSecretsOf); immutable
// once handed out, so safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::core::httpx {

class ClientResponse;

class Secrets {
 public:
  // What a secret value is replaced with.
  static constexpr std::string_view kMarker = "REDACTED";

  // Adds one value; an empty one is ignored.
  void Add(std::string_view value);
  // A credential header's value: the whole value and, after a scheme
  // ("Splunk", "Basic", "Bearer", "ApiKey"), the credential alone.
  void AddCredential(std::string_view headerValue);
  // Every value of a raw query ("a=1&b=x%20y"), as written and unescaped.
  void AddQueryValues(std::string_view rawQuery);

  // text with every occurrence of every value replaced by kMarker (longer
  // values first, so that a value that contains another goes whole).
  std::string Redact(std::string_view text) const;
  bool Empty() const { return values_.empty(); }

 private:
  std::vector<std::string> values_;
};

// The secrets of the request that a response of the client answers; null
// for a response that did not come from the client (a test's own).
std::shared_ptr<const Secrets> RequestSecretsOf(const ClientResponse& r);

}  // namespace quorvand::core::httpx
