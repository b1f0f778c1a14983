// Fuzz target for the log-reader child's configuration line and its output
// lines: whatever the configuration bytes, decoding either fails with an
// error or gives packs whose patterns compile or fail cleanly; and any
// message text written as an entry line reads back as the same JSON string.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/log_reader_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/input/macos/unified_log_reader.h"

using namespace quorvand::pipeline::input::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto cfg = parseLogReaderConfig(in)) {
    if (compilePacks(cfg->Packs)) {
      (void)logPredicate(cfg->Packs);
      (void)infoSelected(cfg->Packs);
      (void)showLevelFlags(cfg->Packs);
    }
  }
  // The wire: the message is written as it came, valid UTF-8 or not; a
  // valid one must read back unchanged.
  logWire w;
  w.Entry.emplace();
  w.Entry->Pack = "p";
  w.Entry->Message = std::string(in);
  w.Floor = static_cast<int64_t>(size);
  std::string line;
  appendWire(line, w);
  if (line.find('\n') != std::string::npos) std::abort();
  bool valid = true;
  try {
    (void)nlohmann::json(std::string(in)).dump();
  } catch (const nlohmann::json::exception&) {
    valid = false;
  }
  try {
    auto j = nlohmann::json::parse(line);
    if (size != 0 && j["floor"].get<int64_t>() != static_cast<int64_t>(size)) std::abort();
    if (valid && j["entry"]["message"].get<std::string>() != in) std::abort();
  } catch (const nlohmann::json::exception&) {
    std::abort();  // the line must be JSON whatever the message held
  }
  return 0;
}
