// libFuzzer target of the replace processor: any template and any message
// must rewrite without a crash, a leak or undefined behaviour, and the
// result never passes the event's rewrite limit. The input is the template,
// a line feed, then the message; the message is run through a fixed and a
// template replacement of three expressions (word runs with groups, every
// character, an expression that also matches the empty text).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/rewrite_fuzz/) by the test run.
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
