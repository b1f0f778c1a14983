// Test support of the rotated input: a real SQLite acknowledgement store in
// a temporary directory.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/database/handle.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::rotated::testing {

// A state database file under a temporary directory and stores over it.
class SQLiteStore {
 public:
  SQLiteStore();
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // A store with the given options (the fake clock unless they bring one).
  std::unique_ptr<db::SQLiteAckDB> Open(db::Options o = {});

  testsupport::TempDir dir;
  core::FakeClock clock;

 private:
  core::database::Handle db_;
  std::string config_;
};

}  // namespace quorvand::pipeline::input::file::rotated::testing
