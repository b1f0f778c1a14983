/*
 * Checks the account and interface inventories in two layers. The pure functions (account
 * comparison, the stored form, the dscl parser) get literal input, while the later tests drive a
 * whole status input over settable readers, a fake clock and a store that can fail. In those,
 * make() already spends the first read on starting the input, so a test calls read() once more
 * before it looks for events. It then drains the hub, advances the clock past the reading's
 * interval, changes the reader's answer and reads again. Events carry their own acknowledgement,
 * and the tests call it by hand to see when the store is written.
 */
#include "pipeline/input/macos/inventory.h"

#include <gtest/gtest.h>

#include "pipeline/input/macos/inventory_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::invAckAll;
using testing::invDrain;
using testing::invHarness;
using testing::invOfType;

// Both readers return whatever the test last assigned to accounts or interfaces, so an answer can
// be changed after make(). They capture this, so the fixture must stay in place and outlive the
// status made from it.
struct accountsFixture : invHarness {
  core::Result<std::vector<localAccount>> accounts = std::vector<localAccount>{};
  int accountsCalls = 0;
  core::Result<std::vector<netInterface>> interfaces = std::vector<netInterface>{};
  int interfacesCalls = 0;

  accountsFixture() {
    src.accounts = [this](const core::Context&) {
      accountsCalls++;
      return accounts;
    };
    src.interfaces = [this] {
      interfacesCalls++;
      return interfaces;
    };
  }
};

// One administrator and one ordinary account, so that a right can be both revoked and granted
// starting from the same list.
const std::vector<localAccount> kAccounts{{"alice", 501, true}, {"bob", 502, false}};

