// Fuzz target for the request decoder of the journal child protocol: any
// bytes on the child's standard input give requests or a clean error, and
// every request decoded encodes to a line that decodes again.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/protocol_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "pipeline/input/journald/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  using namespace quorvand::pipeline::input::journald;
  for (int i = 0; i < 64; i++) {
    auto c = DecodeCommand(in);
    if (!c || !*c) break;
    std::string out;
    EncodeCommand(**c, out);
    std::istringstream again(out);
    auto d = DecodeCommand(again);
    if (!d || !*d) __builtin_trap();  // what we write we must read back
  }
  return 0;
}
