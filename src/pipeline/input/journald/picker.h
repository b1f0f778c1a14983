// The journal directory picker: which directory of the host's journal to
// read. A configured directory that exists wins without being opened;
// otherwise, among named candidates, the one whose journal holds the newest
// entry (the earlier name on a tie, unless the later one is the directory
// read now).
//
//   auto dir = PickWorkingPath(path, {{"a", "/run/log/journal"}}, OpenJournal);
//   RepickFunc again = Repicker(path, candidates, OpenJournal);
//   auto next = again(*dir);   // the directory to read now, or an error
//
// No state: every call opens (and closes) its own readers, one per existing
// candidate; calls may run in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "pipeline/input/journald/journal_reader.h"

namespace quorvand::pipeline::input::journald {

// Opens a reader on a journal directory: OpenJournal, or
// OpenJournalAsChildReader (child_reader.h).
using ReaderFactory = std::function<core::Result<std::unique_ptr<JournalReader>>(const std::string& dir)>;

// Current directory to the directory to read now, or an error.
using RepickFunc = std::function<core::Result<std::string>(const std::string& current)>;

// "the journal has no entries"
extern const core::Error errEmptyJournal;
// "could not locate journald path"
extern const core::Error errNotLocated;

// The directory to read: `path` when it names an existing directory,
// otherwise the candidate (name to directory) with the newest entry. Error
// errNotLocated when no candidate is left. Logs at INFO which directory was
// chosen when more than one candidate had entries.
core::Result<std::string> PickWorkingPath(const std::string& path, const std::map<std::string, std::string>& candidates,
                                          const ReaderFactory& factory);

// A re-pick function over the same three values, keeping the current
// directory on a tie.
RepickFunc Repicker(std::string path, std::map<std::string, std::string> candidates, ReaderFactory factory);

// The outcome of one pick: the directory, its newest entry's time (0 when
// the configured path was taken or the journal is empty) and how many
// candidates had a newest entry read.
struct Picked {
  std::string dir;
  uint64_t newestUsec = 0;
  int count = 0;
};
core::Result<Picked> pickPath(const std::string& path, const std::map<std::string, std::string>& candidates,
                              const std::string& current, const ReaderFactory& factory);

// The wall-clock time (microseconds since the epoch) of the newest entry of
// the journal in dir; errEmptyJournal for a journal without entries.
core::Result<uint64_t> newestRecord(const std::string& dir, const ReaderFactory& factory);

}  // namespace quorvand::pipeline::input::journald
