#include "pipeline/input/file/reader/line_buffer.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/input/file/reader/reader_testutil.h"
#include "pipeline/running_pipeline_pool.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using Status = lineBuffer::Status;

class LineBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "f").string();
    testing::WaitForIdleReadWorker();
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    detail::SetPreadForTest(nullptr);
  }
  int open(const std::string& content) {
    dir_.Write("f", content);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    return fd_;
  }
  void append(const std::string& content) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << content;
  }
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LineBufferTest, SplitsAtNewlinesWithinTheWindow) {
  lineBuffer b(open("ab\ncd\n\nxyz"), 0, 4);
  auto s = b.readSlice();
  EXPECT_EQ(s.bytes, "ab\n");
  EXPECT_EQ(s.status, Status::kLine);
  EXPECT_EQ(b.readSlice().bytes, "cd\n");
  EXPECT_EQ(b.readSlice().bytes, "\n");
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "xyz");
  EXPECT_EQ(s.status, Status::kEOF);
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "");
  EXPECT_EQ(s.status, Status::kEOF);
  EXPECT_EQ(b.offset(), 10);
}

TEST_F(LineBufferTest, ReturnsExactlyOneWindowWhenNoNewlineIsWithinIt) {
  lineBuffer b(open("0123456789\nab\n"), 0, 4);
  std::vector<std::pair<std::string, Status>> got;
  for (;;) {
    auto s = b.readSlice();
    if (s.status == Status::kEOF) break;
    got.emplace_back(std::string(s.bytes), s.status);
  }
  std::vector<std::pair<std::string, Status>> want = {
      {"0123", Status::kFull}, {"4567", Status::kFull}, {"89\n", Status::kLine}, {"ab\n", Status::kLine}};
  EXPECT_EQ(got, want);
}

TEST_F(LineBufferTest, ALineOfExactlyTheWindowWithoutItsNewlineIsFull) {
  lineBuffer b(open("abcd\n"), 0, 4);
  auto s = b.readSlice();
  EXPECT_EQ(s.bytes, "abcd");
  EXPECT_EQ(s.status, Status::kFull);
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "\n");
}

TEST_F(LineBufferTest, GrowsOnABacklogAndShrinksBackAtTheEnd) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "some line of a log\n";
  lineBuffer b(open(content), 0, 4096);
  size_t lines = 0, biggest = 0;
  for (;;) {
    auto s = b.readSlice();
    biggest = std::max(biggest, b.capacity());
    if (s.status == Status::kEOF) {
      EXPECT_TRUE(s.bytes.empty());
      break;
    }
    ASSERT_EQ(s.bytes, "some line of a log\n");
    ++lines;
  }
  EXPECT_EQ(lines, 200000u);
  EXPECT_EQ(biggest, kMaxReadSize);
  EXPECT_EQ(b.capacity(), 0u) << "caught up: no buffer while nothing comes";
  EXPECT_EQ(b.readSlice().status, Status::kEOF);
  append("tail\n");
  EXPECT_EQ(b.readSlice().bytes, "tail\n");
  EXPECT_EQ(b.capacity(), 4096u) << "bytes again: one window";
  EXPECT_EQ(b.offset(), static_cast<int64_t>(content.size() + 5));
}

TEST_F(LineBufferTest, ResetDropsWhatIsBufferedAndGoesOnAtTheOffset) {
  lineBuffer b(open("one\ntwo\nthree\n"), 0, 64);
  EXPECT_EQ(b.readSlice().bytes, "one\n");
  EXPECT_EQ(b.offset(), 4);
  EXPECT_EQ(b.buffered(), 10u);
  b.reset(8);
  EXPECT_EQ(b.readSlice().bytes, "three\n");
  lineBuffer from(fd_, 4, 64);
  EXPECT_EQ(from.readSlice().bytes, "two\n");
}

// A read that returns at most shortReadMax bytes, as a pipe or a file being
// written may: a line then arrives over several reads, and the search for
// its newline goes on where the last one stopped.
size_t shortReadMax = 1;
ssize_t shortRead(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, std::min(count, shortReadMax), offset);
}

std::vector<std::pair<std::string, Status>> slicesOf(lineBuffer& b) {
  std::vector<std::pair<std::string, Status>> got;
  for (;;) {
    auto s = b.readSlice();
    got.emplace_back(std::string(s.bytes), s.status);
    if (s.status == Status::kEOF || s.status == Status::kError) return got;
  }
}

