// Throughput of the JSON string escaper on log text.
//
// Synthetic inputs: 262-byte log lines with two quotes and a tab, container
// JSON log lines dense with quotes, pure ASCII lines with nothing to escape,
// and UTF-8 heavy lines. When
// QUORVAND_BENCH_LOG names a file (the plain log of the shared workload
// generator), its lines are encoded too. Bytes/s counts input bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/jsonx/string.h"
#include "core/jsonx/writer.h"

namespace {

using quorvand::core::jsonx::AppendQuoted;
using quorvand::core::jsonx::Escaping;

std::string Fit(std::string s, size_t n) {
  while (s.size() < n) s += s;
  s.resize(n);
  return s;
}

// 262 bytes: a request line with a quoted SQL text and a tab.
std::vector<std::string> TypicalLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    std::string l = "2026-12-13T10:00:00." + std::to_string(100 + i) +
                    "Z WARN slow query detected table=inventory_snapshots rows=" + std::to_string(32723 + i) +
                    " elapsed_ms=6401 query=\"SELECT id, customer_id, total FROM inventory WHERE created_at > $1\"\t"
                    "conn_pool=primary-2 trace_id=e2acf72f9e574f7aa0ee89aed453dd32 user=svc";
    lines.push_back(Fit(l, 262));
  }
  return lines;
}

std::vector<std::string> AsciiLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    std::string l = "2026-12-13T10:00:00." + std::to_string(100 + i) +
                    "Z INFO request handled method=GET path=/api/v1/carts/234054/lines status=200 duration_ms=209 "
                    "bytes=177392 user=eve trace_id=972a846916419f828b9d2434e465e150 node=cache-4.cache.svc ";
    lines.push_back(Fit(l, 262));
  }
  return lines;
}

std::vector<std::string> Utf8Lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    std::string l = "2026-12-13T10:00:00Z INFO Пользователь " + std::to_string(i) +
                    " вошёл в систему; ユーザーがログインしました 東京 データセンター; café crème brûlée "
                    "Größe übermäßig; 😀 🚀 ✓ 데이터베이스 연결 성공 ";
    // Cut at a character start so the line stays valid UTF-8.
    std::string f = Fit(l, 262);
    while (!f.empty() && (static_cast<unsigned char>(f.back()) & 0xC0) == 0x80) f.pop_back();
    if (!f.empty() && static_cast<unsigned char>(f.back()) >= 0xC0) f.pop_back();
    lines.push_back(f);
  }
  return lines;
}

// Container log lines as a runtime writes them (the daemon benchmark's
// workload): each a JSON object whose whole text becomes one escaped
// string, dense with quotes, a backslash before its line break, and those
// of a quoted text inside; of varying length (230 to 300 bytes), so that
// blocks end at every offset of the line.
std::vector<std::string> ContainerJSONLines() {
  const std::string messages[] = {
      "INFO request handled method=GET path=/api/v1/carts/234054/lines status=200 duration_ms=209 bytes=177392 "
      "user=eve trace_id=972a846916419f828b9d2434e465e150",
      "WARN slow query detected table=inventory_snapshots rows=32723 elapsed_ms=6401 query=\\\"SELECT id, "
      "customer_id FROM inventory_snapshots WHERE created_at > $1\\\" trace_id=e2acf72f9e574f7aa0ee89aed453dd32",
      "DEBUG cache lookup key=\\\"item:738798:v2\\\" hit=true ttl_s=2708 shard=29 node=cache-4.cache.svc",
      "INFO request handled method=DELETE path=/metrics status=200 duration_ms=778 bytes=25353 user=j.doe",
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    const std::string pad(static_cast<size_t>(i * 7 % 41), 'x');
    lines.push_back("{\"log\":\"2026-12-13T10:00:00." + std::to_string(100 + i) + "Z " + messages[i % 4] + " pad=" +
                    pad + "\\n\",\"stream\":\"stdout\",\"time\":\"2026-12-13T10:00:00.00" +
                    std::to_string(1344161 + i * 7919) + "Z\"}");
  }
  return lines;
}

void Run(benchmark::State& state, const std::vector<std::string>& lines, Escaping mode) {
  std::string out;
  out.reserve(1 << 16);
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ & (lines.size() - 1)];
    out.clear();
    AppendQuoted(out, l, mode);
    benchmark::DoNotOptimize(out.data());
    bytes += l.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_EscapeTypical(benchmark::State& state) {
  static const auto lines = TypicalLines();
  Run(state, lines, static_cast<Escaping>(state.range(0)));
}
void BM_EscapeAscii(benchmark::State& state) {
  static const auto lines = AsciiLines();
  Run(state, lines, static_cast<Escaping>(state.range(0)));
}
void BM_EscapeUtf8(benchmark::State& state) {
  static const auto lines = Utf8Lines();
  Run(state, lines, static_cast<Escaping>(state.range(0)));
}

// Short texts as a record's field names and values are, of 2 to 40 bytes,
// most with nothing to escape.
std::vector<std::string> ShortValues() {
  const std::string values[] = {"stream", "stdout", "payments", "kubernetes_pod_name", "checkout-7d9f8b6c5d-x2x7q",
                                "kube:container:checkout", "/var/log/containers/checkout.log", "node-1", "main",
                                "quorvand_offset", "id", "kubernetes_namespace", "say \"hi\"", "a\tb", "x", "stderr"};
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) lines.push_back(values[i % std::size(values)]);
  return lines;
}

void BM_EscapeShortValues(benchmark::State& state) {
  static const auto lines = ShortValues();
  Run(state, lines, Escaping::kMinimal);
}
BENCHMARK(BM_EscapeShortValues);

void BM_EscapeContainerJSON(benchmark::State& state) {
  static const auto lines = ContainerJSONLines();
  Run(state, lines, static_cast<Escaping>(state.range(0)));
}

// 0 = minimal, 1 = standard, 2 = HTML-safe.
BENCHMARK(BM_EscapeTypical)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_EscapeContainerJSON)->Arg(0)->Arg(2);
BENCHMARK(BM_EscapeAscii)->Arg(0)->Arg(2);
BENCHMARK(BM_EscapeUtf8)->Arg(0)->Arg(1);

// The pooled path used by event encoders, through a writer stand-in.
struct SinkWriter {
  std::string buf;
  size_t Write(std::string_view b) {
    buf.append(b);
    return b.size();
  }
};

void BM_EncodeStringPooled(benchmark::State& state) {
  static const auto lines = TypicalLines();
  SinkWriter w;
  w.buf.reserve(1 << 16);
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ & (lines.size() - 1)];
    w.buf.clear();
    benchmark::DoNotOptimize(quorvand::core::jsonx::EncodeString(l, w));
    bytes += l.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeStringPooled);

void BM_EscapeWorkloadFile(benchmark::State& state) {
  const char* path = std::getenv("QUORVAND_BENCH_LOG");
  if (path == nullptr) {
    state.SkipWithError("QUORVAND_BENCH_LOG not set");
    return;
  }
  static std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    std::ifstream in(path);
    std::string l;
    while (v.size() < 100000 && std::getline(in, l)) v.push_back(l);
    return v;
  }();
  if (lines.empty()) {
    state.SkipWithError("no lines");
    return;
  }
  std::string out;
  out.reserve(1 << 16);
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i];
    if (++i == lines.size()) i = 0;
    out.clear();
    AppendQuoted(out, l, Escaping::kMinimal);
    benchmark::DoNotOptimize(out.data());
    bytes += l.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EscapeWorkloadFile);

}  // namespace

BENCHMARK_MAIN();
