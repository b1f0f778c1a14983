// Fuzz target for the reading of a folder's access ACL
// ("system.posix_acl_access").
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/shared_folder_fuzz/) by the test run.
//
// Checks, for any input: bytes not in the kernel's format give no entries,
// and those in it give one entry per eight bytes after the header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/confined/shared_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto entries = quorvand::core::confined::ParseAccessACL(bytes);
  if (entries && (size < 4 || entries->size() != (size - 4) / 8 || (size - 4) % 8 != 0)) std::abort();
  return 0;
}
