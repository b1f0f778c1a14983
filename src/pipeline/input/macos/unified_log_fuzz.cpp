// Fuzz target for the lines of the `log` command, which carry text that any
// process on a Mac can log: whatever the bytes, each line either is no
// entry or gives an entry with a parsed time, a template whose format is at
// most 200 bytes, and a pack match that does not crash.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/unified_log_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/macos/unified_log.h"

using namespace quorvand::pipeline::input::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<LogPack> packs = [] {
    std::vector<LogPack> p(2);
    p[0].Name = "a";
    p[0].Subsystems = {{"com.example", "info"}};
    p[0].Processes = {{"/usr/sbin/sshd", ""}};
    p[1].Name = "b";
    p[1].Processes = {{"sshd", "error"}};
    p[1].Whitelist = {"fail"};
    if (!compilePacks(p)) std::abort();
    return p;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  logEntry e;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!parseLogLine(line, e)) continue;
    if (e.EventType != "logEvent") std::abort();
    if (e.templateOf("a").format.size() > kTemplateFormatMax) std::abort();
    auto p = matchPack(packs, e);
    if (!p.empty() && p != "a" && p != "b") std::abort();
    (void)e.key();
  }
  return 0;
}
