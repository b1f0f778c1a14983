// Inflating a compressed generation into a copy, next to zcat doing the
// same on the same file and machine.
//
//   - BM_Inflate: Inflater::inflate of the file into an unlinked copy in a
//     work directory on the file's own volume; bytes/s of inflated bytes,
//     CPU seconds per run and the rise of the process's peak RSS;
//   - BM_ZcatToCopy: `zcat file > copy` on the same volume;
//   - BM_ZcatToNull: `zcat file > /dev/null`.
//
// The file: QUORVAND_BENCH_GZ names a gzip file (for the shared workload,
// `gzip -6` of gen_logs.py's containers.json.log with 2,000,000 lines);
// otherwise the benchmark lines repeated to 256 MiB are compressed with
// `gzip -6` into a temporary directory. The first run warms the page cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/workload.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/inflater.h"

namespace quorvand {
namespace {

namespace rotated = pipeline::input::file::rotated;

struct fixture {
  std::string dir;
  std::string gz;
  bool own = false;

  fixture() {
    if (const char* env = ::getenv("QUORVAND_BENCH_GZ"); env != nullptr && *env != '\0') {
      gz = env;
      dir = std::filesystem::path(gz).parent_path().string() + "/rotated-inflate-bench";
    } else {
      char tmpl[] = "/tmp/rotated-inflate-bench-XXXXXX";
      dir = ::mkdtemp(tmpl);
      own = true;
      const std::string plain = dir + "/plain.log";
      std::FILE* f = std::fopen(plain.c_str(), "w");
      size_t written = 0;
      const auto& lines = bench::WorkloadLines();
      while (written < (size_t(256) << 20)) {
        for (const auto& l : lines) {
          std::fwrite(l.data(), 1, l.size(), f);
          std::fputc('\n', f);
          written += l.size() + 1;
        }
      }
      std::fclose(f);
      gz = dir + "/plain.log.gz";
      if (std::system(("gzip -6 -c " + plain + " > " + gz).c_str()) != 0) std::abort();
      std::filesystem::remove(plain);
    }
    std::filesystem::create_directories(dir);
  }
  ~fixture() {
    if (own) std::filesystem::remove_all(dir);
    else std::filesystem::remove_all(dir + "/inflate"), std::filesystem::remove(dir + "/zcat-copy");
  }
};

fixture& fix() {
  static fixture f;
  return f;
}

double cpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

rotated::compressedCopy look(const std::string& path) {
  auto st = pipeline::input::file::Stat(path);
  if (!st) std::abort();
  rotated::compressedCopy c{.id = st->ID, .path = path};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, -4, SEEK_END);
  unsigned char b[4];
  if (std::fread(b, 1, 4, f) != 4) std::abort();
  std::fclose(f);
  c.size = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return c;
}

void BM_Inflate(benchmark::State& state) {
  auto inf = rotated::NewInflater(fix().dir, 0, -1, nullptr);
  if (!inf) {
    state.SkipWithError(inf.error().Message().c_str());
    return;
  }
  const auto c = look(fix().gz);
  int64_t bytes = 0;
  double cpu = 0;
  const long rssBefore = peakRSSKiB();
  for (auto _ : state) {
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto got = (*inf)->inflate(c);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    cpu += cpuSeconds(RUSAGE_SELF) - cpu0;
    bytes += got->size;
    (void)got->f->Close();
  }
  state.SetBytesProcessed(bytes);
  state.counters["cpu_s_per_run"] = cpu / double(state.iterations());
  state.counters["peak_rss_rise_KiB"] = double(peakRSSKiB() - rssBefore);
}

void runShell(benchmark::State& state, const std::string& cmd, int64_t outBytes) {
  double cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
    cpu += cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(outBytes * state.iterations());
  state.counters["cpu_s_per_run"] = cpu / double(state.iterations());
}

int64_t inflatedSize() {
  // ISIZE wraps at 4 GiB; the workload stays below.
  return static_cast<int64_t>(look(fix().gz).size);
}

void BM_ZcatToCopy(benchmark::State& state) {
  const std::string copy = fix().dir + "/zcat-copy";
  runShell(state, "zcat " + fix().gz + " > " + copy + " && rm -f " + copy, inflatedSize());
}

void BM_ZcatToNull(benchmark::State& state) {
  runShell(state, "zcat " + fix().gz + " > /dev/null", inflatedSize());
}

BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZcatToCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ZcatToNull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace quorvand

BENCHMARK_MAIN();
