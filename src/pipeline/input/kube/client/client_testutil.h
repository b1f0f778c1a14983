// Test helpers of the Kubernetes pod records and look-ups: an API client
// pointed at the loopback API server, and resource types it can serve.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/kubernetes/api/client.h"
#include "tests/support/kubeapi/kubeapi.h"

namespace quorvand::pipeline::input::kube::client::testing {

inline std::shared_ptr<core::kubernetes::api::Client> ClientFor(const testsupport::kubeapi::FakeAPIServer& api,
                                                                core::Clock& clock = core::RealClock(),
                                                                int listLimit = 0) {
  // A static of an inline function is one object in the whole program, so clients made in
  // different test sources draw from one counter. The first gets the metrics prefix
  // kubeclient_test1, the next kubeclient_test2.
  static std::atomic<int> run{0};
  core::kubernetes::api::Config cfg;
  cfg.MetricsPrefix = "kubeclient_test" + std::to_string(++run);
  cfg.ServerURL = api.URL();
  cfg.BearerToken = api.Token();
  cfg.TLS.CAPath = api.CAFile();
  cfg.ListLimit = listLimit;
  auto c = core::kubernetes::api::NewInClusterClient(cfg, clock);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  // EXPECT_TRUE marks the test as failed but lets it run on, so after a failed construction the
  // caller gets a null client.
  return c ? *c : nullptr;
}

inline testsupport::kubeapi::ResourceType Kind(std::string group, std::string kind, std::string plural,
                                               bool namespaced = true) {
  testsupport::kubeapi::ResourceType t;
  t.group = std::move(group);
  t.kind = std::move(kind);
  t.plural = std::move(plural);
  t.singular = t.kind;
  // The kind "Pod" gives the singular "pod". The cast to unsigned char is needed because tolower
  // is undefined for negative char values.
  for (auto& ch : t.singular) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  t.namespaced = namespaced;
  return t;
}

}  // namespace quorvand::pipeline::input::kube::client::testing
