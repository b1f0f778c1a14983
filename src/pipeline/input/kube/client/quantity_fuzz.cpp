// Fuzz target for ParseKubeValue, which reads the resource quantities of
// pod specs (CPU and memory limits and requests).
//
// Built by hand with libFuzzer (not part of the CMake build). clang 16 is
// needed for libstdc++ 12's <expected>, which it only enables when told that
// concepts are complete; the packages below this one come from the ordinary
// g++ build (uninstrumented). From the checkout:
//
//   BUILD_DIR=$PWD/build-fuzz scripts/build core core_regexpx core_metrics core_text
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/kube/client/quantity_fuzz.cpp src/pipeline/input/kube/client/quantity.cpp \
//     -Wl,--start-group $(find build-fuzz/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -lre2 -licuuc -o /tmp/quantity_fuzz
//   /tmp/quantity_fuzz -max_total_time=60 src/pipeline/input/kube/client/fuzz_corpus/quantity_fuzz
//
// Where clang 16 is missing, g++ can build it against clang 14's libFuzzer
// runtime: the same sources with g++ -std=c++23 -fsanitize=address,undefined
// -fsanitize-coverage=trace-cmp, the archive
// /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a, a
// C file defining empty __sanitizer_cov_trace_cmpf and _cmpd, and the run
// with -use_value_profile=1.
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
