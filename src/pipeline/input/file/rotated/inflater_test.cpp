/*
 * Exercises the inflater, which unpacks a gzip file into an unnamed copy in a work directory,
 * mostly through real files and descriptors. Compressed input is prepared, looked at with LookAt,
 * and handed to inflate; the result is a readable copy, perhaps marked corrupt, or an error. A
 * copy stays charged to the shared budget until its file is closed, so the tests compare used()
 * and taken() around that close. Refusals that may pass carry a copyWait, which tests run on a
 * second thread against a driven clock. The later tests use small volumes and many threads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "core/fsstat/fsstat.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::Gzip;
using testing::LookAt;
using testing::Names;
using testing::ReadAll;

// The default arguments switch off what most tests do not study: a floor of -1 is kept as -1 and
// leaves free space unchecked, and a budget of 0 becomes kDefaultInflateBudget. A failed
// construction gives nullptr, so a caller must check before using the result.
std::shared_ptr<Inflater> newInflater(const std::string& dir, int64_t budget = 0, int floor = -1,
                                      PathSpaceFunc fs = nullptr) {
  auto inf = NewInflater(dir, budget, floor, std::move(fs));
  EXPECT_TRUE(inf) << inf.error().Message();
  return inf ? *inf : nullptr;
}

struct FixtureCase {
  std::string name;
  // Makes the compressed file at path from content; returns what the copy
  // must hold (nullopt: a prefix of content ending at a line end, not empty).
  std::function<std::optional<std::string>(const std::string& path, const std::string& content)> make;
  std::string content;
  // Damage is not a failed inflate: the call still succeeds and got->corrupt holds the reason, so
  // this flag is compared with corrupt.has_value().
  bool wantCorrupt;
};

class InflateFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(InflateFixtureTest, CopyHoldsTheContentAndGivesEverythingBack) {
  const auto& tc = GetParam();
  testsupport::TempDir tmp;
  auto inf = newInflater(tmp.path().string());
  ASSERT_NE(inf, nullptr);
  const std::string path = (tmp.path() / "0.log.20240501-100000.gz").string();
  auto want = tc.make(path, tc.content);
  const auto c = LookAt(path);
  // Taken before the call so that the later checks measure only what this one copy adds and gives
  // back.
  const int64_t usedBefore = inf->used();

  auto got = inf->inflate(c);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->corrupt.has_value(), tc.wantCorrupt) << (got->corrupt ? got->corrupt->Message() : "");
  const std::string copy = ReadAll(got->f->Fd());
  // The reported size must be the number of bytes really in the copy, since the budget is charged
  // by it and readers stop at it.
  EXPECT_EQ(static_cast<int64_t>(copy.size()), got->size);
  if (want) {
    EXPECT_EQ(copy, *want);
  } else {
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy.back(), '\n');
    // Strictly shorter, because input that lost its second half cannot yield the whole content.
    // Together with the prefix check this shows that bytes were dropped only from the end.
    EXPECT_LT(copy.size(), tc.content.size());
    EXPECT_EQ(tc.content.substr(0, copy.size()), copy);
  }
  // The open file carries the path and ID of the compressed generation, not of the unnamed copy,
  // so a reader can still tell which generation the bytes belong to.
  EXPECT_EQ(got->f->Path, c.path);
  EXPECT_EQ(got->f->ID, c.id);
  // The charge is the uncompressed length of the copy, and it lasts as long as the file is open.
  EXPECT_EQ(inf->used(), usedBefore + got->size);
  // The copy has no name while it is read.
  EXPECT_TRUE(Names(inf->dir()).empty());
  EXPECT_EQ(inf->taken(), 0);

  // Closing is what returns the budget; a copy left open would keep later inflations waiting.
  ASSERT_TRUE(got->f->Close());
  EXPECT_EQ(inf->used(), usedBefore);
  EXPECT_TRUE(Names(inf->dir()).empty());
}

// The last argument turns the name of a case into part of the test's name, so names must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, InflateFixtureTest,
    ::testing::Values(
        FixtureCase{"OneMember",
                    [](const std::string& p, const std::string& s) {
                      Gzip(p, s);
                      return std::optional<std::string>(s);
                    },
                    testing::Lines(5000), false},
        FixtureCase{"MembersJoined",
                    [](const std::string& p, const std::string& s) {
                      // Two gzip members in a row are one valid gzip file, so the inflater must go
                      // on after the first trailer. The split is by bytes and takes no account of
                      // line ends.
                      Gzip(p + ".a", s.substr(0, 1000));
                      Gzip(p + ".b", s.substr(1000));
                      // With sh -c, the first argument after the script becomes $0, so the path
                      // reaches the shell as data and needs no quoting inside the script.
                      auto r = testsupport::Run({"/bin/sh", "-c", "cat \"$0.a\" \"$0.b\" > \"$0\"", p});
                      EXPECT_EQ(r.status, 0);
                      std::filesystem::remove(p + ".a");
                      std::filesystem::remove(p + ".b");
                      return std::optional<std::string>(s);
                    },
                    testing::Lines(3000), false},
        FixtureCase{"CutShort",
                    [](const std::string& p, const std::string& s) {
                      Gzip(p + ".whole", s, "-1");
                      auto size = std::filesystem::file_size(p + ".whole");
                      // Half of the compressed bytes are kept, so the trailer is lost as well. How
                      // much can be decoded depends on the compressor, hence the nullopt below,
                      // which selects the prefix check.
                      auto r = testsupport::Run(
                          {"/bin/sh", "-c", fmt::format("head -c {} \"$0.whole\" > \"$0\"", size / 2), p});
                      EXPECT_EQ(r.status, 0);
                      std::filesystem::remove(p + ".whole");
                      return std::optional<std::string>();
                    },
                    testing::Lines(20000), true},
        FixtureCase{"BadHeader",
                    [](const std::string& p, const std::string&) {
                      // The text does not start with gzip's two magic bytes, so the damage shows
                      // before anything can be decoded.
                      auto r = testsupport::Run({"/bin/sh", "-c", "printf 'plain text, not gzip\\n' > \"$0\"", p});
                      EXPECT_EQ(r.status, 0);
                      return std::optional<std::string>("");
                    },
                    "", true},
        FixtureCase{"EmptyFile",
                    [](const std::string& p, const std::string&) {
                      // A file of no bytes lacks even a header, and counts as damaged rather than
                      // as a clean copy of nothing.
                      auto r = testsupport::Run({"/bin/sh", "-c", ": > \"$0\"", p});
                      EXPECT_EQ(r.status, 0);
                      return std::optional<std::string>("");
                    },
                    "", true},
        FixtureCase{"BadChecksum",
                    [](const std::string& p, const std::string& s) {
                      // Only the stored checksum is spoiled. In a 200-byte file, seek is 192, so
                      // bytes 192 to 195 are overwritten and the length in 196 to 199 stays;
                      // conv=notrunc keeps dd from cutting the file there.
                      Gzip(p, s);
                      // The CRC-32 of the trailer is the 8th to 5th byte from the end.
                      auto r = testsupport::Run(
                          {"/bin/sh", "-c",
                           "n=$(stat -c %s \"$0\"); printf '\\377\\377\\377\\377' | dd of=\"$0\" bs=1 "
                           "seek=$((n-8)) conv=notrunc status=none",
                           p});
                      EXPECT_EQ(r.status, 0);
                      return std::optional<std::string>(s);  // whole lines before the damage: all of them
                    },
                    testing::Lines(100), true},
        FixtureCase{"LastLineWithoutLineFeed",
                    [](const std::string& p, const std::string& s) {
                      // A clean copy keeps its unfinished last line. Cutting back to a line end is
                      // for damaged input only.
                      Gzip(p, s);
                      return std::optional<std::string>(s);
                    },
                    testing::Lines(10) + "no line feed at the end", false},
        FixtureCase{"ThreeBytes",
                    [](const std::string& p, const std::string& s) {
                      // The gzip header and trailer alone take 18 bytes, so here the compressed
                      // file is larger than its copy.
                      Gzip(p, s);
                      return std::optional<std::string>(s);
                    },
                    "ab\n", false}),
    [](const auto& info) { return info.param.name; });

// A copy larger than the whole budget is admitted when nothing else is inflated; otherwise it
// could never be read. The next one has to wait for the first to close.
TEST(InflaterTest, BudgetAdmitsOneLargeCopyAndWakesTheNextWhenItCloses) {
  testsupport::TempDir tmp;
  auto inf = newInflater(tmp.path().string(), 1000);
  const std::string a = (tmp.path() / "a.gz").string(), b = (tmp.path() / "b.gz").string();
  Gzip(a, testing::Lines(100));
  Gzip(b, testing::Lines(100, 100));
  const auto ca = LookAt(a), cb = LookAt(b);
  // If the sizes were small, say 400 bytes each, both copies would fit in 1000 and the second call
  // would have no reason to wait.
  ASSERT_GT(ca.size, 1000u);

  auto first = inf->inflate(ca);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = inf->inflate(cb);
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), errCopyWait));
  EXPECT_EQ(second.error().Message(),
            fmt::format("waiting to inflate a compressed generation: {} bytes of the 1000-byte budget are inflated",
                        first->size));
  const auto* w = core::As<copyWait>(second.error());
  ASSERT_NE(w, nullptr);
  // A wait for the budget carries a signal to be woken by; a wait for free space has none and
  // relies on the retry time.
  ASSERT_TRUE(w->freed.has_value());
  EXPECT_EQ(w->retry, 5s);

  // This clock is never advanced, so the 5 s retry cannot end the wait and only the release can.
  core::FakeClock clock;
  auto ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  core::Signal stop;
  // Nothing makes the thread reach wait before the Close below, so a release that came first must
  // end the wait too.
  auto done = std::async(std::launch::async, [&] { return w->wait(ctx, stop); });
  ASSERT_TRUE(first->f->Close());
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Woken by the release; the driven clock never moved.
  auto again = inf->inflate(cb);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadAll(again->f->Fd()), testing::Lines(100, 100));
  ASSERT_TRUE(again->f->Close());
  EXPECT_EQ(inf->used(), 0);
}

TEST(InflaterTest, FreeSpaceWaitEndsAtTheRetryOnStopOrOnCancellation) {
  testsupport::TempDir tmp;
  std::atomic<uint64_t> free{50};
  // The function reads the variable at each call, so the test can later free space under the same
  // inflater. 50 bytes are far below the floor, which is a tenth of 2^40, about 110 billion bytes.
  auto inf = newInflater(tmp.path().string(), 0, 10, [&](const std::string&) -> core::Result<Space> {
    return Space{.Free = free.load(), .Total = uint64_t(1) << 40};
  });
  const std::string a = (tmp.path() / "a.gz").string();
  Gzip(a, testing::Lines(10));
  auto got = inf->inflate(LookAt(a));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "waiting to inflate a compressed generation: the data volume has 50 of 1099511627776 bytes free, and the copy "
            "needs 0 above the 10% floor");
  const auto* w = core::As<copyWait>(got.error());
  ASSERT_NE(w, nullptr);
  // Closing a copy is no promise that the volume rises above the floor, so there is no signal to
  // wait on here.
  EXPECT_FALSE(w->freed.has_value());
  EXPECT_EQ(inf->used(), 0);

  {  // the retry timer, on the driven clock; a release of the budget does not wake it
    core::FakeClock clock;
    auto ctx = core::WithClock(core::Background(), clock);
    core::Signal stop;
    auto done = std::async(std::launch::async, [&] { return w->wait(ctx, stop); });
    // Destroying a future from std::async blocks until its thread ends. The guard is declared
    // after done and so destroyed first; it closes stop, and a failed assertion cannot hang on a
    // clock nobody advances. This relies on copies of a Signal sharing one state.
    struct stopAtEnd {
      core::Signal s;
      ~stopAtEnd() { s.Close(); }
    } guard{stop};
    // The timer must be registered before the clock moves; otherwise the advance would be over
    // before the 5 s began to count.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Adding 10 and releasing 10 leaves used() where it was but makes a real release happen while
    // the wait is running.
    inf->adjust(10);
    inf->release(10);
    // 4999 ms is one short of the 5 s retry, so the wait must still be running; the next 1 ms
    // completes it. The 50 ms below is real time.
    clock.Advance(4999ms);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    clock.Advance(1ms);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  {  // stop
    core::FakeClock clock;
    auto ctx = core::WithClock(core::Background(), clock);
    core::Signal stop;
    auto done = std::async(std::launch::async, [&] { return w->wait(ctx, stop); });
    stop.Close();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // A stop gives the same success as a wake, so the result alone does not tell a caller which of
    // the two happened.
    EXPECT_TRUE(done.get());
  }
  {  // cancellation gives the context's error
    core::FakeClock clock;
    auto ctx = core::WithCancel(core::WithClock(core::Background(), clock));
    core::Signal stop;
    auto done = std::async(std::launch::async, [&] { return w->wait(ctx, stop); });
    ctx.Cancel();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  }
  // 2^39 is half of 2^40, well above the 10% floor, so the same inflater now admits the same file.
  free = uint64_t(1) << 39;
  auto ok = inf->inflate(LookAt(a));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->f->Close());
}

// The floor of 10% is in force in both rounds. A total of zero gives no share to compare with and
// a failed query gives no figures, so both let the copy through instead of waiting for something
// that may never change.
TEST(InflaterTest, TotalZeroOrUnknownSpaceNeverBlocks) {
  testsupport::TempDir tmp;
  const std::string a = (tmp.path() / "a.gz").string();
  Gzip(a, testing::Lines(10));
  for (auto fs : std::vector<PathSpaceFunc>{
           [](const std::string&) -> core::Result<Space> { return Space{.Free = 0, .Total = 0}; },
           [](const std::string&) -> core::Result<Space> { return core::Fail("statfs failed"); }}) {
    auto inf = newInflater(tmp.path().string(), 0, 10, fs);
    auto got = inf->inflate(LookAt(a));
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->f->Close());
  }
}

TEST(InflaterTest, GoneOrReplacedCompressedFileIsErrCopyGone) {
  testsupport::TempDir tmp;
  auto inf = newInflater(tmp.path().string());
  const std::string a = (tmp.path() / "a.gz").string(), b = (tmp.path() / "b.gz").string();
  Gzip(a, testing::Lines(10));
  Gzip(b, testing::Lines(10));
  const auto ca = LookAt(a);

  // Both files hold the same content, so only the file's ID, recorded in ca before the rename, can
  // show that the name now leads elsewhere.
  std::filesystem::rename(b, a);  // the name holds another file now
  auto replaced = inf->inflate(ca);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(core::Is(replaced.error(), errCopyGone)) << replaced.error().Message();

  std::filesystem::remove(a);
  auto gone = inf->inflate(ca);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), errCopyGone));
  EXPECT_EQ(gone.error().Message(), "the compressed generation is gone");
  EXPECT_EQ(inf->used(), 0);
  EXPECT_TRUE(Names(inf->dir()).empty());
}

// The folder of a generation looked at is swapped for a link to a folder
// holding another file of that name (another user's): the copy is not made
// of it, whatever the link leads to.
TEST(InflaterTest, AFolderOnTheWaySwappedForALinkIsErrCopyGone) {
  testsupport::TempDir tmp;
  auto inf = newInflater(tmp.path().string());
  const std::filesystem::path dir = tmp.path() / "c", other = tmp.path() / "other";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(other);
  Gzip((dir / "0.log.gz").string(), testing::Lines(10));
  Gzip((other / "0.log.gz").string(), testing::Lines(10, 500));
  const auto c = LookAt((dir / "0.log.gz").string());
  // The file that was looked at still exists under c.old, but its path now leads through the link
  // to another file.
  std::filesystem::rename(dir, tmp.path() / "c.old");
  std::filesystem::create_symlink(other, dir);
  auto got = inf->inflate(c);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), errCopyGone)) << got.error().Message();
  EXPECT_EQ(inf->used(), 0);
}

TEST(InflaterTest, UnreadableCompressedFileGivesItsError) {
  testsupport::TempDir tmp;
  auto inf = newInflater(tmp.path().string());
  // A directory can be opened for reading, and the failure comes only with the first read. The
  // error must stay distinct from errCopyGone, since the path still holds what was looked at.
  std::filesystem::create_directories(tmp.path() / "dir.gz");
  auto c = LookAt((tmp.path() / "dir.gz").string());
  auto got = inf->inflate(c);
  ASSERT_FALSE(got);
  EXPECT_FALSE(core::Is(got.error(), errCopyGone));
  EXPECT_EQ(got.error().Message(), "read " + c.path + ": is a directory");
  EXPECT_EQ(inf->used(), 0);
}

TEST(NewInflaterTest, EmptiesTheWorkDirectoryOfAnEarlierStart) {
  testsupport::TempDir tmp;
  const auto work = tmp.path() / "data" / "inflate";
  tmp.Write("data/inflate/copy-abc123", "left over");
  tmp.Write("data/inflate/copy-def456", "left over");
  // A directory with something in it survives the cleanup, which does not remove trees. The start
  // goes on regardless and one warning names what was left.
  tmp.Write("data/inflate/copy-dir/inside", "keeps the directory");
  // Capturing must begin before the inflater is built, because the cleanup and its warning happen
  // during construction.
  testsupport::LogCapture logs;
  auto inf = newInflater((tmp.path() / "data").string());
  ASSERT_NE(inf, nullptr);
  EXPECT_EQ(inf->dir(), work.string());
  EXPECT_EQ(Names(work.string()), std::vector<std::string>{"copy-dir"});
  const std::string left = (work / "copy-dir").string();
  EXPECT_EQ(logs.Count("WARN", "cannot remove " + left + ", left by an earlier start. remove " + left +
                                   ": directory not empty"),
            1);
}

TEST(NewInflaterTest, MakesTheWorkDirectoryPrivate) {
  testsupport::TempDir tmp;
  // Neither a nor b exists yet, so the missing parents have to be made along with the work
  // directory.
  auto inf = newInflater((tmp.path() / "a" / "b").string());
  ASSERT_NE(inf, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(inf->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(inf->budget(), kDefaultInflateBudget);
  EXPECT_EQ(inf->minFree(), -1);
  // A floor of 0 means the default of 10%, not no floor; turning it off takes a negative value, as
  // checked above.
  auto defaults = NewInflater(tmp.path().string(), 0, 0, nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->minFree(), 10);
}

TEST(NewInflaterTest, Refusals) {
  auto noDir = NewInflater("", 0, 0, nullptr);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Message(), "rotated: the inflater needs a directory");
  testsupport::TempDir tmp;
  auto negative = NewInflater(tmp.path().string(), -1, 0, nullptr);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "rotated: the inflate budget must not be negative");
  tmp.Write("plain", "a file where the directory would go");
  // No directory can be made beneath a plain file. Only the start of the message is compared, as
  // the rest describes the system's failure.
  auto blocked = NewInflater((tmp.path() / "plain").string(), 0, 0, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("rotated: the inflate directory: ")) << blocked.error().Message();
}

TEST(LastLineEndTest, Windows) {
  testsupport::TempDir tmp;
  // The expected value is the offset just past the last line feed, or 0 without one: in "a\nb" the
  // feed is at 1, which gives 2. The two long rows put it 70000 and 100000 bytes before the end,
  // so the search has to go back a long way.
  struct {
    std::string content;
    int64_t size;
    int64_t want;
  } cases[] = {
      {"", 0, 0},
      {"no line feed", 12, 0},
      {"a\nb", 3, 2},
      {"a\nb\n", 4, 4},
      {"a\nb\n", 3, 2},  // only the first size bytes count
      {std::string(70000, 'x') + "\n" + std::string(70000, 'y'), 140001, 70001},
      {"\n" + std::string(100000, 'z'), 100001, 1},
  };
  for (const auto& c : cases) {
    auto p = tmp.Write("f", c.content);
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto got = lastLineEnd(fd, c.size);
    ::close(fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.content.substr(0, 20);
  }
}

// ---- the free-space floor on a real filesystem ------------------------------------------

constexpr uint64_t kVolume = 16 << 20;

// Fails the scenario with a message.
#define CHECK(cond, ...)                                                 \
  do {                                                                   \
    if (!(cond)) return fmt::format("line {}: ", __LINE__) + fmt::format(__VA_ARGS__); \
  } while (0)

// Measures space by the volume's own function if it has one, as the inflater under test is given,
// so that both see the same figures.
core::Result<Space> spaceOf(const testing::SmallVolume& vol) {
  if (vol.freeSpace) return vol.freeSpace(vol.dir);
  return freeSpaceAt(vol.dir);
}

// Writes a filler of n bytes into dir.
bool fill(const std::string& path, uint64_t n) {
  // O_TRUNC lets a second call replace a larger filler with a smaller one, which gives space back.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string block(1 << 16, 'f');
  uint64_t done = 0;
  // Real bytes are written, since a hole would take up no space. For n = 100000 the writes are
  // 65536 and 34464 bytes; a short or failed write ends the loop and the function returns false.
  while (done < n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), n - done));
    if (::write(fd, block.data(), k) != static_cast<ssize_t>(k)) break;
    done += k;
  }
  ::close(fd);
  return done == n;
}

TEST(InflaterVolumeTest, FloorRefusesBeforeAndWhileWritingAndLeavesTheVolumeAsItWas) {
  testsupport::TempDir src;
  const std::string gz = (src.path() / "big.gz").string();
  const std::string content = testing::Lines(100000);  // about 8 MiB
  Gzip(gz, content);
  const auto c = LookAt(gz);
  // The scenario reports through its returned string, empty for success, because the ASSERT macros
  // need a function returning void. CHECK returns the message at the first failure.
  auto failures = testing::RunOnSmallVolume(kVolume, [&](const testing::SmallVolume& vol) -> std::string {
    auto inf = NewInflater(vol.dir, 0, 10, vol.freeSpace);
    CHECK(inf.has_value(), "NewInflater: {}", inf.error().Message());
    const std::string filler = vol.dir + "/filler";

    // Under the floor already: refused before anything is written.
    CHECK(fill(filler, kVolume - kVolume / 20 - (64 << 10)), "filling");
    // The filler takes 15872820 of 16777216 bytes, so at most 904396 are free, about 5%, while the
    // floor asks for about 1677721.
    auto before = spaceOf(vol);
    CHECK(before.has_value(), "space");
    auto refused = (*inf)->inflate(c);
    CHECK(!refused && core::Is(refused.error(), errCopyWait), "want a wait");
    auto after = spaceOf(vol);
    CHECK(refused.error().Message() ==
              fmt::format("waiting to inflate a compressed generation: the data volume has {} of {} bytes free, and "
                          "the copy needs 0 above the 10% floor",
                          before->Free, before->Total),
          "message {}", refused.error().Message());
    CHECK(after->Free == before->Free, "free {} then {}", before->Free, after->Free);

    // Room for one 4 MiB claim but not two: the copy stops while written.
    CHECK(fill(filler, kVolume / 2), "filling");
    // At most 8388608 bytes are free, 6710887 of them above the floor. A first claim of 4194304
    // fits and leaves 2516583, too little for a second.
    before = spaceOf(vol);
    auto crossed = (*inf)->inflate(c);
    CHECK(!crossed && core::Is(crossed.error(), errCopyWait), "want a wait while writing");
    // The claim that failed is the next 4 MiB step plus what the step
    // before it had not written yet.
    uint64_t vFree = 0, vTotal = 0, need = 0;
    CHECK(std::sscanf(crossed.error().Message().c_str(),
                      "waiting to inflate a compressed generation: the data volume has %lu of %lu bytes free, and the "
                      "copy needs %lu above the 10%% floor",
                      &vFree, &vTotal, &need) == 3,
          "message {}", crossed.error().Message());
    CHECK(need >= uint64_t(kClaimStep) && need < uint64_t(2 * kClaimStep) && vTotal == before->Total &&
              vFree < before->Free,
          "message {}", crossed.error().Message());
    // The part already written must be gone, or repeated tries would use up the very space they
    // wait for.
    after = spaceOf(vol);
    CHECK(after->Free == before->Free, "free {} then {}", before->Free, after->Free);
    CHECK((*inf)->used() == 0 && (*inf)->taken() == 0, "used {} taken {}", (*inf)->used(), (*inf)->taken());
    CHECK(testing::Names((*inf)->dir()).empty(), "copies left");

    // With the filler gone the next try succeeds.
    ::unlink(filler.c_str());
    // A refusal leaves nothing behind in the inflater, so the same look and the same inflater
    // serve for the next try.
    auto ok = (*inf)->inflate(c);
    CHECK(ok.has_value(), "inflate: {}", ok.error().Message());
    CHECK(ok->size == static_cast<int64_t>(content.size()), "size {}", ok->size);
    (void)ok->f->Close();
    return "";
  });
  EXPECT_EQ(failures, "");
}

// With the floor off nothing stops the copy early: about 8 MiB go into a 4 MiB volume until a
// write fails. That is a plain error, not a wait.
TEST(InflaterVolumeTest, WithoutFloorACopyFillsTheVolumeAndFails) {
  testsupport::TempDir src;
  const std::string gz = (src.path() / "big.gz").string();
  Gzip(gz, testing::Lines(100000));
  const auto c = LookAt(gz);
  auto failures = testing::RunOnSmallVolume(4 << 20, [&](const testing::SmallVolume& vol) -> std::string {
    if (vol.freeSpace) return "";  // a plain directory does not fill up
    auto inf = NewInflater(vol.dir, 0, -1, nullptr);
    CHECK(inf.has_value(), "NewInflater: {}", inf.error().Message());
    auto got = (*inf)->inflate(c);
    CHECK(!got, "want a failure");
    // The name of the copy comes between this start and the system's reason, so only the two ends
    // of the message are compared.
    const std::string want = fmt::format("inflate {} into {}: write ", c.path, (*inf)->dir());
    CHECK(got.error().Message().starts_with(want) && got.error().Message().ends_with(": no space left on device"),
          "message {}", got.error().Message());
    CHECK((*inf)->used() == 0, "used {}", (*inf)->used());
    // Free can equal Total again only if the blocks of the unfinished copy were given back.
    auto sp = freeSpaceAt(vol.dir);
    CHECK(sp && sp->Free == sp->Total, "the copy's space is back: {} of {}", sp->Free, sp->Total);
    return "";
  });
  EXPECT_EQ(failures, "");
}

// ---- many inflations against one budget ----------------------------------------------

TEST(InflaterConcurrencyTest, ManyInflationsShareOneBudget) {
  testsupport::TempDir tmp;
  constexpr int kFiles = 6;
  std::vector<compressedCopy> copies;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; i++) {
    const std::string p = (tmp.path() / fmt::format("{}.gz", i)).string();
    contents.push_back(testing::Lines(2000, i * 2000));
    Gzip(p, contents.back());
    copies.push_back(LookAt(p));
  }
  // Room for about two copies at once.
  auto inf = newInflater(tmp.path().string(), static_cast<int64_t>(contents[0].size()) * 2 + 100);
  core::Signal stop;
  auto ctx = core::Background();
  std::atomic<int> waits{0};
  std::vector<std::jthread> workers;
  // Sized before the threads start, so that each writes only its own element and the vector never
  // moves under them; no lock is needed.
  std::vector<std::string> results(kFiles * 3);
  for (int t = 0; t < kFiles * 3; t++) {
    workers.emplace_back([&, t] {
      // Three workers share each file: 1, 7 and 13 all read file 1, so the same generation may be
      // inflated several times at once.
      const int i = t % kFiles;
      for (;;) {
        auto got = inf->inflate(copies[i]);
        if (!got) {
          const auto* w = core::As<copyWait>(got.error());
          // An error that is not a wait would not pass by trying again, so the worker records it
          // and ends.
          if (w == nullptr) {
            results[t] = got.error().Message();
            return;
          }
          waits++;
          (void)w->wait(ctx, stop);
          // Being woken reserves nothing: another worker may take the room first, so inflate is
          // asked again and may refuse again.
          continue;
        }
        results[t] = ReadAll(got->f->Fd()) == contents[i] ? "ok" : "content differs";
        (void)got->f->Close();
        return;
      }
    });
  }
  // Destroying a jthread joins it, so this line waits for the workers. It must come before the
  // results and the counters are read.
  workers.clear();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  EXPECT_EQ(inf->used(), 0);
  EXPECT_EQ(inf->taken(), 0);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
