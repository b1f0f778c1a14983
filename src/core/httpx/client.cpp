/*
 * Sends HTTP requests with retries, failover between several URLs, redirects and logs that mask
 * credentials. New applies the options to a Config, fills in defaults and builds the transport,
 * which the client shuts down when it is destroyed. Do loops over attempts: each one resolves the
 * URL, builds the request, merges headers, compresses the body if asked and calls send, which
 * follows redirects within that attempt. A transport failure or a 5xx answer can move the client
 * to its next URL through onFailure and is retried while the budget lasts; other statuses outside
 * 2xx end the call at once. mu_ guards the current URL, its index, the failover count and the
 * request hook, while the rest of the config stays as New left it.
 */
#include "core/httpx/client.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "core/httpx/certificate_error.h"
#include "core/httpx/conn_deadline.h"
#include "core/httpx/header_check.h"
#include "core/httpx/response_impl.h"
#include "core/httpx/secrets.h"
#include "core/httpx/sensitive_headers.h"
#include "core/httpx/transport.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"

namespace quorvand::core::httpx {

const Error ErrCertificateVerification = Error::Sentinel("the peer's certificate could not be verified");
// Its message is also the start of the text that refuse() builds in send, so a change here shows
// in those errors too.
const Error ErrRedirectRefused = Error::Sentinel("refusing to follow a redirect on a request carrying a credential");
const Error ErrNoClientTimeoutUncancellable =
    Error::Sentinel("httpx: NoClientTimeout requires a Context that can be cancelled");

namespace {

using namespace std::chrono_literals;

log::Logger& logger() {
  static auto& l = log::ForPackage();
  return l;
}

// Measured from the start of one attempt to the start of the next, so an attempt that took longer
// than this is followed at once.
constexpr Duration kRetrySpacing = 100ms;
// The error text in send spells this number out, so the two have to change together.
constexpr int kMaxRedirects = 10;

// Process-wide flags: each warning appears once however many clients are made.
std::once_flag socks_cap_warned;
std::once_flag unix_proxy_warned;

// The mark of a failed certificate check; the message stays the failure's.
struct certificateFailure {};
// Keeps the message and wraps both the failure and the sentinel, so Is finds
// ErrCertificateVerification as well as whatever the failure already matched.
Error markCertificate(const Error& err) {
  return Error::WithDetail(err.Message(), certificateFailure{}, {err, ErrCertificateVerification});
}

// EVP_EncodeBlock ends its output with a NUL that it does not count, hence the extra byte. Five
// input bytes need 4 * 2 + 1 = 9 bytes of room; the call returns 8 and the resize drops the NUL.
std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string basicAuth(std::string_view user, std::string_view pass) {
  return "Basic " + base64(std::string(user) + ":" + std::string(pass));
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The method is written into the request line, so an empty one, or one with a space, a control
// byte, a separator or a byte from 0x7f up, is refused before it can break that line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Adds the values of src under their canonical names where dst has no
// non-empty first value of that name.
void mergeHeaders(Header& dst, const Header& src) {
  for (const auto& [name, values] : src) {
    std::string canon = CanonicalHeaderKey(name);
    // Asked once per name, before its values go in, so a name with several values gets them all
    // and is not cut off after the first.
    if (!dst.Get(canon).empty()) continue;
    for (const auto& v : values) dst.Add(canon, v);
  }
}

// The port a URL dials, with the scheme's default.
std::string effectivePort(const URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return "";
}

// The port is compared after defaults, so https on host H without a port equals https on h with
// port 443. The same host under http is another origin, because the scheme differs.
bool sameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && lower(a.Hostname()) == lower(b.Hostname()) && effectivePort(a) == effectivePort(b);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool abs = !in.empty() && in[0] == '/';
  size_t i = abs ? 1 : 0;
  bool trailing = false;
  // The bound is inclusive so that a final slash yields an empty last segment, which keeps the
  // slash: "/a/" becomes "a" and "" and is joined to "/a/" again.
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // With nothing left to drop, ".." is ignored, so a path cannot climb above its root.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = abs ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r.push_back('/');
    r += out[k];
  }
  // A path that ends in a dot segment names a directory: "/a/b/.." leaves "a" and gets its slash
  // here, giving "/a/". For "/a/.." the result is already "/" and stays as it is.
  if (trailing && (r.empty() || r.back() != '/')) r.push_back('/');
  return r;
}

// The reference ref resolved against base (a redirect's Location).
URL resolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  // A reference with a scheme, host or user of its own takes nothing from the base but a missing
  // scheme; in particular the base's user is not carried over.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    if (u.scheme.empty()) u.scheme = base.scheme;
    if (u.opaque.empty()) (void)u.SetPath(removeDotSegments(ref.EscapedPath()));
    return u;
  }
  u.scheme = base.scheme;
  u.user = base.user;
  u.host = base.host;
  if (!ref.opaque.empty()) return u;
  // An empty path means the same document: the base's path stays, and its query too unless the
  // reference brings one, even an empty one marked by force_query.
  if (ref.path.empty() && ref.raw_path.empty()) {
    u.path = base.path;
    u.raw_path = base.raw_path;
    if (ref.raw_query.empty() && !ref.force_query) u.raw_query = base.raw_query;
    return u;
  }
  std::string full;
  std::string rp = ref.EscapedPath();
  if (!rp.empty() && rp[0] == '/') {
    full = rp;
  } else {
    std::string bp = base.EscapedPath();
    size_t slash = bp.rfind('/');
    // Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c". A base without a
    // path gives "c", which the next line turns into "/c".
    full = (slash == std::string::npos ? std::string() : bp.substr(0, slash + 1)) + rp;
    if (full.empty() || full[0] != '/') full = "/" + full;
  }
  (void)u.SetPath(removeDotSegments(full));
  return u;
}

