#include "internal/daemon/daemon.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "core/database/configuration.h"
#include "core/metrics/metrics.h"
#include "database/database.h"
#include "environment/instance.h"
#include "internal/daemon/datapath.h"
#include "internal/daemon/signals.h"
#include "internal/version/version.h"
#include "pipeline/output/devnull/devnull.h"
#include "settings/store.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

// The data folder as the daemon holds it.
std::shared_ptr<const DataFolder> heldFolder(const std::string& path) {
  auto folder = DataFolder::Open(path);
  EXPECT_TRUE(folder) << folder.error().Message();
  return folder ? *folder : nullptr;
}

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;
namespace fs = std::filesystem;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A syslog output that discards like devnull and, when asked, holds the
// start-up in its creation or the drain in its Close until released.
struct Gates {
  core::Signal creating;         // closed when the output is being created
  core::Signal releaseCreation;  // the creation returns once this is closed
  core::Signal closing;          // closed when Close is called
  core::Signal releaseClose;     // Close returns once this is closed
  bool failCreation = false;     // the output cannot be made
};

class gatedOutput final : public pipeline::Output, public pipeline::Closer {
 public:
  explicit gatedOutput(std::shared_ptr<Gates> g) : g_(std::move(g)) {}
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return "syslog"; }
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> e) override {
    devnull_.Publish(ctx, std::move(e));
  }
  core::Result<void> Close() override {
    g_->closing.Close();
    g_->releaseClose.Wait();
    return core::Ok();
  }

 private:
  std::shared_ptr<Gates> g_;
  pipeline::output::devnull::Output devnull_;
};

