// Fuzz target for the redaction of a peer's answer: Secrets::Redact and
// RedactExcerpt over any body, with escapes of every kind cut anywhere.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/secrets_fuzz/) by the test run.
//
// The first byte gives the length of the secret taken from the bytes that
// follow (added as a credential, so a scheme and a Basic password may be
// found in it too); the rest is the body. Checks: neither call crashes or
// reads past the body; a secret of 8 bytes or more that shares no byte with
// the marker never survives; a body that holds no secret and no escape
// (nor a byte past ASCII, which a Latin-1 form may be made of) comes back
// unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/httpx/secrets.h"

using quorvand::core::httpx::Secrets;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t n = std::min<size_t>(static_cast<unsigned char>(all[0]) % 48, size - 1);
  const std::string_view secret = all.substr(1, n);
  const std::string_view body = all.substr(1 + n);
  Secrets s;
  s.AddCredential(secret);
  const std::string shown = s.Redact(body);
  const std::string cut = s.RedactExcerpt(body);
  const bool plain = secret.find_first_of("REDACT") == std::string_view::npos;
  if (secret.size() >= Secrets::kMinAnywhere && plain) {
    check(shown.find(secret) == std::string::npos, "a long secret survives Redact");
    check(cut.find(secret) == std::string::npos, "a long secret survives RedactExcerpt");
  }
  const bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!secret.empty() && body.find(secret) == std::string_view::npos && ascii &&
      body.find_first_of("%&\\+") == std::string_view::npos) {
    const size_t blank = secret.find(' ');
    const bool partial = blank != std::string_view::npos && secret.size() > blank + 1;
    if (!partial) check(shown == body, "a body without the secret or an escape is changed");
  }
  return 0;
}
