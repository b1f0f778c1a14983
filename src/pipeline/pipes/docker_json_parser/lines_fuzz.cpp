// libFuzzer target of the container-log line parsers: any line must decode
// as a json-file record or fail with an error, and split as a CRI line or
// not, without a crash, a leak or undefined behaviour; what is decoded is
// valid UTF-8, and a CRI split gives views that put the line back together.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/lines_fuzz/) by the test run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text/text.h"
#include "pipeline/pipes/crio_parser/split.h"
#include "pipeline/pipes/docker_json_parser/record.h"

namespace {

void checkUTF8(std::string_view s) {
  while (!s.empty()) {
    auto r = quorvand::core::text::DecodeRune(s);
    // U+FFFD of width 1 is a byte that starts no valid sequence.
    if (r.rune == 0xFFFD && r.width == 1) std::abort();
    s.remove_prefix(r.width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  using namespace quorvand::pipeline::pipes;

  docker_json_parser::Record rec;
  if (docker_json_parser::DecodeRecord(line, rec)) {
    checkUTF8(rec.log);
    checkUTF8(rec.stream);
    checkUTF8(rec.time);
    for (const auto& [name, value] : rec.attrs) {
      checkUTF8(name);
      checkUTF8(value);
    }
    (void)quorvand::core::text::ParseRFC3339(rec.time);
  }

  crio_parser::Line cri;
  if (crio_parser::Split(line, cri)) {
    if (cri.time.data() != line.data() || cri.time.find(' ') != std::string_view::npos) std::abort();
    if (cri.stream.find(' ') != std::string_view::npos || cri.tag.find(' ') != std::string_view::npos) std::abort();
    const size_t head = cri.time.size() + cri.stream.size() + cri.tag.size() + 3;
    const size_t cut = line.size() - head - cri.message.size();
    if (cri.message.data() != line.data() + head || cut > 1) std::abort();
    if (cut == 1 && (cri.tag.empty() || cri.tag[0] != 'P' || line.back() != '\n')) std::abort();
    (void)quorvand::core::text::ParseRFC3339(cri.time);
  } else if (std::count(line.begin(), line.end(), ' ') >= 3) {
    std::abort();
  }
  return 0;
}
