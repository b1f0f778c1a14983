/*
 * Checks the macos-apps input from single helpers up to the scheduled input, on temporary
 * directory trees that stand in for a host's disk. Most cases build bundles in a tree, walk it
 * with readApps and either look at the applications read or pass the walk to an appsTracker and
 * look at the changes. The fixture class keeps the tree, the host description and the tracker for
 * one test, so the calls within a test form a history and their order matters. Other tests call
 * the helpers directly, feed the tracker hand-made reads, or drive Initialize and Next on a fake
 * clock.
 */
#include "pipeline/input/macos/apps_input.h"

#include <gtest/gtest.h>

#include <future>

#include "pipeline/errors.h"
#include "pipeline/input/macos/homes_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::tempTree;

// The path is built from a macro set at build time, so the property lists are read from the source
// tree and not from the working directory.
std::string fixture(const std::string& name) {
  return std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/macos/testdata/" + name;
}

// Mach-O headers: little-endian thin files, big-endian universal files.
std::string le(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string be(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Only grows a text: one longer than n is returned whole, because the target size is the larger of
// the two.
std::string pad(std::string s, size_t n) {
  s.resize(std::max(s.size(), n), '\0');
  return s;
}
// The 64-bit types are the 32-bit family number with 0x01000000 added: x86_64 is i386's 7 plus
// that bit, arm64 is 12 plus it.
constexpr uint32_t kArm64 = 0x0100000C, kX8664 = 0x01000007, kI386 = 7;
// A thin file begins with the magic and then the CPU type, both little-endian here; the remaining
// bytes up to 64 are zero.
std::string thin64(uint32_t cpu) { return pad(le(0xFEEDFACF) + le(cpu), 64); }
// A universal file begins with the magic and the number of entries, followed by one entry per
// architecture with the CPU type first. An entry takes 20 bytes, or 32 in the wide form: two plain
// entries end at 8 + 2 * 20 = 48, and zeros fill the file up to 128.
std::string fat(std::vector<uint32_t> cpus, bool wide = false) {
  std::string s = be(wide ? 0xCAFEBABF : 0xCAFEBABE) + be(static_cast<uint32_t>(cpus.size()));
  for (uint32_t c : cpus) s += pad(be(c), wide ? 32 : 20);
  return pad(s, 128);
}

// The plist form under test: "xml" or "bin".
class AppsTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string plist(const std::string& name) { return fixture(name + "." + GetParam() + ".plist"); }
  // The executable is written as "Full" whatever the plist says. With "app_plain", which names no
  // executable, the file is there but the architecture stays unknown.
  void bundle(const std::string& path, const std::string& plistName, const std::string& exe = thin64(kArm64)) {
    t.copy(plist(plistName), path + "/Contents/Info.plist");
    t.file(path + "/Contents/MacOS/Full", exe);
  }
  appsRead read(bool users = false) { return readApps(core::Background(), hostFilesOf(source), users); }
  // Does one walk and one comparison, and moves the tracker on to the new state. A call whose
  // result is dropped therefore still counts as a read. A change is shown as "updated
  // /Applications/B.app from 2.1", without the last part when there is no former version.
  std::vector<std::string> changes(bool snapshot, bool users = false) {
    std::vector<std::string> out;
    for (const auto& c : tracker.read(snapshot, read(users))) {
      out.push_back(c.change + " " + c.a.path + (c.previous.empty() ? "" : " from " + c.previous));
    }
    return out;
  }

  tempTree t;
  // Tests replace this to change the accounts or mounts between two walks while the tree and the
  // tracker stay as they are.
  homesSource source = t.source();
  appsTracker tracker;
};

// Runs each TEST_P twice, so XML and binary property lists have to give the same results.
INSTANTIATE_TEST_SUITE_P(Forms, AppsTest, ::testing::Values("xml", "bin"));

TEST_P(AppsTest, ChangesBetweenReads) {
  bundle("/Applications/B.app", "app_full");
  bundle("/Applications/A.app", "app_plain");
  bundle("/Applications/Tools/C.app", "app_full");
  // First read: snapshots only, sorted.
  EXPECT_EQ(changes(true), (std::vector<std::string>{"snapshot /Applications/A.app", "snapshot /Applications/B.app",
                                                     "snapshot /Applications/Tools/C.app"}));
  // An identical second walk has to be silent, which also shows that the first one was remembered.
  EXPECT_TRUE(changes(false).empty());

  bundle("/Applications/D.app", "app_plain");
  EXPECT_EQ(changes(false), std::vector<std::string>{"installed /Applications/D.app"});

  t.copy(plist("app_v22"), "/Applications/B.app/Contents/Info.plist");
  EXPECT_EQ(changes(false), std::vector<std::string>{"updated /Applications/B.app from 2.1"});
  t.copy(plist("app_full"), "/Applications/B.app/Contents/Info.plist");
  // The restored plist is itself an update. Reading it here and dropping the result brings the
  // tracker back to version 2.1, from which the next update is expected to start.
  changes(false);
  t.copy(plist("app_build211"), "/Applications/B.app/Contents/Info.plist");
  EXPECT_EQ(changes(false), std::vector<std::string>{"updated /Applications/B.app from 2.1"});

  // A display name alone changes nothing until the next snapshot.
  t.copy(plist("app_renamed"), "/Applications/Tools/C.app/Contents/Info.plist");
  EXPECT_TRUE(changes(false).empty());
  auto snap = tracker.read(true, read());
  // Sorted by path the four are A, B, D and Tools/C, so index 3 is the renamed application.
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[3].a.name, "Renamed App");

  // An unparsable Info.plist keeps the application as it was.
  t.file("/Applications/Tools/C.app/Contents/Info.plist", "<plist><dict><key>x");
  // The plist is cut off in the middle of a key, so the bundle exists but cannot be read. That
  // must count neither as a removal nor as an update.
  EXPECT_TRUE(changes(false).empty());
  auto kept = tracker.read(true, read());
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[3].a.name, "Renamed App");

  t.remove("/Applications/D.app");
  // A removal carries the application as it was last known, since nothing is left on disk to take
  // the name from.
  auto removed = tracker.read(false, read());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].change, "removed");
  EXPECT_EQ(removed[0].a.name, "Plain");
  // Once the bundle is gone, so is the unreadable one.
  t.remove("/Applications/Tools/C.app");
  EXPECT_EQ(changes(false), std::vector<std::string>{"removed /Applications/Tools/C.app"});
}

