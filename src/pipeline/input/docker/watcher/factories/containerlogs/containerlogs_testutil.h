// Test support of the container-log factory: a real acknowledgement store
// in a temporary folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs::testutil {

// A store over its own database file, named apart from every other of the
// process; failures to open it are test failures (ackdb then null).
struct AckStore {
  AckStore() {
    name = "containerlogs-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    auto h = database::New(false, dir.path().string() + "/db", name);
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return;
    handle = *h;
    auto s = file::db::NewAckDB(handle, {});
    EXPECT_TRUE(s) << s.error().Message();
    if (s) ackdb = std::shared_ptr<file::db::AckDB>(std::move(*s));
  }
  ~AckStore() {
    if (ackdb) (void)ackdb->Close();
    (void)handle.Close();
    core::database::RemoveConfiguration(name);
  }
  AckStore(const AckStore&) = delete;
  AckStore& operator=(const AckStore&) = delete;

  static inline std::atomic<int> counter{0};
  testsupport::TempDir dir;
  std::string name;
  core::database::Handle handle;
  std::shared_ptr<file::db::AckDB> ackdb;
};

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs::testutil
