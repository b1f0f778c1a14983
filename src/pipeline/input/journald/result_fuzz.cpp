// Fuzz target for the reply decoder of the journal child protocol (the
// daemon side): any bytes on the child's standard output give replies or a
// clean error, and every reply decoded encodes to a line that decodes to
// the same reply.
//
// Built by hand with libFuzzer (not part of the CMake build), as the other
// fuzz targets are; from /work/main after building pipeline_input_journald:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/journald/result_fuzz.cpp src/pipeline/input/journald/protocol.cpp \
//     -Wl,--start-group $(find $BUILD_DIR/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -licuuc -o /tmp/journald_result_fuzz
//   mkdir -p /tmp/jr_corpus && /tmp/journald_result_fuzz -max_total_time=60 -max_len=4096 /tmp/jr_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "pipeline/input/journald/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  using namespace quorvand::pipeline::input::journald;
  for (int i = 0; i < 64; i++) {
    auto r = DecodeResult(in);
    if (!r || !*r) break;
    std::string out;
    EncodeResult(**r, out);
    std::istringstream again(out);
    auto d = DecodeResult(again);
    if (!d || !*d) std::abort();
    std::string out2;
    EncodeResult(**d, out2);
    if (out2 != out) std::abort();
  }
  return 0;
}
