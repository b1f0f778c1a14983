// The daemon over a data path whose disk stops answering: its state
// database on a FUSE file system (tests/support/fuse_server.h) whose
// write(), fsync() and truncate() hang on the test's word, as a dead
// network mount's do. The files are read on and delivered (into devnull
// and into a loopback HEC collector), the stop ends by its bound with the
// cut-short status, and a second signal ends it at once. So are a
// container's rotated and compressed generations (Kubernetes mode against
// a loopback API server) and the host journal, into the collector. Skipped
// where FUSE cannot be mounted here.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <zlib.h>

#include "pipeline/input/journald/journal_testutil.h"
#include "tests/e2e_kubernetes/kube_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/fuse_server.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::e2e_files {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

void appendLines(const fs::path& p, const std::string& tag, int n) {
  std::ofstream o(p, std::ios::app);
  for (int i = 0; i < n; ++i) o << tag << " line " << i << "\n";
}

int64_t metric(int port, const std::string& name) {
  const double v = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), name);
  return static_cast<int64_t>(v);
}

class HungDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(backing());
    auto mounted = tests::FuseServer::Mount(dir_.path() / "mnt", {.backing = backing()});
    if (!mounted) GTEST_SKIP() << "no FUSE here: " << mounted.error();
    fuse_ = std::move(*mounted);
    fs::create_directories(logs());
    fs::create_directories(fuse_->Point() / "data");
    fs::permissions(fuse_->Point() / "data", fs::perms::owner_all);
    port_ = testsupport::FreePort();
  }
  void TearDown() override {
    // Held writes fail, so that the daemon (killed if still running) ends
    // before the mount goes.
    if (fuse_) fuse_->FailWrites();
    daemon_.reset();
    fuse_.reset();
  }
  fs::path backing() const { return dir_.path() / "backing"; }
  fs::path logs() const { return dir_.path() / "logs"; }
  // Into devnull, or into the loopback HEC collector when `hec` is given.
  void start(const std::string& general, const testsupport::HECCollector* hec = nullptr) {
    startWith("linux", general,
              "[input.files::app]\npath = " + logs().string() +
                  "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n",
              hec);
  }
  // The daemon in `environment`, its [general] section with the keys of
  // `general`, then `sections` and the output.
  void startWith(const std::string& environment, const std::string& general, const std::string& sections,
                 const testsupport::HECCollector* hec) {
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = " + environment + "\nlogLevel = info\ndataPath = " +
                   (fuse_->Point() / "data").string() + "\ndefaultOutput = " + (hec ? "splunk" : "devnull") +
                   "\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n" + general + "\n" + sections + "\n" +
                   (hec ? testsupport::SplunkOutputSection(hec->URL(), hec->Token()) : std::string()));
    daemon_ = std::make_unique<Process>(std::vector<std::string>{testsupport::Binary(), "monitor", "--environment",
                                                                 environment, "--conf",
                                                                 (dir_.path() / "conf").string()});
  }
  // Waits until the daemon has read `bytes` in all.
  bool readTo(int64_t bytes, std::chrono::seconds bound, std::string* why) {
    return testsupport::WaitFor(*daemon_, [&] { return metric(port_, "file_input_read_bytes") >= bytes; }, bound,
                                why);
  }
  int64_t sizes() const {
    return static_cast<int64_t>(fs::file_size(logs() / "a.log") + fs::file_size(logs() / "b.log"));
  }
  // Waits until the daemon has ended as far as a process can while the
  // file system holds one of its writes (no signal ends the thread that
  // sent it, so the process is collected only once the write returns): its
  // other threads are gone and it waits to be collected. Then lets the
  // write go and collects it: its exit status.
  std::optional<int> endedWhileHeld(std::chrono::seconds bound, bool* ended) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!testsupport::MainThreadEnded(daemon_->pid()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    *ended = testsupport::MainThreadEnded(daemon_->pid());
    fuse_->FailWrites();
    return daemon_->Wait(30s);
  }
  // A second SIGTERM, a while after the first, which did not end the stop.
  void signalAgain() {
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(daemon_->Wait(0ms)) << "ended before the second signal\n" << daemon_->Out() << daemon_->Err();
    daemon_->Signal(SIGTERM);
  }
  // The stop ended within `bound` while a write hangs, cut short; `what`
  // says otherwise.
  void expectCutShort(std::chrono::seconds bound, const char* what) {
    bool ended = false;
    auto status = endedWhileHeld(bound, &ended);
    EXPECT_TRUE(ended) << what << "\n" << daemon_->Out() << daemon_->Err();
    ASSERT_TRUE(status) << daemon_->Out() << daemon_->Err();
    EXPECT_EQ(*status, testsupport::kStopCutShortStatus) << daemon_->Out() << daemon_->Err();
  }
  // Writes hang from now on: one save of each file is left hanging, and
  // lines keep coming to both files, each round a write interval apart.
  // Then waits until the file system holds a write of the daemon's.
  void hangAndWrite(int rounds) {
    fuse_->HoldWrites();
    for (int i = 0; i < rounds; ++i) {
      appendLines(logs() / "a.log", "a" + std::to_string(i), 50);
      appendLines(logs() / "b.log", "b" + std::to_string(i), 50);
      std::this_thread::sleep_for(1200ms);
    }
    ASSERT_NO_FATAL_FAILURE(waitHeld());
  }
  // Waits until the file system holds a write of the daemon's.
  void waitHeld() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fuse_->HeldWrites() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(fuse_->HeldWrites(), 0) << "no save of the daemon's reached the disk\n"
                                      << daemon_->Out() << daemon_->Err();
  }

  TempDir dir_;
  std::unique_ptr<tests::FuseServer> fuse_;
  std::unique_ptr<Process> daemon_;
  int port_ = 0;
};

