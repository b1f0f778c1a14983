// Fuzz target for the parsing of one line of the engine's event feed.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/events_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a parsed line's message is one
// JSON object (it starts with "{" and ends with "}") that parses again,
// holds no raw "<", ">" or "&", and rewriting it settles after one pass.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "pipeline/input/docker/events.h"

namespace de = quorvand::pipeline::input::docker;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quorvand::core::log::SetLevel("error");
    return true;
  }();
  (void)quiet;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const quorvand::core::WallTime now{};
  auto r = de::parseDockerEvent(line, now);
  if (!r) return 0;
  const std::string& m = r->message;
  check(m.size() >= 2 && m.front() == '{' && m.back() == '}');
  check(m.find_first_of("<>&") == std::string::npos);
  // The first rewrite may still change a key (an invalid byte becomes the
  // escape of U+FFFD, which then reads as that character); from the second
  // on nothing changes.
  auto again = de::parseDockerEvent(m, now);
  check(static_cast<bool>(again));
  auto third = de::parseDockerEvent(again->message, now);
  check(static_cast<bool>(third));
  check(third->message == again->message);
  return 0;
}
