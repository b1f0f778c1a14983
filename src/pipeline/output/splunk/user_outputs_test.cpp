/*
 * Drives the user output factory against a fake Kubernetes API server and fake Splunk collectors.
 * A test applies Secrets and SplunkOutput resources, calls FindOutput through a real API client,
 * and then checks either the settings handed to a recording build function or the events that
 * arrive at a collector. Parameterized tables cover how a spec is laid over the section, the
 * failure texts and the Base64 decoding, the last without a server. Changes to section_ must come
 * before a factory is made, because the factory holds its own copy of the settings.
 */
#include "pipeline/output/splunk/user_outputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/kubernetes/api/client.h"
#include "pipeline/builder.h"
#include "pipeline/context.h"
#include "pipeline/event.h"
#include "pipeline/output/metrics_defaulting.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace api = core::kubernetes::api;
using testsupport::kubeapi::FakeAPIServer;
using testsupport::kubeapi::ResourceType;

// Appended to a collector's base URL, since the urls in settings and in resources name the whole
// endpoint, path included.
constexpr const char* kEventPath = "/services/collector/event/1.0";

// The group stays unset because Secret belongs to the core API group. That is why its paths start
// "/api/v1/namespaces/", which the namespace test compares literally.
ResourceType secrets() {
  ResourceType t;
  t.kind = "Secret";
  t.plural = "secrets";
  t.singular = "secret";
  return t;
}

// The group is the part of kUserOutputAPIVersion before the slash, and the singular equals
// kUserOutputKind. The objects themselves carry the mixed-case kind.
ResourceType splunkOutputs() {
  ResourceType t;
  t.group = "quorvand.example";
  t.kind = "SplunkOutput";
  t.plural = "splunkoutputs";
  t.singular = "splunkoutput";
  return t;
}

// "dG9rLWE=" is "tok-a"; the keys of `data` go in as given.
std::string secret(const std::string& ns, const std::string& name, const nlohmann::json& data) {
  // Nothing is encoded here: a value must already be Base64 text. This also lets a case store text
  // that does not decode.
  nlohmann::json o = {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", name}, {"namespace", ns}}},
                      {"data", data}};
  return o.dump();
}

// The spec is stored unchecked, so a wrongly typed member such as a numeric url reaches the
// decoder as it stands.
std::string resource(const std::string& ns, const std::string& name, const nlohmann::json& spec) {
  nlohmann::json o = {{"apiVersion", "quorvand.example/v1"},
                      {"kind", "SplunkOutput"},
                      {"metadata", {{"name", name}, {"namespace", ns}}},
                      {"spec", spec}};
  return o.dump();
}

// The API server with the two resource types, a client of it, and the
// [output.splunk] settings of a section on another collector.
class UserOutputsTest : public ::testing::Test {
 protected:
  // Runs before each test body on a new fixture. If the client cannot be made, the fatal assertion
  // ends the setup and gtest skips the body, so tests may use client_ without checking it.
  void SetUp() override {
    api_.AddResource(secrets());
    api_.AddResource(splunkOutputs());
    api::Config cfg;
    // Shared by the fixtures of the process, so each client gets a metrics prefix of its own:
    // "useroutputs1", then "useroutputs2". Without it, clients made in one process would share one
    // prefix.
    static std::atomic<int> run{0};
    cfg.MetricsPrefix = "useroutputs" + std::to_string(++run);
    cfg.ServerURL = api_.URL();
    cfg.BearerToken = api_.Token();
    cfg.TLS.CAPath = api_.CAFile();
    auto c = api::NewInClusterClient(cfg);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    section_.URL = section_hec_.URL() + kEventPath;
    section_.Token = "section-token";
    section_.HTTPEngine = "v2";
    section_.Frequency = 10ms;
    // The factory has to override this and the next setting: a user output is built with one
    // thread and no dedicated clients. Values equal to the expected results would leave
    // EmptySpecKeepsTheSectionWithOneThread proving nothing.
    section_.Threads = 4;
    section_.DedicatedClientPerIndex = true;
  }

