// Fuzz target for jsonx::ValueStream, the splitter of JSON value streams
// (watch bodies).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/value_stream_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; the values and the way the stream
// ends are the same whether the input comes whole, byte by byte or in
// chunks sized by the input itself; no value is longer than the limit; and
// every value that holds only ASCII, no \u escape and no number that may
// overflow a double is one a strict parser (nlohmann) accepts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/jsonx/value_stream.h"

namespace {

using quorvand::core::Result;
using quorvand::core::jsonx::ErrEOF;
using quorvand::core::jsonx::ErrSyntax;
using quorvand::core::jsonx::ErrUnexpectedEOF;
using quorvand::core::jsonx::ErrValueTooLarge;
using quorvand::core::jsonx::ValueStream;

constexpr size_t kLimit = 4096;

struct Outcome {
  std::vector<std::string> values;
  int end = 0;  // 1 EOF, 2 unexpected EOF, 3 syntax, 4 too large
  bool operator==(const Outcome&) const = default;
};

Outcome run(const uint8_t* data, size_t size, const std::vector<size_t>& chunks) {
  size_t pos = 0, next = 0;
  ValueStream s(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, size - pos, chunks.empty() ? n : chunks[next++ % chunks.size()]});
        std::memcpy(buf, data + pos, k);
        pos += k;
        return k;
      },
      kLimit);
  Outcome o;
  while (true) {
    auto v = s.Next();
    if (!v) {
      const auto& e = v.error();
      o.end = quorvand::core::Is(e, ErrEOF) ? 1
              : quorvand::core::Is(e, ErrUnexpectedEOF) ? 2
              : quorvand::core::Is(e, ErrSyntax) ? 3
              : quorvand::core::Is(e, ErrValueTooLarge) ? 4
                                                        : 5;
      if (o.end == 5) std::abort();  // no read ever fails here
      return o;
    }
    if (v->size() > kLimit) std::abort();
    o.values.emplace_back(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Outcome whole = run(data, size, {});
  Outcome bytes = run(data, size, {1});
  std::vector<size_t> sized;
  for (size_t i = 0; i < size && i < 16; ++i) sized.push_back(1 + data[i] % 37);
  Outcome chunked = run(data, size, sized);
  if (!(whole == bytes) || !(whole == chunked)) std::abort();
  for (const auto& v : whole.values) {
    bool simple = v.find("\\u") == std::string::npos;
    size_t digits = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      simple = simple && c < 0x80;
      // A number may overflow a double (an exponent, a long run of digits),
      // which nlohmann refuses.
      if ((c == 'e' || c == 'E') && i > 0 && v[i - 1] >= '0' && v[i - 1] <= '9') simple = false;
      digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
      if (digits > 300) simple = false;
    }
    if (simple && !nlohmann::json::accept(v)) std::abort();
  }
  return 0;
}
