/*
 * Runs Root against real directories below a temporary one and checks both what each call returns
 * and what it leaves on disk. Tests typically open a Root, then change the directory behind its
 * handle with plain file calls (planting damaged entries or links, ageing a file, removing the
 * sentinel) and watch how the next call reacts. Damaged content runs through one parameterised
 * body; its cases supply the bytes and the start of the expected log reason.
 */
#include "core/diskcache/diskcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/gzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::core::diskcache {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the raw bytes, so a gzip file comes back still compressed. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Lists files and directories at every depth as paths relative to dir. Sorting is needed because
// directory iteration has no fixed order. Links to directories are listed but not entered.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. Neither "cache" nor "root" exists yet,
  // which makes Open create both levels.
  fs::path dir_ = tmp_.path() / "cache" / "root";
};

TEST_F(DiskCacheTest, OpenCreatesTheDirectoryAndSentinelThenFindsIt) {
  auto root = Root::Open(dir_);
  ASSERT_TRUE(root) << root.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / ".brindlecove_cache_root").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*root)->Close());
  EXPECT_TRUE((*root)->Close());
  // This time the directory already holds the sentinel, so Open takes the path that finds one
  // instead of claiming an empty directory.
  EXPECT_TRUE(Root::Open(dir_));
}

TEST_F(DiskCacheTest, ForeignContentIsNotClaimed) {
  tmp_.Write("cache/root/notes.txt", "mine");
  auto root = Root::Open(dir_);
  ASSERT_FALSE(root);
  EXPECT_TRUE(Is(root.error(), ErrNoSentinel));
  // The exact list also shows that the refused Open left no sentinel behind.
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"notes.txt"});

  // Not empty and without a sentinel, yet accepted: directories with these two names do not count
  // as foreign content, unlike notes.txt above.
  fs::path other = tmp_.path() / "known";
  fs::create_directories(other / "discovery");
  fs::create_directories(other / "responses");
  EXPECT_TRUE(Root::Open(other));
}

TEST_F(DiskCacheTest, IrregularSentinelIsRefused) {
  fs::create_directories(dir_ / ".brindlecove_cache_root");
  auto asDir = Root::Open(dir_);
  ASSERT_FALSE(asDir);
  EXPECT_TRUE(Is(asDir.error(), ErrNoSentinel));

  fs::path linked = tmp_.path() / "linked";
  fs::create_directories(linked);
  // The link's target is a regular file, so a check that followed links would accept it. Only a
  // check of the link itself gives the expected refusal.
  tmp_.Write("target", "");
  fs::create_symlink(tmp_.path() / "target", linked / ".brindlecove_cache_root");
  auto asLink = Root::Open(linked);
  ASSERT_FALSE(asLink);
  EXPECT_TRUE(Is(asLink.error(), ErrNoSentinel));
}

TEST_F(DiskCacheTest, WritesAnEnvelopeAndReadsItBack) {
  auto root = std::move(*Root::Open(dir_));
  ASSERT_TRUE(root->WriteEntry("discovery/x/y.json", R"({"a":1})"));
  std::string plain;
  ASSERT_TRUE(testsupport::Gunzip(readFile(dir_ / "discovery/x/y.json"), plain));
  EXPECT_EQ(plain, "brindlecove/cache v1\n{\"a\":1}");
  // Comparing the whole listing proves two things at once: the missing parent directories were
  // made, and no temporary file remained after the rename.
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{".brindlecove_cache_root", "discovery", "discovery/x",
                                                     "discovery/x/y.json"}));
  auto got = root->ReadEntry("discovery/x/y.json", 1h);
  EXPECT_EQ(got.status, ReadStatus::ReadFresh);
  EXPECT_EQ(got.body, "{\"a\":1}");
  // An empty body is a valid entry. Its result differs from a missing one only in status, so
  // callers must test status and not body.
  ASSERT_TRUE(root->WriteEntry("empty", ""));
  auto empty = root->ReadEntry("empty", 1h);
  EXPECT_EQ(empty.status, ReadStatus::ReadFresh);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(root->ReadEntry("missing", 1h).status, ReadStatus::ReadMissing);
}

TEST_F(DiskCacheTest, StaleEntryStaysAndReportsItsTime) {
  // Declared before root because Root keeps a reference to the clock; locals are destroyed in
  // reverse order, so the clock outlives it.
  FakeClock clock;
  auto root = std::move(*Root::Open(dir_, clock));
  ASSERT_TRUE(root->WriteEntry("e", "x"));
  // UTIME_OMIT leaves the access time alone; only the second element, the modification time, is
  // changed.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  // Six minutes before the fake clock's present, one more than the 5min limit passed to ReadEntry
  // below. Whole seconds keep the later comparison of modTime exact.
  times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>((clock.Now() - 6min).time_since_epoch()).count();
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "e").c_str(), times, 0), 0);
  auto got = root->ReadEntry("e", 5min);
  EXPECT_EQ(got.status, ReadStatus::ReadStale);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got.modTime.time_since_epoch()).count(), times[1].tv_sec);
  // A stale entry is kept, whereas a corrupt one is deleted.
  EXPECT_TRUE(fs::exists(dir_ / "e"));
}

struct CorruptCase {
  std::string name;
  // A function, so that the bytes are made while the test runs and not while the parameters are
  // registered: gzipOf opens a Root and uses EXPECT_TRUE.
  std::function<std::string()> content;
  std::string reasonStart;
};