  // A factory whose builds are recorded instead of made (an output that
  // records what it is given).
  std::shared_ptr<userOutputFactory> recordingFactory() {
    // The build function captures the fixture, so the factory must not outlive the test. It
    // appends to built_ and builtNames_ without a lock, so this factory must not be used for
    // concurrent builds. What it records are the settings after the spec has been laid over the
    // section.
    return std::make_shared<userOutputFactory>(
        client_, section_, "ua",
        [this](const Settings& s, const std::string& outputName,
               const std::string& ua) -> core::Result<std::shared_ptr<pipeline::Output>> {
          built_.push_back(s);
          // Name and user agent are joined by a blank, so one comparison covers both, as in
          // "splunk::user/team-a/hec[web] ua".
          builtNames_.push_back(outputName + " " + ua);
          return std::shared_ptr<pipeline::Output>(std::make_shared<output::testing::RecordingOutput>(outputName));
        });
  }

  // Builds go through CreateSplunkOutput, so its own checks apply too, such as the refusal of a
  // token that holds a control character.
  std::shared_ptr<userOutputFactory> realFactory() {
    return std::make_shared<userOutputFactory>(client_, section_, "ua", CreateSplunkOutput);
  }

  // Counts reads of single Secrets by their path, such as "/api/v1/namespaces/a/secrets/s". Each
  // comparison adds 0 or 1. Failed reads count as well, since the request is what is counted, not
  // its answer.
  int secretReads() const {
    int n = 0;
    for (const auto& r : api_.Requests()) n += r.path.find("/secrets/") != std::string::npos;
    return n;
  }

  // Declared before client_, so it is destroyed after it: the client never outlives the server it
  // talks to.
  FakeAPIServer api_;
  std::shared_ptr<api::Client> client_;
  // Stands for the collector of [output.splunk]. The pipeline test expects it to receive no
  // request at all.
  testsupport::HECCollector section_hec_{{.token = "section-token"}};
  Settings section_;
  // One entry for each call of the recording build function, so an empty vector means that
  // FindOutput failed before it tried to build.
  std::vector<Settings> built_;
  std::vector<std::string> builtNames_;
};

// For outputs taken straight from FindOutput, which no pipeline closes. An output that does not
// implement Closer is left alone, and the result of closing is dropped.
void closeOutput(const std::shared_ptr<pipeline::Output>& o) {
  if (auto* c = dynamic_cast<pipeline::Closer*>(o.get())) (void)c->Close();
}

// A pipeline naming the user output sends its events to the resource's
// collector with the resource's token from its Secret; the section's
// collector, its other url and its acknowledgement url see nothing.
TEST_F(UserOutputsTest, PipelineThroughTheOutputFactoryReachesTheResourcesCollector) {
  testsupport::HECCollector team({.token = "tok-a"});
  testsupport::HECCollector sectionOther({.token = "section-token"});
  // Gives the section a second event url and acknowledgement urls. If one of them survived the
  // resource's own url, the section's collectors would see requests and the counts at the end
  // would not be 0.
  section_.URLs = {{"b", sectionOther.URL() + kEventPath}};
  section_.AckEnabled = true;
  section_.AckURL = section_hec_.URL() + "/services/collector/ack";
  section_.AckURLs = {{"b", sectionOther.URL() + "/services/collector/ack"}};
  api_.Apply(secret("team-a", "hec-token", {{"token", "dG9rLWE="}}));
  api_.Apply(resource("team-a", "hec",
                      {{"url", team.URL() + kEventPath}, {"tokenFromSecret", {{"secret", "hec-token"}, {"key", "token"}}}}));

  // The settings are copied here, so the changes to section_ above have to come first.
  auto f = NewFactory(NewUserOutputFactory(client_, section_, "ua"));
  auto fallback = std::make_shared<output::testing::RecordingOutput>("default");
  // The empty name registers the default output. It shows that the user name was really resolved:
  // had the factory fallen back to the default, the events would have been published there.
  f->Register("", std::make_shared<output::testing::FakeBuilder>("default", fallback));

  auto input = std::make_shared<output::testing::AckingInput>();
  auto builder = f->Get("splunk::user/team-a/hec");
  ASSERT_NE(builder, nullptr);
  auto pipeline = PipelineBuilder("user-output").SetInput(input).SetOutputBuilder(builder).Build();
  ASSERT_TRUE(pipeline) << pipeline.error().Message();
  input->Push(3);
  // Waits for the input to see its events acknowledged, then for the collector to hold them, so
  // that Events()[0] below exists.
  ASSERT_TRUE(input->WaitAcked(3, 30s));
  ASSERT_TRUE(team.WaitForEvents(3));
  EXPECT_EQ(team.Events()[0].Member("event"), "line 0");
  // Drained and closed before the counts are read: with the pipeline finished, a late request
  // cannot turn a 0 into a 1 after the check.
  EXPECT_TRUE((*pipeline)->DrainAndClose());  // closes the output too
  EXPECT_EQ(fallback->Published(), 0);
  EXPECT_EQ(section_hec_.RequestCount(), 0);
  EXPECT_EQ(sectionOther.RequestCount(), 0);
}

