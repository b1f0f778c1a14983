// Exclusions: the field names an HEC output leaves out of its records.
//
// Operators name fields to leave out ("excludeFields.<name> = true"). Event
// records see a name under both of its spellings (kubernetes.pod_name also
// excludes kubernetes_pod_name); metric records see names the way metric
// dimensions are named. NewExclusions makes both sets once per output; For
// picks the one for a record:
//
//   auto ex = hecformat::NewExclusions(conf.ExcludeFields);
//   const hecformat::ExclusionSet& set = ex.For(/*metrics=*/false);
//
// Both types are immutable after construction and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pipeline/event_fields.h"

namespace quorvand::pipeline::output::hecformat {

// One exclusion set with the field-set encodings made from it, so that a
// record is written without building an encoding per event.
class ExclusionSet {
 public:
  ExclusionSet() : ExclusionSet(pipeline::NameFlags{}) {}
  explicit ExclusionSet(pipeline::NameFlags names);

  // The names; a name is excluded when its flag is true.
  const pipeline::NameFlags& Names() const noexcept { return enc_[0][0].Exclude; }
  // True when `name` is excluded.
  bool Excludes(std::string_view name) const;
  // The field-set encoding for a record of that kind.
  const pipeline::FieldsEncoding& Encoding(bool metrics, bool twins) const noexcept { return enc_[metrics][twins]; }
  // A process-wide number of the set's names: copies share it (they hold
  // the same names), no set with other names ever has it, and a set moved
  // from takes a new one.
  uint64_t Serial() const noexcept { return serial_.n; }

 private:
  struct serial {
    uint64_t n;
    serial() noexcept;
    serial(const serial&) noexcept = default;
    serial& operator=(const serial&) noexcept = default;
    serial(serial&& other) noexcept;
    serial& operator=(serial&& other) noexcept;
  };

  pipeline::FieldsEncoding enc_[2][2];
  serial serial_;
};

class Exclusions {
 public:
  // Nothing excluded.
  Exclusions() = default;
  Exclusions(ExclusionSet events, ExclusionSet metrics) : events_(std::move(events)), metrics_(std::move(metrics)) {}

  // The metrics set for a record that carries metric values, else the
  // events set.
  const ExclusionSet& For(bool metrics) const noexcept { return metrics ? metrics_ : events_; }

 private:
  ExclusionSet events_;
  ExclusionSet metrics_;
};

// The exclusions of the configured name-to-flag set: the events set holds
// every name also under pipeline::OtherSpelling, the metrics set under
// pipeline::MetricsDimensionName (withSpellings).
Exclusions NewExclusions(const pipeline::NameFlags& configured);

// `set` unchanged when it is empty; otherwise a new set with every entry and,
// for each name whose respelling differs, the respelled name with the same
// flag unless the new set already has it: a configured entry wins over a
// derived one, and of two configured names with the same respelling the one
// visited first gives its flag.
pipeline::NameFlags withSpellings(const pipeline::NameFlags& set,
                                  const std::function<std::string(std::string_view)>& respell);

}  // namespace quorvand::pipeline::output::hecformat
