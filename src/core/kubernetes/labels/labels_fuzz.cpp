// Fuzz target for the label-selector parser.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/labels_fuzz/) by the test run.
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