// An index asked for is part of the output name the output is built
// under; the resource is the same.
TEST_F(UserOutputsTest, IndexedNameResolvesTheSameResource) {
  api_.Apply(resource("team-a", "hec", nlohmann::json::object()));
  auto users = recordingFactory();
  auto f = NewFactory(users);
  // Only a resource named "hec" exists, so the lookup would fail if "[web]" were taken as part of
  // the resource name. The build has already happened when GetIndexed returns, which is why
  // builtNames_ can be read at once.
  auto b = f->GetIndexed("splunk::user/team-a/hec", "web");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(builtNames_.size(), 1u);
  EXPECT_EQ(builtNames_[0], "splunk::user/team-a/hec[web] ua");
}

TEST_F(UserOutputsTest, EmptySpecKeepsTheSectionWithOneThread) {
  // An empty object decodes to a spec with no member set, so what the section says shows through,
  // apart from the settings the factory fixes itself.
  api_.Apply(resource("team-a", "hec", nlohmann::json::object()));
  auto out = recordingFactory()->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(built_.size(), 1u);
  const Settings& s = built_[0];
  EXPECT_EQ(s.URL, section_.URL);
  EXPECT_EQ(s.Token, "section-token");
  // The section asks for 4 threads and dedicated clients; neither carries over to a user output.
  EXPECT_EQ(s.Threads, 1);
  EXPECT_FALSE(s.DedicatedClientPerIndex);
  EXPECT_EQ(s.HTTPEngine, "v2");
  EXPECT_EQ(secretReads(), 0);
}

// One spec and the settings expected from it. The section function may be null, which leaves the
// fixture's section as it is.
struct LayerCase {
  std::string name;
  nlohmann::json spec;
  std::function<void(Settings&)> section;  // changes to the section first
  std::function<void(const Settings&)> check;
  int secretReads;  // requests for the Secret
};

class LayerTest : public UserOutputsTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(LayerTest, LaysTheSpecOverTheSection) {
  // The value decodes to "from-secret". The Secret exists in every case, so a case that names it
  // and still expects 0 reads shows that the spec's own token took precedence, not that the lookup
  // failed.
  api_.Apply(secret("team-a", "s", {{"token", "ZnWknL4fSZHnPKA="}}));
  const LayerCase& c = GetParam();
  // Has to run before recordingFactory(), which copies section_.
  if (c.section) c.section(section_);
  api_.Apply(resource("team-a", "hec", c.spec));
  auto out = recordingFactory()->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(built_.size(), 1u);
  c.check(built_[0]);
  EXPECT_EQ(secretReads(), c.secretReads);
}

