// Fuzz target for the reply decoders of the journal child protocol (the
// daemon side): any bytes on the child's standard output give replies or a
// clean error; every reply decoded encodes to a line that decodes to the
// same reply; and the daemon's decoder (values split by jsonx::ValueStream,
// the encoder's own form read straight into the record) accepts and decodes
// every value exactly as the general document decoder does, and a line
// read in the encoder's form as that decoder reads the line.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/result_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "core/jsonx/value_stream.h"
#include "pipeline/input/journald/protocol.h"

namespace {

using namespace quorvand::pipeline::input::journald;

void sameAsDocumentDecoder(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  quorvand::core::jsonx::ValueStream values(
      [&](char* buf, size_t n) -> quorvand::core::Result<size_t> {
        size_t k = std::min<size_t>({n, input.size() - pos, 7});  // small reads: values cross them
        std::memcpy(buf, input.data() + pos, k);
        pos += k;
        return k;
      },
      1 << 20);
  for (int i = 0; i < 64; i++) {
    auto v = values.Next();
    if (!v) break;
    auto fast = DecodeResultValue(*v);
    std::istringstream in{std::string(*v)};
    auto doc = DecodeResult(in);
    if (!doc || !*doc) {
      if (fast) std::abort();  // accepted what the document decoder refuses
      continue;
    }
    if (!fast) std::abort();
    std::string a, b;
    EncodeResult(*fast, a);
    EncodeResult(**doc, b);
    if (a != b) std::abort();
  }
}

// The daemon reads each line as a reply first: whatever a line decodes to
// that way is what the general decoder makes of the same line.
void linesAsTheGeneralDecoder(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 64 && !input.empty(); i++) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    ExternalCommandResult r;
    if (!DecodeEncodedResult(line, r)) {
      std::string empty, got;
      EncodeResult(ExternalCommandResult{}, empty);
      EncodeResult(r, got);
      if (got != empty) std::abort();  // a refused line leaves the record empty
      continue;
    }
    std::istringstream in{std::string(line)};
    auto doc = DecodeResult(in);
    if (!doc || !*doc) std::abort();
    std::string a, b;
    EncodeResult(r, a);
    EncodeResult(**doc, b);
    if (a != b) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sameAsDocumentDecoder(data, size);
  linesAsTheGeneralDecoder(data, size);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; i++) {
    auto r = DecodeResult(in);
    if (!r || !*r) break;
    std::string out;
    EncodeResult(**r, out);
    std::istringstream again(out);
    auto d = DecodeResult(again);
    if (!d || !*d) std::abort();
    std::string out2;
    EncodeResult(**d, out2);
    if (out2 != out) std::abort();
  }
  return 0;
}