// Gives the wait a Retry-After value asks for, as a count of seconds or a date, and nothing when
// the value is empty, unreadable, negative or a date that is not in the future.
std::optional<Duration> parseRetryAfter(std::string_view v, WallTime now) {
  if (v.empty()) return std::nullopt;
  {
    std::string_view d = v;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    // Eighteen digits fit in 64 bits, so stoll cannot throw. Longer numbers fall through to the
    // date layouts, match none and give no wait.
    bool digits = !d.empty() && d.size() <= 18;
    for (char c : d)
      if (c < '0' || c > '9') digits = false;
    if (digits) {
      int64_t n = std::stoll(std::string(d));
      // "-5" gives no wait, whereas "-0" counts as zero and gives a wait of no length.
      if (neg && n != 0) return std::nullopt;
      // Tested before the conversion, because a count of many digits would overflow once turned
      // into nanoseconds.
      if (n > 30) return kRetryAfterCap;
      return std::chrono::seconds(n);
    }
  }
  static const timefmt::Layout kIMF("Mon, 02 Jan 2006 15:04:05 GMT");
  static const timefmt::Layout kRFC850("Monday, 02-Jan-06 15:04:05 GMT");
  static const timefmt::Layout kANSIC("Mon Jan _2 15:04:05 2006");
  for (const timefmt::Layout* l : {&kIMF, &kRFC850, &kANSIC}) {
    auto m = l->ParseInLocation(v, timefmt::UTC());
    if (!m) continue;
    auto when = std::chrono::time_point_cast<std::chrono::nanoseconds>(m->ToTime());
    Duration wait = when - std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    if (wait <= Duration::zero()) return std::nullopt;
    return std::min(wait, kRetryAfterCap);
  }
  return std::nullopt;
}

// Builds a socket path from a unix URL, whose first element may have been parsed as the host: host
// "run" and path "/a.sock" give "run/a.sock", while an empty host leaves an absolute path alone.
std::string joinPath(const std::string& host, const std::string& path) {
  if (host.empty()) return path;
  if (path.empty()) return host;
  if (host.back() == '/' || path.front() == '/') return host + path;
  return host + "/" + path;
}

class clientImpl final : public Client {
 public:
  clientImpl(Config cfg, std::shared_ptr<Transport> transport, std::optional<URL> current, size_t index,
             std::vector<std::string> proxySecrets)
      : cfg_(std::move(cfg)),
        transport_(std::move(transport)),
        current_(std::move(current)),
        index_(index),
        proxySecrets_(std::move(proxySecrets)) {}
  ~clientImpl() override { transport_->Shutdown(); }

  Result<std::unique_ptr<ClientResponse>> Do(ClientRequest req) override;
  std::optional<URL> ResolveURL(const std::optional<URL>& u) override {
    std::shared_lock lock(mu_);
    return resolve(u);
  }
  // Affects calls to Do that start later; a running call keeps the hook it copied at its start.
  void SetOnRequest(OnRequestFunc hook) override {
    std::unique_lock lock(mu_);
    cfg_.OnRequest = std::move(hook);
  }
  const Config& config() const { return cfg_; }

 private:
  // Neither resolve nor underURL locks: both read current_ and expect the caller to hold mu_.
  // Locking again inside them would be undefined, since a shared_mutex is not recursive.
  std::optional<URL> resolve(const std::optional<URL>& u) const;
  std::optional<URL> underURL(const std::optional<URL>& u) const;
  void onFailure(uint64_t seen, bool close_idle);
  Result<Request> buildHTTPRequest(const ClientRequest& req, const std::string& method, const URL& url);
  Result<Response> send(Request& req, Duration timeout, const TransferEvents* events, RoundTripFailure* failure);
  void dumpRequestIfTrace(const Request& req) const;
  std::shared_ptr<const Secrets> secretsOf(const Request& req) const;

  Config cfg_;
  std::shared_ptr<Transport> transport_;
  mutable std::shared_mutex mu_;
  std::optional<URL> current_;
  size_t index_ = 0;
  // Counts the moves between URLs. An attempt notes the value when it picks its URL, and onFailure
  // acts only if it is unchanged, so many requests failing together on one URL move the client a
  // single step.
  uint64_t failover_ = 0;
  // Used by onFailure under the exclusive lock, as drawing a number changes the generator.
  std::mt19937_64 rng_{std::random_device{}()};
  // The proxy's credentials as a basic authorization value.
  const std::vector<std::string> proxySecrets_;
  // The secret sets of the last requests, whose matchers are built once.
  mutable RecentSecrets recentSecrets_;
};

// Puts a request URL that has only a path or query beneath the current URL. One with its own
// scheme, host or opaque part passes through unchanged, as does any URL when the base is opaque or
// a unix socket.
std::optional<URL> clientImpl::underURL(const std::optional<URL>& u) const {
  if (!u || !current_) return u;
  const URL& base = *current_;
  if (!u->scheme.empty() || !u->host.empty() || !u->opaque.empty()) return u;
  if (!base.opaque.empty() || base.scheme == "unix") return u;
  URL r = base;
  if (base.path.empty()) {
    r.path = u->path;
    r.raw_path = u->raw_path;
  } else {
    // The join works on the escaped forms and leaves one slash between them: "/api/" and "/v1"
    // give "/api/v1". An empty request path still adds the slash, so "/api" becomes "/api/".
    std::string bp = base.EscapedPath();
    if (!bp.empty() && bp.back() == '/') bp.pop_back();
    std::string rp = u->EscapedPath();
    if (!rp.empty() && rp.front() == '/') rp.erase(0, 1);
    std::string escaped = bp + "/" + rp;
    auto un = PathUnescape(escaped);
    if (!un) return u;
    r.path = *un;
    URL probe;
    probe.path = *un;
    // The raw form is kept only where escaping the decoded path would not reproduce it. "/a%2Fb"
    // decodes to "/a/b", which escapes to "/a/b", so the raw form is needed to keep the %2F.
    r.raw_path = probe.EscapedPath() != escaped ? escaped : "";
  }
  if (!u->raw_query.empty()) {
    // The base's parameters come first: "a=1" and "b=2" give "a=1&b=2".
    r.raw_query = base.raw_query.empty() ? u->raw_query : base.raw_query + "&" + u->raw_query;
    r.force_query = false;
  } else if (u->force_query) {
    r.force_query = base.raw_query.empty();
  }
  r.fragment = base.fragment;
  r.raw_fragment = base.raw_fragment;
  return r;
}

