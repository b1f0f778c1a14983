#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pipeline/input/docker/client/http/http_testutil.h"

namespace quorvand::pipeline::input::docker::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;

constexpr int kOtherUID = 1000;

// A directory in which another user may create the engine's socket.
std::filesystem::path sharedDir(const testsupport::TempDir& dir) {
  auto d = dir.path() / "run";
  std::filesystem::create_directories(d);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(d.c_str(), 0777);
  return d;
}

TEST(PeerTest, ASocketAnsweringAsAnotherUserFailsEveryRequest) {
  testsupport::TempDir dir;
  std::string socket = (sharedDir(dir) / "docker.sock").string();
  // As root the engine runs as uid 1000 and root is wanted; otherwise the
  // engine runs as this user and another uid is wanted.
  std::unique_ptr<testsupport::FakeEngineProcess> child;
  std::unique_ptr<FakeEngine> local;
  int runsAs = static_cast<int>(::geteuid()), want = runsAs + 1;
  if (::geteuid() == 0) {
    child = std::make_unique<testsupport::FakeEngineProcess>(socket, kOtherUID);
    ASSERT_TRUE(child->Ready()) << child->Output();
    runsAs = kOtherUID;
    want = 0;
  } else {
    local = std::make_unique<FakeEngine>(socket);
  }
  auto client = newClient("unix://" + socket, {WithPeerUID(want)});
  int64_t before = requestErrors("getdaemoninfo", "transport");
  for (int i = 0; i < 2; ++i) {
    auto r = client->GetDaemonInfo();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrWrongPeer)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(fmt::format("the socket answers as another user: {} answers as uid {}, not {}",
                                                   socket, runsAs, want)),
              std::string::npos)
        << r.error().Message();
  }
  EXPECT_EQ(requestErrors("getdaemoninfo", "transport"), before + 2);
  // The same socket serves a client that wants its user.
  auto right = newClient("unix://" + socket, {WithPeerUID(runsAs)});
  EXPECT_TRUE(right->GetDaemonInfo());
}

TEST(PeerTest, ASocketReplacedByAnotherUsersIsRefusedOnTheNextConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  testsupport::TempDir dir;
  std::string socket = (sharedDir(dir) / "docker.sock").string();
  auto engine = std::make_unique<FakeEngine>(socket);
  auto client = newClient("unix://" + socket, {WithPeerUID(0)});
  ASSERT_TRUE(client->GetDaemonInfo());
  ASSERT_TRUE(client->GetDaemonInfo());
  // The engine goes; another user's process takes its socket's place.
  engine.reset();
  testsupport::FakeEngineProcess other(socket, kOtherUID);
  ASSERT_TRUE(other.Ready()) << other.Output();
  auto r = client->GetDaemonInfo();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrWrongPeer)) << r.error().Message();
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::http
