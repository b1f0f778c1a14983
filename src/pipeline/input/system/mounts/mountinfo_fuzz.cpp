// Fuzz target for the mountinfo parser, its octal unescaping and the
// visibility walk of mount discovery: any text gives rows, never a crash or
// an endless walk; raw fields hold no line break; an unescaped text is never longer than its source.
//
// Built by hand with libFuzzer (not part of the CMake build), as the other
// fuzz targets are; from /work/main after building pipeline_input_system_mounts:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/system/mounts/mountinfo_fuzz.cpp src/pipeline/input/system/mounts/mounts.cpp \
//     src/pipeline/input/system/procfile.cpp src/pipeline/input/system/info.cpp \
//     -Wl,--start-group $BUILD_DIR/src/pipeline/libpipeline.a $(find $BUILD_DIR/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -licuuc -lre2 -o /tmp/mountinfo_fuzz
//   /tmp/mountinfo_fuzz -max_total_time=60 -max_len=8192 /tmp/mi_corpus
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/mounts/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  namespace mounts = quorvand::pipeline::input::system::mounts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (mounts::unescapeOctal(text).size() > text.size()) __builtin_trap();
  auto rows = mounts::parseTable(text);
  auto shown = mounts::visible(rows);
  if (shown.size() > rows.size()) __builtin_trap();
  // Unescaped points may hold any byte (\012 is a line feed); the raw
  // fields never hold a line break.
  for (auto& m : rows)
    if (m.ID.find('\n') != std::string::npos || m.FSType.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
