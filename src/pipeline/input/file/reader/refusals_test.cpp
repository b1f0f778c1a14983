// Files refused for their other names stay refused in the next process,
// through the state database; the rows of files that are gone, or whose
// number a new file took, are dropped.
//
// The first process is this test program started again (fork and exec) to
// run only RefusalsChildProcess.DISABLED_RefuseAndWait, which opens the
// names given with a keeper of the refusals on the database, waits for the
// saves, reports and waits to be killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/confined/link_owners.h"
#include "core/confined/refused_files.h"
#include "core/context.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/reader/refusals.h"
#include "pipeline/input/file/reader/saver.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::reader::refusals {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
namespace confined = core::confined;
using namespace std::chrono_literals;

// The state database in dir, with a keeper of the refusals on it, as the
// daemon holds them; both closed on destruction.
struct Kept {
  Kept(const std::string& dir, const std::string& name) : name_(name) {
    auto h = database::New(false, dir + "/db", name);
    if (!h) {
      err = h.error().Message();
      return;
    }
    handle = *h;
    auto k = Keep(handle);
    if (!k) {
      err = k.error().Message();
      return;
    }
    keeper = std::move(*k);
  }
  ~Kept() {
    keeper.reset();
    (void)handle.Close();
    core::database::RemoveConfiguration(name_);
  }
  int64_t rows() {
    int64_t n = -1;
    (void)handle.QueryRow(core::Background(), "SELECT COUNT(*) FROM refused;").Scan(&n);
    return n;
  }
  std::string name_;
  std::string err;
  core::database::Handle handle;
  std::unique_ptr<Keeper> keeper;
};

// How many of names (in dir) are refused as hard links, and how many read.
struct Opened {
  int refused = 0;
  int read = 0;
};
Opened openAll(const fs::path& dir, const std::vector<std::string>& names) {
  const int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  Opened out;
  for (const auto& name : names) {
    auto f = confined::OpenAsLinkOwners(d, name, O_RDONLY);
    if (f.Fd >= 0) {
      ::close(f.Fd);
      ++out.read;
    }
    if (f.Refused && f.Refused->HardLink) ++out.refused;
  }
  ::close(d);
  return out;
}

// Runs in the child only (see the file comment).
TEST(RefusalsChildProcess, DISABLED_RefuseAndWait) {
  const char* dir = std::getenv("QUORVAND_REFUSALS_CHILD_DIR");
  const char* count = std::getenv("QUORVAND_REFUSALS_CHILD_FILES");
  if (dir == nullptr || count == nullptr) GTEST_SKIP() << "runs as a child only";
  Kept k(dir, "child");
  ASSERT_TRUE(k.keeper) << k.err;
  std::vector<std::string> names;
  for (int i = 0; i < std::atoi(count); ++i) names.push_back(fmt::format("f{}.log", i));
  const Opened o = openAll(fs::path(dir) / "shared", names);
  ASSERT_TRUE(saver::Flush(std::chrono::seconds(60)));
  std::cout << "refused=" << o.refused << " read=" << o.read << " rows=" << k.rows() << " ready" << std::endl;
  for (;;) ::pause();
}

// Starts the child, waits for its report and kills it.
std::string runChild(const std::string& dir, int files) {
  testsupport::RunOptions opts;
  opts.env = {{"QUORVAND_REFUSALS_CHILD_DIR", dir}, {"QUORVAND_REFUSALS_CHILD_FILES", std::to_string(files)}};
  testsupport::Process child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RefusalsChildProcess.DISABLED_RefuseAndWait", "--gtest_also_run_disabled_tests"},
      opts);
  EXPECT_TRUE(child.WaitForOutput(" ready", std::chrono::seconds(120))) << child.Out() << child.Err();
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
  std::string out = child.Out();
  size_t at = out.find("refused=");
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

class RefusalsAcrossRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are root's that no account may read";
    // shared/ (root's, sticky, all may write, as /tmp); away/ (root's
    // alone) holds the other names.
    fs::create_directories(dir_.path() / "shared");
    fs::create_directories(dir_.path() / "away");
    fs::permissions(dir_.path() / "shared", fs::perms::all | fs::perms::sticky_bit);
    // This process starts as the next one would: knowing nothing.
    confined::ForgetAllRefusalsForTest();
  }
  void TearDown() override { confined::ForgetAllRefusalsForTest(); }

  fs::path shared(const std::string& name) const { return dir_.path() / "shared" / name; }
  fs::path away(const std::string& name) const { return dir_.path() / "away" / name; }

  // A file of root's that no account may read, in shared/; with a second
  // name in away/ when linked.
  void make(const std::string& name, bool linked) {
    const int fd = ::open(shared(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    if (linked) {
      ASSERT_EQ(::link(shared(name).c_str(), away(name).c_str()), 0);
    }
  }

  std::vector<std::string> made(int files) {
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
      names.push_back(fmt::format("f{}.log", i));
      make(names.back(), true);
    }
    return names;
  }

  testsupport::TempDir dir_;
};