TEST_P(AppsTest, FieldsOfOneApplication) {
  bundle("/Applications/Full.app", "app_full", fat({kX8664, kArm64}));
  // An empty receipt is enough: the presence of the file decides, not its content.
  t.file("/Applications/Full.app/Contents/_MASReceipt/receipt");
  bundle("/Applications/Plain.app", "app_plain");
  // The plist names an executable that is not written here, so this bundle tests a missing file,
  // while Plain.app tests a plist that names none.
  t.copy(plist("app_full"), "/Applications/NoName.app/Contents/Info.plist");
  auto r = read();
  // The order by path is Full, NoName, Plain, which the indexes below rely on.
  ASSERT_EQ(r.apps.size(), 3u);
  const app& full = r.apps[0];
  EXPECT_EQ(full.path, "/Applications/Full.app");
  EXPECT_EQ(full.name, "Full App");
  EXPECT_EQ(full.version, "2.1");
  EXPECT_EQ(full.build, "210");
  EXPECT_EQ(full.bundle, "com.example.full");
  EXPECT_EQ(full.arch, "universal");
  EXPECT_TRUE(full.store);
  EXPECT_EQ(full.platform, "mac");
  EXPECT_EQ(full.folder, "/Applications");
  const app& plain = r.apps[2];
  EXPECT_EQ(plain.name, "Plain");
  EXPECT_EQ(plain.build, "");  // equal to the version
  EXPECT_EQ(plain.arch, "unknown");  // no executable named
  EXPECT_FALSE(plain.store);
  EXPECT_EQ(r.apps[1].arch, "unknown");  // the executable is missing

  // The change is made by hand, so the event is tested apart from the tracker. The base fields are
  // null, which event has to accept.
  auto ev = appChange{full, "updated", "2.0"}.event(pipeline::Time(std::chrono::seconds(5)), nullptr, {});
  EXPECT_EQ(std::string(ev->Message.view()), "Full App 2.1");
  std::map<std::string, std::string> fields;
  // std::get throws for another type, so this also requires each field to be a text, the store
  // flag included. Comparing the whole map below rules out additional fields, such as one for the
  // folder.
  for (const auto& [k, v] : ev->EventFields->V) fields[k] = std::get<std::string>(v);
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"macos_app_name", "Full App"},
                                                        {"macos_app_version", "2.1"},
                                                        {"macos_app_build", "210"},
                                                        {"macos_app_bundle", "com.example.full"},
                                                        {"macos_app_path", "/Applications/Full.app"},
                                                        {"macos_app_arch", "universal"},
                                                        {"macos_app_platform", "mac"},
                                                        {"macos_app_store", "true"},
                                                        {"macos_app_change", "updated"},
                                                        {"macos_app_previous", "2.0"}}));
}

