/*
 * Test support for a file reader whose acknowledged positions are kept in a database. The fixture
 * builds a fresh database per test and puts a switchable store in front of it, so a test can make
 * reads or saves fail, or run a hook before a save, while the fixture itself still reaches the
 * database directly. Readers get the switchable store, and saves may still be pending in the
 * saver, so helpers that look at results flush it first.
 */
#include "pipeline/input/file/reader/reader_testutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/context.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/running_pipeline_pool.h"

namespace quorvand::pipeline::input::file::reader::testing {

core::Result<db::FileAckPoint> SwitchableStore::GetPosForOutput(const db::FileID& id, std::string_view output) {
  if (failReads) return core::Fail("the store cannot be read");
  return real_->GetPosForOutput(id, output);
}

// The hook runs before failSaves is read, so a hook that flips the switch decides the outcome of
// this very save. A refused save counts only in failedSaves and never reaches the real store.
core::Result<void> SwitchableStore::SavePosForOutput(const db::FileID& id, std::string_view output,
                                                     const db::FileAckPoint& point) {
  if (beforeSave) beforeSave(id);
  if (failSaves) {
    ++failedSaves;
    return core::Fail("disk I/O error");
  }
  ++saves;
  return real_->SavePosForOutput(id, output, point);
}

// Fails or passes each entry on its own, then writes the passed ones in one call. With three
// entries and the second refused, passed holds entries 0 and 2, at is {0, 2}, and written[1] lands
// in out[2], so results keep the order of the batch.
std::vector<core::Result<void>> SwitchableStore::SavePosesForOutput(std::span<const db::PointSave> batch) {
  std::vector<core::Result<void>> out(batch.size(), core::Ok());
  std::vector<db::PointSave> passed;
  std::vector<size_t> at;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (beforeSave) beforeSave(*batch[i].ID);
    if (failSaves) {
      ++failedSaves;
      out[i] = core::Fail("disk I/O error");
      continue;
    }
    ++saves;
    // Judged by the size of the incoming batch, not by how many entries pass: in a batch of three
    // with one refused, this rises by two.
    if (batch.size() > 1) ++batchedSaves;
    passed.push_back(batch[i]);
    at.push_back(i);
  }
  // The real store must also implement BatchSaves; the reference cast throws std::bad_cast
  // otherwise.
  std::vector<core::Result<void>> written = dynamic_cast<db::BatchSaves&>(*real_).SavePosesForOutput(passed);
  for (size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(written[k]);
  return out;
}

void ReaderTest::SetUp() {
  // Gives each test in the process its own configuration name, which TearDown removes again.
  static std::atomic<int> n{0};
  config_ = "reader-test-" + std::to_string(++n);
  auto h = database::New(false, (dir_.path() / "db").string(), config_);
  ASSERT_TRUE(h) << h.error().Message();
  handle_ = *h;
  auto s = db::NewAckDB(handle_, {.clock = &clock_});
  ASSERT_TRUE(s) << s.error().Message();
  sqlite_ = std::move(*s);
  // Holds a plain pointer into sqlite_, which keeps ownership and so has to outlive the use of
  // store_.
  store_ = std::make_unique<SwitchableStore>(sqlite_.get());
  saveFailures_ = NewSaveFailureReports(clock_);
  rewrites_ = NewRewriteReports(clock_);
  longLines_ = NewLongLineReports(clock_);
  ackWaits_ = NewAckWaitReports(clock_);
  lookUpFailures_ = NewLookUpFailureReports(clock_);
  WatermarkStore().clearForTest();
}

void ReaderTest::TearDown() {
  // A failed assertion in SetUp returns early and still leads here, so sqlite_ may be null.
  if (sqlite_) (void)sqlite_->Close();
  (void)handle_.Close();
  core::database::RemoveConfiguration(config_);
  WatermarkStore().clearForTest();
}

std::string ReaderTest::Write(const std::string& rel, const std::string& content) {
  return dir_.Write(rel, content).string();
}

void ReaderTest::Append(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

void ReaderTest::Truncate(const std::string& path, int64_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

std::shared_ptr<file::File> ReaderTest::Open(const std::string& path) {
  auto f = file::Open(path);
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : nullptr;
}

// Fills in only the reports the caller left unset, so a test can pass its own and inspect them.
// cfg is a copy, and the caller's stays unchanged.
std::shared_ptr<Reader> ReaderTest::Make(const std::shared_ptr<file::File>& f, Config cfg,
                                         std::shared_ptr<pipeline::EventFields> fields,
                                         pipeline::EventAnnotations annotations) {
  if (!cfg.SaveFailures) cfg.SaveFailures = saveFailures_;
  if (!cfg.Rewrites) cfg.Rewrites = rewrites_;
  if (!cfg.LongLines) cfg.LongLines = longLines_;
  if (!cfg.AckWaits) cfg.AckWaits = ackWaits_;
  if (!cfg.LookUpFailures) cfg.LookUpFailures = lookUpFailures_;
  return New(f, store_.get(), std::move(fields), std::move(annotations), cfg);
}

pipeline::Context ReaderTest::Ctx(const std::string& output) const {
  return pipeline::Context(core::WithClock(core::Background(), const_cast<core::FakeClock&>(clock_)), output);
}

std::shared_ptr<Reader> ReaderTest::Started(const std::shared_ptr<file::File>& f, Config cfg,
                                            const std::string& output) {
  auto r = Make(f, cfg);
  auto conf = r->Initialize(Ctx(output));
  EXPECT_TRUE(conf) << conf.error().Message();
  // The row a start sets is written by the saver: written before the test
  // goes on, as a store a test then makes fail would fail it.
  Saved();
  return r;
}

// Stops at max events or at the first error. An error other than ErrNoData also fails the test,
// but the events read before it are still returned.
std::vector<std::unique_ptr<pipeline::Event>> ReaderTest::ReadAll(Reader& r, const pipeline::Context& ctx,
                                                                  size_t max) {
  std::vector<std::unique_ptr<pipeline::Event>> out;
  while (out.size() < max) {
    auto ev = r.Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData)) << ev.error().Message();
      break;
    }
    out.push_back(std::move(*ev));
  }
  return out;
}

