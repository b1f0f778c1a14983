// Fuzz target of the Prometheus text parser and what reads its samples.
//
// Built by hand with libFuzzer (not part of the CMake build); the other
// packages come from the ordinary g++ build. From /work/main:
//
//   BUILD_DIR=$PWD/build-prom scripts/build pipeline_input_prometheus
//   B=build-prom/src
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc -I. src/pipeline/input/prometheus/parser_fuzz.cpp \
//     src/pipeline/input/prometheus/{parser,parse_metrics,emitter,exposition}.cpp \
//     -Wl,--start-group $B/pipeline/libpipeline.a $B/core/*/lib*.a $B/core/libcore.a -Wl,--end-group \
//     -lfmt -lre2 -licuuc -licui18n -lpugixml -lz -lcurl -lssl -lcrypto -o /tmp/prom_fuzz
//   mkdir -p /tmp/prom_corpus && /tmp/prom_fuzz -max_total_time=600 -max_len=4096 /tmp/prom_corpus
//
// For any input: both parser paths run to the end without crashing, a
// parsed sample never names a family with characters outside the name set,
// and the exposition reader with each routing ends its stream.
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

bool validName(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void parseAll(const std::string& text, bool fast) {
  auto p = Parser::New("fuzz", fast, std::make_unique<core::httpx::BytesReader>(text));
  for (int guard = 0; guard < 1000000; ++guard) {
    auto m = p->Next();
    if (!m) return;
    if (!validName(m->name)) std::abort();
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
