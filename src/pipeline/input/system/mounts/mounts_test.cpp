// Mount discovery over mountinfo fixtures written to a temp dir, and over
// this machine's real table of process 1.
#include "pipeline/input/system/mounts/mounts.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::system::mounts {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
const char* kLogger = "quorvand/pipeline/input/system";

// Six lines, three rows: 38 lacks the " - " separator, 39 has four fields before it where five are
// needed, and 40 has a type but no source.
TEST(MountsParse, EscapesAndMalformedLines) {
  auto rows = parseTable(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw - ext4 /dev/root rw\r\n"
      "37 35 98:1 / /a\\999b\\400c\\ rw - xfs src\\134x rw\n"
      "38 35 98:2 / /no-separator rw ext4 /dev/x rw\n"
      "39 35 98:3 /mnt - ext4 /dev/y\n"
      "40 35 98:4 / /one-after rw - ext4\n"
      "41 35 98:5 / /ok rw shared:1 - btrfs /dev/z rw");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Point, "/mnt/with space");
  EXPECT_EQ(rows[0].FSType, "ext4");
  EXPECT_EQ(rows[0].Device, "98:0");
  EXPECT_EQ(rows[0].Source, "/dev/root");
  EXPECT_EQ(rows[0].ID, "36");
  EXPECT_EQ(rows[0].Parent, "35");
  // All three backslashes stay: 9 is no octal digit, 400 octal is 256, and the last has fewer than
  // three characters after it.
  EXPECT_EQ(rows[1].Point, "/a\\999b\\400c\\");
  EXPECT_EQ(rows[1].Source, "src\\x");
  // The last line has no line feed and is read all the same.
  EXPECT_EQ(rows[2].Point, "/ok");
  EXPECT_EQ(rows[2].String(), "/ok (btrfs, /dev/z)");
}

// Covers the edges of the decoder: "\377" is 255, the highest value decoded, "x\04" is one digit
// short, and in "a\0401" only three digits belong to the escape, leaving the 1 as text.
TEST(MountsParse, UnescapeTable) {
  struct Case {
    std::string in, want;
  } cases[] = {{"plain", "plain"},   {"a\\040b", "a b"}, {"\\011", "\t"},  {"\\134", "\\"}, {"x\\04", "x\\04"},
               {"\\377", "\xff"},    {"\\400", "\\400"}, {"\\999", "\\999"}, {"\\", "\\"},   {"a\\0401", "a 1"}};
  for (auto& c : cases) EXPECT_EQ(unescapeOctal(c.in), c.want) << c.in;
}

TEST(MountsParse, OverLongLineEndsTheReading) {
  // The second line passes the limit by its ten extra characters alone, before the rest of it is
  // counted. The third is well formed, yet it is lost as well because parsing stops there.
  std::string t = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:2 / /" + std::string((1 << 20) + 10, 'x') +
                  " rw - ext4 /dev/sda2 rw\n3 1 8:3 / /after rw - ext4 /dev/sda3 rw\n";
  auto rows = parseTable(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Point, "/");
}

TEST(MountsVisible, CycleEnds) {
  // The parents run 1 to 2 to 3 and back to 1. Judging row 1 goes round to depth 4, more than the
  // three rows, which yields false, and on the way back every row is remembered as hidden.
  auto rows = parseTable("1 2 8:1 / /a rw - ext4 s rw\n2 3 8:2 / /a/b rw - ext4 s rw\n3 1 8:3 / /a/b/c rw - ext4 s rw\n");
  auto v = visible(rows);  // terminates; what it answers is not the point
  EXPECT_LE(v.size(), 3u);
}

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mounts_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "rootfs/proc/1");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Truncates, so a test can write a new table over an earlier one.
  void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::trunc);
    f << text;
  }
  // A discovery over a host table below rootfs/proc, without a host root.
  Discovery plain(const std::string& table) {
    write(dir_ / "rootfs/proc/1/mountinfo", table);
    Discovery d = NewDiscovery((dir_ / "rootfs/proc").string(), {}, {});
    // The fixture path ends in rootfs/proc, from which NewDiscovery derives a host root. Left set,
    // it would have the host table compared with the mounts of the process running the test.
    d.Root.clear();
    d.SelfMountInfo.clear();
    return d;
  }
  // Reduces a result to its points in order, with "*" after the one marked as the runtime's, so
  // that one comparison covers choice, order and mark.
  std::vector<std::string> points(const Discovery& d) {
    auto r = d.Discover();
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    for (auto& m : *r) out.push_back(m.Point + (m.Runtime ? "*" : ""));
    return out;
  }
  fs::path dir_;
};

