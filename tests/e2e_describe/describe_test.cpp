// The describe command through the built executable: its flag pre-checks,
// the environment it dispatches on, and the Docker path against the fake
// engine and a real Podman engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/process.h"

namespace quorvand::e2e_describe {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Binary;
using testsupport::RunResult;

testsupport::FakeContainer fakeContainer(std::string id, std::string name,
                                         std::map<std::string, std::string> labels = {}) {
  testsupport::FakeContainer c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Labels = std::move(labels);
  return c;
}

class DescribeCommandTest : public ::testing::Test {
 protected:
  // A configuration that loads, for the given environment and sections.
  fs::path writeConf(const std::string& environment, const std::string& sections = "") {
    dir_.Write("conf/quorvand.conf", "[general]\nenvironment = " + environment + "\nlogLevel = info\ndataPath = " +
                                         (dir_.path() / "data").string() + "\ndefaultOutput = devnull\n\n" + sections);
    return dir_.path() / "conf";
  }
  RunResult describe(const fs::path& conf, std::vector<std::string> flags) {
    std::vector<std::string> argv = {Binary(), "describe", "--conf", conf.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return testsupport::Run(argv, {.env = {},
                                   .unset_env = {"QUORVAND_LOG_LEVEL", "QUORVAND_CONF", "QUORVAND_ENVIRONMENT",
                                                 "QUORVAND_ENV_OVERRIDE"},
                                   .input = std::nullopt,
                                   .timeout = 120s});
  }
  testsupport::TempDir dir_;
};

TEST_F(DescribeCommandTest, FlagPreChecksAndTheEnvironmentFlag) {
  const fs::path conf = writeConf("kubernetes", "[general.kubernetes]\nnodeName = n1\n");
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const std::string serves = "describe serves docker, kubernetes and openshift";
  const std::vector<Case> cases = {
      {{"--environment", "docker"}, "-container is required for docker"},
      {{"--environment", "kubernetes", "--pod", "p"}, "-namespace and -pod are required for kubernetes/openshift"},
      {{"--environment", "openshift", "--namespace", "ns"},
       "-namespace and -pod are required for kubernetes/openshift"},
      // The configuration names kubernetes; the flag alone counts.
      {{"--namespace", "ns", "--pod", "p"}, "no environment: " + serves + "; name one with -environment"},
      {{"--environment", "linux"}, "unknown environment \"linux\": " + serves},
      {{"--environment", "macos", "--container", "web"}, "unknown environment \"macos\": " + serves},
  };
  for (const auto& c : cases) {
    RunResult r = describe(conf, c.flags);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 1) << c.message << "\n" << all;
    // The command's name stands once in front of the message.
    EXPECT_NE(all.find("quorvand describe: " + c.message + "\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("describe: describe:"), std::string::npos) << all;
  }
}

TEST_F(DescribeCommandTest, PreChecksComeBeforeTheLoadAndUnknownEnvironmentAfterIt) {
  dir_.Write("broken/quorvand.conf", "[general\n");
  const fs::path broken = dir_.path() / "broken";
  RunResult docker = describe(broken, {"--environment", "docker"});
  EXPECT_EQ(docker.status, 1);
  EXPECT_NE((docker.out + docker.err).find("quorvand describe: -container is required for docker"), std::string::npos)
      << docker.out << docker.err;
  RunResult linux = describe(broken, {"--environment", "linux"});
  EXPECT_EQ(linux.status, 1);
  const std::string all = linux.out + linux.err;
  EXPECT_NE(all.find("quorvand describe: failed to load configuration. "), std::string::npos) << all;
  EXPECT_EQ(all.find("unknown environment"), std::string::npos) << all;
}

TEST_F(DescribeCommandTest, BadFlagAndHelp) {
  const fs::path conf = writeConf("linux");
  RunResult bad = describe(conf, {"--no-such-flag"});
  EXPECT_EQ(bad.status, 2);
  const std::string usage =
      "Usage: quorvand describe [flags]\n  Describe the resolved annotations for a specific pod or container\n\nFlags:\n";
  EXPECT_NE(bad.err.find(usage), std::string::npos) << bad.err;
  RunResult help = describe(conf, {"-h"});
  EXPECT_EQ(help.status, 0);
  const std::string text = help.out + help.err;
  EXPECT_NE(text.find(usage), std::string::npos) << text;
  for (const char* flag : {"-container", "-namespace", "-pod", "-conf", "-environment", "-env-override", "-log-level"})
    EXPECT_NE(text.find(std::string("  ") + flag + " "), std::string::npos) << flag << "\n" << text;
  EXPECT_NE(text.find("name of the namespace"), std::string::npos) << text;
}

TEST_F(DescribeCommandTest, DockerAgainstTheFakeEngine) {
  testsupport::FakeEngine engine(dir_.path() / "docker.sock");
  engine.AddContainer(fakeContainer("a1", "web", {{"quorvand.example/index", "web-index"}}));
  const fs::path conf = writeConf("docker", "[general.docker]\nurl = " + engine.URL() + "\n");

  RunResult found = describe(conf, {"--environment", "docker", "--container", " Web "});
  ASSERT_EQ(found.status, 0) << found.out << found.err;
  EXPECT_NE(found.out.find("\napplied annotations for web:\n\nindex = web-index\n"), std::string::npos) << found.out;

  RunResult missing = describe(conf, {"--environment", "docker", "--container", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE((missing.out + missing.err).find("quorvand describe: container is not found x"), std::string::npos)
      << missing.out << missing.err;

  engine.AddContainer(fakeContainer("b2", "broken"));
  engine.On("/containers/b2/json", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    return testsupport::FakeEngine::Status(500, "boom");
  });
  RunResult partial = describe(conf, {"--environment", "docker", "--container", "x"});
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE((partial.out + partial.err)
                .find("quorvand describe: container x is not among the containers that could be described. some "
                      "containers could not be described"),
            std::string::npos)
      << partial.out << partial.err;
}

TEST_F(DescribeCommandTest, DockerAgainstPodman) {
  testsupport::PodmanEngine podman;
  if (!podman.Installed()) GTEST_SKIP() << "podman or busybox-static is not installed";
  ASSERT_TRUE(podman.Ready()) << podman.Problem();
  auto started = podman.RunContainer(
      {"--name", "web", "--label", "quorvand.example/index=web-index", "--label",
       "quorvand.example/prometheus.metrics-password=hunter2", "--label", "quorvand.example/logs-sampling-percent=150"},
      {"sleep", "600"});
  if (!started.ok) GTEST_SKIP() << "podman cannot start a container here: " << started.error;
  const fs::path conf = writeConf("docker", "[general.docker]\nurl = " + podman.URL() + "\n");

  RunResult found = describe(conf, {"--environment", "docker", "--container", " Web "});
  ASSERT_EQ(found.status, 0) << found.out << found.err;
  const std::string& out = found.out;
  EXPECT_NE(out.find("\napplied annotations for web:\n\nindex = web-index\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nlogs-index [via index] = web-index\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nprometheus.metrics-password = REDACTED\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("\nproblems:\n  \"quorvand.example/logs-sampling-percent\": sampling percent 150 is outside 0 "
                     "to 100\n"),
            std::string::npos)
      << out;

  RunResult missing = describe(conf, {"--environment", "docker", "--container", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE((missing.out + missing.err).find("container is not found x"), std::string::npos) << missing.out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_describe