std::optional<URL> clientImpl::resolve(const std::optional<URL>& in) const {
  std::optional<URL> u = cfg_.URLAsBase ? underURL(in) : in;
  std::optional<URL> r;
  if (!u) {
    // May be empty when no URL was configured; Do reports that as "url is not set".
    r = current_;
  } else if (u->scheme.empty()) {
    URL c = *u;
    if (current_) {
      c.scheme = current_->scheme;
      // The current URL's user is lent only together with its host. A request that names another
      // host without a scheme gets the scheme and no credentials.
      if (c.host.empty()) {
        c.host = current_->host;
        if (!c.user) c.user = current_->user;
      }
    }
    r = c;
  } else {
    r = u;
  }
  // The transport learnt the socket's path in New, so the request itself is plain HTTP with a
  // fixed host name.
  if (r && r->scheme == "unix") {
    r->scheme = "http";
    r->host = "socket";
  }
  return r;
}

// Moves to another URL after a failure. seen is the failover count from the time the failed
// attempt picked its URL; close_idle also drops the pooled connections, which Do asks for when no
// answer came at all.
void clientImpl::onFailure(uint64_t seen, bool close_idle) {
  std::vector<URL>& urls = cfg_.MultiURL;
  if (urls.size() <= 1) return;
  std::unique_lock lock(mu_);
  // Comes before the count is compared, so idle connections are closed even if another request has
  // already moved the client on.
  if (close_idle) transport_->CloseIdleConnections();
  if (failover_ != seen) return;
  size_t n = urls.size();
  size_t next;
  if (cfg_.Selection == kURLSelectionRandom) {
    size_t r = std::uniform_int_distribution<size_t>(0, n - 2)(rng_);
    // Picks evenly among the other URLs by skipping the current index: with three URLs and index_
    // 1, a draw of 0 stays 0 and a draw of 1 becomes 2.
    next = r < index_ ? r : r + 1;
  } else {
    next = (index_ + 1) % n;
  }
  ++failover_;
  index_ = next;
  current_ = urls[next];
  logger().Debug().Printf("using {}", URLForLog(&*current_));
}

Result<Request> clientImpl::buildHTTPRequest(const ClientRequest& req, const std::string& method, const URL& url) {
  if (!validMethod(method)) return Fail(fmt::format("net/http: invalid method {}", text::Quote(method)));
  Request r;
  r.Method = method;
  r.URL = url;
  r.Context = req.Context.value_or(Background());
  if (req.Body) {
    r.Body = req.Body;
    // A caller's Content-Length header becomes the length of the request. Text other than digits
    // after an optional sign fails the request here, before anything is sent.
    std::string cl = req.Headers.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = cl.size() <= 19;
      size_t i = (cl[0] == '+' || cl[0] == '-') ? 1 : 0;
      if (i == cl.size()) ok = false;
      for (size_t k = i; k < cl.size() && ok; ++k) {
        if (cl[k] < '0' || cl[k] > '9') ok = false;
        else v = v * 10 + (cl[k] - '0');
      }
      if (!ok) return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(cl)));
      r.ContentLength = cl[0] == '-' ? -v : v;
    }
  }
  // Needs both halves, and the request's pair wins over the client's. Being set before Do merges
  // any headers, it also wins over an Authorization header from either source.
  if (req.BasicAuthUsername && req.BasicAuthPassword)
    r.Headers.Set("Authorization", basicAuth(*req.BasicAuthUsername, *req.BasicAuthPassword));
  else if (cfg_.BasicAuthUsername && cfg_.BasicAuthPassword)
    r.Headers.Set("Authorization", basicAuth(*cfg_.BasicAuthUsername, *cfg_.BasicAuthPassword));
  return r;
}

// Does not test the log level itself; Do calls it only with tracing on. The request line shows the
// path without the query, whose values secretsOf counts as secrets.
void clientImpl::dumpRequestIfTrace(const Request& req) const {
  std::string path = req.URL.opaque.empty() ? req.URL.EscapedPath() : req.URL.opaque;
  if (path.empty()) path = "/";
  std::string dump = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, path, req.URL.host);
  for (const auto& [name, values] : req.Headers) {
    if (name == "Host") continue;
    // A sensitive header gives one redacted line however many values it has. The configured secret
    // headers below give one line per value with a length marker in its place.
    if (IsSensitiveHeader(name)) {
      dump += fmt::format("{}: {}\r\n", name, kRedacted);
      continue;
    }
    if (std::find(cfg_.SecretHeaders.begin(), cfg_.SecretHeaders.end(), CanonicalHeaderKey(name)) !=
        cfg_.SecretHeaders.end()) {
      for (const auto& v : values) dump += fmt::format("{}: {}\r\n", name, LengthMarker(v));
      continue;
    }
    for (const auto& v : values) dump += fmt::format("{}: {}\r\n", name, v);
  }
  dump += "\r\n";
  logger().Trace().Printf("{}", dump);
}

