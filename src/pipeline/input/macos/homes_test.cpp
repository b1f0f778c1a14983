/*
 * Checks the homes read, link resolution, name and path comparison, and the file views against
 * real folders, links and pipes in a temporary tree. A typical test fills a tempTree, takes a
 * source over it with given accounts and mount points, reads it, and looks at the homes, the
 * merged folders or the answer of missed. The view tests carry on from there: a home found by the
 * read is opened through hostFilesOf, sometimes after the tree has been changed behind it. Account
 * homes and the path of a home are host paths without the temporary root, while resolved
 * directories, absolute link targets and mount points carry it, hence the calls to at.
 */
#include "pipeline/input/macos/homes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "core/syserr.h"
#include "pipeline/input/macos/homes_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::tempTree;

// Keeps the order of the homes, so comparing the result with a list checks the sorting as well as
// the content.
std::vector<std::string> pathsOf(const std::vector<userHome>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.path);
  return out;
}

// The pointer leads into r.homes, so r must outlive it and its homes must not change meanwhile;
// null means that no home has exactly this path.
const userHome* find(const homesRead& r, const std::string& path) {
  for (const auto& h : r.homes) {
    if (h.path == path) return &h;
  }
  return nullptr;
}

TEST(HomesTest, SharedIsNeverAHomeAndPlainEntriesAreSortedHomes) {
  tempTree t;
  // Created out of order, so that the sorted result does not simply repeat the order of creation.
  t.dir("/Users/zoe");
  t.dir("/Users/Shared");
  t.dir("/Users/ann");
  t.file("/Users/notes.txt");
  auto r = t.source().read(core::Background());
  EXPECT_EQ(pathsOf(r.homes), (std::vector<std::string>{"/Users/ann", "/Users/zoe"}));
  EXPECT_FALSE(r.usersCut);
  EXPECT_FALSE(r.outsideUnknown);
  EXPECT_EQ(r.homes[0].dir, t.at("/Users/ann"));
  EXPECT_EQ(r.homes[0].entry, usersEntry::plainEntry);
  ASSERT_TRUE(r.homes[0].info.has_value());
}

// The link at /Users/alice leads to the entry of the same name in the data volume's users folder,
// which makes it a linkEntry and not an alias. The account's home resolves to that same directory,
// so its uid joins the existing home instead of adding a second one.
TEST(HomesTest, ALinkToTheDataVolumeTwinAndTheAccountOfThatHomeAreOneFolder) {
  tempTree t;
  t.dir("/System/Volumes/Data/Users/alice");
  t.link(t.at("/System/Volumes/Data/Users/alice"), "/Users/alice");
  auto r = t.source({{"alice", 501, "/Users/alice"}}).read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  EXPECT_EQ(r.homes[0].path, "/Users/alice");
  EXPECT_EQ(r.homes[0].entry, usersEntry::linkEntry);
  EXPECT_EQ(r.homes[0].dir, t.at("/System/Volumes/Data/Users/alice"));
  ASSERT_EQ(r.homes[0].accounts.size(), 1u);
  EXPECT_EQ(r.homes[0].uids(), std::vector<int64_t>{501});
  auto f = r.folders();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].path, "/Users/alice");
}

TEST(HomesTest, TheHomeOfAnAccountOutranksAPlainEntryOfTheSameFolder) {
  // /Users/adam is the folder; /Users/zoe leads to it through the data
  // volume's zoe, a link of its own name (linkEntry).
  struct tc {
    std::string name;
    std::vector<homeAccount> accounts;
    // The path of the one home that folders() must leave.
    std::string kept;
  };
  for (const auto& c : std::vector<tc>{
           {"account of the link", {{"zoe", 502, "/Users/zoe"}}, "/Users/zoe"},
           {"no account", {}, "/Users/adam"},
           {"account of the plain one", {{"adam", 503, "/Users/adam/"}}, "/Users/adam"},
       }) {
    SCOPED_TRACE(c.name);
    tempTree t;
    // Both entries end at this directory: /Users/zoe leads to the data volume's zoe, and that
    // leads on to /Users/adam.
    t.dir("/Users/adam");
    t.link(t.at("/Users/adam"), "/System/Volumes/Data/Users/zoe");
    t.link(t.at("/System/Volumes/Data/Users/zoe"), "/Users/zoe");
    auto r = t.source(c.accounts).read(core::Background());
    // The read itself keeps both users-folder entries although they are one folder; only folders()
    // reduces them to one.
    ASSERT_EQ(r.homes.size(), 2u);
    auto f = r.folders();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].path, c.kept);
  }
}

