// JSON string literals, written byte for byte as peers expect them.
//
// Three escaping rules are in use on the wire:
//   kMinimal   the minimal form of RFC 8785: only `"`, `\` and control
//              characters below U+0020 are escaped (\b \t \n \f \r, else
//              \u00xx); everything else, "<", ">", "&", U+2028 and U+2029
//              included, is written as it is. Event encoders use it.
//   kStandard  a standard JSON encoder with HTML escaping off: as kMinimal,
//              plus U+2028 and U+2029 written as \u2028 and \u2029.
//   kHTMLSafe  a standard JSON encoder's default: as kStandard, plus "<",
//              ">" and "&" written as \u003c, \u003e and \u0026.
// In every rule a byte that is not part of valid UTF-8 becomes U+FFFD, one
// per byte, and is never an error: kMinimal writes the character itself,
// the other two the escape \ufffd. DEL (0x7F) is never escaped.
//
// AppendQuoted is the hot path: it appends to a caller-owned std::string and
// allocates nothing when the string has room. EncodeString and friends write
// a quoted literal through any writer with a `Write(std::string_view)`
// member, building it in a scratch buffer lent by a process-wide pool.
// Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvand::core::jsonx {

enum class Escaping : uint8_t { kMinimal, kStandard, kHTMLSafe };

// Appends s as one quoted JSON string ("..." with the escapes of `escaping`).
void AppendQuoted(std::string& out, std::string_view s, Escaping escaping = Escaping::kMinimal);

// Appends the escaped contents of s without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s, Escaping escaping = Escaping::kMinimal);

// A scratch buffer lent by the shared pool for the lifetime of this object
// and handed back (emptied) when it is destroyed. Buffers are reused, so a
// steady stream of encodes allocates nothing; very large buffers are freed
// instead of being kept. Not copyable; one owner at a time.
class ScratchBuffer {
 public:
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  std::string& str() { return *buf_; }

 private:
  std::unique_ptr<std::string> buf_;
};

// Writes s as one quoted JSON string (kMinimal) through w.Write and returns
// what w.Write returns (for a buffered writer: the bytes written or its
// error). Invalid UTF-8 is replaced, never reported.
template <typename W>
decltype(auto) EncodeString(std::string_view s, W& w) {
  ScratchBuffer scratch;
  AppendQuoted(scratch.str(), s, Escaping::kMinimal);
  return w.Write(std::string_view(scratch.str()));
}

// As EncodeString, for raw bytes.
template <typename W>
decltype(auto) EncodeBytes(std::span<const uint8_t> b, W& w) {
  return EncodeString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), w);
}

// Writes prefix followed by s as ONE quoted JSON string through w.Write. The
// two are joined before quoting, so a UTF-8 character split between them is
// kept whole.
template <typename W>
decltype(auto) EncodePrefixedString(std::string_view prefix, std::string_view s, W& w) {
  ScratchBuffer joined;
  joined.str().reserve(prefix.size() + s.size());
  joined.str().append(prefix);
  joined.str().append(s);
  return EncodeString(std::string_view(joined.str()), w);
}

// The same three for a plain string sink: append and return the number of
// bytes appended.
size_t EncodeString(std::string_view s, std::string& out);
size_t EncodePrefixedString(std::string_view prefix, std::string_view s, std::string& out);

}  // namespace quorvand::core::jsonx
