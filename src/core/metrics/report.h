// Internal to core/metrics: how the package reports through its hooks.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace quorvand::core::metrics::internal {

// Each prefixes the message with "metrics: " and hands it to its hook; see
// SetDebugLogger and friends in metrics.h for the behaviour without a hook.
bool debugEnabled();
void debug(std::string_view message, std::source_location where = std::source_location::current());
void logError(std::string_view message, std::source_location where = std::source_location::current());
void logWarn(std::string_view message, std::source_location where = std::source_location::current());
// Reports the message as given (fatal texts carry their own prefix) and
// ends the process with status 1.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Fatal unless the boundaries are real numbers in strictly ascending order.
void validateBuckets(std::string_view name, const std::vector<double>& buckets);

// "[1 2.5 30]": a boundary list as the messages write it.
std::string formatBuckets(const std::vector<double>& buckets);

// The family name of a series as the text exposition writes it: a name
// the text format does not allow has its disallowed characters as "_".
std::string exposedFamilyName(std::string_view shortName);

// A series name "family" or "family(labels)" (the family of letters,
// digits and "_", the labels at least one byte without ")"): its family and
// label text; false for a name of any other form.
bool splitSeriesName(std::string_view name, std::string_view& family, std::string_view& labels);
// Calls label(key, value) for each label of such a label text: each run of
// bytes between white space that holds an "=" with bytes before it and
// after it, split at the last such "=". Other runs are skipped.
void forEachSeriesLabel(std::string_view labels, const std::function<void(std::string_view, std::string_view)>& label);

// Label value escaping pieces shared by the registry and the families.
bool needsEscape(std::string_view value);
void appendEscaped(std::string& out, std::string_view value);

// Replaces the clock whose wall time stamps histogram observations and ages
// them out of the window (nullptr: the real clock). For tests.
void setHistogramClock(Clock* clock);

}  // namespace quorvand::core::metrics::internal
