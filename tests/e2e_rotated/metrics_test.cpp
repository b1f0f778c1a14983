// The daemon's metrics payload as Prometheus tools read it: `quorvand
// monitor` with the checkout's default configuration serves a payload that
// promtool accepts, and lists the loss counters of rotated generations
// at 0 with their help texts before any rotated input exists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e_rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;
namespace fs = std::filesystem;

// Each counter with its help text, as operators read them.
const std::vector<std::pair<std::string, std::string>> kCounters = {
    {"file_input_retained",
     "Rotated log generations, or a later container run's logs held for their own reader, that the runtime deleted "
     "before they were read to the end and that are kept open to be read on; each pins the deleted file's space "
     "until read or let go of."},
    {"file_input_retained_shed",
     "Retained rotated generations, or held later container runs' logs, let go of under disk pressure (the "
     "filesystem holding the logs under the free-space floor); their unread rest is lost."},
    {"file_input_retained_shed_bytes",
     "Unread bytes of retained rotated generations, or held later container runs' logs, let go of under disk "
     "pressure."},
    {"file_input_retained_evicted",
     "Retained rotated generations, or held later container runs' logs, let go of because maxFiles files were open "
     "already; their unread rest is lost."},
    {"file_input_retained_evicted_bytes",
     "Unread bytes of retained rotated generations, or held later container runs' logs, let go of because maxFiles "
     "files were open already."},
    {"file_input_retained_closed",
     "Rotated generations, or later container runs' logs held for their own reader, that the runtime deleted before "
     "they were read to the end, still unread when their input closed (a shutdown, or a drain cut short); their "
     "unread rest is lost."},
    {"file_input_retained_closed_bytes",
     "Unread bytes of retained rotated generations, or held later container runs' logs, still unread when their "
     "input closed."},
    {"file_input_vanished",
     "Rotated log generations quorvand was reading when it stopped, deleted by the runtime (with any compressed "
     "copy) before it read them again; what was written to them past where it had read is lost, and how much is not "
     "known."},
    {"file_input_compressed_undelivered",
     "Compressed rotated generations found holding bytes that were never delivered and are not read from the copy: "
     "corrupt, deleted by the runtime before their turn, or counted rather than read ([input.files] readCompressed "
     "= false)."},
    {"file_input_compressed_undelivered_bytes", "Bytes of compressed rotated generations that were never delivered."},
    {"file_input_compressed_read",
     "Compressed rotated generations read to their end: compressed by the runtime before they were read, and "
     "recovered from the copy."},
    {"file_input_compressed_read_bytes",
     "Bytes read from compressed rotated generations and handed to the output."},
    {"file_input_compressed_unverified",
     "Compressed rotated generations not read for lack of evidence that they were never delivered (mostly at the "
     "first start after an upgrade); not known to be lost."},
    {"file_input_compressed_unverified_bytes",
     "Bytes of compressed rotated generations not read for lack of evidence that they were never delivered."},
    {"file_input_deleted_unread",
     "Rotated log generations that the input had listed and not read yet (waiting for a slot under maxFiles, or not "
     "opened yet) and that the runtime deleted, alone or with the container's log folder, before they were opened; "
     "their content is lost."},
    {"file_input_deleted_unread_bytes",
     "Bytes of rotated generations deleted by the runtime after they were listed and before they were opened (their "
     "size when last listed)."},
};