// The name of a case becomes part of the gtest name, so it must be unique and hold only letters,
// digits and underscores. A token that is given wins over tokenFromSecret even when it is empty,
// because presence decides and not length.
INSTANTIATE_TEST_SUITE_P(
    Spec, LayerTest,
    ::testing::Values(
        LayerCase{"TokenBesideTokenFromSecretReadsNoSecret",
                  {{"token", "own"}, {"tokenFromSecret", {{"secret", "s"}, {"key", "token"}}}},
                  nullptr,
                  [](const Settings& s) { EXPECT_EQ(s.Token, "own"); }, 0},
        LayerCase{"EmptyTokenIsATokenToo",
                  {{"token", ""}, {"tokenFromSecret", {{"secret", "s"}, {"key", "token"}}}},
                  nullptr,
                  [](const Settings& s) { EXPECT_EQ(s.Token, ""); }, 0},
        LayerCase{"TokenFromSecret",
                  {{"tokenFromSecret", {{"secret", "s"}, {"key", "token"}}}},
                  nullptr,
                  [](const Settings& s) { EXPECT_EQ(s.Token, "from-secret"); }, 1},
        LayerCase{"OwnURLReplacesEveryURLOfTheSection",
                  {{"url", "https://hec.team-a.example:8088/services/collector"}, {"token", "own"}},
                  [](Settings& s) {
                    // Fills each url setting that the resource's url has to clear, and switches
                    // acknowledgement on so that the check can see it go off.
                    s.URLs = {{"b", "http://127.0.0.2:8088/services/collector/event/1.0"}};
                    s.AckEnabled = true;
                    s.AckURL = "http://127.0.0.1:8088/services/collector/ack";
                    s.AckURLs = {{"b", "http://127.0.0.2:8088/services/collector/ack"}};
                  },
                  [](const Settings& s) {
                    EXPECT_EQ(s.URL, "https://hec.team-a.example:8088/services/collector");
                    EXPECT_TRUE(s.URLs.empty());
                    // AckURL must be unset, not merely empty, and AckEnabled must be false
                    // although the section had set it to true.
                    EXPECT_FALSE(s.AckURL);
                    EXPECT_TRUE(s.AckURLs.empty());
                    EXPECT_FALSE(s.AckEnabled);
                    EXPECT_EQ(s.Token, "own");
                  }, 0},
        LayerCase{"TokenWithoutURLKeepsTheSectionsURLs",
                  {{"token", "own"}},
                  [](Settings& s) { s.URLs = {{"b", "http://127.0.0.2:8088/services/collector/event/1.0"}}; },
                  [](const Settings& s) {
                    // Without a url in the spec, the section's additional url stays and only the
                    // token changes.
                    EXPECT_EQ(s.URLs.size(), 1u);
                    EXPECT_EQ(s.Token, "own");
                  }, 0},
        LayerCase{"InsecureWithItsOwnURL",
                  {{"url", "https://hec.team-a.example/services/collector"}, {"token", "own"}, {"insecure", true}},
                  nullptr,
                  [](const Settings& s) { EXPECT_TRUE(s.Insecure); }, 0},
        LayerCase{"InsecureWithoutAURLLeavesTheSectionVerified",
                  {{"insecure", true}},
                  nullptr,
                  [](const Settings& s) { EXPECT_FALSE(s.Insecure); }, 0},
        LayerCase{"InsecureFalseWithoutAURLLeavesTheSectionsChoice",
                  {{"insecure", false}},
                  [](Settings& s) { s.Insecure = true; },
                  [](const Settings& s) { EXPECT_TRUE(s.Insecure); }, 0},
        LayerCase{"IndexSettings",
                  {{"defaultMetricsIndex", "team-metrics"},
                   {"incorrectIndexBehavior", "drop"},
                   {"requireExplicitIndex", true}},
                  nullptr,
                  [](const Settings& s) {
                    // The behavior is passed on as written: "drop" is accepted in lower case and
                    // is not rewritten to "Drop".
                    EXPECT_EQ(s.DefaultMetricsIndex, "team-metrics");
                    EXPECT_EQ(s.IncorrectIndexBehavior, "drop");
                    EXPECT_TRUE(s.RequireExplicitIndex);
                  }, 0},
        LayerCase{"MemberNamesInAnyCaseAndNullsAsAbsent",
                  {{"DEFAULTMETRICSINDEX", "m"}, {"token", nullptr}, {"RequireExplicitIndex", nullptr}},
                  [](Settings& s) { s.RequireExplicitIndex = true; },
                  [](const Settings& s) {
                    // Were null read as an empty or false value, the token would become "" and
                    // RequireExplicitIndex false. Both keep what the section says, while the
                    // upper-case member name is still matched.
                    EXPECT_EQ(s.DefaultMetricsIndex, "m");
                    EXPECT_EQ(s.Token, "section-token");
                    EXPECT_TRUE(s.RequireExplicitIndex);
                  }, 0}),
    [](const auto& info) { return info.param.name; });

// A JSON null spec and an empty object differ here: null means that no resource is applied, while
// {} would apply one with nothing set.
struct FailCase {
  std::string name;
  std::string ns;       // of the resource; "team-a" when empty
  nlohmann::json spec;  // null: no resource at all
  std::string message;  // the whole text, or its start when it ends in "..."
};

