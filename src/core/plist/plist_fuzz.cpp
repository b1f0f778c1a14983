// libFuzzer target of the property-list reader: any input must give a value
// or a "plist: " error, within the input's budgets, without a crash, a leak
// or undefined behaviour.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/plist_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = quorvand::core::plist::Parse(input);
  if (v) {
    // Walk the whole value; reading the same input again gives the same.
    auto again = quorvand::core::plist::Parse(input);
    if (!again || again->DebugString() != v->DebugString()) std::abort();
  } else if (!v.error().Message().starts_with("plist: ")) {
    std::abort();
  }
  return 0;
}
