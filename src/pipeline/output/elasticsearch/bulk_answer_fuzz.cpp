// Fuzz target for the older writer's reading of bulk answers.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/bulk_answer_fuzz/) by the test run.
//
// Checks, for any body and event count: nothing crashes or converts a
// number out of range (UBSan); one reason per status, each within the
// bound; an answer reporting errors carries an item per event or fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/output/elasticsearch/bulk_answer.h"
#include "pipeline/output/httpout/esbulk/response.h"

using namespace quorvand::pipeline::output;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t count = data[0] % 16;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = elasticsearch::readBulkAnswer(body, count);
  if (!r) return 0;
  const auto& a = r->answer;
  if (r->unreadable && (!a.statuses.empty() || a.took != 0)) std::abort();
  if (a.statuses.size() != a.reasons.size()) std::abort();
  if (a.errors && static_cast<int64_t>(a.statuses.size()) < count) std::abort();
  for (size_t i = 0; i < a.statuses.size(); ++i) {
    if (a.statuses[i] < 0) std::abort();
    if (a.reasons[i].size() > httpout::esbulk::kReasonBound + std::string_view("… (truncated)").size()) std::abort();
  }
  if (a.took < 0) std::abort();
  return 0;
}
