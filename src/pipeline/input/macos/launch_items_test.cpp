#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pipeline/input/macos/inventory_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::invDrain;
using testing::invHarness;
using testing::invOfType;

// The label is the file name, so "/L/a.plist" gets "a.plist". Only the first digest byte is set,
// which makes the digest text "01" followed by 62 zeros; the test of a bad stored digest searches
// for exactly that. Program is copied before the argument is moved into known, so both hold the
// same value, as for an item that was read well.
launchItem litem(std::string path, std::string program, std::string scope = "daemon") {
  launchItem it;
  it.Path = std::move(path);
  it.Scope = std::move(scope);
  it.Label = it.Path.substr(it.Path.rfind('/') + 1);
  it.Program = program;
  it.known = std::move(program);
  it.digest[0] = 1;
  return it;
}

// A set drops the order, so two lists compare equal when they hold the same paths.
std::set<std::string> pathsOf(const std::vector<launchItem>& l) {
  std::set<std::string> out;
  for (const auto& i : l) out.insert(i.Path);
  return out;
}

// The source captures this and returns a copy of next at each read, so a test changes what the
// following read sees by assigning next. The clock moves before the read, by five minutes unless
// told otherwise, and draining the hub afterwards means that a step returns only events that were
// not collected before.
struct launchFixture : invHarness {
  launchRead next;
  launchFixture() {
    src.launchItems = [this](const core::Context&) { return next; };
  }
  std::vector<testing::invEvent> step(status& s, core::Duration d = 5min) {
    clock.Advance(d);
    read(s);
    return invDrain(*hub);
  }
};

TEST(LaunchItemsTest, NoBaselineSavesAtOnceAndSendsASnapshotWithoutChanges) {
  launchFixture f;
  // Given in the order b, a: the snapshot and the saved list must both come out sorted by path.
  f.next.items = {litem("/Library/LaunchDaemons/b.plist", "/b"), litem("/Library/LaunchDaemons/a.plist", "/a")};
  auto s = f.make();
  auto ev = f.step(*s);
  EXPECT_TRUE(invOfType(ev, "launch_item_change").empty());
  auto snap = invOfType(ev, "launch_items");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].body["items"][0]["path"], "/Library/LaunchDaemons/a.plist");
  // The digest serves the comparison between reads and stays out of the event, while the saved
  // form below must carry it.
  EXPECT_FALSE(snap[0].body["items"][0].contains("digest"));
  EXPECT_FALSE(snap[0].body.contains("pending"));
  auto saved = decodeSavedLaunchItems(f.state->stored("macos.launch_items"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, s->inv().launchItems);
  EXPECT_EQ((*saved)[0].known, "/a");
  EXPECT_EQ((*saved)[0].digest[0], 1);
}

TEST(LaunchItemsTest, AStoredListWithOneBadDigestIsVoidAndTheReadTakenAsItIs) {
  testsupport::LogCapture log;
  launchFixture f;
  std::string stored = encodeSavedLaunchItems({litem("/L/a.plist", "/a"), litem("/L/gone.plist", "/g")});
  const std::string good = "01" + std::string(62, '0');
  ASSERT_NE(stored.find(good), std::string::npos);
  // Both items have the same digest text, so rfind damages only the last one. 63 digits cannot
  // make up 32 bytes, and one such entry has to void the whole list, the good entry included.
  stored.replace(stored.rfind(good), 64, std::string(63, 'f'));
  ASSERT_TRUE(f.state->SaveBytes(core::Background(), "macos.launch_items", stored));
  f.next.items = {litem("/L/a.plist", "/a")};
  auto s = f.make();
  auto ev = f.step(*s);
  EXPECT_EQ(log.Count("macos_status: the saved launch items cannot be decoded; this run's first read is taken as it is"), 1);
  // Had the good part of the stored list been used, a comparison with this read could have
  // reported gone.plist as removed.
  EXPECT_TRUE(invOfType(ev, "launch_item_change").empty());
  EXPECT_EQ(f.state->stored("macos.launch_items"), encodeSavedLaunchItems(f.next.items));
  // In turn: no items key, items that are not a list, a digest that is not hexadecimal, and a path
  // that is not a string.
  for (std::string_view bad : {"{}", R"({"items":null})", R"({"items":[{"path":"/x","digest":"zz"}]})",
                               R"({"items":[{"path":1}]})"}) {
    EXPECT_FALSE(decodeSavedLaunchItems(bad)) << bad;
  }
}