TEST_F(LineBufferTest, ALineOverSeveralShortReadsIsSplitAsFromOneRead) {
  // Lines shorter than, as long as and longer than the window of 8, an
  // empty one and a last one without its newline.
  const std::string content = "ab\n0123456\n01234567\n0123456789abcdefXY\n\nlast";
  const std::vector<std::pair<std::string, Status>> want = {
      {"ab\n", Status::kLine},       {"0123456\n", Status::kLine}, {"01234567", Status::kFull},
      {"\n", Status::kLine},         {"01234567", Status::kFull},  {"89abcdef", Status::kFull},
      {"XY\n", Status::kLine},       {"\n", Status::kLine},        {"last", Status::kEOF}};
  open(content);
  lineBuffer whole(fd_, 0, 8);
  EXPECT_EQ(slicesOf(whole), want);
  for (size_t n : {1, 2, 3, 5, 7, 9}) {
    SCOPED_TRACE("reads of at most " + std::to_string(n) + " bytes");
    shortReadMax = n;
    detail::SetPreadForTest(&shortRead);
    lineBuffer b(fd_, 0, 8);
    EXPECT_EQ(slicesOf(b), want);
    EXPECT_EQ(b.offset(), static_cast<int64_t>(content.size()));
    detail::SetPreadForTest(nullptr);
  }
}

ssize_t failOnce(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST_F(LineBufferTest, AReadErrorConsumesNothing) {
  lineBuffer b(open("one\ntwo"), 0, 4);
  EXPECT_EQ(b.readSlice().bytes, "one\n");
  detail::SetPreadForTest(&failOnce);
  auto s = b.readSlice();
  EXPECT_EQ(s.status, Status::kError);
  EXPECT_EQ(s.errnum, EIO);
  EXPECT_EQ(b.offset(), 4);
  detail::SetPreadForTest(nullptr);
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "two");
  EXPECT_EQ(s.status, Status::kEOF);
}


// ---- read-ahead ---------------------------------------------------------------

// Reads `ahead` and `ref` in step to their ends and fails at the first slice
// that differs; returns the number of slices. `sawAhead` tells whether a
// block was ever being read ahead.
size_t readInStep(lineBuffer& ahead, lineBuffer& ref, bool& sawAhead) {
  size_t n = 0;
  sawAhead = false;
  for (;;) {
    auto a = ahead.readSlice();
    sawAhead = sawAhead || ahead.readingAhead();
    auto b = ref.readSlice();
    if (a.bytes != b.bytes || a.status != b.status || ahead.offset() != ref.offset()) {
      ADD_FAILURE() << "slice " << n << " differs: " << a.bytes.size() << " bytes, status "
                    << static_cast<int>(a.status) << " at " << ahead.offset() << " against " << b.bytes.size()
                    << " bytes, status " << static_cast<int>(b.status) << " at " << ref.offset();
      return n;
    }
    ++n;
    if (a.status == Status::kEOF || a.status == Status::kError) return n;
  }
}

// Lines of lengths drawn from [lo, hi] (newline included) up to `size` bytes.
std::string linesOf(size_t size, size_t lo, size_t hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> len(lo, hi);
  std::string s;
  s.reserve(size + hi);
  size_t k = 0;
  while (s.size() < size) {
    size_t n = len(rng);
    for (size_t i = 0; i + 1 < n; ++i) s.push_back(static_cast<char>('a' + (k + i) % 26));
    s.push_back('\n');
    ++k;
  }
  return s;
}