// Every secret value the request carries, as the peer or a proxy could
// echo it back: the values of credential and configured secret headers, the
// Base64 of the URL's user and password as basic authentication sends it,
// the proxy's credentials and the query's values.
std::shared_ptr<const Secrets> clientImpl::secretsOf(const Request& req) const {
  auto s = std::make_shared<Secrets>();
  for (const auto& [name, values] : req.Headers) {
    const bool secret = IsSensitiveHeader(name) || std::find(cfg_.SecretHeaders.begin(), cfg_.SecretHeaders.end(),
                                                             CanonicalHeaderKey(name)) != cfg_.SecretHeaders.end();
    if (!secret) continue;
    for (const auto& v : values) s->AddCredential(v);
  }
  // An absent password counts as empty, as in send, so the value masked is the one that goes on
  // the wire.
  if (req.URL.user) s->AddCredential(basicAuth(req.URL.user->username, req.URL.user->password.value_or("")));
  s->AddQueryValues(req.URL.raw_query);
  for (const auto& v : proxySecrets_) s->AddCredential(v);
  return recentSecrets_.Share(std::move(s));
}

// The platform client: one round trip, and the redirect rule. Credentials
// never follow a redirect to another scheme, host or port, and a redirect
// from https to http is refused.
Result<Response> clientImpl::send(Request& req, Duration timeout, const TransferEvents* events,
                                  RoundTripFailure* failure) {
  // An explicit Authorization header wins over the user in the URL. This runs once, before the
  // loop, so a user named by a redirect's Location never becomes a header here.
  if (req.URL.user && req.Headers.Get("Authorization").empty())
    req.Headers.Set("Authorization", basicAuth(req.URL.user->username, req.URL.user->password.value_or("")));
  // Casting a null body gives null, so a request without one needs no case of its own. The
  // position now, not offset 0, is where a 307 or 308 sends the body from again.
  auto* seekable = dynamic_cast<ReadSeeker*>(req.Body.get());
  std::optional<int64_t> body_start;
  if (seekable != nullptr) {
    if (auto p = seekable->Seek(0, Whence::kCurrent)) body_start = *p;
  }
  // Each hop is compared with this first URL and not with the one before it. Once stripped is set
  // it stays set, so a chain that leads back to the origin does not regain its credentials.
  const URL origin = req.URL;
  bool stripped = false;
  for (int hop = 0;; ++hop) {
    auto r = transport_->RoundTrip(req, timeout, events, failure);
    if (!r) return r;
    int code = r->StatusCode;
    if (code < 300 || code > 399 || code == 304) return r;
    std::string location = r->Headers.Get("Location");
    auto refuse = [&]() -> Error {
      std::string target = location.empty() ? "an unnamed destination" : RawURLForLog(location);
      return MakeURLError(MethodOp(req.Method), req.URL.String(),
                          Error::Wrap(fmt::format("{} to {} (HTTP {})", ErrRedirectRefused.Message(), target, code),
                                      ErrRedirectRefused));
    };
    // Applies to any 3xx but 304, even one without a Location, which the message then calls an
    // unnamed destination.
    if (cfg_.RefuseRedirect) {
      (void)r->Body->Close();
      return Fail(refuse());
    }
    // Other 3xx codes, and redirects that name no target, go back to the caller as ordinary
    // answers.
    if (location.empty() || (code != 301 && code != 302 && code != 303 && code != 307 && code != 308)) return r;
    auto loc = Parse(location);
    if (!loc) {
      (void)r->Body->Close();
      return Fail(MakeURLError(MethodOp(req.Method), req.URL.String(),
                               Error("failed to parse Location header: " + parseErrorForLog(location, loc.error()).Message())));
    }
    URL next = resolveReference(req.URL, *loc);
    if (req.URL.scheme == "https" && next.scheme == "http") {
      (void)r->Body->Close();
      return Fail(refuse());
    }
    // The first request is hop 0, so the redirect answered at hop 9 fails: at most ten requests go
    // out and nine redirects are followed.
    if (hop + 1 >= kMaxRedirects) {
      (void)r->Body->Close();
      return Fail(MakeURLError(MethodOp(req.Method), next.String(), Error("stopped after 10 redirects")));
    }
    bool keep_body = code == 307 || code == 308;
    if (keep_body && req.Body) {
      // Rewinds before the answer is drained and closed, so that if the body cannot be replayed
      // the caller still gets the redirect with its body unread.
      if (!body_start || !seekable->Seek(*body_start, Whence::kStart)) return r;  // cannot send it again
    }
    // Read a short answer to its end so its connection can carry the next
    // request.
    {
      char tmp[4096];
      // Reading stops once 2048 bytes have arrived, so a long page costs at most one further read
      // before the close.
      int64_t left = 2048;
      while (left > 0) {
        auto n = r->Body->Read(tmp, sizeof tmp);
        if (!n || *n == 0) break;
        left -= static_cast<int64_t>(*n);
      }
      (void)r->Body->Close();
    }
    // Everything but 307 and 308 repeats as a GET (a HEAD stays a HEAD), without the body and the
    // headers that describe it.
    if (!keep_body) {
      if (req.Method != "GET" && req.Method != "HEAD") req.Method = "GET";
      req.Body.reset();
      req.ContentLength = -1;
      req.Headers.Del("Content-Type");
      req.Headers.Del("Content-Encoding");
    }
    if (!stripped && !sameOrigin(origin, next)) {
      req.Headers.Del("Authorization");
      req.Headers.Del("Proxy-Authorization");
      req.Headers.Del("Cookie");
      next.user.reset();
      stripped = true;
    }
    // An absolute Location on a later hop may name a user of its own, so the reset is repeated on
    // every hop after the strip.
    if (stripped) next.user.reset();
    req.URL = next;
  }
}