// Its parent 1 is not in the table, which makes this row the top that the cases hang their mounts
// on through parent 20.
const std::string kRoot = "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

// In the first case row 31 covers 30 on the same point and is then dropped itself, as tmpfs is not
// an included type, so /data vanishes altogether. In the autofs case row 32 is two steps below the
// automount and goes too. In the sorting case /opt hides /opt/x although its row comes later.
TEST_F(DiscoverTest, ChoosingTable) {
  struct Case {
    std::string name, table;
    // Points in sorted order. In the bind mount case both rows have device 8:2 and type ext4, so
    // only the shorter /srv remains.
    std::vector<std::string> want;
  } cases[] = {
      {"tmpfs over ext4 on /data", kRoot + "30 20 8:2 / /data rw - ext4 /dev/sdb rw\n31 30 0:40 / /data rw - tmpfs t rw\n",
       {"/"}},
      {"bind mount kept once", kRoot + "30 20 8:2 / /srv rw - ext4 /dev/sdb rw\n31 30 8:2 /www /srv/www rw - ext4 /dev/sdb rw\n",
       {"/", "/srv"}},
      {"equal lengths keep the earlier",
       kRoot + "30 20 8:2 / /aa rw - ext4 /dev/sdb rw\n31 20 8:2 / /bb rw - ext4 /dev/sdb rw\n", {"/", "/aa"}},
      {"autofs and below never",
       kRoot + "30 20 0:50 / /auto rw - autofs a rw\n31 30 8:3 / /auto/x rw - ext4 /dev/sdc rw\n"
               "32 31 8:4 / /auto/x/y rw - xfs /dev/sdd rw\n",
       {"/"}},
      {"default exclude",
       kRoot + "30 20 8:2 / /var/lib/docker rw - ext4 /dev/sdb rw\n"
               "31 30 8:5 / /var/lib/docker/overlay2/abc/merged rw - xfs o rw\n"
               "32 20 8:6 / /run/media rw - ext4 /dev/sde rw\n",
       {"/", "/var/lib/docker"}},
      {"sorted by point and sibling hiding",
       kRoot + "30 20 8:2 / /data rw - xfs /dev/sdb rw\n29 20 8:7 / /boot rw - ext4 /dev/sdf rw\n"
               "40 20 8:8 / /opt/x rw - ext4 /dev/sdg rw\n41 20 8:9 / /opt rw - ext4 /dev/sdh rw\n",
       {"/", "/boot", "/data", "/opt"}},
      {"empty table", "", {}},
  };
  // The case name goes into the failure message, as every case fails on this same line.
  for (auto& c : cases) EXPECT_EQ(points(plain(c.table)), c.want) << c.name;
}

TEST_F(DiscoverTest, RuntimeMarkGoesToTheMeasuredMountOfItsFilesystem) {
  auto d = plain(kRoot + "30 20 8:2 / /data rw - xfs /dev/sdb rw\n");
  // Only "/" holds this path, so the mark lands there.
  d.RuntimePath = "/var/lib/docker";
  EXPECT_EQ(points(d), (std::vector<std::string>{"/*", "/data"}));
  // The trailing slash is cleaned away first. Both "/" and "/data" hold the path and the longer
  // one wins. The same Discovery can be used again because Discover leaves it unchanged.
  d.RuntimePath = "/data/containers/";
  EXPECT_EQ(points(d), (std::vector<std::string>{"/", "/data*"}));
}

