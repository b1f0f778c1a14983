/*
 * Tests the settings store against a real SQLite file made afresh for each test. Values go in
 * through the store and are checked twice where the layout matters: read back through the store,
 * and read from the file by the sqlite3 command-line tool, which shows the column that was really
 * written. The fixture owns the directory and the handle that both routes depend on.
 */
#include "settings/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/database/configuration.h"
#include "database/database.h"

namespace quorvand::settings {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cdb = core::database;

// Runs one statement through the shell. The SQL stands inside double quotes there, so it must hold
// no double quote, dollar sign or backtick. Error output is merged in, so a failing tool shows up
// in the compared text.
std::string cli(const fs::path& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives each test its own directory and database, so the same keys can be reused from test to
// test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorvand-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "db";
    auto db = database::New(false, path_.string(), "settings-test");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  void TearDown() override {
    (void)db_.Close();
    // The same name as given to database::New in SetUp, which the next test uses again with
    // another path.
    cdb::RemoveConfiguration("settings-test");
    std::error_code ec;
    // With an error code the removal reports failure without throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // What the settings row of key holds, as the sqlite3 tool shows it.
  std::string row(const std::string& key) {
    // quote() makes the stored kind visible: NULL bare, text in single quotes, bytes as X'..' in
    // hex. The tool joins the columns with "|", in the order number, text, blob, timestamp.
    return cli(path_, "SELECT quote(number), quote(text), quote(blob), quote(timestamp) FROM "
                      "settings WHERE key = '" + key + "';");
  }

  core::Context ctx_ = core::Background();
  fs::path dir_, path_;
  cdb::Handle db_;
};

TEST_F(StoreTest, AKeyNeverSavedReportsEndOfDataForEveryKind) {
  Store s(db_);
  EXPECT_TRUE(core::Is(s.GetInt64(ctx_, "nope").error(), cdb::EndOfData));
  EXPECT_TRUE(core::Is(s.GetUInt64(ctx_, "nope").error(), cdb::EndOfData));
  EXPECT_TRUE(core::Is(s.GetString(ctx_, "nope").error(), cdb::EndOfData));
  EXPECT_TRUE(core::Is(s.GetBytes(ctx_, "nope").error(), cdb::EndOfData));
  EXPECT_TRUE(core::Is(s.GetTimestamp(ctx_, "nope").error(), cdb::EndOfData));
}

TEST_F(StoreTest, UnsignedValuesKeepTheirBits) {
  Store s(db_);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // All 64 bits set, which reads as -1 when taken as signed.
  ASSERT_TRUE(s.SaveUInt64(ctx_, "journald_realtimeusec", kMax));
  EXPECT_EQ(s.GetUInt64(ctx_, "journald_realtimeusec").value(), kMax);
  EXPECT_EQ(s.GetInt64(ctx_, "journald_realtimeusec").value(), -1);
  // 2^63 is the smallest value beyond the signed range, so it lands on the lowest signed integer.
  ASSERT_TRUE(s.SaveUInt64(ctx_, "journald_monotonicusec", std::uint64_t{1} << 63));
  EXPECT_EQ(s.GetUInt64(ctx_, "journald_monotonicusec").value(), std::uint64_t{1} << 63);
  EXPECT_EQ(cli(path_, "SELECT key || '=' || number FROM settings WHERE key LIKE 'journald%' ORDER BY key;"),
            "journald_monotonicusec=-9223372036854775808\njournald_realtimeusec=-1");
}

// A round trip alone would also pass if save and read shared a wrong column, hence the look at the
// raw rows.
TEST_F(StoreTest, ValuesRoundTripInTheColumnOfTheirKind) {
  Store s(db_);
  ASSERT_TRUE(s.SaveInt64(ctx_, "dockerevents_acktimestamp", -42));
  ASSERT_TRUE(s.SaveString(ctx_, "instanceID", "abc"));
  ASSERT_TRUE(s.SaveBytes(ctx_, "dockerevents_acksha", cdb::Bytes{0, 1, 2, 255}));
  EXPECT_EQ(s.GetInt64(ctx_, "dockerevents_acktimestamp").value(), -42);
  EXPECT_EQ(s.GetString(ctx_, "instanceID").value(), "abc");
  EXPECT_EQ(s.GetBytes(ctx_, "dockerevents_acksha").value(), (cdb::Bytes{0, 1, 2, 255}));
  EXPECT_EQ(row("dockerevents_acktimestamp"), "-42|NULL|NULL|NULL");
  EXPECT_EQ(row("instanceID"), "NULL|'abc'|NULL|NULL");
  EXPECT_EQ(row("dockerevents_acksha"), "NULL|NULL|X'000102FF'|NULL");
}

TEST_F(StoreTest, EmptyBytesAreStoredAsNullAndReadBackEmpty) {
  Store s(db_);
  ASSERT_TRUE(s.SaveBytes(ctx_, "macos.logs.resume", cdb::Bytes{}));
  auto got = s.GetBytes(ctx_, "macos.logs.resume");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  // Four NULLs mean the row exists; a key without a row would give empty output.
  EXPECT_EQ(row("macos.logs.resume"), "NULL|NULL|NULL|NULL");
}

TEST_F(StoreTest, TimesAreStoredInUtcAndKeepTheirNanoseconds) {
  Store s(db_);
  cdb::TimePoint t = cdb::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}} + 3h + 4min + 5s;
  ASSERT_TRUE(s.SaveTimestamp(ctx_, "createdAt", t + 500ms));
  // The fraction is written without trailing zeros, so 500 ms becomes ".5"; a whole second,
  // checked below, has no fraction at all.
  EXPECT_EQ(row("createdAt"), "NULL|NULL|NULL|'2024-01-02 03:04:05.5'");
  EXPECT_EQ(s.GetTimestamp(ctx_, "createdAt").value(), t + 500ms);
  ASSERT_TRUE(s.SaveTimestamp(ctx_, "createdAt", t + 123456789ns));
  EXPECT_EQ(s.GetTimestamp(ctx_, "createdAt").value(), t + 123456789ns);
  ASSERT_TRUE(s.SaveTimestamp(ctx_, "createdAt", t));
  EXPECT_EQ(row("createdAt"), "NULL|NULL|NULL|'2024-01-02 03:04:05'");
}

