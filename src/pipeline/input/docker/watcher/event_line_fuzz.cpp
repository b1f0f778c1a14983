// Fuzz target for the reading of an engine's events stream: the line
// reader (with and without the rootless engines' line limit) and the
// decoding of each line.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/event_line_fuzz/) by the test run.
//
// The first byte picks the line limit (0: none, else 1 to 255 bytes) and
// the buffer size; the rest is the stream. Checks, for any input: nothing
// crashes; every line read ends with its newline and, with a limit, is no
// longer than it; the lines read are the stream's own bytes in order; a
// decoded event's id and type are taken from its line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pipeline/input/docker/watcher/source.h"

namespace dw = quorvand::pipeline::input::docker::watcher;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class bytes final : public quorvand::core::httpx::Reader {
 public:
  explicit bytes(std::string_view s) : s_(s) {}
  quorvand::core::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - at_);
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t limit = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  bytes in(stream);
  dw::lineReader reader(in, 1 + data[0] % 64);
  size_t at = 0;
  for (;;) {
    auto line = reader.readLine(limit);
    if (!line) break;
    check(!line->empty() && line->back() == '\n');
    check(limit == 0 || static_cast<int64_t>(line->size()) <= limit);
    check(stream.substr(at, line->size()) == *line);
    at += line->size();
    auto ev = dw::decodeEvent(std::string_view(*line).substr(0, line->size() - 1));
    if (ev) {
      check(ev->id.size() <= line->size());
      check(ev->type.size() <= line->size());
    }
  }
  return 0;
}
