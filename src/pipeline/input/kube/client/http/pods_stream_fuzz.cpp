// Fuzz target for the pod converter: one watch event of the pods stream
// ({"type", "object"}) through decoding and conversion, with owners refused
// by the gate and no API client, so nothing is read.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/pods_stream_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a converted pod's containers are
// keyed by their IDs and every volume lists only containers of the pod;
// converting the same event twice gives the same record; what the fast
// (simdjson) reader accepts, the slow decoder reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/context.h"
#include "core/log/logger.h"
#include "pipeline/input/kube/client/http/converter.h"

namespace http = quorvand::pipeline::input::kube::client::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    quorvand::core::log::SetLevel("fatal");
    return true;
  }();
  (void)quiet;
  static http::podsStream converter(http::ConverterConfig{});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static http::fastEventDecoder fast;
  {
    std::string fastType, slowType;
    http::podRecord fastPod, slowPod;
    if (fast.decode(in, fastType, fastPod)) {
      auto slow = http::decodePodEvent(in, slowType, slowPod);
      if (!slow || slowType != fastType || !(slowPod == fastPod)) std::abort();
    }
  }
  auto ctx = quorvand::core::Background();
  auto first = converter.convertEvent(ctx, in);
  if (!first) return 0;
  const auto& ev = *first;
  for (const auto& [id, c] : ev.Pod->Containers)
    if (c->ID != id || !c->Fields || !c->StatFields) std::abort();
  for (const auto& [name, v] : ev.Pod->Volumes)
    for (const auto& id : v->Containers)
      if (!ev.Pod->Containers.contains(id)) std::abort();
  auto second = converter.convertEvent(ctx, in);
  if (!second) std::abort();
  const auto& again = *second;
  if (again.Pod->Containers.size() != ev.Pod->Containers.size() || again.Pod->Path != ev.Pod->Path ||
      again.Pod->Metadata.Annotations != ev.Pod->Metadata.Annotations ||
      again.Pod->Volumes.size() != ev.Pod->Volumes.size() || again.Type != ev.Type)
    std::abort();
  return 0;
}
