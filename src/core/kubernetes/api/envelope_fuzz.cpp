// Fuzz target for the watch event envelope decoder and the list item
// wrapper, which read what a Kubernetes API server sends.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/envelope_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes or reads out of bounds; a decoded
// envelope's strings are bounded by the input; a wrapped list item is the
// item byte for byte behind the ADDED prefix, or a re-encoded JSON object
// event of type ADDED.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/kubernetes/api/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = quorvand::core::kubernetes::api::decodeWatchEnvelope(in);
  // Invalid bytes become U+FFFD (three bytes each).
  if (env.type.size() > size * 3 || env.resourceVersion.size() > size * 3) std::abort();
  auto ev = quorvand::core::kubernetes::api::wrapAsAddedEvent(in, "Pod", "v1");
  if (ev) {
    const std::string prefix = R"({"type":"ADDED","object":)";
    if (ev->rfind(prefix, 0) == 0) {
      // A byte-for-byte wrap keeps the item whole.
      if (*ev != prefix + std::string(in) + "}") std::abort();
    } else {
      auto doc = nlohmann::json::parse(*ev, nullptr, false);
      if (!doc.is_object() || doc.value("type", "") != "ADDED" || !doc["object"].is_object()) std::abort();
    }
  }
  return 0;
}