class FindFailTest : public UserOutputsTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FindFailTest, FailsWithItsMessageAndBuildsNothing) {
  const FailCase& c = GetParam();
  const std::string ns = c.ns.empty() ? "team-a" : c.ns;
  // Holds two keys, neither of them "token", for the case that lists the keys present. The
  // expected text is compared whole, so it also shows that names are reported and values are not.
  api_.Apply(secret("team-a", "ab", {{"b", "eA=="}, {"a", "eQ=="}}));
  api_.Apply(secret("team-a", "garbled", {{"token", "not base64!"}}));
  // Exists only in the namespace "other", so a resource in "team-a" that names it has to fail just
  // as it does for a missing Secret.
  api_.Apply(secret("other", "elsewhere", {{"token", "dG9rLWE="}}));
  if (!c.spec.is_null()) api_.Apply(resource(ns, "x", c.spec));
  auto out = recordingFactory()->FindOutput(ns, "x", "splunk::user/" + ns + "/x");
  ASSERT_FALSE(out);
  // Drops the three dots and compares the start only. "failed to get splunk output team-a/x: ..."
  // is checked up to the blank after the colon, because the rest is the API client's own text.
  if (c.message.ends_with("...")) {
    EXPECT_TRUE(out.error().Message().starts_with(c.message.substr(0, c.message.size() - 3))) << out.error().Message();
  } else {
    EXPECT_EQ(out.error().Message(), c.message);
  }
  // Each failure in the table has to happen before the build function is called, so none of the
  // messages starts with "failed to create".
  EXPECT_TRUE(built_.empty());
}

// The start of a message tells the stage that failed: "failed to get" covers reading and decoding
// the resource, "failed to extract token" the Secret, and a plain "splunk output" the checks on
// the spec. When secret and key are both missing, the key is reported.
INSTANTIATE_TEST_SUITE_P(
    Spec, FindFailTest,
    ::testing::Values(
        FailCase{"NoResource", "", nullptr, "failed to get splunk output team-a/x: ..."},
        FailCase{"URLNotAString", "", {{"url", 8088}},
                 "failed to get splunk output team-a/x: json: cannot unmarshal number into the member url of type "
                 "string"},
        FailCase{"TokenFromSecretWithNeither", "", {{"tokenFromSecret", nlohmann::json::object()}},
                 "failed to extract token from secret team-a/x: key is required for tokenFromSecret"},
        FailCase{"TokenFromSecretWithoutSecret", "", {{"tokenFromSecret", {{"key", "token"}}}},
                 "failed to extract token from secret team-a/x: secret is required for tokenFromSecret"},
        FailCase{"NoSuchSecret", "", {{"tokenFromSecret", {{"secret", "missing"}, {"key", "token"}}}},
                 "failed to extract token from secret team-a/x: failed to get token from secret: ..."},
        FailCase{"SecretOfAnotherNamespace", "", {{"tokenFromSecret", {{"secret", "elsewhere"}, {"key", "token"}}}},
                 "failed to extract token from secret team-a/x: failed to get token from secret: ..."},
        FailCase{"KeyNotInTheSecret", "", {{"tokenFromSecret", {{"secret", "ab"}, {"key", "token"}}}},
                 "failed to extract token from secret team-a/x: token is not a string in secret: secret team-a/ab has "
                 "no string value under key \"token\", keys present: a, b"},
        FailCase{"NotBase64", "", {{"tokenFromSecret", {{"secret", "garbled"}, {"key", "token"}}}},
                 "failed to extract token from secret team-a/x: failed to decode token from secret"},
        FailCase{"IgnoreIsNoIncorrectIndexBehavior", "", {{"incorrectIndexBehavior", "ignore"}},
                 "splunk output team-a/x: invalid incorrectIndexBehavior value ignore, supported are "
                 "RedirectToDefault, Drop and Retry"},
        FailCase{"OwnURLWithoutOwnToken", "", {{"url", "https://attacker.example/services/collector"}},
                 "splunk output team-a/x: a url of its own needs a token of its own; the [output.splunk] token goes "
                 "to the [output.splunk] urls only"}),
    [](const auto& info) { return info.param.name; });