// `quorvand monitor` over the checkout's default configuration, with only
// its data folder and HTTP port moved into the test's own folder.
class DefaultDaemon : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture object. dir_ and port_ are already initialised by
  // then, so the override written below can name both.
  void SetUp() override {
    // copy_file does not create missing parent folders, so conf has to exist before the copy.
    fs::create_directories(dir_.path() / "conf");
    // The file is copied so that the override can lie beside it without touching the checkout. A
    // missing source makes copy_file throw, which gtest reports as a failure of the test.
    fs::copy_file(fs::path(QUORVAND_SOURCE_DIR) / "conf" / "quorvand.conf", dir_.path() / "conf" / "quorvand.conf");
    // Read after quorvand.conf, so these two keys win.
    dir_.Write("conf/zz-test.conf", "[general]\ndataPath = " + (dir_.path() / "data").string() +
                                        "\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) + "\n");
  }
  // Starts the daemon and reads /metrics/prometheus once it answers.
  std::string firstPayload(Process& p) {
    // The lambda captures body by reference and overwrites it on each attempt, so after a
    // successful wait it holds the very scrape that ended the wait.
    std::string body, why;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns a string. A timeout is therefore recorded here while the method goes on, and each
    // test stops itself with ASSERT_FALSE(body.empty()).
    EXPECT_TRUE(testsupport::WaitFor(
        p,
        [&] {
          body = testsupport::ScrapeMetrics(port_);
          // An empty scrape counts as not answering yet, which covers the time the daemon needs to
          // start.
          return !body.empty();
        },
        60s, &why))
        << why;
    return body;
  }
  // --conf is given the folder and not a file, as the settings are split over the copied
  // quorvand.conf and zz-test.conf.
  std::vector<std::string> monitor() const {
    return {testsupport::Binary(), "monitor", "--conf", (dir_.path() / "conf").string()};
  }

  // Belongs to the fixture while each Process is local to a test body, so the process object is
  // destroyed before the folder its daemon works in.
  testsupport::TempDir dir_;
  // Chosen once per fixture: the configuration and the scrape must use the same number.
  int port_ = testsupport::FreePort();
};

TEST_F(DefaultDaemon, PromtoolAcceptsTheMetricsPayload) {
  // The shell prints a path only if it finds the tool, so empty output means it is not installed.
  // The skip comes before any daemon is started.
  if (testsupport::Shell("command -v promtool").empty()) GTEST_SKIP() << "no promtool";
  Process p(monitor());
  const std::string body = firstPayload(p);
  ASSERT_FALSE(body.empty());
  // 0: clean; 3: lint findings only (counters whose names do not end in
  // _total are one). A payload promtool cannot parse is 1.
  const fs::path payload = dir_.Write("metrics.prom", body);
  // promtool reads the payload from standard input. 2>&1 puts its findings into out, and the echo
  // adds its exit status as the last text, for example "rc=3".
  const std::string out = testsupport::Shell("promtool check metrics < '" + payload.string() + "' 2>&1; echo rc=$?");
  // The status is compared at the end of the output, so this relies on Shell dropping echo's
  // newline. Including "rc=" keeps a status such as 10 from passing as 0.
  EXPECT_TRUE(out.ends_with("rc=0") || out.ends_with("rc=3")) << out;
  // Checked apart from the status, so this message fails the test even beside an accepted status.
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  std::string why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

TEST_F(DefaultDaemon, ListsTheRotatedLossCountersAtZeroFromTheStart) {
  Process p(monitor());
  const std::string body = firstPayload(p);
  ASSERT_FALSE(body.empty());
  // All counters are looked up in the one scrape. The EXPECTs let the loop go on after a mismatch,
  // and the streamed name tells which counter failed.
  for (const auto& [name, help] : kCounters) {
    // The space after the name keeps file_input_retained from matching file_input_retained_shed,
    // and the newline makes the help text match to its end. The texts hold no backslash or line
    // break, which the exposition format would escape, so they can be compared as they are.
    EXPECT_NE(body.find("# HELP " + name + " " + help + "\n"), std::string::npos) << name;
    EXPECT_NE(body.find("# TYPE " + name + " counter\n"), std::string::npos) << name;
    // HELP and TYPE lines can stand without a sample, so the value is looked up on its own.
    EXPECT_EQ(testsupport::SeriesValue(body, name), 0) << name;
  }
  std::string why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

}}  // namespace
}  // namespace quorvand::e2e_rotated
