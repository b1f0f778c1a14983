// Fuzz target for the decoders of API objects this package reads: v1 Node
// (the node look-up), PersistentVolumeClaim (EnsureVolumeInfo) and
// PersistentVolume with its node affinity (ClaimHostPath).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/decode_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a decoded node's texts are bounded
// by the input; matching a decoded node selector against the decoded node
// never fails; decoding is deterministic.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/kube/client/decode.h"

namespace client = quorvand::pipeline::input::kube::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = client::decode::parse(in);
  if (!doc) return 0;
  auto node = client::decode::nodeInfo(*doc);
  if (node) {
    // Invalid bytes become U+FFFD (three bytes each).
    if (node->Metadata.Name.size() > size * 3 || node->Metadata.UID.size() > size * 3) std::abort();
    auto again = client::decode::nodeInfo(*doc);
    if (!again || again->Metadata.Labels != node->Metadata.Labels) std::abort();
  }
  auto claim = client::decode::claim(*doc);
  if (claim && claim->VolumeName.size() > size * 3) std::abort();
  auto pv = client::decode::persistentVolume(*doc);
  if (pv && pv->NodeAffinity && node) {
    for (const auto& term : pv->NodeAffinity->NodeSelectorTerms) (void)term.matches(*node);
  }
  return 0;
}
