// Fuzz target for the decoders of CRI-O's answers (the container inspection
// and /info).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/decode_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a container answer that decodes
// is a JSON object or null, so /info accepts it too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/crio/client/client.h"

namespace crio = quorvand::pipeline::input::crio::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  crio::ContainerInfo info;
  bool container = crio::decodeContainerInfo(body, info).has_value();
  bool infoOK = crio::decodeInfo(body).has_value();
  if (container && !infoOK) std::abort();
  return 0;
}
