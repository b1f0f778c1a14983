// libFuzzer target of a record's stored form (the ack table's linesums
// column, read back from the state database): any bytes, for any position,
// decode to no record or to one that ends at that position, whose lines lie
// in order before it, and that stores and decodes to itself.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/line_record_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pipeline/input/file/reader/line_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand::pipeline::input::file::reader;
  if (size < 4) return 0;
  // The first four bytes pick the position, the rest is the stored form.
  uint32_t end = 0;
  std::memcpy(&end, data, 4);
  const std::string_view stored(reinterpret_cast<const char*>(data + 4), size - 4);
  const lineRecord rec = lineRecord::decode(stored, end);
  if (rec.empty()) return 0;
  if (rec.end() != static_cast<int64_t>(end) || rec.from() < 0 || rec.size() > kRecordLines) std::abort();
  for (size_t i = 1; i < rec.size(); ++i)
    if (rec[i].start < rec[i - 1].end()) std::abort();
  if (!(lineRecord::decode(rec.encode(), end) == rec)) std::abort();
  return 0;
}