// Between the two reads 30 items go, 20 get another program and 100 are new, 150 changes in all.
// The first page takes the 30 removals, the 20 changes and 50 of the additions, and leaves 50
// pending.
TEST(LaunchItemsTest, ChangesBeyondOneHundredArePagedWithRemovalsFirst) {
  testsupport::LogCapture log;
  launchFixture f;
  std::vector<launchItem> before;
  // Counting from 100 keeps the numbers at three digits, so the order by path is also the order by
  // number.
  for (int i = 0; i < 30; i++) before.push_back(litem("/L/gone" + std::to_string(100 + i) + ".plist", "/g"));
  for (int i = 0; i < 20; i++) before.push_back(litem("/L/keep" + std::to_string(100 + i) + ".plist", "/k"));
  f.next.items = before;
  auto s = f.make();
  f.step(*s);

  std::vector<launchItem> after;
  for (int i = 0; i < 20; i++) after.push_back(litem("/L/keep" + std::to_string(100 + i) + ".plist", "/k2"));
  for (int i = 0; i < 100; i++) after.push_back(litem("/L/new" + std::to_string(100 + i) + ".plist", "/n"));
  f.next.items = after;
  auto ev = f.step(*s);
  auto changes = invOfType(ev, "launch_item_change");
  ASSERT_EQ(changes.size(), 100u);
  for (int i = 0; i < 30; i++) EXPECT_EQ(changes[i].body["change"], "removed") << i;
  // Index 30 is the first event after the removals, the change of keep100.
  EXPECT_EQ(changes[30].body["change"], "changed");
  EXPECT_EQ(changes[30].body["program_changed"], true);
  EXPECT_EQ(changes[30].body["previous_program"], "/k");
  EXPECT_EQ(changes[30].ackID, "macos_status:launch_items");
  EXPECT_EQ(log.Count("macos_status: launch items: 150 changed since the last read; the first 100 are sent now, "
                      "the rest at the next reads"),
            1);
  auto snap = invOfType(ev, "launch_items");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].body["pending"], 50);
  // The held list: 20 changed, 50 of the new, none of the removed.
  EXPECT_EQ(s->inv().launchItems.size(), 70u);

  // The held list contains only what was already reported, so comparing the same read with it
  // again yields just the 50 additions left over.
  auto rest = invOfType(f.step(*s), "launch_item_change");
  ASSERT_EQ(rest.size(), 50u);
  for (const auto& e : rest) EXPECT_EQ(e.body["change"], "added");
  EXPECT_EQ(pathsOf(s->inv().launchItems), pathsOf(after));
  EXPECT_EQ(s->inv().launchPending, 0);
}

