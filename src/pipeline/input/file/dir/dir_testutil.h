// Test doubles of the directory watcher's tests: a store that counts what
// the walker asks of it and a receiver that records what it is told.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/dir/walker.h"

namespace quorvand::pipeline::input::file::dir::testing {

class CountingStore final : public db::FileAckDB {
 public:
  core::Result<db::FileAckPoint> GetPosForOutput(const db::FileID&, std::string_view) override { return db::FileAckPoint{}; }
  void Hold(const db::FileID& id) override;
  void Keep(const db::FileID& id, const std::vector<std::string>& names, db::GoneFunc gone) override;
  void Release(const db::FileID& id) override;
  core::Result<void> SavePosForOutput(const db::FileID&, std::string_view, const db::FileAckPoint&) override {
    return core::Ok();
  }
  core::Result<void> Touch(const db::FileID& id) override;

  int Holds(const db::FileID& id) const;
  int TotalHolds() const;
  int Touches() const;
  std::map<db::FileID, std::vector<std::string>> Kept() const;
  std::map<db::FileID, db::GoneFunc> KeptTests() const;

 private:
  mutable std::mutex mu_;
  std::map<db::FileID, int> holds_;
  int touches_ = 0;
  std::map<db::FileID, std::vector<std::string>> kept_;
  std::map<db::FileID, db::GoneFunc> keptTests_;
};

class RecordingReceiver final : public watcherReceiver {
 public:
  int drainingCount() override { return draining; }
  core::Result<void> onAdded(const std::shared_ptr<file::File>& f) override;
  core::Result<void> onRemoved(const std::shared_ptr<file::File>& f) override;

  // The base names of the files added and removed, in call order.
  std::vector<std::string> Added() const;
  std::vector<std::string> Removed() const;

  int draining = 0;
  // Answers onAdded when set.
  std::function<core::Result<void>(const std::shared_ptr<file::File>&)> answer;
  std::vector<std::shared_ptr<file::File>> added;
  std::vector<std::shared_ptr<file::File>> removed;
};

}  // namespace quorvand::pipeline::input::file::dir::testing
