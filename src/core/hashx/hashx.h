// Hash functions chosen by name in the configuration.
//
// GetHashFunction resolves a name ("sha256", "crc-32-castagnoli",
// "fnv-1a-128", ...; case does not matter) to a factory of fresh hash states.
// It never fails: an unknown name, or one that FIPS 140 mode does not allow
// (md5, sha1), is reported once as a WARN line and replaced by sha256.
// Resolve the name once when a component is built, then hash per value:
//
//   auto fn = hashx::GetHashFunction(cfg.function);
//   std::string text = hashx::UseHashingFunc(value, fn);   // "16j7swfXgJ..."
//
// Digests are the algorithms' standard outputs (checksums and FNV values
// most significant byte first), rendered as unpadded URL-safe Base64.
// Factories and UseHashingFunc are safe to call from any number of threads;
// each call of a factory makes its own state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::hashx {

// One running hash: write bytes, then take the digest once.
class Hash {
 public:
  virtual ~Hash() = default;
  // Adds data; fails only when the underlying implementation does (for
  // example a cryptographic module that refuses the algorithm).
  virtual Result<void> Write(std::string_view data) = 0;
  // The raw digest of everything written.
  virtual Result<std::string> Sum() = 0;
  // Digest length in bytes.
  virtual size_t Size() const = 0;
};

// Makes a fresh hash state.
using Factory = std::function<std::unique_ptr<Hash>()>;

// The fallback function and the name used for an empty name.
inline constexpr std::string_view kFallback = "sha256";

// The factory of the named function (see above); never fails.
Factory GetHashFunction(std::string_view name);

// The digest of data under factory, as unpadded URL-safe Base64 text. When
// the function fails, sha256 is used instead (WARN line); when that fails
// too, the result is empty (ERROR line).
std::string UseHashingFunc(std::string_view data, const Factory& factory);

// Whether the process runs in FIPS 140 mode: by default what the OpenSSL
// library reports. SetFIPSQuery replaces the question (tests); an empty
// function restores the default.
bool FIPSEnabled();
void SetFIPSQuery(std::function<bool()> query);

// RFC 4648 section 5 Base64 without the trailing "=".
std::string encodeURLBase64(std::string_view raw);

}  // namespace quorvand::core::hashx
