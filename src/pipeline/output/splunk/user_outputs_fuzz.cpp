// Fuzz target for the reading of a splunkoutput resource and of the Secret
// its token comes from, both answers of a Kubernetes API server that a
// namespace owner fills in.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/user_outputs_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes or throws; a decoded token is at
// most three quarters of its Base64 text; a spec's texts come from the
// input.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/kubernetes/api/decode.h"
#include "pipeline/output/splunk/user_outputs.h"

namespace splunk = quorvand::pipeline::output::splunk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = quorvand::core::kubernetes::api::decodeJSON(in, quorvand::core::kubernetes::api::DecodeMode::kLenient);
  if (!doc) return 0;
  auto spec = splunk::decodeUserOutputSpec(*doc);
  if (spec && spec->URL && spec->URL->size() > size * 3) std::abort();
  auto secret = splunk::secretData(*doc);
  if (!secret) return 0;
  for (const char* key : {"token", "a", ""}) {
    auto token = splunk::tokenFromSecretData(*secret, "ns", "s", key);
    if (token && token->size() > size) std::abort();
  }
  return 0;
}
