// Throughput of the unified-log reader's per-line path: parseLogLine,
// matchPack over three packs and the limiter's add, over 1 KiB lines of
// the `log` command's ndjson form. Reports lines per second (items/s) and
// heap allocations per line ("allocs_per_line").
//
// The lines come from 64 processes of three subsystems with 40 templates;
// the limiter runs at the default rate limits (60 per template, 300 per
// pack), so most lines are counted and held or folded, as on a busy Mac.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "pipeline/input/macos/unified_log.h"

namespace {

using namespace quorvand::pipeline::input::macos;

// Takes what the limiter puts out and drops it, so no output cost enters the figures. The values
// passed to DoNotOptimize keep the compiler from removing the work that produced them.
class nullSink final : public logSink {
 public:
  void entry(const logOut& o) override { benchmark::DoNotOptimize(o.Time); }
  void floor(int64_t) override {}
  // The parameter type is written with its full namespace because, inside this class, plain record
  // names the method.
  void record(quorvand::core::WallTime, const quorvand::pipeline::input::macos::record& r) override {
    benchmark::DoNotOptimize(r.metrics.size());
  }
};

std::vector<std::string> Lines() {
  const char* subsystems[] = {"com.apple.network", "com.example.app.sync", "com.apple.securityd"};
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    std::string msg = "connection " + std::to_string(i) + " to host-" + std::to_string(i % 17) +
                      ".example.net:443 state changed from preparing to ready after " + std::to_string(i * 3) +
                      " ms; interface en0, path satisfied (Path is satisfied), DNS 10.0.0.1 ";
    while (msg.size() < 520) msg += "detail ";
    // The message is pasted in unescaped, so it must not contain quotes or backslashes. Process
    // path and process ID both use i % 64, which keeps each process on one ID. The fraction runs
    // from 100000 to 100255 and so always has six digits.
    std::string line = R"({"traceID":1234567890123,"eventMessage":")" + msg + R"(","eventType":"logEvent",)" +
                       R"("source":null,"formatString":"connection %llu to %{public}s state changed %d",)" +
                       R"("activityIdentifier":0,"subsystem":")" + subsystems[i % 3] + R"(",)" +
                       R"("category":"connection","threadID":)" + std::to_string(1000 + i) +
                       R"(,"senderImageUUID":"A1B2C3D4-0000-1111-2222-333344445555",)" +
                       R"("backtrace":{"frames":[{"imageOffset":12345,"imageUUID":"A1B2C3D4"}]},)" +
                       R"("bootUUID":"","processImagePath":"/usr/libexec/proc)" + std::to_string(i % 64) + R"(",)" +
                       R"("timestamp":"2026-03-01 10:00:00.)" + std::to_string(100000 + i) + R"(+0100",)" +
                       R"("senderImagePath":"/System/Library/Frameworks/Network.framework/Network",)" +
                       R"("machTimestamp":)" + std::to_string(900000000 + i) + R"(,"messageType":")" +
                       (i % 7 == 0 ? "Error" : "Default") + R"(","processImageUUID":"0000",)" +
                       R"("processID":)" + std::to_string(300 + i % 64) +
                       R"(,"senderProgramCounter":1234,"parentActivityIdentifier":0})";
    while (line.size() < 1024) line.insert(line.size() - 1, R"(,"pad":"xxxxxxxxxxxxxxxx")");
    out.push_back(line);
  }
  return out;
}

// The pack names must match the list given to the limiter in BM_LogLinePath. The lists have to be
// filled in before compilePacks runs.
std::vector<LogPack> Packs() {
  std::vector<LogPack> packs(3);
  packs[0].Name = "network";
  packs[0].Subsystems = {{"com.apple.network", ""}};
  // The generated messages change from preparing to ready, so none contains this text: the check
  // costs time but finds nothing.
  packs[0].Blacklist = {"state changed from ready to ready"};
  packs[1].Name = "app";
  packs[1].Subsystems = {{"com.example.app", "info"}};
  packs[1].Processes = {{"/usr/libexec/proc3", ""}};
  packs[2].Name = "security";
  packs[2].Subsystems = {{"com.apple.securityd", "error"}};
  // Each message starts with "connection" and a number, so this pattern is found in all of them.
  packs[2].Whitelist = {"connection \\d+"};
  (void)compilePacks(packs);
  return packs;
}

void BM_LogLinePath(benchmark::State& state) {
  const auto lines = Lines();
  const auto packs = Packs();
  // Declared before the limiter, which is given a reference to it, so it is destroyed after the
  // limiter.
  nullSink sink;
  // This is 09:00 UTC on 2026-03-01, the same moment as the 10:00:00 +0100 in the lines, so the
  // limiter's clock starts level with the entries.
  auto now = quorvand::core::WallTime(std::chrono::seconds(1772355600));
  logLimiter limiter(60, 300, false, {"network", "app", "security"}, sink, now);
  // One entry serves all lines, so storage it already holds can be used again instead of being
  // allocated for each line.
  logEntry e;
  size_t i = 0;
  int64_t n = 0;
  int64_t taken = 0;
  // Read after lines, packs and limiter exist, so their allocations are not charged to the lines.
  const int64_t before = quorvand::bench::Allocations();
  for (auto _ : state) {
    const std::string& l = lines[i++ & 255];
    if (parseLogLine(l, e)) {
      std::string_view p = matchPack(packs, e);
      // An empty name means that no pack took the line; such lines never reach the limiter.
      if (!p.empty()) {
        // A second passes every 1000 lines: minutes end during the run.
        limiter.add(p, now + std::chrono::milliseconds(n), e);
        taken++;
      }
    }
    // Counts every line, whether parsed and taken or not. It also drives the limiter's clock at
    // one millisecond a line, so a minute passes every 60,000 lines.
    n++;
  }
  // Taken before the counters are set, because adding entries to the counters map allocates too.
  const int64_t allocs = quorvand::bench::Allocations() - before;
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * 1024);
  // The test on n avoids a division by zero when no line was read.
  state.counters["allocs_per_line"] = n ? static_cast<double>(allocs) / static_cast<double>(n) : 0;
  state.counters["taken_per_line"] = n ? static_cast<double>(taken) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_LogLinePath);

// Parsing alone, on the same lines and with a reused entry. The difference from BM_LogLinePath is
// the cost of matching and limiting.
void BM_ParseLogLine(benchmark::State& state) {
  const auto lines = Lines();
  logEntry e;
  size_t i = 0;
  int64_t n = 0;
  const int64_t before = quorvand::bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseLogLine(lines[i++ & 255], e));
    n++;
  }
  state.SetItemsProcessed(n);
  state.counters["allocs_per_line"] =
      n ? static_cast<double>(quorvand::bench::Allocations() - before) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_ParseLogLine);

}  // namespace

BENCHMARK_MAIN();