Result<std::unique_ptr<ClientResponse>> clientImpl::Do(ClientRequest req) {
  // The socket path is fixed in the transport when the client is made, so a single request cannot
  // choose another.
  if (req.URL && req.URL->scheme == "unix") return Fail("cannot change url to unix socket for one request");
  Context ctx = req.Raw ? req.Raw->Context : req.Context.value_or(Background());
  // With the timeout off, only the context can end a stalled request, so one that cannot be
  // cancelled is refused.
  if (req.NoClientTimeout && !ctx.Cancellable()) return Fail(ErrNoClientTimeoutUncancellable);
  Clock& clock = ctx.GetClock();

  RequestInfo info;
  info.Method = req.Method;
  info.URL = req.URL;
  info.Labels = req.Labels;
  OnRequestFunc hook;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock and called without it, so a hook may itself call SetOnRequest without
    // a deadlock.
    hook = cfg_.OnRequest;
  }
  SteadyTime start = hook ? clock.Steady() : SteadyTime{};
  std::unique_ptr<ClientResponse> out;
  // Every return below goes through here, so the hook runs exactly once per call, after the last
  // attempt, with that attempt's method and URL. On success the elapsed time ends before the
  // caller reads the body.
  auto finish = [&](Result<std::unique_ptr<ClientResponse>> r) -> Result<std::unique_ptr<ClientResponse>> {
    if (hook) {
      info.Elapsed = clock.Steady() - start;
      if (r) {
        info.StatusCode = (*r)->Raw().StatusCode;
        info.Err.reset();
      } else {
        info.Err = r.error();
        const ResponseError* re = As<ResponseError>(r.error());
        info.StatusCode = re != nullptr ? re->StatusCode : 0;
      }
      RequestInfo copy = info;
      hook(copy);
    }
    return r;
  };

  // Body position.
  int budget = std::max(req.Retry, 0);
  // Where the body stood when the call began; retries rewind to it. If the position cannot be read
  // the body cannot be replayed, and the budget drops to a single attempt.
  std::optional<int64_t> body_pos;
  if (req.Retry > 0 && req.Body) {
    auto p = req.Body->Seek(0, Whence::kCurrent);
    if (!p) {
      logger().Warn().Printf("failed to get current body position. {}", p.error().Message());
      budget = 0;
    } else {
      body_pos = *p;
    }
  }
  std::string method_for_wait =
      req.Raw ? req.Raw->Method : (!req.Method.empty() ? req.Method : (req.Body ? "POST" : "GET"));

  std::optional<Error> last_err;
  bool waited = false;
  std::optional<SteadyTime> prev_start;
  // The budget counts repeats, so a budget of 2 allows three attempts. The Retry-After branch
  // below can raise it by one while the loop runs.
  for (int attempt = 0; attempt <= budget; ++attempt) {
    if (attempt > 0) {
      logger().Debug().Printf("retrying {} of {}", attempt, budget);
      if (req.Body) {
        auto s = req.Body->Seek(body_pos.value_or(0), Whence::kStart);
        if (!s) {
          logger().Warn().Printf("failed to seek body position. retry is not possible. {}", s.error().Message());
          // Returns the earlier attempt's error where there is one, since that tells the caller
          // more than the failed seek.
          return finish(Fail(last_err.value_or(s.error())));
        }
      }
      if (prev_start) {
        Duration since = clock.Steady() - *prev_start;
        if (since < kRetrySpacing) {
          // If the last attempt began 30 ms ago, this waits 70 ms. The wait ends early when the
          // context does, and the call then fails with the context's error.
          Duration left = kRetrySpacing - since;
          logger().Debug().Printf("sleeping for {} before retry", text::FormatDuration(left));
          if (!ctx.WaitFor(left)) return finish(Fail(ctx.Err().value_or(ErrCanceled)));
        }
      }
    }

    Request hreq;
    uint64_t seen = 0;
    // A request sent to an endpoint of its own naming other than the
    // current one (an acknowledgement poll of the collector that took a
    // post) says nothing about the current endpoint: its failure moves
    // nothing.
    bool elsewhere = false;
    if (!req.Raw) {
      std::optional<URL> url;
      {
        // The URL and the failover count are read under one lock so that they belong together. A
        // move between the two reads would let a failure of the old URL count against the new one.
        std::shared_lock lock(mu_);
        url = resolve(req.URL);
        seen = failover_;
        elsewhere = req.URL && !req.URL->host.empty() && current_ && url && url->host != current_->host;
      }
      if (!url) return finish(Fail("url is not set"));
      std::string method = !req.Method.empty() ? req.Method : (req.Body ? "POST" : "GET");
      auto built = buildHTTPRequest(req, method, *url);
      if (!built) return finish(Fail(built.error()));
      hreq = std::move(*built);
    } else {
      // Copied afresh for each attempt, because the merging below and the redirects in send change
      // the request. Its URL is used as given, without resolve.
      hreq = *req.Raw;
      std::shared_lock lock(mu_);
      seen = failover_;
    }
    info.Method = hreq.Method;
    info.URL = hreq.URL;
    info.Retries = attempt;

    // mergeHeaders only fills gaps, so the order sets the precedence: the request's own headers go
    // in first and the client's, after the compression, come second.
    mergeHeaders(hreq.Headers, req.Headers);
    // Looks only at the headers merged so far. A Content-Encoding among the client's fixed headers
    // therefore does not prevent compression, and the value set here wins over it.
    if (cfg_.GzipRequest && hreq.Body && hreq.Headers.Get("Content-Encoding").empty()) {
      auto w = acquireGzipWriter(cfg_.GzipLevel);
      if (!w) return finish(Fail(Error::WrapPrefix("gzip writer: ", w.error())));
      std::string compressed;
      if (auto c = GzipCompress(**w, *hreq.Body, compressed); !c) return finish(Fail(c.error()));
      hreq.ContentLength = static_cast<int64_t>(compressed.size());
      // The compressed bytes are a seekable body of their own, so a 307 or 308 can resend them. A
      // retry instead rewinds the original body and compresses it again.
      hreq.Body = std::make_shared<BytesReader>(std::move(compressed));
      hreq.Headers.Set("Content-Encoding", "gzip");
    }
    mergeHeaders(hreq.Headers, cfg_.Headers);

    bool traced = false;
    if (logger().TraceEnabled()) {
      if (CredentialsMayBeMisread(&hreq.URL)) {
        logger().Trace().Printf("the trace of a request to {} is withheld: its host can be a piece of a password",
                                URLForLog(&hreq.URL));
      } else {
        traced = true;
        dumpRequestIfTrace(hreq);
      }
    }
    // Runs on every attempt, after the headers are merged and the dump is written, so the dump
    // does not show what the hook changes.
    if (cfg_.BeforeSend) cfg_.BeforeSend(hreq);
    // The hook may have changed the URL: decide again before attaching the
    // trace logger.
    TransferEvents events;
    if (traced && !CredentialsMayBeMisread(&hreq.URL)) events.trace = true;

    // The connection trace, only for a hook.
    std::optional<connTrace> ctrace;
    if (hook) {
      ctrace.emplace(clock);
      events.conn_requested = [&ctrace] { ctrace->asked(); };
      events.conn_obtained = [&ctrace](bool reused) { ctrace->got(reused); };
    }
    // The attempt starts before its deadline is armed: retries are spaced
    // from here, whatever the deadline's timer does meanwhile.
    prev_start = clock.Steady();
    // Zero stands for no timeout.
    Duration timeout = req.NoClientTimeout ? Duration::zero() : cfg_.Timeout;
    // With a cap, the wait for a free connection does not count against the
    // request: a deadline on the attempt's context replaces the timeout.
    std::shared_ptr<connDeadline> deadline;
    if (cfg_.MaxConnsPerHost > 0 && timeout > Duration::zero()) {
      deadline = startConnDeadline(hreq, timeout, cfg_.MaxConnsPerHost);
      timeout = Duration::zero();
      events.dial_start = [d = deadline.get()] { d->begin(false); };
      auto traced_got = std::move(events.conn_obtained);
      // Wraps the callback set for the hook above rather than replacing it, so the deadline and
      // the connection trace both hear of the connection.
      events.conn_obtained = [d = deadline.get(), traced_got](bool reused) {
        d->begin(true);
        if (traced_got) traced_got(reused);
      };
    }
    bool any_events = events.trace || events.conn_requested || events.conn_obtained || events.dial_start;
    RoundTripFailure failure;
    // Before the send: a redirect may strip what the first hop carried.
    std::shared_ptr<const Secrets> secrets = secretsOf(hreq);
    auto sent = send(hreq, timeout, any_events ? &events : nullptr, &failure);
    if (ctrace) info.Conn = ctrace->info();

    if (!sent) {
      Error err = sent.error();
      if (deadline) {
        // The deadline can replace the error, and is asked before it is stopped.
        err = deadline->failed(err);
        deadline->stop();
      }
      if (const URLError* ue = As<URLError>(err)) {
        std::string shown = RawURLForLog(ue->url);
        Error inner = ue->cause;
        bool withheld = shown == "<url withheld>" || shown == "<path withheld>" ||
                        (shown.size() >= 15 && shown.compare(shown.size() - 15, 15, "<host withheld>") == 0);
        // When the URL has to be hidden, the cause's own text could still give it away, so that is
        // replaced too. The 15 above is the length of "<host withheld>".
        if (withheld) inner = withheldReason(inner);
        err = MakeURLError(ue->op, shown, inner);
        // A refused redirect is final: it is neither retried nor held against the endpoint.
        if (Is(err, ErrRedirectRefused)) return finish(Fail(err));
        if (failure.cert_failed && !withheld)
          logger().Warn().Printf("certificate verification failed for subject={} issuer={} notAfter={}: {}",
                                 text::Quote(failure.subject), text::Quote(failure.issuer), failure.not_after,
                                 err.Message());
        // Recognisable as such: a caller's hint for other failures (a
        // wrong name, a missing setting) would point the wrong way.
        if (failure.cert_failed) err = markCertificate(err);
      } else if (Is(err, ErrRedirectRefused)) {
        return finish(Fail(err));
      }
      logger().Debug().Printf("request failed. {}", err.Message());
      // Failing to get a connection while waiting for one says nothing against the endpoint, so it
      // moves nothing, yet the attempt is still retried.
      if (!Is(err, ErrConnectionWait) && !elsewhere) onFailure(seen, true);
      last_err = err;
      continue;
    }

    Response raw = std::move(*sent);
    if (deadline) deadline->watch(raw, hreq.Method);
    // Honours Retry-After at most once per call and outside the retry budget. With Retry 0, a GET
    // answered 503 with "Retry-After: 2" waits two seconds and is sent again; a second 503 then
    // ends the call.
    if (!waited && !req.SkipCheckStatus && !req.NoRetryAfterWait && (raw.StatusCode == 429 || raw.StatusCode == 503)) {
      bool method_ok = method_for_wait == "GET" || method_for_wait == "PUT" || method_for_wait == "HEAD" ||
                       method_for_wait == "DELETE" || method_for_wait == "OPTIONS";
      std::optional<Duration> wait;
      if (method_ok) wait = parseRetryAfter(raw.Headers.Get("Retry-After"), clock.Now());
      bool replayable = req.Raw ? !req.Raw->Body : (!req.Body || req.Body->Seek(0, Whence::kStart).has_value());
      if (wait && replayable) {
        bool rewound = !req.Body || req.Body->Seek(body_pos.value_or(0), Whence::kStart).has_value();
        if (rewound) {
          // The answer is drained and closed before the wait, so it does not hold its connection
          // meanwhile. onFailure is not called, so this answer moves the client to no other URL.
          auto tmp = wrapResponse(std::move(raw));
          (void)tmp->BodyDiscard();
          (void)tmp->Close();
          if (!ctx.WaitFor(*wait)) return finish(Fail(ctx.Err().value_or(ErrCanceled)));
          ++budget;
          waited = true;
          continue;
        }
      }
    }

    auto resp = wrapResponse(std::move(raw));
    // Attached before buildResponseError below gets the response.
    resp->secrets_ = std::move(secrets);
    int code = resp->Raw().StatusCode;
    if (cfg_.RefuseRedirect && code >= 300 && code <= 399 && code != 304) {
      std::string location = resp->Raw().Headers.Get("Location");
      std::string target = location.empty() ? "an unnamed destination" : RawURLForLog(location);
      (void)resp->BodyDiscard();
      (void)resp->Close();
      return finish(Fail(Error::Wrap(fmt::format("{} to {} (HTTP {})", ErrRedirectRefused.Message(), target, code),
                                     ErrRedirectRefused)));
    }
    if (req.SkipCheckStatus) {
      // The caller judges the status, so nothing is retried, but a 5xx still moves later requests
      // to the next URL.
      if (code >= 500 && !elsewhere) onFailure(seen, false);
      return finish(std::unique_ptr<ClientResponse>(std::move(resp)));
    }
    if (code >= 200 && code <= 299) return finish(std::unique_ptr<ClientResponse>(std::move(resp)));
    Error rerr = buildResponseError(*resp);
    if (code < 500) return finish(Fail(rerr));
    // The server did answer, so the idle connections are left open, unlike after a transport
    // failure.
    if (!elsewhere) onFailure(seen, false);
    last_err = rerr;
  }
  return finish(Fail(last_err.value_or(Error("httpx: no attempt was made"))));
}

}  // namespace

