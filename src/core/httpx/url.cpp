/*
 * Parses URL text into its parts, writes those parts back as text, and makes forms of a URL and of
 * its parse errors that leave out credentials for logs. Parse cuts off the fragment, then parse
 * takes scheme, query, authority and path in that order, so each step sees only what the earlier
 * ones left. Path and fragment are held decoded, with the original spelling beside them only when
 * plain re-escaping would not give it back. The log functions work on the parsed result, or on the
 * raw text when parsing fails, and withhold the host when an @ stands past the authority.
 */
#include "core/httpx/url.h"
#include "core/text/numbers.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/text/text.h"

namespace quorvand::core::httpx {

namespace {

// The URL part that a string belongs to; it decides which bytes escape must encode and which
// unescape refuses.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tells whether c must be written as %XX in the given part. Letters and digits pass in all modes;
// a byte that no rule below lets through is escaped, which covers '%', space, control bytes and
// bytes from 0x80 up.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // Brackets and colons stay literal in a host, so an IPv6 literal with a port such as "[::1]:80"
  // is written unchanged.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // A literal '?' would begin the query when the text is parsed again; '/' stays because it
        // separates segments here.
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // These would move a boundary on reparsing: ':' splits name from password, '@' ends the
        // userinfo, and '/' or '?' ends the authority.
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes %XX and applies the character rules of the part. '+' becomes a space only in a query
// component; elsewhere it stays a plus. The first bad escape or host character fails the whole
// call.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits must follow the '%', so "%4" at the end of the text is refused before s[i +
      // 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail(fmt::format("invalid URL escape {}", text::Quote(bad)));
      }
      // A first digit below 8 means an ASCII byte. In a host those may not be hidden behind an
      // escape: "%41" fails, while "%C3" passes as part of a non-ASCII name and "%25" passes as
      // the percent sign.
      if (mode == Mode::kHost && core::text::HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
      // A zone may escape ASCII, but only bytes that a host could hold literally, besides '%' and
      // space: "%20" passes and "%2F" fails.
      if (mode == Mode::kZone) {
        int v = core::text::HexValue(s[i + 1]) << 4 | core::text::HexValue(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<unsigned char>(v), Mode::kHost))
          return Fail(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(core::text::HexValue(s[i + 1]) << 4 | core::text::HexValue(s[i + 2])));
      i += 3;
      continue;
    }
    if (c == '+') {
      out.push_back(mode == Mode::kQueryComponent ? ' ' : '+');
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode))
        return Fail(fmt::format("invalid character {} in host name", text::Quote(s.substr(i, 1))));
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// Tells whether s can be used as an already encoded form. It tolerates characters that escape
// would rewrite, such as '[' or '!' in a path, so the caller's spelling survives. It does not look
// at the digits after '%'; the callers run unescape for that.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Takes the port with its leading colon: "", ":" and ":8080" pass, ":80a" and "80" do not.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks the still encoded userinfo. '@' is allowed because parseAuthority splits at the last one,
// so earlier ones end up in here.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port, then decodes the host, leaving brackets and port in the result; Hostname and
// Port take them apart later.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port))
      return Fail(fmt::format("invalid port {} after host", text::Quote(colon_port)));
    // An IPv6 zone starts at "%25" and has looser escape rules, so the three pieces are decoded
    // apart. "[fe80::1%25en0]:80" gives "[fe80::1", "%en0" and "]:80", joined to
    // "[fe80::1%en0]:80"; String turns the '%' back into "%25".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port))
      return Fail(fmt::format("invalid port {} after host", text::Quote(colon_port)));
  }
  return unescape(host, Mode::kHost);
}

struct Authority {
  std::optional<Userinfo> user;
  std::string host;
};

Result<Authority> parseAuthority(std::string_view authority) {
  Authority a;
  // The last '@' ends the userinfo: in "u:p@q@h" the host is "h" and the password "p@q".
  size_t i = authority.rfind('@');
  auto host = parseHost(i == std::string_view::npos ? authority : authority.substr(i + 1));
  if (!host) return Fail(host.error());
  a.host = std::move(*host);
  if (i == std::string_view::npos) return a;
  std::string_view userinfo = authority.substr(0, i);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo u;
  // The first colon splits name from password. Without one, substr takes the whole text as the
  // name and password stays unset, which differs from the empty password of "u:@h".
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pw = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pw) return Fail(pw.error());
    u.password = std::move(*pw);
  }
  a.user = std::move(u);
  return a;
}

