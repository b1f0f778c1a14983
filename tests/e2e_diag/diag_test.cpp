// The diagnostics archive as an operator meets it: the real executable, a
// configuration in a temporary directory, SIGUSR1/SIGUSR2 from outside, the
// archive listed and extracted with tar.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e_diag/diag_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Canary secrets in the fields the dump must redact; added after start, so
// that the dump (which loads the files afresh) is what meets them.
constexpr std::string_view kCanaries = R"(
[general.kubernetes]
nodeName = n1
serviceURL = https://canaryk8suser:canaryk8spw@k8s:443/api

[general.docker]
url = tcp://canarydockeruser:canarydockerpw@d:2375

[output.splunk]
url = https://canaryuser:canarypw@h/p?k=canaryq1&k2=canaryq2#canaryfrag
token = canarytoken-0123456789-0123456789-ab
proxyBasicAuth = canaryproxybasic
proxyURL = http://canaryproxyuser:canaryproxypw@proxy:3128

[input.prometheus_auto]
authorization.team = Bearer canarypromauto

[input.script::s]
disabled = true
command = /bin/true
interval = 1m
arg.1 = --password=canaryarg
env.1 = API_TOKEN=canaryenv
)";

TEST(DiagArchiveTest, SignalsWriteTheArchiveIntoTheDataPath) {
  TempDir dir;
  int port = testsupport::FreePort();
  fs::path data = dir.path() / "data";
  fs::path conf = dir.path() / "conf";
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + data.string() +
                "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) + "\n");
  Process p({Binary(), "monitor", "--conf", conf.string()});
  ASSERT_TRUE(WaitReady(p, port)) << p.Out() << p.Err();
  std::ofstream(conf / "zz-canaries.conf") << kCanaries;
  std::ofstream(data / "crash.txt") << "previous crash trace\n";

  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitForOutput("created diag file", 60s)) << p.Out() << p.Err();
  auto found = Archives(data);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex("diag-[1-9][0-9]{18}\\.tar\\.gz")))
      << found[0];
  EXPECT_EQ(fs::status(found[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  std::string listing = testsupport::Shell("TZ=UTC tar tzvf '" + found[0].string() + "'");
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("-rw------- 0/0 ")) << line;
    EXPECT_NE(line.find(" 1970-01-01 00:00 "), std::string::npos) << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tasks.txt", "metrics.txt", "info.txt", "dns.txt", "conf.json",
                                             "crash.txt"}))
      << listing;

  fs::path out = dir.path() / "extracted";
  fs::create_directories(out);
  testsupport::Shell("tar xzf '" + found[0].string() + "' -C '" + out.string() + "'");
  EXPECT_EQ(testsupport::Shell("grep -rl canary '" + out.string() + "'"), "");
  std::ifstream confJSON(out / "conf.json");
  std::string c((std::istreambuf_iterator<char>(confJSON)), {});
  EXPECT_NE(c.find(R"("Token": "token-len-36")"), std::string::npos) << c;
  EXPECT_NE(c.find(R"("URL": "https://REDACTED:REDACTED@h/p?k=REDACTED\u0026k2=REDACTED#REDACTED")"),
            std::string::npos);
  EXPECT_NE(testsupport::Shell("grep -c 'user defined signal 1' <<'EOF'\n" + p.Out() + "\nEOF"), "0");

  std::ifstream infoFile(out / "info.txt");
  std::string info((std::istreambuf_iterator<char>(infoFile)), {});
  EXPECT_NE(info.find("\nQuorvandVersion = 26.10.1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nsqlite.version = 3.40.1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nbuild.build_type = "), std::string::npos) << info;
  EXPECT_NE(info.find("\ndep.sqlite = "), std::string::npos) << info;
  EXPECT_NE(info.find("\ninfo.quorvand_version = 26.10.1\n"), std::string::npos) << info;
  // The HTTP listener's descriptor: its socket inode from the daemon's own
  // table, and no connection after it.
  std::string inode = testsupport::Shell(fmt::format(
      "awk '$4 == \"0A\" && $2 ~ /:{:04X}$/ {{ print $10 }}' /proc/{}/net/tcp", port, p.pid()));
  ASSERT_FALSE(inode.empty());
  std::regex listener("\n- [0-9]+ -> socket:\\[" + inode + "\\] \\([0-9A-F]+/[0-9A-F]+\\)\n");
  EXPECT_TRUE(std::regex_search(info, listener)) << inode << "\n" << info;
  std::ifstream dnsFile(out / "dns.txt");
  std::string dns((std::istreambuf_iterator<char>(dnsFile)), {});
  EXPECT_TRUE(dns.starts_with("resolver = libc (")) << dns;
  EXPECT_NE(dns.find("\n== /etc/hosts ==\n"), std::string::npos) << dns;

  // A vanished data path: the ERROR line and no file.
  std::ofstream(conf / "zz-canaries.conf") << "[general]\ndataPath = " << (dir.path() / "gone").string() << "\n";
  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitForOutput("failed to create diag file " + (dir.path() / "gone").string(), 60s)) << p.Err();
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));

  // SIGUSR1 during a SIGUSR2 archive (45 s of CPU profile) is ignored; the
  // shutdown then cancels the archive and leaves no partial file.
  fs::remove(conf / "zz-canaries.conf");
  p.Signal(SIGUSR2);
  ASSERT_TRUE(p.WaitForOutput("Got signal: user defined signal 2", 60s)) << p.Err();
  ASSERT_TRUE(p.WaitForOutput("creating diag file " + data.string(), 60s)) << p.Err();
  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitForOutput("diag already in progress; ignoring this signal", 60s)) << p.Err();
  p.Signal(SIGTERM);
  auto st = p.Wait(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << p.Err();
  EXPECT_EQ(Archives(data).size(), 1u);
  for (auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with("diag-") && !e.path().string().ends_with(".tar.gz"))
        << e.path();
}

}}  // namespace
}  // namespace quorvand::e2e