TEST_F(DiscoverTest, UnderAHostRootOnlyMountsThatReachTheAgent) {
  testsupport::LogCapture logs(kLogger, "debug");
  write(dir_ / "rootfs/proc/1/mountinfo", kRoot + "30 20 8:2 / /data rw - xfs /dev/sdb rw\n"
                                                  "31 20 8:3 / /home rw - xfs /dev/sdc rw\n");
  const std::string root = (dir_ / "rootfs").string();
  // The agent sees an overlay as its own root and the host's root filesystem below it with the
  // same device and type, 8:1 ext4. Its data mount is 8:9 where the host's is 8:2, and it has no
  // mount for home.
  write(dir_ / "self", "100 1 0:90 / / rw - overlay o rw\n101 100 8:1 / " + root + " rw - ext4 /dev/sda1 rw\n" +
                           "102 101 8:9 / " + root + "/data rw - xfs /dev/other rw\n");
  Discovery d = NewDiscovery((dir_ / "rootfs/proc").string(), {}, {});
  EXPECT_EQ(d.Root, root);
  EXPECT_EQ(d.SelfMountInfo, "/proc/self/mountinfo");
  d.SelfMountInfo = (dir_ / "self").string();
  // Given as the agent sees it, host root included, since choose compares it with Path(m) and not
  // with the host's mount point.
  d.RuntimePath = root + "/var/lib/docker";
  EXPECT_EQ(points(d), (std::vector<std::string>{"/*"}));
  EXPECT_EQ(logs.Count("DEBUG", "skipping /data: " + root + "/data here is not its filesystem (xfs, 8:2)"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "skipping /home: " + root + "/home here is not its filesystem (xfs, 8:3)"), 1);

  // An own table that cannot be read turns the comparison off, so /data and /home are back and a
  // log line says so.
  d.SelfMountInfo = (dir_ / "missing").string();
  EXPECT_EQ(points(d), (std::vector<std::string>{"/*", "/data", "/home"}));
  EXPECT_EQ(logs.Count("failed to read " + d.SelfMountInfo + "; measuring the host's mounts without checking"), 1);
}

TEST_F(DiscoverTest, MissingTableIsAnError) {
  // NewDiscovery only builds paths, so a directory that does not exist shows up first as the read
  // error of Discover.
  Discovery d = NewDiscovery((dir_ / "nowhere/proc").string(), {}, {});
  EXPECT_EQ(d.MountInfo, (dir_ / "nowhere/proc/1/mountinfo").string());
  EXPECT_FALSE(d.Discover().has_value());
  EXPECT_EQ(NewDiscovery("", {}, {}).MountInfo, "/proc/1/mountinfo");
  EXPECT_EQ(NewDiscovery("", {}, {}).Root, "");
}

// Depends on the machine it runs on, so it checks only what must hold on any, and skips where the
// table of process 1 is absent or cannot be read.
TEST(DiscoverReal, ProcOneChoosesNoPseudoMounts) {
  if (!fs::exists("/proc/1/mountinfo")) GTEST_SKIP();
  testsupport::LogCapture logs(kLogger, "trace");
  auto r = NewDiscovery("/proc", {}, {}).Discover();
  if (!r) GTEST_SKIP() << r.error().Message();
  for (auto& m : *r) {
    // Adding the slash keeps a mount such as /sysroot from being taken for one below /sys.
    for (std::string p : {"/proc", "/sys", "/run"})
      EXPECT_FALSE(m.Point == p || m.Point.starts_with(p + "/")) << m.String();
  }
  // Skipped mounts may be logged at debug level, but an ordinary discovery must write nothing at
  // info, warning or error.
  EXPECT_EQ(logs.CountLevel("INFO") + logs.CountLevel("WARN") + logs.CountLevel("ERROR"), 0) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::mounts
