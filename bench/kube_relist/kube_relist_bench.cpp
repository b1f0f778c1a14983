// How often a pod stream lists again when every watch the API server opens
// breaks at once: a 410 ERROR event inside the watch, a truncated event, an
// event longer than the client reads. Runs the stream against the loopback
// API server on the real clock for the given seconds per kind (default 60)
// and prints the LISTs begun per minute.
//
//   build/bench/kube_relist_bench [seconds] [kind...]   # kinds: gone truncated overlong
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/watch_stream.h"
#include "tests/support/kubeapi/kubeapi.h"

namespace {

using nlohmann::json;
namespace kubeapi = quorvand::testsupport::kubeapi;
namespace api = quorvand::core::kubernetes::api;
namespace client = quorvand::pipeline::input::kube::client;
namespace core = quorvand::core;

const char* kPods = "/api/v1/namespaces/default/pods";

kubeapi::Fault faultOf(const std::string& kind) {
  kubeapi::Fault f{.path = kPods, .query_contains = "watch=1", .times = -1, .raw_only = true};
  if (kind == "gone") {
    f.raw_body = json({{"type", "ERROR"},
                       {"object",
                        {{"kind", "Status"},
                         {"apiVersion", "v1"},
                         {"status", "Failure"},
                         {"message", "too old resource version"},
                         {"reason", "Expired"},
                         {"code", 410}}}})
                     .dump() +
                 "\n";
  } else if (kind == "truncated") {
    f.raw_body = R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":)";
  } else {
    // Past the 64 MiB the client reads of one event when no cap is set.
    f.raw_body = R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":")" + std::string(65 << 20, 'a') +
                 "\"}}}\n";
  }
  return f;
}

int run(const std::string& kind, int seconds) {
  kubeapi::FakeAPIServer server;
  server.AddResource(kubeapi::Pods());
  server.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"default"}})");
  server.Script(faultOf(kind));
  api::Config cfg;
  cfg.MetricsPrefix = "kube_relist_bench_" + kind;
  cfg.ServerURL = server.URL();
  cfg.BearerToken = server.Token();
  cfg.TLS.CAPath = server.CAFile();
  auto c = api::NewInClusterClient(cfg);
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
    return -1;
  }
  auto s = client::NewStream(*c, "default", "Pod", "v1", {}, "", nullptr, std::chrono::minutes(10),
                             {client::WithListBoundaries()});
  std::jthread reader([&] {
    while (true) {
      auto r = s->Next();
      if (!r && core::Is(r.error(), core::jsonx::ErrEOF)) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int lists = 0;
  for (const auto& r : server.Requests())
    if (r.path == kPods && !r.Param("watch") && !r.Param("continue")) lists++;
  (void)s->Close();
  reader.join();
  return lists;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) seconds = 60;
  std::vector<std::string> kinds;
  for (int i = 2; i < argc; ++i) kinds.emplace_back(argv[i]);
  if (kinds.empty()) kinds = {"gone", "truncated", "overlong"};
  for (const auto& kind : kinds) {
    int n = run(kind, seconds);
    std::printf("%-10s %6d LISTs in %d s = %.1f a minute\n", kind.c_str(), n, seconds, n * 60.0 / seconds);
    std::fflush(stdout);
  }
  return 0;
}
