// libFuzzer target of the property-list reader: any input must give a value
// or a "plist: " error, within the input's budgets, without a crash, a leak
// or undefined behaviour.
//
// Built by hand, not by CMake (needs clang-16 and libclang-rt-16-dev; the
// two -D flags let clang 16 use libstdc++ 12's <expected>). From the
// repository root:
//
//   clang++-16 -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -g -O1 \
//     -fsanitize=fuzzer,address,undefined -I src \
//     src/core/plist/plist_fuzz.cpp src/core/plist/binary.cpp src/core/plist/xml.cpp \
//     src/core/plist/value.cpp src/core/text/text.cpp src/core/error.cpp \
//     -lpugixml -lfmt -licuuc -o /tmp/plist_fuzz
//   mkdir -p /tmp/plist_corpus && cp src/core/plist/testdata/*.bplist src/core/plist/testdata/*.xml /tmp/plist_corpus
//   /tmp/plist_fuzz -max_total_time=60 -max_len=8192 /tmp/plist_corpus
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
