// The tests' own FUSE file system: what a test does through the mount
// lands in the backing folder (SQLite in WAL mode included, as the daemon
// keeps its state), and the faults hold what they say: a write, fsync or
// truncation does not return until the writes fail, an open of the held
// name until the server ends. Skipped where FUSE cannot be mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/support/fuse_server.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::tests {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous for a loaded machine; a request the server holds is never
// answered within it.
constexpr auto kBound = 60s;

bool waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A call's result: its return value, and errno when it failed.
struct Result {
  long value = 0;
  int error = 0;
};

Result call(long value) { return {value, value < 0 ? errno : 0}; }

class FuseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(backing());
    auto mounted = FuseServer::Mount(tmp_.path() / "mnt", {.backing = backing()});
    if (!mounted) GTEST_SKIP() << "no FUSE here: " << mounted.error();
    fuse_ = std::move(*mounted);
  }
  fs::path backing() const { return tmp_.path() / "backing"; }
  fs::path mnt() const { return tmp_.path() / "mnt"; }

  testsupport::TempDir tmp_;
  std::unique_ptr<FuseServer> fuse_;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << " in " << sql;
}

TEST_F(FuseServerTest, WhatIsDoneThroughTheMountLandsInTheBackingFolder) {
  fs::create_directories(mnt() / "data/sub");
  {
    std::ofstream(mnt() / "data/sub/a.txt") << "first\n";
    std::ofstream(mnt() / "data/sub/a.txt", std::ios::app) << "second\n";
  }
  fs::rename(mnt() / "data/sub", mnt() / "data/moved");
  EXPECT_EQ(testsupport::ReadFile(backing() / "data/moved/a.txt"), "first\nsecond\n");
  EXPECT_EQ(testsupport::ReadFile(mnt() / "data/moved/a.txt"), "first\nsecond\n");
  fs::resize_file(mnt() / "data/moved/a.txt", 3);
  EXPECT_EQ(testsupport::ReadFile(backing() / "data/moved/a.txt"), "fir");
  fs::remove(mnt() / "data/moved/a.txt");
  EXPECT_FALSE(fs::exists(backing() / "data/moved/a.txt"));

  // SQLite as the daemon runs it: WAL, its shared memory mapped.
  const std::string path = (mnt() / "data/state.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < 200; ++i) exec(db, ("INSERT INTO t(v) VALUES('" + std::string(100, 'x') + "')").c_str());
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);

  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(mnt() / "data")) listed.insert(e.path().filename().string());
  EXPECT_TRUE(listed.contains("state.db")) << testing::PrintToString(listed);
  EXPECT_TRUE(listed.contains("moved")) << testing::PrintToString(listed);

  sqlite3* direct = nullptr;
  ASSERT_EQ(sqlite3_open_v2((backing() / "data/state.db").c_str(), &direct, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(direct, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 200);
  sqlite3_finalize(count);
  sqlite3_close(direct);
  EXPECT_GT(fuse_->Requests(), 0);
  EXPECT_EQ(fuse_->HeldWrites(), 0);
}

// A file removed while open is read, written and looked at through its
// descriptor, as the daemon's scratch copies are.
TEST_F(FuseServerTest, AFileRemovedWhileOpenIsStillServedThroughItsDescriptor) {
  const std::string path = (mnt() / "scratch").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(call(::pwrite(fd, "kept", 4, 0)).error, 0);
  struct stat st {};
  ASSERT_EQ(call(::fstat(fd, &st)).error, 0);
  EXPECT_EQ(st.st_size, 4);
  char got[8] = {};
  EXPECT_EQ(call(::pread(fd, got, sizeof got, 0)).value, 4);
  EXPECT_EQ(std::string(got, 4), "kept");
  EXPECT_EQ(call(::ftruncate(fd, 2)).error, 0);
  ASSERT_EQ(call(::fstat(fd, &st)).error, 0);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_FALSE(fs::exists(backing() / "scratch"));
}

struct WriteRow {
  const char* name;
  std::function<long(int fd)> call;
};

class HeldWritesTest : public FuseServerTest, public ::testing::WithParamInterface<WriteRow> {};

// The call does not return while the writes are held (the server holds it,
// counted), and fails with EIO once they fail; later ones fail at once.
// Reads and other files' opens are served meanwhile.
TEST_P(HeldWritesTest, TheCallHangsUntilTheWritesFail) {
  tmp_.Write("backing/f.txt", "some bytes\n");
  tmp_.Write("backing/other.txt", "other\n");
  const int fd = ::open((mnt() / "f.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  fuse_->HoldWrites();
  auto held = std::async(std::launch::async, [&] { return call(GetParam().call(fd)); });
  // Nothing here returns early: the held call is let go whatever is seen.
  // (Not the held file itself: its page stays locked by a held write.)
  const bool reached = waitUntil([&] { return fuse_->HeldWrites() == 1; });
  const std::string other = testsupport::ReadFile(mnt() / "other.txt");
  const bool returned = held.wait_for(0ms) == std::future_status::ready;
  fuse_->FailWrites();
  EXPECT_TRUE(reached) << "the call never reached the server";
  EXPECT_FALSE(returned) << "the call returned while held";
  EXPECT_EQ(other, "other\n");
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
  const Result r = held.get();
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(fuse_->HeldWrites(), 0);
  const Result later = call(GetParam().call(fd));
  EXPECT_EQ(later.value, -1);
  EXPECT_EQ(later.error, EIO);
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(backing() / "f.txt"), "some bytes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HeldWritesTest,
    ::testing::Values(WriteRow{"Write", [](int fd) { return static_cast<long>(::pwrite(fd, "new", 3, 0)); }},
                      WriteRow{"Fsync", [](int fd) { return static_cast<long>(::fsync(fd)); }},
                      WriteRow{"Truncate", [](int fd) { return static_cast<long>(::ftruncate(fd, 0)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// An open of the held name does not return while the server runs; other
// names open, and the server's end answers it with an error.
TEST_F(FuseServerTest, AnOpenOfTheHeldNameHangsUntilTheServerEnds) {
  tmp_.Write("backing/held.log", "held\n");
  tmp_.Write("backing/other.log", "other\n");
  fuse_->HoldOpensOf("held.log");
  auto held = std::async(std::launch::async, [&] { return call(::open((mnt() / "held.log").c_str(), O_RDONLY)); });
  const bool reached = waitUntil([&] { return fuse_->HeldOpens() == 1; });
  const std::string other = testsupport::ReadFile(mnt() / "other.log");
  const bool returned = held.wait_for(0ms) == std::future_status::ready;
  fuse_.reset();
  EXPECT_TRUE(reached) << "the open never reached the server";
  EXPECT_FALSE(returned) << "the open returned while held";
  EXPECT_EQ(other, "other\n");
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
  const Result r = held.get();
  EXPECT_EQ(r.value, -1);
  EXPECT_NE(r.error, 0);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::tests
