// libFuzzer target of the container-log line parsers: any line must decode
// as a json-file record or fail with an error, and split as a CRI line or
// not, without a crash, a leak or undefined behaviour; what is decoded is
// valid UTF-8, and a CRI split gives views that put the line back together.
//
// Built by hand, not by CMake (clang with its fuzzer runtime; the two -D
// flags let clang read libstdc++ 12's <expected>). From the repository root:
//
//   clang++-16 -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -g -O1 \
//     -fsanitize=fuzzer,address,undefined -I src \
//     src/pipeline/pipes/docker_json_parser/lines_fuzz.cpp \
//     src/pipeline/pipes/docker_json_parser/record.cpp \
//     src/pipeline/pipes/crio_parser/split.cpp \
//     src/core/text/text.cpp src/core/error.cpp -lfmt -licuuc -o /tmp/lines_fuzz
//   mkdir -p /tmp/lines_corpus && cp src/pipeline/pipes/docker_json_parser/testdata/* /tmp/lines_corpus
//   /tmp/lines_fuzz -max_total_time=60 -max_len=4096 /tmp/lines_corpus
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
