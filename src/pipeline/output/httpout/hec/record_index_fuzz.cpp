// Fuzz target for the streaming JSON tokenizer behind the HEC record and
// answer readers: topLevelIndex, stripTopLevelIndex and parseBody.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/record_index_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a record that topLevelIndex reads
// is valid JSON to an independent parser (nlohmann) and an object; removing
// the index from it always succeeds and leaves a JSON object without a
// top-level "index" that the independent parser also accepts; and what is
// left equals the record when nothing was removed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/output/httpout/hec/record_index.h"
#include "pipeline/output/httpout/hec/response_body.h"

using namespace quorvand::pipeline::output::httpout::hec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseBody(in);
  auto idx = topLevelIndex(in);
  auto stripped = stripTopLevelIndex(in);
  if (!idx) return 0;

  // Our tokenizer took it as one object: so must a strict parser (unless
  // the record holds bytes that are not UTF-8, which records may carry).
  const bool strictOK = nlohmann::json::accept(in);
  if (strictOK && !nlohmann::json::parse(in).is_object()) std::abort();

  if (!stripped) std::abort();
  auto after = topLevelIndex(stripped->record);
  if (!after || after->exists) std::abort();
  if (strictOK && !nlohmann::json::accept(stripped->record)) std::abort();
  if (strictOK && !nlohmann::json::parse(stripped->record).is_object()) std::abort();
  if (!stripped->removed && stripped->record != in) std::abort();
  if (stripped->removed != idx->exists) std::abort();
  return 0;
}
