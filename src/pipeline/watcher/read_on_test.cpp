/*
 * Checks, with a real pipeline over a temporary file, what a drain does when the file it reads is
 * deleted. The fixture writes five lines, builds a pipeline whose output holds back
 * acknowledgements, and wraps it in a spy that is passed to ReadOn together with a probe of the
 * path. A test then removes the file before or during the drain, acknowledges or refuses the
 * published events, and looks at three separate answers: the drain's result, Done and
 * DeliveredAll. The pipeline works in real time, while the wrapper gets a fake clock through its
 * context, so its timed checks advance only when a test moves that clock.
 */
#include "pipeline/watcher/read_on.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/builder.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/read_on_testutil.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = input::file::db;
namespace reader = input::file::reader;
using output::testing::RecordingOutput;

// Forwards every role to a real pipeline and records DrainOn; `lifter`
// false hides the DrainLifter role.
class Spy : public pipeline::StreamCloserWithTimeout,
            public pipeline::StreamCloserUntilAcked,
            public pipeline::AckWaiter,
            public pipeline::DrainDelivered {
 public:
  explicit Spy(std::shared_ptr<pipeline::Pipeline> p) : p_(std::move(p)) {}
  // The casts to a reference throw std::bad_cast if the pipeline lacks the role, so a lost role
  // fails the test instead of passing as a false answer.
  bool IsFullyAcked() override { return dynamic_cast<pipeline::AckWaiter&>(*p_).IsFullyAcked(); }
  bool DrainDeliveredAll() override { return dynamic_cast<pipeline::DrainDelivered&>(*p_).DrainDeliveredAll(); }
  core::Result<void> Close() override { return p_->Close(); }
  core::Result<void> DrainAndClose() override { return p_->DrainAndClose(); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime d) override {
    return dynamic_cast<pipeline::StreamCloserWithTimeout&>(*p_).DrainAndCloseWithTimeout(d);
  }
  core::Result<void> DrainAndCloseUntilAcked() override {
    return dynamic_cast<pipeline::StreamCloserUntilAcked&>(*p_).DrainAndCloseUntilAcked();
  }
  std::shared_ptr<pipeline::Pipeline> p_;
};

// Adds the lifter role to the forwarding and counts its use, so a test can tell a drain that was
// lifted from one that ended by itself.
class LiftingSpy final : public Spy, public pipeline::DrainLifter {
 public:
  using Spy::Spy;
  void DrainOn() override {
    drainOns++;
    dynamic_cast<pipeline::DrainLifter&>(*p_).DrainOn();
  }
  void LiftDrainWhen(std::function<bool()> predicate) override {
    dynamic_cast<pipeline::DrainLifter&>(*p_).LiftDrainWhen(std::move(predicate));
  }
  // Atomic because a drain may run on a std::async thread while the test reads the count on its
  // own.
  std::atomic<int> drainOns{0};
};

// The line reader, whose positions' write (the close's PersistAckState)
// waits for `disk`, as one to a disk that hangs does.
class heldPositions final : public pipeline::Input,
                            public pipeline::AckWaiter,
                            public pipeline::AckPersister,
                            public pipeline::PolledInput {
 public:
  // Copies of a core::Signal share one state: when the test closes its own copy of `disk`, the
  // wait on disk_ ends.
  heldPositions(std::shared_ptr<reader::Reader> r, core::Signal disk) : r_(std::move(r)), disk_(std::move(disk)) {}
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context& ctx) override {
    return r_->Initialize(ctx);
  }
  std::string Name() const override { return r_->Name(); }
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx) override { return r_->Next(ctx); }
  bool IsFullyAcked() override { return r_->IsFullyAcked(); }
  // Announces itself before it waits. In the other order a test waiting for `persisting` before it
  // closes `disk` would run into its timeout.
  void PersistAckState() override {
    persisting.Close();
    disk_.Wait();
    r_->PersistAckState();
  }
  // Closed once the close began to write the positions.
  core::Signal persisting;

 private:
  std::shared_ptr<reader::Reader> r_;
  core::Signal disk_;
};

class ReadOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address keeps the names of fixtures alive at the same time apart. TearDown
    // removes the name, as a later fixture may be placed at the same address.
    config_ = "read-on-test-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    auto d = database::New(false, (tmp_.path() / "db").string(), config_);
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
    auto s = db::NewAckDB(db_, {});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    out_ = std::make_shared<RecordingOutput>("splunk");
    // Publishing alone acknowledges nothing, so each test decides when a drain can finish, by
    // calling Ack or Refuse on the events.
    out_->AckOnPublish = false;
    path_ = (tmp_.path() / "c.log").string();
    std::ofstream f(path_);
    for (int i = 0; i < kLines; ++i) f << "line " << i << "\n";
  }
  void TearDown() override {
    (void)store_->Close();
    (void)db_.Close();
    core::database::RemoveConfiguration(config_);
  }

  // A running pipeline of the line reader over the file; with `held`, the
  // reader is held's, whose positions' write waits.
  std::shared_ptr<pipeline::Pipeline> pipeline(std::shared_ptr<heldPositions>* held = nullptr,
                                               core::Signal disk = core::Signal()) {
    auto f = input::file::Open(path_);
    EXPECT_TRUE(f) << f.error().Message();
    reader::Config rc;
    rc.Polling = 1ms;
    // Far above the 30 s bounds used in the tests, so it cannot run out within one of those waits.
    rc.AckWait = 10min;
    rc.AckWriteInterval = 1ms;
    auto r = reader::New(*f, store_.get(), nullptr, {}, rc);
    std::shared_ptr<pipeline::Input> in = r;
    // The caller and the pipeline share the same wrapper, which lets the test watch `persisting`
    // on the very input the pipeline closes.
    if (held) in = *held = std::make_shared<heldPositions>(r, disk);
    auto p = pipeline::PipelineBuilder("p").SetInput(in).SetOutput(out_).Build();
    EXPECT_TRUE(p) << p.error().Message();
    return std::shared_ptr<pipeline::Pipeline>(std::move(*p));
  }

  // Captures a copy of the path, not the fixture, so the probe stays valid wherever it is kept. A
  // check that fails counts as "not gone": only a successful answer of true reports a deletion.
  std::function<bool()> probe() {
    return [path = path_] {
      auto g = PathGone(path);
      return g.has_value() && *g;
    };
  }

  // Acknowledges what arrived until every line has, within a generous bound.
  void ackAll() {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its own
    // bounded wait for Done.
    ASSERT_TRUE(out_->WaitPublished(kLines, 30s));
    for (const auto* e : out_->Events()) e->Ack();
  }

  std::shared_ptr<handler> readingOn();

  static constexpr int kLines = 5;
  // Declared before db_ and store_ and so destroyed after them: the directory outlives what keeps
  // its database in it.
  testsupport::TempDir tmp_;
  std::string config_;
  core::database::Handle db_;
  std::unique_ptr<db::SQLiteAckDB> store_;
  std::shared_ptr<RecordingOutput> out_;
  std::string path_;
  // Must stay above ctx_, whose initializer uses it; members are initialized in the order of their
  // declaration.
  core::FakeClock clock_;
  core::Context ctx_ = core::WithClock(core::Background(), clock_);
};

TEST_F(ReadOnTest, DrainOfADeletedFileReadsOnInTheBackground) {
  auto spy = std::make_shared<LiftingSpy>(pipeline());
  // One published line shows that the pipeline has the file open. Lines not yet read at the
  // removal must still arrive through it, as the count of five below demands.
  ASSERT_TRUE(out_->WaitPublished(1, 30s));
  fs::remove(path_);
  auto w = ReadOn(spy, probe(), ctx_);
  auto r = w->DrainAndClose();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), pipeline::ErrDrainReadingOn));
  // No event is acknowledged yet, so the background reading cannot have ended.
  EXPECT_FALSE(w->Done().WaitFor(20ms));
  EXPECT_FALSE(w->DeliveredAll()) << "told before the reading on ended";
  ackAll();
  ASSERT_TRUE(w->Done().WaitFor(30s));
  EXPECT_EQ(out_->Published(), kLines);
  EXPECT_EQ(std::string(out_->Events().back()->Message), "line 4\n");
  EXPECT_TRUE(w->DeliveredAll());
  // A second operation changes nothing: it fails at once.
  auto again = w->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "already closed");
}

TEST_F(ReadOnTest, CloseOfADeletedFileReturnsAtOnceAndStillReadsOn) {
  auto spy = std::make_shared<LiftingSpy>(pipeline());
  ASSERT_TRUE(out_->WaitPublished(1, 30s));
  fs::remove(path_);
  auto w = ReadOn(spy, probe(), ctx_);
  // Unlike a drain, Close reports success here and not ErrDrainReadingOn; only Done tells when the
  // reading has ended.
  EXPECT_TRUE(w->Close().has_value());
  ackAll();
  ASSERT_TRUE(w->Done().WaitFor(30s));
  EXPECT_EQ(out_->Published(), kLines);
}

TEST_F(ReadOnTest, DrainWithTheSourcePresentReturnsThePipelinesResult) {
  auto spy = std::make_shared<LiftingSpy>(pipeline());
  ASSERT_TRUE(out_->WaitPublished(kLines, 30s));
  for (const auto* e : out_->Events()) e->Ack();
  auto w = ReadOn(spy, probe(), ctx_);
  EXPECT_TRUE(w->DrainAndClose().has_value());
  // Everything was acknowledged before the drain, so Done is closed by the time the call returns,
  // without a further wait.
  EXPECT_TRUE(w->Done().Closed());
  EXPECT_EQ(spy->drainOns.load(), 0);
}