// Every worker of the read pool waits for work: none is still on its way
// back from a job (a read ahead, or a turn that found its job settled).
void waitForAllReadWorkersIdle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto st = pipeline::ReadPoolStatsNow();
    if (st.idle == st.threads && st.queued == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read pool never went idle";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Holds every worker of the read pool until released (those idle now, left
// by other tests too, and the ones that stay): no block is read ahead. A
// worker still finishing a job when the holds are posted would be free
// after them, so the pool is let go idle first.
class busyPool {
 public:
  busyPool() {
    waitForAllReadWorkersIdle();
    size_t posted = 0;
    while (posted == 0 || pipeline::ReadPoolHasRoom()) {
      pipeline::PostReadTurn(std::make_shared<hold>(state_));
      ++posted;
      std::unique_lock lock(state_->mu);
      state_->cv.wait(lock, [&] { return state_->held == posted; });
    }
  }
  ~busyPool() {
    {
      std::lock_guard lock(state_->mu);
      state_->release = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t held = 0;
    bool release = false;
  };
  struct hold final : pipeline::ReadPoolJob {
    explicit hold(std::shared_ptr<shared> s) : s(std::move(s)) {}
    void Run() override {
      std::unique_lock lock(s->mu);
      ++s->held;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->release; });
    }
    std::shared_ptr<shared> s;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

TEST_F(LineBufferTest, ReadingAheadHandsOutTheSameSlicesAsReadingInPlace) {
  // Every case spans several blocks read ahead, so lines (and pieces of
  // longer ones) cross their boundaries at many offsets.
  struct testCase {
    const char* name;
    std::string content;
    size_t window;
    bool busy = false;  // every worker of the pool is held: nothing is read ahead
  };
  std::vector<testCase> cases;
  cases.push_back({"lines of 1 to 600 bytes", linesOf(5 * kReadAheadSize, 1, 600, 1), 8192});
  cases.push_back({"lines of 1 to 600 bytes, pool busy", linesOf(3 * kReadAheadSize, 1, 600, 2), 8192, true});
  cases.push_back({"more newlines than a block's index holds", linesOf(3 * kReadAheadSize, 1, 12, 3), 8192});
  cases.push_back({"empty lines only", std::string(3 * kReadAheadSize + 17, '\n'), 4096});
  cases.push_back({"lines longer than the window", linesOf(4 * kReadAheadSize, 5000, 30000, 4), 8192});
  cases.push_back(
      {"a line longer than a block, no newline at the end",
       linesOf(kReadAheadSize, 1, 300, 5) + std::string(kReadAheadSize * 5 / 2, 'x') + "\n" + linesOf(kReadAheadSize, 1, 300, 6) + "tail",
       8192});
  cases.push_back({"a window of 16", linesOf(3 * kReadAheadSize, 1, 40, 7), 16});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.content);
    std::unique_ptr<busyPool> busy;
    if (c.busy) {
      busy = std::make_unique<busyPool>();
    } else {
      testing::WaitForIdleReadWorker();
    }
    lineBuffer ahead(fd_, 0, c.window, true);
    lineBuffer ref(fd_, 0, c.window, false);
    bool sawAhead = false;
    EXPECT_GT(readInStep(ahead, ref, sawAhead), 1u);
    EXPECT_EQ(sawAhead, !c.busy) << "a backlog reads ahead when a worker is free, only then";
    EXPECT_FALSE(ahead.readingAhead()) << "the end of the file ends the read-ahead";
    EXPECT_EQ(ahead.offset(), static_cast<int64_t>(c.content.size()));
    busy.reset();
    ::close(fd_);
    fd_ = -1;
  }
}

TEST_F(LineBufferTest, ReadingAheadSeesBytesAppendedAfterTheEndItMet) {
  const std::string first = linesOf(3 * kReadAheadSize, 1, 300, 8);
  lineBuffer b(open(first), 0, 8192, true);
  size_t bytes = 0;
  bool sawAhead = false;
  for (;;) {
    auto s = b.readSlice();
    sawAhead = sawAhead || b.readingAhead();
    bytes += s.bytes.size();
    if (s.status == Status::kEOF) break;
  }
  EXPECT_TRUE(sawAhead);
  EXPECT_EQ(bytes, first.size());
  EXPECT_EQ(b.capacity(), 0u) << "caught up: no buffer while nothing comes";
  const std::string more = linesOf(2 * kReadAheadSize, 1, 300, 9);
  append(more);
  std::string got;
  for (;;) {
    auto s = b.readSlice();
    got.append(s.bytes);
    if (s.status == Status::kEOF) break;
  }
  EXPECT_TRUE(got == more);
  EXPECT_EQ(b.offset(), static_cast<int64_t>(first.size() + more.size()));
}

// Fails every read that reaches beyond failFrom while failing is set, from
// any task (the read-ahead's job reads on the pool), except those through
// the descriptor spared.
std::atomic<bool> failing{false};
std::atomic<int64_t> failFrom{0};
std::atomic<int> spared{-1};
ssize_t failBeyond(int fd, void* buf, size_t count, off_t offset) {
  if (failing.load() && fd != spared.load() && offset + static_cast<off_t>(count) > failFrom.load()) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, count, offset);
}

