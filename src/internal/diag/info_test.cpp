#include "internal/diag/info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "core/health/health.h"
#include "core/syserr.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::internal::diag {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class InfoReportTest : public ::testing::Test {
 protected:
  core::health::Registry health_;
};

TEST_F(InfoReportTest, StillStartingShowsNoTagsButDescriptors) {
  DaemonFacts f;
  f.InstanceID = "id-1";
  f.InfoTags = {{"cpu_count", "4"}};
  f.DockerVersionReport = [](const core::Context&) { return std::vector<std::string>{"api_version.used = 1.44"}; };
  std::string r = InfoReport(f, health_, {});
  EXPECT_TRUE(r.starts_with("health.evaluatedAt = ")) << r;
  EXPECT_TRUE(has(r, "\ninfo = (not read: quorvand is still starting)\n")) << r;
  EXPECT_FALSE(has(r, "info.cpu_count")) << r;
  EXPECT_FALSE(has(r, "docker.")) << r;
  EXPECT_TRUE(has(r, "\nInstanceID = id-1\n")) << r;
  EXPECT_TRUE(has(r, "\nQuorvandVersion = 26.10.1\n")) << r;
  EXPECT_TRUE(has(r, "\nsqlite.version = 3.")) << r;
  EXPECT_TRUE(has(r, "\nbuild.build_type = ")) << r;
  EXPECT_TRUE(has(r, "\ndep.sqlite = 3.")) << r;
  EXPECT_TRUE(has(r, "\nfips140.enabled = ")) << r;
  EXPECT_TRUE(has(r, "\nAddon = false\n")) << r;
  EXPECT_TRUE(has(r, "\n/proc/" + std::to_string(::getpid()) + "/fd:\n- 0 -> ")) << r;
  // The order of the rows.
  std::vector<std::string> order = {"NumCPU = ",          "mem.Sys = ",         "mem.PauseTotalNs = ",
                                    "NumTasks = ",        "NumNativeCalls = ",  "Version = ",
                                    "QuorvandVersion = ", "QuorvandCommit = ",  "MaxProcs = ",
                                    "MemoryLimit = ",     "build.",             "dep.",
                                    "InstanceID = ",      "CreatedAt = ",       "Addon = ",
                                    "sqlite.version = ",  "fips140.enabled = ", "fips140.enforced = ",
                                    "fips140.version = ", "info = ",            "/fd:\n"};
  size_t at = 0;
  for (const auto& label : order) {
    size_t p = r.find(label, at);
    ASSERT_NE(p, std::string::npos) << label << " after " << at << "\n" << r;
    at = p;
  }
}

TEST_F(InfoReportTest, InitializedShowsTagsAndEngineReport) {
  DaemonFacts f;
  f.Initialized = true;
  f.Addon = true;
  f.InfoTags = {{"cpu_count", "4"}, {"environment", "linux"}};
  f.DockerVersionReport = [](const core::Context& ctx) {
    EXPECT_TRUE(ctx.Deadline().has_value());
    return std::vector<std::string>{"api_version.used = 1.44", "daemon.os = linux/amd64"};
  };
  std::string r = InfoReport(f, health_, {});
  EXPECT_TRUE(has(r, "\ninfo.cpu_count = 4\ninfo.environment = linux\n")) << r;
  EXPECT_TRUE(has(r, "\ndocker.api_version.used = 1.44\ndocker.daemon.os = linux/amd64\n")) << r;
  EXPECT_FALSE(has(r, "info = ")) << r;
  EXPECT_TRUE(has(r, "\nAddon = true\n")) << r;
}

// A connected TCP socket shows its connection; the listening one does not.
TEST_F(InfoReportTest, ConnectedSocketShowsItsConnection) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(afd, 0);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(cfd, reinterpret_cast<sockaddr*>(&local), &len);
  const int server = ntohs(a.sin_port), client = ntohs(local.sin_port);

  std::string r = InfoReport(DaemonFacts{}, health_, {});
  std::regex clientLine("\n- " + std::to_string(cfd) + " -> socket:\\[[0-9]+\\] \\([0-9A-F]+/[0-9A-F]+\\) -> 127.0.0.1:" +
                        std::to_string(client) + " -> 127.0.0.1:" + std::to_string(server) + " \\(ESTABLISHED\\)\n");
  EXPECT_TRUE(std::regex_search(r, clientLine)) << r;
  std::regex listenLine("\n- " + std::to_string(lfd) + " -> socket:\\[[0-9]+\\] \\([0-9A-F]+/[0-9A-F]+\\)\n");
  EXPECT_TRUE(std::regex_search(r, listenLine)) << r;
  ::close(afd);
  ::close(cfd);
  ::close(lfd);
}

// A fixture descriptor directory: links to files, and one plain file.
class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "fd");
    for (auto n : {"1", "10", "2", "3"}) fs::create_symlink(dir_.path() / ("target" + std::string(n)), fd(n));
    for (auto n : {"1", "10", "2", "3"}) dir_.Write("target" + std::string(n), "x");
    dir_.Write("fd/plain", "");
  }
  fs::path fd(const std::string& n) const { return dir_.path() / "fd" / n; }
  TempDir dir_;
};

