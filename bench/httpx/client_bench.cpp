// Throughput of the HTTP client against the loopback test server: large
// POSTs on one reused connection, small requests per second, and gzip
// request bodies through the pooled compressors.
//
//   BUILD_DIR=build-bench scripts/build httpx_client_bench && build-bench/bench/httpx_client_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "core/httpx/client.h"
#include "core/httpx/pools.h"
#include "tests/support/httpserver/loopback_http_server.h"

namespace quorvand::core::httpx {
namespace {

testsupport::LoopbackHTTPServerOptions quiet() {
  testsupport::LoopbackHTTPServerOptions o;
  o.keep_requests = false;
  return o;
}

testsupport::HTTPAnswer small(const testsupport::HTTPRequest&) {
  testsupport::HTTPAnswer a;
  a.body = "{\"text\":\"Success\",\"code\":0}";
  return a;
}

void BM_Post512KiB(benchmark::State& state) {
  bool declared = state.range(0) != 0;
  testsupport::LoopbackHTTPServer srv(small, quiet());
  auto c = New({WithURL(ParseURL(srv.URL()).value())}).value();
  auto body = std::make_shared<BytesReader>(std::string(512 * 1024, 'e'));
  for (auto _ : state) {
    ClientRequest req;
    req.Body = body;
    body->Seek(0, Whence::kStart);
    if (declared) req.Headers.Set("Content-Length", std::to_string(body->Bytes().size()));
    auto r = c->Do(req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    (*r)->Close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body->Bytes().size()));
  state.counters["connections"] = srv.Accepted();
}
BENCHMARK(BM_Post512KiB)->Arg(1)->Arg(0)->ArgName("declared_length")->UseRealTime();

// Arg 0: no cap, no hook. Arg 1: a cap of 8 connections per host (the
// connection-wait deadline on every attempt) and an on-request hook (the
// connection trace on every attempt).
void BM_SmallRequests(benchmark::State& state) {
  testsupport::LoopbackHTTPServer srv(small, quiet());
  std::vector<Option> opts{WithURL(ParseURL(srv.URL()).value())};
  int64_t hooked = 0;
  if (state.range(0) != 0) {
    opts.push_back(WithMaxConnsPerHost(8));
    opts.push_back(WithOnRequest([&hooked](const RequestInfo& i) { hooked += i.Conn.Got ? 1 : 0; }));
  }
  auto c = New(opts).value();
  auto body = std::make_shared<BytesReader>("{\"event\":\"x\"}");
  for (auto _ : state) {
    ClientRequest req;
    body->Seek(0, Whence::kStart);
    req.Body = body;
    req.Headers.Set("Content-Length", "13");
    auto r = c->Do(req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    (void)(*r)->BodyBytesUpTo(4096);
    (*r)->Close();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = srv.Accepted();
  state.counters["hooked"] = static_cast<double>(hooked);
}
BENCHMARK(BM_SmallRequests)->Arg(0)->Arg(1)->ArgName("cap8_hook")->UseRealTime();

// The floor on this machine: the same small POSTs through one libcurl easy
// handle driven by the calling thread, no client around it.
void BM_SmallRequestsRawCurlFloor(benchmark::State& state) {
  testsupport::LoopbackHTTPServer srv(small, quiet());
  CURL* e = curl_easy_init();
  std::string sink;
  curl_easy_setopt(e, CURLOPT_URL, srv.URL().c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "{\"event\":\"x\"}");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t a, size_t b, void* ud) {
    static_cast<std::string*>(ud)->append(p, a * b);
    return a * b;
  });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  for (auto _ : state) {
    sink.clear();
    if (curl_easy_perform(e) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  curl_easy_cleanup(e);
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = srv.Accepted();
}
BENCHMARK(BM_SmallRequestsRawCurlFloor)->UseRealTime();

void BM_GzipPost(benchmark::State& state) {
  testsupport::LoopbackHTTPServer srv(small, quiet());
  auto c = New({WithURL(ParseURL(srv.URL()).value()), WithGzipRequest(1)}).value();
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) text += "{\"event\":\"line " + std::to_string(i) + "\"}\n";
  auto body = std::make_shared<BytesReader>(text);
  // One warm-up request takes the writer the pool makes once.
  {
    ClientRequest req;
    req.Body = body;
    (*c->Do(req))->Close();
  }
  int64_t before = GzipWritersMade();
  for (auto _ : state) {
    body->Seek(0, Whence::kStart);
    ClientRequest req;
    req.Body = body;
    auto r = c->Do(req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    (*r)->Close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["writers_made"] = static_cast<double>(GzipWritersMade() - before);
}
BENCHMARK(BM_GzipPost)->UseRealTime();

}  // namespace
}  // namespace quorvand::core::httpx

BENCHMARK_MAIN();
