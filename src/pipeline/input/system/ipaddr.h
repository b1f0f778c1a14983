// The text forms of IP addresses that the socket inputs report: dotted
// IPv4, RFC 5952 IPv6 (the longest run of two or more zero groups, the
// first of equal runs, as "::"; lower-case hex without leading zeros), an
// IPv4-mapped IPv6 address as its IPv4 address, and a zone after "%":
//
//   formatIP(bytes16, "en0")   // "fe80::1%en0"
//   formatIP(mapped16)         // "192.0.2.1"
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvand::pipeline::input::system {

// Four bytes, network order.
std::string formatIPv4(const uint8_t* b);
// Sixteen bytes, network order; no unmapping, no zone.
std::string formatIPv6(const uint8_t* b);
// True for the sixteen bytes of ::ffff:a.b.c.d.
bool isIPv4Mapped(const uint8_t* b);
// 4 or 16 bytes (any other length gives ""); a mapped address becomes its
// IPv4 text; the zone follows a "%" on an IPv6 text when not empty.
std::string formatIP(std::span<const uint8_t> b, std::string_view zone = {});

}  // namespace quorvand::pipeline::input::system