// A stat that hangs is given up after the budget; every later one is not
// tried; one warning.
TEST_F(DescriptorTest, HungStatTimesOutOnceAndLaterOnesAreNotStated) {
  testsupport::LogCapture cap;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  DescriptorOptions o;
  // Long enough for a stat that answers to start on a busy machine: each
  // runs on a thread of its own.
  o.StatTimeout = std::chrono::seconds(1);
  std::string hang = fd("10").string();
  o.Stat = [hang, released, &calls](const std::string& p) -> core::Result<struct stat> {
    ++calls;
    if (p == hang) released.wait();
    struct stat st {};
    st.st_dev = 0x801;
    st.st_ino = 0xabc;
    return st;
  };
  std::string r = writeDescriptors((dir_.path() / "fd").string(), {}, o);
  release.set_value();
  std::string t = (dir_.path() / "target").string();
  EXPECT_EQ(r, "- 1 -> " + t + "1 (801/ABC)\n" +  //
                   "- 10 -> " + t + "10 (stat timed out)\n" +
                   "- 2 -> " + t + "2 (not stated: an earlier stat timed out)\n" +
                   "- 3 -> " + t + "3 (not stated: an earlier stat timed out)\n" +  //
                   "- plain -> \n");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cap.Count("did not answer in 1s; the descriptors after it are listed without their device and inode"), 1);
}

TEST_F(DescriptorTest, ClosedAndFailingDescriptors) {
  testsupport::LogCapture cap;
  descriptorStat ds(
      [this](const std::string& p) -> core::Result<struct stat> {
        if (p == fd("2").string()) return core::Fail(core::SysError("stat", p, ENOENT));
        return core::Fail(core::SysError("stat", p, EIO));
      },
      std::chrono::seconds(2));
  std::string dir = (dir_.path() / "fd").string();
  // Gone between the listing and its description.
  EXPECT_EQ(describeDescriptor(dir, "99", {}, ds), "(closed)");
  EXPECT_EQ(describeDescriptor(dir, "2", {}, ds), "(closed)");
  EXPECT_EQ(describeDescriptor(dir, "3", {}, ds),
            (dir_.path() / "target3").string() + " (stat " + fd("3").string() + ": input/output error)");
  EXPECT_EQ(cap.Count("WARN", "failed to get file info. stat " + fd("3").string() + ": input/output error"), 1);
  EXPECT_EQ(describeDescriptor(dir, "plain", {}, ds), "");
}

TEST_F(DescriptorTest, UnlistableDirectoryIsOneLine) {
  std::string r = writeDescriptors((dir_.path() / "missing").string(), {}, {});
  EXPECT_EQ(r, "- failed to read open " + (dir_.path() / "missing").string() + ": no such file or directory\n");
}

TEST(SocketTablesTest, SearchFindsConnectionsByInode) {
  namespace nst = pipeline::input::system::netsockettable;
  SocketTables tables;
  nst::Table t;
  nst::Record conn{"10.0.0.1", 40000, "10.0.0.2", 443, "ESTABLISHED", 77};
  t.Groups[conn] = nst::TableGroup{40000, 40000, 443, 443, 1, 77};
  t.Listen[nst::Record{"0.0.0.0", 80, "", 0, "", 0}] = nst::Record{"0.0.0.0", 80, "0.0.0.0", 0, "LISTEN", 78};
  tables["tcp"] = t;
  EXPECT_EQ(searchInSocketTables(tables, 77), "10.0.0.1:40000 -> 10.0.0.2:443 (ESTABLISHED)");
  EXPECT_EQ(searchInSocketTables(tables, 78), "");
  EXPECT_EQ(searchInSocketTables(tables, 79), "");
}

class DNSReportTest : public ::testing::Test {
 protected:
  netdns::Inputs Inputs(std::map<std::string, std::string> env) {
    netdns::Inputs in;
    in.Getenv = [env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    in.ResolvConf = (dir_.path() / "resolv.conf").string();
    in.NSSwitch = (dir_.path() / "nsswitch.conf").string();
    return in;
  }
  TempDir dir_;
};

TEST_F(DNSReportTest, VariablesAndFileHeads) {
  std::string big(kResolverFileLimit + 10, 'a');
  auto bigPath = dir_.Write("big", big);
  auto exact = dir_.Write("exact", std::string(kResolverFileLimit - 1, 'b') + "\n");
  auto noNL = dir_.Write("nonl", "nameserver 10.0.0.1");
  auto empty = dir_.Write("empty", "");
  std::string missing = (dir_.path() / "missing").string();
  std::string r = DNSReport(Inputs({{"LOCALDOMAIN", ""}, {"RES_OPTIONS", "ndots:2"}}),
                            {bigPath.string(), exact.string(), noNL.string(), empty.string(), missing});
  std::string want = "resolver = libc (the build forces the C library's resolver: it has no resolver of its own, names "
                     "go through getaddrinfo)\n"
                     "LOCALDOMAIN = \nRES_OPTIONS = ndots:2\n"
                     "\n== " + bigPath.string() + " ==\n" + std::string(kResolverFileLimit, 'a') +
                     "\n(truncated at 1048576 bytes)\n"
                     "\n== " + exact.string() + " ==\n" + std::string(kResolverFileLimit - 1, 'b') + "\n" +
                     "\n== " + noNL.string() + " ==\nnameserver 10.0.0.1\n"
                     "\n== " + empty.string() + " ==\n"
                     "\n== " + missing + " ==\n(not read: open " + missing + ": no such file or directory)\n";
  EXPECT_EQ(r, want);
}

TEST_F(DNSReportTest, DefaultFilesAreTheResolverFiles) {
  std::string r = DNSReport(Inputs({}));
  EXPECT_TRUE(has(r, "\n== /etc/resolv.conf ==\n")) << r;
  EXPECT_TRUE(has(r, "\n== /etc/nsswitch.conf ==\n")) << r;
  EXPECT_TRUE(has(r, "\n== /etc/hosts ==\n")) << r;
  EXPECT_FALSE(has(r, "LOCALDOMAIN")) << r;
}

}}  // namespace
}  // namespace quorvand::internal::diag
