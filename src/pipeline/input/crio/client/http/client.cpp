/*
 * Answers GetContainer and GetInfo with one GET each through an HTTP client that NewClient sets
 * up. A call starts a timer, lets get() send the request, read the body and close the response,
 * then passes the body to a decoder. An error goes back to the caller as it came, counted once as
 * transport or decode by the step that failed. The metric families are shared by the whole
 * process; a crioClient itself holds nothing but its HTTP client.
 */
#include "pipeline/input/crio/client/http/client.h"

#include <fmt/format.h>

#include <string>

#include "core/httpx/client.h"
#include "core/httpx/url.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"

namespace quorvand::pipeline::input::crio::client::http {

namespace {

using Response = std::unique_ptr<core::httpx::ClientResponse>;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/crio");
  return l;
}

struct Metrics {
  core::metrics::TimerVec seconds;
  core::metrics::CounterVec errors;
};

// The function-local static builds both families once, on the first call, whether that comes from
// the initializer of registered, from NewClient or from a request.
const Metrics& metrics() {
  static const Metrics m{
      core::metrics::NewTimerVec("crio_http_client_request_seconds",
                                 "Wall-clock duration of one CRI-O HTTP API request, labelled by op.", {"op"}),
      core::metrics::NewCounterVec(
          "crio_http_client_request_error",
          "CRI-O HTTP request failures, labelled by op and reason: transport (http.Do() returned an error, no "
          "response), decode (response body JSON decode failed).",
          {"op", "reason"}),
  };
  return m;
}
// Registered when the program starts, as the other families are.
[[maybe_unused]] const Metrics& registered = metrics();

// Records the time of one request when it goes out of scope.
class timed {
 public:
  explicit timed(std::string_view op) : d_(metrics().seconds.WithLabels({op})->Start()) {}
  ~timed() { d_.Done(); }

 private:
  core::metrics::Deferred d_;
};

void countError(std::string_view op, std::string_view reason) {
  metrics().errors.WithLabels({op, reason})->Increment();
}

void closeLogged(core::httpx::ClientResponse& r) {
  if (auto c = r.Close(); !c) logger().Warn().Printf("failed to close response. {}", c.error().Message());
}

// Entries come in key order, since std::map is sorted, so equal maps give equal text: {a:1, b:2}
// becomes "map[a:1 b:2]" and an empty map "map[]".
std::string describeMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

class crioClient final : public Client {
 public:
  explicit crioClient(std::unique_ptr<core::httpx::Client> http) : http_(std::move(http)) {}

  core::Result<ContainerInfo> GetContainer(std::string_view id) override {
    constexpr std::string_view op = "getcontainer";
    // Lives until the method returns, so the time recorded takes in the decoding and the failure
    // paths too, not just the exchange.
    timed t(op);
    ContainerInfo info;
    auto body = get(op, "/containers/" + std::string(id));
    if (!body) return core::Fail(body.error());
    if (auto d = decodeContainerInfo(*body, info); !d) {
      countError(op, "decode");
      return core::Fail(d.error());
    }
    if (logger().TraceEnabled()) logger().Trace().Printf("{}", describe(info));
    return info;
  }

  core::Result<CrioInfo> GetInfo() override {
    constexpr std::string_view op = "getinfo";
    timed t(op);
    auto body = get(op, "/info");
    if (!body) return core::Fail(body.error());
    if (auto d = decodeInfo(*body); !d) {
      countError(op, "decode");
      return core::Fail(d.error());
    }
    return CrioInfo{};
  }

 private:
  // The body of one GET; a failed send is counted as transport, a failed
  // read of the body as decode.
  core::Result<std::string> get(std::string_view op, std::string path) {
    core::httpx::ClientRequest req;
    // Just the path is set here; the base URL was given to the HTTP client in NewClient.
    req.URL.emplace().path = std::move(path);
    auto resp = http_->Do(std::move(req));
    if (!resp) {
      countError(op, "transport");
      return core::Fail(resp.error());
    }
    auto body = (*resp)->BodyBytes();
    // Closes after the body is read but before its result is tested, so a failed read closes the
    // response as well. A failing close is logged and does not fail the call.
    closeLogged(**resp);
    if (!body) {
      countError(op, "decode");
      return core::Fail(body.error());
    }
    return std::move(*body);
  }

  std::unique_ptr<core::httpx::Client> http_;
};

}  // namespace

std::string describe(const ContainerInfo& c) {
  // The doubled braces at both ends are fmt's escapes for one literal brace.
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", c.Name, c.Pid, c.Image, c.CreatedTime, describeMap(c.Labels),
                     describeMap(c.Annotations), c.LogPath, c.Root, c.IP);
}

core::Result<std::shared_ptr<Client>> NewClient(std::string_view url, core::Duration timeout) {
  (void)metrics();
  auto parsed = core::httpx::ParseURL(url);
  if (!parsed) return core::Fail(parsed.error());
  auto http = core::httpx::New({core::httpx::WithURL(*parsed), core::httpx::WithTimeout(timeout)});
  if (!http) return core::Fail(http.error());
  return std::shared_ptr<Client>(std::make_shared<crioClient>(std::move(*http)));
}

}  // namespace quorvand::pipeline::input::crio::client::http