// The outputs the hung disk is tried with: devnull acknowledges within
// the read, an HTTP output from its completer, once the collector answered.
enum class Output { kDevnull, kHTTP };

class HungDiskOutputTest : public HungDiskTest, public ::testing::WithParamInterface<Output> {
 protected:
  bool http() const { return GetParam() == Output::kHTTP; }
  const char* outputName() const { return http() ? "splunk" : "devnull"; }
  void start(const std::string& general) { HungDiskTest::start(general, http() ? &hec_ : nullptr); }
  // Waits until `lines` lines of `bytes` in all are delivered: counted at
  // the collector, or (devnull) read.
  bool delivered(int64_t lines, int64_t bytes, std::chrono::seconds bound, std::string* why) {
    if (!http()) return readTo(bytes, bound, why);
    if (hec_.WaitForEvents(lines, bound)) return true;
    *why = std::to_string(hec_.EventCount()) + " of " + std::to_string(lines) + " lines delivered\n" +
           daemon_->Out() + daemon_->Err();
    return false;
  }

  // Starts the daemon over a.log and b.log of 10 lines each, and waits
  // until they are delivered and their first saves written.
  void startDelivered(const std::string& general) {
    appendLines(logs() / "a.log", "a", 10);
    appendLines(logs() / "b.log", "b", 10);
    start(general);
    std::string why;
    ASSERT_TRUE(delivered(20, sizes(), 60s, &why)) << why;
    std::this_thread::sleep_for(1500ms);  // the first saves are written
  }
  // SIGTERM: the stop ends by its bound (the deadline, 2 s, and the grace,
  // 2 s; generous for a loaded machine), cut short, while a write hangs.
  void expectStopEndsByItsBound() {
    daemon_->Signal(SIGTERM);
    bool ended = false;
    auto status = endedWhileHeld(30s, &ended);
    EXPECT_TRUE(ended) << "the stop did not end while a write hung\n" << daemon_->Out() << daemon_->Err();
    ASSERT_TRUE(status) << daemon_->Out() << daemon_->Err();
    EXPECT_EQ(*status, testsupport::kStopCutShortStatus) << daemon_->Out() << daemon_->Err();
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.count_only = true}};
};

INSTANTIATE_TEST_SUITE_P(Outputs, HungDiskOutputTest, ::testing::Values(Output::kDevnull, Output::kHTTP),
                         [](const auto& info) { return info.param == Output::kHTTP ? "HTTP" : "Devnull"; });

