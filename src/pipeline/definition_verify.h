// Verification of a finished workload definition.
//
// Annotations are written by the owners of workloads, and many combinations
// parse but cannot take effect: a replace rule without a search expression,
// a sampling percentage of 150, a throughput limit on one stream of a
// container, two volume configurations that read the same files into the
// same output. Definition::Verify lists such settings as problems; it
// changes nothing and rejects nothing. Each problem names the setting by
// its annotation-style path (stdout-logs-thruputpersecond) and, where there
// is one, the leaf it is about, so that the annotation parser can hold the
// annotation that set that leaf responsible.
//
//   for (const Problem& p : def.Verify("web")) log(p.Path, p.Err.Message());
//
// Verify runs after Normalize and OverrideNotSet (definition.h): a leaf the
// parts inherited from the workload-wide settings is reported once, not
// once per part. It is a pure function of the definition and safe to call
// from any thread on a definition nobody changes.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/definition.h"

namespace quorvand::pipeline {

// One setting of a definition that cannot take effect.
struct Problem {
  // The annotation-style path of the setting ("logs-sampling-percent").
  std::string Path;
  // The leaf the problem is about (its value object), or null.
  LeafRef Ptr;
  // What is wrong; its message is what is reported.
  core::Error Err;
};

// The message templates, kept together.
namespace verify_messages {
inline constexpr std::string_view kReplaceNoSearch = "replace rule {}: search is not set";
inline constexpr std::string_view kHashingRule = "hashing rule {}: {}";
inline constexpr std::string_view kOverrideNothing = "override rule {}: none of index, source and type is set";
inline constexpr std::string_view kOverrideNoMatch = "override rule {}: match is not set";
inline constexpr std::string_view kExtractionMessageField =
    "extractionmessagefield {} is not a named capture group in regex {}";
inline constexpr std::string_view kSamplingPercent = "sampling percent {} is outside 0 to 100";
inline constexpr std::string_view kRepeatHold = "repeat hold {} is outside 0 to the {} ceiling";
inline constexpr std::string_view kFoldCap = "fold cap {} lines a minute is negative";
inline constexpr std::string_view kInternalNoFields = "internalnofields is not read per stream";
inline constexpr std::string_view kSharedOnly =
    "{} is not read per stream; it applies to stdout and stderr together, so drop \"stdout-\" or \"stderr-\" "
    "from the key";
inline constexpr std::string_view kVolumeNoName = "volume {}: name is not set";
inline constexpr std::string_view kVolumeShadowed =
    "volume {}: reads nothing, since volume {} selects the same files of volume {} into the same output, and a "
    "file is read into an output once, by the configuration first by name";
inline constexpr std::string_view kPrometheusNoPort = "prometheus endpoint {}: port is not set";
inline constexpr std::string_view kPrometheusScheme = "prometheus endpoint {}: scheme {} is not http or https";
inline constexpr std::string_view kPrometheusRouting = "prometheus endpoint {}: {}";
inline constexpr std::string_view kOutputOne =
    "output {} names an index or several outputs; volume logs and scrapes take one output without an index and "
    "use the default instead";
}  // namespace verify_messages

// The longest repeat hold a definition may ask for.
inline constexpr Duration kRepeatHoldCeiling = std::chrono::seconds(600);

// Definition::Verify as a free function: the problems of `d` for the
// annotation group `group`, in the order found, each (leaf, message) pair
// once.
std::vector<Problem> VerifyDefinition(const Definition& d, std::string_view group);

}  // namespace quorvand::pipeline
