/*
 * Builds an HTTP server from the endpoint switches and runs it in the background until its closer
 * is called. startHTTPServer creates the server through NewServer, hands it to an httpServerCloser
 * and starts the listening task, so setup carries on without waiting for the port. Requests reach
 * the lambdas that NewServer registers, which answer from the health registry or the metrics
 * registry. The closer and the task share ownership of the server; shutdown first tells it to
 * stop, then joins the task.
 */
#include "environment/http_server.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "core/log/logger.h"
#include "core/thread_start.h"
#include "core/metrics/exposition.h"

namespace quorvand::environment {

namespace server = core::httpx::server;
using namespace std::chrono_literals;

namespace {

// The reference is looked up on the first call and kept. The language guarantees a single
// initialisation even if the server task and the starting thread get here together.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

constexpr int64_t kBodyMaxBytes = 16384;

// An entry in the map wins over the default, so {"health", false} turns off an endpoint that is on
// by default. The name must be one of the keys in httpEndpointDefaults(), since at() throws for
// others. Names in the map that NewServer does not ask about have no effect.
bool switchedOn(const std::map<std::string, bool>& endpoints, const std::string& name) {
  if (auto it = endpoints.find(name); it != endpoints.end()) return it->second;
  return httpEndpointDefaults().at(name);
}

// Renders the metrics into a string before touching the response, so an error during rendering can
// still become a plain 500 instead of following half a body. The caller sets the Content-Type
// first, because the format is chosen there.
std::optional<server::Error> writeMetrics(server::ResponseWriter& w, bool json) {
  std::ostringstream buf;
  core::Result<void> res = json ? core::metrics::WriteJSON(buf, true) : core::metrics::WritePrometheus(buf);
  if (res) {
    auto written = w.Write(buf.str());
    // Folds a write error into the same result, so both kinds of failure are logged and reported
    // by the one branch below.
    if (!written) res = std::unexpected(written.error());
  }
  if (!res) {
    logger().Error().Printf("failed to write metrics to response. {}", res.error().Message());
    return server::Error(500, "Internal Server Error");
  }
  return std::nullopt;
}

// Shuts the server down and waits for its task.
class httpServerCloser final : public pipeline::Closer {
 public:
  explicit httpServerCloser(std::shared_ptr<server::Server> srv) : srv_(std::move(srv)) {}
  // Repeats the work of Close() for an owner that drops the closer without calling it. After a
  // Close() the task is no longer joinable, so the join is skipped.
  ~httpServerCloser() override {
    (void)srv_->Shutdown(core::Background());
    if (task_.joinable()) task_.join();
  }

  void start(std::string binding) {
    // The lambda holds its own shared_ptr and its own copy of the binding, so neither depends on
    // the caller's variables once start() has returned.
    auto t = core::StartThread("the http server", [srv = srv_, binding = std::move(binding)] {
      auto res = srv->ListenAndServe(binding, 90s, 2s, 1s, 5s, 102400);
      // ErrServerClosed is how ListenAndServe ends after a normal Shutdown, so it is not logged.
      // Other errors, such as a port already in use, surface here on the task, too late for
      // start() to return them.
      if (!res && !core::Is(res.error(), server::ErrServerClosed)) {
        logger().Warn().Printf("failed to start http server. {}", res.error().Message());
      }
    });
    // Without a thread, task_ stays empty. The closer remains usable, because its joins check
    // joinable() first.
    if (!t) {
      logger().Warn().Printf("failed to start http server. {}", t.error().Message());
      return;
    }
    task_ = std::move(*t);
  }

  // Shutdown has to come before the join: the task sits in ListenAndServe until the server is told
  // to stop, so joining first would wait forever.
  core::Result<void> Close() override {
    auto res = srv_->Shutdown(core::Background());
    if (task_.joinable()) task_.join();
    return res;
  }

 private:
  std::shared_ptr<server::Server> srv_;
  std::jthread task_;
};

}  // namespace

const std::map<std::string, bool>& httpEndpointDefaults() {
  static const std::map<std::string, bool> defaults = {
      {"health", true}, {"ready", true}, {"metrics", false}, {"pprof", false}};
  return defaults;
}

// The first body line gives the verdict and the registry's lines follow. A readiness check named
// "startup" that is not ready gives status 503 and the body "unhealthy\nstartup: not ready\n".
// Headers are set before WriteHeader, and the body is written last.
void writeProbe(server::ResponseWriter& w, core::health::Registry& health, core::health::Kind kind) {
  core::health::Evaluation e = health.Evaluate(kind);
  std::string body = e.healthy ? "ok\n" : "unhealthy\n";
  for (const auto& line : e.lines) {
    body += line;
    body += '\n';
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(e.healthy ? 200 : 503);
  (void)w.Write(body);
}

// The probe handlers capture the registry by reference, so it must outlive the returned server.
// Nothing listens yet; the caller has to run ListenAndServe.
core::Result<std::unique_ptr<server::Server>> NewServer(bool httpLog, const std::map<std::string, bool>& endpoints,
                                                        core::health::Registry& health) {
  auto srv = server::New(httpLog);
  if (!srv) return std::unexpected(srv.error());
  const server::HandlerConfig cfg{kBodyMaxBytes};
  if (switchedOn(endpoints, "health")) {
    (*srv)->HandleFunc(
        "/healthz", "GET",
        [&health](server::ResponseWriter& w, server::Request&) -> std::optional<server::Error> {
          writeProbe(w, health, core::health::kLiveness);
          return std::nullopt;
        },
        cfg);
  }
  if (switchedOn(endpoints, "ready")) {
    (*srv)->HandleFunc(
        "/readyz", "GET",
        [&health](server::ResponseWriter& w, server::Request&) -> std::optional<server::Error> {
          writeProbe(w, health, core::health::kReadiness);
          return std::nullopt;
        },
        cfg);
  }
  if (switchedOn(endpoints, "metrics")) {
    (*srv)->HandleFunc(
        "/metrics/json", "GET",
        [](server::ResponseWriter& w, server::Request&) {
          w.Header().Set("Content-Type", "application/json");
          return writeMetrics(w, true);
        },
        cfg);
    (*srv)->HandleFunc(
        "/metrics/prometheus", "GET",
        [](server::ResponseWriter& w, server::Request&) {
          w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
          return writeMetrics(w, false);
        },
        cfg);
  }
  if (switchedOn(endpoints, "pprof")) (*srv)->AddPProfHandlersUnsafe();
  return srv;
}

core::Result<std::optional<ContextClosable>> startHTTPServer(const std::string& binding, bool httpLog,
                                                             const std::map<std::string, bool>& endpoints) {
  // A disabled server is a success with an empty optional, which lets the caller tell it apart
  // from a failure to create one.
  if (binding.empty()) {
    logger().Debug().Printf("http server is disabled");
    return std::optional<ContextClosable>();
  }
  auto srv = NewServer(httpLog, endpoints, core::health::Default());
  if (!srv) {
    logger().Debug().Printf("failed to create http server. {}", srv.error().Message());
    return std::unexpected(srv.error());
  }
  // Ownership moves from unique to shared here because the closer and its task both need the
  // server.
  auto closer = std::make_shared<httpServerCloser>(std::shared_ptr<server::Server>(std::move(*srv)));
  closer->start(binding);
  return std::optional<ContextClosable>(ContextClosable{1000, "http-server", closer});
}

}  // namespace quorvand::environment
