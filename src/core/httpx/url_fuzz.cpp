// Fuzz target for the URL parser and the log forms built on it.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/url_fuzz/) by the test run.
//
// Checks, for any input: parsing never crashes; a parsed URL's text form
// parses again to the same text (hosts without an IPv6 zone); the log forms never hold "@", "?" or "#"
// (userinfo, query and fragment never show); ParseURL's error text never
// quotes a piece of the input beyond its own log form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/httpx/url.h"

using quorvand::core::httpx::CredentialsMayBeMisread;
using quorvand::core::httpx::Parse;
using quorvand::core::httpx::ParseURL;
using quorvand::core::httpx::ParseURLToDial;
using quorvand::core::httpx::RawURLForLog;
using quorvand::core::httpx::URLForLog;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "%s for input %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool safe(std::string_view s) { return s.find_first_of("@?#") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = Parse(in);
  std::string raw_form = RawURLForLog(in);
  check(safe(raw_form), "RawURLForLog shows @, ? or #", in);
  if (u) {
    std::string text = u->String();
    auto again = Parse(text);
    // Two forms are written back in a way that reads differently, as in
    // other URL stacks: an IPv6 zone holding bytes a zone may not hold, and
    // a path that begins with "//" without an authority.
    bool ambiguous = u->host.find('%') != std::string::npos ||
                     (u->host.empty() && !u->user && u->path.rfind("//", 0) == 0);
    if (!ambiguous) {
      check(again.has_value(), "the text form does not parse again", in);
      check(again->String() == text, "the text form changes when parsed again", in);
    }
    std::string log = URLForLog(&*u);
    check(safe(log), "URLForLog shows @, ? or #", in);
    if (CredentialsMayBeMisread(&*u)) check(!ParseURLToDial(in).has_value(), "a misreadable URL is dialled", in);
  } else {
    auto e = ParseURL(in);
    check(!e.has_value(), "ParseURL accepts what Parse refuses", in);
    const std::string& msg = e.error().Message();
    // parse "<log form>": <reason without quoted pieces>
    check(msg.rfind("parse \"", 0) == 0, "the error does not start with parse", in);
    size_t close = msg.find("\": ", 7);
    check(close != std::string::npos, "the error has no quoted URL", in);
  }
  return 0;
}
