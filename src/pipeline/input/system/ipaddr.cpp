/*
 * Turns raw address bytes into text, with formatIP choosing the form by length: 4 bytes go to the
 * IPv4 writer, 16 to the IPv6 writer unless they are IPv4-mapped, in which case the last 4 are
 * written as IPv4.
 */
#include "pipeline/input/system/ipaddr.h"

#include <algorithm>
#include <charconv>

namespace quorvand::pipeline::input::system {

std::string formatIPv6(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs wins.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", never as "::".
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step: a run of 6 from group 1 goes on at group 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, r.ptr);
  }
  return out;
}

// Dotted decimal, written by hand: a socket table has one or two addresses
// per row, and a formatting call per address was a tenth of a collection.
std::string formatIPv4(const uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, b[i]).ptr;
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

bool isIPv4Mapped(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(b, b + 12, kMapped);
}

std::string formatIP(std::span<const uint8_t> b, std::string_view zone) {
  if (b.size() == 4) return formatIPv4(b.data());
  if (b.size() != 16) return {};
  if (isIPv4Mapped(b.data())) return formatIPv4(b.data() + 12);
  std::string s = formatIPv6(b.data());
  if (!zone.empty()) s.append("%").append(zone);
  return s;
}

}  // namespace quorvand::pipeline::input::system
