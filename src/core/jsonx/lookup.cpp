/*
 * Compares two UTF-8 strings without regard to case, a byte at a time while both sides are ASCII,
 * else a decoded rune at a time.
 */
#include "core/jsonx/lookup.h"

#include <unicode/uchar.h>

#include "core/text/text.h"

namespace quorvand::core::jsonx {
namespace {

char32_t Fold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a[0]);
    auto cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && Fold(ca) != Fold(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    auto ra = text::DecodeRune(a);
    auto rb = text::DecodeRune(b);
    if (ra.rune != rb.rune && Fold(ra.rune) != Fold(rb.rune)) return false;
    // Each side advances by its own width: the Kelvin sign takes three bytes, its match k only
    // one.
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

}  // namespace quorvand::core::jsonx
