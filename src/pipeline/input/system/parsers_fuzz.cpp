// Fuzz target for the procfs parsers of the host readers: stat, loadavg,
// meminfo, vmstat, pressure, snmp, snmp6, file-nr and the conntrack
// statistics. Any text gives a sample (and maybe log lines), never a crash.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/parsers_fuzz/) by the test run.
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
