// libFuzzer target of the repeat key's timestamp finder and key builder:
// any message, at any event time, gives a cut inside the message (or none)
// without a crash or undefined behaviour, and the key holds the message
// with exactly that range left out.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/key_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pipeline/pipes/repeat/key.h"
#include "pipeline/pipes/repeat/stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand::pipeline;
  if (size < 8) return 0;
  // The first eight bytes pick the event time (anywhere from 1970 on, up
  // to about 2106), the rest is the message.
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  const Time t{std::chrono::nanoseconds(static_cast<int64_t>((raw % (uint64_t{1} << 32)) * 1000000000ULL))};
  std::string_view m(reinterpret_cast<const char*>(data + 8), size - 8);

  const pipes::repeat::Cut cut = pipes::repeat::ownTimestamp(m, t);
  if (cut.found && (cut.start < 0 || cut.start > cut.end || cut.end > static_cast<int64_t>(m.size()))) std::abort();

  Event ev;
  ev.Message = m;
  ev.Time = t;
  pipes::repeat::KeyBuilder kb;
  std::string key(kb.Key(ev));
  // A bare event's key: eight header bytes, then the message part.
  std::string want(1, cut.found ? '\1' : '\0');
  if (cut.found) {
    uint64_t n = static_cast<uint64_t>(cut.start);
    while (n >= 0x80) {
      want.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    want.push_back(static_cast<char>(n));
    want.append(m.substr(0, static_cast<size_t>(cut.start)));
    want.append(m.substr(static_cast<size_t>(cut.end)));
  } else {
    want.append(m);
  }
  if (key.substr(8) != want) std::abort();
  return 0;
}