// abe and bob are the same folder. The plain entry outranks the alias, so folders() drops abe and
// puts bob where abe stood, ahead of carl.
TEST(HomesTest, AnAliasOfAPlainEntryKeepsThePlainOneInTheAliasPlace) {
  tempTree t;
  t.dir("/Users/bob");
  t.dir("/Users/carl");
  t.link("bob", "/Users/abe");  // relative, to another entry: an alias
  auto r = t.source().read(core::Background());
  ASSERT_EQ(pathsOf(r.homes), (std::vector<std::string>{"/Users/abe", "/Users/bob", "/Users/carl"}));
  EXPECT_EQ(r.homes[0].entry, usersEntry::aliasEntry);
  EXPECT_EQ(pathsOf(r.folders()), (std::vector<std::string>{"/Users/bob", "/Users/carl"}));
}

TEST(HomesTest, UsersEntryKinds) {
  tempTree t;
  t.dir("/Users/ann");
  t.dir("/elsewhere/x");
  t.link(t.at("/elsewhere/x"), "/Users/out");
  t.link(t.at("/USERS/ann"), "/Users/Ann2");  // parent spelled in other case: still the users folder
  // Differs from ann3 by more than case, so this link counts as leading to another entry.
  t.link("ANN", "/Users/ann3");
  t.link("ann3", "/Users/ANN3");
  const std::string users = t.at("/Users"), twin = t.at("/System/Volumes/Data/Users");
  EXPECT_EQ(usersEntryOf(users, twin, "ann", DT_DIR), usersEntry::plainEntry);
  EXPECT_EQ(usersEntryOf(users, twin, "out", DT_LNK), usersEntry::linkEntry);
  EXPECT_EQ(usersEntryOf(users, twin, "Ann2", DT_LNK), usersEntry::aliasEntry);
  // A directory listing may give no type for an entry; the link must be recognised all the same.
  EXPECT_EQ(usersEntryOf(users, twin, "ann3", DT_UNKNOWN), usersEntry::aliasEntry);
  EXPECT_EQ(usersEntryOf(users, twin, "ANN3", DT_LNK), usersEntry::linkEntry);  // its own name, other case
  EXPECT_EQ(usersEntryOf(users, twin, "gone", DT_LNK), usersEntry::linkEntry);  // unreadable link
}

TEST(HomesTest, AnAccountHomeReachedThroughALinkMergesIntoTheExistingHome) {
  tempTree t;
  t.dir("/Users/carol");
  t.link(t.at("/Users/carol"), "/home/carol");
  // The first account reaches the folder through a link outside the users folder, the second names
  // it directly. Both end up on the one home found under /Users, their uids in account order.
  auto r = t.source({{"carol", 504, "/home/carol"}, {"carol2", 505, "/Users/carol"}}).read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  EXPECT_EQ(r.homes[0].path, "/Users/carol");
  EXPECT_EQ(r.homes[0].uids(), (std::vector<int64_t>{504, 505}));
  EXPECT_EQ(r.accounts.size(), 2u);
}

