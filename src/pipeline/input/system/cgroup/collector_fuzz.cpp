// Fuzz target for the cgroup file parsers: the input is cut at NUL bytes
// into the contents of the files both collectors read (cpu.stat, memory.stat,
// io.stat, blkio lists, pressure, plain numbers), which are written into a
// fixture tree and sampled twice. Any content gives a sample, never a crash.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/collector_fuzz/) by the test run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/cgroup/cgroup.h"

namespace {

namespace fs = std::filesystem;

const char* kFiles[] = {
    "cpu/x/cpu.shares",          "cpu/x/cpu.cfs_quota_us",        "cpu/x/cpu.stat",
    "cpuacct/x/cpuacct.stat",    "cpuacct/x/cpuacct.usage",       "memory/x/memory.usage_in_bytes",
    "memory/x/memory.stat",      "memory/x/memory.limit_in_bytes", "blkio/x/blkio.io_service_bytes_recursive",
    "blkio/x/blkio.io_wait_time_recursive", "x/cpu.stat",         "x/memory.max",
    "x/memory.peak",             "x/memory.stat",                 "x/io.stat",
    "x/cpu.pressure",            "x/memory.pressure",             "x/io.pressure"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand::pipeline::input::system;
  static fs::path dir = [] {
    quorvand::core::log::SetLevels({{"", "fatal"}});
    fs::path d = fs::temp_directory_path() / ("cgroup-fuzz-" + std::to_string(::getpid()));
    for (const char* f : kFiles) fs::create_directories((d / f).parent_path());
    return d;
  }();
  static auto info = NewInfo("/proc");
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  for (const char* f : kFiles) {
    size_t end = in.find('\0', pos);
    std::string part = pos <= in.size() ? in.substr(pos, end == std::string::npos ? std::string::npos : end - pos) : "";
    std::ofstream(dir / f, std::ios::trunc) << part;
    pos = end == std::string::npos ? in.size() + 1 : end + 1;
  }
  auto v1 = cgroup::newV1(info, dir.string(), "/x", 1024);
  auto v2 = cgroup::newV2(info, dir.string(), "/x");
  for (int i = 0; i < 2; i++) {
    (void)v1->Sample();
    (void)v2->Sample();
  }
  return 0;
}
