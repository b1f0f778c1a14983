// The primary engine's client, as the backend builds it, reads no more of
// an answer than its caps, fails with the client's limit errors, and reads
// the engine as before once the engine answers sensibly again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "configuration/general.h"
#include "environment/docker/docker.h"
#include "pipeline/input/docker/watcher/source.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace dwatcher = ::quorvand::pipeline::input::docker::watcher;

constexpr uint64_t kGiB = uint64_t{1} << 30;
const std::string kID = "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c";

std::shared_ptr<dclient::Client> primaryClient(const std::string& url) {
  configuration::Configuration c;
  c.General = std::make_shared<configuration::GeneralConfig>();
  c.General->Environment = "docker";
  c.General->FieldsSeparator = "_";
  c.GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
  c.GeneralDocker->URL = url;
  c.GeneralDocker->Timeout = 30s;
  auto client = InitDockerClient(c, false);
  EXPECT_TRUE(client) << client.error().Message();
  return client ? *client : nullptr;
}

// The first line of the engine's event stream, as the watcher reads it.
core::Result<std::string> firstEvent(dclient::Client& c) {
  auto ctx = core::WithCancel(core::Background());
  auto resp = c.StreamEvents(ctx, dclient::kZeroTime, dclient::kZeroTime, dwatcher::eventsFilter(false));
  if (!resp) return core::Fail(resp.error());
  dwatcher::lineReader reader(*(*resp)->BodyReader());
  const auto* traits = dynamic_cast<const dclient::EngineTraits*>(&c);
  auto line = reader.readLine(traits != nullptr ? traits->EventLimit() : 0);
  ctx.Cancel();
  (void)(*resp)->Close();
  return line;
}

TEST(PrimaryClientLimitsTest, AGigabyteAnswerFailsAtItsCapAndTheEngineIsReadAgainOnceItRecovers) {
  testsupport::LogCapture logs;
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  testsupport::FakeContainer web;
  web.ID = kID;
  web.Name = "web";
  engine.AddContainer(web);
  auto c = primaryClient(engine.URL());
  ASSERT_TRUE(c);
  const auto* traits = dynamic_cast<const dclient::EngineTraits*>(c.get());
  ASSERT_NE(traits, nullptr);
  EXPECT_EQ(traits->EventLimit(), 1048576);

  struct tc {
    std::string path;
    std::function<core::Result<void>()> read;
    std::string err;
  };
  const std::vector<tc> cases = {
      {"/containers/json", [&]() -> core::Result<void> {
         auto l = c->GetContainers();
         if (!l) return core::Fail(l.error());
         return core::Ok();
       },
       "the response is larger than 67108864 bytes"},
      {"/containers/*/json", [&]() -> core::Result<void> {
         auto i = c->GetContainer(kID);
         if (!i) return core::Fail(i.error());
         return core::Ok();
       },
       "the response is larger than 16777216 bytes"},
      {"/events", [&]() -> core::Result<void> {
         auto e = firstEvent(*c);
         if (!e) return core::Fail(e.error());
         return core::Ok();
       },
       "an event longer than 1048576 bytes"},
  };
  for (const tc& t : cases) {
    engine.SetHuge(t.path, kGiB);
    auto r = t.read();
    ASSERT_FALSE(r) << t.path;
    EXPECT_EQ(r.error().Message(), t.err) << t.path;
    engine.SetHuge(t.path, std::nullopt);
  }
  // The listing cut at its cap is told at the default level, naming the
  // cap; the other answers fail their caller, who tells of them.
  EXPECT_EQ(logs.Count("WARN", "the container listing of the Docker daemon at " + engine.URL() +
                                   " is larger than 67108864 bytes, the most quorvand reads of one; its containers are "
                                   "not listed until it is smaller"),
            1)
      << logs.Text();
  // The engine answers sensibly again: the same client reads it.
  auto listed = c->GetContainers();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->Name, "web");
  ASSERT_TRUE(c->GetContainer(kID));
}

// A container with thousands of environment entries, mounts or labels
// answers its inspect with a few MiB: it is described. One whose answer
// passes the cap is not, and is warned about by its name, once.
TEST(PrimaryClientLimitsTest, ALargeInspectAnswerIsDescribedAndOneOverTheCapIsWarnedNamingTheContainer) {
  testsupport::LogCapture logs;
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  testsupport::FakeContainer web;
  web.ID = kID;
  web.Name = "web";
  web.Padding = std::string(2 << 20, 'x');
  engine.AddContainer(web);
  auto c = primaryClient(engine.URL());
  ASSERT_TRUE(c);
  auto described = c->GetContainer(kID);
  ASSERT_TRUE(described) << described.error().Message();
  EXPECT_EQ((*described)->Name, "web");

  engine.SetHuge("/containers/*/json", 17 << 20);
  for (int i = 0; i < 2; ++i) {
    auto r = c->GetContainer(kID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the response is larger than 16777216 bytes");
  }
  EXPECT_EQ(logs.Count("WARN", "container \"" + kID + "\" of the Docker daemon at " + engine.URL() +
                                   " is not described: its inspect answer is over 16 MiB, the most quorvand reads of "
                                   "one; its logs and metrics are not collected until the answer is smaller"),
            1)
      << logs.Text();
}

TEST(PrimaryClientLimitsTest, AListingPastItsRowLimitIsPartial) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  std::string body = "[";
  for (int i = 0; i <= kPrimaryListingLimit; ++i)
    body += fmt::format(R"({}{{"Id":"{:064x}","State":"running","Names":["/c{}"]}})", i == 0 ? "" : ",", i, i);
  engine.SetListingBody(body + "]");
  auto c = primaryClient(engine.URL());
  ASSERT_TRUE(c);
  auto* picker = dynamic_cast<dclient::PickingLister*>(c.get());
  ASSERT_NE(picker, nullptr);
  size_t offered = 0;
  auto listed = picker->GetContainersPicked(core::Background(), [&](const std::vector<dclient::Listed>& rows) {
    offered = rows.size();
    return std::vector<std::string>{};
  });
  ASSERT_FALSE(listed);
  EXPECT_TRUE(core::Is(listed.error(), dclient::ErrPartialListing));
  EXPECT_EQ(listed.error().Message(), "some containers could not be described: the listing names more than 50000 containers");
  EXPECT_EQ(offered, 50000u);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::docker
