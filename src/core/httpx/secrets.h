// The secret values that one request carried (its credential headers, the
// Base64 of its basic and proxy credentials, the password inside a basic
// credential, the values of configured secret headers and the values of its
// URL's query), kept with its answer so that whatever logs the answer (an
// excerpt at WARN, a body dump at TRACE, an error built from the body) can
// take them out first: a peer or a proxy whose error page echoes the request
// would otherwise put them in the log.
//
//   Secrets s;
//   s.AddCredential("Splunk 1234-abcd");   // the whole value and "1234-abcd"
//   log.Warn().Printf("body={}", s.Redact(body));
//
// A value of kMinAnywhere bytes or more is found wherever it stands, as
// written or as a peer escapes it in JSON ("\/", "\u0041"), in HTML
// ("&amp;", "&#x2F;") or in a URL ("%2B", "%2b"), mixed as they come. A
// shorter value ("1", "abc") would match ordinary text and hide the error
// itself: it is replaced only where it stands as a value, after "key=" or
// as the whole value of a header line ("Name: value").
//
// Redaction is a pass over the text, and one more over each layer of
// escapes it holds (up to four: a JSON string inside a JSON string inside a
// page), whatever the number of values and matches. Filled by the client
// for every request (RequestSecretsOf) and shared between the requests
// that carry the same values (RecentSecrets); the Add calls come first,
// then the object is handed out and only read: the matcher is built once,
// by the first Redact, and is safe to share between threads from then on.
// Its memory is a few tens of bytes a byte of the values and of the forms
// they take with their own escapes undone.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::core::httpx {

class ClientResponse;

class Secrets {
 public:
  // What a secret value is replaced with.
  static constexpr std::string_view kMarker = "REDACTED";
  // The shortest value replaced wherever it stands, escaped forms included,
  // and the shortest piece of one that a cut excerpt ends with and that is
  // replaced (RedactExcerpt).
  static constexpr size_t kMinAnywhere = 8;

  Secrets();
  ~Secrets();
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // Adds one value; an empty one is ignored. Must not be called once
  // Redact has been.
  void Add(std::string_view value);
  // A credential header's value: the whole value and, after a scheme
  // ("Splunk", "Basic", "Bearer", "ApiKey"), the credential alone; for
  // "Basic", the password its Base64 holds too, for "ApiKey" the "id:key"
  // it holds and the key.
  void AddCredential(std::string_view headerValue);
  // Every value of a raw query ("a=1&b=x%20y"), as written and unescaped.
  void AddQueryValues(std::string_view rawQuery);

  // text with every occurrence of every value replaced by kMarker;
  // overlapping occurrences go as one.
  std::string Redact(std::string_view text) const;
  // The same for an excerpt that a read bound cut at its end: a value whose
  // first kMinAnywhere bytes or more end the excerpt is replaced too.
  std::string RedactExcerpt(std::string_view excerpt) const;
  bool Empty() const { return values_.empty(); }
  // Whether other holds the same values, added in the same order.
  bool SameValues(const Secrets& other) const;

 private:
  struct automaton;
  std::string redact(std::string_view text, bool cut) const;
  const automaton& matcher() const;

  std::vector<std::string> values_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<const automaton> automaton_;
};

// The secret sets of the last few requests of one client, so that requests
// that carry the same values (every request of an output, until a reload
// changes them) share one Secrets and its matcher is built once. Safe from
// any thread.
class RecentSecrets {
 public:
  // The Secrets kept with the same values as s, or s, kept from now on.
  std::shared_ptr<const Secrets> Share(std::shared_ptr<const Secrets> s);

 private:
  static constexpr size_t kKept = 8;
  std::mutex mu_;
  std::deque<std::shared_ptr<const Secrets>> recent_;
};

// The secrets of the request that a response of the client answers; null
// for a response that did not come from the client (a test's own).
std::shared_ptr<const Secrets> RequestSecretsOf(const ClientResponse& r);

}  // namespace quorvand::core::httpx