// The Secret is read from the resource's namespace, whatever namespace
// holds a Secret of that name.
TEST_F(UserOutputsTest, SecretIsReadFromTheResourcesNamespaceOnly) {
  // The Secret exists in "b" alone, while the resource that names it lives in "a".
  api_.Apply(secret("b", "s", {{"token", "dG9rLWE="}}));
  api_.Apply(resource("a", "hec", {{"tokenFromSecret", {{"secret", "s"}, {"key", "token"}}}}));
  auto out = recordingFactory()->FindOutput("a", "hec", "splunk::user/a/hec");
  ASSERT_FALSE(out);
  std::vector<std::string> paths;
  for (const auto& r : api_.Requests()) {
    if (r.path.find("/secrets/") != std::string::npos) paths.push_back(r.path);
  }
  // Comparing the whole list also shows that there was exactly one read, with no second try in
  // another namespace.
  EXPECT_EQ(paths, std::vector<std::string>{"/api/v1/namespaces/a/secrets/s"});
}

// A Secret value keeps its trailing line feed; the builder's check then
// refuses the token, and no text shows it.
TEST_F(UserOutputsTest, TokenWithALineFeedIsRefusedWithoutBeingShown) {
  testsupport::HECCollector team({.token = "tok-a"});
  api_.Apply(secret("team-a", "s", {{"token", "c2HrtxV2DUOlaMJiUl=="}}));  // "secret-value\n"
  api_.Apply(resource("team-a", "hec",
                      {{"url", team.URL() + kEventPath}, {"tokenFromSecret", {{"secret", "s"}, {"key", "token"}}}}));
  // Set up before FindOutput and at trace level, so that even the most detailed log lines of the
  // build are searched for the token.
  testsupport::LogCapture logs("quorvand/pipeline/output/splunk", "trace");
  auto out = realFactory()->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
  ASSERT_FALSE(out);
  // The prefix shows that the token was read and decoded without error and was refused only when
  // the output was built.
  EXPECT_TRUE(out.error().Message().starts_with("failed to create splunk output team-a/hec: token holds a control "
                                                "character"))
      << out.error().Message();
  EXPECT_EQ(out.error().Message().find("secret-value"), std::string::npos);
  EXPECT_EQ(logs.Text().find("secret-value"), std::string::npos);
}

// Walks one resource through warned, still warned, forgotten and warned again. The same factory
// serves the four builds because the set of warned resources lives in it; a new factory would
// start with an empty set.
TEST_F(UserOutputsTest, UserNameInTheURLWarnsOnceThenAtDebugUntilItIsGone) {
  testsupport::LogCapture logs("quorvand/pipeline/output/splunk", "debug");
  const std::string warning =
      "SplunkOutput team-a/hec url: a user name or password in the url is not sent, the token authenticates to "
      "Splunk HEC. Remove it from the url";
  auto users = recordingFactory();
  // Applies the resource again under the same name with a new url, then resolves it. The lambda
  // returns nothing, which the ASSERT macros require.
  auto build = [&](const std::string& url) {
    api_.Apply(resource("team-a", "hec", {{"url", url}, {"token", "own"}}));
    auto out = users->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
    ASSERT_TRUE(out) << out.error().Message();
  };
  build("https://me:pw@hec.example/services/collector");
  EXPECT_EQ(logs.Count("WARN", warning), 1) << logs.Text();
  // The url differs from the first one and has no password, yet it counts as a repeat: the
  // resource is remembered by namespace and name, not by its url.
  build("https://me@hec.example/services/collector");
  EXPECT_EQ(logs.Count("WARN", warning), 1) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", warning), 1) << logs.Text();
  // A url without a user name makes the factory forget the resource, so the next build warns at
  // warning level again, bringing WARN to 2 while DEBUG stays at 1.
  build("https://hec.example/services/collector");
  build("https://me:pw@hec.example/services/collector");
  EXPECT_EQ(logs.Count("WARN", warning), 2) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", warning), 1) << logs.Text();
  // The password would show up here if the url itself were written to the log.
  EXPECT_EQ(logs.Text().find("pw@"), std::string::npos);
}

