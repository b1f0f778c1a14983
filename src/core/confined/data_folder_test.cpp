#include "core/confined/data_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/syserr.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

// "…/link/" and "…/link/." name the link, not the folder it leads to: the
// folder is judged as named, and a link in its place is refused.
TEST(DataFolderTest, ATrailingSlashOrDotIsJudgedOnTheFolderItNames) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  struct row {
    std::string path;
    bool ok;
  };
  const std::string real = (dir.path() / "real").string();
  const std::string link = (dir.path() / "link").string();
  for (const row& c : std::vector<row>{{real, true},
                                       {real + "/", true},
                                       {real + "//", true},
                                       {real + "/.", true},
                                       {real + "/./", true},
                                       {real + "/../real/", true},
                                       {link, false},
                                       {link + "/", false},
                                       {link + "//", false},
                                       {link + "/.", false},
                                       {link + "/./", false}}) {
    SCOPED_TRACE(c.path);
    auto f = DataFolder::Open(c.path);
    ASSERT_EQ(bool(f), c.ok) << (f ? "" : f.error().Message());
    if (!f) {
      EXPECT_EQ(ErrnoOf(f.error()), ELOOP) << f.error().Message();
      EXPECT_EQ(f.error().Message().rfind("open " + c.path + ": ", 0), 0u) << f.error().Message();
      continue;
    }
    EXPECT_EQ((*f)->Path(), c.path);
    EXPECT_EQ((*f)->PathOf("lock"), c.path.starts_with(real + "/../") ? real + "/../real/lock" : real + "/lock");
    EXPECT_TRUE(fs::equivalent((*f)->ProcPath(), real));
  }
  EXPECT_EQ(DataFolder::Open("/")->get()->PathOf("lock"), "/lock");
}

// What is not a regular file is refused with its name and kind, at once,
// for reading and for writing; nothing is truncated or created through it.
TEST(DataFolderTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
  TempDir dir;
  auto folder = DataFolder::Open(dir.path().string());
  ASSERT_TRUE(folder);
  const DataFolder& f = **folder;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");
  dir.Write("target", "kept");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  struct row {
    const char* name;
    const char* kind;
  };
  for (const row& c : {row{"fifo", "a FIFO"}, row{"sub", "a folder"}, row{"link", "a symbolic link"},
                       row{"dangling", "a symbolic link"}}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_APPEND}) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
      auto fd = f.OpenFile(c.name, flags);
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().Message(), (dir.path() / c.name).string() + " is " + c.kind +
                                          ", not a regular file: nothing is read or written through it; remove it");
    }
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "target"), "kept");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // A regular file is handed back blocking, truncated when asked.
  dir.Write("file", "old");
  auto fd = f.OpenFile("file", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(::fcntl(fd->Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fs::file_size(dir.path() / "file"), 0u);
  auto missing = f.OpenFile("missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  for (const char* bad : {"a/b", "..", ".", ""}) EXPECT_FALSE(f.OpenFile(bad, O_RDONLY | O_CREAT)) << bad;
}

// The folder is held: once opened, its path may be swapped for another
// folder or a link, and its files are still reached, made, renamed and
// removed in the folder that was opened.
TEST(DataFolderTest, ASwapOfThePathAfterTheOpenMovesNothing) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  auto folder = DataFolder::Open(data.string());
  ASSERT_TRUE(folder);
  fs::rename(data, dir.path() / "moved");
  fs::create_directory(dir.path() / "other");
  fs::create_directory_symlink(dir.path() / "other", data);

  ASSERT_TRUE((*folder)->OpenFile("lock", O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE((*folder)->Rename("lock", "lock2"));
  EXPECT_TRUE((*folder)->Lstat("lock2"));
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / "lock2"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "other"));
  ASSERT_TRUE((*folder)->Remove("lock2"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "moved"));
  // The path through the descriptor leads to the held folder too.
  EXPECT_TRUE(fs::equivalent((*folder)->ProcPath(), dir.path() / "moved"));
}

}}  // namespace
}  // namespace quorvand::core::confined
