// The pattern-report pipe: counts the log lines of a pipeline by route and
// masked pattern and, at the end of every interval, adds one report event
// for each of the top patterns of each acknowledgement stream.
//
// Lines pass through unchanged; the pipe only adds events. A report's
// message is {"pattern":…,"example":…}; its fields carry the example's
// fields, the stream, and the lines, bytes and whole seconds counted
// ("quorvand_pattern_lines", "…_bytes", "…_seconds"); its source is
// "patterns:" and the line's source, its source type the configured Type;
// it carries no acknowledgement. Each stream's table keeps at most
// max(64, 4 Top) candidates within MaxBytes, evicting the one with the
// fewest bytes (a space-saving top-k count: a newcomer inherits the
// evicted bytes as its floor, which its report leaves out).
//
//   auto [builder, reason] = settings.Builder(def.Patterns, outputType);
//
// Wall time comes from the clock of the context of each call. A pipe is
// used by its pipeline's read task only (and Close after it ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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

namespace quorvand::pipeline::pipes::patterns {

inline constexpr std::string_view kName = "patterns";

struct Config {
  // The report interval; 0: 900 s, otherwise 1 minute to 24 hours.
  core::Duration Interval{0};
  // Reports per stream and interval; 0: 20, otherwise 1 to 100.
  int64_t Top = 0;
  // The byte budget of one stream's table; 0: 262144, otherwise at least
  // 65536.
  int64_t MaxBytes = 0;
  // The source type of the reports; required.
  std::string Type;
  // When not empty, only events of the acknowledgement streams set true
  // here are counted.
  std::map<std::string, bool, std::less<>> Streams;

  // No error, or the failed checks joined one per line.
  core::Result<void> Validate() const;
};

struct Settings : Config {
  bool Enabled = false;

  // The workload's enabled flag over these settings, when it gives one.
  Settings For(const DefinitionPatterns* def) const;
  // The builder of pattern-report pipes, or none: with no reason when
  // reports are off, with the reason for a syslog output or invalid
  // settings.
  std::pair<std::shared_ptr<PipeBuilder>, std::string> Builder(const DefinitionPatterns* def,
                                                               std::string_view outputType) const;
};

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
  // Forgets the tables and the reports not yet returned.
  core::Result<void> Close() override;

 private:
  struct field;
  struct entry;
  struct table;

  void count(const Event& ev);
  int64_t linesOf(const Event& ev) const;
  void exampleFields(const Event& ev);
  void insert(table& t, uint64_t h, size_t routeLen, const Event& ev, int64_t lines);
  void report(core::WallTime now);
  std::unique_ptr<Event> reportEvent(const std::string& stream, const entry& e, int64_t seconds, core::WallTime now);
  std::shared_ptr<EventFields> reportBase(const std::shared_ptr<EventFields>& base) const;
  bool anyEntries() const;

  PipeGauge gauge_;
  Config conf_;
  uint64_t seed_;
  std::map<std::string, std::unique_ptr<table>, std::less<>> tables_;
  core::WallTime started_{};
  std::deque<std::unique_ptr<Event>> ready_;
  std::string key_, masked_;
  std::vector<field> fields_;
  std::string linesField_, bytesField_, secondsField_;
  std::vector<std::string> countFields_;
  std::vector<std::string> countedFields_;
};

}  // namespace quorvand::pipeline::pipes::patterns
