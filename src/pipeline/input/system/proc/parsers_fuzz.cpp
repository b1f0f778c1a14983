// Fuzz target for the parsers of the process reader and of the systemd
// units listing: the input is cut at NUL bytes into a stat line, a status
// file, a cgroup file, an io file, a limits file and a systemctl listing,
// each handed to its parser (and the stat fields to fillStat). Any content
// gives a result, never a crash.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/parsers_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/logger.h"
#include "pipeline/input/system/proc/process.h"
#include "pipeline/input/system/systemdunits/systemdunits.h"

namespace proc = quorvand::pipeline::input::system::proc;
namespace units = quorvand::pipeline::input::system::systemdunits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)once;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view part[6];
  for (auto& p : part) {
    const size_t nul = in.find('\0');
    p = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  std::vector<std::string_view> f;
  proc::sample s;
  quorvand::pipeline::EventFields fields;
  if (proc::parseStat(part[0], f)) proc::fillStat(f, "stat", s, fields);
  proc::parseStatus(part[1], "status", s);
  std::array<uint64_t, 5> caps{};
  proc::parseCapabilities(part[1], "status", caps);
  if (auto path = proc::parseSystemdCgroup(part[2], nullptr, true)) (void)proc::unitOf(*path);
  proc::parseIO(part[3], "io", s);
  (void)proc::parseNoFileLimit(part[4]);
  (void)proc::formatCmdline(part[4]);
  (void)units::encodeReport(units::parseUnits(part[5]));
  (void)proc::diff(s, proc::sample{});
  return 0;
}
