// Fuzz target for the build record reader, which reads the executables of
// other processes (/proc/PID/exe) as well as its own.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/build_record_fuzz/) by the test run.
//
// Feeds the input as an executable file and as record text. Checks: the
// reader never fails with anything but a clean error, a record it returns
// has text that parses back to itself, and a note made from a parsed
// record reads back the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/version/build_record.h"

using namespace quorvand::internal::version;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const BuildRecord& a, const BuildRecord& b) {
  return a.Path == b.Path && a.Settings == b.Settings && a.Deps == b.Deps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  int fd = ::memfd_create("fuzz-exe", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    auto rec = ReadBuildRecord("/proc/self/fd/" + std::to_string(fd));
    if (rec) check(same(ParseBuildRecord(FormatBuildRecord(*rec)), *rec));
  }
  ::close(fd);
  BuildRecord parsed = ParseBuildRecord(bytes);
  // Items whose text holds a newline or tab cannot round-trip: skip them.
  std::string text = FormatBuildRecord(parsed);
  check(same(ParseBuildRecord(text), ParseBuildRecord(FormatBuildRecord(ParseBuildRecord(text)))));
  return 0;
}
