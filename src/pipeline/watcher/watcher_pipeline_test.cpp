// Watcher scenarios over real pipelines: the line reader over real files in
// a temp dir, into a recording output, wrapped in the watcher's handler and
// read-on wrapper. Every line of every file must arrive unless a loss line
// with its tag was logged.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/builder.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/read_on.h"
#include "pipeline/watcher/watcher.h"
#include "pipeline/watcher/watcher_testutil.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = input::file::db;
namespace reader = input::file::reader;
using output::testing::RecordingOutput;

class WatcherPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = "watcher-pipeline-test-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    auto d = database::New(false, (tmp_.path() / "db").string(), config_);
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
    auto s = db::NewAckDB(db_, {});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    out_ = std::make_shared<RecordingOutput>("splunk");
  }
  void TearDown() override {
    if (w_) {
      (void)w_->Close();
      EXPECT_TRUE(w_->Done().WaitFor(30s));
      w_.reset();
      // Every loss line was counted, and nothing was counted unlogged.
      auto m = newMetrics(name_, {"logs"});
      const int64_t units = m.unitsUnread.WithLabels({"logs"})->Get().Value,
                    tails = m.tailsUnread.WithLabels({"logs"})->Get().Value;
      EXPECT_EQ(logs_.Count(" [loss=unit_unread input=logs]"), units);
      EXPECT_EQ(logs_.Count(" [loss=tail_unread input=logs]"), tails);
      EXPECT_EQ(logs_.Count(" [loss="), units + tails);
    }
    (void)store_->Close();
    (void)db_.Close();
    core::database::RemoveConfiguration(config_);
  }

  std::string path(const std::string& reads) { return (tmp_.path() / (reads + ".log")).string(); }

  void write(const std::string& reads, int from, int to) {
    std::ofstream f(path(reads), std::ios::app);
    for (int i = from; i < to; ++i) f << reads << " line " << i << "\n";
    for (int i = from; i < to; ++i) expected_.insert(reads + " line " + std::to_string(i) + "\n");
  }

  // A unit of the run `reads`: a line reader over its file (opened by its
  // path, or over the first descriptor handed over), read on when the file
  // is gone.
  core::Result<std::shared_ptr<Handler>> build(const std::string& key, const std::string& reads,
                                               const std::vector<pipeline::OpenLog>& handed = {}) {
    core::Result<std::shared_ptr<input::file::File>> f = std::shared_ptr<input::file::File>();
    if (handed.empty()) {
      f = input::file::Open(path(reads));
    } else {
      const int fd = ::fcntl(handed.front().File.Get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return core::Fail("cannot duplicate the handed descriptor");
      f = input::file::New(fd, path(reads));
    }
    if (!f) return std::unexpected(f.error());
    reader::Config rc;
    rc.Polling = 1ms;
    rc.AckWait = 10min;
    rc.AckWriteInterval = 1ms;
    auto r = reader::New(*f, store_.get(), nullptr, {}, rc);
    auto p = pipeline::PipelineBuilder(key + "@" + reads).SetInput(r).SetOutput(out_).Build();
    if (!p) return std::unexpected(p.error());
    std::shared_ptr<pipeline::StreamCloser> pipe(std::move(*p));
    auto gone = [file = path(reads)] {
      auto g = PathGone(file);
      return g.has_value() && *g;
    };
    return std::shared_ptr<Handler>(HandlerFrom(key + "@" + reads, {ReadOn(pipe, gone)}));
  }

  void start(int slots = 4) {
    name_ = uniqueName("wp");
    auto f = std::make_shared<testFactory>("logs", lab_);
    f->builder = [this](const std::string& key, const std::string& reads) { return build(key, reads); };
    f->handedBuilder = [this](const std::string& key, const std::string& reads, const std::vector<pipeline::OpenLog>& logs) {
      return build(key, reads, logs);
    };
    f->opener = [this](const std::string& reads) {
      std::vector<pipeline::OpenLog> logs;
      core::UniqueFd fd(::open(path(reads).c_str(), O_RDONLY | O_CLOEXEC));
      if (fd) logs.push_back({.Path = path(reads), .File = std::move(fd), .Shed = {}});
      return logs;
    };
    factory_ = f;
    Config conf;
    conf.Name = name_;
    conf.Source = source_;
    conf.Factories = {f};
    conf.MaxParallelBuilds = slots;
    auto w = New(std::move(conf));
    ASSERT_TRUE(w) << w.error().Message();
    w_ = std::move(*w);
    sink_ = &source_->sink();
  }

  // Another object ("other") whose build holds a build slot (the only one
  // of start(1)) until the signal returned is closed; its run "h" must be
  // written.
  core::Signal holdTheBuildSlot() {
    core::Signal gate;
    lab_->set("logs/hog", {.buildGate = gate});
    sink_->Upsert(object("other", {{"logs", {{.key = "hog", .reads = "h"}}}}));
    return gate;
  }

  void waitPlans(int n) {
    for (int i = 0; i < 30000 && factory_->plans.load() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(factory_->plans.load(), n);
  }

  // Every expected line arrived, or a loss line said why not.
  void expectNothingLost() {
    std::set<std::string> got;
    for (const auto* e : out_->Events()) got.insert(std::string(e->Message));
    std::vector<std::string> missing;
    for (const auto& l : expected_)
      if (!got.contains(l)) missing.push_back(l);
    if (!missing.empty()) {
      EXPECT_GT(logs_.Count(" [loss="), 0) << missing.size() << " lines lost without a loss line, first "
                                            << missing.front() << logs_.Text();
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing";
  }

  bool waitPublished(int n) { return out_->WaitPublished(n, 30s); }

  testsupport::LogCapture logs_{"quorvand/pipeline/watcher", "debug"};
  testsupport::TempDir tmp_;
  std::string config_;
  core::database::Handle db_;
  std::unique_ptr<db::SQLiteAckDB> store_;
  std::shared_ptr<RecordingOutput> out_;
  std::shared_ptr<lab> lab_ = std::make_shared<lab>();
  std::shared_ptr<drivenSource> source_ = std::make_shared<drivenSource>();
  std::shared_ptr<testFactory> factory_;
  std::unique_ptr<Watcher> w_;
  std::string name_;
  Sink* sink_ = nullptr;
  std::set<std::string> expected_;
};

TEST_F(WatcherPipelineTest, AReplacedUnitIsDrainedAndItsReplacementReadsOnFromTheAcknowledgedPosition) {
  write("r1", 0, 50);
  start();
  sink_->Upsert(object("c", {{"logs", {{.key = "c1", .source = "/c", .reads = "r1"}}}}));
  ASSERT_TRUE(waitPublished(50));
  write("r1", 50, 120);
  sink_->Upsert(object("c", {{"logs", {{.key = "c1", .fp = "fp2", .source = "/c", .reads = "r1"}}}}));
  ASSERT_TRUE(w_->Quiet());
  write("r1", 120, 150);
  ASSERT_TRUE(waitPublished(150));
  EXPECT_EQ(lab_->count("build logs/c1@r1"), 2);
  sink_->Delete("c");
  ASSERT_TRUE(w_->Quiet());
  expectNothingLost();
  EXPECT_FALSE(w_->HasEntry("c"));
}

TEST_F(WatcherPipelineTest, RunsPilingUpAreReadToTheirEndsInOrderBeforeTheCurrentRun) {
  write("r1", 0, 40);
  write("r2", 0, 40);
  write("r3", 0, 40);
  write("r4", 0, 10);
  write("h", 0, 10);
  start(1);
  // The hog holds the only build slot until the restarts are all planned.
  core::Signal slotHolder = holdTheBuildSlot();
  ASSERT_TRUE(lab_->waitFor("build logs/hog@h"));
  int plans = factory_->plans.load();
  sink_->Upsert(object("c", {{"logs", {{.key = "c1", .source = "/c", .reads = "r1"}}}}));
  waitPlans(++plans);
  sink_->Upsert(object("c", {{"logs", {{.key = "c1", .source = "/c", .reads = "r2", .before = "r1"}}}}));
  waitPlans(++plans);
  sink_->Upsert(object("c", {{"logs", {{.key = "c1", .source = "/c", .reads = "r3", .before = "r2"}}}}));
  waitPlans(++plans);
  sink_->Upsert(object("c", {{"logs", {{.key = "c1", .source = "/c", .reads = "r4", .before = "r3"}}}}));
  waitPlans(++plans);
  slotHolder.Close();
  ASSERT_TRUE(w_->Quiet());
  ASSERT_TRUE(waitPublished(40 * 3 + 10 + 10));
  int r1 = lab_->index("build logs/c1@r1"), r2 = lab_->index("build logs/c1@r2"), r3 = lab_->index("build logs/c1@r3"),
      r4 = lab_->index("build logs/c1@r4");
  ASSERT_GE(r1, 0);
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3);
  EXPECT_LT(r3, r4);
  // Each earlier run was read to its end before the next reader was built.
  std::vector<std::string> order;
  for (const auto* e : out_->Events()) {
    std::string m(e->Message);
    std::string run = m.substr(0, 2);
    if (order.empty() || order.back() != run) order.push_back(run);
  }
  auto pos = [&](const std::string& run) {
    return std::find(order.begin(), order.end(), run) - order.begin();
  };
  EXPECT_LT(pos("r1"), pos("r2"));
  EXPECT_LT(pos("r2"), pos("r3"));
  sink_->Delete("c");
  sink_->Delete("other");
  ASSERT_TRUE(w_->Quiet());
  expectNothingLost();
}

TEST_F(WatcherPipelineTest, ADeletedFileIsReadOnAndItsSuccessorWaitsForThat) {
  write("r1", 0, 30);
  out_->AckOnPublish = false;
  start();
  sink_->Upsert(object("a", {{"logs", {{.key = "c1", .source = "/shared", .reads = "r1"}}}}));
  ASSERT_TRUE(waitPublished(30));
  fs::remove(path("r1"));
  // Read as the last reader of its run: its drain waits for every
  // acknowledgement, reading on from the open descriptor.
  sink_->Delete("a");
  ASSERT_TRUE(lab_->waitFor("build logs/c1@r1"));
  write("r2", 0, 20);
  sink_->Upsert(object("b", {{"logs", {{.key = "c2", .source = "/shared", .reads = "r2"}}}}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lab_->count("build logs/c2@r2"), 0) << "built while the deleted file still read on";
  for (const auto* e : out_->Events()) e->Ack();
  ASSERT_TRUE(lab_->waitFor("build logs/c2@r2")) << logs_.Text();
  ASSERT_TRUE(waitPublished(50));
  for (const auto* e : out_->Events()) e->Ack();
  ASSERT_TRUE(w_->Quiet()) << logs_.Text();
  EXPECT_GE(logs_.Count("logs/c2 for b waited for the previous owner of /shared"), 1);
  expectNothingLost();
}

// Pods the daemon learns of only as they go (a watch catching up, pods of
// short jobs): each one's addition and deletion come back to back while
// another object's build holds the only build slot, and the runtime removes
// their logs before that build ends. Every line is read all the same.
TEST_F(WatcherPipelineTest, PodsAddedAndDeletedBackToBackAreReadThoughTheirLogsGoBeforeTheirBuilds) {
  constexpr int kPods = 40;
  for (int i = 0; i < kPods; ++i) write("p" + std::to_string(i), 0, 5);
  write("h", 0, 1);
  start(1);
  core::Signal slotHolder = holdTheBuildSlot();
  ASSERT_TRUE(lab_->waitFor("build logs/hog@h"));
  for (int i = 0; i < kPods; ++i) {
    const std::string n = std::to_string(i);
    auto o = object("pod" + n, {{"logs",
                                 {{.key = "c",
                                   .source = "/p" + n,
                                   .reads = "p" + n,
                                   .gone = path("p" + n),
                                   .finite = true,
                                   .absentIsFinal = true,
                                   .handed = true}}}});
    sink_->Upsert(o);
    auto f = std::make_shared<finalTestObject>();
    f->key = "pod" + n;
    f->state = o;
    sink_->DeleteFinal(f);
  }
  // The runtime removes the logs once they are open (or once the daemon
  // had ample time to open them).
  const auto bound = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < kPods; ++i) {
    const std::string p = path("p" + std::to_string(i));
    while (openDescriptorsOf(p) == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
    fs::remove(p);
  }
  slotHolder.Close();
  EXPECT_TRUE(waitPublished(kPods * 5 + 1));
  sink_->Delete("other");
  ASSERT_TRUE(w_->Quiet());
  expectNothingLost();
  auto m = newMetrics(name_, {"logs"});
  EXPECT_EQ(m.unitsUnread.WithLabels({"logs"})->Get().Value, 0);
}

// An object that goes before it was built, by any road, and whose logs are
// gone by the time its build comes: its unit is counted and told as never
// read, not dropped in silence.
TEST_F(WatcherPipelineTest, EveryObjectThatGoesBeforeItWasBuiltIsReadOrCountedAndTold) {
  const std::vector<std::string> ways = {"swept", "final-less", "deleted", "deleted-final"};
  for (const auto& w : ways) write(w, 0, 3);
  write("h", 0, 1);
  start(1);
  core::Signal slotHolder = holdTheBuildSlot();
  ASSERT_TRUE(lab_->waitFor("build logs/hog@h"));
  for (const auto& w : ways)
    sink_->Upsert(object(w, {{"logs", {{.key = "c", .source = "/" + w, .reads = w, .gone = path(w),
                                        .absentIsFinal = true}}}}));
  // A listing that no longer has "swept"; a deletion whose final state is
  // not known; a plain deletion; a deletion with its final state.
  sink_->BeginEnumeration();
  for (const auto& k : {"other", "final-less", "deleted", "deleted-final"})
    sink_->Upsert(object(k, k == std::string("other")
                                ? std::map<std::string, std::vector<spec>>{{"logs", {{.key = "hog", .reads = "h"}}}}
                                : std::map<std::string, std::vector<spec>>{
                                      {"logs", {{.key = "c", .source = std::string("/") + k, .reads = k,
                                                 .gone = path(k), .absentIsFinal = true}}}}));
  sink_->EndEnumeration();
  auto noFinal = std::make_shared<finalTestObject>();
  noFinal->key = "final-less";
  sink_->DeleteFinal(noFinal);
  sink_->Delete("deleted");
  auto withFinal = std::make_shared<finalTestObject>();
  withFinal->key = "deleted-final";
  withFinal->state = object("deleted-final", {{"logs", {{.key = "c", .source = "/deleted-final",
                                                          .reads = "deleted-final", .gone = path("deleted-final"),
                                                          .absentIsFinal = true}}}});
  sink_->DeleteFinal(withFinal);
  for (const auto& w : ways) {
    fs::remove(path(w));
    for (int i = 0; i < 3; ++i) expected_.erase(w + " line " + std::to_string(i) + "\n");
  }
  slotHolder.Close();
  ASSERT_TRUE(waitPublished(1));
  sink_->Delete("other");
  ASSERT_TRUE(w_->Quiet());
  auto m = newMetrics(name_, {"logs"});
  EXPECT_EQ(m.unitsUnread.WithLabels({"logs"})->Get().Value, static_cast<int64_t>(ways.size())) << logs_.Text();
  for (const auto& w : ways)
    EXPECT_EQ(logs_.Count("logs/c for " + w + " was never read: its object was deleted before it was built"), 1)
        << w << "\n"
        << logs_.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