TEST_P(AppsTest, NameFallsBackToTheFolderName) {
  t.copy(plist("app_noname"), "/Applications/Named.app/Contents/Info.plist");
  t.copy(plist("not_a_dict"), "/Applications/List.app/Contents/Info.plist");
  auto r = read();
  ASSERT_EQ(r.apps.size(), 1u);
  EXPECT_EQ(r.apps[0].name, "Named");
  // A plist that parses but holds no dictionary puts the bundle among the unread ones, so that a
  // known application would be kept instead of reported removed.
  EXPECT_EQ(r.unread, std::vector<std::string>{"/Applications/List.app"});
  // Paths inside a view are relative to its root, hence no leading slash here, unlike the reported
  // paths.
  auto e = readApp(*nonblockFS(t.root()), "Applications/List.app");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "the Info.plist is no dictionary");
}

TEST_P(AppsTest, WrappedIOSApplications) {
  struct tc {
    std::string plist;
    bool metadata;
    std::string platform;
  };
  for (const auto& c : std::vector<tc>{{"ios_ipad", true, "ipad"}, {"ios_iphone", false, "iphone"},
                                       {"ios_none", false, "iphone"}}) {
    SCOPED_TRACE(c.plist);
    // Each case starts from an empty folder; otherwise the metadata file of the first case would
    // still mark the later ones as store applications.
    t.remove("/Applications");
    t.copy(plist(c.plist), "/Applications/Game.app/Wrapper/Inner.app/Info.plist");
    t.file("/Applications/Game.app/Wrapper/Inner.app/Game", thin64(kArm64));
    t.file("/Applications/Game.app/Wrapper/A-file.app");  // not a folder: not the inner bundle
    if (c.metadata) t.file("/Applications/Game.app/Wrapper/iTunesMetadata.plist");
    auto r = read();
    ASSERT_EQ(r.apps.size(), 1u);
    EXPECT_EQ(r.apps[0].platform, c.platform);
    EXPECT_EQ(r.apps[0].store, c.metadata);
    // The details come from the inner bundle, but the outer one is reported, as that is what the
    // user sees in the folder.
    EXPECT_EQ(r.apps[0].path, "/Applications/Game.app");
    EXPECT_TRUE(r.unread.empty());
  }
  // A bundle folder without an Info.plist or a wrapped bundle is nothing.
  t.dir("/Applications/Empty.app/Wrapper");
  t.dir("/Applications/Bare.app");
  auto r = read();
  // The one application is Game.app, left from the last case. The two bare folders are not unread
  // either, so they would not hold back a removal.
  EXPECT_EQ(r.apps.size(), 1u);
  EXPECT_TRUE(r.unread.empty());
}

