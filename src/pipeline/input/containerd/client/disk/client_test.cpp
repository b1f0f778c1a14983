/*
 * Runs the disk client against state files in temporary folders: a missing one, malformed ones,
 * and one copied from a live container. The lookup tests check the debug lines as well as the
 * result, so rewording a log message in the client breaks them. The last test needs a working
 * podman and skips itself where it cannot get a container or its state file.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "core/readfile.h"
#include "core/syserr.h"
#include "pipeline/input/containerd/client/disk/client.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::containerd::client::disk {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

constexpr char kLogger[] = "quorvand/pipeline/input/containerd";

TEST(ContainerdDiskClientTest, AMissingStateFileIsANotExistError) {
  LogCapture logs(kLogger, "debug");
  TempDir dir;
  // The namespace folder exists but c1 does not, so the read fails for want of the container
  // alone.
  fs::create_directories(dir.path() / "runc" / "k8s.io");
  auto client = NewClient(dir.path().string(), "k8s.io");
  auto r = client->GetContainer("c1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsNotExist(r.error())) << r.error().Message();
  std::string path = (dir.path() / "runc" / "k8s.io" / "c1" / "state.json").string();
  EXPECT_EQ(logs.Count("DEBUG", "getting pid for container c1"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "could not access file " + path), 1) << logs.Text();
  // The client's first line says "getting pid", which does not contain this text; the line logged
  // after a successful decode would.
  EXPECT_EQ(logs.Count("got pid for container"), 0);
}

TEST(ContainerdDiskClientTest, AMalformedStateFileIsADecodeError) {
  struct Case {
    std::string name, text, want;
  };
  // An empty want checks only that decoding fails, leaving the parser's own wording for truncated
  // text open.
  for (const auto& tc : std::vector<Case>{
           {"Truncated", R"({"init_process_pid":)", ""},
           {"WrongType", R"({"init_process_pid":"12"})",
            "json: cannot unmarshal string into the member init_process_pid of type int64"},
           {"ConfigNotObject", R"({"config":"rootfs"})",
            "json: cannot unmarshal string into the member config of type object"},
           {"Array", "[]", "json: cannot unmarshal array into the member (file) of type object"},
       }) {
    SCOPED_TRACE(tc.name);
    LogCapture logs(kLogger, "debug");
    TempDir dir;
    std::string path = dir.Write("runc/default/c1/state.json", tc.text).string();
    auto r = NewClient(dir.path().string(), "default")->GetContainer("c1");
    ASSERT_FALSE(r);
    if (!tc.want.empty()) {
      EXPECT_EQ(r.error().Message(), tc.want);
    }
    EXPECT_EQ(logs.Count("DEBUG", "could not unmarshal file " + path), 1) << logs.Text();
  }
}

TEST(ContainerdDiskClientTest, RootExistsOnlyForAnExistingNamespace) {
  TempDir dir;
  fs::create_directories(dir.path() / "runc" / "k8s.io");
  EXPECT_TRUE(NewClient(dir.path().string(), "k8s.io")->RootExists());
  EXPECT_FALSE(NewClient(dir.path().string(), "moby")->RootExists());
  // Here the whole root is missing, not just the namespace under it.
  EXPECT_FALSE(NewClient((dir.path() / "none").string(), "k8s.io")->RootExists());
}

// runc keeps one state file per container under its state root; a
// container started through Podman with runc gives a real one.
TEST(ContainerdDiskClientTest, ReadsTheStateFileThatRuncWrote) {
  testsupport::PodmanEngine podman;
  if (!podman.Installed()) GTEST_SKIP() << podman.Problem();
  // Not root and without subordinate ids, podman cannot even import the
  // image: it says why, and the test skips with its words.
  if (!podman.Ready()) GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  // The container has to outlive the checks below: once it stops, podman has no live pid to report
  // for it.
  auto started = podman.RunContainer({}, {"sleep", "600"});
  if (!started.ok) GTEST_SKIP() << "podman cannot start a container here: " << started.error;
  fs::path runcState = fs::path("/run/runc") / started.id / "state.json";
  auto text = core::ReadFile(runcState.string());
  if (!text) GTEST_SKIP() << "runc keeps its state elsewhere here: " << text.error().Message();
  auto pid = podman.Podman({"inspect", "--format", "{{.State.Pid}}", started.id});
  // From here on the container has started and its state file was read, so a problem fails the
  // test instead of skipping it.
  ASSERT_EQ(pid.status, 0) << pid.err;

  TempDir dir;
  // Copied under runc/k8s.io because the client expects a namespace level, which /run/runc/<id>
  // lacks.
  dir.Write("runc/k8s.io/" + started.id + "/state.json", *text);
  LogCapture logs(kLogger, "debug");
  auto r = NewClient(dir.path().string(), "k8s.io")->GetContainer(started.id);
  ASSERT_TRUE(r) << r.error().Message();
  // The command's output ends in a newline, which would spoil the text comparison: "4242\n" has to
  // become "4242".
  std::string want = pid.out;
  while (!want.empty() && std::isspace(static_cast<unsigned char>(want.back()))) want.pop_back();
  EXPECT_EQ(std::to_string(r->Pid), want);
  EXPECT_GT(r->Pid, 0);
  EXPECT_TRUE(fs::is_directory(r->Config.Rootfs)) << r->Config.Rootfs;
  // An empty map would let the loop below pass without checking anything.
  ASSERT_FALSE(r->CGroupPaths.empty());
  for (const auto& [controller, path] : r->CGroupPaths)
    EXPECT_NE(path.find(started.id), std::string::npos) << controller << " " << path;
  EXPECT_EQ(logs.Count("DEBUG", "got pid for container " + started.id + " - " + std::to_string(r->Pid)), 1)
      << logs.Text();
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::containerd::client::disk
