// libFuzzer target of the time extractor's text path: any field text, read
// with the keyword layouts and with a layout taken from the input, must
// either give a time (and the field goes) or tag the event (and the field
// stays), without a crash or undefined behaviour. The input is a layout, a
// line feed, then the field's text.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/text_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/pipes/time_extract/time_extract.h"

namespace {

using namespace quorvand;

bool tagged(const pipeline::Event& ev) {
  const pipeline::FieldValue* v = ev.EventFields->V.get(pipeline::ErrorTagField());
  return v != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string layout(nl == std::string_view::npos ? std::string_view() : in.substr(0, nl));
  std::string text(nl == std::string_view::npos ? in : in.substr(nl + 1));
  for (const std::string& l : {std::string("@unixtimestamp"), std::string("@syslog"), layout}) {
    for (bool setDate : {false, true}) {
      pipeline::pipes::time_extract::Config cfg;
      cfg.Field = "ts";
      cfg.Layout = l;
      cfg.Location = core::ini::Location::UTC();
      cfg.SetMonth = setDate;
      cfg.SetDay = setDate;
      auto p = pipeline::pipes::time_extract::NewProcessor(cfg);
      pipeline::Event ev;
      ev.EventFields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"ts", text}});
      p->Process(pipeline::Context{}, ev);
      bool kept = ev.EventFields->V.contains("ts");
      if (kept != tagged(ev)) std::abort();
    }
  }
  return 0;
}
