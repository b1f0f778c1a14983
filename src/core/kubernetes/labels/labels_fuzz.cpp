// Fuzz target for the label-selector parser.
//
// Built by hand with libFuzzer (not part of the CMake build); see
// src/core/ini/ini_fuzz.cpp for why clang 16 and these flags. From the
// checkout, after an ordinary build of the core package into build/:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/core/kubernetes/labels/labels_fuzz.cpp src/core/kubernetes/labels/labels.cpp \
//     -Wl,--start-group $(find build/src/core -maxdepth 2 -name 'libcore*.a') -Wl,--end-group \
//     -lfmt -licuuc -o /tmp/labels_fuzz
//   mkdir -p /tmp/labels_corpus && /tmp/labels_fuzz -max_total_time=60 /tmp/labels_corpus
//
// Checks, for any text: parsing never aborts; a parsed selector prints as a
// text that parses back to the same requirements and prints the same; a
// failure carries a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/kubernetes/labels/labels.h"

using namespace quorvand::core::kubernetes::labels;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sel = Parse(text);
  if (!sel) {
    if (sel.error().Message().empty()) std::abort();
    return 0;
  }
  const std::string printed = sel->String();
  auto again = Parse(printed);
  if (!again || again->Requirements != sel->Requirements || again->String() != printed) std::abort();
  (void)sel->Matches({{"a", "1"}, {"b", ""}});
  return 0;
}
