// The daemon with a file input on a mount root made whose opens hang, as
// a FUSE server that stopped answering or a dead NFS server holds them:
// the FUSE file system of tests/support/fuse_server.h holds every open of
// one name. The walk that met it is named in a warning within seconds and
// counted in the daemon's metrics, the other input reads on, and the stop
// ends as README says: the stop itself by its bound, the process once the
// mount answers. Skipped where FUSE cannot be mounted here.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/fuse_server.h"
#include "tests/support/process.h"

namespace quorvand::e2e_files {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;
namespace fs = std::filesystem;

void appendLines(const fs::path& p, const std::string& tag, int n) {
  std::ofstream o(p, std::ios::app);
  for (int i = 0; i < n; ++i) o << tag << " line " << i << "\n";
}

double metric(int port, const std::string& name) {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), name);
}

class HungMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(backing());
    fs::create_directories(logs());
    appendLines(backing() / "hang.log", "hang", 10);
    auto mounted = tests::FuseServer::Mount(d_.Dir() / "mnt", {.backing = backing()});
    if (!mounted) GTEST_SKIP() << "no FUSE here: " << mounted.error();
    fuse_ = std::move(*mounted);
    fuse_->HoldOpensOf("hang.log");
  }
  void TearDown() override {
    // The mount answers (with an error) before the daemon goes, so that
    // nothing the test started stays held.
    fuse_.reset();
    daemon_.reset();
  }
  fs::path backing() const { return d_.Dir() / "backing"; }
  fs::path logs() const { return d_.Dir() / "logs"; }

  testsupport::DaemonConfig d_;
  std::unique_ptr<tests::FuseServer> fuse_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(HungMountTest, AHungOpenIsToldWithinSecondsAndTheOtherInputsReadOn) {
  appendLines(logs() / "a.log", "a", 20);
  d_.Write("[input.files::mounted]\npath = " + fuse_->Point().string() +
               "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n"
               "[input.files::app]\npath = " +
               logs().string() + "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n",
           {.logLevel = "info", .extra = "shutdownTimeout = 2s\n"});
  daemon_ = std::make_unique<Process>(d_.Monitor());
  Process& p = *daemon_;
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return fuse_->HeldOpens() > 0; }, 60s, &why)) << why;
  // Named with its input and the name it is held at, within seconds: the
  // bound is 5 s and the look comes once a second.
  const std::string held = "mounted - the walk of " + fuse_->Point().string() + " has not returned from '" +
                           (fuse_->Point() / "hang.log").string() + "' within 5s";
  ASSERT_TRUE(p.WaitForOutput(held, 30s)) << p.Out() << p.Err();
  EXPECT_TRUE(testsupport::WaitFor(p, [&] { return metric(d_.Port(), "file_input_hung") == 1; }, 30s, &why))
      << why;
  EXPECT_GE(metric(d_.Port(), "file_input_hung_calls"), 1);

  // The other input reads what it had and what comes.
  const fs::path a = logs() / "a.log";
  const fs::path b = logs() / "b.log";
  appendLines(a, "a2", 20);
  appendLines(b, "b", 20);
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        return testsupport::AckedPos(d_.DataPath(), a, "devnull") == static_cast<int64_t>(fs::file_size(a)) &&
               testsupport::AckedPos(d_.DataPath(), b, "devnull") == static_cast<int64_t>(fs::file_size(b));
      },
      60s, &why))
      << why;
  // Still held, still counted; told once.
  EXPECT_EQ(metric(d_.Port(), "file_input_hung"), 1);
  const std::string out = p.Out() + p.Err();
  size_t told = 0;
  for (size_t at = out.find(held); at != std::string::npos; at = out.find(held, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << out;

  // The stop ends by its bound; the process stays, its held thread with
  // it, until the mount answers.
  p.Signal(SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!testsupport::MainThreadEnded(p.pid()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(testsupport::MainThreadEnded(p.pid())) << "the stop did not end while an open hung\n" << p.Out() << p.Err();
  EXPECT_FALSE(p.Wait(0ms)) << "collected while a thread of it was held\n" << p.Out() << p.Err();
  fuse_.reset();
  auto status = p.Wait(30s);
  ASSERT_TRUE(status) << "not collected once the mount answered\n" << p.Out() << p.Err();
  EXPECT_EQ(*status, testsupport::kStopCutShortStatus) << p.Out() << p.Err();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_files
