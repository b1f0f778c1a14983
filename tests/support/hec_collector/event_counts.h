// Counting of the events a HECCollector holds by their text, for tests that
// write numbered lines ("tag-0", "tag-1", ...) and look for each of them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/hec_collector/hec_collector.h"

namespace quorvand::testsupport {

// How often each event text arrived.
inline std::map<std::string, int> EventCounts(const HECCollector& hec) {
  std::map<std::string, int> out;
  hec.ForEachEvent([&](const HECEvent& e) { out[e.Member("event")]++; });
  return out;
}

// Whether every one of "tag-from" .. "tag-(to-1)" arrived.
inline bool Arrived(const HECCollector& hec, const std::string& tag, int from, int to) {
  auto c = EventCounts(hec);
  for (int i = from; i < to; i++)
    if (!c.contains(tag + "-" + std::to_string(i))) return false;
  return true;
}

// Expects every event to have arrived exactly once and none to hold
// `secret`.
inline void ExpectEachOnceWithout(const HECCollector& hec, const std::string& secret) {
  for (const auto& [m, n] : EventCounts(hec)) {
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
    EXPECT_EQ(n, 1) << m;
  }
}

// How often `part` stands in `text` (overlapping ones too).
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

}  // namespace quorvand::testsupport
