// Fuzz target for the reader of volume-log match expressions that decides
// whether a CSI volume is watched at its directory or at its mount
// subdirectory. The expression comes from a pod's annotations.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/csi_match_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes or runs away (counted repeats and
// nesting are bounded by the reader), the answer does not change between
// two calls, and an expression it answers true for is one RE2 accepts, so
// the factory never picks the CSI directory for a pattern that then fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "pipeline/input/kube/watcher/factories/applogs/csi_match.h"

namespace applogs = quorvand::pipeline::input::kube::watcher::factories::applogs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view expr(reinterpret_cast<const char*>(data), size);
  const bool first = applogs::matchNamesMount(expr);
  if (applogs::matchNamesMount(expr) != first) std::abort();
  if (first) {
    RE2::Options o;
    o.set_log_errors(false);
    const RE2 re(expr, o);
    if (!re.ok()) std::abort();
  }
  return 0;
}
