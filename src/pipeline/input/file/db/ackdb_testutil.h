// Test fixture of the acknowledgement database: a real state database in a
// temporary directory, a fake clock, and helpers to put rows in and read
// them back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/database/handle.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::db::testing {

// The log levels that show the store's DEBUG lines.
inline const std::map<std::string, std::string> kDebug = {{"quorvand/pipeline/input/file", "debug"}};

// 2024-01-02T03:04:05Z, where the fake clock starts.
inline constexpr std::int64_t kStart = 1704164645;

// Polls pred until it holds or bound passes (real time); for events that
// another task brings about.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10));

class AckDBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store over the fixture's handle with the fake clock (unless the
  // options bring a clock of their own).
  std::unique_ptr<SQLiteAckDB> Open(Options o = {});

  // Runs sql on the fixture's handle; fails the test on an error.
  void Exec(const std::string& sql);
  // The first column of the first row as an integer, nullopt for NULL or
  // no row.
  std::optional<std::int64_t> Int(const std::string& sql);
  // The first column of the first row as SQLite's quote() text ("NULL",
  // "7", "'x'"); "<no row>" without a row.
  std::string Quote(const std::string& sql);
  // Inserts a file row directly; output std::nullopt stores NULL.
  void InsertFileRow(std::int64_t dev, std::int64_t inode, std::int64_t parent, std::optional<std::string> output,
                     std::int64_t pos, std::int64_t timestamp, std::int64_t checksum,
                     std::optional<std::int64_t> readstate = std::nullopt);
  // A settings key's number; nullopt when missing.
  std::optional<std::int64_t> Setting(const std::string& key);
  void SetSetting(const std::string& key, std::int64_t value);

  // Reopens the handle with the given busy timeout (the state database's
  // default is 5 s).
  void ReopenWithBusyTimeout(std::chrono::milliseconds timeout);

  std::int64_t Now() const;

  testsupport::TempDir dir_;
  std::filesystem::path path_;
  core::FakeClock clock_;
  core::database::Handle db_;
  std::string config_;
};

}  // namespace quorvand::pipeline::input::file::db::testing