TEST_F(ReadOnTest, FileDeletedDuringADrainIsReadOnToItsEnd) {
  auto spy = std::make_shared<LiftingSpy>(pipeline());
  ASSERT_TRUE(out_->WaitPublished(kLines, 30s));
  auto w = ReadOn(spy, probe(), ctx_);
  // Nothing is acknowledged yet, so the drain waits; the file goes meanwhile.
  auto drain = std::async(std::launch::async, [&] { return w->DrainAndClose(); });
  EXPECT_EQ(drain.wait_for(20ms), std::future_status::timeout);
  fs::remove(path_);
  // The wrapper looks for the deletion on ticks of clock_, so the removal goes unnoticed until the
  // clock is moved.
  ASSERT_TRUE(driveUntil(clock_, drain));
  auto r = drain.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), pipeline::ErrDrainReadingOn));
  EXPECT_FALSE(w->Done().Closed()) << "what was read is not acknowledged yet";
  ackAll();
  ASSERT_TRUE(w->Done().WaitFor(30s));
  EXPECT_EQ(out_->Published(), kLines);
}

// A handler over the file's pipeline whose drain found the file deleted
// and returned early, reading on in the background.
std::shared_ptr<handler> ReadOnTest::readingOn() {
  auto spy = std::make_shared<LiftingSpy>(pipeline());
  EXPECT_TRUE(out_->WaitPublished(1, 30s));
  fs::remove(path_);
  auto h = HandlerFrom("u", {ReadOn(spy, probe(), ctx_)});
  auto r = h->DrainAndClose();
  EXPECT_FALSE(r.has_value());
  // The error may be read only when there is no value, and a failed EXPECT does not stop this
  // function.
  if (!r) {
    EXPECT_TRUE(core::Is(r.error(), pipeline::ErrDrainReadingOn));
  }
  return h;
}

TEST_F(ReadOnTest, HandlerDoneWaitsForTheBackgroundRead) {
  auto h = readingOn();
  EXPECT_FALSE(h->Done().WaitFor(20ms));
  EXPECT_FALSE(h->DeliveredAll());
  ackAll();
  EXPECT_TRUE(h->Done().WaitFor(30s));
  EXPECT_TRUE(h->DeliveredAll()) << "everything read on was acknowledged";
}

// A reading on that read its file to the end and had all of it
// acknowledged says so while the write of its positions still waits for a
// disk that hangs (its Done waits for that write); one whose lines the
// output gave back does not.
class ReadOnHeldPositionsTest : public ReadOnTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadOnHeldPositionsTest, AReadingOnTellsWhatItDeliveredWhileItsPositionsWaitForTheDisk) {
  const bool acked = GetParam();
  core::Signal disk;
  std::shared_ptr<heldPositions> held;
  auto spy = std::make_shared<LiftingSpy>(pipeline(&held, disk));
  struct letGo {
    // Releases the held write also when an ASSERT returns early. On the normal path the signal is
    // closed a second time, which changes nothing.
    core::Signal s;
    ~letGo() { s.Close(); }
  } answers{disk};
  ASSERT_TRUE(out_->WaitPublished(1, 30s));
  fs::remove(path_);
  auto h = HandlerFrom("u", {ReadOn(spy, probe(), ctx_)});
  auto r = h->DrainAndClose();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), pipeline::ErrDrainReadingOn));
  EXPECT_FALSE(h->DeliveredAll());
  ASSERT_TRUE(out_->WaitPublished(kLines, 30s));
  for (const auto* e : out_->Events()) acked ? e->Ack() : e->Refuse();
  // From here on only the write to `disk` keeps Done open, which separates the two answers checked
  // next.
  ASSERT_TRUE(held->persisting.WaitFor(30s)) << "the close did not come to its positions";
  EXPECT_FALSE(h->Done().Closed()) << "done before its positions were written";
  EXPECT_EQ(h->DeliveredAll(), acked);
  disk.Close();
  ASSERT_TRUE(h->Done().WaitFor(30s));
  // Asked again after the write: finishing it must not change the answer, true for five Acks and
  // false for five Refuses.
  EXPECT_EQ(h->DeliveredAll(), acked);
}

// Bool() runs the test with false and true, giving names that end in /GivenBack and /Acknowledged.
INSTANTIATE_TEST_SUITE_P(Output, ReadOnHeldPositionsTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Acknowledged" : "GivenBack"); });

// The output gives back what the reading on read: it ended, but what it
// read is not delivered, and the unit's owner must not take it as such.
TEST_F(ReadOnTest, AReadingOnWhoseLinesWereGivenBackDidNotDeliverAll) {
  auto h = readingOn();
  ASSERT_TRUE(out_->WaitPublished(kLines, 30s));
  for (const auto* e : out_->Events()) e->Refuse();
  // Refused events end the reading just as acknowledged ones do, so a closed Done says nothing
  // about delivery; DeliveredAll has to be asked as well.
  ASSERT_TRUE(h->Done().WaitFor(30s));
  EXPECT_FALSE(h->DeliveredAll());
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