TEST(LaunchItemsTest, AnItemTurningUnreadableReportsItsProgramOnce) {
  launchFixture f;
  f.next.items = {litem("/L/a.plist", "/bin/a")};
  auto s = f.make();
  f.step(*s);
  // An unreadable item carries no program, label or digest of its own. The program last seen has
  // to survive in known, which comes from the held list.
  launchItem unreadable;
  unreadable.Path = "/L/a.plist";
  unreadable.Scope = "daemon";
  unreadable.Unreadable = true;
  f.next.items = {unreadable};
  auto changes = invOfType(f.step(*s), "launch_item_change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].body["change"], "changed");
  EXPECT_EQ(changes[0].body["program_changed"], true);
  EXPECT_EQ(changes[0].body["previous_program"], "/bin/a");
  EXPECT_EQ(changes[0].body["unreadable"], true);
  EXPECT_EQ(s->inv().launchItems[0].known, "/bin/a");
  // A second unreadable read equals the held item, so the loss of the program is not reported
  // again.
  EXPECT_TRUE(invOfType(f.step(*s), "launch_item_change").empty());

  // Readable again with the same program: a change, but not of the program.
  f.next.items = {litem("/L/a.plist", "/bin/a")};
  // Unreadable turns back to false, which is a change; the program is compared with known, still
  // "/bin/a", and so counts as the same.
  changes = invOfType(f.step(*s), "launch_item_change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].body.contains("program_changed"));
}

TEST(LaunchItemsTest, NoItemsGiveAnEmptyItemsList) {
  launchFixture f;
  auto s = f.make();
  auto snap = invOfType(f.step(*s), "launch_items");
  ASSERT_EQ(snap.size(), 1u);
  // The whole body is compared: items must be present as an empty array, and no pending key may
  // appear.
  EXPECT_EQ(snap[0].body, (nlohmann::json{{"event", "launch_items"}, {"items", nlohmann::json::array()}}));
  // Unchanged: the next snapshot after the inventory interval.
  int snaps = 0;
  // 144 steps of five minutes cover twelve hours, in which exactly one more snapshot falls due.
  for (int i = 0; i < 12 * 12; i++) snaps += invOfType(f.step(*s), "launch_items").size();
  EXPECT_EQ(snaps, 1);
}

TEST(LaunchItemChangesTest, UnseenItemsThatStillExistAreKeptOrDroppedButNeverRemoved) {
  // 250 saved items in a folder read only in part, all still there: 200
  // are held, the other 50 leave the list without an event.
  std::vector<launchItem> saved;
  for (int i = 0; i < 250; i++) saved.push_back(litem("/Library/LaunchAgents/i" + std::to_string(1000 + i) + ".plist", "/p"));
  launchRead r;
  r.incomplete = {"/Library/LaunchAgents"};
  r.exists = [](const std::string&) { return true; };
  // The read has no items at all. The incomplete folder together with exists decides whether a
  // missing item counts as unseen or as removed.
  auto got = launchItemChanges(saved, r);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.items.size(), 200u);

  // Gone from the disk: reported removed.
  r.exists = [](const std::string&) { return false; };
  got = launchItemChanges(saved, r);
  // The limit of 100 events per read does not show here: launchItemChanges returns all 250.
  EXPECT_EQ(got.events.size(), 250u);
  EXPECT_TRUE(got.items.empty());

  // New items under a full directory are skipped, not reported.
  r.exists = [](const std::string&) { return true; };
  // zz.plist is not in the saved list and would otherwise count as added, but the 250 unseen items
  // already fill the 200 places.
  r.items = {litem("/Library/LaunchAgents/zz.plist", "/z")};
  got = launchItemChanges(saved, r);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.items.size(), 200u);
}

// With the homes unknown, the reader still goes through /Users itself. A user agent missing below
// it was therefore looked for, while one in a home elsewhere may simply not have been visited.
TEST(LaunchItemChangesTest, UnknownHomesKeepUserAgentsOutsideUsers) {
  const launchItem outside = litem("/var/home/ann/Library/LaunchAgents/a.plist", "/a", "user_agent");
  const launchItem inside = litem("/Users/bob/Library/LaunchAgents/b.plist", "/b", "user_agent");
  launchRead r;
  r.homesUnknown = true;
  r.exists = [](const std::string&) { return true; };
  EXPECT_TRUE(r.unseen(outside));
  EXPECT_FALSE(r.unseen(inside));
  auto got = launchItemChanges({outside, inside}, r);
  // The item of bob is removed although exists says true: its folder counts as seen, so its
  // absence from the read is enough.
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].Change, "removed");
  EXPECT_EQ(got.events[0].Item.Path, inside.Path);
  EXPECT_EQ(got.items, std::vector<launchItem>{outside});

  // An absent folder hides what is below it, not a sibling of its name.
  launchRead a;
  a.absent = {"/Users/bob"};
  EXPECT_TRUE(a.unseen(inside));
  // "/Users/bob" is also a plain text prefix of "/Users/bobby", so the match has to end at a path
  // separator.
  EXPECT_FALSE(a.unseen(litem("/Users/bobby/x.plist", "/x")));
}

