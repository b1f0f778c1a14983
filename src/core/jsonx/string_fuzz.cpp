// Fuzz target for the JSON string escaper (AppendQuoted, AppendEscaped),
// against the byte-at-a-time statement of its rules (string_reference.h).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/string_fuzz/) by the test run.
//
// Checks, for any input and each of the three rules, with the 64-byte scan
// (inputs whose length is a multiple of 3, where the processor has AVX-512
// VBMI2), the 32-byte scan (one more, where it has AVX2) and the 16-byte one
// (two more): the quoted text equals
// the reference, written into a fresh string, after a prefix into a string
// without room (the chunked path) and into one with room for the worst case
// (in place, without reallocating); AppendEscaped writes the same without
// the quotes. The input is escaped from a buffer of exactly its size, so
// AddressSanitizer sees any read past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/jsonx/string.h"
#include "core/jsonx/string_reference.h"

namespace {

using quorvand::core::jsonx::AppendEscaped;
using quorvand::core::jsonx::AppendQuoted;
using quorvand::core::jsonx::Escaping;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size on the heap: a read past its end is
  // an ASan report rather than a look at the fuzzer's own bytes.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view s(copy.get(), size);
  // Each scan: 64 bytes at a time (where the processor has AVX-512 VBMI2),
  // 32 (where it has AVX2) and 16.
  quorvand::core::jsonx::UseExpandScan(size % 3 == 0);
  quorvand::core::jsonx::UseWideScan(size % 3 != 2);
  for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
    const std::string want = quorvand::core::jsonx::ReferenceQuoted(s, mode);
    std::string fresh;
    AppendQuoted(fresh, s, mode);
    Check(fresh == want);
    std::string tight = "p:";
    tight.shrink_to_fit();
    AppendQuoted(tight, s, mode);
    Check(tight == "p:" + want);
    std::string roomy = "p:";
    roomy.reserve(2 + 6 * size + 256);
    const char* before = roomy.data();
    AppendQuoted(roomy, s, mode);
    Check(roomy == "p:" + want && roomy.data() == before);
    std::string bare;
    AppendEscaped(bare, s, mode);
    Check(bare == want.substr(1, want.size() - 2));
  }
  return 0;
}