// The deadline ends the stop, and nothing past what was delivered is ever
// saved. Lines written while the save hangs are delivered.
TEST_P(HungDiskOutputTest, FilesAreReadOnAndTheStopEndsByItsBoundWhileAWriteHangs) {
  ASSERT_NO_FATAL_FAILURE(startDelivered("shutdownTimeout = 2s\n"));
  ASSERT_NO_FATAL_FAILURE(hangAndWrite(3));
  // Every file was read to its end and delivered although their saves hang.
  std::string why;
  EXPECT_TRUE(delivered(20 + 3 * 100, sizes(), 30s, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(expectStopEndsByItsBound());

  // Once the disk answers again: the saved positions lie within the files.
  daemon_.reset();
  for (const char* f : {"a.log", "b.log"}) {
    const int64_t saved = testsupport::AckedPos(backing() / "data", logs() / f, outputName());
    EXPECT_LE(saved, static_cast<int64_t>(fs::file_size(logs() / f))) << f;
    EXPECT_GT(saved, 0) << f;
  }
}

// A file first found while a save hangs: its position is looked up and
// its first row written without waiting for the disk, so its lines are
// delivered during the hang.
TEST_P(HungDiskOutputTest, AFileFirstFoundWhileAWriteHangsIsReadAndDelivered) {
  ASSERT_NO_FATAL_FAILURE(startDelivered("shutdownTimeout = 2s\n"));
  ASSERT_NO_FATAL_FAILURE(hangAndWrite(1));
  appendLines(logs() / "c.log", "c", 50);
  const int64_t all = sizes() + static_cast<int64_t>(fs::file_size(logs() / "c.log"));
  std::string why;
  EXPECT_TRUE(delivered(20 + 100 + 50, all, 30s, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(expectStopEndsByItsBound());
}

TEST_P(HungDiskOutputTest, ASecondSignalEndsTheStopAtOnceWhileAWriteHangs) {
  ASSERT_NO_FATAL_FAILURE(startDelivered("shutdownTimeout = 120s\n"));
  ASSERT_NO_FATAL_FAILURE(hangAndWrite(2));
  std::string why;
  EXPECT_TRUE(delivered(20 + 2 * 100, sizes(), 30s, &why)) << why;
  daemon_->Signal(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(signalAgain());
  // Far within the 120 s deadline.
  ASSERT_NO_FATAL_FAILURE(expectCutShort(20s, "the second signal did not end the stop while a write hung"));
}

// ---- other inputs over the hung disk ------------------------------------------------

// The sources tried besides the file input, each into the HEC collector:
// a container's log with a compressed, a rotated and the live generation
// (read by the rotated-generations input of Kubernetes mode), and the host
// journal. `secondSignal`: the stop is ended by a second SIGTERM, far
// within its deadline, rather than by its bound.
// kRotating: as kRotated, and the runtime rotates during the hang (the
// rotated generation compressed, the live file moved aside, a new one).
enum class Source { kRotated, kRotating, kJournal };

struct sourceCase {
  const char* name;
  Source source;
  bool secondSignal;
  friend void PrintTo(const sourceCase& c, std::ostream* os) { *os << c.name; }
};

// An RFC 3339 time `ahead` of now, with nanoseconds, as CRI lines begin.
std::string criTime(std::chrono::seconds ahead) {
  const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000001Z", &utc);
  return buf;
}

// Lines "<tag>-<i>" for i in [from, to), as CRI lines on stdout stamped `at`.
std::string criLines(const std::string& at, const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i < to; i++) out += at + " stdout F " + tag + "-" + std::to_string(i) + "\n";
  return out;
}

void appendTo(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::app);
  o << content;
}

void writeGzip(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  gzFile g = gzopen(p.c_str(), "wb");
  ASSERT_NE(g, nullptr) << p;
  ASSERT_EQ(gzwrite(g, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
  ASSERT_EQ(gzclose(g), Z_OK);
}

uint64_t nowUsec() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// `n` host journal entries from `t0`, a microsecond apart, "<tag> <i>".
std::vector<pipeline::input::journald::testutil::TestEntry> journalEntries(uint64_t t0, const std::string& tag, int n) {
  std::vector<pipeline::input::journald::testutil::TestEntry> out;
  for (int i = 0; i < n; i++)
    out.push_back({t0 + static_cast<uint64_t>(i), t0 + static_cast<uint64_t>(i),
                   {{"MESSAGE", tag + " " + std::to_string(i)}, {"PRIORITY", "6"}}});
  return out;
}

class HungDiskSourceTest : public HungDiskTest, public ::testing::WithParamInterface<sourceCase> {
 protected:
  // Writes what is there before the daemon starts and starts it: how many
  // lines it holds.
  int prepareAndStart(const std::string& general) {
    if (GetParam().source == Source::kJournal) {
      fs::create_directories(journal());
      journalAt_ = nowUsec() - 60'000'000;
      pipeline::input::journald::testutil::WriteJournal(journal() / "a.journal", journalEntries(journalAt_, "before", 100));
      // Positions written at most every 250 ms, so that one of those
      // written during the hang reaches the disk.
      startWith("linux", general + "fileInputAckWriteInterval = 250ms\n",
                "[input.journald]\npath = " + journal().string() + "\ntype = journal\nspawnExternalProcess = false\n",
                &hec_);
      return 100;
    }
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.Apply(e2e_kubernetes::kNode1);
    api_.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})");
    api_.Apply(e2e_kubernetes::VolumePod(
        "web-0", "containerd://c1",
        {{"kubernetes.io/config.hash", "hash1"}, {"kubernetes.io/config.mirror", "hash1"}}));
    const fs::path token = dir_.Write("token", api_.Token());
    fs::create_directories(dir_.path() / "containers");
    fs::create_directories(dir_.path() / "containerd");
    // The oldest generation compressed, begun after the daemon's first
    // start (so it is read from its copy), a rotated one and the live file.
    const std::string at = criTime(1h);
    writeGzip(container() / "0.log.20261213-090000.gz", criLines(at, "gz", 0, 50));
    appendTo(container() / "0.log.20261213-100000", criLines(at, "rot", 0, 50));
    appendTo(container() / "0.log", criLines(at, "live", 0, 50));
    startWith("kubernetes", general,
              "[general.kubernetes]\nserviceURL = " + api_.URL() + "\ntokenPath = " + token.string() +
                  "\ncertPath = " + api_.CAFile() + "\nnodeName = node-1\ntimeout = 10s\n\n[general.containerd]\n"
                  "runtimePath = " + (dir_.path() / "containerd").string() + "\n\n[input.files]\ncriOPath = " +
                  (dir_.path() / "pods").string() + "\npath = " + (dir_.path() / "containers").string() +
                  "\npollingInterval = 50ms\n",
              &hec_);
    return 150;
  }
  // Writes more while the disk hangs: how many lines.
  int writeDuringHang() {
    // Two rounds, a while apart: the first one's save hangs, the second
    // one's acknowledgements come while it does.
    int n = 0;
    for (int i = 0; i < 2; ++i, n += 50) {
      if (GetParam().source == Source::kJournal) {
        pipeline::input::journald::testutil::WriteJournal(
            journal() / ("during" + std::to_string(i) + ".journal"),
            journalEntries(journalAt_ + 1'000'000 * static_cast<uint64_t>(i + 1), "during", 50));
      } else if (i == 1 && GetParam().source == Source::kRotating) {
        writeGzip(container() / "0.log.20261213-100000.gz.part",
                  testsupport::ReadFile(container() / "0.log.20261213-100000"));
        fs::rename(container() / "0.log.20261213-100000.gz.part", container() / "0.log.20261213-100000.gz");
        fs::remove(container() / "0.log.20261213-100000");
        fs::rename(container() / "0.log", container() / "0.log.20261213-110000");
        appendTo(container() / "0.log", criLines(criTime(1h), "live", 50 + n, 100 + n));
      } else {
        appendTo(container() / "0.log", criLines(criTime(1h), "live", 50 + n, 100 + n));
      }
      std::this_thread::sleep_for(1200ms);
    }
    return n;
  }
  bool delivered(int lines, std::chrono::seconds bound, std::string* why) {
    if (hec_.WaitForEvents(lines, bound)) return true;
    *why = std::to_string(hec_.EventCount()) + " of " + std::to_string(lines) + " lines delivered\n" +
           daemon_->Out() + daemon_->Err();
    return false;
  }
  fs::path journal() const { return dir_.path() / "journal"; }
  fs::path container() const { return dir_.path() / "pods" / "shop_web-0_hash1" / "app"; }

  testsupport::kubeapi::FakeAPIServer api_;
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.count_only = true}};
  uint64_t journalAt_ = 0;
};

INSTANTIATE_TEST_SUITE_P(
    Sources, HungDiskSourceTest,
    ::testing::Values(sourceCase{"Rotated", Source::kRotated, false}, sourceCase{"RotatedSecondSignal", Source::kRotated, true},
                      sourceCase{"Rotating", Source::kRotating, false},
                      sourceCase{"Journal", Source::kJournal, false},
                      sourceCase{"JournalSecondSignal", Source::kJournal, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What is there and what comes while a save hangs is delivered; the stop
// ends by its bound (2 s and the grace), or at once at a second signal
// when its deadline is far.
TEST_P(HungDiskSourceTest, ReadsOnAndTheStopEndsWhileAWriteHangs) {
  const bool second = GetParam().secondSignal;
  const int before = prepareAndStart(second ? "shutdownTimeout = 120s\n" : "shutdownTimeout = 2s\n");
  std::string why;
  ASSERT_TRUE(delivered(before, 60s, &why)) << why;
  std::this_thread::sleep_for(1500ms);  // the first saves are written
  fuse_->HoldWrites();
  const int during = writeDuringHang();
  EXPECT_TRUE(delivered(before + during, 30s, &why)) << why;
  // The saves of what was delivered reached the disk, and hang there.
  ASSERT_NO_FATAL_FAILURE(waitHeld());

  daemon_->Signal(SIGTERM);
  if (second) {
    ASSERT_NO_FATAL_FAILURE(signalAgain());
  }
  ASSERT_NO_FATAL_FAILURE(expectCutShort(30s, "the stop did not end while a write hung"));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_files