TEST(LaunchItemChangesTest, AnUnknownDisabledStateKeepsThePreviousOne) {
  launchItem before = litem("/L/a.plist", "/a");
  before.Disabled = true;
  before.DisabledUsers = "ann";
  launchRead r;
  r.items = {litem("/L/a.plist", "/a")};
  // The fresh item says not disabled only because nothing better was known. While its path is
  // listed here, Disabled and DisabledUsers are taken from the saved item and the two compare
  // equal.
  r.disabledUnknown = {"/L/a.plist"};
  auto got = launchItemChanges({before}, r);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.items, std::vector<launchItem>{before});
  // Now the fresh values count, and the difference in the disabled state alone makes an event.
  r.disabledUnknown.clear();
  got = launchItemChanges({before}, r);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_FALSE(got.events[0].ProgramChanged);
}

// Gives each test an empty root of its own, which is removed with everything in it afterwards.
class LaunchReaderTest : public ::testing::Test {
 protected:
  LaunchReaderTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand launch-XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself, so root may be set only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    root = tmpl;
  }
  ~LaunchReaderTest() override {
    std::error_code ec;
    // The owner's rights are restored first, as a folder without them could not be emptied. With
    // ec neither call throws, for example when a test made no such folder.
    std::filesystem::permissions(root / "Library/LaunchAgents", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root, ec);
  }
  void put(const std::string& fixture, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/macos/testdata/" + fixture, to,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::path root;
};

