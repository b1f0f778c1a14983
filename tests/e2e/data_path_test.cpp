// The daemon's data path as an operator who upgrades, restores or
// misnames it meets it: the real executable, its files checked on disk and
// what arrived at a loopback HTTP Event Collector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/damage.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::ReadFile;
namespace fs = std::filesystem;

constexpr const char* kToken = "00000000-0000-0000-0000-000000000154";

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs()); }
  fs::path logs() const { return daemon_.Dir() / "logs"; }
  fs::path data() const { return daemon_.DataPath(); }
  // The files input over logs/ into the collector.
  void configure(const std::string& general = {}) {
    daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) + "[input.files::app]\npath = " +
                      logs().string() + "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n",
                  {.logLevel = "info", .defaultOutput = "splunk", .extra = general});
  }
  void writeLines(const std::string& name, int from, int n) const {
    std::ofstream o(logs() / name, std::ios::app);
    for (int i = from; i < from + n; ++i) o << name << " line " << i << "\n";
  }
  // Waits until the daemon saved the whole of `name` as acknowledged.
  bool waitAcked(Process& p, const std::string& name, std::string* why) const {
    const auto size = static_cast<int64_t>(fs::file_size(logs() / name));
    return testsupport::WaitFor(
        p, [&] { return testsupport::AckedPos(data(), logs() / name, "splunk") == size; }, 60s, why);
  }

  // A configuration of the daemon alone, on the data path `path`.
  void configureDataPath(const std::string& path) const {
    fs::create_directories(daemon_.Dir() / "conf");
    std::ofstream(daemon_.Dir() / "conf" / "quorvand.conf")
        << "[general]\nenvironment = linux\nlogLevel = info\ndefaultOutput = devnull\ndataPath = " << path
        << "\nhttpServerBinding = 127.0.0.1:" << daemon_.Port() << "\n";
  }

  // The events of the files read (verify posts a test event of its own).
  int64_t lineEvents() const {
    int64_t n = 0;
    hec_.ForEachEvent([&](const testsupport::HECEvent& e) { n += e.Member("event").find(" line ") != std::string::npos; });
    return n;
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  testsupport::DaemonConfig daemon_;
};

