#include "pipeline/input/file/rotated/rotated_testutil.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/database/configuration.h"
#include "database/database.h"

namespace quorvand::pipeline::input::file::rotated::testing {

SQLiteStore::SQLiteStore() {
  static std::atomic<int> seq{0};
  config_ = "rotated-test-" + std::to_string(seq.fetch_add(1));
  auto h = database::New(false, (dir.path() / "db").string(), config_);
  EXPECT_TRUE(h) << h.error().Message();
  if (h) db_ = *h;
}

SQLiteStore::~SQLiteStore() {
  (void)db_.Close();
  core::database::RemoveConfiguration(config_);
}

std::unique_ptr<db::SQLiteAckDB> SQLiteStore::Open(db::Options o) {
  if (o.clock == nullptr) o.clock = &clock;
  auto s = db::NewAckDB(db_, o);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  return std::move(*s);
}

}  // namespace quorvand::pipeline::input::file::rotated::testing
