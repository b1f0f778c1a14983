// Fuzz target for what the inventories read from outside: dscl output,
// `sfltool dumpbtm` text, job property lists, and the lists stored under
// "macos.accounts", "macos.launch_items" and "macos.background_items". Any
// bytes give well-formed records (or a clean refusal), never a crash; a
// stored list that decodes encodes back to what decodes the same.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/inventory_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/macos/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand;
  using namespace quorvand::pipeline::input::macos;
  static bool quiet = [] {
    core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto accounts = parseDsclAccounts(text, text)) {
    for (const auto& a : *accounts) {
      if (a.Name.empty() || a.Name.front() == '_') std::abort();
    }
  }
  auto btm = parseDumpBTM(text, [](int64_t) { return std::string("u"); });
  if (btm.items.size() > 2000) std::abort();
  for (const auto& it : btm.items) {
    if (it.Identifier.empty() || it.Type.empty()) std::abort();
  }
  const launchItem li = launchItemOf("/L/x.plist", "daemon", "", text);
  if (!li.Unreadable && li.known != li.Program) std::abort();

  if (auto a = decodeSavedAccounts(text)) {
    if (decodeSavedAccounts(encodeSavedAccounts(*a)) != *a) std::abort();
  }
  if (auto l = decodeSavedLaunchItems(text)) {
    if (decodeSavedLaunchItems(encodeSavedLaunchItems(*l)) != *l) std::abort();
  }
  if (auto b = decodeSavedBackgroundItems(text)) {
    if (decodeSavedBackgroundItems(encodeSavedBackgroundItems(*b)) != *b) std::abort();
  }
  return 0;
}
