// The repeat pipe: collapses bursts of repeated log lines.
//
// The first occurrence of a line (its repeat key, key.h) goes on at once.
// When the same line comes again within MaxSpan, the pipe opens a run: it
// holds that second occurrence as the run's event and counts every further
// occurrence into it. When the run closes (its wall-clock or event-time
// window is over, it reached MaxCount, its memory is needed, or the source
// ends or the pipeline closes), the run's event goes on with
// "quorvand_repeat_count", "quorvand_repeat_span" and, with Offsets,
// "quorvand_repeat_offsets".
//
// At-least-once delivery holds: while runs are open, the acknowledgement
// of every line that arrives (passed on, counted or consumed) is carried by
// the newest open run, and a closing run hands what it carries to the next
// older run or, when it is the oldest, to its own event; so no line is
// acknowledged ahead of a line read before it that the pipe still holds.
// All held bytes count against MaxBytes.
//
//   auto [builder, reason] = settings.Builder(def.Repeat, formats, outputName);
//
// Wall time comes from the clock of the context of each call. A pipe is
// used by its pipeline's read task only (and Close after it ends).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/definition.h"
#include "pipeline/pipes/repeat/key.h"

namespace quorvand::pipeline::pipes::repeat {

inline constexpr std::string_view kName = "repeat";

struct Config {
  // The window; 0: 60 s; at most 10 minutes.
  core::Duration MaxSpan{0};
  // The most distinct keys remembered; 0: 256.
  int64_t MaxKeys = 0;
  // A run closes when it stands for this many lines; 0: 1000, else >= 2.
  int64_t MaxCount = 0;
  // The memory budget; 0: 262144, else >= 4096.
  int64_t MaxBytes = 0;
  // Record and report when each counted line came.
  bool Offsets = false;
  // Source, source type and index enter the key as written (syslog).
  bool asWritten = false;

  // No error, or every violated rule, one message per line.
  core::Result<void> Validate() const;
  // For an output whose name begins with "syslog": the reason the first
  // format that does not name the count field gives; else "".
  std::string Refuse(std::string_view outputName, const std::vector<std::string>& formats) const;
  Config withDefaults() const;
};

struct Settings : Config {
  bool Enabled = false;

  // The workload's settings over these: its span when in (0, 10m], its
  // offsets flag and its enabled flag when given.
  Settings For(const DefinitionRepeat* def) const;
  std::pair<std::shared_ptr<PipeBuilder>, std::string> Builder(const DefinitionRepeat* def,
                                                               const std::vector<std::string>& formats,
                                                               std::string_view outputName) const;
};

// The formats to check: `format`, then the Source of every override
// pattern (in name order) that sets a non-empty one.
std::vector<std::string> Formats(std::string_view format,
                                 const std::map<std::string, DefinitionOverridePattern>& overrides);
bool FormatCounts(std::string_view format);
// "quorvand_repeat_count" under the process separator.
std::string CountField();
std::shared_ptr<PipeBuilder> NewBuilder(Config conf);

class pipe final : public Pipe, public Closer {
 public:
  explicit pipe(Config conf);
  ~pipe() override;

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return std::string(kName); }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override;
  // Forgets runs, entries and the pending event; nothing held is passed on
  // or acknowledged.
  core::Result<void> Close() override;

 private:
  struct entry;
  struct run;
  struct carrier {
    std::vector<std::unique_ptr<Event>> slots;
    // Takes e's acknowledgement; true when that added a slot.
    bool take(Event& e);
  };
  // What reserve did: made room, produced an event, or could not.
  enum class Reserve { kOk, kProduced, kFailed };

  std::unique_ptr<Event> look(std::unique_ptr<Event> e, core::WallTime now);
  std::unique_ptr<Event> passOn(std::unique_ptr<Event> e);
  std::unique_ptr<Event> carry(std::unique_ptr<Event>& e);
  std::unique_ptr<Event> countInto(run& r, entry& en, std::unique_ptr<Event> e);
  std::unique_ptr<Event> openRun(entry& en, std::unique_ptr<Event> e, core::WallTime now);
  std::unique_ptr<Event> addEntry(uint64_t h, std::string_view key, std::unique_ptr<Event> e);
  Reserve reserve(int64_t n, const entry* keep, std::unique_ptr<Event>& produced);
  std::unique_ptr<Event> forget(entry* en);
  std::unique_ptr<Event> closeRun(run* r);
  int64_t slot(const Event& e) const;
  void take(Event& e);
  bool past(const run& r, Time t) const;
  bool carriesOwnField(const Event& e) const;
  void seen(entry& en, Time t);
  void lruUnlink(entry* en);
  void lruPushFront(entry* en);

  PipeGauge gauge_;
  Config conf_;
  uint64_t seed_;
  std::string countField_, spanField_, offsetsField_;
  std::vector<std::string> ownFields_;
  std::unordered_map<uint64_t, std::unique_ptr<entry>> entries_;
  entry* lruHead_ = nullptr;
  entry* lruTail_ = nullptr;
  int64_t size_ = 0;
  run* runsHead_ = nullptr;  // the oldest
  run* runsTail_ = nullptr;  // the newest
  std::unique_ptr<Event> pending_;
  KeyBuilder keys_;
};

}  // namespace quorvand::pipeline::pipes::repeat