TEST(AppsArchTest, MachOHeaders) {
  struct tc {
    std::string name;
    std::string bytes;
    std::string arch;
  };
  tempTree t;
  // Entries of other architectures are passed over, so i386 with x86_64 gives x86_64. The file cut
  // short has 8 bytes of header, a full entry of 20 and 2 bytes of the next, 30 in all, and the
  // full entry still counts. The file claiming 0xFFFFFFFF entries holds one: the bytes present
  // must bound the loop, not the count.
  for (const auto& c : std::vector<tc>{
           {"universal", fat({kX8664, kArm64}), "universal"},
           {"i386 and x86_64", fat({kI386, kX8664}), "x86_64"},
           {"fat 64 arm64", fat({kArm64}, true), "arm64"},
           {"thin arm64", thin64(kArm64), "arm64"},
           {"thin x86_64", thin64(kX8664), "x86_64"},
           {"thin 32-bit", pad(le(0xFEEDFACE) + le(kI386), 64), "unknown"},
           {"big-endian 64", pad(be(0xFEEDFACF) + be(kArm64), 64), "unknown"},
           {"4 bytes", le(0xFEEDFACF), "unknown"},
           {"fat cut short", (be(0xCAFEBABE) + be(3) + pad(be(kArm64), 20) + be(kX8664)).substr(0, 30), "arm64"},
           {"fat claiming many", be(0xCAFEBABE) + be(0xFFFFFFFF) + pad(be(kX8664), 20), "x86_64"},
       }) {
    t.file("/exe/" + c.name, c.bytes);
    EXPECT_EQ(machOArch(*nonblockFS(t.root()), "exe/" + c.name), c.arch) << c.name;
  }
  t.dir("/exe/dir");
  // Opening a fifo without a writer blocks in the ordinary mode, so this also tests that the open
  // does not wait.
  t.fifo("/exe/fifo");
  EXPECT_EQ(machOArch(*nonblockFS(t.root()), "exe/dir"), "unknown");
  EXPECT_EQ(machOArch(*nonblockFS(t.root()), "exe/fifo"), "unknown");
  EXPECT_EQ(machOArch(*nonblockFS(t.root()), "exe/missing"), "unknown");
}

TEST(AppsFilesTest, OpenRegularNamesTheKindOfFile) {
  tempTree t;
  t.dir("/d");
  t.fifo("/p");
  auto v = nonblockFS(t.root());
  auto d = openRegular(*v, "d");
  ASSERT_FALSE(d);
  // The mode text shows the type letter with the permission bits left blank, so the message does
  // not depend on the umask.
  EXPECT_EQ(d.error().Message(), "d is no regular file (d---------)");
  auto p = openRegular(*v, "p");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "p is no regular file (p---------)");
  // Skipped where the device cannot be read, as in some sandboxes.
  if (::access("/dev/null", R_OK) == 0) {
    auto c = openRegular(*nonblockFS("/dev"), "null");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "null is no regular file (Dc---------)");
  }
  t.file("/big", std::string(11, 'x'));
  // The limit is inclusive: 11 bytes fail with a maximum of 10 and are returned whole with 11.
  auto big = readRegular(*v, "big", 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "too large");
  EXPECT_EQ(*readRegular(*v, "big", 11), std::string(11, 'x'));
}

