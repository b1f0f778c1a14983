// Fuzz target for the decoders of API objects this package reads: v1 Node
// (the node look-up), PersistentVolumeClaim (EnsureVolumeInfo) and
// PersistentVolume with its node affinity (ClaimHostPath).
//
// Built by hand with libFuzzer (not part of the CMake build), as
// quantity_fuzz.cpp beside it:
//
//   BUILD_DIR=$PWD/build-fuzz scripts/build core core_jsonx core_text core_kubernetes_api
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     src/pipeline/input/kube/client/decode_fuzz.cpp src/pipeline/input/kube/client/decode.cpp \
//     src/pipeline/input/kube/client/node_info.cpp \
//     -Wl,--start-group $(find build-fuzz/src/core -name '*.a') -Wl,--end-group \
//     -lfmt -lre2 -licuuc -lssl -lcrypto -lcurl -lz -o /tmp/decode_fuzz
//   /tmp/decode_fuzz -max_total_time=60 -max_len=4096 src/pipeline/input/kube/client/fuzz_corpus/decode_fuzz
//
// Where clang 16 is missing, g++ can build it against clang 14's libFuzzer
// runtime: the same sources with g++ -std=c++23 -fsanitize=address,undefined
// -fsanitize-coverage=trace-cmp, the archive
// /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a, a
// C file defining empty __sanitizer_cov_trace_cmpf and _cmpd, and the run
// with -use_value_profile=1.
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