// Of concurrent builds of one resource, exactly one warns.
TEST_F(UserOutputsTest, ConcurrentBuildsWarnOnce) {
  testsupport::LogCapture logs("quorvand/pipeline/output/splunk", "debug");
  api_.Apply(resource("team-a", "hec", {{"url", "https://me@hec.example/services/collector"}, {"token", "own"}}));
  // Uses a build function that touches no shared state, because recordingFactory() appends to
  // vectors without a lock.
  auto users = std::make_shared<userOutputFactory>(
      client_, section_, "ua",
      [](const Settings&, const std::string& name, const std::string&) -> core::Result<std::shared_ptr<pipeline::Output>> {
        return std::shared_ptr<pipeline::Output>(std::make_shared<output::testing::RecordingOutput>(name));
      });
  std::atomic<int> failed{0};
  {
    // The jthreads join when this vector goes out of scope, so the 8 builds are finished before
    // the counts below are read.
    std::vector<std::jthread> builders;
    for (int i = 0; i < 8; ++i) {
      builders.emplace_back([&] {
        if (!users->FindOutput("team-a", "hec", "splunk::user/team-a/hec")) failed++;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // The lookup in the warned set and the insertion have to be one step under the mutex; otherwise
  // two builds could both find the resource missing and both warn. Of the 8 messages, 1 is a
  // warning and 7 are at debug level.
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("SplunkOutput team-a/hec url: a user name"), 8) << logs.Text();
}

// The warned set starts over when it is full: the resource warned about
// first is then warned about again.
TEST_F(UserOutputsTest, WarnedSetStartsOverAtItsCap) {
  // At this level the repeats, which go to debug, are not captured, so the counts are of first
  // warnings only.
  testsupport::LogCapture logs("quorvand/pipeline/output/splunk", "warn");
  auto users = recordingFactory();
  const std::optional<std::string> url = "https://me@hec.example/";
  // Fills the set exactly: r0 to r1023 give 1024 warnings.
  for (size_t i = 0; i < kMaxUserinfoWarned; ++i) users->warnUnusedUserinfo("ns", "r" + std::to_string(i), url);
  // The set is full, but r0 is already in it and nothing has to be added, so the set is not
  // cleared and the count stays at 1024.
  users->warnUnusedUserinfo("ns", "r0", url);
  EXPECT_EQ(logs.CountLevel("WARN"), static_cast<int>(kMaxUserinfoWarned)) << "r0 is still remembered";
  users->warnUnusedUserinfo("ns", "another", url);  // the set is full: it starts over
  users->warnUnusedUserinfo("ns", "r0", url);
  // "another" clears the set and is warned about, which makes 1025; r0 is no longer remembered,
  // which makes 1026.
  EXPECT_EQ(logs.CountLevel("WARN"), static_cast<int>(kMaxUserinfoWarned) + 2);
  // Neither a text that carries no user name nor an absent url may warn, so the count stays at
  // 1026.
  users->warnUnusedUserinfo("ns", "r1", std::string("not a url with a user: %zz"));
  users->warnUnusedUserinfo("ns", "r1", std::nullopt);
  EXPECT_EQ(logs.CountLevel("WARN"), static_cast<int>(kMaxUserinfoWarned) + 2);
}

// Two pipelines resolving one user output get two outputs, each with its
// own client and request channel; each reports the resource's metrics
// index.
TEST_F(UserOutputsTest, TwoPipelinesGetTwoOutputsWithTwoChannels) {
  testsupport::HECCollector team({.token = "own", .ack = true});
  api_.Apply(resource("team-a", "hec",
                      {{"url", team.URL() + kEventPath}, {"token", "own"}, {"defaultMetricsIndex", " team-m "}}));
  auto users = realFactory();
  auto a = users->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
  auto b = users->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->get(), b->get());
  // Finding the wrapper type shows that FindOutput returns the output wrapped, which is how its
  // metrics index can be asked for. The blanks in " team-m " are trimmed on the way.
  for (auto* o : {&*a, &*b}) {
    auto* md = dynamic_cast<output::metricsDefaultingOutput*>(o->get());
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->DefaultMetricsIndex(), "team-m");
    // FindOutput returns outputs that are not initialized, so this has to come before Publish.
    ASSERT_TRUE((*o)->Initialize(pipeline::Context(core::Background(), (*o)->Name())));
  }
  int i = 0;
  for (auto* o : {&*a, &*b}) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = "line " + std::to_string(i++);
    ev->Time = std::chrono::system_clock::now();
    (*o)->Publish(pipeline::Context(), std::move(ev));
    (*o)->Flush(pipeline::Context(), false);
  }
  ASSERT_TRUE(team.WaitForEvents(2));
  // Keyed by the event's text, because the order in which two independent outputs reach the
  // collector is not fixed.
  std::map<std::string, std::string> channelOf;
  for (const auto& e : team.Events()) channelOf[e.Member("event")] = e.channel;
  // Checked before the comparison: operator[] gives an empty string for an event that is missing,
  // and an empty channel would differ from a real one and let the last check pass.
  EXPECT_FALSE(channelOf["line 0"].empty());
  EXPECT_FALSE(channelOf["line 1"].empty());
  EXPECT_NE(channelOf["line 0"], channelOf["line 1"]);
  closeOutput(*a);
  closeOutput(*b);
}

