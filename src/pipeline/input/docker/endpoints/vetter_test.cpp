/*
 * Checks how records from a rootless engine are vetted: which ids are accepted, when pid,
 * addresses, labels and user fields are kept, and which records are refused outright. The rootless
 * tests fill a temporary proc tree with standard(), take from it a Vetter whose two lookups read
 * that tree, and pass it a container made by record(). Vet edits the container and its shared
 * Definition in place, so the assertions look at those objects after the call. Lookups read the
 * tree when they are called, so processes must be added before Vet or Confirm runs. Confirm and
 * SliceOwner are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/readfile.h"
#include "core/syserr.h"
#include "pipeline/definition.h"
#include "pipeline/input/docker/endpoints/vetter.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::endpoints {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
namespace proc = pipeline::input::system::proc;
using testsupport::LogCapture;

constexpr char kLogger[] = "quorvand/pipeline/input/docker";
// Pids 1 and 2001 both link to this text, which is how 2001 shares the host's network namespace in
// the fake tree.
constexpr char kHostNet[] = "net:[4026531840]";
// 64 lowercase hex characters, a form the id check accepts, so records built from the default get
// past it to the later checks.
const std::string kID = std::string(64, 'a');

// A proc tree with the host (pid 1) and a few processes, each with its
// cgroup and network namespace.
struct ProcTree {
  testsupport::TempDir dir;

  // Writes a one-line cgroup file such as "0::/init.scope" and a ns/net symlink. The link's target
  // does not exist as a file; its text alone carries the namespace. The ns directory has to come
  // first because create_symlink makes no parents.
  void add(int pid, const std::string& cgroup, const std::string& netns) const {
    proc::testing::FakeProcess p;
    p.pid = std::to_string(pid);
    p.cgroup = "0::" + cgroup + "\n";
    p.cpuset = cgroup + "\n";
    p.threads.clear();
    proc::testing::WriteProcess(dir.path(), p);
    fs::create_directories(dir.path() / p.pid / "ns");
    fs::create_symlink(netns, dir.path() / p.pid / "ns" / "net");
  }

  // The lookups capture the root path by value, so the returned Vetter holds no reference to this
  // struct, but they still need the directory on disk when called.
  Vetter vetter() const {
    fs::path root = dir.path();
    Vetter v;
    v.CgroupOf = [root](int pid) -> core::Result<std::string> {
      auto text = core::ReadFile((root / std::to_string(pid) / "cgroup").string());
      if (!text) return core::Fail(text.error());
      // Takes the first line and what follows its last colon: "0::/init.scope" gives
      // "/init.scope". Without a newline the whole text is the line, and without a colon rfind()
      // gives npos, which wraps to 0 and keeps the whole line.
      std::string line = text->substr(0, text->find('\n'));
      return line.substr(line.rfind(':') + 1);
    };
    v.NetNSOf = [root](int pid) -> core::Result<std::string> {
      std::error_code ec;
      // Reads the link's text without following it. With the error_code overload a missing process
      // comes back as a failed Result, not as an exception.
      auto target = fs::read_symlink(root / std::to_string(pid) / "ns" / "net", ec);
      if (ec) return core::Fail(core::SysError("readlink", std::to_string(pid), ec.value()));
      return target.string();
    };
    return v;
  }
};

// Pid 2000 is in uid 1000's slice with its own network, 2001 is in the same slice on the host's
// network, and 3000 has its own network but sits in the system slice. Pid 4242 is left out so that
// tests can use it as a process that does not exist.
void standard(const ProcTree& t) {
  t.add(1, "/init.scope", kHostNet);
  t.add(2000, "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-x.scope", "net:[4026532999]");
  t.add(2001, "/user.slice/user-1000.slice/user@1000.service/app.slice/host-net.scope", kHostNet);
  t.add(3000, "/system.slice/docker-x.scope", "net:[4026533000]");
}

// The uid goes into both the socket path and UID, so the two cannot disagree in a test.
Endpoint rootless(int uid) {
  Endpoint e;
  e.Key = fmt::format("/run/user/{}/podman/podman.sock", uid);
  e.UID = uid;
  return e;
}

// The defaults keep their pid and addresses when uid 1000 reports them, so a test changes just the
// field it is about.
struct Record {
  std::string id = kID;
  std::string name = "web";
  int pid = 2000;
  std::vector<std::string> ips = {"10.88.0.5"};
  std::map<std::string, std::string> labels = {{"maintainer", "joe"}};
};

// The Definition is shared, not copied, so a test can pass its own and inspect it after Vet.
// Without one an empty Definition is set, never null. The container gets one mount in either case.
std::shared_ptr<client::ContainerInfo> record(const Record& r, std::shared_ptr<Definition> d = nullptr) {
  auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", r.labels, r.id,
                                    "sha256:01", "busybox", r.name, {{"data", "/var/data", "/data"}}, r.pid, true,
                                    r.ips, "", 0, 0, 0, 0, 0);
  c->SetDefinition(d ? d : std::make_shared<Definition>());
  return c;
}

TEST(VetTest, RejectsWhatIsNotAContainerID) {
  ProcTree tree;
  standard(tree);
  Vetter v = tree.vetter();
  struct Case {
    std::string name, id;
    bool ok;
  };
  // PathLike is 6 + 58 = 64 characters long, and UpperCase and NotHex are 63 + 1 = 64, so length
  // alone cannot refuse them: the characters have to be checked too.
  for (const auto& tc : std::vector<Case>{
           {"LowerHex", std::string(64, 'f'), true},
           {"Digits", std::string(64, '0'), true},
           {"UpperCase", std::string(63, 'a') + "A", false},
           {"Short", std::string(63, 'a'), false},
           {"Long", std::string(65, 'a'), false},
           {"NotHex", std::string(63, 'a') + "g", false},
           {"PathLike", "../../" + std::string(58, 'a'), false},
           {"Empty", "", false},
       }) {
    SCOPED_TRACE(tc.name);
    Record r;
    r.id = tc.id;
    auto c = record(r);
    auto got = v.Vet(rootless(1000), *c);
    EXPECT_EQ(got.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(got.error().Message(),
                fmt::format("rootless podman of uid 1000 reported \"{}\", which is not a container id", tc.id));
    }
  }
}

// A pid outside the slice does not refuse the record: Vet still succeeds, but Pid becomes 0,
// PIDWithheld() turns true and one log line is written.
TEST(VetTest, KeepsThePidOnlyInsideTheUsersSlice) {
  ProcTree tree;
  standard(tree);
  Vetter v = tree.vetter();
  struct Case {
    std::string name;
    int uid, pid;
    bool kept;
  };
  for (const auto& tc : std::vector<Case>{
           {"OwnSlice", 1000, 2000, true},
           // The prefix ends with ".slice/": uid 100 is not a prefix of 1000.
           {"PrefixOfAnotherUID", 100, 2000, false},
           {"SystemSlice", 1000, 3000, false},
           {"NoSuchProcess", 1000, 4242, false},
       }) {
    SCOPED_TRACE(tc.name);
    // Created inside the loop so that a case counts its own log lines and not those of the case
    // before.
    LogCapture logs(kLogger, "debug");
    Record r;
    r.pid = tc.pid;
    auto c = record(r);
    ASSERT_TRUE(v.Vet(rootless(tc.uid), *c));
    EXPECT_EQ(c->Pid, tc.kept ? tc.pid : 0);
    EXPECT_EQ(c->PIDWithheld(), !tc.kept);
    // The expected text stops at the colon, so the reason that follows it is not pinned here.
    EXPECT_EQ(logs.Count(fmt::format("rootless podman of uid {} reported pid {} for container {}, which is not in the "
                                     "user's slice: ",
                                     tc.uid, tc.pid, kID)),
              tc.kept ? 0 : 1)
        << logs.Text();
  }
  // Without the cgroup tree no pid is trusted.
  Vetter blind;
  auto c = record(Record{});
  ASSERT_TRUE(blind.Vet(rootless(1000), *c));
  EXPECT_EQ(c->Pid, 0);
}

TEST(VetTest, KeepsAddressesOnlyOfAProcessWithANetworkOfItsOwn) {
  ProcTree tree;
  standard(tree);
  Vetter v = tree.vetter();
  struct Case {
    std::string name;
    int pid;
    bool kept;
  };
  // Pid 3000 does have a network of its own, yet its addresses go because the pid was withheld
  // first. Keeping them takes both a kept pid and a namespace other than the host's.
  for (const auto& tc : std::vector<Case>{
           {"OwnNamespace", 2000, true},
           {"HostNamespace", 2001, false},
           {"PidWithheld", 3000, false},
           {"NoPid", 0, false},
       }) {
    SCOPED_TRACE(tc.name);
    LogCapture logs(kLogger, "debug");
    Record r;
    r.pid = tc.pid;
    auto c = record(r);
    ASSERT_TRUE(v.Vet(rootless(1000), *c));
    // The addresses are held twice, in IP and in the container_ip field, and both must go
    // together.
    EXPECT_EQ(c->IP.empty(), !tc.kept);
    EXPECT_EQ(c->Fields->V.contains("container_ip"), tc.kept);
    // The other fields stay.
    EXPECT_TRUE(c->Fields->V.contains("container_name"));
    EXPECT_TRUE(c->Fields->V.contains("container_labels"));
    EXPECT_EQ(logs.Count(fmt::format("rootless podman of uid 1000 reported addresses for container {}, whose process "
                                     "is not in a network namespace of its own",
                                     kID)),
              tc.kept ? 0 : 1);
  }
}

// The default record keeps its pid and addresses, so the mounts are dropped even when nothing else
// about the record is objected to.
TEST(VetTest, MarksTheRecordAndDropsItsMounts) {
  ProcTree tree;
  standard(tree);
  auto c = record(Record{});
  ASSERT_TRUE(tree.vetter().Vet(rootless(1000), *c));
  EXPECT_EQ(c->RootlessUID, 1000);
  EXPECT_TRUE(c->Mounts.empty());
}

// Id, name length, pid, index length and user field would each be refused or altered for a
// rootless endpoint. The Vetter has no lookups set, which shows that the primary engine's records
// pass without them.
TEST(VetTest, ThePrimaryEnginesRecordsAreUntouched) {
  auto d = std::make_shared<Definition>();
  d->Index = MakeLeaf(std::string(5000, 'i'));
  d->Logs.InternalNoFields = MakeLeaf(true);
  d->UserFields = {{"container_name", "spoof"}};
  Record r;
  r.id = "NotAnID";
  r.name = std::string(5000, 'n');
  r.pid = 3000;
  auto c = record(r, d);
  Endpoint primary;
  ASSERT_TRUE(Vetter{}.Vet(primary, *c));
  EXPECT_EQ(c->Pid, 3000);
  EXPECT_EQ(c->IP.size(), 1u);
  EXPECT_EQ(c->Mounts.size(), 1u);
  EXPECT_EQ(c->RootlessUID, 0);
  EXPECT_EQ(d->Index->size(), 5000u);
  EXPECT_TRUE(*d->Logs.InternalNoFields);
  EXPECT_EQ(d->UserFields.size(), 1u);
}

TEST(VetTest, UserFieldsNeverReplaceTheRecordsOwnFields) {
  ProcTree tree;
  standard(tree);
  auto d = std::make_shared<Definition>();
  // Doubled underscores and other letter case do not get a key past the check, while unrelated
  // keys such as "team" stay in the same map.
  d->UserFields = {{"container__name", "spoof"}, {"Container_Image", "spoof"}, {"team", "blue"}};
  d->Logs.UserFields = {{"container_id", "spoof"}, {"app", "web"}};
  d->StdOut.Logs.UserFields = {{"CONTAINER_LABELS", "spoof"}};
  d->Prometheus["p"].UserFields = {{"container_imageid", "spoof"}, {"port", "9100"}};
  d->Volume["v"].Logs.UserFields = {{"container_ip", "1.2.3.4"}};
  d->Logs.InternalNoFields = MakeLeaf(true);
  d->StdOut.Logs.InternalNoFields = MakeLeaf(true);
  d->StdErr.Logs.InternalNoFields = MakeLeaf(true);
  Record r;
  r.pid = 2001;  // its addresses are withheld; a user field cannot put them back
  auto c = record(r, d);
  ASSERT_TRUE(tree.vetter().Vet(rootless(1000), *c));
  // Vet edits the Definition it finds and does not swap in another, so the checks below can go
  // through d.
  EXPECT_EQ(c->GetConfiguration(), d);
  EXPECT_EQ(d->UserFields, (TextMap{{"team", "blue"}}));
  EXPECT_EQ(d->Logs.UserFields, (TextMap{{"app", "web"}}));
  EXPECT_TRUE(d->StdOut.Logs.UserFields.empty());
  EXPECT_EQ(d->Prometheus["p"].UserFields, (TextMap{{"port", "9100"}}));
  EXPECT_TRUE(d->Volume["v"].Logs.UserFields.empty());
  EXPECT_FALSE(d->Logs.InternalNoFields);
  EXPECT_FALSE(d->StdOut.Logs.InternalNoFields);
  EXPECT_FALSE(d->StdErr.Logs.InternalNoFields);
}

// Two limits meet here: 1024 bytes for a single setting and 4096 for a set of fields or labels.
// What exceeds them is dropped piece by piece and the record is still accepted. An override with
// an oversized Index or Type loses its whole entry.
TEST(VetTest, OversizedMetadataIsDroppedOrRejected) {
  ProcTree tree;
  standard(tree);
  Vetter v = tree.vetter();
  auto d = std::make_shared<Definition>();
  // One byte past the limit here and exactly at it in Source below, so both sides of the boundary
  // are covered.
  d->Index = MakeLeaf(std::string(1025, 'i'));
  d->Source = MakeLeaf(std::string(1024, 's'));
  d->Logs.Host = MakeLeaf(std::string(2000, 'h'));
  d->NetStats.Type = MakeLeaf(std::string(1025, 't'));
  d->Stats.UserFields = {{"big", std::string(4094, 'x')}};  // 3 + 4094 > 4096
  d->Events.UserFields = {{"ok", std::string(4094, 'x')}};  // 2 + 4094 = 4096
  d->Logs.Override["a"].Index = MakeLeaf(std::string(1025, 'o'));
  d->Logs.Override["b"].Index = MakeLeaf(std::string("fine"));
  d->StdErr.Logs.Override["c"].Type = MakeLeaf(std::string(1025, 'o'));
  Record r;
  // 41 labels of 100 bytes ("k00=" plus 96) and their separators: past 4096.
  r.labels.clear();
  // "k00=" and 95 bytes of value make 99, so 41 labels come to 4059; it is the separators that
  // carry the list past 4096.
  for (int i = 0; i < 41; ++i) r.labels[fmt::format("k{:02}", i)] = std::string(95, 'v');
  auto c = record(r, d);
  ASSERT_TRUE(v.Vet(rootless(1000), *c));
  EXPECT_FALSE(d->Index);
  ASSERT_TRUE(d->Source);
  EXPECT_FALSE(d->Logs.Host);
  EXPECT_FALSE(d->NetStats.Type);
  EXPECT_TRUE(d->Stats.UserFields.empty());
  EXPECT_EQ(d->Events.UserFields.size(), 1u);
  EXPECT_FALSE(d->Logs.Override.contains("a"));
  EXPECT_TRUE(d->Logs.Override.contains("b"));
  EXPECT_FALSE(d->StdErr.Logs.Override.contains("c"));
  EXPECT_FALSE(c->Fields->V.contains("container_labels"));
  EXPECT_TRUE(c->Fields->V.contains("container_name"));

  // A label list within the limit stays.
  Record small;
  auto kept = record(small);
  ASSERT_TRUE(v.Vet(rootless(1000), *kept));
  EXPECT_TRUE(kept->Fields->V.contains("container_labels"));
}

// Unlike an oversized setting, an oversized container_name refuses the whole record. 1025 bytes
// fail and 1024 pass.
TEST(VetTest, AnOversizedStringFieldRejectsTheRecord) {
  ProcTree tree;
  standard(tree);
  Record r;
  r.name = std::string(1025, 'n');
  auto c = record(r);
  auto got = tree.vetter().Vet(rootless(1000), *c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("rootless podman of uid 1000 reported container {} with a container_name of 1025 bytes, past "
                        "the 1024 quorvand takes",
                        kID));
  r.name = std::string(1024, 'n');
  EXPECT_TRUE(tree.vetter().Vet(rootless(1000), *record(r)));
}

TEST(ConfirmTest, NeedsTheUsersSliceAndANetworkOfItsOwn) {
  ProcTree tree;
  standard(tree);
  Vetter v = tree.vetter();
  struct Case {
    std::string name;
    int uid, pid;
    std::string want;  // empty: confirmed
  };
  // Pid 2000 is tried with uid 100 as well as 1000, so "user-1000" must not match on its first
  // digits.
  for (const auto& tc : std::vector<Case>{
           {"Confirmed", 1000, 2000, ""},
           {"OtherUser", 100, 2000,
            "process 2000 is not in the slice of uid 100: its cgroup is "
            "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-x.scope"},
           {"HostNetwork", 1000, 2001, "process 2001 is not in a network namespace of its own"},
           {"Missing", 1000, 4242, "process 4242 is not in the slice of uid 1000: its cgroup could not be read: open "},
       }) {
    SCOPED_TRACE(tc.name);
    auto got = v.Confirm(tc.uid, tc.pid);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Compares only as many characters as the case gives. The Missing text ends at "open " because
    // the path after it lies in a temporary directory that differs between runs.
    EXPECT_EQ(got.error().Message().substr(0, tc.want.size()), tc.want);
  }
  auto blind = Vetter{}.Confirm(1000, 2000);
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().Message(), "process 2000 is not in the slice of uid 1000: the cgroup tree is not known");
}

TEST(SliceOwnerTest, TheUIDOfTheUserSlice) {
  struct Case {
    std::string path;
    int want;
  };
  // 0 means no owner, and uid 0 itself gives the same answer. The number must be plain digits
  // without a sign or leading zero, must fit an int, and must be followed by ".slice/" with its
  // slash, so a path ending in ".slice" gives 0.
  for (const auto& tc : std::vector<Case>{
           {"/user.slice/user-1000.slice/x", 1000},
           {"/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope", 1000},
           {"/user.slice/user-1.slice/", 1},
           {"/system.slice/x", 0},
           {"/user.slice/user-0.slice/x", 0},
           {"/user.slice/user-01.slice/x", 0},
           {"/user.slice/user-1000.slice", 0},
           {"/user.slice/user-+5.slice/x", 0},
           {"/user.slice/user-99999999999.slice/x", 0},
           {"/user.slice/user-.slice/x", 0},
           {"", 0},
       }) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(SliceOwner(tc.path), tc.want);
  }
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::endpoints