class DiskCacheCorruptTest : public DiskCacheTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(DiskCacheCorruptTest, DeletesAndWarnsOnce) {
  auto root = std::move(*Root::Open(dir_));
  tmp_.Write("cache/root/d/e.gz", GetParam().content());
  // Capturing starts after the content is built and written, so the count covers only what
  // ReadEntry logs.
  testsupport::LogCapture logs;
  auto got = root->ReadEntry("d/e.gz", 1h);
  EXPECT_EQ(got.status, ReadStatus::ReadCorrupt);
  EXPECT_FALSE(fs::exists(dir_ / "d/e.gz"));
  // The prefix stops inside the parenthesis, because the text after "gzip-header: " or "gzip-body:
  // " is left open by the cases.
  std::string prefix = "cache: deleting corrupt entry " + dir_.string() + "/d/e.gz (" + GetParam().reasonStart;
  EXPECT_EQ(logs.Count(prefix), 1) << logs.Text();
}

std::string gzipOf(const std::string& s) {
  // A gzip member written by the cache itself, of other content.
  testsupport::TempDir t;
  // The temporary directory goes away when this function returns, so the result is a copy of the
  // bytes and not a path.
  auto r = std::move(*Root::Open(t.path() / "r"));
  EXPECT_TRUE(r->WriteEntry("x", s));
  return readFile(t.path() / "r" / "x");
}

// Truncated drops the last 12 bytes: the 8-byte gzip trailer and 4 bytes of compressed data. The
// header stays whole, so the failure is reported for the body. Empty input already fails at the
// header, like plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskCacheCorruptTest,
    ::testing::Values(CorruptCase{"NotGzip", [] { return std::string("plain text"); }, "gzip-header: "},
                      CorruptCase{"Truncated", [] { auto g = gzipOf(std::string(5000, 'x')); return g.substr(0, g.size() - 12); },
                                  "gzip-body: "},
                      CorruptCase{"Empty", [] { return std::string(); }, "gzip-header: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(DiskCacheTest, OtherVersionLineIsAMismatch) {
  auto root = std::move(*Root::Open(dir_));
  // A valid gzip file whose content starts with another version line.
  tmp_.Write("v2.txt", "brindlecove/cache v2\nbody");
  ASSERT_EQ(testsupport::Run({"/bin/gzip", "-kf", (tmp_.path() / "v2.txt").string()}).status, 0);
  // Copied into place instead of using WriteEntry, which would put the v1 line in front. The gzip
  // layer is intact, so only the comparison with kHeaderLine can reject the entry.
  fs::copy_file(tmp_.path() / "v2.txt.gz", dir_ / "b", fs::copy_options::overwrite_existing);
  testsupport::LogCapture logs;
  EXPECT_EQ(root->ReadEntry("b", 1h).status, ReadStatus::ReadCorrupt);
  EXPECT_EQ(logs.Count("cache: deleting corrupt entry " + dir_.string() + "/b (version-mismatch)"), 1) << logs.Text();
}

TEST_F(DiskCacheTest, MissingSentinelRefusesWritesAndReads) {
  auto root = std::move(*Root::Open(dir_));
  ASSERT_TRUE(root->WriteEntry("e", "x"));
  // The Root is already open, so the refusals below show that the sentinel is checked again by
  // later calls, not just by Open.
  fs::remove(dir_ / ".brindlecove_cache_root");
  auto w = root->WriteEntry("f", "y");
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrNoSentinel));
  auto r = root->Remove("e");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoSentinel));
  // ReadEntry has no error to return, so the lost sentinel shows up as a miss even though "e" had
  // been written.
  EXPECT_EQ(root->ReadEntry("e", 1h).status, ReadStatus::ReadMissing);
}

TEST_F(DiskCacheTest, RemoveRefusesTheSentinelAndAcceptsMissing) {
  auto root = std::move(*Root::Open(dir_));
  // The second path lies in a directory that does not exist. Removing a missing entry succeeds, so
  // getting the refusal here shows that the last path component is judged first.
  for (const char* p : {".brindlecove_cache_root", "sub/.brindlecove_cache_root"}) {
    auto r = root->Remove(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "cache: refusing to remove sentinel");
  }
  EXPECT_TRUE(root->Remove("missing"));
  ASSERT_TRUE(root->WriteEntry("e", "x"));
  EXPECT_TRUE(root->Remove("e"));
  EXPECT_FALSE(fs::exists(dir_ / "e"));
}

TEST_F(DiskCacheTest, NothingOutsideTheRootIsTouched) {
  auto root = std::move(*Root::Open(dir_));
  tmp_.Write("outside/secret", "s");
  // Two ways out of the root are tried: links planted inside it, and names that begin with "..".
  fs::create_directory_symlink(tmp_.path() / "outside", dir_ / "out");
  fs::create_symlink(tmp_.path() / "outside" / "secret", dir_ / "file-link");
  EXPECT_FALSE(root->WriteEntry("../escaped", "x"));
  EXPECT_FALSE(root->WriteEntry("out/written", "x"));
  EXPECT_FALSE(root->Remove("out/secret"));
  EXPECT_FALSE(root->MkdirAll("../made"));
  // ReadMissing matters here: ReadCorrupt would mean that the link had been treated as an entry to
  // delete.
  EXPECT_EQ(root->ReadEntry("file-link", 1h).status, ReadStatus::ReadMissing);
  EXPECT_EQ(root->ReadEntry("../outside/secret", 1h).status, ReadStatus::ReadMissing);
  // The place "../escaped" would reach: dir_ is cache/root, so one step up is cache.
  EXPECT_FALSE(fs::exists(tmp_.path() / "cache" / "escaped"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "written"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "cache" / "made"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "outside" / "secret"));
  // Nothing half-written stays behind.
  for (const auto& n : namesIn(dir_)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

}}  // namespace
}  // namespace quorvand::core::diskcache