TEST(HomesTest, AnAccountHomeOnANetworkMountIsUnreadNotAbsentAndMayBeMissed) {
  tempTree t;
  t.dir("/net/dave");
  t.dir("/Users/ann");
  // The mount point carries the temporary root because resolved paths are what it is compared
  // with. The local "/" contains every path too, but one containing mount that is not local is
  // enough to refuse.
  auto r = t.source({{"dave", 506, "/net/dave"}, {"ann", 507, "/Users/ann"}}, {{t.at("/net"), false}, {"/", true}})
               .read(core::Background());
  const userHome* d = find(r, "/net/dave");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->unread);
  // The folder exists but may not be entered. Calling it absent would let a caller take the items
  // in it for removed.
  EXPECT_FALSE(d->absent);
  EXPECT_FALSE(d->info.has_value());
  EXPECT_EQ(d->dir, t.at("/net/dave"));
  EXPECT_TRUE(r.outsideUnknown);
  EXPECT_FALSE(r.usersCut);
  // The owner 506 has a home that was not read, so an item of that owner outside the users folder
  // may have been overlooked. Without uids any owner could be meant, and the answer is the same.
  EXPECT_TRUE(r.missed("/net/dave/Library/x.ips", {506}));
  EXPECT_TRUE(r.missed("/net/dave/Library/x.ips", {}));
  EXPECT_FALSE(r.missed("/opt/x", {507}));  // ann's home was read
  EXPECT_FALSE(r.missed("/Users/ann/x", {506}));  // the users folder was read in full
  // Nothing below the mount is opened through a home view.
  hostFiles files = hostFilesOf(t.source());
  // A copy of a readable home is pointed into the mount. The source of these files has no mount
  // points, so the refusal has to come from the mount table kept in r.
  userHome fake = *find(r, "/Users/ann");
  fake.dir = t.at("/net/dave");
  // Without a status there is no device and inode to compare, which leaves the mount rule as the
  // reason for the failure.
  fake.info.reset();
  auto v = files.home(r, fake);
  ASSERT_NE(v, nullptr);
  auto f = v->open(".");
  ASSERT_FALSE(f);
  EXPECT_TRUE(core::Is(f.error(), errRemoteHome));
  EXPECT_EQ(files.home(r, *d), nullptr);
}

TEST(HomesTest, AMissingHomeIsUnreadAndAbsent) {
  tempTree t;
  t.dir("/home");
  // The second account's home is not an absolute path and yields no home at all, not even an
  // unread one.
  auto r = t.source({{"eve", 508, "/home/eve"}, {"rel", 509, "home/rel"}}).read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  EXPECT_EQ(r.homes[0].path, "/home/eve");
  EXPECT_TRUE(r.homes[0].unread);
  EXPECT_TRUE(r.homes[0].absent);
  EXPECT_FALSE(r.outsideUnknown);
  // An absent home hides nothing: what was once recorded below it is really gone, so the read did
  // not miss it.
  EXPECT_FALSE(r.missed("/home/eve/x", {508}));
}

TEST(HomesTest, HomesThroughAFileOrAtTheRootAreLeftOut) {
  tempTree t;
  t.file("/home/file");
  t.dir("/Users");
  // One home passes through a regular file, one is a regular file and one is the root itself. None
  // of them can be a home folder, so they are dropped and not listed as unread.
  auto r = t.source({{"f", 1, "/home/file/sub"}, {"g", 2, "/home/file"}, {"r", 3, "/"}}).read(core::Background());
  EXPECT_TRUE(r.homes.empty()) << pathsOf(r.homes).size();
}

TEST(HomesTest, ChainsOfLinks) {
  tempTree t;
  t.dir("/target");
  // l0 -> l1 -> ... -> l32 -> target: l0 to l32 are 33 links.
  for (int i = 0; i < 33; i++) {
    // The targets are relative, so each is looked up in the folder that holds the link; for i = 32
    // the chain ends at the real folder.
    const std::string next = i == 32 ? "target" : "l" + std::to_string(i + 1);
    t.link(next, "/l" + std::to_string(i));
  }
  auto local = [](std::string_view) { return true; };
  // Starting at l1 follows l1 to l32, exactly the 32 links allowed; starting at l0 needs one more
  // and fails.
  auto ok = resolveLocal(t.at("/l1"), local);  // 32 links
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->path, t.at("/target"));
  // The added components come after the one that fails, so they stay untried and the error must be
  // marked partial.
  auto bad = resolveLocal(t.at("/l0") + "/sub/..", local);
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::ErrnoOf(bad.error()), ELOOP);
  const auto* u = core::As<unresolvedPath>(bad.error());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->partial);

  auto r = t.source({{"loop", 510, "/l0"}}).read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  EXPECT_TRUE(r.homes[0].unread);
  // A chain that is too long says nothing about whether the folder exists, so the home is unread
  // but not absent.
  EXPECT_FALSE(r.homes[0].absent);

  auto rel = resolveLocal("relative/path", local);
  ASSERT_FALSE(rel);
  // A relative path is rejected as an argument, not reported as a path that could not be resolved.
  EXPECT_EQ(rel.error().Message(), "resolve relative/path: invalid argument");
  auto dots = resolveLocal(t.at("/target") + "/../target/./", local);
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->path, t.at("/target"));
}