environment::OutputKit kitWith(std::shared_ptr<Gates> g) {
  environment::OutputKit kit;
  kit.Syslog = [g](const std::string&, const std::string&) -> std::shared_ptr<pipeline::Output> {
    g->creating.Close();
    g->releaseCreation.Wait();
    if (g->failCreation) return nullptr;
    return std::make_shared<gatedOutput>(g);
  };
  return kit;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    gates_ = std::make_shared<Gates>();
    gates_->releaseCreation.Close();
    gates_->releaseClose.Close();
  }

  // A configuration with the syslog output of the kit, the HTTP server on
  // port_ and the data path in the temp dir.
  void writeConf(const std::string& extraGeneral = "") {
    std::string text =
        "[general]\nenvironment = linux\ndataPath = " + dataPath() +
        "\nlogLevel = info\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) + "\n" +
        extraGeneral + "\n[output.syslog]\nnetwork = udp\naddress = 127.0.0.1:9\n";
    dir_.Write("conf/quorvand.conf", text);
  }
  std::string dataPath() const { return (dir_.path() / "data").string(); }
  std::string slurpConf() const {
    std::ifstream in(dir_.path() / "conf" / "quorvand.conf");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Options options() const {
    Options o;
    o.ConfOptions.ConfFile = (dir_.path() / "conf").string();
    o.Outputs = kitWith(gates_);
    // The test process's exit status is gtest's.
    o.EndProcessAfterCutShortDrain = false;
    return o;
  }
  std::pair<int, std::string> get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    auto r = c.Get(path);
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
  // Waits (bounded) until the server answers path with status.
  bool waitForStatus(const std::string& path, int status) {
    for (int i = 0; i < 1000; ++i) {
      if (get(path).first == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string settingText(const std::string& key) {
    auto db = database::New(true, dataPath() + "/db", "daemon-test-reader");
    if (!db) return "open failed: " + db.error().Message();
    settings::Store s(*db);
    auto v = s.GetString(core::Background(), key);
    db->Close();
    core::database::RemoveConfiguration("daemon-test-reader");
    return v ? *v : "missing";
  }

  TempDir dir_;
  int port_ = 0;
  std::shared_ptr<Gates> gates_;
};

TEST_F(DaemonTest, RunsUntilItsContextEndsThenDrainsAndKeepsItsIdentity) {
  writeConf();
  std::string firstID;
  for (int start = 0; start < 2; ++start) {
    LogCapture logs;
    Daemon d(options());
    auto ctx = core::WithCancel(core::Background());
    auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
    ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();
    EXPECT_EQ(get("/healthz").first, 200);
    // The readiness check is the process's: on the second start it is
    // already ready from the first, and the server answers while this
    // start still initializes.
    for (int i = 0; i < 3000 && !d.initialized(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(d.initialized());
    ASSERT_TRUE(d.instance());
    if (start == 0) firstID = d.instance()->InstanceID;
    EXPECT_EQ(d.instance()->InstanceID, firstID);
    EXPECT_EQ(settingText("instanceID"), firstID);
    // While it runs, the data path is locked.
    configuration::GeneralConfig g;
    g.DataPath = dataPath();
    auto second = lockDataPath(g, heldFolder(g.DataPath));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "the data path " + dataPath() + " is locked by another quorvand instance");

    ctx.Cancel(core::Error("terminated signal received"));
    auto r = run.get();
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(d.StopCutShort()) << "an orderly stop is not cut short";
    EXPECT_EQ(logs.Count("INFO", "received shutdown signal, draining inputs (terminated signal received)"), 1)
        << logs.Text();
    EXPECT_EQ(logs.Count("INFO", "All inputs are closed. Exiting."), 1);
    EXPECT_EQ(logs.Count("draining inputs after bring-up failure"), 0);
    EXPECT_EQ(logs.Count("INFO", "Build date = " + std::string(version::BuildDate) +
                                     ", version = 26.10.1, commit = " + version::CommitString()),
              1);
    // The lock went with the daemon.
    auto again = lockDataPath(g, heldFolder(g.DataPath));
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again);
    (**again)();
  }
  EXPECT_EQ(firstID.size(), 26u);
}

TEST_F(DaemonTest, InitializationErrorDrainsAndIsReturned) {
  writeConf();
  gates_->failCreation = true;  // the output set-up fails
  LogCapture logs;
  Daemon d(options());
  auto r = d.Run(core::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the syslog output is not available in this build");
  EXPECT_EQ(logs.Count("INFO", "draining inputs after bring-up failure"), 1) << logs.Text();
  EXPECT_TRUE(d.initialized());
  // The identity was made before the instance, and the lock is released.
  EXPECT_EQ(settingText("instanceID").size(), 26u);
  configuration::GeneralConfig g;
  g.DataPath = dataPath();
  auto again = lockDataPath(g, heldFolder(g.DataPath));
  ASSERT_TRUE(again && *again);
  (**again)();
}

TEST_F(DaemonTest, StartUpErrorsStopBeforeTheInstance) {
  LogCapture logs;
  {
    // The loader's own error comes back unchanged.
    Options o = options();
    o.ConfOptions.ConfFile = (dir_.path() / "nothing-here").string();
    auto r = Daemon(o).Run(core::Background());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("nothing-here"), std::string::npos) << r.error().Message();
  }
  {
    writeConf();
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndefaultOutput = devnull\ndataPath = " +
                   (dir_.path() / "no" / "data").string() + "\n");
    auto r = Daemon(options()).Run(core::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "could not access data path. mkdir " + (dir_.path() / "no" / "data").string() +
                                       ": no such file or directory");
  }
  {
    writeConf();
    fs::create_directories(dataPath());
    configuration::GeneralConfig g;
    g.DataPath = dataPath();
    auto held = lockDataPath(g, heldFolder(g.DataPath));
    ASSERT_TRUE(held && *held);
    auto r = Daemon(options()).Run(core::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the data path " + dataPath() + " is locked by another quorvand instance");
    (**held)();
  }
  EXPECT_EQ(logs.Count("draining inputs after bring-up failure"), 0);
}

TEST_F(DaemonTest, FlightRecorderIsReportedUnavailable) {
  writeConf("flightRecorder = true\n");
  LogCapture logs;
  Daemon d(options());
  auto ctx = core::WithCancel(core::Background());
  auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
  ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();  // it goes on without the recorder
  ctx.Cancel();
  ASSERT_TRUE(run.get());
  EXPECT_EQ(logs.Count("WARN",
                       "failed to start flight recorder. this build has no execution tracer to keep a recent "
                       "window of (the diagnostics archive carries no trace)"),
            1)
      << logs.Text();
}

TEST_F(DaemonTest, SignalsWhileRunning) {
  writeConf();
  LogCapture logs;
  Daemon d(options());
  auto ctx = core::WithCancel(core::Background());
  auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
  ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();

  auto waitLog = [&](const std::string& needle, int n) {
    for (int i = 0; i < 1000 && logs.Count(needle) < n; ++i) std::this_thread::sleep_for(5ms);
    return logs.Count(needle);
  };
  // The failing reload comes first: its log line marks the end of that
  // reload, so the file can be put back without racing a reload in flight.
  const std::string good = slurpConf();
  dir_.Write("conf/quorvand.conf", "[general\n");
  deliverSignal(SIGHUP);
  EXPECT_EQ(waitLog("SIGHUP reload failed: ", 1), 1) << logs.Text();
  dir_.Write("conf/quorvand.conf", good);
  deliverSignal(SIGHUP);
  EXPECT_EQ(waitLog("got SIGHUP, reloading configuration", 2), 2) << logs.Text();
  deliverSignal(SIGUSR1);
  EXPECT_EQ(waitLog("Got signal: user defined signal 1", 1), 1);
  deliverSignal(SIGUSR2);
  EXPECT_EQ(waitLog("Got signal: user defined signal 2", 1), 1);

  ctx.Cancel(core::Error("interrupt signal received"));
  ASSERT_TRUE(run.get());
  // After the daemon's context ended its handlers are gone: a late SIGHUP is
  // nobody's and does no harm.
  deliverSignal(SIGHUP);
  EXPECT_EQ(logs.Count("got SIGHUP, reloading configuration"), 2);
  EXPECT_EQ(logs.Count("SIGHUP reload failed: "), 1) << logs.Text();
}

TEST_F(DaemonTest, SecondSignalCutsASlowDrainShort) {
  writeConf();
  gates_->releaseClose = core::Signal();  // Close of the output blocks
  LogCapture logs("", "debug");
  Options o = options();
  o.LogLevelOverride = "debug";
  Daemon d(o);
  auto ctx = core::WithCancel(core::Background());
  auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
  ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();
  ctx.Cancel(core::Error("terminated signal received"));
  ASSERT_TRUE(gates_->closing.WaitFor(30s));
  // The drain waits at the outputs. A rotation's SIGHUP is nobody's now:
  // it neither reloads nor ends anything; nor does a diagnostics request.
  deliverSignal(SIGHUP);
  deliverSignal(SIGUSR1);
  EXPECT_EQ(logs.Count("DEBUG", "signal hangup ignored: nothing handles it at the moment"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "signal user defined signal 1 ignored: nothing handles it at the moment"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("got SIGHUP"), 0);
  EXPECT_EQ(logs.Count("Got signal: "), 0);
  EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
  // The second-signal handler listens.
  deliverSignal(SIGINT);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(logs.Count("WARN", "second shutdown signal interrupt received, forcing immediate drain"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("second interrupt received"), 1) << logs.Text();  // the drain names the cause, once
  EXPECT_EQ(logs.Count("INFO", "All inputs are closed. Exiting."), 1);
  EXPECT_TRUE(d.StopCutShort());
  gates_->releaseClose.Close();
}

// Two shutdown signals back to back, as a busy machine hands them over:
// the second comes before the daemon has turned the first into a stop and
// subscribed its second-signal handler, and still cuts the drain short.
TEST_F(DaemonTest, ASecondSignalRightBehindTheFirstCutsASlowDrainShort) {
  writeConf();
  gates_->releaseClose = core::Signal();  // Close of the output blocks
  LogCapture logs;
  Daemon d(options());
  SignalContext signals(core::Background(), {SIGINT, SIGTERM});
  auto run = std::async(std::launch::async, [&] { return d.Run(signals.ctx()); });
  ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();
  deliverSignal(SIGTERM);
  deliverSignal(SIGTERM);
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  gates_->releaseClose.Close();  // a drain the second signal did not cut ends now
  EXPECT_TRUE(ended) << "the second signal did not cut the drain\n" << logs.Text();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(logs.Count("WARN", "second shutdown signal terminated received, forcing immediate drain"), 1)
      << logs.Text();
  EXPECT_TRUE(d.StopCutShort());
  signals.Stop();
}

TEST_F(DaemonTest, ShutdownTimeoutCutsASlowDrainShort) {
  writeConf("shutdownTimeout = 100ms\n");
  gates_->releaseClose = core::Signal();
  LogCapture logs;
  Daemon d(options());
  auto ctx = core::WithCancel(core::Background());
  auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
  ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();
  ctx.Cancel(core::Error("terminated signal received"));
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_GE(logs.Count("shutdown timeout (100ms) reached"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("INFO", "All inputs are closed. Exiting."), 1);
  EXPECT_TRUE(d.StopCutShort());
  EXPECT_EQ(logs.Count("WARN",
                       "the stop was cut short before everything was drained; what it cut is read again by the next "
                       "process (exit status 75)"),
            1)
      << logs.Text();
  gates_->releaseClose.Close();
}

// Once a cut stop arranged for the process to end at exit, before the
// process-wide objects are destroyed, exit still ends it with the status it
// was given: the cut stop's own, an error's 1, or 0.
TEST(EndProcessAtExitTest, PassesTheStatusGivenToExitThrough) {
  for (int status : {0, 1, kStopCutShortStatus}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      EndProcessAtExit();
      std::exit(status);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), status);
  }
}

struct FIPSCase {
  const char* name;
  const char* levelAtStart;  // the default level when Run starts
  bool written;              // whether the FIPS line is written
};

class DaemonFIPSTest : public DaemonTest, public ::testing::WithParamInterface<FIPSCase> {};

// The FIPS line is found on a task of its own while the start goes on: here
// it is known only after the build line was logged, and still comes first.
// It obeys the level in force when Run starts, not the configuration's,
// which applies later.
TEST_P(DaemonFIPSTest, TheFIPSLineLeadsTheLogThoughFoundLast) {
  const FIPSCase& c = GetParam();
  writeConf();
  LogCapture logs("", c.levelAtStart);
  core::metrics::Counter* infoLines = core::metrics::GetCounter("logger_counter(level=info)", "");
  const int64_t before = infoLines->Get().Value;
  std::string writtenWhenFound = "(not asked)";
  Options o = options();
  o.FIPSLine = [&]() -> std::optional<std::string> {
    if (c.written) {
      // Lines are counted when they are logged, held or not.
      for (int i = 0; i < 30000 && infoLines->Get().Value == before; ++i) std::this_thread::sleep_for(1ms);
    }
    writtenWhenFound = logs.Text();
    return "FIPS 140 mode enabled (3.0.test)";
  };
  Daemon d(o);
  auto ctx = core::WithCancel(core::Background());
  auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
  ASSERT_TRUE(waitForStatus("/readyz", 200)) << logs.Text();
  ctx.Cancel(core::Error("terminated signal received"));
  ASSERT_TRUE(run.get());

  EXPECT_EQ(writtenWhenFound, "");  // the build line was held
  const std::string text = logs.Text();
  const std::string build =
      "Build date = " + std::string(version::BuildDate) + ", version = 26.10.1, commit = " + version::CommitString();
  EXPECT_EQ(logs.Count("INFO", build), c.written ? 1 : 0) << text;
  EXPECT_EQ(logs.Count("INFO", "All inputs are closed. Exiting."), 1) << text;
  if (!c.written) {
    EXPECT_EQ(logs.Count("FIPS 140"), 0) << text;
    return;
  }
  EXPECT_EQ(logs.Count("INFO", "FIPS 140 mode enabled (3.0.test)"), 1) << text;
  const size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << text;
  EXPECT_TRUE(text.substr(0, firstEnd).ends_with(": FIPS 140 mode enabled (3.0.test)")) << text;
  const size_t secondEnd = text.find('\n', firstEnd + 1);
  EXPECT_TRUE(text.substr(firstEnd + 1, secondEnd - firstEnd - 1).ends_with(": " + build)) << text;
}

INSTANTIATE_TEST_SUITE_P(Levels, DaemonFIPSTest,
                         ::testing::Values(FIPSCase{"InfoAtStart", "info", true},
                                           FIPSCase{"WarnAtStart", "warn", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The readiness check "startup" exists once per process and is marked ready
// once: this case runs in a fresh process of its own.
TEST_F(DaemonTest, ReadyOnlyAfterInitializationAndSignalDuringStartUpShutsDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        writeConf();
        gates_->releaseCreation = core::Signal();  // hold the start-up in the output set-up
        LogCapture logs;
        Daemon d(options());
        auto ctx = core::WithCancel(core::Background());
        auto run = std::async(std::launch::async, [&] { return d.Run(ctx); });
        std::string failures;
        if (!gates_->creating.WaitFor(30s)) failures += "output set-up not reached\n";
        // The server may still be coming up: wait for its first answer.
        if (!waitForStatus("/readyz", 503)) failures += "readyz never answered 503\n";
        auto ready = get("/readyz");
        if (ready.first != 503 || ready.second.find("unhealthy\n") != 0 ||
            ready.second.find("startup: not ready\n") == std::string::npos)
          failures += "readyz: " + std::to_string(ready.first) + " " + ready.second + "\n";
        if (get("/healthz").first != 200) failures += "healthz not ok\n";
        if (d.initialized()) failures += "initialized too early\n";
        ctx.Cancel(core::Error("terminated signal received"));
        gates_->releaseCreation.Close();
        auto r = run.get();
        if (!r) failures += "run failed: " + r.error().Message() + "\n";
        if (!d.initialized()) failures += "not initialized\n";
        if (logs.Count("INFO", "shutdown signal received during startup. terminated signal received") != 1)
          failures += "no start-up signal line\n";
        if (logs.Count("INFO", "All inputs are closed. Exiting.") != 1) failures += "no exit line\n";
        if (logs.Count("draining inputs after bring-up failure") != 0) failures += "bring-up drain\n";
        if (!failures.empty()) {
          std::fprintf(stderr, "%s\n%s", failures.c_str(), logs.Text().c_str());
          std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}}  // namespace
}  // namespace quorvand::internal::daemon