// Lets a caller apply the same Retry-After rules, cap included, to an error that Do returned.
// Gives nothing for an error that is no ResponseError or has no such header.
std::optional<Duration> RetryAfterOf(const Error& err, WallTime now) {
  const auto* re = As<ResponseError>(err);
  if (re == nullptr || re->RetryAfter.empty()) return std::nullopt;
  return parseRetryAfter(re->RetryAfter, now);
}

// ---- Options ----------------------------------------------------------------

Option WithURL(URL u) {
  // The option copies its value into the config rather than moving it, here and in those below, so
  // one option can be applied to several clients.
  return [u = std::move(u)](Config& c) { c.URL = u; };
}
Option WithMultiURL(std::vector<URL> urls, URLSelection selection) {
  return [urls = std::move(urls), selection = std::move(selection)](Config& c) {
    c.MultiURL = urls;
    c.Selection = selection;
  };
}
Option WithURLAsBase() {
  return [](Config& c) { c.URLAsBase = true; };
}
Option WithTLS(TLSConfiguration tls) {
  return [tls = std::move(tls)](Config& c) { c.TLS = tls; };
}
// Zero does not turn the timeout off: New replaces it with 30 s. A single request goes without one
// through NoClientTimeout.
Option WithTimeout(Duration d) {
  return [d](Config& c) { c.Timeout = d; };
}
Option WithIdleConnTimeout(Duration d) {
  return [d](Config& c) { c.IdleConnTimeout = d; };
}
Option WithKeepAlive(Duration d) {
  return [d](Config& c) { c.KeepAlive = d; };
}
Option WithMaxIdleConns(int n) {
  return [n](Config& c) { c.MaxIdleConns = n; };
}
Option WithMaxIdleConnsPerHost(int n) {
  return [n](Config& c) { c.MaxIdleConnsPerHost = n; };
}
Option WithMaxConnsPerHost(int n) {
  return [n](Config& c) { c.MaxConnsPerHost = n; };
}
Option WithDialContext(DialFunc dial) {
  return [dial = std::move(dial)](Config& c) { c.DialContext = dial; };
}
Option WithPeerCheck(PeerCheckFunc check) {
  return [check = std::move(check)](Config& c) { c.PeerCheck = check; };
}
Option WithBeforeSend(BeforeSendFunc fn) {
  return [fn = std::move(fn)](Config& c) { c.BeforeSend = fn; };
}
Option WithOnRequest(OnRequestFunc fn) {
  return [fn = std::move(fn)](Config& c) { c.OnRequest = fn; };
}
Option WithGzipRequest(int level) {
  return [level](Config& c) {
    c.GzipRequest = true;
    c.GzipLevel = level;
  };
}
Option WithHeaders(Header headers) {
  return [headers = std::move(headers)](Config& c) { c.Headers = headers; };
}
Option WithSecretHeaders(std::vector<std::string> names) {
  // Stored in canonical form because the trace dump and secretsOf compare canonical names with
  // this list.
  for (auto& n : names) n = CanonicalHeaderKey(n);
  return [names = std::move(names)](Config& c) { c.SecretHeaders = names; };
}
Option WithBasicAuth(std::string username, std::string password) {
  return [username = std::move(username), password = std::move(password)](Config& c) {
    c.BasicAuthUsername = username;
    c.BasicAuthPassword = password;
  };
}
Option WithProxyURL(std::string proxy_url) {
  return [proxy_url = std::move(proxy_url)](Config& c) { c.ProxyURL = proxy_url; };
}
// Takes "user:password", and is used only when the proxy URL has no user of its own.
Option WithProxyBasicAuth(std::string auth) {
  return [auth = std::move(auth)](Config& c) { c.ProxyBasicAuth = auth; };
}
Option WithRefuseRedirect() {
  return [](Config& c) { c.RefuseRedirect = true; };
}

