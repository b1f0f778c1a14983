// The namespace runner against a namespace made by the test (iproute2: a
// veth pair with one end inside), a file that is no namespace, and a way
// back that fails.
#include "pipeline/input/system/internal/netns/netns.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::netns {
namespace { inline namespace QUORVAND_UNITY_ID {

// A file that cannot be opened reads as an empty string, not as an error, so the checks that a
// name is present also show that the read worked.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns the raw status of std::system, which callers only compare with 0; the command's output
// is dropped.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A named namespace holding one end of a veth pair; skipped without the
// right to make one.
class NamedNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart. With id 4194304 the longest link name
    // is "qvns4194304a", 12 characters, within Linux's limit of 15.
    name_ = "qvns" + std::to_string(::getpid());
    if (sh("ip netns add " + name_) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    // Set before the link is made, so TearDown also removes the namespace when one of the next two
    // assertions fails. After a skip it stays false and nothing is removed.
    made_ = true;
    ASSERT_EQ(sh("ip link add " + name_ + "a type veth peer name " + name_ + "b"), 0);
    ASSERT_EQ(sh("ip link set " + name_ + "b netns " + name_), 0);
  }
  void TearDown() override {
    if (!made_) return;
    // Deleting one end of a veth pair also deletes its peer, so the end inside the namespace needs
    // no command of its own.
    sh("ip link del " + name_ + "a");
    sh("ip netns del " + name_);
  }
  std::string name_;
  bool made_ = false;
};

TEST_F(NamedNamespace, RunsOffTheLeaderInsideTheNamespaceAndComesBack) {
  ASSERT_EQ(static_cast<pid_t>(::syscall(SYS_gettid)), ::getpid()) << "gtest runs tests on the leader thread";
  // The leader's task directory shows the leader's namespace; reading it before and after Do shows
  // whether the leader was moved.
  const std::string before = readFile("/proc/self/task/" + std::to_string(::getpid()) + "/net/dev");
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string seen, dir;
  auto r = Do(fd, [&](const std::string& taskDir) -> core::Result<void> {
    dir = taskDir;
    seen = readFile(taskDir + "/net/dev");
    return core::Ok();
  });
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(dir, "/proc/self/task/" + std::to_string(::getpid()));
  // Only the "b" end was moved into the namespace, so seeing "b" and not "a" proves that the
  // operation looked from inside. The colon is the one that ends an interface name in net/dev.
  EXPECT_NE(seen.find(name_ + "b:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(name_ + "a:"), std::string::npos) << seen;
  const std::string after = readFile("/proc/self/task/" + std::to_string(::getpid()) + "/net/dev");
  EXPECT_NE(after.find(name_ + "a:"), std::string::npos);
  EXPECT_EQ(after.find(name_ + "b:"), std::string::npos);
  EXPECT_EQ(before.find(name_ + "b:"), std::string::npos);
}

TEST_F(NamedNamespace, TheOperationsErrorIsReturnedUnchanged) {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = Do(fd, [](const std::string&) -> core::Result<void> { return core::Fail("no such interface"); });
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such interface");
}

// The file opens normally, so the failure comes from the kernel's setns, which answers EINVAL for
// a descriptor that is no namespace.
TEST(NetnsTest, ARegularFileIsNoNamespaceAndTheOperationDoesNotRun) {
  testsupport::TempDir tmp;
  tmp.Write("plain", "x");
  int fd = ::open((tmp.path() / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool ran = false;
  auto r = Do(fd, [&](const std::string&) -> core::Result<void> {
    ran = true;
    return core::Ok();
  });
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "setns: invalid argument");
  EXPECT_FALSE(ran);
}

TEST(NetnsTest, AFailedWayBackIsReportedLoggedAndTheThreadEnds) {
  testsupport::LogCapture logs("quorvand/pipeline/input/system", "info");
  auto saved = setns;
  int calls = 0;
  // The first call is the join and the second the way back. The fake changes no namespace, so the
  // thread really stays in its own. A plain counter is enough because Do joins its thread before
  // returning.
  setns = [&](int) { return ++calls == 1 ? 0 : EPERM; };
  int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string dir;
  auto r = Do(fd, [&](const std::string& taskDir) -> core::Result<void> {
    dir = taskDir;
    return core::Ok();
  });
  // Put back before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would keep the fake.
  setns = saved;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "setns back: operation not permitted");
  EXPECT_EQ(logs.Count("ERROR",
                       "a thread that joined another network namespace could not go back to its own, and stays out of "
                       "use. setns: operation not permitted"),
            1);
  EXPECT_FALSE(std::filesystem::exists(dir));  // that thread is gone
}

TEST(NetnsTest, OnTheLeaderTheWorkMovesToAnotherThread) {
  auto saved = onLeader;
  int asked = 0;
  std::vector<std::string> dirs;
  onLeader = [&] { return ++asked == 1; };  // the first thread counts as the leader
  int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  auto r = Do(fd, [&](const std::string& taskDir) -> core::Result<void> {
    dirs.push_back(taskDir);
    return core::Ok();
  });
  onLeader = saved;
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  // Do asks once, on its first thread; the second thread goes straight to the join steps. One
  // entry in dirs shows that the operation was not run twice.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dirs.size(), 1u);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::netns
