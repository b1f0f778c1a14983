// Fuzz target for the nettop output parser: any text gives a table or the
// column error, never a crash; every parsed socket key is one the tracker
// can hash and compare with itself.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/connections_nettop_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/macos/connections_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand::pipeline::input::macos;
  auto t = parseNettop(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) {
    if (!quorvand::core::Is(t.error(), errNettopColumns)) std::abort();
    return 0;
  }
  for (const auto& [k, v] : *t) {
    if (t->find(k) == t->end()) std::abort();
    (void)k.local.ip.text();
    (void)k.remote.ip.text();
    (void)addressScope(k.remote.ip);
  }
  return 0;
}
