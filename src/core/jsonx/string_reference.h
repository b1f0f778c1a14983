// A byte-at-a-time statement of the three escaping rules of string.h, for
// tests and the fuzz target to check the fast escaper against, and a switch
// that lets them check both of its scans on one machine. Not for use on a
// hot path: the reference decodes every character on its own.
#pragma once

#include <string>
#include <string_view>

#include "core/jsonx/string.h"
#include "core/text/text.h"

namespace quorvand::core::jsonx {

// `s` as one quoted JSON string under `mode`, as AppendQuoted writes it.
inline std::string ReferenceQuoted(std::string_view s, Escaping mode) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (mode == Escaping::kHTMLSafe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto r = text::DecodeRune(s);
    if (r.rune == 0xFFFD && r.width == 1) {
      out += mode == Escaping::kMinimal ? "\xef\xbf\xbd" : "\\ufffd";
    } else if (mode != Escaping::kMinimal && (r.rune == 0x2028 || r.rune == 0x2029)) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  out += "\"";
  return out;
}

// Whether the escaper scans 32 bytes at a time where the processor can
// (AVX2; on by default) or 16 at a time everywhere. Returns the setting it
// replaced. Process-wide; for tests, set while nothing else escapes.
bool UseWideScan(bool on);

// Whether the wide scan takes 64 bytes at a time with the processor's
// masked byte expansion (AVX-512 VBMI2; on by default where present) rather
// than 32; without the wide scan it is not used. Returns the setting it
// replaced. Process-wide; for tests, set while nothing else escapes.
bool UseExpandScan(bool on);

}  // namespace quorvand::core::jsonx
