#include "core/confined/confined.h"
#include "core/confined/link_owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "core/syserr.h"
#include "tests/support/terminal.h"

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

class ConfinedTest : public ::testing::Test {
 protected:
  ConfinedTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand confined-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "root/real");
    std::ofstream(dir_ / "root/real/f") << "x";
    std::ofstream(dir_ / "outside") << "y";
    std::filesystem::create_directory_symlink("real", dir_ / "root/inner");
    std::filesystem::create_symlink("real/f", dir_ / "root/last");
    std::filesystem::create_symlink(dir_ / "outside", dir_ / "root/out");
    rootFd_ = ::open((dir_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~ConfinedTest() override {
    ::close(rootFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // 0 when rel opens, else the errno.
  int opens(const std::string& rel, uint64_t flags, Links links, bool byComponents = false) {
    const int fd = byComponents ? OpenByComponents(rootFd_, rel, flags, 0, links) : OpenBeneath(rootFd_, rel, flags, 0, links);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  std::filesystem::path dir_;
  int rootFd_ = -1;
};

TEST_F(ConfinedTest, LinksBeneathTheRootAreFollowedUnlessRefused) {
  struct tc {
    const char* rel;
    uint64_t flags;
    int beneath;
    int refuse;
  };
  for (const auto& c : std::vector<tc>{
           {"real/f", O_RDONLY, 0, 0},
           {"inner/f", O_RDONLY, 0, ELOOP},             // a link in a middle element
           {"last", O_RDONLY, 0, ELOOP},                // a link in the last element
           {"last", O_RDONLY | O_NOFOLLOW, ELOOP, ELOOP},
           {"last", O_PATH | O_NOFOLLOW, 0, 0},         // the link itself
           {"out", O_RDONLY, EXDEV, ELOOP},             // out of the root either way
           {"../outside", O_RDONLY, EXDEV, EXDEV},
       }) {
    // The walk in user space that stands in for openat2 on older kernels
    // answers alike.
    for (bool byComponents : {false, true}) {
      EXPECT_EQ(opens(c.rel, c.flags, Links::kBeneath, byComponents), c.beneath) << c.rel << " " << byComponents;
      EXPECT_EQ(opens(c.rel, c.flags, Links::kRefuse, byComponents), c.refuse) << c.rel << " " << byComponents;
    }
  }
}

TEST_F(ConfinedTest, TheWalkInUserSpaceCreatesOnlyBeneathAndNeverThroughALink) {
  const int fd = OpenByComponents(rootFd_, "inner/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << errno;
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "root/real/new"));
  EXPECT_EQ(OpenByComponents(rootFd_, "out", O_WRONLY | O_CREAT | O_NOFOLLOW, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(OpenByComponents(rootFd_, "../made", O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));
  const int top = OpenByComponents(rootFd_, ".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  ::close(top);
}

TEST_F(ConfinedTest, ResolveGivesTheWayWithoutLinksOrRefusesWithTheKernelsErrors) {
  namespace fs = std::filesystem;
  const fs::path r = dir_ / "root";
  fs::create_directories(r / "a/b");
  std::ofstream(r / "a/b/log") << "z";
  ::mkfifo((r / "fifo").c_str(), 0600);
  fs::create_symlink("a/b/log", r / "rel");
  fs::create_symlink("rel", r / "chain");
  fs::create_symlink("a/../a/b/log", r / "dots");
  fs::create_symlink("../../log", r / "a/b/up");        // a/b/up -> log beneath the root
  fs::create_symlink("../../../outside", r / "a/b/esc");
  fs::create_symlink(r / "real/f", r / "abs");          // absolute, even when it names a file beneath
  fs::create_symlink("loop2", r / "loop1");
  fs::create_symlink("loop1", r / "loop2");
  fs::create_symlink("nothing", r / "dangling");
  fs::create_symlink("fifo", r / "tofifo");
  fs::create_symlink("real/f/x", r / "notdir");
  struct tc {
    const char* rel;
    std::string want;  // the resolved way, or empty when refused
    int err;
  };
  for (const auto& c : std::vector<tc>{
           {"real/f", "real/f", 0},
           {"last", "real/f", 0},
           {"inner/f", "real/f", 0},
           {"inner", "real", 0},
           {"rel", "a/b/log", 0},
           {"chain", "a/b/log", 0},
           {"dots", "a/b/log", 0},
           {"a/b/up", "log", ENOENT},  // beneath, but nothing there
           {"tofifo", "fifo", 0},
           {".", ".", 0},
           {"a/..", ".", 0},
           {"out", "", EXDEV},
           {"abs", "", EXDEV},
           {"a/b/esc", "", EXDEV},
           {"..", "", EXDEV},
           {"loop1", "", ELOOP},
           {"dangling", "", ENOENT},
           {"notdir", "", ENOTDIR},
       }) {
    auto got = ResolveBeneath(rootFd_, c.rel);
    if (c.err == 0) {
      ASSERT_TRUE(got.has_value()) << c.rel << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      ASSERT_FALSE(got.has_value()) << c.rel << " gave " << *got;
      EXPECT_EQ(ErrnoOf(got.error()), c.err) << c.rel << ": " << got.error().Message();
    }
  }
}

// The fixture's tree: root/real/f, root/inner -> real, root/last ->
// real/f, root/out -> <dir>/outside.
TEST_F(ConfinedTest, FirstLinkNamesTheLinkARefusingOpenMet) {
  struct tc {
    const char* rel;
    std::optional<std::pair<std::string, std::string>> want;
  };
  for (const auto& c : std::vector<tc>{
           {"real/f", std::nullopt},
           {"inner/f", std::pair<std::string, std::string>{"inner", "real"}},
           {"last", std::pair<std::string, std::string>{"last", "real/f"}},
           {"out", std::pair<std::string, std::string>{"out", (dir_ / "outside").string()}},
           {"real/missing/x", std::nullopt},
           {"real/f/x", std::nullopt},
       }) {
    auto got = FirstLink(rootFd_, c.rel);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.rel << " gave " << got->Path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.rel;
    EXPECT_EQ(got->Path, c.want->first) << c.rel;
    EXPECT_EQ(got->Target, c.want->second) << c.rel;
    // And the refusing open that FirstLink explains.
    EXPECT_EQ(opens(c.rel, O_RDONLY, Links::kRefuse), ELOOP) << c.rel;
  }
  auto text = ReadLink(rootFd_, "last");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "real/f");
  EXPECT_EQ(ErrnoOf(ReadLink(rootFd_, "real").error()), EINVAL);
}

// OpenAsLinkOwners over a tree where a second account (by chown) made some
// of the links: each row names where the open starts, what it opens, and
// whether it is kept, refused for a link's owner, or fails.
struct OwnedRow {
  const char* name;
  const char* rel;
  int want;             // 0: kept; EPERM: refused for an owner; else the errno
  const char* refused;  // how the refused link was met ends so, for EPERM rows
};

class LinkOwnersTreeTest : public ConfinedTest, public ::testing::WithParamInterface<OwnedRow> {
 protected:
  static constexpr uid_t kUser = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: links are given to a second uid by chown";
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "root/u");
    std::ofstream(dir_ / "root/u/mine") << "u";
    for (const char* p : {"root/u", "root/u/mine"}) ASSERT_EQ(::lchown((dir_ / p).c_str(), kUser, kUser), 0);
    auto link = [&](const std::string& to, const char* at, uid_t uid) {
      fs::create_symlink(to, dir_ / at);
      ASSERT_EQ(::lchown((dir_ / at).c_str(), uid, uid), 0);
    };
    link((dir_ / "outside").string(), "root/u/abs", kUser);
    link("../../outside", "root/u/climb", kUser);
    link("mine", "root/u/own", kUser);
    link((dir_ / "root/u/abs").string(), "root/hop", 0);
    link((dir_ / "root/u/own").string(), "root/viaown", 0);
    link("loop", "root/u/loop", kUser);
    link("nothing", "root/u/dangling", kUser);
    link((dir_ / "root").string(), "root/u/dir", kUser);
  }
};

TEST_P(LinkOwnersTreeTest, KeepsWhatRootOrItsOwnersLinksReach) {
  const OwnedRow& row = GetParam();
  Followed o = OpenAsLinkOwners(rootFd_, row.rel, O_RDONLY | O_NONBLOCK);
  if (o.Fd >= 0) ::close(o.Fd);
  if (row.want == 0) {
    EXPECT_GE(o.Fd, 0) << row.rel << ": " << o.Errno;
    EXPECT_FALSE(o.Refused.has_value());
    return;
  }
  EXPECT_LT(o.Fd, 0) << row.rel;
  EXPECT_EQ(o.Errno, row.want) << row.rel;
  EXPECT_EQ(o.Refused.has_value(), row.want == EPERM) << row.rel;
  if (o.Refused) {
    EXPECT_TRUE(o.Refused->Link.ends_with(row.refused)) << o.Refused->Link;
    EXPECT_EQ(o.Refused->LinkOwner, kUser);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LinkOwnersTreeTest,
    ::testing::Values(OwnedRow{"PlainFile", "real/f", 0, ""},
                      OwnedRow{"RootsLinkBeneath", "last", 0, ""},
                      OwnedRow{"RootsLinkOut", "out", 0, ""},
                      OwnedRow{"RootsFolderLinkOnTheWay", "inner/f", 0, ""},
                      OwnedRow{"AccountsLinkToItsOwnFile", "u/own", 0, ""},
                      OwnedRow{"RootsLinkToAnAccountsLinkToItsOwnFile", "viaown", 0, ""},
                      OwnedRow{"AccountsAbsoluteLinkToRootsFile", "u/abs", EPERM, "u/abs"},
                      OwnedRow{"AccountsClimbToRootsFile", "u/climb", EPERM, "u/climb"},
                      OwnedRow{"RootsLinkToAnAccountsLink", "hop", EPERM, "u/abs"},
                      OwnedRow{"AccountsLinkToRootsFolderOnTheWay", "u/dir/real/f", EPERM, "u/dir"},
                      OwnedRow{"Loop", "u/loop", ELOOP, ""},
                      OwnedRow{"Dangling", "u/dangling", ENOENT, ""}),
    [](const ::testing::TestParamInfo<OwnedRow>& info) { return std::string(info.param.name); });

// Each shared open, made by a process that leads its own session and has
// no controlling terminal (a daemon under a service manager, a container's
// init), of a name that leads through a link to a pseudo-terminal: the
// terminal is opened, as the name asked, but never becomes the process's
// own, and the open does not block.
struct TerminalRow {
  const char* name;
  // Opens the link (relative to "/" as rel, or its full path as abs)
  // with root the descriptor of "/"; the descriptor or -1.
  std::function<int(int root, const std::string& rel, const std::string& abs)> open;
  friend void PrintTo(const TerminalRow& r, std::ostream* os) { *os << r.name; }
};

class OpenTerminalTest : public ConfinedTest, public ::testing::WithParamInterface<TerminalRow> {};

TEST_P(OpenTerminalTest, ATerminalReachedThroughALinkNeverBecomesTheCallersOwn) {
  testsupport::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  // A link by a relative way, so that it stays beneath "/" for the
  // confined opens too.
  const auto here = std::filesystem::canonical(dir_);
  const std::string text = std::filesystem::path(pty.Slave()).lexically_relative(here).string();
  std::filesystem::create_symlink(text, here / "tty.log");
  const std::string abs = (here / "tty.log").string();
  const auto t = testsupport::InNewSession([&] {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = GetParam().open(root, abs.substr(1), abs);
    if (fd < 0) ::_exit(4);  // the row must reach the terminal to tell anything
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) ::_exit(5);
    if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) ::_exit(6);  // a read of it must not hang
  });
  EXPECT_EQ(t, testsupport::Terminal::kNone) << "the open gave the session leader a controlling terminal (or failed)";
}

INSTANTIATE_TEST_SUITE_P(
    SharedOpens, OpenTerminalTest,
    ::testing::Values(
        TerminalRow{"OpenBeneath", [](int root, const std::string& rel, const std::string&) { return OpenBeneath(root, rel, O_RDONLY); }},
        TerminalRow{"OpenBeneathReadWrite",
                    [](int root, const std::string& rel, const std::string&) { return OpenBeneath(root, rel, O_RDWR); }},
        TerminalRow{"OpenByComponents",
                    [](int root, const std::string& rel, const std::string&) { return OpenByComponents(root, rel, O_RDONLY); }},
        TerminalRow{"OpenAsLinkOwners",
                    [](int root, const std::string& rel, const std::string&) { return OpenAsLinkOwners(root, rel, O_RDONLY).Fd; }},
        TerminalRow{"OpenAsLinkOwnersByFullPath",
                    [](int root, const std::string&, const std::string& abs) { return OpenAsLinkOwners(root, abs, O_RDONLY).Fd; }}),
    [](const ::testing::TestParamInfo<TerminalRow>& info) { return std::string(info.param.name); });

TEST_F(ConfinedTest, AFileOpensBlockingUnlessAskedAndJudgeTellsWhatWasReached) {
  const int fd = OpenBeneath(rootFd_, "real/f", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a regular file reads as asked";
  struct stat looked {};
  ASSERT_EQ(::fstatat(rootFd_, "real/f", &looked, 0), 0);
  struct stat other {};
  ASSERT_EQ(::stat((dir_ / "outside").c_str(), &other), 0);
  EXPECT_EQ(Judge(fd, &looked), Reached::kFile);
  EXPECT_EQ(Judge(fd, nullptr), Reached::kFile);
  EXPECT_EQ(Judge(fd, &other), Reached::kOtherFile);
  ::close(fd);
  const int nb = OpenByComponents(rootFd_, "real/f", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(nb, 0);
  EXPECT_NE(::fcntl(nb, F_GETFL) & O_NONBLOCK, 0) << "asked for";
  ::close(nb);
  ASSERT_EQ(::mkfifo((dir_ / "root/pipe").c_str(), 0600), 0);
  const int fifo = OpenBeneath(rootFd_, "pipe", O_RDONLY);
  ASSERT_GE(fifo, 0) << "a FIFO without a writer must not block the open";
  EXPECT_EQ(Judge(fifo, nullptr), Reached::kNotRegular);
  struct stat pipe {};
  ASSERT_EQ(::fstat(fifo, &pipe), 0);
  EXPECT_EQ(Judge(fifo, &pipe), Reached::kNotRegular);
  ::close(fifo);
}

// Files whose size does not tell what they hold: a regular file to fstat,
// but never one to tail.
TEST(PseudoFileSystemTest, JudgeTellsAFileOfAKernelPseudoFileSystem) {
  struct row {
    const char* path;
    std::optional<std::string_view> fs;
  };
  for (const row& r : {row{"/proc/self/status", "proc"}, row{"/proc/self/stack", "proc"},
                       row{"/sys/kernel/mm/transparent_hugepage/enabled", "sysfs"}, row{"/sys/power/state", "sysfs"}}) {
    const int fd = ::open(r.path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // not on every kernel
    EXPECT_EQ(PseudoFileSystem(fd), r.fs) << r.path;
    EXPECT_EQ(Judge(fd, nullptr), Reached::kPseudo) << r.path;
    ::close(fd);
  }
  const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  EXPECT_EQ(PseudoFileSystem(self), std::nullopt) << "the program's own file";
  EXPECT_EQ(Judge(self, nullptr), Reached::kFile);
  ::close(self);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::confined
