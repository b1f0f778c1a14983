#include "pipeline/input/kube/client/kubelet_dir.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<PodInfo> pod(std::optional<std::string> hash, std::string id = "pod-id") {
  auto p = std::make_shared<PodInfo>();
  p->ID = std::move(id);
  p->Name = "web-0";
  p->Namespace = "shop";
  if (hash) p->Metadata.Annotations["kubernetes.io/config.hash"] = *hash;
  return p;
}

TEST(KubeletDirTest, ConfigHashOnlyWhenItIsOnePlainComponent) {
  struct Case {
    std::optional<std::string> hash;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/var/log/pods/shop_web-0_pod-id"},
      {"3f2c9a-Ab", "/var/log/pods/shop_web-0_3f2c9a-Ab"},
      {std::string(64, 'a'), "/var/log/pods/shop_web-0_" + std::string(64, 'a')},
      {std::string(65, 'a'), "/var/log/pods/shop_web-0_pod-id"},
      {"../x", "/var/log/pods/shop_web-0_pod-id"},
      {"a/b", "/var/log/pods/shop_web-0_pod-id"},
      {"", "/var/log/pods/shop_web-0_pod-id"},
      {"x/../../../etc", "/var/log/pods/shop_web-0_pod-id"},
      {"a.b", "/var/log/pods/shop_web-0_pod-id"},
      {"a\nb", "/var/log/pods/shop_web-0_pod-id"},
  };
  for (const auto& c : cases) {
    auto p = pod(c.hash, "pod-id");
    EXPECT_EQ(KubeletPodLogDir("/var/log/pods", *p), c.want) << (c.hash ? *c.hash : "<none>");
  }
  EXPECT_EQ(KubeletPodUID(*pod("h1")), "h1");
  EXPECT_EQ(KubeletPodUID(*pod("../h1", "other")), "other");
}

TEST(KubeletDirTest, RejectedHashWarnsOnceAnHourPerPod) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto p = pod("../x", "warn-pod-1");
  auto q = pod("a/b", "warn-pod-2");
  for (int i = 0; i < 3; ++i) (void)KubeletPodLogDir("/r", *p, clock);
  (void)KubeletPodLogDir("/r", *q, clock);
  EXPECT_EQ(logs.Count("shop/web-0: annotation kubernetes.io/config.hash"), 2) << logs.Text();
  clock.Advance(59min);
  (void)KubeletPodLogDir("/r", *p, clock);
  EXPECT_EQ(logs.Count("shop/web-0: annotation kubernetes.io/config.hash"), 2);
  clock.Advance(2min);
  (void)KubeletPodLogDir("/r", *p, clock);
  EXPECT_EQ(logs.Count("shop/web-0: annotation kubernetes.io/config.hash"), 3);
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
