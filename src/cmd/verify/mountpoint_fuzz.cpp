// Fuzz target for what the rootless check reads from outside: the agent's
// mount table (mountPropagates) and the rootless URL patterns of the
// configuration (hostMountPoint). Any text gives an answer, never a crash;
// a mount point found is always "/" and one path element.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/mountpoint_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/verify/runtimes.h"
#include "core/log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  namespace verify = quorvand::cmd::verify;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line names the patterns (blank-separated), the rest is the
  // mount table.
  const size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  std::vector<std::string> patterns;
  for (size_t i = 0; i < first.size();) {
    size_t j = first.find(' ', i);
    if (j == std::string_view::npos) j = first.size();
    if (j > i) patterns.emplace_back(first.substr(i, j - i));
    i = j + 1;
  }
  const std::string point = verify::hostMountPoint(patterns);
  if (!point.empty() && (point[0] != '/' || point.find('/', 1) != std::string::npos)) __builtin_trap();
  const std::string_view table = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)verify::mountPropagates(table, point.empty() ? "/rootfs" : point);
  return 0;
}
