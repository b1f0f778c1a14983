/*
 * Holds the build stamps, passed in as preprocessor macros, and derives the build time, revision
 * text and User-Agent from them. Missing macros fall back to defaults, so the code compiles
 * without stamping. Parsing happens on each BuildTime call and not at startup, so a malformed date
 * ends the process only when the time is first asked for.
 */
#include "internal/version/version.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/log/logger.h"
#include "core/text/text.h"

#ifndef QUORVAND_BUILD_DATE
#define QUORVAND_BUILD_DATE ""
#endif
#ifndef QUORVAND_COMMIT
#define QUORVAND_COMMIT ""
#endif
#ifndef QUORVAND_RELEASE_VERSION
#define QUORVAND_RELEASE_VERSION "0.0.0"
#endif

namespace quorvand::internal::version {

// The three views point into string literals, so they stay valid for the whole run.
const std::string_view Version = QUORVAND_RELEASE_VERSION;
const std::string_view BuildDate = QUORVAND_BUILD_DATE;
const std::string_view Commit = QUORVAND_COMMIT;

namespace {

constexpr std::string_view kLayout = "060102";

// Reads a stamp laid out as YYMMDD; errors read like those of time parsing:
// `parsing time "2610x1" as "060102": cannot parse "x1" as "02"`.
core::Result<Time> parseStamp(std::string_view stamp) {
  static constexpr std::string_view kElems[3] = {"06", "01", "02"};
  int parts[3] = {};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    // The length is checked before indexing, and the casts keep isdigit defined for bytes that are
    // negative as plain char.
    if (stamp.size() < pos + 2 || !std::isdigit(static_cast<unsigned char>(stamp[pos])) ||
        !std::isdigit(static_cast<unsigned char>(stamp[pos + 1]))) {
      // pos still marks the start of the failing pair, so "2610x1" reports "x1" as the unreadable
      // day.
      return core::Fail(fmt::format("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", stamp, kLayout,
                                    stamp.substr(pos), kElems[i]));
    }
    parts[i] = (stamp[pos] - '0') * 10 + (stamp[pos + 1] - '0');
    pos += 2;
  }
  // Reached only after three good pairs; "2610211" leaves the extra text "1".
  if (pos != stamp.size()) {
    return core::Fail(fmt::format("parsing time \"{}\": extra text: \"{}\"", stamp, stamp.substr(pos)));
  }
  // Two-digit years: 69 to 99 are 1969 to 1999, the others 2000 to 2068.
  const int year = parts[0] >= 69 ? 1900 + parts[0] : 2000 + parts[0];
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Tested before the whole date, because ymd.ok() is also false for a bad month and would blame
  // the day.
  if (!ymd.month().ok()) return core::Fail(fmt::format("parsing time \"{}\": month out of range", stamp));
  // Takes leap years into account: "250229" fails while "000229" passes.
  if (!ymd.ok()) return core::Fail(fmt::format("parsing time \"{}\": day out of range", stamp));
  return Time(std::chrono::sys_days(ymd));
}

}  // namespace

Time buildTimeOf(std::string_view stamp) {
  // An empty stamp must return here, since parseStamp would reject it and make an unstamped build
  // fatal.
  if (stamp.empty()) return Time{};
  auto t = parseStamp(stamp);
  if (!t) {
    core::log::ForPackage().Fatal().Printf("version: BuildDate {} is not parseable as YYMMDD: {}",
                                           core::text::Quote(stamp), t.error().Message());
  }
  // Reached only with a value, as the fatal log call above does not return.
  return *t;
}

Time BuildTime() { return buildTimeOf(BuildDate); }

std::string commitStringOf(std::string_view commit) {
  if (commit.empty()) return "(not stamped; dev build)";
  return std::string(commit);
}

std::string CommitString() { return commitStringOf(Commit); }

std::string UserAgent() { return fmt::format("quorvand-http-client/{}.{}", Version, BuildDate); }

}  // namespace quorvand::internal::version
