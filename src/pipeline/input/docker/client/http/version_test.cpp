/*
 * Checks how the Engine API client settles on the API version it asks at, first through the plain
 * functions that read settings, versions and errors, then against a fake engine. In the
 * negotiation tests a request refused at v1.44 makes the client ask /_ping for the engine's
 * version and repeat the request at that version. The outcome is read from the targets the engine
 * received, the captured log lines and the client's current version. Those tests share a clock
 * moved by hand and handed over in the context, so the 30 s between two checks pass without
 * waiting. The version report is tested last, down to an engine that is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "core/httpx/response.h"
#include "core/httpx/url.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
using testsupport::LogCapture;

constexpr char kLogger[] = "quorvand/pipeline/input/docker";

// An error as a request gives it when the engine did answer: status and body travel as a
// ResponseError detail. A plain core::Error, as in the NoAnswer case below, has none.
core::Error answered(int status, std::string body) {
  return core::Error::WithDetail("request failed", core::httpx::ResponseError{status, std::move(body)});
}

FakeContainer container(std::string id) {
  FakeContainer c;
  c.ID = id;
  c.Name = id;
  return c;
}

TEST(VersionSettingTest, ResolvesTheSetting) {
  struct Case {
    std::string setting, asked;
    bool negotiate;
  };
  // Blanks around the setting and the case of "auto" do not matter. A pinned version gets one "v"
  // whether or not it was written with one, and turns negotiation off, even above v1.44.
  const Case cases[] = {
      {"", "v1.44", true},      {"auto", "v1.44", true}, {"  AUTO\t", "v1.44", true},
      {"1.41", "v1.41", false}, {"v1.43", "v1.43", false}, {" 1.45 ", "v1.45", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    auto [asked, negotiate] = resolveAPIVersion(tc.setting);
    EXPECT_EQ(asked, tc.asked);
    EXPECT_EQ(negotiate, tc.negotiate);
  }
}

TEST(VersionSettingTest, ComparesVersionTexts) {
  EXPECT_EQ(compareVersions("1.43", "1.44"), -1);
  EXPECT_EQ(compareVersions("1.44", "1.44"), 0);
  EXPECT_EQ(compareVersions("2.0", "1.44"), 1);
  // The parts compare as numbers: 9 is less than 10, though as text "1.9" would sort after "1.10".
  EXPECT_EQ(compareVersions("1.9", "1.10"), -1);
  // Text that is not two numbers around a dot has no order, so the answer is nullopt and not 0,
  // which would mean equal.
  EXPECT_EQ(compareVersions("1.x", "1.44"), std::nullopt);
  EXPECT_EQ(compareVersions("144", "1.44"), std::nullopt);
  EXPECT_EQ(compareVersions("", "1.44"), std::nullopt);
}

TEST(VersionSettingTest, TellsRefusalsFromOtherAnswers) {
  struct Case {
    const char* name;
    core::Error err;
    bool versionRefused, refused;
  };
  // A version refusal needs both the status 400 and the engine's words: the same words under 404
  // or 408 do not count. The wider refused flag holds for the 4xx answers here except 408 and 429,
  // which may pass on a later try.
  const Case cases[] = {
      {"TooNew", answered(400, R"({"message":"client version 1.44 is too new. Maximum supported API version is 1.43"})"),
       true, true},
      {"TooOld", answered(400, R"({"message":"client version 1.20 is too old. Minimum supported API version is 1.24"})"),
       true, true},
      {"Other400", answered(400, R"({"message":"bad parameter"})"), false, true},
      {"NotFoundWithTheWords", answered(404, "client version 1.44 is too new"), false, true},
      {"Timeout408", answered(408, "client version 1.44 is too new"), false, false},
      {"TooMany429", answered(429, ""), false, false},
      {"ServerError", answered(500, ""), false, false},
      {"NoAnswer", core::Error("connection refused"), false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(versionRefused(tc.err), tc.versionRefused);
    EXPECT_EQ(refused(tc.err), tc.refused);
  }
}

// A fake engine with one container, "abc", and a context that carries a fake clock. The context is
// made from the clock, so clock must stay declared before ctx.
struct Negotiation {
  Engine engine;
  core::FakeClock clock;
  core::Context ctx = core::WithClock(core::Background(), clock);
  std::string endpoint;

  Negotiation() {
    engine->AddContainer(container("abc"));
    endpoint = core::httpx::RawURLForLog(engine->URL());
  }
  // GetContainer takes no context and could not carry the fake clock, so requests go through
  // ContextInspector. The cast throws if the client does not implement it.
  core::Result<ContainerInfoRef> inspect(Client& c) {
    return dynamic_cast<ContextInspector&>(c).GetContainerContext(ctx, "abc");
  }
};

TEST(NegotiationTest, AsksAtTheEnginesMaximumOnceRefusedAndBackWhenItServesMore) {
  Negotiation n;
  n.engine->SetMaxAPIVersion("1.43");
  auto client = n.engine.client();
  LogCapture logs(kLogger, "debug");

  auto r = n.inspect(*client);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(logs.Count("WARN", "the Docker daemon at " + n.endpoint +
                                   " serves API versions up to v1.43, older than the v1.44 quorvand asks for (Docker "
                                   "Engine 25.0 and later serve it): asking at v1.43"),
            1)
      << logs.Text();
  std::vector<std::string> targets;
  for (const auto& req : n.engine->Requests()) targets.push_back(req.target);
  // The whole exchange in order: the refused ask, one look at what the engine serves, and the same
  // request again at v1.43.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1.44/containers/abc/json", "/_ping", "/v1.43/containers/abc/json"}));
  EXPECT_EQ(internals(client).CurrentVersion(), "v1.43");

  // Within 30 s of that check a refusal is returned as it is.
  n.engine->SetMaxAPIVersion("1.42");
  // 29 s after the check is still inside the 30 s, so the client neither pings again nor steps
  // down to v1.42.
  n.clock.Advance(29s);
  auto refusedNow = n.inspect(*client);
  ASSERT_FALSE(refusedNow);
  EXPECT_TRUE(versionRefused(refusedNow.error())) << refusedNow.error().Message();
  EXPECT_EQ(n.engine->Calls("/_ping"), 1);

  // Later, an engine that serves more than asked brings the client back.
  n.clock.Advance(2s);
  // 31 s have passed since the check, so the next refusal may start a new one.
  n.engine->SetMaxAPIVersion("1.45");
  // Without a refusal the client would have no cause to check again, so the engine now turns v1.43
  // away as too old. Other versions get nullopt, which leaves them to the fake's usual answer.
  n.engine->On("/containers/abc/json", [](const HTTPRequest& req, int) -> std::optional<HTTPAnswer> {
    if (req.path.starts_with("/v1.43/"))
      return FakeEngine::Status(400, "client version 1.43 is too old. Minimum supported API version is 1.44, please "
                                     "upgrade your client to a newer version");
    return std::nullopt;
  });
  auto back = n.inspect(*client);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(logs.Count("INFO", "the Docker daemon at " + n.endpoint + " serves API version v1.44 again: asking at v1.44"),
            1)
      << logs.Text();
  // The engine serves up to 1.45, but the client goes back to the v1.44 it asks for and no higher.
  EXPECT_EQ(internals(client).CurrentVersion(), "v1.44");
  EXPECT_EQ(n.engine->Requests().back().target, "/v1.44/containers/abc/json");
}

TEST(NegotiationTest, GivesUpOnEnginesItCannotUse) {
  struct Case {
    const char* name;
    std::string served;   // the /_ping answer
    std::string refusal;  // the engine's 400 text
    std::string setting;
    std::string warning;  // "" for none; %s is the endpoint
    int pings;
  };
  // In the first three cases the ping offers nothing to switch to: 1.20 is below the oldest usable
  // 1.24, 1.44 is the version just refused, and a missing header is not made up for by the 1.43 in
  // the refusal's text. The last two do not ping: a pinned version is not negotiated, and "bad
  // parameter" is no version refusal.
  const Case cases[] = {
      {"TooOld", "1.20", "client version 1.44 is too new. Maximum supported API version is 1.20", "auto",
       "the Docker daemon at %s serves API versions up to v1.20, older than the oldest quorvand can use (v1.24)", 1},
      {"RefusesWhatItServes", "1.44", "client version 1.44 is too new. Maximum supported API version is 1.44", "auto",
       "the Docker daemon at %s refuses API version v1.44, and says it serves versions up to v1.44", 1},
      {"NoVersionInPing", "", "client version 1.44 is too new. Maximum supported API version is 1.43", "auto", "", 1},
      {"Pinned", "1.40", "client version 1.41 is too new. Maximum supported API version is 1.40", "1.41", "", 0},
      {"NotARefusal", "1.43", "bad parameter", "auto", "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Negotiation n;
    // The handlers hold tc by reference. That is sound because n, and the engine in it, is made
    // and destroyed within one round of the loop.
    n.engine->On("/_ping", [&](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
      HTTPAnswer a;
      a.body = "OK";
      if (!tc.served.empty()) a.headers.emplace_back("Api-Version", tc.served);
      return a;
    });
    n.engine->On("/containers/abc/json", [&](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
      return FakeEngine::Status(400, tc.refusal);
    });
    auto client = n.engine.client({}, tc.setting);
    LogCapture logs(kLogger, "debug");
    auto r = n.inspect(*client);
    ASSERT_FALSE(r);
    // Whatever the check found, the caller gets the engine's own 400, and the single call counted
    // below shows that the request was not repeated.
    EXPECT_EQ(core::As<core::httpx::ResponseError>(r.error())->StatusCode, 400);
    EXPECT_EQ(n.engine->Calls("/_ping"), tc.pings);
    EXPECT_EQ(n.engine->Calls("/containers/abc/json"), 1);
    if (!tc.warning.empty()) {
      std::string want = tc.warning;
      want.replace(want.find("%s"), 2, n.endpoint);
      EXPECT_EQ(logs.Count("WARN", want), 1) << logs.Text();
    } else {
      EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
    }
    if (std::string(tc.name) == "NoVersionInPing") {
      EXPECT_EQ(logs.Count("DEBUG", "cannot tell which API version the Docker daemon at " + n.endpoint +
                                        " serves: no API version in the /_ping answer's Api-Version header"),
                1)
          << logs.Text();
    }
  }
}

TEST(NegotiationTest, RequestsRefusedWhileAnotherChecksTakeTheSwitchedVersion) {
  Negotiation n;
  n.engine->SetMaxAPIVersion("1.43");
  n.engine->AddContainer(container("other"));
  // The first ping is held back until ReleaseHeld, which keeps the first request inside its check
  // while the second one is sent.
  n.engine->On("/_ping", [](const HTTPRequest&, int call) -> std::optional<HTTPAnswer> {
    if (call > 1) return std::nullopt;
    HTTPAnswer a;
    a.hold = true;
    a.body = "OK";
    a.headers.emplace_back("Api-Version", "1.43");
    return a;
  });
  auto client = n.engine.client();
  auto& inspector = dynamic_cast<ContextInspector&>(*client);
  std::jthread first([&] { EXPECT_TRUE(inspector.GetContainerContext(n.ctx, "abc")); });
  ASSERT_TRUE(n.engine->Server().WaitForHeld(1));
  std::jthread second([&] { EXPECT_TRUE(inspector.GetContainerContext(n.ctx, "other")); });
  // The three are the first request's refused ask, its held ping and the second request's ask. The
  // last must reach the engine before the release, so that it still goes out at v1.44 and is
  // refused too.
  ASSERT_TRUE(n.engine->Server().WaitForRequests(3));
  n.engine->Server().ReleaseHeld();
  // Both threads must be done before the engine's calls are counted.
  first.join();
  second.join();
  // One ping served both requests: the second took over the result of the first one's check.
  EXPECT_EQ(n.engine->Calls("/_ping"), 1);
  EXPECT_EQ(n.engine->Requests().back().target.substr(0, 7), "/v1.43/");
}

TEST(VersionReportTest, ReportsTheVersionsAndTheDaemon) {
  Engine engine;
  engine->SetMaxAPIVersion("1.43");
  auto client = engine.client({}, "");
  auto report = dynamic_cast<VersionReporter&>(*client).VersionReport(core::Background());
  // The client is new, so the step down to v1.43 happens while the report is made. The limit set
  // above governs which requests are refused, while daemon.api_version repeats what the /version
  // answer says, hence 1.44. An empty setting is reported as "auto".
  EXPECT_EQ(report.Lines(), (std::vector<std::string>{
                                "api_version.setting = auto", "api_version.asked = v1.44", "api_version.used = v1.43",
                                "daemon.version = 25.0.3", "daemon.api_version = 1.44",
                                "daemon.min_api_version = 1.24", "daemon.os = linux/amd64"}));

  auto pinned = engine.client({}, " 1.43 ");
  EXPECT_EQ(dynamic_cast<VersionReporter&>(*pinned).VersionReport(core::Background()).Lines()[0],
            "api_version.setting = 1.43");

  // An answer the client cannot read is told on one line.
  engine->On("/version", [](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
    return FakeEngine::Status(500, "line one\n  line two");
  });
  auto bad = dynamic_cast<VersionReporter&>(*client).VersionReport(core::Background()).Lines();
  // The three api_version lines stay, and one line with the reason takes the place of the four
  // daemon lines.
  ASSERT_EQ(bad.size(), 4u);
  // The line break stays the two characters \n of the JSON body, and the two blanks after it are
  // drawn together into one.
  EXPECT_EQ(bad[3],
            "daemon.version = (not read: request failed (status = 500 Internal Server Error). response: "
            "{\"message\":\"line one\\n line two\"})");

  engine.fake.reset();
  auto gone = dynamic_cast<VersionReporter&>(*client).VersionReport(core::Background()).Lines();
  ASSERT_EQ(gone.size(), 4u);
  // The path shows that the client still asks at v1.43, settled by the first report. What follows
  // the colon is left unchecked up to the closing bracket, as it is the text of the connection
  // error.
  EXPECT_TRUE(gone[3].starts_with("daemon.version = (not read: Get \"http://socket/v1.43/version\": ")) << gone[3];
  EXPECT_TRUE(gone[3].ends_with(")"));
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::http
