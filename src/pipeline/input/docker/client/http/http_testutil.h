// Helpers of the Engine API client's tests: a fake engine in a temp dir and
// a client of it, and the readings of the client's metric families.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/metrics/vec.h"
#include "pipeline/input/docker/client/http/client.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::client::http::testing {

using testsupport::FakeContainer;
using testsupport::FakeEngine;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;

inline int64_t requestErrors(std::string_view op, std::string_view reason) {
  static const auto family = core::metrics::NewCounterVec(
      "docker_http_client_request_error",
      "Docker daemon HTTP request failures, labelled by op and reason: transport (http.Do() returned an error, no "
      "response), decode (response body JSON decode failed).",
      {"op", "reason"});
  return family.WithLabels({op, reason})->Get().Value;
}

inline std::shared_ptr<Client> newClient(const std::string& url, std::vector<Option> options = {},
                                         std::string apiVersion = "auto",
                                         core::Duration timeout = std::chrono::seconds(30)) {
  auto c = NewClient(url, "", "_", timeout, "", apiVersion, options);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// A fake engine on a socket in a temp dir of its own.
struct Engine {
  testsupport::TempDir dir;
  std::string socket = (dir.path() / "docker.sock").string();
  std::unique_ptr<FakeEngine> fake = std::make_unique<FakeEngine>(socket);

  FakeEngine* operator->() { return fake.get(); }
  std::shared_ptr<Client> client(std::vector<Option> options = {}, std::string apiVersion = "auto") {
    return newClient(fake->URL(), std::move(options), std::move(apiVersion));
  }
  // Stops the engine (its socket goes too) and starts a fresh one.
  void restart() {
    fake.reset();
    fake = std::make_unique<FakeEngine>(socket);
  }
};

inline ClientInternals& internals(const std::shared_ptr<Client>& c) { return dynamic_cast<ClientInternals&>(*c); }

}  // namespace quorvand::pipeline::input::docker::client::http::testing