// Flushes the saver before reading, so the count includes saves that were still pending when the
// test asked.
int SwitchableStore::SaveCount::load() const {
  EXPECT_TRUE(saver::Flush(std::chrono::seconds(10))) << "a save did not end";
  return n_.load();
}

void ReaderTest::Saved() { EXPECT_TRUE(saver::Flush(std::chrono::seconds(10))) << "a save did not end"; }

// Reads from sqlite_ rather than store_, so failReads has no effect here. The flush comes first,
// or the row could be older than the last acknowledgement.
db::FileAckPoint ReaderTest::Row(const std::shared_ptr<file::File>& f, const std::string& output) {
  Saved();
  auto p = sqlite_->GetPosForOutput(f->ID, output);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : db::FileAckPoint{};
}

// Bypasses the switchable store: no hook runs, no counter moves, and failSaves cannot stop it.
void ReaderTest::PutRow(const std::shared_ptr<file::File>& f, db::FileAckPoint p, const std::string& output) {
  auto r = sqlite_->SavePosForOutput(f->ID, output, p);
  ASSERT_TRUE(r) << r.error().Message();
}

// Drops events 0 to k-1 and acknowledges event k; with k = 2, events 0 and 1 are dropped first. k
// must be a valid index, and later events are left untouched.
void AckThrough(std::vector<std::unique_ptr<pipeline::Event>>& events, size_t k) {
  for (size_t i = 0; i < k; ++i) events[i]->Drop();
  events[k]->Ack();
}

std::vector<std::string> Messages(const std::vector<std::unique_ptr<pipeline::Event>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e->Message.str());
  return out;
}

void WaitForIdleReadWorker() {
  // Uses real time, since the pool's threads do not move with the fixture's fake clock. The check
  // after the loop tells a timeout from success.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pipeline::ReadPoolHasRoom() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(pipeline::ReadPoolHasRoom()) << "no worker of the read pool became idle";
}

}  // namespace quorvand::pipeline::input::file::reader::testing
