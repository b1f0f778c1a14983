// Cost of taking a request's secrets out of an answer before it is logged:
// a body that echoes the credential over and over, of 1 MiB and 4 MiB. The
// time per byte should not grow with the body.
//
//   BUILD_DIR=build-bench scripts/build httpx_secrets_bench && build-bench/bench/httpx_secrets_bench
#include <benchmark/benchmark.h>

#include <string>

#include "core/httpx/secrets.h"

namespace quorvand::core::httpx {
namespace {

// An error page that quotes the API key every 100 bytes or so.
std::string echoingBody(size_t size, std::string_view secret) {
  std::string body;
  body.reserve(size + 128);
  while (body.size() < size) {
    body += "{\"error\":\"unauthorized\",\"reason\":\"bad header Authorization: ApiKey ";
    body += secret;
    body += "\"}\n";
  }
  body.resize(size);
  return body;
}

// The key as sent, and as a JSON encoder that escapes "/" and "=" echoes it
// (every byte then goes through the unescaping pass too).
constexpr const char* kCredential = "ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVh/T3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
constexpr const char* kKey = kCredential + 7;
constexpr const char* kEscapedKey = "VnVhQ2ZHY0JDZGJrUW0tZTVh\\/T3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw\\u003d\\u003d";

void redactEchoingBody(benchmark::State& state, const char* echoed) {
  Secrets s;
  s.AddCredential(kCredential);
  s.AddCredential("Splunk 00000000-1111-2222-3333-444444444444");
  s.AddQueryValues("channel=abc%20def&flag=1");
  const std::string body = echoingBody(static_cast<size_t>(state.range(0)), echoed);
  for (auto _ : state) {
    std::string out = s.Redact(body);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_RedactEchoingBody(benchmark::State& state) { redactEchoingBody(state, kKey); }
void BM_RedactEscapedEchoingBody(benchmark::State& state) { redactEchoingBody(state, kEscapedKey); }
BENCHMARK(BM_RedactEchoingBody)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactEscapedEchoingBody)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvand::core::httpx
BENCHMARK_MAIN();
