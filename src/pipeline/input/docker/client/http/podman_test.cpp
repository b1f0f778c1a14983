// The Engine API client against a real Podman engine (tests/support's
// harness): what the fake cannot show, that real answers decode as the
// fake's do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "core/httpx/response.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;

// One engine serves the whole suite, since starting Podman for each test would be slow. Containers
// of an earlier test may therefore still be listed, so the tests find theirs by name or id and do
// not count the listing.
class PodmanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { podman_ = new testsupport::PodmanEngine(); }
  static void TearDownTestSuite() {
    delete podman_;
    podman_ = nullptr;
  }
  // FAIL and GTEST_SKIP both return from SetUp, and googletest then leaves the test's body out.
  // The bodies can thus take it that podman_ serves.
  void SetUp() override {
    if (podman_->Ready()) return;
    // Missing packages are a fault of the machine's set-up; podman refusing
    // to serve (as a user without subordinate ids, say) is podman's answer.
    if (!podman_->Installed()) FAIL() << podman_->Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman_->Problem();
  }

  // Starts a container; skips the test when podman refuses to.
  std::string run(const std::vector<std::string>& options, const std::vector<std::string>& command) {
    auto started = podman_->RunContainer(options, command);
    // GTEST_SKIP returns without a value, so it cannot stand in a function that returns a string.
    // The reason is kept in skipped_ instead, and the caller must look at it after each run()
    // before it uses the id.
    if (!started.ok) {
      skipped_ = "podman cannot start a container here: " + started.error;
      return "";
    }
    return started.id;
  }

  static testsupport::PodmanEngine* podman_;
  // Why podman refused a container; empty while none was refused. googletest makes a new fixture
  // object for each test, so a refusal does not carry over.
  std::string skipped_;
};

testsupport::PodmanEngine* PodmanTest::podman_ = nullptr;

// A missing field reads as "", from a static so that the returned reference stays valid; otherwise
// the reference points into the record, which must outlive it. A field that holds another type
// makes std::get throw, which fails the test.
const std::string& text(const ContainerInfo& c, const std::string& field) {
  static const std::string none;
  const auto* v = c.Fields->V.get(field);
  return v == nullptr ? none : std::get<std::string>(*v);
}

