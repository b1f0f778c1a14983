// Fuzz target for the /proc/net/dev parser of the network statistics input:
// any text gives interfaces and counters (and maybe debug lines), never a
// crash.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/netdev_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/netstats/netstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  auto r = quorvand::pipeline::input::system::netstats::parseStats(
      std::string_view(reinterpret_cast<const char*>(data), size), "dev");
  for (auto& [name, c] : r)
    if (name.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