// Stores the decoded fragment, and the original text only if escaping would give something else:
// "a%21" decodes to "a!", which escape leaves as "a!", so raw_fragment keeps "a%21".
Result<void> setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::kFragment);
  if (!frag) return Fail(frag.error());
  u.fragment = std::move(*frag);
  if (escape(u.fragment, Mode::kFragment) == f)
    u.raw_fragment.clear();
  else
    u.raw_fragment = std::string(f);
  return Ok();
}

// Parses a URL whose fragment is already cut off.
Result<URL> parse(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. "1a:b" therefore has none, and its colon is refused by
      // the first-segment check below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone '?' at the end leaves raw_query empty, so force_query records it for String to write
  // back. In "a?b?" the first '?' splits and the query is "b?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, a rest that does not begin with '/' is kept whole and undecoded: "user:pw@host"
  // gives scheme "user" and opaque "pw@host", a case the log forms below must handle.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view after = rest.substr(2);
    size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
    auto a = parseAuthority(authority);
    if (!a) return Fail(a.error());
    u.user = std::move(a->user);
    u.host = std::move(a->host);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  if (auto r = u.SetPath(rest); !r) return Fail(r.error());
  return u;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = escape(username, Mode::kUserPassword);
  if (password) {
    s.push_back(':');
    s += escape(*password, Mode::kUserPassword);
  }
  return s;
}

// Sets path and raw_path together. "/a%2Fb" decodes to "/a/b", which would be escaped as "/a/b",
// so raw_path keeps the original and the encoded slash is not lost. If decoding fails, both fields
// stay as they were.
Result<void> URL::SetPath(std::string_view escaped) {
  auto p = unescape(escaped, Mode::kPath);
  if (!p) return Fail(p.error());
  path = std::move(*p);
  if (escape(path, Mode::kPath) == escaped)
    raw_path.clear();
  else
    raw_path = std::string(escaped);
  return Ok();
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path, so code that assigns path alone does not
  // get the stale spelling back.
  if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
    auto p = unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // escape would turn the lone "*" into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Mode::kFragment)) {
    auto f = unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Mode::kFragment);
}

// Builds the URL text from the parts. A non-empty opaque takes the place of userinfo, host and
// path; query and fragment follow in either case.
std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf.push_back(':');
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (omit_host && host.empty() && !user) {
        // an empty host is left out
      } else {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->String();
          buf.push_back('@');
        }
        if (!host.empty()) buf += escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // Keeps a relative path from running into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    // With nothing written before it, a path such as "a:b" would be read back with "a" as its
    // scheme; "./a:b" prevents that.
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf.push_back('?');
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

// Returns the text after the last colon, or "" when there is none. In "[::1]" that colon lies
// before the closing bracket and belongs to the address, so the result is also "".
std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos || end > colon) return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result.push_back('?');
    result += raw_query;
  }
  return result;
}

Error MakeURLError(std::string op, std::string url, Error cause) {
  // The message is built before op and url are moved away. cause is copied because it goes both
  // into the detail and into the list of causes.
  std::string msg = fmt::format("{} {}: {}", op, text::Quote(url), cause.Message());
  return Error::WithDetail(std::move(msg), URLError{std::move(op), std::move(url), cause}, {cause});
}

// Splits at the first '#' before anything else, so a '?' or '/' in the fragment is not taken for
// query or path. Errors carry the complete raw text, credentials included; ParseURL gives the form
// meant for logs.
Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto u = parse(before);
  if (!u) return Fail(MakeURLError("parse", std::string(raw), u.error()));
  if (hash != std::string_view::npos) {
    if (auto r = setFragment(*u, raw.substr(hash + 1)); !r)
      return Fail(MakeURLError("parse", std::string(raw), r.error()));
  }
  return u;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }

// ---- Log forms ------------------------------------------------------------

const Error ErrCredentialsMayBeMisread = Error::Sentinel(
    "an @ follows the host, which a password holding an unescaped /, ? or # makes the URL parser read as the host: "
    "percent-encode those characters in a password (%2F, %3F, %23), and an @ anywhere past the host (%40)");

const std::string_view kWithheldReasonText =
    "reason withheld: the host the request went to may be part of a password or token, as an @ follows it; write a "
    "/, ? or # in the URL's userinfo as %2F, %3F or %23";