int filesToRefuse() {
  if (const char* n = std::getenv("QUORVAND_REFUSED_TEST_FILES"); n != nullptr && std::atoi(n) > 0)
    return std::atoi(n);
  return 6000;
}

// Refused in one process, their other names removed, a new process: still
// refused, however many; a file that never had another name is read.
TEST_F(RefusalsAcrossRestartTest, StayRefusedInTheNextProcessOnceTheirOtherNamesAreGone) {
  const int files = filesToRefuse();
  const auto names = made(files);
  EXPECT_EQ(runChild(dir_.path().string(), files), fmt::format("refused={} read=0 rows={} ready", files, files));
  fs::remove_all(dir_.path() / "away");
  make("alone.log", false);

  Kept k(dir_.path().string(), "parent");
  ASSERT_TRUE(k.keeper) << k.err;
  const Opened o = openAll(dir_.path() / "shared", names);
  EXPECT_EQ(o.refused, files) << "read in the new process once the other names were gone";
  EXPECT_EQ(o.read, 0);
  const Opened alone = openAll(dir_.path() / "shared", {"alone.log"});
  EXPECT_EQ(alone.read, 1);
  EXPECT_EQ(alone.refused, 0);
  // The files live: the sweep at start kept their rows.
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(k.rows(), files);
  EXPECT_EQ(confined::RefusedFileCount(), static_cast<size_t>(files));
}

// Files whose every name is gone are no longer kept: their rows are
// dropped at the next start; those that live stay.
TEST_F(RefusalsAcrossRestartTest, TheRowsOfFilesGoneAreDroppedAtTheNextStart) {
  const int files = 40;
  const auto names = made(files);
  EXPECT_EQ(runChild(dir_.path().string(), files), fmt::format("refused={} read=0 rows={} ready", files, files));
  for (int i = 0; i < files; i += 2) {
    fs::remove(shared(names[static_cast<size_t>(i)]));
    fs::remove(away(names[static_cast<size_t>(i)]));
  }
  Kept k(dir_.path().string(), "parent");
  ASSERT_TRUE(k.keeper) << k.err;
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(k.rows(), files / 2);
  EXPECT_EQ(confined::RefusedFileCount(), static_cast<size_t>(files / 2));
  // The rest, alone in shared/ now, still refused.
  std::vector<std::string> left;
  for (int i = 1; i < files; i += 2) left.push_back(names[static_cast<size_t>(i)]);
  EXPECT_EQ(openAll(dir_.path() / "shared", left).refused, files / 2);
}

// In a long run, files refused and gone since are dropped once the
// refusals have doubled: the table holds the files that live, not every
// file ever refused.
TEST_F(RefusalsAcrossRestartTest, TheRowsOfFilesGoneAreDroppedWhenTheRefusalsHaveDoubled) {
  Kept k(dir_.path().string(), "run");
  ASSERT_TRUE(k.keeper) << k.err;
  const int batch = static_cast<int>(kLeastSweep);
  std::vector<std::string> first, second;
  for (int i = 0; i < 2 * batch; ++i) {
    (i < batch ? first : second).push_back(fmt::format("f{}.log", i));
    make((i < batch ? first : second).back(), true);
  }
  EXPECT_EQ(openAll(dir_.path() / "shared", first).refused, batch);
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(k.rows(), batch);
  for (const auto& name : first) {
    fs::remove(shared(name));
    fs::remove(away(name));
  }
  EXPECT_EQ(openAll(dir_.path() / "shared", second).refused, batch);
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(k.rows(), batch);
  EXPECT_EQ(confined::RefusedFileCount(), static_cast<size_t>(batch));
}

