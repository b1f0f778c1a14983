/*
 * Checks how lists of background items become change events, snapshots and saved state. Most tests
 * go through a fixture whose source returns whatever `next` holds: a step moves the clock, runs
 * one read and drains the events it sent, so a test sets `next`, steps, and looks at events, log
 * and stored value. The remaining tests call the comparing, parsing and encoding functions
 * directly, without clock or hub. The stored value lives under "macos.background_items" and is
 * checked before and after events are acknowledged.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/text/text.h"
#include "pipeline/input/macos/inventory_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::invDrain;
using testing::invHarness;
using testing::invOfType;

// Fields not set here keep their defaults, so two calls with the same arguments give equal items.
// A test that needs a difference changes just that field afterwards.
backgroundItem bitem(int64_t uid, std::string id, std::string user = "ann") {
  backgroundItem it;
  it.UID = uid;
  it.User = std::move(user);
  it.Type = "agent";
  it.Identifier = std::move(id);
  it.Enabled = true;
  it.Allowed = true;
  return it;
}

// The source lambda captures this and looks at `next` at each call, so a test can swap the answer
// between steps. The same answer is given again until `next` is replaced.
struct backgroundFixture : invHarness {
  core::Result<backgroundRead> next = backgroundRead{};
  int calls = 0;
  backgroundFixture() {
    src.backgroundItems = [this](const core::Context&) {
      calls++;
      return next;
    };
  }
  // The clock moves before the read, so the default hour makes each step due. Draining here keeps
  // the events of one step out of the result of the following one.
  std::vector<testing::invEvent> step(status& s, core::Duration d = 1h) {
    clock.Advance(d);
    read(s);
    return invDrain(*hub);
  }
};

TEST(BackgroundItemsTest, NotRootWarnsOnceAndSendsNothing) {
  testsupport::LogCapture log;
  backgroundFixture f;
  // Replaces the fixture's canned answer with the real reader. The false at the end takes the path
  // without root, and the command runner fails if called, so the expected warning also shows that
  // the reader stopped before running the command.
  f.src.backgroundItems = [](const core::Context& ctx) {
    return readBackgroundItems(ctx, [](const core::Context&, const std::vector<std::string>&)
                                   -> core::Result<std::string> { return core::Fail("must not run"); },
                               false);
  };
  auto s = f.make();
  // Five hourly reads, all refused for the same reason, must leave a single warning in the log.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(f.step(*s).empty());
  EXPECT_EQ(log.Count("macos_status: the background items are not read: quorvand does not run as root, and sfltool "
                      "dumpbtm needs it"),
            1);
  // A refused read must not be saved as an empty list: that would store {"items":[]}, and a later
  // successful read would then compare against it.
  EXPECT_EQ(f.state->stored("macos.background_items"), "<absent>");
}

TEST(BackgroundItemsTest, OtherErrorsWarnEachAttemptWithTheInterval) {
  testsupport::LogCapture log;
  backgroundFixture f;
  f.next = core::Fail("signal: killed");
  auto s = f.make();
  // Reads fall at 1h and 2h: the step to 1h30m is only half an interval after the first one and is
  // skipped. That gives two calls and two warnings, as this kind of error is logged each time.
  f.step(*s);
  f.step(*s, 30min);  // not due
  f.step(*s, 30min);
  // Pins the duration text that the expected warning below spells out literally.
  EXPECT_EQ(core::text::FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(log.Count("macos_status: the background items cannot be read; tried again in 1h0m0s. signal: killed"), 2);
  EXPECT_EQ(f.calls, 2);
}

TEST(BackgroundItemsTest, FirstReadSavedAtOnceEmptyListAndTwoUids) {
  backgroundFixture f;
  auto s = f.make();
  // An empty first list still sends a snapshot with an empty array, and it is stored without the
  // test acknowledging anything, as there is no change event to wait for.
  auto snap = invOfType(f.step(*s), "background_items");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].body, (nlohmann::json{{"event", "background_items"}, {"items", nlohmann::json::array()}}));
  EXPECT_EQ(f.state->stored("macos.background_items"), R"({"items":[]})");

  // One identifier under two users: two records, two "added".
  f.next = backgroundRead{{bitem(502, "8.com.example.agent", "bob"), bitem(501, "8.com.example.agent")}, true};
  auto ev = f.step(*s);
  auto changes = invOfType(ev, "background_item_change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].body, (nlohmann::json{{"event", "background_item_change"},
                                              {"change", "added"},
                                              {"uid", 502},
                                              {"user", "bob"},
                                              {"type", "agent"},
                                              {"identifier", "8.com.example.agent"},
                                              {"enabled", true},
                                              {"allowed", true}}));
  EXPECT_EQ(changes[0].ackID, "macos_status:background_items");
  snap = invOfType(ev, "background_items");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].body["items"][0]["uid"], 501);  // sorted by uid
  // Saving waits for both change events. After one acknowledgement the stored text is still the
  // old one; after the second it holds the current items. The snapshot is not acknowledged here,
  // so saving does not depend on it.
  const std::string before = f.state->stored("macos.background_items");
  changes[0].ack();
  EXPECT_EQ(f.state->stored("macos.background_items"), before);
  changes[1].ack();
  EXPECT_EQ(decodeSavedBackgroundItems(f.state->stored("macos.background_items")), s->inv().backgroundItems);
}

TEST(BackgroundItemsTest, IncompleteReadsKeepThenACompleteReadRemoves) {
  testsupport::LogCapture log;
  backgroundFixture f;
  f.next = backgroundRead{{bitem(501, "a"), bitem(501, "b")}, true};
  auto s = f.make();
  f.step(*s);
  // Item b is missing, but the read is marked incomplete, so its absence proves nothing: no
  // removal is sent, and the snapshot still holds both items.
  f.next = backgroundRead{{bitem(501, "a")}, false};
  auto ev = f.step(*s);
  EXPECT_TRUE(invOfType(ev, "background_item_change").empty());
  auto snap = invOfType(ev, "background_items");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].body["incomplete"], true);
  EXPECT_EQ(snap[0].body["items"].size(), 2u);
  // A second incomplete read in a row must not repeat the warning.
  f.step(*s);
  EXPECT_EQ(log.Count("macos_status: background items: sfltool listed more than 2000, or items that do not read; "
                      "the rest are read, and the items known that were not are kept"),
            1);
  // The same single item, now from a complete read, is what turns the absence of b into a removal.
  f.next = backgroundRead{{bitem(501, "a")}, true};
  auto removed = invOfType(f.step(*s), "background_item_change");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].body["change"], "removed");
  EXPECT_EQ(removed[0].body["identifier"], "b");
}

TEST(BackgroundItemsTest, AnEmptyUserKeepsThePreviousName) {
  // The arguments are the known items, the items just read and whether that read was complete. An
  // empty user in the new read is filled from the known item, so losing the name alone is not a
  // change.
  auto got = backgroundItemChanges({bitem(501, "a")}, {bitem(501, "a", "")}, true);
  EXPECT_TRUE(got.events.empty());
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0].User, "ann");
  // With a real difference as well, the one event sent must carry the kept name, not the empty
  // one.
  auto other = bitem(501, "a", "");
  other.Enabled = false;
  got = backgroundItemChanges({bitem(501, "a")}, {other}, true);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].Change, "changed");
  EXPECT_EQ(got.events[0].Item.User, "ann");
}

TEST(BackgroundItemsTest, IncompleteReadsHoldAtMostFourThousand) {
  std::vector<backgroundItem> before;
  // Counting from 10000 gives all ids the same length, so their text order matches their number
  // order.
  for (int i = 0; i < 4100; i++) before.push_back(bitem(501, "id" + std::to_string(10000 + i)));
  // An incomplete read keeps the 4100 known items and adds one, 4101 in all, and the cap cuts that
  // to 4000. The 101 items cut off are not reported as removed: the only event is the addition.
  auto got = backgroundItemChanges(before, {bitem(501, "new")}, false);
  EXPECT_EQ(got.items.size(), 4000u);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].Change, "added");
}

TEST(BackgroundItemsTest, OneHundredTwentyChangesArePaged) {
  testsupport::LogCapture log;
  backgroundFixture f;
  std::vector<backgroundItem> start;
  // The second read shares no item with this one, so it makes 20 removals and 100 additions, 120
  // changes. The first page takes the 20 removals and 80 additions and leaves 20 pending.
  for (int i = 0; i < 20; i++) start.push_back(bitem(501, "old" + std::to_string(100 + i)));
  f.next = backgroundRead{start, true};
  auto s = f.make();
  f.step(*s);
  std::vector<backgroundItem> now;
  // Three-digit suffixes make insertion order and text order agree, which lets the last check
  // compare the resulting list with this one directly.
  for (int i = 0; i < 100; i++) now.push_back(bitem(501, "new" + std::to_string(100 + i)));
  f.next = backgroundRead{now, true};
  auto ev = f.step(*s);
  auto changes = invOfType(ev, "background_item_change");
  ASSERT_EQ(changes.size(), 100u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(changes[i].body["change"], "removed");
  EXPECT_EQ(invOfType(ev, "background_items").at(0).body["pending"], 20);
  EXPECT_EQ(log.Count("macos_status: background items: 120 changed since the last read; the first 100 are sent now, "
                      "the rest at the next reads"),
            1);
  // The source still returns the same list, so these 20 events are the ones held back, not new
  // differences.
  auto rest = invOfType(f.step(*s), "background_item_change");
  EXPECT_EQ(rest.size(), 20u);
  EXPECT_EQ(s->inv().backgroundItems, now);
}

TEST(DumpBTMTest, FixtureTextParsesIntoTypedRecords) {
  // If the file cannot be opened, the text is empty and parses as a complete, empty list, so the
  // checks below fail instead of passing by accident.
  std::ifstream in(std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/macos/testdata/dumpbtm.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  // The lookup knows only uid 501, which is why the record with uid -2 ends up with an empty user.
  auto r = parseDumpBTM(ss.str(), [](int64_t uid) { return uid == 501 ? std::string("ann") : std::string(); });
  EXPECT_FALSE(r.complete);  // the record without an identifier
  ASSERT_EQ(r.items.size(), 4u);
  const auto& d = r.items[0];
  EXPECT_EQ(d.UID, -2);
  EXPECT_EQ(d.User, "");
  EXPECT_EQ(d.Type, "daemon");
  EXPECT_TRUE(d.Legacy);
  EXPECT_EQ(d.Name, "com.example.vmnetd");
  EXPECT_EQ(d.Developer, "Example Inc");
  EXPECT_EQ(d.TeamID, "ABCDE12345");
  EXPECT_EQ(d.Identifier, "16.com.example.vmnetd");
  EXPECT_EQ(d.URL, "file:///Library/LaunchDaemons/com.example.vmnetd.plist");
  EXPECT_EQ(d.Program, "/Library/PrivilegedHelperTools/com.example.vmnetd");
  EXPECT_EQ(d.Parent, "2.com.example.app");
  EXPECT_TRUE(d.Enabled);
  EXPECT_TRUE(d.Allowed);
  const auto& app = r.items[1];
  EXPECT_EQ(app.UID, 501);
  EXPECT_EQ(app.User, "ann");
  EXPECT_EQ(app.Type, "app");
  EXPECT_FALSE(app.Legacy);
  EXPECT_FALSE(app.Enabled);  // "disabled" is not "enabled"
  EXPECT_FALSE(app.Allowed);
  EXPECT_EQ(r.items[2].Type, "login_item");
  EXPECT_EQ(r.items[3].Type, "type_32");

  // Empty text counts as a complete read of nothing, not as a failed one.
  EXPECT_TRUE(parseDumpBTM("", nullptr).complete);
  EXPECT_TRUE(parseDumpBTM("", nullptr).items.empty());
}

TEST(DumpBTMTest, AtMostTwoThousandRecordsAreRead) {
  std::string text = "Records for UID 0 : X\n";
  // Ids run from id0 to id2000, one record past the limit. The extra record is dropped and the
  // result marked incomplete, so the caller does not take the missing item for a removed one.
  for (int i = 0; i < 2001; i++) text += " #" + std::to_string(i + 1) + ":\n Identifier: id" + std::to_string(i) + "\n";
  auto r = parseDumpBTM(text, nullptr);
  EXPECT_EQ(r.items.size(), 2000u);
  EXPECT_FALSE(r.complete);
}

TEST(SavedBackgroundItemsTest, RoundTripAndBadValues) {
  auto a = bitem(501, "x");
  a.Legacy = true;
  a.Parent = "p";
  EXPECT_EQ(decodeSavedBackgroundItems(encodeSavedBackgroundItems({a})), std::vector<backgroundItem>{a});
  // None of these may decode as an empty list, which is saved as {"items":[]}: they cover no text,
  // a missing list, a null list and a uid of the wrong type.
  for (std::string_view bad : {"", "{}", R"({"items":null})", R"({"items":[{"uid":"1"}]})"}) {
    EXPECT_FALSE(decodeSavedBackgroundItems(bad)) << bad;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
