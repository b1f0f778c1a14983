/*
 * Exercises PinProcess and the ProcessRoot it returns, mostly on real sleep children under /proc.
 * The tests cover reading through the handle, the fate of the handle when the check refuses, the
 * error for a pid without a directory, and moving the handle. Two of them count this process's
 * open descriptors before and after, which shows a leaked or doubly owned handle as a changed
 * number.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/readfile.h"
#include "core/syserr.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::endpoints {
namespace { inline namespace QUORVAND_UNITY_ID {

// The descriptors this process holds open.
int openDescriptors() {
  // The iterator's own descriptor is in the count too, so only the difference between two calls
  // means something.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits until the child runs its program (it starts as a copy of the test).
bool execed(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The kernel sets comm at exec and ends it with a newline; a failed read just leads to another
    // try.
    auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm && *comm == "sleep\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PinProcessTest, ReadsTheProcessThroughTheHandle) {
  testsupport::Process child({"/bin/sleep", "600"});
  ASSERT_TRUE(execed(child.pid()));
  // Collecting the pids proves that the check ran exactly once, and with the pid asked for.
  std::vector<int> checked;
  auto root = PinProcess("/proc", child.pid(), [&](int pid) -> core::Result<void> {
    checked.push_back(pid);
    return core::Ok();
  });
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(checked, std::vector<int>{child.pid()});
  auto dev = root->ReadFile("net/dev");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_NE(dev->find("Inter-|"), std::string::npos) << *dev;
  EXPECT_NE(dev->find("lo:"), std::string::npos) << *dev;
  auto comm = root->ReadFile("comm");
  ASSERT_TRUE(comm) << comm.error().Message();
  EXPECT_EQ(*comm, "sleep\n");
  // Nothing leads out of the process's directory.
  EXPECT_FALSE(root->ReadFile("../self/comm"));
}

TEST(PinProcessTest, AFailingCheckClosesTheHandle) {
  testsupport::Process child({"/bin/sleep", "600"});
  // Counted after the child is started, so descriptors kept for the child are in both counts.
  int before = openDescriptors();
  auto root = PinProcess("/proc", child.pid(), [](int pid) -> core::Result<void> {
    return core::Fail("process " + std::to_string(pid) + " is not in a network namespace of its own");
  });
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(),
            "process " + std::to_string(child.pid()) + " is not in a network namespace of its own");
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PinProcessTest, AMissingProcessIsTheOpenError) {
  // With an empty folder as the proc path, pid 4242 is missing whatever runs on the host.
  testsupport::TempDir dir;
  bool called = false;
  auto root = PinProcess(dir.path().string(), 4242, [&](int) -> core::Result<void> {
    called = true;
    return core::Ok();
  });
  ASSERT_FALSE(root);
  EXPECT_TRUE(core::IsNotExist(root.error()));
  EXPECT_EQ(root.error().Message(), "open " + (dir.path() / "4242").string() + ": no such file or directory");
  EXPECT_FALSE(called);
}

TEST(PinProcessTest, TheHandleMovesAndClosesOnce) {
  testsupport::Process child({"/bin/sleep", "600"});
  int before = openDescriptors();
  {
    auto root = PinProcess("/proc", child.pid(), nullptr);
    ASSERT_TRUE(root);
    ProcessRoot moved = std::move(*root);
    // The source now holds -1, so when both objects end with the block only one of them closes the
    // descriptor.
    EXPECT_EQ(root->Fd(), -1);
    EXPECT_GE(moved.Fd(), 0);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::endpoints