// A refusal that cannot be written (another process holds the database)
// is written with the next one, once it can; one warning meanwhile.
TEST_F(RefusalsAcrossRestartTest, ARefusalNotSavedIsSavedWithTheNextOne) {
  testsupport::LogCapture logs("quorvand/pipeline/input/file", "warn");
  Kept k(dir_.path().string(), "run");
  ASSERT_TRUE(k.keeper) << k.err;
  ASSERT_TRUE(saver::Flush(60s));
  make("a.log", true);
  make("b.log", true);
  make("c.log", true);
  {
    auto other = database::New(false, (dir_.path() / "db").string(), "other");
    ASSERT_TRUE(other) << other.error().Message();
    auto tx = other->Begin(core::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(core::Background(), "DELETE FROM refused;"));
    EXPECT_EQ(openAll(dir_.path() / "shared", {"a.log"}).refused, 1);
    EXPECT_EQ(openAll(dir_.path() / "shared", {"b.log"}).refused, 1);
    ASSERT_TRUE(saver::Flush(60s));
    ASSERT_TRUE(tx->Rollback());
    ASSERT_TRUE(other->Close());
    core::database::RemoveConfiguration("other");
  }
  EXPECT_EQ(k.rows(), 0);
  EXPECT_EQ(logs.Count("cannot save the files refused for their other names"), 1) << logs.Text();
  EXPECT_EQ(openAll(dir_.path() / "shared", {"c.log"}).refused, 1);
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(k.rows(), 3);
}

// A row saved for the number of a file that lives alone in shared/, with
// the stamp it was refused under; at the next start the file is read (the
// number was given to a new file) or refused, and its row dropped or kept.
struct StampRow {
  const char* name;
  int bornShift;     // seconds added to the file's birth time; -1: no birth time saved
  bool otherHandle;  // the handle saved is not the file's
  bool noHandle;     // no handle saved
  bool refused;      // refused at the next start (the row kept), or read (dropped)
};

class RefusalStampTest : public RefusalsAcrossRestartTest, public ::testing::WithParamInterface<StampRow> {};

TEST_P(RefusalStampTest, ANewFileUnderARefusedNumberIsJudgedAfresh) {
  const StampRow& row = GetParam();
  make("alone.log", false);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, shared("alone.log").c_str(), 0, STATX_BTIME | STATX_INO, &sx), 0);
  if ((sx.stx_mask & STATX_BTIME) == 0 && row.bornShift >= 0) GTEST_SKIP() << "no birth time on this file system";
  struct {
    struct file_handle head;
    unsigned char room[MAX_HANDLE_SZ];
  } h{};
  h.head.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(AT_FDCWD, shared("alone.log").c_str(), &h.head, &mountId, 0) != 0 && !row.noHandle)
    GTEST_SKIP() << "no file handles on this file system";
  std::string handle(reinterpret_cast<const char*>(h.head.f_handle), h.head.handle_bytes);
  if (row.otherHandle) handle.back() = static_cast<char>(handle.back() ^ 0x5a);
  {
    auto db = database::New(false, (dir_.path() / "db").string(), "seed");
    ASSERT_TRUE(db) << db.error().Message();
    std::optional<int64_t> bornSec, bornNsec, handleType;
    if (row.bornShift >= 0) {
      bornSec = sx.stx_btime.tv_sec + row.bornShift;
      bornNsec = sx.stx_btime.tv_nsec;
    }
    core::database::Bytes bytes;
    if (!row.noHandle) {
      handleType = h.head.handle_type;
      bytes.assign(handle.begin(), handle.end());
    }
    ASSERT_TRUE(db->Exec(core::Background(),
                         "INSERT INTO refused (dev, inode, bornsec, bornnsec, handletype, handle, folder) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?);",
                         static_cast<int64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                         static_cast<int64_t>(sx.stx_ino), bornSec, bornNsec, handleType, bytes,
                         (dir_.path() / "shared").string()));
    ASSERT_TRUE(db->Close());
    core::database::RemoveConfiguration("seed");
  }
  Kept k(dir_.path().string(), "parent");
  ASSERT_TRUE(k.keeper) << k.err;
  const Opened o = openAll(dir_.path() / "shared", {"alone.log"});
  EXPECT_EQ(o.refused, row.refused ? 1 : 0);
  EXPECT_EQ(o.read, row.refused ? 0 : 1);
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(k.rows(), row.refused ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalStampTest,
    ::testing::Values(StampRow{"SameBirthTime", 0, false, false, true},
                      StampRow{"OtherBirthTime", 1, false, false, false},
                      StampRow{"OtherBirthTimeNoHandle", 1, false, true, false},
                      StampRow{"NoBirthTimeSameHandle", -1, false, false, true},
                      StampRow{"NoBirthTimeOtherHandle", -1, true, false, false},
                      // Nothing to tell a new file by: refused once more
                      // rather than a refused file read.
                      StampRow{"NoStampAtAll", -1, false, true, true}),
    [](const ::testing::TestParamInfo<StampRow>& info) { return std::string(info.param.name); });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader::refusals
