// The daemon's own ground as an unprivileged account or an auditor meets
// it: the data path it starts on, what its log file shows of the secrets it
// sent, and what it says of servers it does not verify. The real executable
// against loopback peers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An error page that echoes the request it answers, as some proxies and
// misconfigured collectors do: the request line and every header.
HTTPAnswer echo(const HTTPRequest& r) {
  HTTPAnswer a;
  a.status = 503;
  a.body = "<html>you sent: " + r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.headers) a.body += name + ": " + value + "\n";
  a.body += "</html>";
  return a;
}

constexpr const char* kToken = "00000000-TOKEN-SECRET-0000";
constexpr const char* kQueryValue = "QUERYSECRET789";
constexpr const char* kProxyUser = "proxyuser";
constexpr const char* kProxyPassword = "PROXYPASSWORD456";

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    fs::create_directories(dir_.path() / "logs");
  }
  // [general] and an [output.splunk] with `output` keys; a file input
  // over logs/.
  void configure(const std::string& output, const std::string& logLevel = "info") {
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = " + logLevel + "\ndataPath = " +
                   (dir_.path() / "data").string() + "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" +
                   std::to_string(port_) + "\n\n[output.splunk]\ntoken = " + kToken + "\nfrequency = 100ms\n" +
                   output + "\n[input.files::x]\npath = " + (dir_.path() / "logs").string() +
                   "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n");
  }
  std::vector<std::string> monitor(const fs::path& logFile) const {
    return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string(), "--log-file", logFile.string()};
  }
  bool waitForLog(const fs::path& log, const std::string& text) const {
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (ReadFile(log).find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  int port_ = 0;
};

// A collector, and a proxy on the way, whose error pages echo the request:
// the log (at the level that dumps bodies) holds no token, no credential
// and no query value of it, and the log file is the daemon's account's.
TEST_F(OwnFilesTest, SecretsEchoedByThePeerOrAProxyNeverReachTheLog) {
  struct row {
    const char* name;
    bool proxy;
  };
  for (const row& c : {row{"collector", false}, row{"proxy", true}}) {
    SCOPED_TRACE(c.name);
    LoopbackHTTPServer peer(echo);
    std::string output = "url = " + peer.URL() + "/services/collector/event/1.0?channelkey=" + kQueryValue + "\n";
    if (c.proxy) {
      // The collector's address is never reached: the proxy answers.
      output = "url = http://127.0.0.1:9/services/collector/event/1.0?channelkey=" + std::string(kQueryValue) +
               "\nproxyURL = http://" + kProxyUser + ":" + kProxyPassword + "@" + peer.HostPort() + "\n";
    }
    configure(output, "trace");
    const fs::path log = dir_.path() / (std::string(c.name) + ".log");
    dir_.Write("logs/a.log", "one line\n");
    Process p(monitor(log));
    ASSERT_TRUE(waitForLog(log, "failed to post a batch")) << ReadFile(log) << p.Out() << p.Err();
    ASSERT_TRUE(peer.WaitForRequests(2));
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(120s));
    const std::string text = ReadFile(log);
    // The peer did get the secrets, and echoed them.
    const HTTPRequest first = peer.Requests().front();
    EXPECT_EQ(first.headers.at("authorization"), std::string("Splunk ") + kToken);
    const std::string proxyCredential = base64(std::string(kProxyUser) + ":" + kProxyPassword);
    if (c.proxy) {
      EXPECT_EQ(first.headers.at("proxy-authorization"), "Basic " + proxyCredential);
    }
    EXPECT_NE(text.find("you sent: POST"), std::string::npos) << text;
    EXPECT_NE(text.find("REDACTED"), std::string::npos) << text;
    for (const std::string& secret : {std::string(kToken), std::string(kQueryValue), std::string(kProxyPassword),
                                     proxyCredential}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
    EXPECT_EQ(modeOf(log), 0600u);
  }
}

// insecure = true is said once at the start, naming the output and both
// checks that are off; verify says its checks were made without them.
TEST_F(OwnFilesTest, UnverifiedTLSIsSaid) {
  LoopbackHTTPServer hec([](const HTTPRequest&) {
    HTTPAnswer a;
    a.body = R"({"text":"Success","code":0})";
    a.headers = {{"Content-Type", "application/json"}};
    return a;
  });
  configure("url = " + hec.URL() + "/services/collector/event/1.0\ninsecure = true\n");
  const fs::path log = dir_.path() / "quorvand.log";
  {
    Process p(monitor(log));
    ASSERT_TRUE(waitForLog(log, "Build date")) << p.Err();
    std::string text;
    for (int i = 0; i < 6000 && text.find("[output.splunk] has insecure = true") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      text = ReadFile(log);
    }
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(120s));
    text = ReadFile(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("WARN[^\n]*\\[output\\.splunk\\] has insecure = true[^\n]*")))
        << text;
    const std::string line = m.str();
    EXPECT_NE(line.find("chain"), std::string::npos) << line;
    EXPECT_NE(line.find("host name"), std::string::npos) << line;
    size_t count = 0;
    for (size_t at = text.find("has insecure = true"); at != std::string::npos;
         at = text.find("has insecure = true", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << text;
  }

  auto r = testsupport::Run({Binary(), "verify", "--conf", (dir_.path() / "conf").string()},
                            {.env = {},
                             .unset_env = {"QUORVAND_LOG_LEVEL", "QUORVAND_CONF", "QUORVAND_ENVIRONMENT",
                                           "QUORVAND_ENV_OVERRIDE"},
                             .input = std::nullopt,
                             .timeout = 120s});
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("+ OPTIONS(url=" + hec.URL() + "/services/collector/event/1.0): answered WITHOUT certificate "
                      "verification"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("WITHOUT certificate verification (insecure = true"), std::string::npos) << said;
  EXPECT_EQ(said.find("verified: splunk url"), std::string::npos) << said;
  EXPECT_EQ(said.find("): OK"), std::string::npos) << said;
}

// A data path that another account controls is not started on; the
// daemon says which folder, whose it is, its mode and what to change.
TEST_F(OwnFilesTest, ADataPathOthersCanWriteIsRefusedAtStart) {
  configure("url = http://127.0.0.1:9\n");
  fs::create_directories(dir_.path() / "data");
  ASSERT_EQ(::chmod((dir_.path() / "data").c_str(), 0777), 0);
  auto r = testsupport::Run({Binary(), "monitor", "--conf", (dir_.path() / "conf").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorvand monitor: the data path " + (dir_.path() / "data").string() + " (owner "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("mode 0777) is writable by every account"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "db"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "lock"));
}

// The shipped configuration keeps its state where no other account can
// make the folder first: not below a folder that every account may write.
TEST(ShippedConfigurationTest, DataPathIsNotWhereAnotherAccountCanMakeItFirst) {
  const fs::path conf = fs::path(QUORVAND_SOURCE_DIR) / "conf" / "quorvand.conf";
  std::smatch m;
  const std::string text = ReadFile(conf);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\\ndataPath\\s*=\\s*(\\S+)"))) << text;
  const fs::path dataPath = m[1].str();
  EXPECT_TRUE(dataPath.is_absolute()) << dataPath;
  // Every folder above it, as far as they exist here, is writable by its
  // owner alone (a sticky /tmp lets any account make the folder first).
  for (fs::path p = dataPath.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p << " above the shipped data path " << dataPath;
      EXPECT_EQ(st.st_uid, 0u) << p;
    }
    if (p == p.root_path()) break;
  }
  EXPECT_NE(dataPath.string().rfind("/tmp/", 0), 0u) << dataPath;
  EXPECT_NE(dataPath.string().rfind("/var/tmp/", 0), 0u) << dataPath;
  EXPECT_NE(dataPath.string().rfind("/dev/shm/", 0), 0u) << dataPath;
}

}}  // namespace
}  // namespace quorvand::e2e
