/*
 * Builds journal files for tests by serialising entries to export-format text, piping it through
 * systemd-journal-remote and renaming the result into place; a failure to start or run the tool
 * throws.
 */
#include "pipeline/input/journald/journal_testutil.h"

#include <cstdio>
#include <stdexcept>

namespace quorvand::pipeline::input::journald::testutil {

void WriteJournal(const std::filesystem::path& file, const std::vector<TestEntry>& entries) {
  std::string text;
  for (auto& e : entries) {
    text += "__REALTIME_TIMESTAMP=" + std::to_string(e.realtime) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string(e.monotonic) + "\n";
    text += std::string("_BOOT_ID=") + kBoot + "\n";
    for (auto& [k, v] : e.fields) {
      bool plain = v.find('\n') == std::string::npos;
      // Unsigned, because a signed char would turn bytes from 0x80 up negative and let them pass
      // as plain.
      for (unsigned char c : v) plain = plain && c < 0x80;
      if (plain) {
        text += k + "=" + v + "\n";
      } else {  // the binary form: name, LF, little-endian 64-bit size, bytes, LF
        text += k + "\n";
        uint64_t n = v.size();
        // A size of 300 goes out as 2c 01 and six zero bytes.
        for (int i = 0; i < 8; i++) text += static_cast<char>((n >> (8 * i)) & 0xff);
        text += v + "\n";
      }
    }
    text += "\n";
  }
  // Staged one level above the file's folder, so a reader of that folder never meets a
  // half-written journal.
  auto staging = file.parent_path().parent_path() / (file.filename().string() + ".staging.journal");
  std::filesystem::remove(staging);
  std::string cmd = "/lib/systemd/systemd-journal-remote --output='" + staging.string() + "' - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) throw std::runtime_error("popen systemd-journal-remote");
  std::fwrite(text.data(), 1, text.size(), p);
  // pclose waits for the tool to exit, so the rename moves a finished file.
  if (::pclose(p) != 0) throw std::runtime_error("systemd-journal-remote failed");
  std::filesystem::rename(staging, file);
}

std::vector<TestEntry> SameStamp(size_t n, uint64_t realtime, uint64_t monotonic, const std::string& prefix) {
  std::vector<TestEntry> out;
  // Only monotonic is shared: realtime rises by 1 per entry, so seeking to realtime + 1 lands on i
  // = 1.
  for (size_t i = 0; i < n; i++) out.push_back({realtime + i, monotonic, {{"MESSAGE", prefix + std::to_string(i)}}});
  return out;
}

}  // namespace quorvand::pipeline::input::journald::testutil
