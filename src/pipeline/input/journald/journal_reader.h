// The journal reader: one position in a systemd journal directory, moved
// and read one entry at a time. OpenJournal reads the journal in this
// process through libsystemd; the journald-reader child command serves the
// same operations over pipes (protocol.h).
//
// A JournalReader is not safe for concurrent use: one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace quorvand::pipeline::input::journald {

// One journal entry.
struct Entry {
  uint64_t RealtimeUsec = 0;   // wall clock, microseconds since the epoch
  uint64_t MonotonicUsec = 0;  // the boot's monotonic clock, microseconds
  std::string BootID;          // 32 lowercase hexadecimal digits
  std::string Cursor;
  std::map<std::string, std::string> Fields;  // field name to value (raw bytes)
  // Fields of the entry that could not be read (a damaged file) and were
  // left out, as journalctl leaves them out.
  uint64_t Skipped = 0;
  // Fields whose value was longer than the reader's maximum and was cut
  // there, in the order read.
  std::vector<std::string> Cut;
  // Fields cut shorter than the maximum, to what was left for them of the
  // entry's budget (256 bytes at least), in the order read.
  std::vector<std::string> CutToBudget;
};

class JournalReader {
 public:
  virtual ~JournalReader() = default;
  // Restricts the entries to those with this "FIELD=value".
  virtual core::Result<void> AddMatch(const std::string& match) = 0;
  // Releases the reader; it must not be used afterwards.
  virtual core::Result<void> Close() = 0;
  // The entry the reader stands on.
  virtual core::Result<std::optional<Entry>> GetEntry() = 0;
  // Moves one entry on / back: 1, or 0 at the end / at the head.
  virtual core::Result<uint64_t> Next() = 0;
  virtual core::Result<uint64_t> Previous() = 0;
  // The next Next returns the first entry at or after usec.
  virtual core::Result<void> SeekRealTimeUsec(uint64_t usec) = 0;
  // Positions after the last entry.
  virtual core::Result<void> SeekTail() = 0;
  // Blocks until the journal changes or timeout passed.
  virtual core::Result<void> Wait(core::Duration timeout) = 0;
};

struct JournalOptions {
  // Every journal page the reader touched stays resident in its maps (and
  // counts in the process's resident set) until the handle closes, so a
  // long read would hold as much memory as the journal is large. After
  // about this many bytes read (the entries moved over plus the fields
  // read), the reader opens a new handle on the directory, with the same
  // matches, positioned where the old one stood, and closes the old one.
  // 0 keeps one handle for the reader's life.
  size_t ReopenAfterBytes = size_t{16} << 20;
  // A field's value longer than this is cut to it (and named in
  // Entry::Cut); an entry keeps at most kEntryFieldsBudget times this of
  // values: the message up to this whatever the others weigh, the others
  // what is left (values of up to 256 bytes are kept past the budget,
  // longer ones cut to that, and named in Entry::CutToBudget). The library maps a longer field without
  // touching the pages past the cut, so what a read holds stays within a
  // few times this whatever the entry; a compressed field, though, is
  // decompressed whole by libsystemd 252 (it ignores the data threshold
  // there) into a buffer released with the handle, whose reopening a large
  // field brings near. 0 keeps every value whole.
  size_t MaxFieldBytes = kDefaultMaxFieldBytes;
  static constexpr size_t kDefaultMaxFieldBytes = size_t{1} << 20;
  static constexpr size_t kEntryFieldsBudget = 4;
};

// The journal files that libsystemd passes over when it opens `dir` (and
// its machine-id subdirectories) because it cannot open them (a truncated
// or damaged header), each with the reason. Files whose size and time of
// change are those of `seen` are not opened again; `seen` is brought up to
// date with every file looked at.
struct FileStamp {
  uint64_t Size = 0;
  int64_t ChangedNsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::vector<std::pair<std::string, std::string>> UnopenableFiles(const std::string& dir,
                                                                 std::map<std::string, FileStamp>& seen);

// Opens the journal files of one directory. Error:
// "failed to sd_journal_open_directory from <dir>: <reason>".
core::Result<std::unique_ptr<JournalReader>> OpenJournal(const std::string& dir);
core::Result<std::unique_ptr<JournalReader>> OpenJournal(const std::string& dir, const JournalOptions& opts);

}  // namespace quorvand::pipeline::input::journald
