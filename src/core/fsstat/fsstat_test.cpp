/*
 * Compares Stat with the output of the stat command on the temporary directory and on the root,
 * and checks the error for a path that does not exist. The two readings happen one after the other
 * on a live system, so sizes that are fixed must match exactly and free counts only roughly.
 */
#include "core/fsstat/fsstat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace quorvand::core::fsstat {
namespace { inline namespace QUORVAND_UNITY_ID {

// What stat(1) reports: total, free and available blocks, the fundamental
// block size, total and free inodes.
struct Reported {
  uint64_t blocks = 0, bfree = 0, bavail = 0, frsize = 0, files = 0, ffree = 0;
};

// The path goes into a shell command between single quotes, so it must not contain one itself.
Reported statCommand(const std::string& path) {
  std::string cmd = "stat -f -c '%b %f %a %S %c %d' '" + path + "'";
  Reported r;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[256] = {};
  EXPECT_NE(fgets(buf, sizeof buf, p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  std::istringstream in(buf);
  in >> r.blocks >> r.bfree >> r.bavail >> r.frsize >> r.files >> r.ffree;
  return r;
}

// Subtracts the smaller from the larger, since an unsigned 3 - 5 would wrap to a huge number
// instead of giving 2.
uint64_t diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

TEST(FsStatTest, MatchesWhatStatCommandReports) {
  for (std::string path : {std::filesystem::temp_directory_path().string(), std::string("/")}) {
    auto st = Stat(path);
    ASSERT_TRUE(st) << st.error().Message();
    Reported r = statCommand(path);
    EXPECT_EQ(st->Total, r.blocks * r.frsize) << path;
    EXPECT_EQ(st->INodes, r.files) << path;
    // Free space may move between the two readings; allow a little.
    EXPECT_LE(diff(st->Free, r.bfree * r.frsize), 64ull << 20) << path;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    EXPECT_LE(diff(st->Avail, r.bavail * r.frsize), 64ull << 20) << path;
    EXPECT_LE(diff(st->INodesFree, r.ffree), 10000u) << path;
    EXPECT_LE(st->Avail, st->Free + (64ull << 20));
    EXPECT_LE(st->Free, st->Total);
  }
}

TEST(FsStatTest, MissingPathGivesTheStatfsError) {
  auto st = Stat("/nonexistent/quorvand-fsstat");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "statfs /nonexistent/quorvand-fsstat: no such file or directory");
  ASSERT_NE(As<std::error_code>(st.error()), nullptr);
  // The errno value must survive inside the error, not just in its text, so that callers can
  // branch on it.
  EXPECT_EQ(*As<std::error_code>(st.error()), std::errc::no_such_file_or_directory);
}

}}  // namespace
}  // namespace quorvand::core::fsstat
