// Fuzz target for the inflater: any bytes as a compressed generation.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/inflater_fuzz/) by the test run.
//
// Checks, for any input: inflate either fails with an error (never for
// plain bad data) or makes a copy; a clean copy holds exactly what an
// independent gzip decoder reads; a damaged one ends at a line end and is a
// prefix of what that decoder got before the damage; the copy's size is
// its real length; closing it gives the whole budget back and no name is
// left in the work directory; lastLineEnd agrees with a search from the
// end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "tests/support/gzip.h"

namespace rotated = quorvand::pipeline::input::file::rotated;
namespace file = quorvand::pipeline::input::file;

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "inflater_fuzz: %s\n", what);
  std::abort();
}

struct world {
  std::string dir;
  std::shared_ptr<rotated::Inflater> inf;
  world() {
    quorvand::core::log::SetLevel("error");
    char tmpl[] = "/tmp/inflater-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir = tmpl;
    auto made = rotated::NewInflater(dir, 1 << 20, -1, nullptr);
    if (!made) fail("NewInflater");
    inf = *made;
  }
};

std::string readAll(int fd) {
  std::string s;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t r = ::pread(fd, buf, sizeof buf, off);
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
    off += r;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string path = w.dir + "/gen.gz";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) fail("write input");
    ::close(fd);
  }
  auto st = file::Stat(path);
  if (!st) fail("stat input");
  rotated::compressedCopy c{.id = st->ID, .path = path};
  if (size >= 4) {
    c.size = uint32_t(data[size - 4]) | uint32_t(data[size - 3]) << 8 | uint32_t(data[size - 2]) << 16 |
             uint32_t(data[size - 1]) << 24;
  }
  auto got = w.inf->inflate(c);
  if (!got) {
    // Only a wait (the budget is free, so none) or an I/O error may come back.
    fail(got.error().Message().c_str());
  }
  const std::string copy = readAll(got->f->Fd());
  if (static_cast<int64_t>(copy.size()) != got->size) fail("size differs from the copy");
  std::string decoded;
  const bool clean = quorvand::testsupport::Gunzip(in, decoded);
  if (!got->corrupt) {
    if (!clean || decoded != copy) fail("a clean copy differs from the decoder");
  } else {
    if (!copy.empty() && copy.back() != '\n') fail("a damaged copy does not end at a line end");
    if (decoded.compare(0, copy.size(), copy) != 0) fail("a damaged copy is not a prefix of the decoded bytes");
  }
  auto end = rotated::lastLineEnd(got->f->Fd(), got->size);
  if (!end) fail("lastLineEnd");
  const size_t nl = copy.rfind('\n');
  if (*end != (nl == std::string::npos ? 0 : static_cast<int64_t>(nl) + 1)) fail("lastLineEnd differs");
  if (!got->f->Close()) fail("close");
  if (w.inf->used() != 0 || w.inf->taken() != 0) fail("budget not given back");
  if (!std::filesystem::is_empty(w.inf->dir())) fail("a name is left in the work directory");
  return 0;
}
