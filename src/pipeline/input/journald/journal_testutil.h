// Test journals: entries written in the journal export format and turned
// into journal files by systemd-journal-remote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvand::pipeline::input::journald::testutil {

inline constexpr const char* kBoot = "0123456789abcdef0123456789abcdef";

struct TestEntry {
  uint64_t realtime;
  uint64_t monotonic;
  std::vector<std::pair<std::string, std::string>> fields;  // values may hold any bytes
};

// Writes the entries as <file> (a path ending in .journal) through
// systemd-journal-remote; the file is written beside and renamed into
// place, so a reader watching the folder sees it appear whole.
void WriteJournal(const std::filesystem::path& file, const std::vector<TestEntry>& entries);

// n entries sharing one stamp (boot kBoot, monotonic usec), MESSAGE "<prefix><i>".
std::vector<TestEntry> SameStamp(size_t n, uint64_t realtime, uint64_t monotonic, const std::string& prefix);

}  // namespace quorvand::pipeline::input::journald::testutil
