// Fuzz target for the log feed's reading of the child's output lines:
// whatever the bytes, a line either fails with an error or decodes; a
// decoded line written again as the child writes it decodes to the same
// entry, floor and record name and dimensions, and its record becomes an
// event record without fault.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/log_feed_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/input/macos/log_feed.h"
#include "pipeline/input/macos/unified_log_reader.h"

using namespace quorvand::pipeline::input::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto w = parseFeedLine(in);
  if (!w) return 0;
  if (w->Record) (void)w->Record->record();
  std::string again;
  appendWire(again, *w);
  auto back = parseFeedLine(again);
  if (!back) std::abort();
  if (back->Floor != w->Floor) std::abort();
  if (back->Entry.has_value() != w->Entry.has_value()) std::abort();
  // The decoder only hands out valid UTF-8, which is written as it is.
  if (w->Entry && !(*back->Entry == *w->Entry)) std::abort();
  if (back->Record.has_value() != w->Record.has_value()) std::abort();
  if (w->Record && (back->Record->Name != w->Record->Name || back->Record->Dims != w->Record->Dims)) std::abort();
  return 0;
}