// The scheme must be written out, in any case; text without "://" is not taken for SOCKS.
bool IsSOCKSProxy(std::string_view proxy_url) {
  std::string_view s = TrimSpace(proxy_url);
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = lower(s.substr(0, sep));
  return scheme == "socks5" || scheme == "socks5h";
}

Result<std::unique_ptr<Client>> New(const std::vector<Option>& options) {
  Config cfg;
  for (const auto& o : options)
    if (o) o(cfg);
  // Each default builds on the one before, so the order counts: 30 s gives 60 s idle and 20
  // minutes of keep-alive, and a timeout of 5 s gives 10 s and 200 s.
  if (cfg.Timeout.count() == 0) cfg.Timeout = 30s;
  if (cfg.IdleConnTimeout.count() == 0) cfg.IdleConnTimeout = 2 * cfg.Timeout;
  if (cfg.KeepAlive.count() == 0) cfg.KeepAlive = 20 * cfg.IdleConnTimeout;
  if (cfg.MaxIdleConns == 0) cfg.MaxIdleConns = 10;
  if (cfg.MaxIdleConnsPerHost == 0) cfg.MaxIdleConnsPerHost = 2;
  if (cfg.DialTimeout.count() == 0) cfg.DialTimeout = 10s;
  if (cfg.TLSHandshakeTimeout.count() == 0) cfg.TLSHandshakeTimeout = 10s;
  // The fixed headers go on every request: one that would break the
  // request head is refused now rather than split a request on the wire.
  for (const auto& [name, values] : cfg.Headers) {
    for (const auto& v : values) {
      if (auto ok = CheckHeaderField("header " + name, name, v); !ok) return Fail(ok.error());
    }
  }

  // A stalled SOCKS5 handshake would hold a capped connection for good.
  if (cfg.MaxConnsPerHost > 0 && IsSOCKSProxy(cfg.ProxyURL)) {
    int cap = cfg.MaxConnsPerHost;
    std::call_once(socks_cap_warned, [cap] {
      logger().Warn().Printf(
          "not capping the connections per host at {}: through a SOCKS5 proxy a stalled handshake would hold one of "
          "them for good",
          cap);
    });
    // Zero lifts the cap, so Do also starts no connection deadline and passes the plain timeout to
    // send.
    cfg.MaxConnsPerHost = 0;
  }

  auto tls = BuildTLS(cfg.TLS);
  if (!tls) return Fail(tls.error());

  std::optional<URL> current;
  size_t index = 0;
  if (!cfg.MultiURL.empty()) {
    if (cfg.URL) return Fail("cannot specify multiple urls selection when original url is specified");
    if (cfg.MultiURL.size() > 1) {
      if (cfg.Selection.empty()) cfg.Selection = std::string(kURLSelectionRandom);
      // Round robin starts at the first URL. Any other selection starts at a random one, which
      // spreads separate clients over the list from their first request.
      if (cfg.Selection != kURLSelectionRoundRobin) {
        std::random_device rd;
        index = std::uniform_int_distribution<size_t>(0, cfg.MultiURL.size() - 1)(rd);
      }
    }
    current = cfg.MultiURL[index];
    logger().Debug().Printf("using {}", URLForLog(&*current));
  } else {
    current = cfg.URL;
  }

  TransportConfig tc;
  std::vector<std::string> proxySecrets;
  tc.dial = cfg.DialContext;
  tc.peer_check = cfg.PeerCheck;
  tc.max_conns_per_host = cfg.MaxConnsPerHost;
  tc.max_idle_conns = cfg.MaxIdleConns;
  tc.idle_timeout = cfg.IdleConnTimeout;
  tc.keep_alive = cfg.KeepAlive;
  // Dialling and the TLS handshake share one limit, 20 s with the defaults.
  tc.connect_timeout = cfg.DialTimeout + cfg.TLSHandshakeTimeout;
  tc.tls = *tls;
  tc.ca_name = cfg.TLS.CAName;
  // A custom dialer takes precedence: with one set, no socket path is given to the transport.
  bool unix_endpoint = !cfg.DialContext && current && current->scheme == "unix";
  if (unix_endpoint) tc.unix_socket_path = joinPath(current->Hostname(), current->path);

  if (unix_endpoint) {
    if (!cfg.ProxyURL.empty())
      std::call_once(unix_proxy_warned,
                     [] { logger().Warn().Printf("proxy url is ignored for a unix socket destination"); });
  } else if (cfg.ProxyURL.empty()) {
    if (!cfg.ProxyBasicAuth.empty())
      logger().Warn().Printf("proxy basic authorization is configured without a proxy url, ignoring");
  } else {
    // Blanks around the configured text are not part of the URL.
    auto p = ParseURLToDial(TrimSpace(cfg.ProxyURL));
    if (!p) {
      logger().Debug().Printf("failed to construct the proxy from url {}", RawURLForLog(cfg.ProxyURL));
      return Fail(p.error());
    }
    URL proxy = std::move(*p);
    if (!cfg.ProxyBasicAuth.empty() && !proxy.user) {
      Userinfo ui;
      size_t colon = cfg.ProxyBasicAuth.find(':');
      // Splits at the first colon, so "u:p:q" is user "u" with password "p:q". Without a colon,
      // the whole text is the user and the password stays absent.
      ui.username = cfg.ProxyBasicAuth.substr(0, colon);
      if (colon != std::string::npos) ui.password = cfg.ProxyBasicAuth.substr(colon + 1);
      proxy.user = ui;
    }
    if (proxy.user) {
      tc.proxy_user = proxy.user->username;
      tc.proxy_password = proxy.user->password;
      // Kept in the form the proxy receives, so that secretsOf can recognise it in an answer.
      proxySecrets.push_back(basicAuth(proxy.user->username, proxy.user->password.value_or("")));
    }
    // Rebuilt from scheme and host alone; the credentials travel in their own fields and not in
    // this text.
    tc.proxy_url = proxy.scheme + "://" + proxy.host;
  }
  auto transport = Transport::Make(std::move(tc));
  return std::unique_ptr<Client>(new clientImpl(std::move(cfg), std::move(transport), std::move(current), index,
                                                   std::move(proxySecrets)));
}

// The cast is unchecked, so the client must be one that New made; any other implementation of
// Client would be undefined behaviour.
const Config& ConfigOf(const Client& client) { return static_cast<const clientImpl&>(client).config(); }

}  // namespace quorvand::core::httpx
