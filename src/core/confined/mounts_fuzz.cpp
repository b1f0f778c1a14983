// Fuzz target for the reading of /proc/self/mountinfo's accounts' mounts.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/mounts_fuzz/) by the test run.
//
// Checks, for any input: the parse never fails, every account mount it
// finds is a FUSE mount of a uid other than 0 with a mount point, and no
// other mount is given an account.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/confined/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& m : quorvand::core::confined::ParseAccountMounts(text)) {
    if (m.Uid == 0 || m.Point.empty() || !m.Type.starts_with("fuse")) std::abort();
  }
  for (const auto& m : quorvand::core::confined::ParseMounts(text)) {
    if (m.Account != 0 && !m.Type.starts_with("fuse")) std::abort();
  }
  return 0;
}
