// Fuzz target for diagnostic reports, which any process on a Mac can write
// into a user's report folder: whatever the bytes, summarizeReport either
// refuses the header or gives a summary whose texts and lists stay within
// their bounds and whose encoding is one valid JSON object; the stored
// state of the crash reports input decodes or fails, never crashes, and
// what decodes encodes again to the same state.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/crash_summary_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "pipeline/input/macos/crash_reports.h"
#include "pipeline/input/macos/crash_summary.h"

using namespace quorvand;
using namespace quorvand::pipeline::input::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto s = summarizeReport(bytes, reportRef{"/Library/Logs/DiagnosticReports/f.ips", {}, false});
  if (s) {
    const crashSummary& c = s->summary;
    for (const std::string* t : {&c.Kind, &c.BugType, &c.Process, &c.BundleID, &c.Version, &c.OSVersion,
                                 &c.IncidentID, &c.ExceptionType, &c.Signal, &c.Termination, &c.LargestProcess}) {
      if (t->size() > 256) std::abort();
    }
    if (c.Panic.size() > 2048 || c.Frames.size() > 16 || c.Killed.size() > 16) std::abort();
    for (const auto& f : c.Frames) {
      if (f.size() > 512) std::abort();
    }
    auto j = core::jsonx::Parse(encodeSummary(c));
    if (!j || !j->is_object()) std::abort();
  }
  if (auto st = decodeCrashState(bytes)) {
    auto again = decodeCrashState(encodeCrashState(*st));
    if (!again || encodeCrashState(*again) != encodeCrashState(*st)) std::abort();
  }
  return 0;
}
