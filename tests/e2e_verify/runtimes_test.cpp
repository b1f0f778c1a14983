// The runtime blocks of the verify command, as the built executable prints
// them for a Kubernetes node whose API server does not answer: every
// runtime block runs all its checks, in the report's order, after the
// General block.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets up a node where some checks pass and others fail, and expects the report to run on through
// all of them: the API address is a loopback port expected not to answer, Docker has a root folder
// but an empty URL, and the containerd path does not exist.
TEST(VerifyRuntimesTest, BlocksSevenToTenOnANodeWhoseAPIDoesNotAnswer) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "docker";
  const std::string id(64, 'a');
  fs::create_directories(root / "containers" / id);
  // The log sits at containers/<id>/<id>-json.log with a 64-character id, which gives the Docker
  // path check a container to find although no Docker daemon is involved.
  std::ofstream(root / "containers" / id / (id + "-json.log")) << "{}\n";
  fs::create_directories(dir.path() / "data");
  const fs::path token = dir.Write("token", "t");
  fs::create_directories(dir.path() / "conf");
  std::ofstream(dir.path() / "conf" / "quorvand.conf")
      << "[general]\nenvironment = kubernetes\nlogLevel = info\ndefaultOutput = devnull\ndataPath = "
      << (dir.path() / "data").string() << "\n[general.kubernetes]\nserviceURL = https://127.0.0.1:1\nnodeName = n1\n"
      << "tokenPath = " << token.string() << "\ntimeout = 5s\n[general.docker]\nurl =\ndockerRootFolder = "
      << root.string() << "\n[general.cri-o]\n[general.containerd]\nruntimePath = " << (dir.path() / "none").string()
      << "\n";
  testsupport::RunResult r = testsupport::Run(
      {testsupport::Binary(), "verify", "--conf", (dir.path() / "conf").string()},
      {.env = {{"KUBERNETES_NODENAME", "n1"}},
       .unset_env = {"QUORVAND_LOG_LEVEL", "QUORVAND_CONF", "QUORVAND_ENVIRONMENT", "QUORVAND_ENV_OVERRIDE"},
       .input = std::nullopt,
       .timeout = 120s});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const size_t general = r.out.find("\n  General:\n");
  // The match stops after "failed to ", leaving the rest of the connection error open. That is why
  // the blocks after it need a separate search.
  const size_t kube = r.out.find(
      "\n \n  Kubernetes configuration:\n  x api: FAILED\n    failed to ");
  // The empty Docker URL yields N/A instead of a failure, and the following path check still runs.
  const size_t rest = r.out.find(
      "\n  x runtime: FAILED\n    unsupported runtime \n \n  Docker configuration:\n  x connect: N/A (empty URL)\n"
      "  + path: OK\n \n  CRI-O configuration:\n \n  Containerd configuration:\n  x api: FAILED\n"
      "    could not find containerd root under " +
      (dir.path() / "none").string() + " (namespace k8s.io)\n");
  ASSERT_NE(general, std::string::npos) << r.out;
  ASSERT_NE(kube, std::string::npos) << r.out;
  ASSERT_NE(rest, std::string::npos) << r.out;
  // The pieces are searched for independently, so their order has to be compared by position.
  EXPECT_LT(general, kube);
  EXPECT_LT(kube, rest);
  // The three are the Kubernetes api, the runtime and the containerd api; the N/A line for Docker
  // is not counted.
  EXPECT_NE(r.out.find("\nErrors: 3\n"), std::string::npos) << r.out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e
