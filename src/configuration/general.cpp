/*
 * Checks the decoded agent settings and completes them in place. The validators leave the record
 * untouched and report the first bad value as a failed Result, while applyDefaults,
 * finalizeDBCleanup and ensureNodeName write missing or raised values back. Zero means "not
 * configured" for the file-input keys, so the validators let it pass and applyDefaults replaces
 * it. The printNotices flag controls the warnings alone, so the resulting values are the same with
 * or without it.
 */
#include "configuration/general.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "configuration/util.h"
#include "core/text/text.h"

namespace quorvand::configuration {
namespace {

using namespace std::chrono_literals;

// Entries must be lower case, because isLogLevel lowers the word before comparing.
constexpr std::array<std::string_view, 6> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal"};

// An empty word matches no entry, so an unset `logLevel` is refused as well.
bool isLogLevel(std::string_view word) {
  std::string w = lowerASCII(word);
  for (auto l : kLogLevels)
    if (w == l) return true;
  return false;
}

// The shortest expiry the position databases keep; a shorter sweep interval
// would race the reading of a file against the removal of its position.
constexpr Duration kMinDBCleanup = 1min;

// Doubles as the threshold of the small-buffer notice in applyDefaults, whose text spells it as
// 8kb.
constexpr uint64_t kDefaultFileInputBufferSize = 8192;
// The most one read(2) transfers on Linux (0x7ffff000): a read buffer past it
// is memory that is never filled.
constexpr uint64_t kMaxFileInputBufferSize = 2147479552;

}  // namespace

core::Result<void> GeneralConfig::validateLogLevels() const {
  if (!isLogLevel(LogLevel)) return core::Fail(fmt::format("unsupported log level {}", LogLevel));
  // The map iterates in key order, so of several bad components the alphabetically first is
  // reported.
  for (const auto& [component, level] : LogLevels) {
    if (!isLogLevel(level))
      return core::Fail(
          fmt::format("unsupported log level {} for component loglevel.{}", core::text::Quote(level), component));
  }
  return core::Ok();
}

core::Result<void> GeneralConfig::validateFileInputMaxFiles() const {
  if (FileInputMaxFiles < 0)
    return core::Fail(
        fmt::format("[general] fileInputMaxFiles = {}: must be 0 (the default) or positive", FileInputMaxFiles));
  // The readers take the sizes as they are, as 64-bit counts; only a read
  // buffer has a bound of its own.
  if (FileInputBufferSize.Bytes() > kMaxFileInputBufferSize)
    return core::Fail(fmt::format(
        "[general] fileInputBufferSize = {}: must be at most {} bytes, the most that one read of a file returns",
        FileInputBufferSize.Bytes(), kMaxFileInputBufferSize));
  // Pairing each size with its key lets one loop name the offending key.
  const std::pair<const char*, uint64_t> sizes[] = {{"fileInputLineMaxSize", FileInputLineMaxSize.Bytes()},
                                                    {"fileInputChecksumSize", FileInputChecksumSize.Bytes()}};
  for (const auto& [key, bytes] : sizes) {
    // The bound itself passes; 9223372036854775808, one more, is refused.
    if (bytes > static_cast<uint64_t>(INT64_MAX))
      return core::Fail(fmt::format("[general] {} = {}: must be at most {} bytes", key, bytes, INT64_MAX));
  }
  return core::Ok();
}

// Unset and an explicit 0 are different settings and both survive: unset returns at once, and 0
// falls through both range tests.
core::Result<void> GeneralConfig::finalizeDBCleanup(bool printNotices) {
  if (!DBCleanup) return core::Ok();
  Duration d = *DBCleanup;
  if (d < Duration::zero())
    return core::Fail(
        fmt::format("[general] db.cleanup = {}: must be 0 (no cleanup) or at least {}", dur(d), dur(kMinDBCleanup)));
  if (d > Duration::zero() && d < kMinDBCleanup) {
    if (printNotices) {
      std::string floor = dur(kMinDBCleanup);
      logger().Warn().Printf(
          "[general] db.cleanup = {} is below the shortest expiry the position databases keep, {}: reading a file "
          "must not race the sweep of its own position. Using {}; set it to {} or more, or 0 to keep positions for "
          "good",
          dur(d), floor, floor, floor);
    }
    // Sits outside the notice branch so that a silent run also raises the value, for example 30s
    // to 1m0s.
    DBCleanup = kMinDBCleanup;
  }
  return core::Ok();
}

core::Result<void> GeneralConfig::validateEnvironment() const {
  if (Environment.empty())
    return core::Fail("environment is not set, verify that you specified correct path to configuration");
  return core::Ok();
}

void GeneralConfig::noticeAnnotationsSubdomain(bool printNotices) const {
  if (printNotices && AnnotationsSubdomain == "quorvand")
    logger().Warn().Printf(
        "annotationSubdomain {} is reserved as the cross-deployment default; pick a unique value per deployment",
        core::text::Quote(AnnotationsSubdomain));
}

// An explicit 0 can't be told from an absent key here, so both get the default. A second run
// changes no value but repeats the small-buffer notice.
void GeneralConfig::applyDefaults(bool printNotices) {
  if (FileInputBufferSize == 0) {
    FileInputBufferSize = kDefaultFileInputBufferSize;
  } else if (FileInputBufferSize < kDefaultFileInputBufferSize && printNotices) {
    // Only a configured size gets here, since zero was filled by the branch above; 4096 is kept
    // and warned about.
    logger().Warn().Printf(
        "[general] fileInputBufferSize = {} bytes is below the default of 8kb: every read from a log file fetches "
        "that much, and a longer line is assembled from the pieces at several times the CPU per byte; remove the "
        "key, or set it to 8kb or more",
        FileInputBufferSize.Bytes());
  }
  if (FileInputLineMaxSize == 0) FileInputLineMaxSize = 1048576;
  if (WalkerMaximumDepth == 0) WalkerMaximumDepth = 16;
  if (FileInputChecksumSize == 0) FileInputChecksumSize = 128;
  if (FileInputMaxIOWait == Duration::zero()) FileInputMaxIOWait = 5s;
  if (FileInputAckWriteInterval == Duration::zero()) FileInputAckWriteInterval = 5s;
  if (FileInputMaxFiles == 0) FileInputMaxFiles = 1000;
}

core::Result<void> GeneralKubernetesConfig::ensureNodeName() {
  if (!NodeName.empty()) return core::Ok();
  // getenv returns null for an unset variable, and a std::string must not be assigned null. A
  // variable set to nothing passes this test and is caught by the emptiness check below.
  if (const char* env = std::getenv("KUBERNETES_NODENAME"); env != nullptr) NodeName = env;
  if (NodeName.empty())
    return core::Fail(
        "kubernetes nodeName must be set using configuration file or environment variable "
        "KUBERNETES_NODENAME");
  return core::Ok();
}

}  // namespace quorvand::configuration
