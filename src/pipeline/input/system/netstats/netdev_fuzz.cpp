// Fuzz target for the /proc/net/dev parser of the network statistics input:
// any text gives interfaces and counters (and maybe debug lines), never a
// crash.
//
// Built by hand with libFuzzer (not part of the CMake build), as the other
// fuzz targets are; from /work/main after building pipeline_input_system_netstats:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/system/netstats/netdev_fuzz.cpp src/pipeline/input/system/netstats/netstats.cpp \
//     src/pipeline/input/system/procfile.cpp src/pipeline/input/system/internal/netns/netns.cpp \
//     -Wl,--start-group $BUILD_DIR/src/pipeline/libpipeline.a $(find $BUILD_DIR/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -licuuc -lre2 -o /tmp/netdev_fuzz
//   /tmp/netdev_fuzz -max_total_time=60 -max_len=8192 /tmp/nd_corpus
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/netstats/netstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  auto r = quorvand::pipeline::input::system::netstats::parseStats(
      std::string_view(reinterpret_cast<const char*>(data), size), "dev");
  for (auto& [name, c] : r)
    if (name.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
