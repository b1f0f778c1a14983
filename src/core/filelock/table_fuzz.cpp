// libFuzzer target of the kernel lock table's line reader: any line gives
// a held lock or none without a crash or undefined behaviour, and a lock
// read has a kind and is never one waited for.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/table_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/filelock/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto lock = quorvand::core::filelock::ParseTableLine(line);
  if (lock && (lock->kind.empty() || lock->kind == "->")) std::abort();
  return 0;
}
