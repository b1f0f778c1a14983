/*
 * Gives each test its own database file and a fake clock, with stores and raw SQL helpers sharing
 * the handle db_. SetUp opens the database under a configuration name, which ReopenWithBusyTimeout
 * looks up to change a setting and TearDown removes. An ASSERT in a helper ends only that helper,
 * so the test body runs on after it.
 */
#include "pipeline/input/file/db/ackdb_testutil.h"

#include <thread>

#include "core/database/configuration.h"
#include "database/database.h"

namespace quorvand::pipeline::input::file::db::testing {

namespace cdb = core::database;

// pred is checked before the deadline, so it runs at least once even with a zero bound.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void AckDBTest::SetUp() {
  path_ = dir_.path() / "db";
  config_ = "ackdb-test";
  auto db = database::New(false, path_.string(), config_);
  ASSERT_TRUE(db) << db.error().Message();
  db_ = *db;
}

void AckDBTest::TearDown() {
  (void)db_.Close();
  cdb::RemoveConfiguration(config_);
}

void AckDBTest::ReopenWithBusyTimeout(std::chrono::milliseconds timeout) {
  (void)db_.Close();
  auto c = cdb::LookupConfiguration(config_);
  ASSERT_TRUE(c);
  c->BusyTimeout = timeout;
  // The changed copy has to be registered before Open, which finds its settings by this name.
  cdb::RegisterConfiguration(config_, *c);
  auto db = cdb::Open(cdb::kDriverName, config_);
  ASSERT_TRUE(db) << db.error().Message();
  db->SetMaxOpenConns(1);
  db_ = *db;
}

std::unique_ptr<SQLiteAckDB> AckDBTest::Open(Options o) {
  // The store keeps time by a fixture member here, so it must not outlive the fixture.
  if (o.clock == nullptr) o.clock = &clock_;
  auto s = NewAckDB(db_, o);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  return std::move(*s);
}

void AckDBTest::Exec(const std::string& sql) {
  auto r = db_.Exec(core::Background(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

std::optional<std::int64_t> AckDBTest::Int(const std::string& sql) {
  std::optional<std::int64_t> v;
  auto r = db_.QueryRow(core::Background(), sql).Scan(&v);
  if (!r) {
    // A missing row is an expected nullopt; another error fails the test as well.
    EXPECT_TRUE(core::Is(r.error(), cdb::NoRows)) << sql << ": " << r.error().Message();
    return std::nullopt;
  }
  return v;
}

std::string AckDBTest::Quote(const std::string& sql) {
  std::string v;
  // The query becomes a scalar subquery, so it must be one SELECT of one column without a
  // semicolon. No row and a stored NULL both read as "NULL".
  auto r = db_.QueryRow(core::Background(), "SELECT quote((" + sql + "))").Scan(&v);
  if (!r) return "<error: " + r.error().Message() + ">";
  return v;
}

void AckDBTest::InsertFileRow(std::int64_t dev, std::int64_t inode, std::int64_t parent,
                              std::optional<std::string> output, std::int64_t pos, std::int64_t timestamp,
                              std::int64_t checksum, std::optional<std::int64_t> readstate) {
  auto r = db_.Exec(core::Background(),
                    "INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum, "
                    "readstate) VALUES(?, ?, ?, '', ?, ?, ?, ?, ?)",
                    dev, inode, parent, output, pos, timestamp, checksum, readstate);
  ASSERT_TRUE(r) << r.error().Message();
}

std::optional<std::int64_t> AckDBTest::Setting(const std::string& key) {
  std::optional<std::int64_t> v;
  auto r = db_.QueryRow(core::Background(), "SELECT number FROM settings WHERE key = ?", key).Scan(&v);
  // Unlike Int, a failed read also gives nullopt and does not fail the test.
  if (!r) return std::nullopt;
  return v;
}

void AckDBTest::SetSetting(const std::string& key, std::int64_t value) {
  auto r = db_.Exec(core::Background(), "REPLACE INTO settings(key, number) VALUES(?, ?)", key, value);
  ASSERT_TRUE(r) << r.error().Message();
}

std::int64_t AckDBTest::Now() const {
  // Rounds down to whole seconds: 12.9 gives 12.
  return std::chrono::floor<std::chrono::seconds>(clock_.Now()).time_since_epoch().count();
}

}  // namespace quorvand::pipeline::input::file::db::testing
