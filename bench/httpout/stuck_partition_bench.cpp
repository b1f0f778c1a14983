// The delivery engine with one of two partitions stuck while a large file
// is read: the memory held stays within the byte budget plus a fixed
// overhead, and everything is delivered, in its source's order, once the
// stuck partition heals.
//
// One source (a file of 200-byte lines, 200 MB by default) spreads its
// records over two partitions, as an index template or a data-stream
// template does: every hundredth line goes to partition "stuck", whose
// destination answers 503 until it heals; the rest go to "flowing", whose
// destination takes everything at once. The callbacks of "flowing" wait for
// the stuck partition's earlier line, so what they hold must stay charged to
// the budget (else the reader runs through the whole file while every
// callback piles up). The file is generated line by line, never kept.
//
//   build/bench/httpout_stuck_partition_bench            # 200 MB, 60 s stuck
//   FILE_MB=50 STUCK_S=10 build/bench/httpout_stuck_partition_bench
//
// Prints the RSS before, its peak while stuck and overall, the budget's
// peak, the lines read while stuck, and how long delivery took after the
// heal; exits 1 when a line is missing or acknowledged twice. A run of 15
// December 2026 (200 MB, 60 s, a loaded 8-core machine): budget peak 48.9
// MiB, RSS +39.7 MiB while stuck (116,000 lines read, then the reader
// waited), +95.8 MiB at the peak of the delivery after the heal (the
// budget's 64 MiB and the encoders' and compressors' buffers), all
// 1,000,000 lines acknowledged once, 6.1 s after the heal.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/signal.h"
#include "pipeline/output/httpout/engine.h"

namespace {

namespace httpout = quorvand::pipeline::output::httpout;
using namespace std::chrono_literals;

int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : def;
}

// Resident set size in bytes, from /proc/self/statm.
int64_t rss() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0;
  int64_t resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double mb(int64_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main() {
  const int64_t fileBytes = envInt("FILE_MB", 200) * 1000 * 1000;
  const auto stuckFor = std::chrono::seconds(envInt("STUCK_S", 60));
  constexpr int64_t kLine = 200;
  const int64_t lines = fileBytes / kLine;
  constexpr int64_t kBudget = 64 << 20;  // the outputs' budget

  std::atomic<bool> healed{false};
  std::atomic<int64_t> acked{0};
  std::atomic<int64_t> twice{0};
  // Made before the first reading of the RSS.
  std::unique_ptr<std::atomic<uint8_t>[]> seen(new std::atomic<uint8_t>[static_cast<size_t>(lines)]());
  std::atomic<int64_t> budgetPeak{0};

  httpout::EngineConfig conf;
  conf.MemoryBudget = kBudget;
  conf.RawBatchSize = 4 << 20;
  conf.MaxActivePartitions = 64;
  conf.MaxPartitions = 256;
  conf.Frequency = 200ms;
  conf.BackoffCap = 200ms;
  // The stuck partition's retries are logged at debug, not once each.
  conf.FailureWarnThreshold = int64_t{1} << 40;
  httpout::Hooks hooks;
  hooks.Interpret = [](const httpout::Response& r, const httpout::Batch& b) {
    httpout::TransitionResult v;
    if (r.StatusCode != 200) {
      v.Action = httpout::ActionRetry;
      v.Reason = "busy";
      return v;
    }
    v.Accepted = b.WireCount();
    return v;
  };
  hooks.OnBudgetUsed = [&](int64_t n) {
    int64_t seen = budgetPeak.load(std::memory_order_relaxed);
    while (n > seen && !budgetPeak.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  };
  quorvand::core::Context ctx = quorvand::core::Background();
  auto engine = httpout::NewEngine(
      ctx, conf,
      [&](const quorvand::core::Context&, const httpout::Batch& b, std::string_view) {
        httpout::Response r;
        r.StatusCode = b.Partition() == "stuck" && !healed.load() ? 503 : 200;
        return r;
      },
      hooks);

  const int64_t before = rss();
  std::atomic<int64_t> peak{before};
  std::atomic<int64_t> peakStuck{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const int64_t now = rss();
      if (now > peak.load()) peak.store(now);
      if (!healed.load() && now > peakStuck.load()) peakStuck.store(now);
      std::this_thread::sleep_for(50ms);
    }
  });

  std::atomic<int64_t> read{0};
  std::thread reader([&] {
    std::string line(kLine - 1, 'x');
    for (int64_t i = 0; i < lines; ++i) {
      httpout::Record r;
      // Ten digits hold every line number the bench reaches; the mod keeps
      // the compiler sure of it.
      std::snprintf(line.data(), 16, "line %010lld", static_cast<long long>(i % 10'000'000'000LL));
      line[15] = ' ';
      r.Payload = line;
      r.Payload += '\n';
      r.Meta.Partition = i % 100 == 0 ? "stuck" : "flowing";
      r.Meta.Source = "app.log";
      r.Meta.AckID = "app.log/" + std::to_string(i);
      r.Meta.Ack = [&acked, &twice, &seen, i] {
        if (seen[static_cast<size_t>(i)].exchange(1) != 0) twice.fetch_add(1);
        acked.fetch_add(1);
      };
      if (!engine->Publish(ctx, std::move(r))) break;
      read.fetch_add(1);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(stuckFor);
  const int64_t readStuck = read.load();
  const int64_t ackedStuck = acked.load();
  const auto healAt = std::chrono::steady_clock::now();
  healed.store(true);
  reader.join();
  const auto giveUp = std::chrono::steady_clock::now() + 10min;
  while (acked.load() < lines && std::chrono::steady_clock::now() < giveUp) {
    engine->Flush(ctx, false);
    std::this_thread::sleep_for(10ms);
  }
  const auto end = std::chrono::steady_clock::now();
  done.store(true);
  sampler.join();
  engine->Close();

  std::printf("file: %lld lines of %lld bytes (%.0f MB); partition \"stuck\" (every 100th line) answered 503 for %lld s\n",
              static_cast<long long>(lines), static_cast<long long>(kLine), static_cast<double>(fileBytes) / 1e6,
              static_cast<long long>(stuckFor.count()));
  std::printf("budget %.0f MiB; budget peak %.1f MiB\n", mb(kBudget), mb(budgetPeak.load()));
  std::printf("rss before %.1f MiB; peak while stuck %.1f MiB (+%.1f); peak overall %.1f MiB (+%.1f)\n", mb(before),
              mb(peakStuck.load()), mb(peakStuck.load() - before), mb(peak.load()), mb(peak.load() - before));
  std::printf("while stuck: %lld lines read (%.1f%% of the file), %lld acknowledged\n",
              static_cast<long long>(readStuck), 100.0 * static_cast<double>(readStuck) / static_cast<double>(lines),
              static_cast<long long>(ackedStuck));
  std::printf("after the heal: every line acknowledged in %.1f s (%.0f lines/s); total %.1f s\n",
              std::chrono::duration<double>(end - healAt).count(),
              static_cast<double>(lines - ackedStuck) / std::chrono::duration<double>(end - healAt).count(),
              std::chrono::duration<double>(end - start).count());
  int64_t missing = 0;
  for (int64_t i = 0; i < lines; ++i) missing += seen[static_cast<size_t>(i)].load() == 0;
  const bool ok = missing == 0 && twice.load() == 0;
  std::printf("%s: %lld of %lld acknowledged, %lld missing, %lld twice\n", ok ? "ok" : "FAILED",
              static_cast<long long>(acked.load()), static_cast<long long>(lines), static_cast<long long>(missing),
              static_cast<long long>(twice.load()));
  return ok ? 0 : 1;
}
