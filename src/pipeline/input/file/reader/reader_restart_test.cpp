// A reader acknowledged up to a position resumes exactly there in a new
// process, after the process that read and acknowledged was killed: nothing
// acknowledged is read twice and nothing unacknowledged is skipped.
//
// The child is this test program started again (fork and exec) to run only
// ReaderChildProcess.DISABLED_ReadAckAndWait, which reads the file,
// acknowledges a prefix, reports where it stands and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/context.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/saver.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr int kLines = 1000;
constexpr int kLineBytes = 10;

std::string line(int i) { return fmt::format("line {:04}\n", i); }

// A state database and its store in dir; closed on destruction.
struct Store {
  explicit Store(const std::string& dir, const std::string& name) : name_(name) {
    auto h = database::New(false, dir + "/db", name);
    if (!h) {
      err = h.error().Message();
      return;
    }
    handle = *h;
    auto s = db::NewAckDB(handle, {});
    if (!s) {
      err = s.error().Message();
      return;
    }
    store = std::move(*s);
  }
  ~Store() {
    if (store) (void)store->Close();
    (void)handle.Close();
    core::database::RemoveConfiguration(name_);
  }
  std::string name_;
  std::string err;
  core::database::Handle handle;
  std::unique_ptr<db::SQLiteAckDB> store;
};

// Runs in the child only (see the file comment).
TEST(ReaderChildProcess, DISABLED_ReadAckAndWait) {
  const char* dir = std::getenv("QUORVAND_READER_CHILD_DIR");
  const char* acks = std::getenv("QUORVAND_READER_CHILD_ACKS");
  const char* reads = std::getenv("QUORVAND_READER_CHILD_READS");
  if (dir == nullptr || acks == nullptr || reads == nullptr) GTEST_SKIP() << "runs as a child only";
  Store s(dir, "child");
  ASSERT_TRUE(s.store) << s.err;
  auto f = file::Open(std::string(dir) + "/app.log");
  ASSERT_TRUE(f);
  auto r = New(*f, s.store.get(), nullptr, {}, {});
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(r->Initialize(ctx));
  const int64_t start = r->ReadPos();
  std::vector<std::unique_ptr<pipeline::Event>> events;
  for (int i = 0; i < std::atoi(reads); ++i) {
    auto ev = r->Next(ctx);
    ASSERT_TRUE(ev) << ev.error().Message();
    events.push_back(std::move(*ev));
  }
  // A pipe dropped the lines of the prefix before its last, so one
  // acknowledgement of that last line covers them and, being the first, is
  // written at once.
  const std::string first(events[0]->Message.view().substr(0, 9));
  const int n = std::atoi(acks);
  for (int i = 0; i < n - 1; ++i) events[static_cast<size_t>(i)]->Drop();
  events[static_cast<size_t>(n - 1)]->Ack();
  for (int i = 0; i < n - 1; ++i) events[static_cast<size_t>(i)]->Ack();
  // Written by the store's saver task.
  ASSERT_TRUE(saver::Flush(std::chrono::seconds(30)));
  auto row = s.store->GetPosForOutput((*f)->ID, "splunk");
  ASSERT_TRUE(row);
  std::cout << "start=" << start << " first=" << first << " acked=" << r->AckedPos()
            << " row=" << row->Pos << " ready" << std::endl;
  // The unacknowledged rest stays outstanding until the parent kills us.
  for (;;) ::pause();
}

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Starts the child, waits for its report and kills it.
std::string runChild(const std::string& dir, int reads, int acks) {
  testsupport::RunOptions opts;
  opts.env = {{"QUORVAND_READER_CHILD_DIR", dir},
              {"QUORVAND_READER_CHILD_ACKS", std::to_string(acks)},
              {"QUORVAND_READER_CHILD_READS", std::to_string(reads)}};
  testsupport::Process child(
      {selfPath(), "--gtest_filter=ReaderChildProcess.DISABLED_ReadAckAndWait", "--gtest_also_run_disabled_tests"},
      opts);
  EXPECT_TRUE(child.WaitForOutput(" ready", std::chrono::seconds(30))) << child.Out() << child.Err();
  child.Signal(SIGKILL);
  auto status = child.Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 128 + SIGKILL);
  std::string out = child.Out();
  size_t at = out.find("start=");
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST(ReaderRestartTest, KilledReaderResumesExactlyAtTheAcknowledgedPositionInANewProcess) {
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; i < kLines; ++i) content += line(i);
  dir.Write("app.log", content);
  const std::string d = dir.path().string();

  // First process: 300 lines read, the first 120 acknowledged, killed.
  EXPECT_EQ(runChild(d, 300, 120), "start=0 first=line 0000 acked=1200 row=1200 ready");
  // Second process: resumes at 1200 with the first unacknowledged line,
  // reads 500 more, acknowledges 410 of them, killed.
  EXPECT_EQ(runChild(d, 500, 410), "start=1200 first=line 0120 acked=5300 row=5300 ready");

  // This process: resumes at 5300 and reads the rest, each line once.
  WatermarkStore().clearForTest();
  Store s(d, "parent");
  ASSERT_TRUE(s.store) << s.err;
  auto f = file::Open(d + "/app.log");
  ASSERT_TRUE(f);
  auto r = New(*f, s.store.get(), nullptr, {}, {});
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(r->Initialize(ctx));
  EXPECT_EQ(r->ReadPos(), 530 * kLineBytes);
  std::vector<std::string> got;
  for (;;) {
    auto ev = r->Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData)) << ev.error().Message();
      break;
    }
    got.push_back((*ev)->Message.str());
    (*ev)->Ack();
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines - 530));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], line(530 + static_cast<int>(i)));
  r->persistAcked();
  auto row = s.store->GetPosForOutput((*f)->ID, "splunk");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Pos, static_cast<int64_t>(content.size()));
  ASSERT_TRUE((*f)->Close());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