TEST_P(AppsTest, AFifoInfoPlistNeverBlocks) {
  t.fifo("/Applications/Pipe.app/Contents/Info.plist");
  bundle("/Applications/Ok.app", "app_plain");
  // The walk runs on a thread of its own so that the test can put a limit on the wait. The healthy
  // bundle next to the fifo must still be read.
  auto done = std::async(std::launch::async, [&] { return read(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_EQ(r.apps.size(), 1u);
  EXPECT_EQ(r.unread, std::vector<std::string>{"/Applications/Pipe.app"});
}

TEST_P(AppsTest, TextsAreTrimmedAndCut) {
  t.copy(plist("app_texts"), "/Applications/Texts.app/Contents/Info.plist");
  auto r = read();
  ASSERT_EQ(r.apps.size(), 1u);
  std::string e128;
  // The letter takes two bytes in UTF-8, so 128 of them are the 256 bytes expected below, and the
  // cut falls between two characters.
  for (int i = 0; i < 128; i++) e128 += "\u00e9";
  EXPECT_EQ(r.apps[0].name, e128);
  EXPECT_EQ(r.apps[0].name.size(), 256u);
  EXPECT_EQ(r.apps[0].version, "3.0");
  EXPECT_EQ(r.apps[0].bundle, "com.example.texts");
  // White space and format characters go at both ends in any mixture, but the zero-width space
  // between the letters stays.
  EXPECT_EQ(trimText("\u200b\u200b a\u200bb \n"), "a\u200bb");
  EXPECT_EQ(trimText(" \u200e "), "");
  // A byte that is not valid UTF-8 is kept as text and does not stop the trimming of the space
  // after it.
  EXPECT_EQ(trimText("\xff "), "\xff");
}

TEST_P(AppsTest, LinksNamedLikeBundlesCountInTheSystemFolderOnly) {
  // The real bundle lies outside the scanned folders, so it can be found through a link only.
  t.copy(plist("app_plain"), "/Stash/Real.app/Contents/Info.plist");
  t.link(t.at("/Stash/Real.app"), "/Applications/Link.app");
  t.link(t.at("/Stash/Missing.app"), "/Applications/Dangling.app");
  t.dir("/Users/ann/Applications");
  t.link(t.at("/Stash/Real.app"), "/Users/ann/Applications/Link.app");
  source = t.source({{"ann", 501, "/Users/ann"}});
  auto r = read(true);
  ASSERT_EQ(r.apps.size(), 1u);
  EXPECT_EQ(r.apps[0].path, "/Applications/Link.app");
  // Neither the dangling link nor the one in the home makes anything unread; both are simply not
  // applications.
  EXPECT_TRUE(r.unread.empty());
  ASSERT_EQ(r.folders.size(), 2u);
  EXPECT_EQ(r.folders[1].shown, "/Users/ann/Applications");
  EXPECT_EQ(r.folders[1].uids, std::vector<int64_t>{501});
}

TEST_P(AppsTest, ApplicationsOfAHomeNotSeenThisTimeStayWhileTheHomeMayHaveBeenMissed) {
  t.dir("/net/ann");
  bundle("/net/ann/Applications/Mine.app", "app_plain");
  // The flag beside the mount tells whether it is local; with true the home is read.
  source = t.source({{"ann", 501, "/net/ann"}}, {{t.at("/net"), true}});
  EXPECT_EQ(changes(true, true), std::vector<std::string>{"snapshot /net/ann/Applications/Mine.app"});
  // The mount turns out to be a network one: the home is unread.
  source = t.source({{"ann", 501, "/net/ann"}}, {{t.at("/net"), false}});
  EXPECT_TRUE(changes(false, true).empty());
  // The account list fails: the home is not looked at, and may be missed.
  source.accounts = [](const core::Context&) { return accountList{{}, core::Error("no directory service")}; };
  EXPECT_TRUE(changes(false, true).empty());
  // A complete read without the account: the application is gone.
  source = t.source({}, {{t.at("/net"), false}});
  // The account list was read without error this time, so the home's absence is a fact and the
  // removal may be reported.
  EXPECT_EQ(changes(false, true), std::vector<std::string>{"removed /net/ann/Applications/Mine.app"});
}

TEST_P(AppsTest, AFolderOfMoreThan2000BundlesIsCutAndKeepsWhatStillExists) {
  // Has to exist before the walk whose warning is counted below.
  testsupport::LogCapture log;
  for (int i = 0; i < 5; i++) bundle("/Applications/First" + std::to_string(i) + ".app", "app_plain");
  ASSERT_EQ(changes(true).size(), 5u);
  // 5 + 1996 = 2001 bundles, one more than a walk reads. Which one is left out depends on the
  // listing order, so the checks below hold for any.
  for (int i = 0; i < 1996; i++) t.copy(plist("app_plain"), "/Applications/More" + std::to_string(i) + ".app/Contents/Info.plist");
  auto r = read();
  EXPECT_EQ(r.apps.size(), 2000u);
  EXPECT_EQ(log.Count("WARN", "macos_apps: /Applications holds more than 2000 bundles or 20000 entries; the first are read"),
            1);
  // The cut folder is marked unread, which tells the tracker that absence from the list proves
  // nothing there.
  EXPECT_NE(std::find(r.unread.begin(), r.unread.end(), "/Applications"), r.unread.end());
  auto c = tracker.read(false, r);
  for (const auto& x : c) EXPECT_EQ(x.change, "installed") << x.a.path;
  size_t first = 0;
  // Adds 1 for each path that matches. The first five were known before the cut and still exist,
  // so all must be kept even if one was not listed.
  for (const auto& [p, a] : *tracker.previous) first += p.starts_with("/Applications/First");
  EXPECT_EQ(first, 5u);
}

TEST(AppsTrackerTest, AFolderKeepsAtMost4000Applications) {
  appsTracker tr;
  appsRead r;
  r.folders.push_back(appsFolder{nullptr, "Applications", "/Applications", true, {}});
  for (int i = 0; i < 4000; i++) {
    app a;
    // Starting at 10000 gives the numbers one width, so the paths are made in sorted order, as a
    // walk returns them.
    a.path = "/Applications/A" + std::to_string(10000 + i) + ".app";
    a.folder = "/Applications";
    r.apps.push_back(a);
  }
  r.unread = {"/Applications"};
  tr.read(false, r);
  // The next read lists 10 others; the 4000 known are retained (the folder
  // has no view), but only as many as leave room for what was listed.
  appsRead r2 = r;
  r2.apps.clear();
  for (int i = 0; i < 10; i++) {
    app a;
    a.path = "/Applications/B" + std::to_string(i) + ".app";
    a.folder = "/Applications";
    r2.apps.push_back(a);
  }
  auto c = tr.read(false, r2);
  // The ten listed come first and 4000 - 10 = 3990 of the known ones fill the rest. The ten that
  // find no room are dropped without an event, since nothing shows that they were removed.
  EXPECT_EQ(tr.previous->size(), 4000u);
  EXPECT_EQ(c.size(), 10u);  // the ten installed; nothing removed for the dropped
  for (const auto& x : c) EXPECT_EQ(x.change, "installed");
}

TEST(AppsInputTest, IntervalsAreRequired) {
  // Zero is tried for each interval with a valid partner, so neither check can hide the other, and
  // then a negative value.
  for (auto [i, s] : std::vector<std::pair<core::Duration, core::Duration>>{{0s, 1s}, {1s, 0s}, {-1s, 1s}}) {
    AppsOptions o;
    o.Interval = i;
    o.SnapshotInterval = s;
    auto in = NewAppsInput(std::move(o));
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), "macos: the apps input needs its intervals");
  }
}

TEST(AppsInputTest, ReadsOnItsScheduleAndSnapshotsAfterTheSnapshotInterval) {
  tempTree t;
  t.copy(fixture("app_plain.xml.plist"), "/Applications/A.app/Contents/Info.plist");
  // Declared before the input and so destroyed after it, as newAppsInput requires of its clock.
  core::FakeClock clock;
  AppsOptions o;
  o.Annotations.Type = "macos_apps";
  o.Interval = 5min;
  o.SnapshotInterval = 1h;
  o.StartDelay = 2min;
  o.files = hostFilesOf(t.source());
  auto in = newAppsInput(std::move(o), &clock);
  ASSERT_TRUE(in);
  Context ctx;
  auto cfg = (*in)->Initialize(ctx);
  ASSERT_TRUE(cfg);
  // The input asks to be polled each minute although it reads every five, so most polls find
  // nothing due.
  EXPECT_EQ((*cfg)->Polling, 60s);
  EXPECT_EQ((*cfg)->MaxPolling, 60s);
  EXPECT_EQ((*in)->Name(), "macos-apps");
  auto next = [&]() -> std::string {
    auto ev = (*in)->Next(ctx);
    if (!ev) return core::Is(ev.error(), ErrNoData) ? "no data" : ev.error().Message();
    return std::get<std::string>(*(*ev)->EventFields->V.get("macos_app_change"));
  };
  EXPECT_EQ(next(), "no data");
  // The start delay ends exactly here, and the first walk gives snapshots.
  clock.Advance(2min);
  EXPECT_EQ(next(), "snapshot");
  EXPECT_EQ(next(), "no data");
  t.copy(fixture("app_plain.bin.plist"), "/Applications/B.app/Contents/Info.plist");
  // Six minutes after the start, one short of the next walk: the last was at two minutes and the
  // interval is five. The new bundle has to wait until minute seven.
  clock.Advance(4min);
  EXPECT_EQ(next(), "no data");
  clock.Advance(1min);
  EXPECT_EQ(next(), "installed");
  EXPECT_EQ(next(), "no data");
  // 2 + 4 + 1 + 55 = 62 minutes, exactly one hour after the snapshot at minute two. Both
  // applications are sent again, one per call of Next.
  clock.Advance(55min);
  EXPECT_EQ(next(), "snapshot");
  EXPECT_EQ(next(), "snapshot");
  EXPECT_EQ(next(), "no data");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
