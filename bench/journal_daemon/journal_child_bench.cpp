// Entries per second read from one journal file of 100,000 entries, Next and
// GetEntry per entry: in process over libsystemd, and through a real
// journald-reader child of the quorvand executable (two request/reply round
// trips per entry). Also the reply codec alone, without the pipes. Peak RSS
// of this process is reported; the child's is in bench/journal_daemon/run.sh.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "pipeline/input/journald/child_reader.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "pipeline/input/journald/protocol.h"

namespace {

namespace jd = quorvand::pipeline::input::journald;
namespace fs = std::filesystem;

constexpr size_t kEntries = 100000;

// The workload of bench/journal_daemon/run.sh: ten fields per entry.
const fs::path& journalDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvand-journal-child-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "j");
    std::vector<jd::testutil::TestEntry> es;
    es.reserve(kEntries);
    uint64_t t0 = 1700000000000000;
    for (size_t i = 0; i < kEntries; ++i) {
      char msg[128];
      std::snprintf(msg, sizeof msg, "bench line %08zu lorem ipsum dolor sit amet consectetur adipiscing elit", i);
      es.push_back({t0 + i * 10, i + 1,
                    {{"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "bench"}, {"_PID", "42"}, {"_TRANSPORT", "syslog"},
                     {"_SYSTEMD_UNIT", "bench.service"}, {"_UID", "0"}, {"MESSAGE", msg}}});
    }
    jd::testutil::WriteJournal(d / "j" / "bench.journal", es);
    return d / "j";
  }();
  return dir;
}

void readAll(benchmark::State& state, jd::JournalReader& r) {
  size_t n = 0;
  for (;;) {
    auto p = r.Next();
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    if (*p == 0) break;
    auto e = r.GetEntry();
    if (!e || !*e) {
      state.SkipWithError("GetEntry failed");
      return;
    }
    benchmark::DoNotOptimize(e->value().Fields.size());
    ++n;
  }
  if (n != kEntries) state.SkipWithError("short read");
}

void report(benchmark::State& state) {
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEntries), benchmark::Counter::kIsRate);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Opens the journal with `open`, reads every entry, closes; per iteration.
template <typename Open>
void readJournal(benchmark::State& state, Open open) {
  const auto& dir = journalDir();
  for (auto _ : state) {
    auto r = open(dir.string());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    readAll(state, **r);
    (void)(*r)->Close();
  }
  report(state);
}

void BM_InProcess(benchmark::State& state) {
  readJournal(state, [](const std::string& dir) { return jd::OpenJournal(dir); });
}
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ChildReader(benchmark::State& state) {
  jd::ChildReaderOptions o;
  o.Program = QUORVAND_EXE;
  readJournal(state, [&](const std::string& dir) { return jd::OpenJournalAsChildReader(dir, o); });
}
BENCHMARK(BM_ChildReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The codec alone: one GetEntry reply encoded and decoded (both ends' share
// of the per-entry work), and one Next request.
jd::ExternalCommandResult sampleResult() {
  jd::Entry e;
  e.RealtimeUsec = 1700000000000000;
  e.MonotonicUsec = 12345;
  e.BootID = "0123456789abcdef0123456789abcdef";
  e.Cursor = "s=0123456789abcdef0123456789abcdef;i=1;b=0123456789abcdef0123456789abcdef;m=3039;t=60a0;x=1";
  e.Fields = {{"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "bench"}, {"_PID", "42"}, {"_TRANSPORT", "syslog"},
              {"_SYSTEMD_UNIT", "bench.service"}, {"_UID", "0"},
              {"MESSAGE", "bench line 00000001 lorem ipsum dolor sit amet consectetur adipiscing elit"},
              {"_BOOT_ID", "0123456789abcdef0123456789abcdef"}};
  jd::ExternalCommandResult r;
  r.Entry = std::move(e);
  return r;
}

// The reply decoded from a stream into a document and bound (the general
// decoder), and from the reply's text straight into the record (the one
// the daemon uses).
void BM_ResultCodecStream(benchmark::State& state) {
  auto res = sampleResult();
  std::string line;
  for (auto _ : state) {
    line.clear();
    jd::EncodeResult(res, line);
    std::istringstream in(line);
    auto d = jd::DecodeResult(in);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ResultCodecStream);

void BM_ResultCodecValue(benchmark::State& state) {
  auto res = sampleResult();
  std::string line;
  for (auto _ : state) {
    line.clear();
    jd::EncodeResult(res, line);
    auto d = jd::DecodeResultValue(std::string_view(line).substr(0, line.size() - 1));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ResultCodecValue);

void BM_CommandCodec(benchmark::State& state) {
  jd::ExternalCommand c{"Next", {}};
  std::string line;
  for (auto _ : state) {
    line.clear();
    jd::EncodeCommand(c, line);
    std::istringstream in(line);
    auto d = jd::DecodeCommand(in);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_CommandCodec);

}  // namespace

BENCHMARK_MAIN();
