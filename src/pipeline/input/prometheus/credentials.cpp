/*
 * Strips what may be secret from URLs by looking at their text alone, so that it also works on a
 * URL that did not parse. WithoutCredentials does the cutting, and the two error functions use it
 * to rebuild URL errors around the shortened text. Where the end of the host is in doubt, the host
 * is replaced by a marker, which errorWithoutCredentials then looks for at the end of the result.
 */
#include "pipeline/input/prometheus/credentials.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

constexpr std::string_view kHostWithheld = "<host withheld>";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Length of "scheme:" at the start of the text, 0 when there is none.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isLetter(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':') return i + 1;
    if (!isSchemeChar(s[i])) return 0;
  }
  return 0;
}

// When a mark is absent, find gives npos and substr keeps the whole text.
std::string_view cutQueryAndFragment(std::string_view s) {
  s = s.substr(0, s.find('#'));
  return s.substr(0, s.find('?'));
}

}  // namespace

const core::Error errReasonWithheld = core::Error::Sentinel(
    "reason withheld: the host the request went to may be part of a password or token, as an @ follows it; write a "
    "/, ? or # in the endpoint's userinfo as %2F, %3F or %23");
const core::Error errNotHTTPEndpoint = core::Error::Sentinel("an endpoint must start with http:// or https://");

std::string WithoutCredentials(std::string_view text) {
  const size_t scheme = schemeLength(text);
  std::string_view rest = text.substr(scheme);
  if (rest.substr(0, 2) == "//") {
    const size_t authStart = scheme + 2;
    size_t authEnd = text.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos) authEnd = text.size();
    std::string out(text.substr(0, authStart));
    if (text.find('@', authEnd) != std::string_view::npos) {
      out.append(kHostWithheld);
      return out;
    }
    std::string_view authority = text.substr(authStart, authEnd - authStart);
    // The last @ ends the userinfo: "u:p@q@h" leaves "h", not "q@h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    out.append(cutQueryAndFragment(text.substr(authEnd)));
    return out;
  }
  if (text.find('@') != std::string_view::npos) return std::string(kHostWithheld);
  return std::string(cutQueryAndFragment(text));
}

core::Error errorWithoutCredentials(const core::Error& err) {
  const core::httpx::URLError* ue = core::As<core::httpx::URLError>(err);
  if (ue == nullptr) return err;
  std::string url = WithoutCredentials(ue->url);
  core::Error cause = ue->cause;
  // WithoutCredentials returns right after adding the marker, so a withheld host shows as a
  // suffix. The original cause is replaced because it could name that host itself.
  if (ue->op != "parse" && url.size() >= kHostWithheld.size() &&
      url.compare(url.size() - kHostWithheld.size(), kHostWithheld.size(), kHostWithheld) == 0) {
    cause = errReasonWithheld;
  }
  return core::httpx::MakeURLError(ue->op, std::move(url), std::move(cause));
}

core::Result<core::httpx::URL> parseEndpoint(std::string_view text) {
  auto u = core::httpx::ParseURL(text);
  if (u) return u;
  if (const core::httpx::URLError* ue = core::As<core::httpx::URLError>(u.error())) {
    // Built from the caller's text, not from the URL inside the error; the operation and cause
    // stay as ParseURL gave them.
    return std::unexpected(core::httpx::MakeURLError(ue->op, WithoutCredentials(text), ue->cause));
  }
  return u;
}

}  // namespace quorvand::pipeline::input::prometheus
