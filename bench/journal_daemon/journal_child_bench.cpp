// Entries per second read from one journal file of 100,000 entries
// (JOURNAL_BENCH_ENTRIES sets another number, for runs under strace), Next
// and GetEntry per entry: in process over libsystemd, and through a real
// journald-reader child of the quorvand executable (two request/reply round
// trips per entry). Beside the rate, the CPU time and the context switches
// per entry of this process and of the child (steadier than the rate on a
// busy host). JOURNAL_BENCH_PROGRAM names another executable to start as
// the child. Also the reply codec alone, without the pipes. The daemon's
// peak RSS is in bench/journal_daemon/run.sh.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pipeline/input/journald/child_reader.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "pipeline/input/journald/protocol.h"

namespace {

namespace jd = quorvand::pipeline::input::journald;
namespace fs = std::filesystem;

const size_t kEntries = [] {
  const char* n = std::getenv("JOURNAL_BENCH_ENTRIES");
  return n ? static_cast<size_t>(std::strtoull(n, nullptr, 10)) : size_t{100000};
}();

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
  // The journal is removed when the program ends (about 40 MB a run).
  static struct remover {
    ~remover() {
      std::error_code ec;
      fs::remove_all(dir.parent_path(), ec);
    }
  } removeAtExit;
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

double cpuUs(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Opens the journal with `open`, reads every entry, closes; per iteration.
// The children's usage counts once the child was waited for, by Close.
template <typename Open>
void readJournal(benchmark::State& state, Open open) {
  const auto& dir = journalDir();
  rusage self0{}, kids0{}, self1{}, kids1{};
  ::getrusage(RUSAGE_SELF, &self0);
  ::getrusage(RUSAGE_CHILDREN, &kids0);
  for (auto _ : state) {
    auto r = open(dir.string());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    readAll(state, **r);
    (void)(*r)->Close();
  }
  ::getrusage(RUSAGE_SELF, &self1);
  ::getrusage(RUSAGE_CHILDREN, &kids1);
  double n = static_cast<double>(state.iterations() * kEntries);
  state.counters["entries/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["cpu_us/entry"] = (cpuUs(self1) - cpuUs(self0)) / n;
  state.counters["child_cpu_us/entry"] = (cpuUs(kids1) - cpuUs(kids0)) / n;
  state.counters["csw/entry"] =
      static_cast<double>(self1.ru_nvcsw + self1.ru_nivcsw - self0.ru_nvcsw - self0.ru_nivcsw) / n;
  state.counters["child_csw/entry"] =
      static_cast<double>(kids1.ru_nvcsw + kids1.ru_nivcsw - kids0.ru_nvcsw - kids0.ru_nivcsw) / n;
}

void BM_InProcess(benchmark::State& state) {
  readJournal(state, [](const std::string& dir) { return jd::OpenJournal(dir); });
}
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One libsystemd handle for the whole read: the cost of swapping handles to
// keep the mapped journal out of the resident set, beside BM_InProcess.
void BM_InProcessOneHandle(benchmark::State& state) {
  readJournal(state, [](const std::string& dir) { return jd::OpenJournal(dir, jd::JournalOptions{0}); });
}
BENCHMARK(BM_InProcessOneHandle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ChildReader(benchmark::State& state) {
  jd::ChildReaderOptions o;
  // JOURNAL_BENCH_PROGRAM: another build's executable, to compare children.
  const char* other = std::getenv("JOURNAL_BENCH_PROGRAM");
  o.Program = other ? other : QUORVAND_EXE;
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
