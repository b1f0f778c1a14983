// Fuzz target for the mountinfo parser, its octal unescaping and the
// visibility walk of mount discovery: any text gives rows, never a crash or
// an endless walk; raw fields hold no line break; an unescaped text is never longer than its source.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/mountinfo_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/mounts/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  namespace mounts = quorvand::pipeline::input::system::mounts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (mounts::unescapeOctal(text).size() > text.size()) __builtin_trap();
  auto rows = mounts::parseTable(text);
  auto shown = mounts::visible(rows);
  if (shown.size() > rows.size()) __builtin_trap();
  // Unescaped points may hold any byte (\012 is a line feed); the raw
  // fields never hold a line break.
  for (auto& m : rows)
    if (m.ID.find('\n') != std::string::npos || m.FSType.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
