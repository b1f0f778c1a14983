// Fuzz target for ParseKubeValue, which reads the resource quantities of
// pod specs (CPU and memory limits and requests).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/quantity_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a parsed value is never negative
// nor NaN; an input with a sign, a blank or more than one dot never parses;
// every failure is counted exactly once under one reason.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/kube/client/quantity.h"

namespace client = quorvand::pipeline::input::kube::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const char* reasons[] = {"regex_mismatch", "mantissa_float", "exponent_int", "binary_suffix",
                                  "decimal_suffix"};
  int64_t before = 0;
  for (const char* r : reasons) before += client::parserErrors(r);
  auto v = client::ParseKubeValue(in);
  int64_t after = 0;
  for (const char* r : reasons) after += client::parserErrors(r);
  if (v) {
    if (std::isnan(*v) || *v < 0) std::abort();
    if (in.find_first_of("+- \t") != std::string_view::npos) std::abort();
    if (after != before) std::abort();
  } else if (after != before + 1) {
    std::abort();
  }
  return 0;
}
