// Test helpers of the configuration package: decoding INI fixtures into a
// Configuration, running this package's section checks in the order a load
// runs them, and capturing the notices they log.
#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "configuration/configuration.h"
#include "core/error.h"
#include "tests/support/log_capture.h"

namespace quorvand::configuration::testing {

// "[general]\nenvironment = linux\nlogLevel = info\ndefaultOutput = devnull\n"
// followed by text: fixtures only write what they test, and may repeat
// [general] to change those keys.
std::string WithGeneral(std::string_view text);

// Parses text and fills a fresh record. Decoding errors are returned.
core::Result<Configuration> Decode(std::string_view text);

// The section checks and defaults of this package, in load order.
core::Result<void> RunChecks(Configuration& c, bool printNotices = true);

// Decode(WithGeneral(text)) followed by RunChecks; the message of the first
// error, or nullopt when the configuration passes. The record is stored in
// *out when out is not null.
std::optional<std::string> Check(std::string_view text, Configuration* out = nullptr, bool printNotices = true);

// One row of a check table: a fixture and the first problem it must report
// (nullptr: the fixture is accepted).
struct CheckCase {
  const char* name;
  std::string ini;
  const char* error;
};
void PrintTo(const CheckCase& c, std::ostream* os);

// Runs Check over the row's fixture with the log captured and compares the
// first problem with the row's.
void ExpectFirstProblem(const CheckCase& c);

// The shared test helpers, under the names this package's tests use.
using LogCapture = testsupport::LogCapture;
using ScopedEnv = testsupport::ScopedEnv;

}  // namespace quorvand::configuration::testing
