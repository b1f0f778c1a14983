// Fuzz target of the Prometheus text parser and what reads its samples.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/parser_fuzz/) by the test run.
//
// For any input: both parser paths run to the end without crashing, a
// parsed sample never names a family with characters outside the metric
// name set nor a label outside the label name set (which has no ":"), and
// the exposition reader with each routing ends its stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/httpx/body.h"
#include "pipeline/input/prometheus/exposition.h"
#include "pipeline/input/prometheus/parser.h"

using namespace quorvand;
using namespace quorvand::pipeline::input::prometheus;

namespace {

bool validName(const std::string& s, bool metric) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          (metric && c == ':')))
      return false;
  return true;
}

void parseAll(const std::string& text, bool fast) {
  auto p = Parser::New("fuzz", fast, std::make_unique<core::httpx::BytesReader>(text));
  for (int guard = 0; guard < 1000000; ++guard) {
    auto m = p->Next();
    if (!m) return;
    if (!validName(m->name, true)) std::abort();
    for (const auto& lb : m->labels)
      if (!validName(lb.label, false)) std::abort();
    if (m->uniqueName.compare(0, m->name.size(), m->name) != 0) std::abort();
  }
  std::abort();  // a stream of n bytes cannot give a million samples
}

void expose(const std::string& text, const char* indexType) {
  pipeline::MetricsRouting r;
  r.IndexType = indexType;
  auto black = core::regexpx::Compile("_count$");
  Exposition e("fuzz", nullptr, true, std::chrono::seconds(10), {}, *black, {}, r);
  for (int round = 0; round < 2; ++round) {
    e.Read(std::make_unique<core::httpx::BytesReader>(text), pipeline::Time(std::chrono::seconds(1)));
    for (int guard = 0;; ++guard) {
      if (guard > 1000000) std::abort();
      auto ev = e.Next();
      if (!ev) {
        if (!core::Is(ev.error(), ErrEndOfStream)) std::abort();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  parseAll(text, true);
  parseAll(text, false);
  expose(text, "events");
  expose(text, "metrics");
  expose(text, "both");
  return 0;
}
