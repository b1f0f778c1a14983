// Test fixture of the line reader: real files in a temporary directory, a
// real SQLite acknowledgement store (optionally made to fail its writes), a
// fake clock that the reader takes from its pipeline context, and helpers
// to read and acknowledge.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/database/handle.h"
#include "pipeline/context.h"
#include "pipeline/input/file/db/batch_saves.h"
#include "pipeline/input/file/db/row_removal.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::reader::testing {

// A store that forwards to the real one and can be told to fail reads or
// writes; it writes a saver round's rows together, as the real one does.
class SwitchableStore final : public db::FileAckDB, public db::BatchSaves, public db::RowRemoval {
 public:
  core::Result<void> Forget(const db::FileID& id, std::string_view output) override {
    return dynamic_cast<db::RowRemoval&>(*real_).Forget(id, output);
  }
  explicit SwitchableStore(db::FileAckDB* real) : real_(real) {}
  core::Result<db::FileAckPoint> GetPosForOutput(const db::FileID& id, std::string_view output) override;
  void Hold(const db::FileID& id) override { real_->Hold(id); }
  void Keep(const db::FileID& id, const std::vector<std::string>& names, db::GoneFunc gone) override {
    real_->Keep(id, names, std::move(gone));
  }
  void Release(const db::FileID& id) override { real_->Release(id); }
  core::Result<void> SavePosForOutput(const db::FileID& id, std::string_view output,
                                      const db::FileAckPoint& point) override;
  core::Result<void> Touch(const db::FileID& id) override { return real_->Touch(id); }
  std::vector<core::Result<void>> SavePosesForOutput(std::span<const db::PointSave> saves) override;

  // A count of saves, read once the saver tasks have written what the
  // readers handed them (their writes are not the acknowledging task's).
  class SaveCount {
   public:
    operator int() const { return load(); }
    int load() const;
    void operator++() { n_.fetch_add(1); }

   private:
    std::atomic<int> n_{0};
  };

  std::atomic<bool> failSaves{false};
  std::atomic<bool> failReads{false};
  SaveCount saves;
  SaveCount failedSaves;
  // Rows written together with others of their round.
  SaveCount batchedSaves;
  // Runs before each save with the file's identity (a test's hold on it).
  std::function<void(const db::FileID&)> beforeSave;

 private:
  db::FileAckDB* real_;
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes (replacing) a file below the temp dir and returns its path.
  std::string Write(const std::string& rel, const std::string& content);
  // Appends to a file.
  void Append(const std::string& path, const std::string& content);
  // Truncates a file in place to `size` bytes.
  void Truncate(const std::string& path, int64_t size);
  // Opens a file of the temp dir.
  std::shared_ptr<file::File> Open(const std::string& path);

  // A new reader of f over the switchable store.
  std::shared_ptr<Reader> Make(const std::shared_ptr<file::File>& f, Config cfg = {},
                               std::shared_ptr<pipeline::EventFields> fields = nullptr,
                               pipeline::EventAnnotations annotations = {});
  // The context of a pipeline for `output`, on the fake clock.
  pipeline::Context Ctx(const std::string& output = "splunk") const;
  // A reader made and initialized for `output`, the row its start set
  // written; fails the test on an error.
  std::shared_ptr<Reader> Started(const std::shared_ptr<file::File>& f, Config cfg = {},
                                  const std::string& output = "splunk");

  // Pulls until the reader has no data (or max events); fails the test on
  // any error other than ErrNoData.
  std::vector<std::unique_ptr<pipeline::Event>> ReadAll(Reader& r, const pipeline::Context& ctx, size_t max = 1 << 20);
  std::vector<std::unique_ptr<pipeline::Event>> ReadAll(Reader& r) { return ReadAll(r, Ctx()); }

  // Waits (10 s at most, then fails the test) until the saver tasks have
  // written what the readers handed them.
  void Saved();
  // The stored row of f for output (Found false when there is none).
  db::FileAckPoint Row(const std::shared_ptr<file::File>& f, const std::string& output = "splunk");
  // Stores a row directly.
  void PutRow(const std::shared_ptr<file::File>& f, db::FileAckPoint p, const std::string& output = "splunk");

  std::filesystem::path Dir() const { return dir_.path(); }

  core::FakeClock clock_;
  // The failed-write warnings of the test's readers (Make gives it to a
  // configuration without one), on the test's clock.
  std::shared_ptr<pipeline::ReportLimiter> saveFailures_;
  // The same for files written again and over-long lines.
  std::shared_ptr<pipeline::ReportLimiter> rewrites_;
  std::shared_ptr<pipeline::ReportLimiter> longLines_;
  std::shared_ptr<pipeline::ReportLimiter> ackWaits_;
  std::shared_ptr<pipeline::ReportLimiter> lookUpFailures_;
  testsupport::TempDir dir_;
  core::database::Handle handle_;
  std::string config_;
  std::unique_ptr<db::SQLiteAckDB> sqlite_;
  std::unique_ptr<SwitchableStore> store_;
};

// Acknowledges events[k] as the one event that carries events[0..k]: a pipe
// dropped the lines before it (so one acknowledgement settles them all and
// moves the checkpoint once).
void AckThrough(std::vector<std::unique_ptr<pipeline::Event>>& events, size_t k);

// The messages of a batch of events, in order.
std::vector<std::string> Messages(const std::vector<std::unique_ptr<pipeline::Event>>& events);

// Waits (up to 10 s, then fails the test) until a worker of the read pool
// is idle again: one that just ran a job (a block read ahead, a turn) goes
// back to waiting on its own time, and a backlog's block is read ahead only
// when a worker waits.
void WaitForIdleReadWorker();

}  // namespace quorvand::pipeline::input::file::reader::testing
