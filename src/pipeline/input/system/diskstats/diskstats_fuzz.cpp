// Fuzz target for the diskstats parser of the disk statistics input: any
// text gives device lines (and maybe debug and trace lines), never a crash;
// a device name never holds a line break.
//
// Built by hand with libFuzzer (not part of the CMake build), as the other
// fuzz targets are; from /work/main after building pipeline_input_system_diskstats:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/system/diskstats/diskstats_fuzz.cpp src/pipeline/input/system/diskstats/diskstats.cpp \
//     src/pipeline/input/system/procfile.cpp \
//     -Wl,--start-group $BUILD_DIR/src/pipeline/libpipeline.a $(find $BUILD_DIR/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -licuuc -lre2 -o /tmp/diskstats_fuzz
//   /tmp/diskstats_fuzz -max_total_time=60 -max_len=8192 /tmp/ds_corpus
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/diskstats/diskstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  auto r = quorvand::pipeline::input::system::diskstats::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), "diskstats");
  for (auto& [dev, c] : r)
    if (dev.Name.empty() || dev.Name.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