TEST(AccountChangesTest, NamesIdentifyAccounts) {
  struct tc {
    std::string name;
    std::vector<localAccount> before, after;
    std::vector<accountChangeEvent> want;
  };
  // An event for an account that still exists carries the new values: "granted" also moves bob
  // from 502 to 510, and 510 is expected. A deletion carries the old ones. A rename has no event
  // of its own and comes out as created, then deleted.
  const std::vector<tc> cases{
      {"unchanged", kAccounts, kAccounts, {}},
      {"reordered", kAccounts, {kAccounts[1], kAccounts[0]}, {}},
      {"uid alone", kAccounts, {{"alice", 600, true}, kAccounts[1]}, {}},
      {"created", kAccounts, {kAccounts[0], kAccounts[1], {"carol", 503, false}}, {{"created", "carol", 503, false}}},
      {"deleted", kAccounts, {kAccounts[1]}, {{"deleted", "alice", 501, true}}},
      {"granted", kAccounts, {kAccounts[0], {"bob", 510, true}}, {{"admin_granted", "bob", 510, true}}},
      {"revoked", kAccounts, {{"alice", 501, false}, kAccounts[1]}, {{"admin_revoked", "alice", 501, false}}},
      {"renamed", kAccounts, {{"alicia", 501, true}, kAccounts[1]},
       {{"created", "alicia", 501, true}, {"deleted", "alice", 501, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(accountChanges(c.before, c.after), c.want) << c.name;
}

TEST(SavedAccountsTest, RoundTripsAndRefusesWhatIsNotAList) {
  EXPECT_EQ(encodeSavedAccounts({}), R"({"accounts":[]})");
  EXPECT_EQ(decodeSavedAccounts(encodeSavedAccounts(kAccounts)), kAccounts);
  // One bad entry refuses the whole list: an entry without a name and a uid given as text both
  // fail, as do a null list and a missing one.
  for (std::string_view bad : {"", "{}", R"({"accounts":null})", R"({"accounts":[{"uid":1}]})", "[1]",
                               R"({"accounts":[{"name":"a","uid":"x"}]})"}) {
    EXPECT_FALSE(decodeSavedAccounts(bad)) << bad;
  }
}

TEST(DsclTest, ErrorLinesAreErrorsNotAccounts) {
  for (std::string_view line : {"<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)",
                                "list: DS error: -14009 (eDSUnknownNodeName)"}) {
    EXPECT_TRUE(dsclStatusLine(line)) << line;
    // The good line ahead of the error must not survive as a one-account list, because the
    // accounts it lacks would then look deleted.
    EXPECT_FALSE(parseDsclAccounts(std::string("alice 501\n") + std::string(line) + "\n", ""));
    EXPECT_FALSE(parseDsclAccounts("alice 501\n", line));
  }
  // Near misses of the two error forms. A single space before the tag, or "Warning" in place of
  // "Error", is enough for a line not to count as an error.
  for (std::string_view line : {"alice 501", "DS Error: 1", "List: DS Error: 1", " <dscl_cmd> DS Error: x",
                                "<dscl_cmd> DS Warning: x"}) {
    EXPECT_FALSE(dsclStatusLine(line)) << line;
  }
  // Covers the line rules together: the underscore name is dropped, a tab separates as well as a
  // space, uid 0 is a valid id, and "broken x" is skipped without failing the read because its id
  // is no number.
  auto got = parseDsclAccounts("_spotlight 89\nalice 501\nbob\t502\nroot 0\nbroken x\n",
                               "GroupMembership: root alice\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<localAccount>{{"alice", 501, true}, {"bob", 502, false}, {"root", 0, true}}));
}

TEST(DsclTest, TheReaderQueriesTheUsersAndTheAdminGroup) {
  std::vector<std::vector<std::string>> calls;
  // Answers by the third argument, as the command line is the program, the node and then the verb;
  // whatever is not a -list gets the group membership.
  commandRunner run = [&](const core::Context&, const std::vector<std::string>& args) -> core::Result<std::string> {
    calls.push_back(args);
    if (args[2] == "-list") return std::string("alice 501\n");
    return std::string("GroupMembership: alice\n");
  };
  auto got = readAccounts(core::Background(), run);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<localAccount>{{"alice", 501, true}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "/usr/bin/dscl");
}

// With an empty store there is nothing to compare with, so no account is called created. The list
// is stored without an acknowledgement, since no change event is waiting for one.
TEST(AccountsTest, NothingStoredSavesAtOnceAndSendsTheListWithoutChanges) {
  accountsFixture f;
  f.accounts = kAccounts;
  auto s = f.make();
  f.read(*s);
  auto ev = invDrain(*f.hub);
  EXPECT_TRUE(invOfType(ev, "account_change").empty());
  auto lists = invOfType(ev, "local_accounts");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].body["accounts"][0], (nlohmann::json{{"name", "alice"}, {"uid", 501}, {"admin", true}}));
  EXPECT_EQ(f.state->stored("macos.accounts"), encodeSavedAccounts(kAccounts));
}

TEST(AccountsTest, ChangesAreReportedAcknowledgedAndSavedOnlyAfterTheLastAck) {
  accountsFixture f;
  f.accounts = kAccounts;
  auto s = f.make();
  f.read(*s);
  invDrain(*f.hub);

  // Reordered: the list again, no change.
  f.clock.Advance(1h);
  f.accounts = std::vector<localAccount>{kAccounts[1], kAccounts[0]};
  f.read(*s);
  auto ev = invDrain(*f.hub);
  EXPECT_TRUE(invOfType(ev, "account_change").empty());
  EXPECT_EQ(invOfType(ev, "local_accounts").size(), 1u);

  // A uid alone: no change event, the store is not rewritten for it.
  const int saves = f.state->saves;
  f.clock.Advance(1h);
  f.accounts = std::vector<localAccount>{{"bob", 502, false}, {"alice", 777, true}};
  f.read(*s);
  ev = invDrain(*f.hub);
  EXPECT_TRUE(invOfType(ev, "account_change").empty());
  EXPECT_EQ(f.state->saves, saves);

  // A new administrator and a renamed account.
  f.clock.Advance(1h);
  // Renaming bob to robert gives two events and carol gives one. Creations come first in list
  // order and deletions last, which the indexes below rely on.
  f.accounts = std::vector<localAccount>{{"robert", 502, false}, {"alice", 777, true}, {"carol", 503, true}};
  f.read(*s);
  ev = invDrain(*f.hub);
  auto changes = invOfType(ev, "account_change");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].body, (nlohmann::json{{"event", "account_change"}, {"change", "created"}, {"user", "robert"},
                                             {"uid", 502}, {"admin", false}}));
  EXPECT_EQ(changes[1].body["change"], "created");
  EXPECT_EQ(changes[1].body["admin"], true);
  EXPECT_EQ(changes[2].body["change"], "deleted");
  EXPECT_EQ(changes[2].body["user"], "bob");
  for (const auto& c : changes) EXPECT_EQ(c.ackID, "macos_status:accounts");
  // Two of the three acknowledgements must leave these bytes as they are: if the agent stopped at
  // that point, the stored list would still be the old one and no change would be lost.
  const std::string before = f.state->stored("macos.accounts");
  changes[0].ack();
  changes[1].ack();
  EXPECT_EQ(f.state->stored("macos.accounts"), before);
  changes[2].ack();
  // The saved list is the full current one, so alice's uid of 777, which was not worth a save by
  // itself, reaches the store here.
  EXPECT_EQ(f.state->stored("macos.accounts"), encodeSavedAccounts(*f.accounts));
}

// The first status is destroyed at the end of the inner block, so only the store carries the old
// list over to the second one.
TEST(AccountsTest, ChangesWhileStoppedAreReportedAfterARestart) {
  accountsFixture f;
  f.accounts = kAccounts;
  {
    auto s = f.make();
    f.read(*s);
    invDrain(*f.hub);
  }
  f.clock.Advance(1h);
  f.accounts = std::vector<localAccount>{kAccounts[0], {"bob", 502, true}};
  auto s = f.make();
  f.read(*s);
  auto changes = invOfType(invDrain(*f.hub), "account_change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].body["change"], "admin_granted");
  EXPECT_EQ(changes[0].body["admin"], true);
  EXPECT_EQ(f.state->stored("macos.accounts"), encodeSavedAccounts(kAccounts));
  changes[0].ack();
  EXPECT_EQ(f.state->stored("macos.accounts"), encodeSavedAccounts(*f.accounts));
}

TEST(AccountsTest, AnUndecodableStoreIsTakenAsNothingStored) {
  testsupport::LogCapture log;
  accountsFixture f;
  // This is well-formed JSON whose list is null, so it passes the parser and is refused by the
  // decoder. The first read then replaces it at once.
  ASSERT_TRUE(f.state->SaveBytes(core::Background(), "macos.accounts", R"({"accounts":null})"));
  f.accounts = kAccounts;
  auto s = f.make();
  f.read(*s);
  EXPECT_TRUE(invOfType(invDrain(*f.hub), "account_change").empty());
  EXPECT_EQ(log.Count("macos_status: the saved local accounts cannot be decoded; this run's first read is taken as it is"), 1);
  EXPECT_EQ(f.state->stored("macos.accounts"), encodeSavedAccounts(kAccounts));
}

// While the store cannot be loaded, reads are compared with the previous read in memory. The
// events then have neither an id nor an acknowledgement, and nothing is written, so the stored
// list cannot be replaced unseen.
TEST(AccountsTest, AnUnreadableStoreGivesUnacknowledgedEventsAgainstThePreviousRead) {
  testsupport::LogCapture log;
  accountsFixture f;
  f.state->failReads = true;
  f.accounts = kAccounts;
  auto s = f.make();
  f.read(*s);
  auto ev = invDrain(*f.hub);
  EXPECT_TRUE(invOfType(ev, "account_change").empty());
  EXPECT_EQ(invOfType(ev, "local_accounts").size(), 1u);

  f.clock.Advance(1h);
  // The first read had nothing before it and reported no change; this second one can be compared,
  // and bob is missing.
  f.accounts = std::vector<localAccount>{kAccounts[0]};
  f.read(*s);
  auto changes = invOfType(invDrain(*f.hub), "account_change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].body["change"], "deleted");
  EXPECT_TRUE(changes[0].ackID.empty());
  EXPECT_FALSE(changes[0].ack);
  EXPECT_EQ(f.state->stored("macos.accounts"), "<absent>");

  // The store is back: the next reading compares with nothing stored and
  // saves.
  f.state->failReads = false;
  f.clock.Advance(1h);
  f.read(*s);
  EXPECT_TRUE(invOfType(invDrain(*f.hub), "account_change").empty());
  EXPECT_EQ(f.state->stored("macos.accounts"), encodeSavedAccounts(*f.accounts));
}

TEST(AccountsTest, AnUnchangedListIsReadHourlyAndSentAboutEveryTwelveHours) {
  accountsFixture f;
  f.accounts = kAccounts;
  f.interfaces = std::vector<netInterface>{{"en0", "aa:bb", {"10.0.0.2"}, {}}};
  auto s = f.make();
  int lists = 0, ifaces = 0;
  // The 150 reads fall at 0 to 1490 minutes, the last at 24 h 50 min. The hourly account read is
  // therefore due 25 times, at 0 h to 24 h, while the interfaces have no interval of their own and
  // are read each time.
  for (int i = 0; i < 25 * 6; i++) {  // a read every 10 minutes for 25 hours
    f.read(*s);
    auto ev = invDrain(*f.hub);
    lists += invOfType(ev, "local_accounts").size();
    ifaces += invOfType(ev, "interfaces").size();
    f.clock.Advance(10min);
  }
  EXPECT_EQ(f.accountsCalls, 25);
  EXPECT_EQ(lists, 3);  // at 0, 12 h and 24 h
  EXPECT_EQ(ifaces, 3);
  EXPECT_EQ(f.interfacesCalls, 150);
}

TEST(InterfacesTest, AnErrorSendsNothingNewAtTheNextSuccessUnlessTheListChanged) {
  testsupport::LogCapture log;
  accountsFixture f;
  // With accounts off, only interface events can reach the hub, which lets the check after the
  // failure demand an empty hub.
  f.o.Accounts = false;
  // The second interface has no hardware address and no IP addresses, to show that empty members
  // are left out of its JSON object.
  const std::vector<netInterface> list{{"en0", "aa:bb:cc:dd:ee:ff", {"10.0.0.2"}, {"fe80::1"}}, {"lo0", "", {}, {}}};
  f.interfaces = list;
  auto s = f.make();
  f.read(*s);
  auto sent = invOfType(invDrain(*f.hub), "interfaces");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["interfaces"][1], (nlohmann::json{{"name", "lo0"}}));
  EXPECT_EQ(sent[0].body["interfaces"][0]["ipv6"], nlohmann::json::array({"fe80::1"}));

  // A failed read must not clear the last good list; otherwise the same list would look new one
  // minute later and be sent again.
  f.interfaces = core::Fail("sysctl failed");
  f.clock.Advance(1min);
  f.read(*s);
  EXPECT_EQ(log.Count("macos_status: the network interfaces cannot be read. sysctl failed"), 1);
  f.interfaces = list;
  f.clock.Advance(1min);
  f.read(*s);
  EXPECT_TRUE(invDrain(*f.hub).empty());

  // One address more at one position is a change.
  auto changed = list;
  // The changed list is expected one minute after the last read, far inside the 12 hour interval,
  // so a difference is sent without waiting for it.
  changed[0].IPv4.push_back("10.0.0.3");
  f.interfaces = changed;
  f.clock.Advance(1min);
  f.read(*s);
  EXPECT_EQ(invOfType(invDrain(*f.hub), "interfaces").size(), 1u);

  // No interfaces at all is written as [].
  f.interfaces = std::vector<netInterface>{};
  f.clock.Advance(1min);
  f.read(*s);
  auto empty = invOfType(invDrain(*f.hub), "interfaces");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].body["interfaces"], nlohmann::json::array());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
