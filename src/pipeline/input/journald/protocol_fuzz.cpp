// Fuzz target for the request decoder of the journal child protocol: any
// bytes on the child's standard input give requests or a clean error, and
// every request decoded encodes to a line that decodes again.
//
// Built by hand with libFuzzer (not part of the CMake build), as the other
// fuzz targets are; from /work/main after building pipeline_input_journald:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/journald/protocol_fuzz.cpp src/pipeline/input/journald/protocol.cpp \
//     -Wl,--start-group $(find $BUILD_DIR/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -licuuc -o /tmp/journald_protocol_fuzz
//   mkdir -p /tmp/jp_corpus && /tmp/journald_protocol_fuzz -max_total_time=60 -max_len=4096 /tmp/jp_corpus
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
