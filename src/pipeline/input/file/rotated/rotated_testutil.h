// Test support of the rotated input: a real SQLite acknowledgement store in
// a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/database/handle.h"
#include "pipeline/context.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/rotated/input.h"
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

// A state database under dir/db (kept across processes) and its store;
// closed on destruction. err holds why it could not be opened.
struct DirStore {
  DirStore(const std::string& dir, const std::string& name, bool completeness = false);
  ~DirStore();
  DirStore(const DirStore&) = delete;
  DirStore& operator=(const DirStore&) = delete;

  std::string name;
  std::string err;
  core::database::Handle handle;
  std::unique_ptr<db::SQLiteAckDB> store;
};

// The path of this test program, to start it again as a child.
std::string SelfPath();

// New, then Initialize with ctx (failures are test failures); null when New
// failed.
std::shared_ptr<Input> Started(Config cfg, const pipeline::Context& ctx);

// A fixture base: a store over a real SQLite file in a temporary
// directory, and a logs directory beside it.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ackdb_ = store_.Open(); }
  std::string dir() const { return store_.dir.path().string() + "/logs"; }
  // Writes dir()/name (creating dir()); its path.
  std::string write(const std::string& name, const std::string& content);
  // An input over a kubelet log directory's live file, on this store,
  // polling every 5 ms.
  Config kubelet(const std::string& live, bool earlier = true);
  // New, a failure being a test failure; null then.
  std::shared_ptr<Input> make(Config cfg);

  SQLiteStore store_;
  std::unique_ptr<db::SQLiteAckDB> ackdb_;
};

}  // namespace quorvand::pipeline::input::file::rotated::testing

#include <functional>

#include "pipeline/input/file/rotated/compressed_copy.h"
#include "pipeline/input/file/rotated/config.h"

namespace quorvand::pipeline::input::file::rotated::testing {

// Writes `content` through the real gzip program (level given as "-6") to
// path, appending a member when append is set.
void Gzip(const std::string& path, const std::string& content, const std::string& level = "-6",
          bool append = false);

// A look at a compressed file as the input takes one: identity, path and
// the trailer's ISIZE (the last four bytes, little-endian; 0 for a shorter
// file).
compressedCopy LookAt(const std::string& path);

// n numbered CRI lines of about 80 bytes each.
std::string Lines(int n, int from = 0);

// Everything the descriptor holds from offset 0.
std::string ReadAll(int fd);

// The names in a directory.
std::vector<std::string> Names(const std::string& dir);

// What a scenario on a small volume gets: the directory on that volume and
// the function that measures its free space (null when it runs on a real
// tmpfs, whose statfs tells the truth).
struct SmallVolume {
  std::string dir;
  std::function<core::Result<Space>(const std::string&)> freeSpace;
  uint64_t size = 0;
};

// Runs `scenario` in a forked child with its own mount namespace and a
// tmpfs of `bytes` mounted on a fresh directory. When mounting is refused
// the child runs it on a plain directory with freeSpace standing for a
// volume of `bytes` whose use grows with the real filesystem's. The
// scenario returns the failures it found (empty: passed); the result is
// what the child reported, or why it died.
std::string RunOnSmallVolume(uint64_t bytes, const std::function<std::string(const SmallVolume&)>& scenario);

// Writes a filler file on the volume until `percentFree` % of it is free
// (less than one 64 KiB block more), as its freeSpace, or the filesystem,
// measures it.
void FillTo(const SmallVolume& vol, int percentFree);

// The lines of s, each with its newline.
std::vector<std::string> LinesOf(const std::string& s);

}  // namespace quorvand::pipeline::input::file::rotated::testing
