// The journald input: turns systemd journal entries into pipeline events
// and keeps the position of the newest entry up to which every event was
// delivered, so that reading resumes there after a restart.
//
// One input reads either the host journal (every entry without a
// "CONTAINER_ID_FULL" field; position in the settings keys
// "journald_bootid", "journald_realtimeusec", "journald_monotonicusec") or
// one container's entries (position in the container's journal row of the
// acknowledgement database, per output). It reopens its reader every
// reopen interval, re-picks the directory at the same rhythm when given a
// re-pick function, and reads what is left in the old directory before it
// follows the journal to a new one.
//
//   InputOptions o;
//   o.Path = dir; o.Repick = Repicker(...); o.Factory = OpenJournal;
//   o.Store = std::make_shared<HostStore>(settingsStore);
//   std::shared_ptr<pipeline::Input> in = NewInput(std::move(o));
//
// Next runs on the pipeline's read task under the reader lock; the
// acknowledgements of events arrive on output tasks and take only the
// acknowledgement lock (reader lock before acknowledgement lock, never the
// other way). Close, IsFullyAcked and PersistAckState are safe beside Next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/picker.h"

namespace quorvand::pipeline::input::journald {

// Where the host journal's position is kept (the settings store). A key
// that was never saved reports core::database::EndOfData.
class HostJournaldStore {
 public:
  virtual ~HostJournaldStore() = default;
  virtual core::Result<std::string> GetString(const core::Context& ctx, const std::string& key) = 0;
  virtual core::Result<uint64_t> GetUInt64(const core::Context& ctx, const std::string& key) = 0;
  virtual core::Result<void> SaveString(const core::Context& ctx, const std::string& key, const std::string& v) = 0;
  virtual core::Result<void> SaveUInt64(const core::Context& ctx, const std::string& key, uint64_t v) = 0;
  // The store the saves land in: the saves of one store are written in
  // order, by one task.
  virtual const void* SaverKey() const { return this; }
};

// A saved container journal position.
struct SavedPos {
  std::string BootID;
  uint64_t MonotonicUsec = 0;
  uint64_t RealtimeUsec = 0;
};

// Where container journal positions are kept (the acknowledgement
// database). A position never saved is an empty SavedPos (or EndOfData).
class ContainerJournaldAckDB {
 public:
  virtual ~ContainerJournaldAckDB() = default;
  virtual core::Result<SavedPos> GetJournaldPosForOutput(const std::string& name, const std::string& output) = 0;
  virtual core::Result<void> SaveJournaldPosForOutput(const std::string& name, const std::string& output,
                                                      const std::string& bootID, uint64_t monotonicUsec,
                                                      uint64_t realtimeUsec) = 0;
  // As HostJournaldStore::SaverKey.
  virtual const void* SaverKey() const { return this; }
};

struct InputOptions {
  std::string Path;                      // the journal directory
  RepickFunc Repick;                     // absent: never re-pick
  std::shared_ptr<EventFields> Fields;   // base fields (copied)
  core::Duration Polling{0};
  std::optional<core::WallTime> StartFrom;  // absent: the oldest entry
  core::Duration ReopenInterval{0};      // 0 = 1 hour
  ReaderFactory Factory;
  // The maximum the factory's readers cut a field's value at, for the
  // warning of a cut (named by Entry::Cut).
  size_t MaxFieldBytes = JournalOptions::kDefaultMaxFieldBytes;
  int64_t WriterUID = -1;                // -1 = any writer
  EventAnnotations Annotations;
  std::string ContainerID;               // "" = the host journal
  int64_t RootlessUID = 0;               // above 0: a rootless engine's user
  std::string Output;                    // the output whose container position is kept
  core::Duration AckWriteInterval{0};
  std::shared_ptr<HostJournaldStore> Store;
  std::shared_ptr<ContainerJournaldAckDB> AckDB;
  core::Clock* Clock = nullptr;          // null: the real clock
};

// Never fails.
std::shared_ptr<Input> NewInput(InputOptions o);

}  // namespace quorvand::pipeline::input::journald