TEST_F(PodmanTest, RunningAndExitedContainersListAndInspectIntoRecords) {
  std::string web = run({"--name", "web", "--label", "maintainer=joe", "--label", "quorvand.example/index=main",
                         "--label", "team.quorvand.example/index=other"},
                        {"sleep", "600"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  std::string done = run({"--name", "done"}, {"true"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  // Blocks until the container's process has ended. Without it the listing below could still find
  // "done" running.
  auto waited = podman_->Podman({"wait", done});
  ASSERT_EQ(waited.status, 0) << waited.err;

  auto client = newClient(podman_->URL());
  auto all = client->GetContainers();
  ASSERT_TRUE(all) << all.error().Message();
  std::map<std::string, ContainerInfoRef> byName;
  for (const auto& c : *all) byName[c->Name] = c;
  ASSERT_TRUE(byName.contains("web"));
  ASSERT_TRUE(byName.contains("done"));

  const ContainerInfo& w = *byName["web"];
  EXPECT_EQ(w.ID, web);
  EXPECT_EQ(text(w, "container_id"), web);
  EXPECT_EQ(text(w, "container_name"), "web");
  EXPECT_EQ(text(w, "container_image"), podman_->Image());
  EXPECT_TRUE(text(w, "container_imageid").starts_with("sha256:")) << text(w, "container_imageid");
  // The three labels part here: maintainer=joe stays a label, quorvand.example/index becomes an
  // annotation on the next line, and team.quorvand.example/index, which merely contains that name,
  // shows up in neither.
  EXPECT_EQ(std::get<pipeline::TextList>(*w.Fields->V.get("container_labels")), pipeline::TextList{"maintainer=joe"});
  EXPECT_EQ(w.Annotations, (std::map<std::string, std::string>{{"quorvand.example/index", "main"}}));
  ASSERT_EQ(w.IP.size(), 1u);
  EXPECT_TRUE(w.IP[0].starts_with("10.88.")) << w.IP[0];
  EXPECT_EQ(std::get<pipeline::TextList>(*w.Fields->V.get("container_ip")), w.IP);
  EXPECT_TRUE(w.Podman);
  EXPECT_TRUE(w.Running);
  EXPECT_GT(w.Pid, 0);
  EXPECT_TRUE(w.Started);
  EXPECT_NE(w.StartedAt, kZeroTime);
  EXPECT_FALSE(w.IsFinished());

  const ContainerInfo& d = *byName["done"];
  EXPECT_EQ(d.ID, done);
  EXPECT_TRUE(d.Podman);
  EXPECT_FALSE(d.Running);
  // Started tells that the container ran at some time, so it stays true after the exit while
  // Running is false.
  EXPECT_TRUE(d.Started);
  EXPECT_TRUE(d.IsFinished());
  // A container without labels has no such field at all, not an empty list.
  EXPECT_EQ(d.Fields->V.get("container_labels"), nullptr);

  // One inspection by id gives the same record.
  auto one = client->GetContainer(web);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ((*one)->Path, w.Path);
}

// Restarts no event tells (the client reads no events here), asked of the
// engine's own API (the podman command takes about a second to start), the
// second as soon as a listing saw the first: the two runs' ages overlap,
// and the listing after the second restart still reads the process that
// runs then.
TEST_F(PodmanTest, TwoQuickRestartsAreSeenAtTheNextListing) {
  const std::string id = run({"--name", "flap"}, {"sleep", "600"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  auto client = newClient(podman_->URL());
  const std::string socket = podman_->URL().substr(std::string("unix://").size());
  auto restart = [&] {
    // With t=0 the engine kills the process at once; sleep as a container's first process ignores
    // SIGTERM and would use up the grace period. The -f makes curl exit non-zero on an HTTP error,
    // so a refused restart shows in the status. The host "d" is a filler, as the socket decides
    // where the request goes.
    auto r = testsupport::Run({"/usr/bin/curl", "-sS", "-f", "--unix-socket", socket, "-X", "POST",
                               "http://d/containers/" + id + "/restart?t=0"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // The pid as the podman command tells it, independent of the client under test. Output that is
  // no number gives 0, which the ASSERT_GT in the loop catches.
  auto pidNow = [&]() -> int32_t {
    auto r = podman_->Podman({"inspect", "--format", "{{.State.Pid}}", id});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<int32_t>(std::atoi(r.out.c_str()));
  };
  // The pid in a fresh listing, or -1 when the listing fails or lacks the container; no running
  // process has that pid.
  auto listedPid = [&]() -> int32_t {
    auto all = client->GetContainers();
    EXPECT_TRUE(all) << (all ? "" : all.error().Message());
    if (!all) return -1;
    for (const auto& c : *all)
      if (c->ID == id) return c->Pid;
    return -1;
  };
  // Lets the client see the container's first run before any restart.
  EXPECT_EQ(listedPid(), pidNow());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    restart();
    const int32_t seen = listedPid();  // the first restart's run
    restart();
    const int32_t listed = listedPid();
    const int32_t now = pidNow();
    ASSERT_GT(now, 0);
    // If both runs had the same pid, the next check would also pass on a stale record and prove
    // nothing.
    EXPECT_NE(now, seen);
    EXPECT_EQ(listed, now);
  }
}

TEST_F(PodmanTest, DaemonInfoAndVersionReport) {
  auto client = newClient(podman_->URL());
  auto info = client->GetDaemonInfo();
  ASSERT_TRUE(info) << info.error().Message();
  // The exact values here and below tie the test to the Podman release and platform of the machine
  // that runs it.
  EXPECT_EQ((*info)->LibpodAPIVersion, "4.3.1");
  EXPECT_TRUE((*info)->IsPodman());
  EXPECT_EQ((*info)->EffectiveLoggingDriver(), "journald");

  auto lines = dynamic_cast<VersionReporter&>(*client).VersionReport(core::Background()).Lines();
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "api_version.setting = auto");
  EXPECT_EQ(lines[2], "api_version.used = v1.44");
  EXPECT_EQ(lines[3], "daemon.version = 4.3.1");
  EXPECT_EQ(lines[6], "daemon.os = linux/amd64");
}

TEST_F(PodmanTest, TheEventStreamDeliversAContainersLife) {
  auto client = newClient(podman_->URL());
  core::Context ctx = core::WithTimeout(core::Background(), 120s);
  // The stream is opened before the container exists, so that its "create" cannot be missed. The
  // id is not known yet, hence the filter by name.
  auto stream = client->StreamEvents(ctx, kZeroTime, kZeroTime,
                                     {{"type", {"container"}}, {"container", {"lifetime"}}});
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string id = run({"--name", "lifetime"}, {"true"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(podman_->Podman({"wait", id}).status, 0);
  ASSERT_EQ(podman_->Podman({"rm", id}).status, 0);

  const std::set<std::string> wanted = {"create", "start", "died", "remove"};
  std::set<std::string> seen;
  std::vector<std::string> order;
  std::string pending;
  char buf[4096];
  // std::includes needs both ranges sorted, which std::set gives. Other actions may come in
  // between; the loop ends once the four wanted ones were seen.
  while (!std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) {
    auto n = (*stream)->BodyReader()->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message() << " after " << ::testing::PrintToString(order);
    ASSERT_GT(*n, 0u) << "the stream ended after " << ::testing::PrintToString(order);
    // A read may end in the middle of an event. After {"a":1}\n{"b" the first object is parsed and
    // {"b" waits in pending for the rest of its line.
    pending.append(buf, *n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object and
      // is passed over below.
      auto event = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!event.is_object() || event.value("id", "") != id) continue;
      std::string action = event.value("Action", event.value("status", ""));
      // Docker calls the end of a container's process "die"; Podman's
      // compatible stream says "died".
      if (action == "die") action = "died";
      seen.insert(action);
      order.push_back(action);
    }
  }
  EXPECT_EQ(order.front(), "create");
  (void)(*stream)->Close();
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::http
