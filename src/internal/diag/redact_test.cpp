#include "internal/diag/redact.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "configuration/configuration.h"
#include "configuration/json.h"
#include "configuration/load.h"

namespace quorvand::internal::diag {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

TEST(RedactURLTest, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"https://user:pw@h:8088/p?k=v#frag", "https://REDACTED:REDACTED@h:8088/p?k=REDACTED#REDACTED"},
      {"https://user@h/p", "https://REDACTED@h/p"},
      {"https://h:8088/services/collector", "https://h:8088/services/collector"},
      {"https://h/p?a=1&b&c=", "https://h/p?a=REDACTED&REDACTED&c="},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p#", "https://h/p#"},
      {"https://h/p?&&", "https://h/p?&&"},
      {"https://u:p@h/p?x=@", "url-len-19"},
      {"https://h/a@b", "url-len-13"},
      {"https://h/p#me@x", "url-len-16"},
      {"mailto:me@example.com", "url-len-21"},
      {"user:pass@host:80", "url-len-17"},
      // The last "@" of the authority ends the user information.
      {"http://a@b:c@h/", "http://REDACTED:REDACTED@h/"},
      // No scheme: a relative reference with an authority.
      {"//u:p@h/x", "//REDACTED:REDACTED@h/x"},
      {"1http://u@h", "url-len-11"},
      {"h?token=abc", "h?token=REDACTED"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(RedactURLTest, QueryAndRuntimeRules) {
  EXPECT_EQ(redactQuery(""), "");
  EXPECT_EQ(redactQuery("a=1&b&c="), "a=REDACTED&REDACTED&c=");
  EXPECT_EQ(redactQuery("k=v=w"), "k=REDACTED");
  EXPECT_EQ(redactRuntimeURL("unix:///var/run/docker.sock"), "unix:///var/run/docker.sock");
  EXPECT_EQ(redactRuntimeURL("UNIX:///u@x?y=1"), "UNIX:///u@x?y=1");
  EXPECT_EQ(redactRuntimeURL("tcp://u:p@10.0.0.1:2375"), "tcp://REDACTED:REDACTED@10.0.0.1:2375");
  EXPECT_EQ(redactRuntimeURL("unix:/"), "unix:/");
  std::map<std::string, std::string> h{{"Authorization", "Bearer abc"}, {"X-Empty", ""}};
  obfuscateHeadersMap(h);
  EXPECT_EQ(h["Authorization"], "header-len-10");
  EXPECT_EQ(h["X-Empty"], "");
}

class RedactConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("redact-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Every kind of secret the configuration can hold, each a distinct canary.
constexpr std::string_view kSecrets = R"([general]
environment = linux
logLevel = info
defaultOutput = devnull

[general.kubernetes]
nodeName = node1
serviceURL = https://canaryk8suser:canaryk8spw@k8s:443/api?k8sq=canaryk8sv#canaryk8sfrag

[general.docker]
url = tcp://canarydockeruser:canarydockerpw@d:2375
rootlessURL.u1 = tcp://canaryrootless:canaryrootlesspw@r:2375

[general.cri-o]
url = https://canarycriouser@c:1/x

[output.splunk]
url = https://canaryurluser:canaryurlpw@h/p?k=canaryq1&k2=canaryq2#canaryfrag
urls.a = https://canaryurlsuser:canaryurlspw@h2/p
token = canarytoken-0123456789-0123456789-ab
proxyURL = http://canaryproxyuser:canaryproxypw@proxy:3128
proxyBasicAuth = canaryproxybasic:canaryproxybasicpw
ackURL = https://canaryackuser@h/ack
ackUrls.a = https://h/ack?ackq=canaryackv

[output.splunk::second]
url = https://h/p/canarypath@x
token = canarysecondtoken

[input.prometheus::p]
disabled = true
endpoint = https://canarypromuser:canaryprompw@n:9100/metrics
endpoint.a = http://n:9100/m?promq=canarypromv
path = /metrics?pathq=canarypathv
source = http://canarysrcuser@n/

[input.prometheus_auto]
authorization.team = Bearer canarypromauto

[input.script::s]
disabled = true
command = /bin/true
interval = 1m
arg.1 = --password=canaryarg
env.1 = API_TOKEN=canaryenv
env.2 = canarybareenv
)";

// Only one output type loads at a time: the Elasticsearch secrets go in a
// configuration of their own.
constexpr std::string_view kElasticSecrets = R"([general]
environment = linux
logLevel = info
defaultOutput = elasticsearch

[output.elasticsearch]
dataStream = logs-q
queueSize = 16
host = https://canaryesuser:canaryespw@es:9200
hosts.b = https://canaryeshostsuser@es2:9200
authorizationBasicUsername = canaryesbasicuser
authorizationBasicPassword = canaryesbasicpw
headers.Authorization = ApiKey canaryesheader
proxyURL = http://canaryesproxy:canaryesproxypw@p:1
proxyBasicAuth = canaryesproxybasic

[output.elasticsearch::named]
dataStream = logs-n
queueSize = 16
authorizationBasicPassword = canarynamedpw
headers.X-Token = canarynamedheader

)";

TEST_F(RedactConfigurationTest, EverySecretOfTheTableIsReplacedAndNoCanaryRemains) {
  // Each over the shipped defaults, as the daemon loads them.
  for (auto d : {"splunk", "es"}) {
    fs::create_directories(dir_ / d);
    fs::copy_file(fs::path(QUORVAND_SOURCE_DIR) / "conf/quorvand.conf", dir_ / d / "00-default.conf");
  }
  std::ofstream(dir_ / "splunk/50-secrets.conf") << kSecrets;
  std::ofstream(dir_ / "es/50-secrets.conf") << kElasticSecrets;
  auto splunk = RedactedConfigurationJSON({.ConfFile = (dir_ / "splunk").string()});
  ASSERT_TRUE(splunk) << splunk.error().Message();
  auto es = RedactedConfigurationJSON({.ConfFile = (dir_ / "es").string()});
  ASSERT_TRUE(es) << es.error().Message();
  auto both = *splunk + *es;
  auto json = &both;
  EXPECT_EQ(json->find("canary"), std::string::npos) << *json;
  for (std::string_view want : {
           R"("Token": "token-len-36")",
           R"("Token": "token-len-17")",
           R"("URL": "https://REDACTED:REDACTED@h/p?k=REDACTED\u0026k2=REDACTED#REDACTED")",
           R"("URL": "url-len-24")",
           R"("ProxyBasicAuth": "proxy-basic-auth-len-35")",
           R"("ProxyURL": "http://REDACTED:REDACTED@proxy:3128")",
           R"("AckURL": "https://REDACTED@h/ack")",
           R"("a": "https://h/ack?ackq=REDACTED")",
           R"("AuthorizationBasicUsername": "username-len-17")",
           R"("AuthorizationBasicPassword": "password-len-15")",
           R"("authorization": "header-len-21")",
           R"("x-token": "header-len-17")",
           R"("ServiceURL": "https://REDACTED:REDACTED@k8s:443/api?k8sq=REDACTED#REDACTED")",
           R"("URL": "tcp://REDACTED:REDACTED@d:2375")",
           R"("u1": "tcp://REDACTED:REDACTED@r:2375")",
           R"("team": "auth-len-21")",
           R"("Path": "/metrics?pathq=REDACTED")",
           R"("1": "arg-len-20")",
           R"("1": "API_TOKEN=value-len-9")",
           R"("2": "env-len-13")",
       }) {
    std::string w(want);
    EXPECT_NE(json->find(w), std::string::npos) << w << "\n" << (getenv("DUMP") ? *json : "");
  }
}

TEST(RedactConfigurationRecordTest, EmptyAndUnsetValuesStayAsTheyAre) {
  configuration::Configuration c;
  c.OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  c.OutputSplunk->Token = "";
  auto named = std::make_shared<configuration::OutputSplunkConfig>();  // token not set
  c.OutputSplunks["n"] = named;
  c.InputScripts["s"] = std::make_shared<configuration::InputScriptConfig>();
  c.InputScripts["s"]->Args["1"] = "";
  c.InputScripts["s"]->Env["1"] = "A=";
  c.InputPrometheusAuto = std::make_shared<configuration::PrometheusAutoConfig>();
  c.InputPrometheusAuto->Authorization["x"] = "";
  c.OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
  c.OutputElasticSearch->AuthorizationBasicPassword = "";
  RedactConfiguration(c);
  EXPECT_EQ(c.OutputSplunk->Token, std::optional<std::string>(""));
  EXPECT_EQ(named->Token, std::nullopt);
  EXPECT_EQ(named->URL, std::nullopt);
  EXPECT_EQ(c.InputScripts["s"]->Args["1"], "arg-len-0");
  EXPECT_EQ(c.InputScripts["s"]->Env["1"], "A=value-len-0");
  EXPECT_EQ(c.InputPrometheusAuto->Authorization["x"], "auth-len-0");
  EXPECT_EQ(c.OutputElasticSearch->AuthorizationBasicPassword, std::optional<std::string>(""));
}

TEST_F(RedactConfigurationTest, AConfigurationThatNoLongerLoadsIsReported) {
  std::ofstream(dir_ / "q.conf") << "[general\n";
  auto json = RedactedConfigurationJSON({.ConfFile = (dir_ / "q.conf").string()});
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().Message().starts_with("failed to read conf. ")) << json.error().Message();
}

