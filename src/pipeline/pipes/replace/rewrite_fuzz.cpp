// libFuzzer target of the replace processor: any template and any message
// must rewrite without a crash, a leak or undefined behaviour, and the
// result never passes the event's rewrite limit. The input is the template,
// a line feed, then the message; the message is run through a fixed and a
// template replacement of three expressions (word runs with groups, every
// character, an expression that also matches the empty text).
//
// Built by hand, not by CMake (clang with its fuzzer runtime; the two -D
// flags let clang read libstdc++ 12's <expected>); the agent's other
// libraries come from a normal build folder. From the repository root, with
// B=build-pipes built for pipeline_pipes_replace_test:
//
//   clang++-16 -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -g -O1 \
//     -fsanitize=fuzzer,address,undefined -I src \
//     src/pipeline/pipes/replace/rewrite_fuzz.cpp src/pipeline/pipes/replace/replace.cpp \
//     src/pipeline/pipes/replace/template.cpp src/pipeline/pipes/replace/matches.cpp \
//     $B/src/pipeline/libpipeline.a $B/src/core/timefmt/libcore_timefmt.a $B/src/core/ini/libcore_ini.a \
//     $B/src/core/natural/libcore_natural.a $B/src/core/regexpx/libcore_regexpx.a $B/src/core/log/libcore_log.a \
//     $B/src/core/metrics/libcore_metrics.a $B/src/core/jsonx/libcore_jsonx.a $B/src/core/text/libcore_text.a \
//     $B/src/core/libcore.a -lre2 -licuuc -licudata -lfmt -o /tmp/rewrite_fuzz
//   /tmp/rewrite_fuzz -max_total_time=60 -max_len=8192
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/regexpx/regexpx.h"
#include "pipeline/pipes/replace/replace.h"

namespace {

using namespace quorvand;

const char* const kExprs[] = {R"((?P<w>\w+)(=)?(\d*))", R"((?s)(.))", R"(x*|(?P<e>é))"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view repl = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view message = nl == std::string_view::npos ? in : in.substr(nl + 1);
  for (const char* expr : kExprs) {
    auto re = core::regexpx::Compile(expr);
    if (!re) std::abort();
    for (std::string_view r : {repl, std::string_view("<$1|${w}|$$>"), std::string_view("fixed")}) {
      auto p = pipeline::pipes::replace::NewProcessor(*re, std::string(r));
      pipeline::Event ev;
      ev.Message = message;
      p->Process(pipeline::Context{}, ev);
      int64_t limit = ev.RewriteLimit();
      if (static_cast<int64_t>(ev.Message.size()) > limit) std::abort();
      if (!message.empty() && ev.Message.empty()) std::abort();  // the removed marker stands in
    }
  }
  return 0;
}
