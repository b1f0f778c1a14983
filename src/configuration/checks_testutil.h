// Test helpers of the configuration package: decoding INI fixtures into a
// Configuration, running this package's section checks in the order a load
// runs them, and capturing the notices they log.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/configuration.h"
#include "core/error.h"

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

// Sends every log line to a temporary file while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything logged so far.
  std::string Text() const;
  // Number of lines containing needle.
  int Count(std::string_view needle) const;

 private:
  std::FILE* file_;
};

// Sets (or with nullopt, unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorvand::configuration::testing
