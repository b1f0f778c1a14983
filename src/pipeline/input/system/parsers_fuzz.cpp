// Fuzz target for the procfs parsers of the host readers: stat, loadavg,
// meminfo, vmstat, pressure, snmp, snmp6, file-nr and the conntrack
// statistics. Any text gives a sample (and maybe log lines), never a crash.
//
// Built by hand with libFuzzer (not part of the CMake build), as the other
// fuzz targets are; from /work/main after building pipeline_input_system:
//
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/system/parsers_fuzz.cpp src/pipeline/input/system/info.cpp \
//     src/pipeline/input/system/kernel.cpp src/pipeline/input/system/procfile.cpp \
//     src/pipeline/input/system/internal/netns/netns.cpp \
//     -Wl,--start-group $(find $BUILD_DIR/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -licuuc -lre2 -o /tmp/system_parsers_fuzz
//   /tmp/system_parsers_fuzz -max_total_time=60 -max_len=8192 /tmp/sp_corpus
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand::pipeline::input::system;
  static bool quiet = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse::CPU(text, "stat", 1700000000);
  LoadSample l{};
  parse::Load(text, text, l);
  (void)parse::Memory(text, "meminfo");
  (void)parse::VMStat(text);
  (void)parse::Pressure(text, "pressure");
  (void)parse::SNMPTables(text);
  (void)parse::SNMP6(text);
  (void)parse::FileNr(text);
  int64_t e;
  (void)parse::ConntrackStat(text, e);
  return 0;
}
