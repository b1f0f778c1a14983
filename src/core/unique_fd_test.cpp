#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

static_assert(!std::is_copy_constructible_v<UniqueFd>);
static_assert(!std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd>);
static_assert(std::is_nothrow_move_assignable_v<UniqueFd>);
static_assert(!std::is_convertible_v<int, UniqueFd>, "taking ownership is spelled out");
static_assert(!std::is_convertible_v<UniqueFd, bool>, "the bool test is explicit");

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end is what the owner under test holds: the read end
// sees end of file once every copy of the write end is closed, so a close
// is observed on the file itself, not only on the number.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    if (!writeTaken_) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The write end, now owned by the caller.
  int takeWrite() {
    writeTaken_ = true;
    return write_;
  }
  int write() const { return write_; }
  // True while some descriptor of the write end is still open.
  bool writerOpen() const {
    char c;
    const ssize_t n = ::read(read_, &c, 1);
    return n < 0 && errno == EAGAIN;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  bool writeTaken_ = false;
};

TEST(UniqueFdTest, DestroyingTheOwnerClosesItsDescriptor) {
  Pipe p;
  {
    UniqueFd fd(p.takeWrite());
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.Get(), p.write());
    EXPECT_TRUE(p.writerOpen());
  }
  EXPECT_FALSE(p.writerOpen());
  EXPECT_FALSE(isOpen(p.write()));
}

TEST(UniqueFdTest, AnEmptyOwnerHoldsNothing) {
  for (int fd : {-1, -9}) {
    UniqueFd none(fd);
    EXPECT_FALSE(none) << fd;
    EXPECT_EQ(none.Get(), -1) << fd;
  }
  UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Release(), -1);
}

// The number a closed descriptor had is soon given to another file; an
// owner that closed it a second time would close that file.
TEST(UniqueFdTest, AMovedFromOwnerClosesNothing) {
  Pipe p;
  const int n = p.write();
  {
    UniqueFd from(p.takeWrite());
    UniqueFd to(std::move(from));
    EXPECT_FALSE(from);
    EXPECT_EQ(from.Get(), -1);
    EXPECT_EQ(to.Get(), n);

    to.Reset();
    EXPECT_FALSE(p.writerOpen());
    // Another file now has the same number.
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    if (other != n) {
      ASSERT_EQ(::dup3(other, n, O_CLOEXEC), n);
      ::close(other);
    }
  }
  EXPECT_TRUE(isOpen(n)) << "the moved-from owner closed a descriptor it no longer held";
  ::close(n);
}

TEST(UniqueFdTest, MoveAssignmentClosesWhatTheTargetHeldAndTakesTheOther) {
  Pipe held, given;
  UniqueFd to(held.takeWrite());
  {
    UniqueFd from(given.takeWrite());
    to = std::move(from);
    EXPECT_FALSE(from);
  }
  EXPECT_FALSE(held.writerOpen());
  EXPECT_TRUE(given.writerOpen());
  EXPECT_EQ(to.Get(), given.write());
  to = UniqueFd();
  EXPECT_FALSE(given.writerOpen());
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOutOpen) {
  Pipe p;
  int out = -1;
  {
    UniqueFd fd(p.takeWrite());
    out = fd.Release();
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.Get(), -1);
  }
  EXPECT_EQ(out, p.write());
  EXPECT_TRUE(p.writerOpen());
  ASSERT_EQ(::close(out), 0);
  EXPECT_FALSE(p.writerOpen());
}

TEST(UniqueFdTest, ResetClosesTheHeldDescriptorUnlessItIsGivenAgain) {
  Pipe first, second;
  UniqueFd fd(first.takeWrite());
  fd.Reset(first.write());
  EXPECT_TRUE(first.writerOpen()) << "resetting to the same descriptor closed it";
  fd.Reset(second.takeWrite());
  EXPECT_FALSE(first.writerOpen());
  EXPECT_TRUE(second.writerOpen());
  EXPECT_EQ(fd.Get(), second.write());
  fd.Reset();
  EXPECT_FALSE(fd);
  EXPECT_FALSE(second.writerOpen());
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core
