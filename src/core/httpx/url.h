// URL: the parsed form of the URLs that the agent's HTTP client dials and
// logs, and the log forms that keep credentials out of every message.
//
// Parse splits a URL text into its components the way the usual HTTP
// stacks do (RFC 3986 with the common leniencies): a text such as
// "user:secret@host:8088" parses with "user" as the scheme and
// "secret@host:8088" as the opaque part, which is why every URL that reaches
// a log line goes through URLForLog or RawURLForLog:
//
//   auto u = httpx::ParseURLToDial(cfg.url);         // refuses misreadable userinfo
//   if (!u) return Fail(u.error());                  // text safe to log
//   logger.Info().Printf("sending to {}", httpx::URLForLog(&*u));
//
// The log forms never show userinfo, query or fragment, and withhold the host
// or the whole URL ("<host withheld>", "<url withheld>", ...) when an "@"
// past the authority shows that a password may have been read as host, path
// or query. Everything here is pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::httpx {

// The user name and optional password of a URL's authority (unescaped).
struct Userinfo {
  std::string username;
  std::optional<std::string> password;
  bool operator==(const Userinfo&) const = default;
  // "user:pass" escaped as in a URL.
  std::string String() const;
};

struct URL {
  std::string scheme;    // lower case, without ":"
  std::string opaque;    // text after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user;
  std::string host;      // host or host:port
  std::string path;      // unescaped
  std::string raw_path;  // the escaped form as written, when it differs from the canonical escaping
  bool omit_host = false;    // "scheme:/path": a single slash and no authority
  bool force_query = false;  // a "?" with an empty query
  std::string raw_query;     // without "?"
  std::string fragment;      // unescaped, without "#"
  std::string raw_fragment;  // the escaped form as written, when it differs

  // The URL's text form (scheme, userinfo, host, escaped path, query,
  // fragment).
  std::string String() const;
  // The escaped path: raw_path when it is a valid escaping of path, else the
  // canonical escaping.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Host without port, brackets removed from an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The escaped path (or opaque part) and query, as sent on a request line;
  // "/" when empty.
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Sets path from its escaped form; fails as a path unescape does.
  Result<void> SetPath(std::string_view escaped);
};

// The parse error of a URL text: "parse \"<url>\": <cause>". Its detail
// carries the operation, the URL text and the cause (As<URLError>).
struct URLError {
  std::string op;
  std::string url;
  Error cause;
};
Error MakeURLError(std::string op, std::string url, Error cause);

// Parses a URL text. The error's text quotes the input: use ParseURL for
// anything that may reach a log or an error message.
Result<URL> Parse(std::string_view raw);
// Parses a URL text that may be relative and have no scheme ("path?q").
// Same as Parse; kept for readability at call sites that expect references.
inline Result<URL> ParseReference(std::string_view raw) { return Parse(raw); }

// Undoes percent-escaping of a path (a "+" stays a "+").
Result<std::string> PathUnescape(std::string_view s);

// The text of ErrCredentialsMayBeMisread.
extern const Error ErrCredentialsMayBeMisread;

// The URL's text for logs (see the header comment); empty for no URL.
std::string URLForLog(const URL* u);
inline std::string URLForLog(const URL& u) { return URLForLog(&u); }
// The same for a text that may not parse.
std::string RawURLForLog(std::string_view raw);
// True when an "@" past the authority, or in the opaque part, shows that a
// password may have been read as host, path or query.
bool CredentialsMayBeMisread(const URL* u);

// Parse, with an error whose text shows the input only in its log form and
// the parser's reason without quoted input.
Result<URL> ParseURL(std::string_view raw);
// ParseURL, refusing a URL for which CredentialsMayBeMisread holds (the
// cause is then ErrCredentialsMayBeMisread).
Result<URL> ParseURLToDial(std::string_view raw);

// The error of parseErrorForLog: a parse error over RawURLForLog(raw) whose
// cause is err's reason with every quoted piece removed.
Error parseErrorForLog(std::string_view raw, const Error& err);

// Wraps err so that its text becomes the fixed withheld-reason text while
// Is/As still find err and its causes. TimeoutOf answers through it.
Error withheldReason(Error err);
extern const std::string_view kWithheldReasonText;

// Timeout test of an error chain: the answer of the first error in the chain
// that carries a timeout marker (see MarkTimeout); false when none does.
bool IsTimeout(const Error& err);
// An error that answers IsTimeout with `timeout` and wraps cause (text of
// message).
Error MarkTimeout(std::string message, bool timeout, std::optional<Error> cause = std::nullopt);

}  // namespace quorvand::core::httpx