// Two zeroed pages in the state database, as a lost flush leaves them. The
// first start sets the file aside with one ERROR and reads every file from
// its start once; the next start sends nothing again; verify reports the
// damage before the daemon mends it.
TEST_F(DataPathTest, ADamagedDatabaseMakesOneResendAndNoMore) {
  constexpr int kLines = 300;
  configure();
  writeLines("a.log", 0, kLines);
  writeLines("b.log", 0, kLines);
  std::string why;
  {
    Process p(daemon_.Monitor());
    ASSERT_TRUE(waitAcked(p, "a.log", &why)) << why;
    ASSERT_TRUE(waitAcked(p, "b.log", &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  ASSERT_EQ(lineEvents(), 2 * kLines);
  ASSERT_FALSE(fs::exists(data() / "db-wal"));  // checkpointed at the stop
  ASSERT_TRUE(testsupport::ZeroPages(data() / "db", 2, 2));

  auto verified = testsupport::Run({Binary(), "verify", "--conf", (daemon_.Dir() / "conf").string()});
  EXPECT_NE(verified.out.find("  x db: FAILED\n    " + (data() / "db").string() + " is damaged ("), std::string::npos)
      << verified.out;
  EXPECT_EQ(verified.out.find("  + db: OK"), std::string::npos) << verified.out;

  {
    Process p(daemon_.Monitor());
    ASSERT_TRUE(testsupport::WaitFor(p, [&] { return lineEvents() >= 4 * kLines; }, 60s, &why)) << why;
    ASSERT_TRUE(waitAcked(p, "a.log", &why)) << why;
    ASSERT_TRUE(waitAcked(p, "b.log", &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
    const std::string said = p.Out() + p.Err();
    EXPECT_EQ(count(said, "ERROR"), 1) << said;
    EXPECT_EQ(count(said, "the state database " + (data() / "db").string() + " is damaged and cannot answer"), 1)
        << said;
    EXPECT_EQ(count(said, "so every file is read from its start once"), 1) << said;
  }
  EXPECT_EQ(lineEvents(), 4 * kLines);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("db.damaged-") && !e.path().string().ends_with("-shm")) ++aside;
  EXPECT_EQ(aside, 1);

  // The third start finds a sound file: only the new line goes out.
  {
    Process p(daemon_.Monitor());
    writeLines("a.log", kLines, 1);
    ASSERT_TRUE(waitAcked(p, "a.log", &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
    EXPECT_EQ(count(p.Out() + p.Err(), "ERROR"), 0) << p.Out() << p.Err();
  }
  EXPECT_EQ(lineEvents(), 4 * kLines + 1);
}

// An older version left its folder 0755 and its files 0644, the previous
// crash file too: the start makes them the daemon's alone and says so once.
TEST_F(DataPathTest, AnOlderVersionsFolderIsMadeTheDaemonsAlone) {
  configure();
  fs::create_directory(data());
  for (const char* f : {"crash-previous.txt", "crash.txt", "lock"}) {
    std::ofstream(data() / f) << (std::string(f) == "crash-previous.txt" ? "old trace\n" : "");
    ASSERT_EQ(::chmod((data() / f).c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  Process p(daemon_.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return fs::exists(data() / "db"); }, 60s, &why)) << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  EXPECT_EQ(modeOf(data()), 0700u);
  for (const char* f : {"crash-previous.txt", "crash.txt", "lock", "db"}) EXPECT_EQ(modeOf(data() / f), 0600u) << f;
  const std::string said = p.Out() + p.Err();
  EXPECT_EQ(count(said, "the data path " + data().string() + " was left readable by other accounts"), 1) << said;
  EXPECT_EQ(count(said, "the folder is now 0700 (was 0755) and its files are now 0600 (crash-previous.txt, "
                        "crash.txt, lock)"),
            1)
      << said;
  EXPECT_EQ(ReadFile(data() / "crash-previous.txt"), "old trace\n");
}

// "dataPath = …/link/": the trailing slash does not lead through the link.
// The start is refused as for the link itself, and nothing is made in the
// folder it leads to.
TEST_F(DataPathTest, ATrailingSlashOnALinkIsRefusedAndNothingIsMadeWhereItLeads) {
  const fs::path real = daemon_.Dir() / "real";
  fs::create_directory(real);
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  fs::create_directory_symlink(real, daemon_.Dir() / "link");
  for (const std::string suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    const std::string path = (daemon_.Dir() / "link").string() + suffix;
    configureDataPath(path);
    auto r = testsupport::Run(daemon_.Monitor());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the data path " + path + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(real));
  }
}

// An account other than root meets the shipped data path: the error says
// what to set.
TEST_F(DataPathTest, AnAccountThatCannotReachTheDataPathIsToldWhatToSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the daemon as a second account (uid 65534)";
  const fs::path closed = daemon_.Dir() / "root-only";
  fs::create_directory(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  const std::string path = (closed / "data").string();
  configureDataPath(path);
  // The account reads the configuration.
  for (const fs::path& p : {daemon_.Dir(), daemon_.Dir() / "conf"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((daemon_.Dir() / "conf" / "quorvand.conf").c_str(), 0644), 0);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& a : daemon_.Monitor()) argv.push_back(a);
  auto r = testsupport::Run(argv);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("could not access data path. mkdir " + path + ": permission denied. quorvand keeps its state "
                       "in the folder [general] dataPath names; an account other than root sets it to a folder of "
                       "its own in its configuration"),
            std::string::npos)
      << r.err;
}

// The daemon in a mount namespace of its own whose `setup` (shell lines run
// as root there before the daemon) changes what it finds; its status and
// output. Not run (ran false) where a mount namespace cannot be made.
struct namespacedRun {
  bool ran = false;
  int status = -1;
  std::string out;
};
namespacedRun runInMountNamespace(const testsupport::DaemonConfig& d, const std::string& setup) {
  namespacedRun r;
  auto probe =
      testsupport::Run({"/usr/bin/unshare", "-m", "--propagation", "private", "true"}, testsupport::WithTimeout(30s));
  if (probe.status != 0) return r;
  std::string cmd = setup + "\nexec";
  for (const auto& a : d.Monitor()) cmd += " '" + a + "'";
  auto run = testsupport::Run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", cmd},
                              testsupport::WithTimeout(60s));
  r.ran = true;
  r.status = run.status;
  r.out = run.out + run.err;
  return r;
}

// A data path on a file system with no room left: the start ends saying so,
// with the path, not "disk I/O error" alone.
TEST_F(DataPathTest, AFullDataPathIsSaidToBeFull) {
  configure();
  fs::create_directories(data());
  const std::string dataPath = data().string();
  // Full but for 8 KiB: the lock and pid files still fit, the database not.
  auto r = runInMountNamespace(daemon_, "set -e\nmount -t tmpfs -o size=256k,mode=0700 quorvand-full '" + dataPath +
                                            "'\ndd if=/dev/zero of='" + dataPath +
                                            "/filler' bs=4k 2>/dev/null || true\ntruncate -s -8k '" + dataPath +
                                            "/filler'");
  if (!r.ran) GTEST_SKIP() << "no mount namespace here (root is needed)";
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("the file system of the data path " + dataPath + " is full ("), std::string::npos) << r.out;
}

// A /proc that is not the daemon's own (here: none at all, as a container
// given another PID namespace's /proc finds none of its processes there):
// the start says that the database is reached through /proc, not only
// "unable to open database file".
TEST_F(DataPathTest, AProcOfAnotherNamespaceIsNamedWhenTheDatabaseCannotBeOpened) {
  configure();
  fs::create_directories(data());
  auto r = runInMountNamespace(daemon_, "set -e\nmount -t tmpfs quorvand-noproc /proc");
  if (!r.ran) GTEST_SKIP() << "no mount namespace here (root is needed)";
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the /proc mounted here is not this process's own"), std::string::npos) << r.out;
}

}}  // namespace
}  // namespace quorvand::e2e