TEST_F(StoreTest, ASaveReplacesTheWholeRowOfItsKey) {
  Store s(db_);
  ASSERT_TRUE(s.SaveInt64(ctx_, "k", 1));
  ASSERT_TRUE(s.SaveInt64(ctx_, "k", 2));
  EXPECT_EQ(s.GetInt64(ctx_, "k").value(), 2);
  ASSERT_TRUE(s.SaveString(ctx_, "k", "text now"));
  // The earlier number 2 is gone, which shows that the row was replaced and not merely updated in
  // one column.
  EXPECT_EQ(row("k"), "NULL|'text now'|NULL|NULL");
  EXPECT_EQ(cli(path_, "SELECT COUNT(*) FROM settings WHERE key = 'k';"), "1");
}

TEST_F(StoreTest, ReadingAnotherKindFindsANullColumn) {
  Store s(db_);
  ASSERT_TRUE(s.SaveString(ctx_, "instanceID", "abc"));
  // The row has only its text column filled, so the number column answers NULL, which an integer
  // cannot hold.
  auto n = s.GetInt64(ctx_, "instanceID");
  ASSERT_FALSE(n);
  EXPECT_FALSE(core::Is(n.error(), cdb::EndOfData));  // the row exists
  EXPECT_THAT(n.error().Message(), ::testing::HasSubstr("null"));
  EXPECT_FALSE(s.GetTimestamp(ctx_, "instanceID"));
  auto b = s.GetBytes(ctx_, "instanceID");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
}

TEST_F(StoreTest, KeysAreComparedExactly) {
  Store s(db_);
  ASSERT_TRUE(s.SaveString(ctx_, "instanceID", "a"));
  ASSERT_TRUE(s.SaveString(ctx_, "instanceid", "b"));
  EXPECT_EQ(s.GetString(ctx_, "instanceID").value(), "a");
  EXPECT_EQ(s.GetString(ctx_, "instanceid").value(), "b");
  EXPECT_TRUE(core::Is(s.GetString(ctx_, "INSTANCEID").error(), cdb::EndOfData));
  // A key is always a bound argument, whatever it holds.
  ASSERT_TRUE(s.SaveString(ctx_, "x'); DROP TABLE settings; --", "c"));
  EXPECT_EQ(s.GetString(ctx_, "x'); DROP TABLE settings; --").value(), "c");
  // The earlier row still being readable shows that the key's text was not run as SQL.
  EXPECT_EQ(s.GetString(ctx_, "instanceID").value(), "a");
}

TEST_F(StoreTest, HandleErrorsAreReturnedUnchanged) {
  Store s(db_);
  // Cancelling this derived context leaves ctx_ usable for the last check.
  core::Context ended = core::WithCancel(ctx_);
  ended.Cancel();
  auto r = s.SaveInt64(ended, "k", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  auto g = s.GetInt64(ended, "k");
  ASSERT_FALSE(g);
  EXPECT_TRUE(core::Is(g.error(), core::ErrCanceled));
  (void)db_.Close();
  // Uses the live ctx_, so the error comes from the closed handle and not from a cancellation.
  EXPECT_TRUE(core::Is(s.GetString(ctx_, "k").error(), cdb::ErrClosed));
}

}}  // namespace
}  // namespace quorvand::settings