TEST(HomesTest, MountPointsMatchInOtherCaseAndThroughTheDataVolume) {
  mountTable m{{{"/Volumes/NET", false}, {"/", true}, {"/Volumes/Local", true}}};
  EXPECT_FALSE(m.local("/Volumes/net/home/x"));
  EXPECT_FALSE(m.local("/volumes/Net"));
  // The data-volume prefix is dropped to give /Volumes/net/x, which lies below the mount point
  // /Volumes/NET.
  EXPECT_FALSE(m.local("/System/Volumes/Data/Volumes/net/x"));
  // Whole components are compared, so network does not match NET although the text begins alike.
  EXPECT_TRUE(m.local("/Volumes/network"));
  EXPECT_TRUE(m.local("/Volumes/Local/x"));
  EXPECT_TRUE(mountTable{}.local("/anything"));
  // The same rule the other way round: here the mount point has the data-volume prefix and the
  // path does not.
  mountTable twin{{{"/System/Volumes/Data/Users/remote", false}}};
  EXPECT_FALSE(twin.local("/Users/remote/x"));
  EXPECT_TRUE(twin.local("/Users/other"));

  tempTree t;
  t.dir("/net/frank");
  // The mount is recorded as NET while the folder is net; the read must still refuse the home.
  auto r = t.source({{"frank", 511, "/net/frank"}}, {{t.at("/NET"), false}}).read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  EXPECT_TRUE(r.homes[0].unread);
  EXPECT_TRUE(r.outsideUnknown);
}

TEST(HomesTest, TheSameMountTableWarningIsWarnedOnceThenLoggedAtDebug) {
  // Captured down to DEBUG, because the repeated message is expected at that level.
  testsupport::LogCapture log("quorvand/pipeline/input/macos", "debug");
  tempTree t;
  auto s = t.source();
  s.mounts = []() -> core::Result<mountTable> { return core::Fail("unsupported operation"); };
  const std::string msg = "macos: the mount table cannot be read; no home is read. unsupported operation";
  auto r = s.read(core::Background());
  EXPECT_TRUE(r.mountsUnread);
  EXPECT_TRUE(r.usersCut);
  EXPECT_TRUE(r.outsideUnknown);
  EXPECT_FALSE(r.local("/x"));
  EXPECT_EQ(log.Count("WARN", msg), 1);
  // s keeps its homesWarned between reads, so this second read knows the message already.
  s.read(core::Background());
  EXPECT_EQ(log.Count("WARN", msg), 1);
  EXPECT_EQ(log.Count("DEBUG", msg), 1);
  // Gone for one read, it is fresh again.
  s.mounts = []() -> core::Result<mountTable> { return mountTable{}; };
  // A read without the problem replaces the remembered messages with its own, so the next failure
  // counts as new and is warned about again.
  s.read(core::Background());
  s.mounts = []() -> core::Result<mountTable> { return core::Fail("unsupported operation"); };
  s.read(core::Background());
  EXPECT_EQ(log.Count("WARN", msg), 2);
}

// Holds only on a platform other than macOS, where hostHomes has no account reader and its mount
// reader fails.
TEST(HomesTest, TheHostSourceHereHasNoAccountsAndNoMountTable) {
  testsupport::LogCapture log;
  auto r = hostHomes().read(core::Background());
  EXPECT_TRUE(r.homes.empty());
  EXPECT_TRUE(r.mountsUnread);
  EXPECT_TRUE(r.usersCut);
  // This source has no warning memory, so every message is fresh and the count does not depend on
  // earlier reads.
  EXPECT_EQ(log.Count("WARN", "macos: the mount table cannot be read; no home is read. unsupported operation"), 1);
}

TEST(HomesTest, MoreThanAThousandAccounts) {
  testsupport::LogCapture log;
  tempTree t;
  std::vector<homeAccount> accounts;
  for (int i = 0; i < 1001; i++) {
    const std::string name = "u" + std::to_string(i);
    t.dir("/home/" + name);
    // Names run from u0 to u1000 and uids from 1000 to 2000; the last account, u1000 with uid
    // 2000, is the one beyond the limit of 1000.
    accounts.push_back({name, 1000 + i, "/home/" + name});
  }
  auto r = t.source(accounts).read(core::Background());
  EXPECT_EQ(log.Count("WARN", "macos: 1001 user accounts; the homes of the first 1000 are read"), 1);
  EXPECT_EQ(r.accounts.size(), 1000u);
  EXPECT_EQ(r.homes.size(), 1000u);
  EXPECT_TRUE(r.accountsIncomplete);
  EXPECT_TRUE(r.outsideUnknown);
  EXPECT_EQ(find(r, "/home/u1000"), nullptr);
  // Uid 2000 is not among the accounts that were kept, so its home may have been missed. Uid 1999
  // belongs to u999, whose home was read.
  EXPECT_TRUE(r.missed("/home/u1000/Applications/X.app", {2000}));
  EXPECT_FALSE(r.missed("/home/u999/Applications/X.app", {1999}));
}

