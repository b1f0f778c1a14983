// Fuzz target for the diskstats parser of the disk statistics input: any
// text gives device lines (and maybe debug and trace lines), never a crash;
// a device name never holds a line break.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/diskstats_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/diskstats/diskstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  auto r = quorvand::pipeline::input::system::diskstats::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), "diskstats");
  for (auto& [dev, c] : r)
    if (dev.Name.empty() || dev.Name.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
