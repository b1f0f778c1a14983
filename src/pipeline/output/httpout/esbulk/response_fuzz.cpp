// Fuzz target for the bulk answer reader, parseBulkResponse, and the
// Interpreter's use of it.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/response_fuzz/) by the test run.
//
// Checks, for any input and any number of statuses kept: nothing crashes;
// the summary is consistent (statuses never more than asked for nor than
// items seen, failures never more than items, a first failure exactly when
// there are failures and "errors" is true, its reason within the bound);
// and what was read without error holds, at its start, one value that a
// strict parser (nlohmann) reads as well, unless it holds bytes that are
// not UTF-8 or lone surrogate escapes inside strings, or numbers beyond a
// double. Read with the items of a clean answer skipped, the answer gives
// the same error or none, "took" and "errors" as read in full, unless the
// full read failed on the type of a value inside the skipped items.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/output/httpout/esbulk/response.h"

using namespace quorvand::pipeline::output::httpout::esbulk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int keep = data[0] % 8;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  bulkParse p = parseBulkResponse(in, keep);
  const bulkSummary& s = p.summary;
  if (static_cast<int64_t>(s.Statuses.size()) > keep) std::abort();
  if (static_cast<int64_t>(s.Statuses.size()) > s.ItemCount) std::abort();
  if (s.ItemFailures > s.ItemCount || s.ItemFailures < 0) std::abort();
  if (!p.err && !s.Errors && (s.ItemFailures != 0 || s.FirstFailureStatus != 0)) std::abort();
  if (s.ItemFailures == 0 && (s.FirstFailureStatus != 0 || !s.FirstFailureReason.empty())) std::abort();
  if (s.ItemFailures > 0 && s.FirstFailureStatus < 400) std::abort();
  if (s.FirstFailureReason.size() > kReasonBound + std::string_view("… (truncated)").size()) std::abort();
  const bulkParse q = parseBulkResponse(in, keep, /*skipCleanItems=*/true);
  const bool itemType = p.err && p.err->Message().starts_with("json: cannot unmarshal");
  if (!itemType) {
    if (q.err.has_value() != p.err.has_value()) std::abort();
    if (q.err && q.err->Message() != p.err->Message()) std::abort();
    if (q.summary.Took != s.Took || q.summary.Errors != s.Errors) std::abort();
  } else if (q.err && q.err->Message() != p.err->Message()) {
    std::abort();
  }
  if (!q.err && !q.summary.Errors && (q.summary.ItemFailures != 0 || !q.summary.FirstFailureReason.empty())) {
    std::abort();
  }
  if (!p.err) {
    bool strict = true;
    try {
      std::istringstream is{std::string(in)};
      nlohmann::json j;
      is >> j;
    } catch (const nlohmann::json::exception& e) {
      // Invalid UTF-8 and lone surrogate escapes inside a string, and numbers
      // beyond a double in members it skips, are what a strict parser refuses
      // and the answer reader takes (a lone surrogate decodes to U+FFFD).
      const std::string_view what = e.what();
      strict = what.find("UTF-8") != std::string_view::npos || what.find("surrogate") != std::string_view::npos ||
               what.find("number overflow") != std::string_view::npos ||
               what.find("syntax error while parsing value - invalid string") != std::string_view::npos;
    }
    if (!strict) std::abort();
  }
  return 0;
}