TEST_F(LineBufferTest, AFailedReadAheadIsReadAgainAndAFailureConsumesNothing) {
  const std::string content = linesOf(5 * kReadAheadSize, 1, 600, 10);
  open(content);
  const int refFd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(refFd, 0);
  spared.store(refFd);
  detail::SetPreadForTest(&failBeyond);
  lineBuffer b(fd_, 0, 8192, true);
  lineBuffer ref(refFd, 0, 8192, false);
  // Lines up to the middle of the second block read ahead.
  while (b.offset() < static_cast<int64_t>(kMaxReadSize + kReadAheadSize * 3 / 2)) {
    auto s = b.readSlice();
    ASSERT_EQ(s.bytes, ref.readSlice().bytes);
  }
  ASSERT_TRUE(b.readingAhead());
  // Reads of what lies beyond the buffered bytes fail from now on: the
  // block in flight may be read or not, the one after it fails.
  failFrom.store(b.offset() + static_cast<int64_t>(b.buffered()));
  failing.store(true);
  int errors = 0;
  for (;;) {
    const int64_t at = b.offset();
    auto s = b.readSlice();
    if (s.status == Status::kError) {
      EXPECT_EQ(s.errnum, EIO);
      EXPECT_EQ(b.offset(), at) << "a failed read consumes nothing";
      if (++errors == 3) break;
      continue;
    }
    ASSERT_NE(s.status, Status::kEOF);
    ASSERT_EQ(s.bytes, ref.readSlice().bytes);
  }
  EXPECT_FALSE(b.readingAhead());
  failing.store(false);
  testing::WaitForIdleReadWorker();
  bool sawAhead = false;
  readInStep(b, ref, sawAhead);
  EXPECT_TRUE(sawAhead) << "the backlog reads ahead again";
  EXPECT_EQ(b.offset(), static_cast<int64_t>(content.size()));
  ::close(refFd);
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A read ahead (through any descriptor but the one spared) slow enough to
// be under way when the buffer goes.
std::atomic<int> slowReads{0};
ssize_t slowBlockRead(int fd, void* buf, size_t count, off_t offset) {
  if (fd != spared.load()) {
    slowReads.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return ::pread(fd, buf, count, offset);
}

TEST_F(LineBufferTest, ResetAndDestroyingSettleTheReadAheadAndCloseItsDescriptor) {
  const std::string content = linesOf(4 * kReadAheadSize, 1, 300, 11);
  open(content);
  const size_t before = openDescriptors();
  spared.store(fd_);
  detail::SetPreadForTest(&slowBlockRead);
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "reset");
    testing::WaitForIdleReadWorker();
    const int started = slowReads.load();
    auto b = std::make_unique<lineBuffer>(fd_, 0, 8192, true);
    while (!b->readingAhead()) ASSERT_EQ(b->readSlice().status, Status::kLine);
    EXPECT_EQ(openDescriptors(), before + 1) << "the job reads through a descriptor of its own";
    // Under way: each block's read takes 30 ms once it has begun.
    for (int i = 0; i < 2000 && slowReads.load() == started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(slowReads.load(), started);
    if (destroy) {
      b.reset();
    } else {
      b->reset(4);
      EXPECT_FALSE(b->readingAhead());
    }
    EXPECT_EQ(openDescriptors(), before);
    if (!destroy) {
      auto s = b->readSlice();
      EXPECT_EQ(s.bytes, std::string_view(content).substr(4, content.find('\n', 4) - 3));
    }
  }
}

// Runs every thread of the process on one processor while alive, so that
// a worker of the read pool woken for a block runs only when the read task
// lets it: blocks are then often taken back by the read task, and read by
// the turn posted for the block before.
class oneProcessor {
 public:
  oneProcessor() {
    ::sched_getaffinity(0, sizeof(saved_), &saved_);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    apply(one);
  }
  ~oneProcessor() { apply(saved_); }

 private:
  static void apply(const cpu_set_t& set) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      ::sched_setaffinity(static_cast<pid_t>(std::stol(e.path().filename().string())), sizeof(set), &set);
    }
  }
  cpu_set_t saved_;
};

TEST_F(LineBufferTest, BlocksTakenBackAndReadByTheTurnOfAnEarlierOneLeaveTheSlicesAsReadInPlace) {
  const std::string content = linesOf(24 * kReadAheadSize, 1, 400, 14);
  open(content);
  const int refFd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(refFd, 0);
  const size_t before = openDescriptors();
  {
    oneProcessor one;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      waitForAllReadWorkersIdle();
      lineBuffer ahead(fd_, 0, 8192, true);
      lineBuffer ref(refFd, 0, 8192, false);
      bool sawAhead = false;
      EXPECT_GT(readInStep(ahead, ref, sawAhead), 1u);
      EXPECT_TRUE(sawAhead);
      EXPECT_EQ(ahead.offset(), static_cast<int64_t>(content.size()));
      EXPECT_FALSE(ahead.readingAhead());
    }
  }
  waitForAllReadWorkersIdle();
  EXPECT_EQ(openDescriptors(), before) << "every read-ahead's descriptor is closed";
  ::close(refFd);
}

TEST_F(LineBufferTest, WithEveryWorkerOfThePoolBusyABacklogHoldsNoMoreThanOneBuffer) {
  const std::string content = linesOf(3 * kReadAheadSize, 1, 300, 12);
  open(content);
  const size_t before = openDescriptors();
  busyPool busy;
  lineBuffer b(fd_, 0, 8192, true);
  size_t most = 0;
  for (;;) {
    auto s = b.readSlice();
    ASSERT_FALSE(b.readingAhead());
    most = std::max(most, b.capacity());
    ASSERT_EQ(openDescriptors(), before);
    if (s.status == Status::kEOF) break;
  }
  EXPECT_EQ(most, kMaxReadSize);
  EXPECT_EQ(b.offset(), static_cast<int64_t>(content.size()));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
