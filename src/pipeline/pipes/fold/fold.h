// The fold pipe: caps how many log lines of one pattern a pipeline lets
// through per minute of event time.
//
// Lines are grouped by their route and masked pattern (internal/pattern).
// The first MaxPerMinute lines of a group in a minute pass; later ones are
// folded: emptied and marked dropped (so that their acknowledgements still
// complete), counted, and once the minute is over one summary event per
// group goes out, carrying the first folded line as its example and the
// count and bytes of the folded lines in "quorvand_fold_count" and
// "quorvand_fold_bytes" (dotted under the "." separator). Summaries carry no
// acknowledgement of their own. Lines that Keep finds (by default anything
// mentioning an error, exception, fatal or panic) are never folded. All
// bookkeeping of a minute fits in MaxBytes; past it lines pass unfolded.
//
//   auto [builder, reason] = settings.Builder(def.Fold, outputType, formats);
//   if (!reason.empty()) log "not folding the lines of %s: %s"
//   else if (builder) add it to the pipeline
//
// Wall time comes from the clock of the context of each call. A pipe is
// used by its pipeline's read task only (and Close after it ends).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/definition.h"

namespace quorvand::pipeline::pipes::fold {

inline constexpr std::string_view kName = "fold";
inline constexpr int64_t kDefaultMaxPerMinute = 60;
inline constexpr int64_t kDefaultMaxBytes = 262144;
inline constexpr int64_t kMinMaxBytes = 4096;

// "(?i)error|exception|fatal|panic", compiled once.
const core::regexpx::Regexp& DefaultKeep();

struct Config {
  // Lines of one group that pass per minute before folding starts; 0: 60.
  int64_t MaxPerMinute = 0;
  // A line it finds is never folded; null: DefaultKeep().
  core::regexpx::Regexp Keep;
  // The bookkeeping budget of a minute; 0: 262144, otherwise at least 4096.
  int64_t MaxBytes = 0;
  // Source, source type and index enter the group key as written, without
  // their templates expanded (syslog outputs).
  bool asWritten = false;

  // No error, or the failed checks joined one per line: "fold max per
  // minute %d is negative", "fold max bytes %d is under 4096".
  core::Result<void> Validate() const;
  // For an output type beginning with "syslog", the reason the first
  // format that does not name the count field gives; else "".
  std::string Refuse(std::string_view outputType, const std::vector<std::string>& formats) const;
};

struct Settings : Config {
  bool Enabled = false;

  // The workload's settings over these: its enabled flag when given, its
  // maximum per minute when given and above 0, its keep expression when
  // given. MaxBytes stays.
  Settings For(const DefinitionFold* def) const;
  // The builder of fold pipes for these settings merged with the workload,
  // or none: with no reason when folding is off, with the reason when the
  // output cannot carry a summary or the settings are invalid.
  std::pair<std::shared_ptr<PipeBuilder>, std::string> Builder(const DefinitionFold* def,
                                                               std::string_view outputType,
                                                               const std::vector<std::string>& formats) const;
};

// The count field under the process separator: "quorvand_fold_count".
std::string CountField();
// The bytes field: "quorvand_fold_bytes".
std::string BytesField();
// True when a template of `format` names the count field, in either
// spelling, with or without functions.
bool FormatCounts(std::string_view format);

// A builder of fold pipes over `conf`.
std::shared_ptr<PipeBuilder> NewBuilder(Config conf);

class pipe final : public Pipe, public Closer {
 public:
  explicit pipe(Config conf);

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return std::string(kName); }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override;
  // Forgets what is held (groups, summaries, the pending event).
  core::Result<void> Close() override;

 private:
  struct foldPattern {
    std::string key;
    int64_t lines = 0;
    std::unique_ptr<Event> summary;
    int64_t count = 0;
    int64_t bytes = 0;
  };

  std::unique_ptr<Event> look(std::unique_ptr<Event> ev, core::WallTime now);
  bool closeOnIdle(const Context& ctx, const core::Error& err, core::WallTime now) const;
  void closeMinute();
  void reset();
  bool carriesOwnFields(const Event& ev) const;
  void keyOf(const Event& ev);
  std::unique_ptr<Event> summaryOf(const Event& ev) const;

  PipeGauge gauge_;
  Config conf_;
  uint64_t seed_;
  // Keep is the default expression: matched by pattern::DefaultKeepMatch.
  bool defaultKeep_ = false;
  std::string countField_, bytesField_;
  // Names a line must not carry to be counted: both spellings of both.
  std::vector<std::string> ownFields_;
  // The counting minute: whole minutes since the epoch of event time.
  int64_t minute_ = 0;
  bool counting_ = false;
  std::unordered_map<uint64_t, foldPattern> patterns_;
  // Groups that folded a line this minute, in the order of their first.
  std::vector<foldPattern*> folded_;
  // Bytes charged against MaxBytes this minute.
  int64_t size_ = 0;
  core::WallTime lastRead_{};
  Time lastTime_{};
  std::deque<std::unique_ptr<Event>> ready_;
  std::unique_ptr<Event> pending_;
  std::string key_;
};

}  // namespace quorvand::pipeline::pipes::fold