TEST_F(LaunchReaderTest, PropertyListsGiveStableItems) {
  put("launch_daemon.bin.plist", root / "Library/LaunchDaemons/com.example.helper.plist");
  put("launch_agent.xml.plist", root / "Library/LaunchAgents/com.example.agent.plist");
  put("launch_agent.bin.plist", root / "home/ann/Library/LaunchAgents/com.example.agent.plist");
  // A valid list under another extension, which the reader has to pass over.
  put("launch_daemon.xml.plist", root / "Library/LaunchDaemons/not-a-list.txt");
  {
    // The unnamed stream is closed at the end of the statement, so the truncated text is on disk
    // before the read.
    std::ofstream(root / "Library/LaunchDaemons/broken.plist") << "<plist><dict><key>";
  }
  std::filesystem::create_directories(root / "System/Library/LaunchAgents");
  // The name ends in .plist, so the reader tries it. An open that blocks would wait here for a
  // writer and hang the test.
  ASSERT_EQ(mkfifo((root / "System/Library/LaunchAgents/fifo.plist").c_str(), 0600), 0);

  launchFolders f;
  f.root = root.string();
  f.homes = {{"ann", (root / "home/ann").string()}};
  f.run = [](const core::Context&, const std::vector<std::string>& args) -> core::Result<std::string> {
    EXPECT_EQ(args, (std::vector<std::string>{"/bin/launchctl", "print-disabled", "system"}));
    return std::string("disabled services = {\n\t\"com.example.helper\" => disabled\n\t\"com.example.agent\" => enabled\n}\n");
  };
  auto r = readLaunchItems(core::Background(), f);
  // The helper, two agents, the broken list and the fifo; the .txt file is not counted.
  ASSERT_EQ(r.items.size(), 5u);
  EXPECT_TRUE(r.incomplete.empty());
  // System/Library/LaunchDaemons was never created: a folder that does not exist is simply empty,
  // not absent.
  EXPECT_TRUE(r.absent.empty());
  EXPECT_FALSE(r.homesUnknown);

  std::map<std::string, launchItem> by;
  // The keys leave out the temporary root, whose name differs at each run.
  for (const auto& it : r.items) by[it.Path.substr(root.string().size())] = it;
  const auto& daemon = by.at("/Library/LaunchDaemons/com.example.helper.plist");
  EXPECT_EQ(daemon.Scope, "daemon");
  EXPECT_EQ(daemon.Label, "com.example.helper");
  EXPECT_EQ(daemon.Program, "/Library/PrivilegedHelperTools/com.example.helper");
  EXPECT_EQ(daemon.known, daemon.Program);
  EXPECT_TRUE(daemon.RunAtLoad);
  EXPECT_TRUE(daemon.KeepAlive);
  EXPECT_TRUE(daemon.Disabled);  // the override
  // The digest is taken over the raw bytes of the file, so any edit of the fixture changes this
  // value.
  EXPECT_EQ(encodeSavedLaunchItems({daemon}).find("fcc999a0eeb4146f2b300ccf577dea32d73b3f8038cb26d8851a35aaeb8fa03d") !=
                std::string::npos,
            true);

  const auto& agent = by.at("/Library/LaunchAgents/com.example.agent.plist");
  EXPECT_EQ(agent.Scope, "agent");
  EXPECT_EQ(agent.Program, "/Applications/Example.app/Contents/MacOS/agent");
  EXPECT_FALSE(agent.RunAtLoad);
  EXPECT_TRUE(agent.KeepAlive);
  EXPECT_FALSE(agent.Disabled);  // the override says enabled

  const auto& user = by.at("/home/ann/Library/LaunchAgents/com.example.agent.plist");
  EXPECT_EQ(user.Scope, "user_agent");
  EXPECT_EQ(user.User, "ann");
  // The overrides apply to the four system folders only. This agent has the label that launchctl
  // lists as enabled, yet keeps the value from its own file.
  EXPECT_TRUE(user.Disabled);  // the list's own key
  EXPECT_EQ(user.Label, agent.Label);
  EXPECT_NE(user.digest, agent.digest);

  EXPECT_TRUE(by.at("/Library/LaunchDaemons/broken.plist").Unreadable);
  EXPECT_TRUE(by.at("/System/Library/LaunchAgents/fifo.plist").Unreadable);

  // The same tree reads the same.
  auto again = readLaunchItems(core::Background(), f);
  // Entries are sorted by name within each folder, so the items also come in the same order.
  EXPECT_EQ(again.items, r.items);
  ASSERT_TRUE(r.exists);
  EXPECT_TRUE(r.exists(daemon.Path));
  EXPECT_FALSE(r.exists(daemon.Path + ".gone"));
}

TEST_F(LaunchReaderTest, UnknownHomesAndUnreadableOverridesAreMarked) {
  put("launch_daemon.xml.plist", root / "Library/LaunchDaemons/com.example.helper.plist");
  put("launch_agent.xml.plist", root / "Users/bob/Library/LaunchAgents/com.example.agent.plist");
  launchFolders f;
  f.root = root.string();
  f.homesUnknown = true;
  f.run = [](const core::Context&, const std::vector<std::string>&) -> core::Result<std::string> {
    return core::Fail("exit status 1");
  };
  auto r = readLaunchItems(core::Background(), f);
  EXPECT_TRUE(r.homesUnknown);
  // System folders are read before user folders, so the daemon is item 0 and the agent of bob item
  // 1. With homes empty, bob is found only by listing Users.
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].User, "bob");
  EXPECT_EQ(r.items[1].Scope, "user_agent");
  // The failed launchctl call leaves the state of a labelled system item open; user agents never
  // depend on it.
  EXPECT_TRUE(r.disabledUnknown.contains(r.items[0].Path));
  EXPECT_FALSE(r.disabledUnknown.contains(r.items[1].Path));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
