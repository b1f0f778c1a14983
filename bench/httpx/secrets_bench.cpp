// Cost of taking a request's secrets out of an answer before it is logged:
// a body that echoes the credential over and over, of 1 MiB and 4 MiB. The
// time per byte should not grow with the body. And the cost per answer of
// a client whose requests carry a 64 KiB configured secret header, its
// answers traced: the CPU an answer takes and how far the peak of the
// process's memory grew over the run (the matcher is built once for the
// secret set, not for every answer).
//
//   BUILD_DIR=build-bench scripts/build httpx_secrets_bench && build-bench/bench/httpx_secrets_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/httpx/client.h"
#include "core/httpx/secrets.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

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

// The process's peak resident memory, in KiB (VmHWM).
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_AnswerWith64KiBSecretHeader(benchmark::State& state) {
  testsupport::LoopbackHTTPServerOptions o;
  o.keep_requests = false;
  testsupport::LoopbackHTTPServer srv(
      [](const testsupport::HTTPRequest&) {
        testsupport::HTTPAnswer a;
        a.status = 500;
        a.body = std::string(2048, 'e');
        return a;
      },
      o);
  std::string value(64 * 1024, 'k');
  for (size_t i = 0; i < value.size(); i++) value[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[(i * 7919) % 36];
  Header h;
  h.Set("X-Api-Key", value);
  auto c = New({WithURL(ParseURL(srv.URL()).value()), WithHeaders(h), WithSecretHeaders({"X-Api-Key"})}).value();
  testsupport::LogCapture logs("core/httpx", "trace");
  const long before = peakKiB();
  for (auto _ : state) {
    ClientRequest req;
    req.SkipCheckStatus = true;
    auto r = c->Do(req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto body = (*r)->BodyBytesUpTo(4096);
    (void)(*r)->Close();
    benchmark::DoNotOptimize(body);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peakKiB() - before) / 1024.0;
}
BENCHMARK(BM_AnswerWith64KiBSecretHeader)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvand::core::httpx
BENCHMARK_MAIN();