// An empty token and no token are different results: "" decodes to an empty token, while nullopt
// expects an error.
struct SecretCase {
  std::string name;
  nlohmann::json data;
  std::optional<std::string> token;  // nullopt: an error
};

class SecretDataTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretDataTest, DecodesStandardBase64) {
  nlohmann::json secret = {{"data", GetParam().data}};
  // The result points into the local object above, which therefore has to stay alive until the
  // token has been decoded. For null data this step still succeeds with a null pointer, and the
  // error comes from tokenFromSecretData.
  auto data = secretData(secret);
  ASSERT_TRUE(data);
  auto token = tokenFromSecretData(*data, "ns", "s", "token");
  if (!GetParam().token) {
    EXPECT_FALSE(token) << *token;
    return;
  }
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, *GetParam().token);
}

// Four characters carry three bytes: "dG9r" is "tok", and "LQ==" adds the single byte "-".
// "dG9rLWE" has 7 characters, not a multiple of four, and is refused instead of being completed.
// Carriage returns and line feeds are skipped, but a blank is an error, as are the "-" and "_" of
// the URL alphabet. An encoded line feed, "Cg==", is data and stays in the token.
INSTANTIATE_TEST_SUITE_P(
    Values, SecretDataTest,
    ::testing::Values(SecretCase{"Padded", {{"token", "dG9rLWE="}}, "tok-a"},
                      SecretCase{"TwoPads", {{"token", "dG9rLQ=="}}, "tok-"},
                      SecretCase{"NoPadNeeded", {{"token", "dG9r"}}, "tok"},
                      SecretCase{"LineBreaksSkipped", {{"token", "dG9r\r\nLWE=\n"}}, "tok-a"},
                      SecretCase{"TrailingLineFeedKept", {{"token", "dG9rCg=="}}, "tok\n"},
                      SecretCase{"Empty", {{"token", ""}}, ""},
                      SecretCase{"MissingPadding", {{"token", "dG9rLWE"}}, std::nullopt},
                      SecretCase{"PaddingInside", {{"token", "dG==LWE="}}, std::nullopt},
                      SecretCase{"ThreePads", {{"token", "dG9r====" }}, std::nullopt},
                      SecretCase{"URLAlphabet", {{"token", "dG9r-_E="}}, std::nullopt},
                      SecretCase{"Blank", {{"token", "dG9r LWE="}}, std::nullopt},
                      SecretCase{"NotAString", {{"token", 7}}, std::nullopt},
                      SecretCase{"NoData", nullptr, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SecretDataTest, KeysPresentAreListedSortedAndDataMustBeAnObject) {
  // The value under "a" is a number, yet "a" is listed: the message names the keys that exist,
  // whatever their type.
  nlohmann::json secret = {{"data", {{"b", "eA=="}, {"a", 1}}}};
  // Asking for "A" does not find "a". Keys of a Secret are matched exactly, unlike the member
  // names of a spec.
  auto token = tokenFromSecretData(*secretData(secret), "ns", "s", "A");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(),
            "token is not a string in secret: secret ns/s has no string value under key \"A\", keys present: a, b");
  // A Secret without data gives the same error with an empty list, so the null pointer from
  // secretData can be passed straight on.
  auto none = tokenFromSecretData(nullptr, "ns", "s", "k");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().ends_with("keys present: ")) << none.error().Message();
  // Data of the wrong type is refused by secretData itself, whereas absent or null data is
  // accepted there.
  auto bad = secretData(nlohmann::json{{"data", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into the member data of type map");
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