TEST(HomesTest, AnAccountReaderErrorKeepsItsAccounts) {
  testsupport::LogCapture log;
  tempTree t;
  t.dir("/home/gus");
  auto s = t.source();
  s.accounts = [](const core::Context& ctx) {
    // The background context has no deadline, so the read must set one before it calls the account
    // reader.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return accountList{{{"gus", 512, "/home/gus"}}, core::Error("dscl failed")};
  };
  auto r = s.read(core::Background());
  EXPECT_EQ(r.homes.size(), 1u);
  EXPECT_TRUE(r.accountsIncomplete);
  EXPECT_EQ(log.Count("WARN", "macos: the user accounts cannot be read; the homes outside /Users are not read. dscl failed"),
            1);
}

TEST(HomesTest, AccountsEveryKeepsTheLastResult) {
  core::FakeClock clock;
  tempTree t;
  // Shared, because the reader is copied along with the source and every copy must count in the
  // same place.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto s = t.source();
  s.accounts = [calls](const core::Context&) {
    (*calls)++;
    return accountList{{}, core::Error("x")};
  };
  auto cached = s.accountsEvery(300s, &clock);
  cached.read(core::Background());
  clock.Advance(299s);
  auto r = cached.read(core::Background());
  // After 299 of 300 seconds the first result still serves. One second later its age equals the
  // period, and that already calls the reader again.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(r.accountsIncomplete);  // the error is kept too
  clock.Advance(1s);
  cached.read(core::Background());
  EXPECT_EQ(calls->load(), 2);
  homesSource none;
  // There is nothing to cache without a reader, so the function must stay empty and not become a
  // wrapper around nothing.
  EXPECT_FALSE(none.accountsEvery(1s, &clock).accounts);
}