namespace {

// Compiled on first use, not at start-up: every exec of the program would
// pay for them, most never log a URL. The tests run each of them.
const RE2& schemeShape() {
  static const RE2* re = new RE2("^[A-Za-z][A-Za-z0-9+.-]*$");
  return *re;
}
// Matches a plain name or a bracketed address with an optional port of up to five digits;
// RawURLForLog prints nothing else as a host.
const RE2& hostShape() {
  static const RE2* re = new RE2(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(:[0-9]{1,5})?$)");
  return *re;
}
// Matches a double-quoted piece, escaped quotes included, with one space before it, so that
// cutting it from 'invalid port ":pa" after host' leaves 'invalid port after host'.
const RE2& quotedInReason() {
  static const RE2* re = new RE2(R"re( ?"(?:[^"\\]|\\.)*")re");
  return *re;
}

bool atPastAuthority(const URL& u) {
  return u.EscapedPath().find('@') != std::string::npos || u.raw_query.find('@') != std::string::npos ||
         u.EscapedFragment().find('@') != std::string::npos;
}

// Error detail by which MarkTimeout records the answer that IsTimeout reads; false is an explicit
// "no", not a missing mark.
struct TimeoutMark {
  bool timeout;
};
struct WithheldMark {};

}  // namespace

// Gives the URL without userinfo, query and fragment; the path stays. When the parsed host may be
// a piece of the credentials, only a placeholder is returned, behind the scheme if there was an
// authority.
std::string URLForLog(const URL* u) {
  if (u == nullptr) return "";
  if (atPastAuthority(*u)) {
    if (!u->scheme.empty()) {
      if (!u->opaque.empty() || u->omit_host) return "<url withheld>";
      return u->scheme + "://<host withheld>";
    }
    return u->host.empty() ? "<path withheld>" : "//<host withheld>";
  }
  // Works on a copy, so the caller's URL keeps its credentials.
  URL c = *u;
  c.user.reset();
  c.raw_query.clear();
  c.force_query = false;
  c.fragment.clear();
  c.raw_fragment.clear();
  // "user:pw@host" has the user name as its scheme and the password in opaque, so the scheme is
  // dropped too and only "host" is returned.
  if (size_t at = c.opaque.rfind('@'); at != std::string::npos) return c.opaque.substr(at + 1);
  return c.String();
}

bool CredentialsMayBeMisread(const URL* u) {
  if (u == nullptr) return false;
  return atPastAuthority(*u) || u->opaque.find('@') != std::string::npos;
}

std::string RawURLForLog(std::string_view raw) {
  if (auto u = Parse(raw)) return URLForLog(&*u);
  std::string prefix;
  std::string_view rest = raw;
  size_t sep = raw.find("://");
  if (sep != std::string_view::npos && sep > 0 && RE2::FullMatch(raw.substr(0, sep), schemeShape())) {
    prefix = std::string(raw.substr(0, sep + 3));
    rest = raw.substr(sep + 3);
  }
  std::string_view authority = rest;
  size_t cut = rest.find_first_of("/?#");
  if (cut != std::string_view::npos) {
    if (rest.find('@', cut) != std::string_view::npos) return prefix + "<host withheld>";
    authority = rest.substr(0, cut);
  }
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  if (RE2::FullMatch(host, hostShape())) return prefix + std::string(host);
  return prefix + "<host withheld>";
}

Error parseErrorForLog(std::string_view raw, const Error& err) {
  Error cause = err;
  // The message of a URLError repeats the raw URL, so only its inner cause is used. Quoted pieces
  // of the input are then cut out, and the new error is built from the text alone, without the
  // original as a cause.
  if (const URLError* ue = As<URLError>(err)) cause = ue->cause;
  std::string reason = cause.Message();
  RE2::GlobalReplace(&reason, quotedInReason(), "");
  return MakeURLError("parse", RawURLForLog(raw), Error(reason));
}

Result<URL> ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return Fail(parseErrorForLog(raw, u.error()));
  return u;
}

Result<URL> ParseURLToDial(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return u;
  if (CredentialsMayBeMisread(&*u)) return Fail(MakeURLError("parse", URLForLog(&*u), ErrCredentialsMayBeMisread));
  return u;
}

// Replaces the visible message but keeps err as a cause, so IsTimeout can still find its mark.
Error withheldReason(Error err) {
  return Error::WithDetail(std::string(kWithheldReasonText), WithheldMark{}, {std::move(err)});
}

// The outermost mark decides, so a false mark hides a true one beneath it. Among the causes, the
// first that holds a mark settles the answer and later ones are not asked; with no mark the result
// is false.
bool IsTimeout(const Error& err) {
  if (const TimeoutMark* m = err.Detail<TimeoutMark>()) return m->timeout;
  for (const Error& c : err.Causes())
    if (As<TimeoutMark>(c) != nullptr) return IsTimeout(c);
  return false;
}

Error MarkTimeout(std::string message, bool timeout, std::optional<Error> cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(*cause));
  return Error::WithDetail(std::move(message), TimeoutMark{timeout}, std::move(causes));
}

}  // namespace quorvand::core::httpx
