#include "cmd/verify/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/outputs.h"
#include "configuration/load.h"
#include "core/httpx/url.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/httpserver/test_pki.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::HECCollector;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

// A configuration loaded the way the command loads it, from a file in a
// temporary directory with [general] written first.
class VerifyReportTest : public ::testing::Test {
 protected:
  std::shared_ptr<const configuration::Configuration> Load(const std::string& sections,
                                                           const std::string& general = "") {
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data);
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + data.string() +
                   "\ndefaultOutput = " + (sections.find("[output.splunk]") != std::string::npos ? "splunk" : "devnull") +
                   "\n" + general + "\n" + sections);
    configuration::Options opts;
    opts.ConfFile = (dir_.path() / "conf").string();
    auto c = configuration::Load(opts);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) return std::make_shared<configuration::Configuration>();
    return std::move(*c);
  }

  testsupport::TempDir dir_;
};

// Counts the lines of text that equal line exactly.
int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) == 0) ++n;
    start = end + 1;
  }
  return n;
}

// ---- errForReport ----------------------------------------------------------

TEST(ErrForReportTest, WithholdsCredentialsOfEveryURLAlongTheChain) {
  using core::httpx::MakeURLError;
  const core::Error refused("dial tcp 127.0.0.1:8088: connect: connection refused");
  struct Case {
    std::string name;
    core::Error err;
    std::string want;
  };
  const core::Error withUser = MakeURLError("Post", "https://admin:s3cret@collector.example:8088/services/collector",
                                            refused);
  const core::Error other = MakeURLError("Options", "http://u:p@es.example:9200", core::Error("EOF"));
  const std::vector<Case> cases = {
      {"user and password",
       core::Error::Wrap("failed: " + withUser.Message(), withUser),
       "failed: Post \"https://collector.example:8088/services/collector\": " + refused.Message()},
      {"both branches of a joined error",
       core::Error::Join({withUser, other}),
       "Post \"https://collector.example:8088/services/collector\": " + refused.Message() +
           "\nOptions \"http://es.example:9200\": EOF"},
      {"already withheld", MakeURLError("Post", "https://<host withheld>", refused),
       "Post \"https://<host withheld>\": " + refused.Message()},
      {"whole URL withheld", MakeURLError("Post", "<url withheld>", refused),
       "Post \"<url withheld>\": " + refused.Message()},
      {"nothing to withhold", MakeURLError("Post", "https://collector.example:8088", refused),
       "Post \"https://collector.example:8088\": " + refused.Message()},
      {"a parse error keeps its own withheld text",
       MakeURLError("parse", "https://user:pa@ss@host:1/x", core::Error("bad")),
       ""},
      {"no URL at all", core::Error("plain failure"), "plain failure"},
  };
  for (const auto& c : cases) {
    const std::string got = errForReport(c.err);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("admin"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("pa@ss"), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(errForReport(std::nullopt), "");
}

TEST(ErrForReportTest, WithheldForms) {
  for (const char* s : {"<host withheld>", "//<host withheld>", "https://<host withheld>", "<url withheld>",
                        "<path withheld>"})
    EXPECT_TRUE(withheldURL(s)) << s;
  for (const char* s : {"https://host", "x<host withheld>", "<url withheld>/x", "1x://<host withheld>"})
    EXPECT_FALSE(withheldURL(s)) << s;
}

// ---- DNS -------------------------------------------------------------------

TEST(RoundDurationTest, MicrosecondsBelowAMillisecondElseMilliseconds) {
  using core::Duration;
  struct Case {
    Duration in;
    Duration want;
  };
  const std::vector<Case> cases = {
      {Duration(250400), 250us}, {Duration(250500), 251us}, {Duration(12600000), 13ms},
      {Duration(12400000), 12ms}, {Duration(999600), 1ms},   {Duration(1500000), 2ms},
      {Duration(0), Duration(0)}, {Duration(1500000000), 1500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(roundDuration(c.in), c.want) << c.in.count();
}

TEST_F(VerifyReportTest, DNSWithoutOutputsHasNothingToLookUp) {
  verifyReport r(Load(""));
  r.lookupHost = [](const core::Context&, const std::string& h) -> core::Result<std::vector<std::string>> {
    ADD_FAILURE() << "looked up " << h;
    return std::vector<std::string>{};
  };
  r.verifyDNS();
  EXPECT_NE(r.text().find(" \n  DNS:\n"), std::string::npos) << r.text();
  EXPECT_EQ(countLines(r.text(), "    no host name to look up"), 1) << r.text();
}

TEST_F(VerifyReportTest, DNSLooksUpLocalhostWithTheSystemResolver) {
  verifyReport r(Load("[output.elasticsearch]\nhost = http://localhost:9200\ndataStream = logs\nqueueSize = 10\n"));
  r.verifyDNS();
  EXPECT_EQ(countLines(r.text(), "  + lookup(host=localhost): OK"), 1) << r.text();
  EXPECT_EQ(countLines(r.text(), "    for = [output.elasticsearch] host"), 1) << r.text();
  EXPECT_TRUE(std::regex_search(r.text(), std::regex("\n    took = [0-9.]+(µs|ms|s), addresses = .*(127\\.0\\.0\\.1|::1)")))
      << r.text();
  EXPECT_EQ(r.errorCount(), 0);
}

// Output sections as the loaded record holds them: one configuration may
// not hold both kinds of output, the look-ups of both are still checked.
std::shared_ptr<configuration::OutputSplunkConfig> splunk(std::string url, std::map<std::string, std::string> urls = {},
                                                           std::optional<core::Duration> timeout = std::nullopt,
                                                           std::optional<std::string> proxy = std::nullopt) {
  auto s = std::make_shared<configuration::OutputSplunkConfig>();
  s->URL = std::move(url);
  s->URLs = std::move(urls);
  s->Timeout = timeout;
  s->ProxyURL = std::move(proxy);
  return s;
}

std::shared_ptr<configuration::OutputElasticSearchConfig> elastic(std::string host,
                                                                  std::optional<core::Duration> timeout = std::nullopt) {
  auto s = std::make_shared<configuration::OutputElasticSearchConfig>();
  s->Host = std::move(host);
  s->Timeout = timeout;
  return s;
}

TEST(VerifyDNSTest, TargetsAndTheirLines) {
  using Conf = configuration::Configuration;
  struct Case {
    std::string name;
    std::function<void(Conf&)> fill;
    std::vector<std::string> wantLines;  // in order, each a whole line
    std::vector<std::string> looked;     // names handed to the resolver
    int errors;
  };
  const std::vector<Case> cases = {
      {"shortest limit named after its section",
       [](Conf& c) {
         c.OutputSplunk = splunk("https://collector.example:8088/services/collector", {}, 5s);
         c.OutputElasticSearch = elastic("http://collector.example:9200", 3s);
       },
       {"  x lookup(host=collector.example): FAILED",
        "    for = [output.splunk] url, [output.elasticsearch] host",
        "    limit = 3s, the [output.elasticsearch] timeout"},
       {"collector.example"},
       1},
      {"letter case merges names; the name as first met; 10s sets no limit",
       [](Conf& c) {
         c.OutputSplunk = splunk("https://Collector.Example:8088", {{"b", "https://COLLECTOR.example:8089"}});
         c.OutputElasticSearch = elastic("http://collector.example:9200", 10s);
       },
       {"  x lookup(host=Collector.Example): FAILED",
        "    for = [output.splunk] url, [output.splunk] urls.b, [output.elasticsearch] host"},
       {"Collector.Example"},
       1},
      {"through a proxy only the proxy's name",
       [](Conf& c) {
         c.OutputSplunk = splunk("https://collector.example:8088", {}, std::nullopt, "http://proxy.example:3128");
       },
       {"  x lookup(host=proxy.example): FAILED", "    for = [output.splunk] proxyUrl"},
       {"proxy.example"},
       1},
      {"addresses and unix sockets need no look-up",
       [](Conf& c) {
         c.OutputSplunk = splunk("https://127.0.0.1:8088", {{"v6", "https://[::1]:8088"}});
         c.OutputElasticSearch = elastic("unix:///run/es.sock");
       },
       {"    no host name to look up"},
       {},
       0},
      {"a name outside ASCII is not looked up",
       [](Conf& c) { c.OutputElasticSearch = elastic("http://b\u00fccher.example:9200"); },
       {"  - lookup(host=b\u00fccher.example): N/A", "    for = [output.elasticsearch] host",
        "    quorvand looks up a name outside ASCII in its punycode form, which verify does not work out"},
       {},
       0},
      {"named sections in name order, after the default one",
       [](Conf& c) {
         c.OutputSplunks["b"] = splunk("https://b.example:8088");
         c.OutputSplunks["a"] = splunk("https://a.example:8088");
         c.OutputElasticSearchs["z"] = elastic("http://z.example:9200");
         c.OutputSplunk = splunk("", {{"x", ""}});
       },
       {"  x lookup(host=a.example): FAILED", "    for = [output.splunk::a] url",
        "  x lookup(host=b.example): FAILED", "    for = [output.splunk::b] url",
        "  x lookup(host=z.example): FAILED", "    for = [output.elasticsearch::z] host"},
       {"a.example", "b.example", "z.example"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = std::make_shared<Conf>();
    conf->General = std::make_shared<configuration::GeneralConfig>();
    c.fill(*conf);
    verifyReport r(conf);
    std::vector<std::string> looked;
    std::vector<core::Duration> limits;
    r.lookupHost = [&](const core::Context& ctx, const std::string& h) -> core::Result<std::vector<std::string>> {
      looked.push_back(h);
      limits.push_back(*ctx.Deadline() - ctx.GetClock().Now());
      return core::Fail("lookup " + h + ": no such host");
    };
    r.verifyDNS();
    const std::string& text = r.text();
    size_t at = 0;
    for (const auto& line : c.wantLines) {
      size_t found = text.find("\n" + line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << text;
      at = found + 1;
    }
    EXPECT_EQ(looked, c.looked) << text;
    EXPECT_EQ(r.errorCount(), c.errors) << text;
    if (c.name.starts_with("shortest")) {
      ASSERT_EQ(limits.size(), 1u);
      EXPECT_LE(limits[0], 3s);
      EXPECT_GT(limits[0], 2s);
    }
    if (c.name.starts_with("letter case")) {
      EXPECT_EQ(text.find("    limit = "), std::string::npos) << text;
    }
    if (!looked.empty()) {
      EXPECT_NE(text.find("err = lookup " + looked[0] + ": no such host"), std::string::npos);
    }
  }
}

// ---- index sets ------------------------------------------------------------

TEST_F(VerifyReportTest, IndexSetsOfOneSplunkOutput) {
  const std::string outputs =
      "[output.splunk]\nurl = https://collector.example:8088\ntoken = t\n"
      "[output.splunk::prod]\nurl = https://prod.example:8088\ntoken = t\n";
  struct Case {
    std::string name;
    std::string sections;
    std::string output;  // "" or "prod"
    std::string defaultMetricsIndex;
    std::set<std::string> events;
    std::set<std::string> metrics;
  };
  const std::vector<Case> cases = {
      {"a file input without output counts for the default output",
       "[input.files::a]\npath = /var/log/a.log\nindex = main\n", "", "", {"main"}, {}},
      {"and not for a named one", "[input.files::a]\npath = /var/log/a.log\nindex = main\n", "prod", "", {}, {}},
      {"the reference in capitals",
       "[input.files::a]\npath = /var/log/a.log\nindex = web\noutput = SPLUNK::Prod\n", "prod", "", {"web"}, {}},
      {"a disabled section counts nothing",
       "[input.files::a]\npath = /var/log/a.log\nindex = web\ndisabled = true\n", "", "", {}, {}},
      {"the empty index is a member",
       "[input.files::a]\npath = /var/log/a.log\n[input.files::b]\npath = /var/log/b.log\nindex = main\n", "", "",
       {"", "main"}, {}},
      {"one name twice is one member",
       "[input.files::a]\npath = /var/log/a.log\nindex = main\n[input.journald]\nindex = main\n", "", "", {"main"},
       {}},
      {"proc_stats metrics only: its metricsIndex",
       "[input.proc_stats]\nstatsInterval = 10s\nindexType = metrics\nmetricsIndex = pm\nindex.host = ph\nindex.cgroup = pc\n", "", "dm",
       {}, {"pm"}},
      {"proc_stats metrics only: else the default metrics index",
       "[input.proc_stats]\nstatsInterval = 10s\nindexType = metrics\nindex.host = ph\nindex.cgroup = pc\n", "", "dm", {}, {"dm"}},
      {"proc_stats metrics only: else its index values",
       "[input.proc_stats]\nstatsInterval = 10s\nindexType = metrics\nindex.host = ph\nindex.cgroup = pc\n", "", "", {}, {"ph", "pc"}},
      {"both, with a capital and blanks",
       "[input.mount_stats]\nindexType =  Both \nindex = mounts\nmetricsIndex = mm\n", "", "", {"mounts"}, {"mm"}},
      {"both without a metrics index gives the empty name",
       "[input.disk_stats]\nindexType = both\nindex = disks\n", "", "", {"disks"}, {""}},
      {"a script whose metrics go to another output",
       "[input.script::s]\ncommand = /bin/true\ninterval = 1m\nformat = prometheus\nindexType = both\nindex = si\noutput = splunk\n"
       "metricsOutput = splunk::prod\nmetricsIndex = sm\n",
       "", "", {"si"}, {}},
      {"and that other output takes them",
       "[input.script::s]\ncommand = /bin/true\ninterval = 1m\nformat = prometheus\nindexType = both\nindex = si\noutput = splunk\n"
       "metricsOutput = splunk::prod\nmetricsIndex = sm\n",
       "prod", "", {}, {"sm"}},
      {"system_stats parts each by their own switch",
       "[input.system_stats]\nstatsInterval = 10s\ndisabled.host = false\ndisabled.cgroup = true\nindex.host = sh\nindex.cgroup = sc\n",
       "", "", {"sh"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verifyReport r(Load(outputs + c.sections));
    const std::string reference = c.output.empty() ? "splunk" : "splunk::" + c.output;
    EXPECT_EQ(r.eventsIndexes(c.output, reference), c.events);
    EXPECT_EQ(r.metricsIndexes(c.output, reference, c.defaultMetricsIndex), c.metrics);
  }
}

// ---- Splunk ----------------------------------------------------------------

std::string splunkSection(const HECCollector& hec, const std::string& extra = "") {
  return "[output.splunk]\nurl = " + hec.URL() + "/services/collector/event/1.0\nurls.b = " + hec.URL() +
         "/services/collector\ntoken = " + hec.Token() + "\n" + extra + "\n";
}

std::string fileInput(const std::string& name, const std::string& index) {
  return "[input.files::" + name + "]\npath = /var/log/" + name + ".log\nindex = " + index + "\n";
}

TEST_F(VerifyReportTest, SplunkOptionsAndPostsForEveryAddressAndIndex) {
  HECCollector hec({.token = "0c1b7a29-6d0e-4a8e-9a51-3d7b2c1f0e99"});
  verifyReport r(Load(splunkSection(hec) + fileInput("a", "i1") + fileInput("b", "i2") + fileInput("c", "i3") +
                      fileInput("t", "{{.kubernetes_namespace}}")));
  r.verifySplunk("", *r.conf->OutputSplunk);
  const std::string& text = r.text();
  const std::string u1 = hec.URL() + "/services/collector/event/1.0";
  const std::string u2 = hec.URL() + "/services/collector";
  EXPECT_EQ(text.rfind(" \n  Splunk output:\n", 0), 0u) << text;
  EXPECT_EQ(countLines(text, "  + OPTIONS(url=" + u1 + "): OK"), 1) << text;
  EXPECT_EQ(countLines(text, "  + OPTIONS(url=" + u2 + "): OK"), 1) << text;
  for (const char* index : {"i1", "i2", "i3"}) {
    for (const auto& u : {u1, u2})
      EXPECT_EQ(countLines(text, "  + POST(url=" + u + ", index=" + index + ") (TLSVersion=N/A): OK "), 1) << text;
  }
  EXPECT_EQ(r.errorCount(), 0) << text;
  EXPECT_EQ(text.find(hec.Token()), std::string::npos) << text;

  const auto events = hec.Events();
  ASSERT_EQ(events.size(), 6u);
  std::multiset<std::string> indexes;
  for (const auto& e : events) {
    indexes.insert(e.Member("index"));
    EXPECT_EQ(e.Member("event"), "test");
  }
  EXPECT_EQ(indexes, (std::multiset<std::string>{"i1", "i1", "i2", "i2", "i3", "i3"}));
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> channels;
  int options = 0;
  for (const auto& req : hec.Requests()) {
    if (req.method == "OPTIONS") ++options;
    EXPECT_EQ(req.headers.at("authorization"), "Splunk " + hec.Token());
    EXPECT_EQ(req.headers.at("user-agent"), "collector-test");
    const std::string channel = req.headers.at("x-splunk-request-channel");
    EXPECT_TRUE(std::regex_match(channel, v4)) << channel;
    channels.insert(channel);
    if (req.method == "POST") {
      EXPECT_EQ(req.headers.at("content-encoding"), "gzip");
    }
  }
  EXPECT_EQ(options, 2);
  // One client, and so one channel, per check.
  EXPECT_EQ(channels.size(), 8u);
}

TEST_F(VerifyReportTest, SplunkPostWithoutCompressionIsPlainJSON) {
  HECCollector hec;
  verifyReport r(Load("[output.splunk]\nurl = " + hec.URL() + "/services/collector\ntoken = " + hec.Token() +
                      "\ncompressionLevel = nocompression\n" + fileInput("a", "main")));
  r.verifySplunk("", *r.conf->OutputSplunk);
  EXPECT_EQ(r.errorCount(), 0) << r.text();
  bool posted = false;
  for (const auto& req : hec.Requests()) {
    if (req.method != "POST") continue;
    posted = true;
    EXPECT_EQ(req.headers.count("content-encoding"), 0u);
    EXPECT_EQ(req.body, R"({"event":"test","index":"main"})");
  }
  EXPECT_TRUE(posted);
}

TEST_F(VerifyReportTest, SplunkAnswersThatAreNotSuccess) {
  HECCollector hec;
  hec.RejectIndex("secret_index");
  hec.FailRequest(1, testsupport::HECFault::Status(503, R"({"text":"Server is busy","code":9})"));
  verifyReport r(Load("[output.splunk]\nurl = " + hec.URL() + "/services/collector\ntoken = " + hec.Token() + "\n" +
                      fileInput("a", "secret_index") + fileInput("b", "main")));
  r.verifySplunk("", *r.conf->OutputSplunk);
  const std::string& text = r.text();
  const std::string u = hec.URL() + "/services/collector";
  EXPECT_EQ(countLines(text, "  x OPTIONS(url=" + u + "): FAILED"), 1) << text;
  EXPECT_EQ(countLines(text, "  x POST(url=" + u + ", index=secret_index): FAILED"), 1) << text;
  EXPECT_EQ(countLines(text, "    verify URL and Token " + u + " (code = 7)"), 1) << text;
  EXPECT_EQ(countLines(text, "  + POST(url=" + u + ", index=main) (TLSVersion=N/A): OK "), 1) << text;
  EXPECT_EQ(r.errorCount(), 2) << text;
}

TEST_F(VerifyReportTest, SplunkOverTLSNamesTheNegotiatedVersion) {
  auto pki = testsupport::MakeTestPKI();
  HECCollector hec({.tls = true, .cert_path = pki->server_cert, .key_path = pki->server_key});
  verifyReport r(Load("[output.splunk]\nurl = " + hec.URL() + "/services/collector\ntoken = " + hec.Token() +
                      "\ncaPath = " + pki->ca_cert + "\n" + fileInput("a", "main")));
  r.verifySplunk("", *r.conf->OutputSplunk);
  const std::string u = hec.URL() + "/services/collector";
  EXPECT_EQ(countLines(r.text(), "  + OPTIONS(url=" + u + "): OK"), 1) << r.text();
  EXPECT_EQ(countLines(r.text(), "  + POST(url=" + u + ", index=main) (TLSVersion=TLS 1.3): OK "), 1) << r.text();
}

TEST_F(VerifyReportTest, SplunkClientThatCannotBeMadeIsAFailedCheck) {
  HECCollector hec;
  const std::string missing = (dir_.path() / "no such ca.pem").string();
  verifyReport r(Load("[output.splunk]\nurl = " + hec.URL() + "/services/collector\ntoken = " + hec.Token() +
                      "\ncaPath = " + missing + "\n" + fileInput("a", "main")));
  r.verifySplunk("", *r.conf->OutputSplunk);
  const std::string& text = r.text();
  const std::string u = hec.URL() + "/services/collector";
  EXPECT_EQ(countLines(text, "  x OPTIONS(url=" + u + "): FAILED"), 1) << text;
  EXPECT_EQ(countLines(text, "  x POST(url=" + u + ", index=main): FAILED"), 1) << text;
  EXPECT_NE(text.find("    verify URL and Token " + u + " (err = "), std::string::npos) << text;
  EXPECT_EQ(r.errorCount(), 2) << text;
  EXPECT_EQ(hec.RequestCount(), 0);
}

TEST_F(VerifyReportTest, SplunkMetricsIndexCases) {
  HECCollector hec;
  const std::string output = "[output.splunk]\nurl = " + hec.URL() + "/services/collector\ntoken = " + hec.Token() + "\n";
  const std::string u = hec.URL() + "/services/collector";
  const std::string metricsInput = "[input.disk_stats]\nindexType = metrics\n";
  struct Case {
    std::string name;
    std::string extra;
    std::vector<std::string> lines;
    int metricPosts;
  };
  const std::vector<Case> cases = {
      {"requireExplicitIndex without any metrics index",
       "requireExplicitIndex = true\n",
       {"  x metrics index: no metricsIndex and no defaultMetricsIndex names the metrics index, and "
        "requireExplicitIndex = true drops every record without one; set [output.splunk] defaultMetricsIndex"},
       0},
      {"the token's default index",
       "",
       {"  + POST(url=" + u + ", metrics index=(the token's default index)) (TLSVersion=N/A): OK ",
        "    no metricsIndex and no defaultMetricsIndex names the metrics index: the records land in the HEC "
        "token's default index; confirm in Splunk that it is a metrics index"},
       1},
      {"the output's default metrics index",
       "defaultMetricsIndex =  host_metrics \n",
       {"  + POST(url=" + u + ", metrics index=host_metrics) (TLSVersion=N/A): OK ",
        "    the HEC accepts a metrics record into any index the token allows; confirm in Splunk that host_metrics is "
        "a metrics index"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hec.Clear();
    verifyReport r(Load(output + c.extra + metricsInput));
    r.verifySplunk("", *r.conf->OutputSplunk);
    for (const auto& line : c.lines) EXPECT_EQ(countLines(r.text(), line), 1) << line << "\n" << r.text();
    EXPECT_EQ(r.errorCount(), 0) << r.text();
    int posts = 0;
    for (const auto& e : hec.Events()) {
      if (e.Member("event") != "metric") continue;
      ++posts;
      EXPECT_EQ(e.Member("sourcetype"), "quorvand_verify");
      EXPECT_EQ(e.Member("fields"), R"({"metric_name:quorvand.verify":1})");
    }
    EXPECT_EQ(posts, c.metricPosts);
  }
}

// ---- Elasticsearch ---------------------------------------------------------

TEST_F(VerifyReportTest, ElasticsearchOptionsWithTheOutputsHeaders) {
  LoopbackHTTPServer ok([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.status = r.method == "OPTIONS" ? 200 : 405;
    return a;
  });
  LoopbackHTTPServer broken([](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 500;
    return a;
  });
  verifyReport r(Load("[output.elasticsearch::logs]\nhost = " + ok.URL() + "\nhosts.b = " + broken.URL() +
                      "\ndataStream = logs\nqueueSize = 10\nheaders.Accept = application/x-ndjson\nauthorizationBasicUsername = elastic\n"
                      "authorizationBasicPassword = changeme\n"));
  r.verifyElasticSearch("logs", *r.conf->OutputElasticSearchs.at("logs"));
  const std::string& text = r.text();
  EXPECT_EQ(text.rfind(" \n  ElasticSearch(logs) output:\n", 0), 0u) << text;
  EXPECT_EQ(countLines(text, "  + OPTIONS(url=" + ok.URL() + "): OK"), 1) << text;
  EXPECT_EQ(countLines(text, "  x OPTIONS(url=" + broken.URL() + "): FAILED"), 1) << text;
  EXPECT_NE(text.find("    verify URL and Token " + broken.URL() + " (err = "), std::string::npos) << text;
  EXPECT_EQ(text.find("changeme"), std::string::npos) << text;
  EXPECT_EQ(r.errorCount(), 1);
  ASSERT_EQ(ok.Requests().size(), 1u);
  const HTTPRequest req = ok.Requests()[0];
  EXPECT_EQ(req.method, "OPTIONS");
  EXPECT_EQ(req.headers.at("accept"), "application/x-ndjson");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.headers.at("authorization"), "Basic ZWxhc3RpYzpjaGFuZ2VtZQ==");
}

// A proxy's error page of many short lines, one of which reads like a
// failed check.
std::string badGatewayPage() {
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<title>502 Bad Gateway</title>\n</head>\n<body>\n";
  for (int i = 0; i < 20; ++i) page += "<p>upstream " + std::to_string(i) + ": FAILED</p>\n";
  page += "  x OPTIONS(url=http://upstream): FAILED\n";
  for (int i = 0; i < 20; ++i) page += "<p>retry " + std::to_string(i) + "</p>\n";
  page += "</body>\n</html>\n";
  return page;
}

// The lines of the report from the block's opening on.
std::vector<std::string> reportLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(VerifyReportTest, ARefusedAnswersBodyIsCutAndIndentedAndCountsOnce) {
  struct Case {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
    // What the report shows of the body: whole, or cut with this note.
    std::string leftOut;
  };
  const std::string json401 = R"({"error":{"type":"security_exception","reason":"missing authentication credentials"},"status":401})";
  const std::string big(64 * 1024, 'a');
  const std::string page = badGatewayPage();
  const std::vector<Case> cases = {
      {"an HTML 502 page", 502, "text/html", page, ""},
      {"a JSON 401", 401, "application/json", json401, ""},
      {"a body of 64 KiB", 500, "text/plain", big, "[... 65024 more bytes]"},
      {"a body holding FAILED", 503, "text/plain", "backend: FAILED\n  x check: FAILED\nx: FAILED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHTTPServer srv([&c](const HTTPRequest&) {
      HTTPAnswer a;
      a.status = c.status;
      a.headers = {{"Content-Type", c.contentType}};
      a.body = c.body;
      return a;
    });
    verifyReport r(Load("[output.elasticsearch]\nhost = " + srv.URL() + "\ndataStream = logs\nqueueSize = 10\n"));
    r.verifyElasticSearch("", *r.conf->OutputElasticSearch);
    const std::string& text = r.text();
    EXPECT_EQ(r.errorCount(), 1) << text;
    const auto lines = reportLines(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], " ");
    EXPECT_EQ(lines[1], "  ElasticSearch output:");
    EXPECT_EQ(lines[2], "  x OPTIONS(url=" + srv.URL() + "): FAILED");
    EXPECT_TRUE(lines[3].starts_with("    verify URL and Token " + srv.URL() + " (err = request failed (status = " +
                                     std::to_string(c.status)))
        << lines[3];
    // Everything after the check line is a detail or its continuation.
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("    ")) << i << ": " << lines[i];
    EXPECT_LE(lines.size(), 20u) << text;
    if (c.leftOut.empty() && c.body.size() <= kReportBodyBytes) {
      // A short body is shown whole, each of its lines indented.
      std::string shown;
      for (size_t i = 4; i < lines.size(); ++i) shown += lines[i].substr(4) + "\n";
      EXPECT_EQ(shown, c.body + ")\n") << text;
    } else {
      EXPECT_LT(text.size(), 2 * kReportBodyBytes) << text;
      EXPECT_NE(text.find("[... "), std::string::npos) << text;
      if (!c.leftOut.empty()) {
        EXPECT_NE(text.find(std::string(kReportBodyBytes, 'a') + "\n    " + c.leftOut + ")\n"), std::string::npos)
            << text;
      }
    }
  }
}

TEST_F(VerifyReportTest, ASplunkOutputBehindAnErrorPageCountsEachFailedCheckOnce) {
  const std::string page = badGatewayPage();
  LoopbackHTTPServer proxy([&page](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 502;
    a.headers = {{"Content-Type", "text/html"}};
    a.body = page;
    return a;
  });
  const std::string u = proxy.URL() + "/services/collector";
  verifyReport r(Load("[output.splunk]\nurl = " + u + "\ntoken = 11111111-2222-3333-4444-555555555555\n" +
                      fileInput("a", "main")));
  r.verifySplunk("", *r.conf->OutputSplunk);
  const std::string& text = r.text();
  EXPECT_EQ(countLines(text, "  x OPTIONS(url=" + u + "): FAILED"), 1) << text;
  EXPECT_EQ(countLines(text, "  x POST(url=" + u + ", index=main): FAILED"), 1) << text;
  EXPECT_EQ(r.errorCount(), 2) << text;
  for (const auto& line : reportLines(text))
    EXPECT_TRUE(line == " " || line == "  Splunk output:" || line.starts_with("  x ") || line.starts_with("    "))
        << line;
}

TEST(BodyForReportTest, FirstBytesOnACharacterBoundaryAndFirstLines) {
  EXPECT_EQ(bodyForReport(""), "");
  EXPECT_EQ(bodyForReport("short"), "short");
  const std::string exact(kReportBodyBytes, 'b');
  EXPECT_EQ(bodyForReport(exact), exact);
  EXPECT_EQ(bodyForReport(exact + "cd"), exact + "\n[... 2 more bytes]");
  // "é" is two bytes; one that the cut would split is left out whole.
  const std::string accents = std::string(kReportBodyBytes - 1, 'e') + "\xC3\xA9" + "xyz";
  EXPECT_EQ(bodyForReport(accents), std::string(kReportBodyBytes - 1, 'e') + "\n[... 5 more bytes]");
  // A page of short lines shows its first ten.
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "l" + std::to_string(i % 10) + "\n";
  EXPECT_EQ(bodyForReport(lines), lines.substr(0, 29) + "\n[... 61 more bytes]");
  // Ten whole lines are the whole body.
  EXPECT_EQ(bodyForReport(lines.substr(0, 30)), lines.substr(0, 30));
}

// ---- General ---------------------------------------------------------------

TEST_F(VerifyReportTest, DataPathThatCannotBeWritten) {
  verifyReport r(Load(""));
  std::string asked;
  r.writableDir = [&](const std::string& dir) -> core::Result<void> {
    asked = dir;
    return core::Fail("access " + dir + ": permission denied");
  };
  r.verifyGeneral();
  const std::string data = fs::absolute(dir_.path() / "data").lexically_normal().string();
  EXPECT_EQ(asked, data);
  EXPECT_EQ(countLines(r.text(), "  x db: FAILED"), 1) << r.text();
  EXPECT_EQ(countLines(r.text(), "    " + data + "/db does not exist, and the daemon cannot create it: " + data +
                                     " is not writable (err = access " + data + ": permission denied)"),
            1)
      << r.text();
  EXPECT_EQ(countLines(r.text(), "    instanceID is empty"), 1) << r.text();
  EXPECT_EQ(r.errorCount(), 2);
}

// Another kind of file where the database belongs is named for what it is,
// never opened (a FIFO would hold the open).
TEST_F(VerifyReportTest, ADatabaseThatIsAFolderOrAFIFOIsNamedSo) {
  struct kindCase {
    const char* kind;
    std::function<int(const std::string&)> make;
  };
  const kindCase cases[] = {
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
  };
  for (const kindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path data = dir_.path() / "data";
    fs::remove_all(data / "db");
    fs::create_directories(data);
    ASSERT_EQ(c.make((data / "db").string()), 0);
    verifyReport r(Load(""));
    r.verifyGeneral();
    const std::string shown = fs::absolute(data).lexically_normal().string() + "/db";
    EXPECT_EQ(countLines(r.text(), "  x db: FAILED"), 1) << r.text();
    EXPECT_EQ(countLines(r.text(), "    " + shown + " is " + c.kind +
                                       ", not the state database file: the daemon does not start with it there; "
                                       "move it away and the daemon makes a new database (every file is then read "
                                       "from its start once)"),
              1)
        << r.text();
    EXPECT_EQ(r.text().find("disk I/O error"), std::string::npos) << r.text();
  }
}

TEST_F(VerifyReportTest, HeaderShowsTheFIPSStateOnlyInFIPSMode) {
  auto conf = Load("");
  for (bool fipsMode : {false, true}) {
    verifyReport r(conf);
    r.fipsState = [&] {
      internal::fips::State s;
      s.Enabled = fipsMode;
      s.Enforced = fipsMode;
      s.Version = fipsMode ? "3.0.9" : "";
      return s;
    };
    r.writeHeader();
    EXPECT_EQ(r.text().find("FIPS 140") != std::string::npos, fipsMode) << r.text();
    if (fipsMode) {
      EXPECT_NE(r.text().find("\nFIPS 140 enabled = true\nFIPS 140 enforced = true\nFIPS 140 version = 3.0.9\n\n"),
                std::string::npos)
          << r.text();
    }
    EXPECT_NE(r.text().find("\nEnvironment = linux\n"), std::string::npos) << r.text();
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