// Runs of non-ASCII characters act as wildcards. In the first accented row the run after "caf"
// stands for "e" plus the combining accent, so both spellings match. Plain ASCII names must agree
// letter for letter apart from case.
TEST(HomesTest, SameName) {
  struct tc {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : std::vector<tc>{
           {"Alice", "alice", true},
           {"ALICE", "aLiCe", true},
           {"caf\u00e9", "cafe\u0301", true},             // precomposed vs combining
           {"Jos\u00e9 Mar\u00eda", "Jose\u0301 Mari\u0301a", true},
           {"alice", "alicf", false},                      // a letter apart
           {"alice", "alic", false},
           {"abc", "abd", false},
           {"a\u2260b", "a=\u0338b", true},                // non-Latin that decomposes to ASCII
           {"\u0416\u0416", "x", true},                    // a run of other letters stands for any text
           {"\u0416", "\u00e9", true},
           {"\u0416\u0416", "\u0436", true},               // two wildcard runs of other letters
           {"a\xff", "ab", true},                          // an undecodable byte
           {"", "", true},
           {"", "a", false},
       }) {
    EXPECT_EQ(sameName(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The comparison must not depend on the order of its arguments, so each row is tried both
    // ways.
    EXPECT_EQ(sameName(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(HomesTest, PathForms) {
  // Empty and "." components disappear, but ".." stays, since dropping it with its parent could
  // change the meaning of a path through a link.
  EXPECT_EQ(pathForms("/a//./b/../c"), (std::vector<std::vector<std::string>>{{"a", "b", "..", "c"}}));
  EXPECT_EQ(pathForms("/system/volumes/DATA/Users/x"),
            (std::vector<std::vector<std::string>>{{"system", "volumes", "DATA", "Users", "x"}, {"Users", "x"}}));
  // The root gives one form without components, not an empty list of forms.
  EXPECT_EQ(pathForms("/"), (std::vector<std::vector<std::string>>{{}}));
}

TEST(HomesTest, OwnersAfter) {
  EXPECT_EQ(ownersAfter({1, 2}, {3}, false), std::vector<int64_t>{3});
  // With an incomplete account list the old owners 1 and 2 stay, 2 is not repeated and 3 is added;
  // a complete list replaces them outright.
  EXPECT_EQ(ownersAfter({1, 2}, {2, 3}, true), (std::vector<int64_t>{1, 2, 3}));
}

// ---- views ------------------------------------------------------------------

TEST(HomeViewTest, NoLinkBelowTheHomeIsFollowed) {
  tempTree t;
  t.dir("/Users/mal/Logs");
  t.file("/Users/mal/Logs/a.ips", "report");
  t.file("/private/secret.ips", "root only");
  t.link(t.at("/private"), "/Users/mal/Library");  // a middle element
  t.link(t.at("/private/secret.ips"), "/Users/mal/Logs/b.ips");  // the last element
  auto r = t.source().read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  auto files = hostFilesOf(t.source());
  auto v = files.home(r, r.homes[0]);
  ASSERT_NE(v, nullptr);

  auto ok = v->open("Logs/a.ips");
  ASSERT_TRUE(ok) << ok.error().Message();
  char buf[16];
  auto n = asViewFile(*ok)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "report");

  for (const char* p : {"Library/secret.ips", "Logs/b.ips"}) {
    auto f = v->open(p);
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(core::ErrnoOf(f.error()), ELOOP) << f.error().Message();
  }
  // The status of a link is its own; through a linked folder there is none.
  auto st = v->stat("Logs/b.ips");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(v->stat("Library/secret.ips"));
  auto bad = v->open("../x");
  ASSERT_FALSE(bad);
  // Paths that climb out of the view are invalid as arguments, whatever exists at the place they
  // lead to.
  EXPECT_EQ(bad.error().Message(), "open ../x: invalid argument");
}

TEST(HomeViewTest, AHomeReplacedAfterTheReadIsNotOpened) {
  tempTree t;
  t.dir("/Users/nia");
  t.file("/Users/nia/a.ips");
  auto r = t.source().read(core::Background());
  ASSERT_EQ(r.homes.size(), 1u);
  auto v = hostFilesOf(t.source()).home(r, r.homes[0]);
  // Shows that the view worked before the swap, so the later failures are due to the replaced
  // folder.
  ASSERT_TRUE(v->open("a.ips"));
  t.dir("/kept");
  std::filesystem::rename(t.at("/Users/nia"), t.at("/kept/nia"));  // kept, so its inode is not reused
  t.dir("/other");
  t.file("/other/a.ips");
  // The home itself is now a link to a folder that also has an a.ips. The rule against links
  // covers only what lies below the home, so the check of device and inode has to catch this.
  t.link(t.at("/other"), "/Users/nia");
  EXPECT_FALSE(v->open("a.ips"));
  // Removes the link only; the folder it leads to stays.
  t.remove("/Users/nia");
  t.dir("/Users/nia");  // a new folder of the same name
  t.file("/Users/nia/a.ips");
  auto f = v->open("a.ips");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("is no longer the folder that was resolved"), std::string::npos);
}

TEST(HomeViewTest, OpeningANamedPipeNeverBlocks) {
  tempTree t;
  t.fifo("/Users/pat/pipe.ips");
  auto r = t.source().read(core::Background());
  auto files = hostFilesOf(t.source());
  auto v = files.home(r, r.homes[0]);
  auto sys = files.sys;
  // Opened on another thread, so that a blocking open shows up as a timeout of the wait below. The
  // pipe has no writer, and an ordinary open for reading would wait for one.
  auto done = std::async(std::launch::async, [&] {
    auto a = v->open("pipe.ips");
    // The host view takes paths relative to the root, the home view paths relative to the home;
    // both must open the same pipe.
    auto b = sys->open("Users/pat/pipe.ips");
    return a.has_value() && b.has_value();
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(HomeViewTest, TheHostViewFollowsLinks) {
  tempTree t;
  t.dir("/Apps/Real.app");
  t.link(t.at("/Apps/Real.app"), "/Applications/Link.app");
  auto v = nonblockFS(t.root());
  auto st = v->stat("Applications/Link.app");
  ASSERT_TRUE(st);
  // Through a home's view the status would be that of the link; the host view reports the folder
  // behind it.
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  auto l = listFS(*v, "Applications", 10);
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_TRUE(l.complete);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