// Sections are filled with defaults so that every field's name shows in the
// JSON; a family gets one named entry.
template <typename T>
void populate(std::shared_ptr<T>& p) {
  p = std::make_shared<T>();
}
template <typename T>
void populate(std::map<std::string, std::shared_ptr<T>>& m) {
  m["x"] = std::make_shared<T>();
}
template <typename T>
constexpr bool isFamily(const std::shared_ptr<T>&) {
  return false;
}
template <typename T>
constexpr bool isFamily(const std::map<std::string, std::shared_ptr<T>>&) {
  return true;
}

bool speaksOfSecret(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (name.ends_with("path")) return false;  // a file's path, not its content
  for (std::string_view w : {"token", "password", "authorization", "secret", "header", "auth"})
    if (name.find(w) != std::string::npos) return true;
  return false;
}

TEST(RedactedFieldsTest, EveryFieldNamedLikeASecretIsInTheTable) {
  configuration::Configuration c;
  std::map<std::string, bool> family;
#define FILL(m)          \
  populate(c.m);         \
  family[#m] = isFamily(c.m);
  FILL(General) FILL(GeneralDocker) FILL(GeneralCRIO) FILL(GeneralContainerd) FILL(GeneralKubernetes)
  FILL(InputContainerFiles) FILL(InputApplicationLogs) FILL(InputFiles) FILL(InputDocker) FILL(InputDockerApi)
  FILL(InputKubernetesEvents) FILL(InputKubernetesWatch) FILL(InputSystem) FILL(InputMount) FILL(InputDiskStats)
  FILL(InputProc) FILL(InputNetworkStats) FILL(InputNetworkSocketTable) FILL(InputSystemdUnits) FILL(InputScripts)
  FILL(InputPrometheus) FILL(InputPrometheusAuto) FILL(InputJournald) FILL(InputQuorvandMetrics) FILL(GeneralMacOS)
  FILL(InputMacOSStats) FILL(InputMacOSProcesses) FILL(InputMacOSStatus) FILL(InputMacOSEvents)
  FILL(InputMacOSCrashReports) FILL(InputMacOSConnections) FILL(InputMacOSApps) FILL(InputMacOSLogs)
  FILL(InputMacOSLogPacks) FILL(InputMacOSLogCounts) FILL(Diagnostics) FILL(PipeReplacePatterns)
  FILL(PipeHashPatterns) FILL(PipeJoin) FILL(PipeJoinPatterns) FILL(PipeThruputExempt) FILL(PipeEventCount)
  FILL(OutputSplunk) FILL(OutputSplunks) FILL(OutputElasticSearch) FILL(OutputElasticSearchs) FILL(OutputSyslog)
#undef FILL
  auto text = configuration::MarshalJSON(c);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = nlohmann::json::parse(*text);
  const auto& table = RedactedFields();
  std::set<std::string> seen;
  for (auto& [section, value] : j.items()) {
    // A section added to the configuration later must be filled above, so
    // that its fields are checked too.
    ASSERT_FALSE(value.is_null()) << "section " << section << " is not filled by this test";
    const auto& fields = family[section] ? value["x"] : value;
    for (auto& [field, v] : fields.items()) {
      std::string key = section + "." + field;
      seen.insert(key);
      if (!speaksOfSecret(field)) continue;
      EXPECT_NE(std::find(table.begin(), table.end(), key), table.end())
          << key << " looks like a secret but the configuration dump does not redact it";
    }
  }
  for (auto key : table) EXPECT_TRUE(seen.contains(std::string(key))) << key << " is not a configuration field";
}

}}  // namespace
}  // namespace quorvand::internal::diag
