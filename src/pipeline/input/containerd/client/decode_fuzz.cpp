// Fuzz target for the decoder of runc's state files that the containerd
// client reads.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/decode_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes, and decoding the same text twice
// gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/containerd/client/client.h"

namespace containerd = quorvand::pipeline::input::containerd::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  containerd::ContainerInfo a, b;
  bool okA = containerd::decodeState(text, a).has_value();
  bool okB = containerd::decodeState(text, b).has_value();
  if (okA != okB || a.Pid != b.Pid || a.Config.Rootfs != b.Config.Rootfs || a.CGroupPaths != b.CGroupPaths)
    std::abort();
  return 0;
}
