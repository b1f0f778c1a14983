/*
 * Exercises how a Set follows the sockets of rootless engines: patterns are checked when the set
 * is built, Scan brings the endpoints in line with the sockets it finds, and MarkGone drops one
 * until its socket is recreated. Most tests make sockets in a temporary directory, count client
 * constructions through a Constructor, and take a Snapshot before acting, because that snapshot's
 * Changed signal tells whether the act altered the set. Endpoint 0 is the primary, so a set that
 * follows nothing has size 1. The last tests cover IsGone, which decides from a client error
 * whether an engine is gone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/syserr.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "pipeline/input/docker/endpoints/endpoints_testutil.h"
#include "pipeline/input/file/dir/glob.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::endpoints {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace endpoints::testing;
using testsupport::LogCapture;
using testsupport::TempDir;

constexpr char kLogger[] = "quorvand/pipeline/input/docker";

// Looked up by name, not through a set. The primary is not counted: the gauge reads 2 when a
// snapshot holds 3 endpoints.
int64_t gauge() { return core::metrics::GetGauge("docker_rootless_endpoints", "")->Get().Value; }

// For sets that are expected to build. EXPECT_TRUE records a failure without leaving the function,
// so a null pointer has to be returned in that case. The streamed message is evaluated only when
// the check fails, so error() is not asked of a good result.
std::shared_ptr<Set> newSet(const std::string& primaryURL, std::vector<std::string> patterns, NewClient c) {
  auto s = New(nullptr, primaryURL, patterns, std::move(c));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

TEST(SetTest, WithoutPatternsNothingIsScanned) {
  Constructor ctor;
  // Empty patterns count as no patterns at all, which is why Discovers is false although two were
  // given.
  auto set = newSet("unix:///run/docker.sock", {"", ""}, ctor.fn());
  EXPECT_FALSE(set->Discovers());
  set->Scan();
  // Returns at once, even on a context that never ends.
  set->Run(core::Background());
  auto snap = set->Snapshot();
  ASSERT_EQ(snap.Endpoints.size(), 1u);
  EXPECT_FALSE(snap.Endpoints[0].Rootless());
  EXPECT_EQ(snap.Endpoints[0].UID, 0);
  EXPECT_FALSE(snap.Changed.Closed());
  EXPECT_EQ(ctor.calls, 0);
  // No constructor is needed without patterns.
  EXPECT_TRUE(New(nullptr, "unix:///run/docker.sock", {}, nullptr));
}

TEST(SetTest, NewRefusesPatternsItCannotScan) {
  // The want text is compared in full. The badPattern flag says whether the error must also match
  // ErrBadPattern: that is so for broken glob syntax, but not for a wrong scheme or a missing
  // constructor.
  struct Case {
    std::string name, pattern, want;
    bool badPattern = false;
    bool withConstructor = true;
  };
  for (const auto& tc : std::vector<Case>{
           {"TCP", "tcp://127.0.0.1:2375", "tcp://127.0.0.1:2375 is not a unix:// socket URL"},
           {"HTTP", "http://localhost/x", "http://localhost/x is not a unix:// socket URL"},
           {"UnclosedBracket", "unix:///run/user/[0-9/podman/podman.sock",
            "rootless URL unix:///run/user/[0-9/podman/podman.sock: syntax error in pattern", true},
           {"NoConstructor", "unix:///run/user/*/podman/podman.sock", "rootless URLs need a client constructor",
            false, false},
       }) {
    SCOPED_TRACE(tc.name);
    Constructor ctor;
    // The primary URL is the same well-formed one in each case, so a refusal can only come from
    // the pattern or the absent constructor.
    auto s = New(nullptr, "unix:///run/docker.sock", {tc.pattern}, tc.withConstructor ? ctor.fn() : nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), tc.want);
    EXPECT_EQ(core::Is(s.error(), file::dir::ErrBadPattern), tc.badPattern);
  }
}

TEST(SetTest, SocketPathsOfURLs) {
  EXPECT_EQ(*socketPath("unix:///run/user/1000/podman/podman.sock"), "/run/user/1000/podman/podman.sock");
  // Cleaning folds the double slash, drops the single dot, lets the double dot cancel 1000 and
  // removes the trailing slash, which leaves /run/user/1001/podman.sock.
  EXPECT_EQ(*socketPath("unix:///run//user/./1000/../1001/podman.sock/"), "/run/user/1001/podman.sock");
  EXPECT_FALSE(socketPath("tcp://127.0.0.1:2375"));
}

TEST(SetTest, ExpandsPatternsOverTheFileSystem) {
  // Plain files are enough here, because expand matches names only. Whether a match is a socket is
  // settled later, in the scan.
  TempDir dir;
  std::string d = dir.path().string();
  for (const char* f : {"run/user/1000/podman/podman.sock", "run/user/1001/podman/podman.sock",
                        "run/user/abc/podman/podman.sock", "run/user/1002/other/podman.sock", "run/user/.hidden/x"})
    dir.Write(f, "");
  // Both members are written relative to the temporary directory, whose path is put in front of
  // the pattern and of each wanted result.
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // The vectors are compared element by element, so the order of the results counts too. A leading
  // [0-9] shuts out abc, and 100? takes exactly one more character, so 1000, 1001 and 1002 all
  // fit. A pattern that matches nothing, with or without wildcards, gives an empty list and not an
  // error.
  for (const auto& tc : std::vector<Case>{
           {"/run/user/*/podman/podman.sock",
            {"/run/user/1000/podman/podman.sock", "/run/user/1001/podman/podman.sock", "/run/user/abc/podman/podman.sock"}},
           {"/run/user/[0-9]*/podman/podman.sock",
            {"/run/user/1000/podman/podman.sock", "/run/user/1001/podman/podman.sock"}},
           {"/run/user/100?/*/podman.sock",
            {"/run/user/1000/podman/podman.sock", "/run/user/1001/podman/podman.sock",
             "/run/user/1002/other/podman.sock"}},
           {"/run/user/1000/podman/podman.sock", {"/run/user/1000/podman/podman.sock"}},
           {"/run/user/9999/podman/podman.sock", {}},
           {"/run/nothing/*/podman.sock", {}},
           {"/run/user/.*/x", {"/run/user/.hidden/x"}},
       }) {
    SCOPED_TRACE(tc.pattern);
    auto got = expand(d + tc.pattern);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> want;
    for (const auto& w : tc.want) want.push_back(d + w);
    EXPECT_EQ(*got, want);
  }
  auto bad = expand(d + "/run/user/[0-9/podman.sock");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), file::dir::ErrBadPattern));
}

// The engines of two ordinary users, each serving as its user on a socket
// it owns.
TEST(SetTest, FollowsTheEnginesOfOrdinaryUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as other users needs root";
  LogCapture logs(kLogger, "debug");
  // The engines run as other users and must be able to pass through the directories above their
  // sockets, hence mode 0755 here and on run. Each socket's own directory is given to its user,
  // who can then create the socket in it.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // uid 1001's socket sorts first by path, uid 1000's comes first in the set.
  struct Engine {
    int uid;
    fs::path socket;
  };
  std::vector<Engine> engines = {{1001, dir.path() / "run" / "a" / "podman.sock"},
                                 {1000, dir.path() / "run" / "b" / "podman.sock"}};
  // Owned until the test ends, so the engines still answer when GetDaemonInfo is called and their
  // sockets are still there for the second scan.
  std::vector<std::unique_ptr<testsupport::FakeEngineProcess>> children;
  for (const auto& e : engines) {
    fs::create_directories(e.socket.parent_path());
    ::chmod(e.socket.parent_path().parent_path().c_str(), 0755);
    ASSERT_EQ(::chown(e.socket.parent_path().c_str(), e.uid, e.uid), 0);
    children.push_back(std::make_unique<testsupport::FakeEngineProcess>(e.socket, e.uid));
    ASSERT_TRUE(children.back()->Ready()) << children.back()->Output();
  }
  std::atomic<int> built{0};
  // Builds real clients, each told which uid to expect at the other end, so the GetDaemonInfo
  // calls below exercise that setting against engines that really run as those users.
  NewClient ctor = [&](const std::string& url, int uid) -> core::Result<std::shared_ptr<client::Client>> {
    ++built;
    return client::http::NewClient(url, "", "_", 10s, "", "auto",
                                   {client::http::WithRootlessUID(uid), client::http::WithPeerUID(uid)});
  };
  auto set = newSet("unix:///run/quorvand-test-no-docker.sock", {"unix://" + dir.path().string() + "/run/*/podman.sock"},
                    ctor);
  ASSERT_TRUE(set->Discovers());
  // Taken before the scan on purpose. A snapshot's Changed closes when the set moves on from it,
  // and the next snapshot carries a new one that is still open.
  auto before = set->Snapshot();
  set->Scan();
  EXPECT_TRUE(before.Changed.Closed());
  EXPECT_EQ(gauge(), 2);
  auto snap = set->Snapshot();
  EXPECT_FALSE(snap.Changed.Closed());
  ASSERT_EQ(snap.Endpoints.size(), 3u);
  // The order is by uid, so the indices cross: engines[1], uid 1000 under run/b, is endpoint 1,
  // and engines[0], uid 1001 under run/a, is endpoint 2.
  EXPECT_EQ(snap.Endpoints[1].UID, 1000);
  EXPECT_EQ(snap.Endpoints[1].Key, engines[1].socket.string());
  EXPECT_EQ(snap.Endpoints[2].UID, 1001);
  EXPECT_EQ(snap.Endpoints[2].Key, engines[0].socket.string());
  EXPECT_EQ(logs.Count("INFO", fmt::format("monitoring rootless podman of uid 1000 at {}", engines[1].socket.string())), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("INFO", fmt::format("monitoring rootless podman of uid 1001 at {}", engines[0].socket.string())), 1);
  // Starts at 1 because only the followed endpoints got their clients from ctor.
  for (size_t i = 1; i < snap.Endpoints.size(); ++i) {
    ASSERT_NE(snap.Endpoints[i].Client, nullptr);
    auto info = snap.Endpoints[i].Client->GetDaemonInfo();
    EXPECT_TRUE(info) << info.error().Message();
  }
  // A second scan finds the same sockets: nothing changes.
  set->Scan();
  EXPECT_FALSE(snap.Changed.Closed());
  EXPECT_EQ(built, 2);
  EXPECT_EQ(gauge(), 2);
}

TEST(SetTest, NeverFollowsRootsSocketOrThePrimaryUnderAnyName) {
  LogCapture logs(kLogger, "debug");
  TempDir dir;
  fs::path run = dir.path() / "run";
  // An ordinary uid is asked for so that root ownership is not what keeps this socket out. The uid
  // makeSocket returns, not the 1000 requested, is what PrimaryOwner is held to.
  int owner = makeSocket(run / "primary" / "docker.sock", 1000);
  fs::create_directories(run / "link");
  fs::create_symlink(run / "primary" / "docker.sock", run / "link" / "docker.sock");
  bool root = ::geteuid() == 0;
  // Only root can make a socket owned by uid 0. For other users this case is left out and the rest
  // of the test still runs.
  if (root) makeSocket(run / "rootown" / "docker.sock", 0);
  dir.Write("run/plain/docker.sock", "not a socket");
  Constructor ctor;
  // The primary goes by three spellings here: the URL takes a detour through a double dot, the
  // pattern matches the real path, and it also matches the symlink under run/link. None of them
  // may turn into a second endpoint.
  auto set = newSet("unix://" + (run / "primary" / ".." / "primary" / "docker.sock").string(),
                    {"unix://" + run.string() + "/*/docker.sock"}, ctor.fn());
  EXPECT_EQ(set->PrimaryOwner(), owner);
  set->Scan();
  EXPECT_EQ(keysOf(set->Snapshot()), std::vector<std::string>{""});
  EXPECT_EQ(ctor.calls, 0);
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(logs.Count("DEBUG", "skipping " + (run / "plain" / "docker.sock").string() + ": not a socket"), 1)
      << logs.Text();
}

TEST(SetTest, TwoNamesOfOneSocketGiveOneEndpointUnderItsRealPath) {
  TempDir dir;
  fs::path run = dir.path() / "run";
  int uid = makeSocket(run / "b" / "podman.sock", 1000);
  fs::create_directories(run / "a");
  // The links lie in a and c, on either side of the real directory b, so the outcome cannot hinge
  // on which name is met first.
  fs::create_symlink(run / "b" / "podman.sock", run / "a" / "podman.sock");
  fs::create_directories(run / "c");
  fs::create_symlink(run / "b" / "podman.sock", run / "c" / "podman.sock");
  Constructor ctor;
  auto set = newSet("", {"unix://" + run.string() + "/*/podman.sock"}, ctor.fn());
  set->Scan();
  auto snap = set->Snapshot();
  ASSERT_EQ(snap.Endpoints.size(), 2u);
  // Three matches lead to one file. The endpoint is keyed by the path the links resolve to, and a
  // single client is built for it.
  EXPECT_EQ(snap.Endpoints[1].Key, (run / "b" / "podman.sock").string());
  EXPECT_EQ(snap.Endpoints[1].UID, uid);
  EXPECT_EQ(ctor.calls, 1);
  EXPECT_EQ(gauge(), 1);
}

// Replaces the socket at path with a new one (a new inode, since the old
// file still exists while the new one is made).
void recreate(const fs::path& path, int uid) {
  // Lying in the same directory, the new socket can be renamed over the old one in one step on one
  // file system. Its temporary name does not fit the patterns, which end in podman.sock.
  fs::path fresh = path.parent_path() / "fresh.tmp";
  makeSocket(fresh, uid);
  fs::rename(fresh, path);
}

TEST(SetTest, AnEngineThatRefusedIsDroppedUntilItsSocketIsRecreated) {
  LogCapture logs(kLogger, "debug");
  TempDir dir;
  fs::path sock = dir.path() / "run" / "u" / "podman.sock";
  int uid = makeSocket(sock, 1000);
  Constructor ctor;
  auto set = newSet("", {"unix://" + dir.path().string() + "/run/*/podman.sock"}, ctor.fn());
  set->Scan();
  auto snap = set->Snapshot();
  ASSERT_EQ(snap.Endpoints.size(), 2u);
  // A copy, so that the same identity can be marked a second time after the set has dropped it.
  Endpoint followed = snap.Endpoints[1];

  // The primary and an endpoint of another identity are left alone.
  set->MarkGone(snap.Endpoints[0]);
  // Differs from the followed endpoint by one unit of mtime and nothing else. That is enough for
  // MarkGone to ignore it, so a late report about an earlier socket cannot drop the current one.
  Endpoint stale = followed;
  stale.id.mtime += 1;
  set->MarkGone(stale);
  EXPECT_FALSE(snap.Changed.Closed());
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 2u);

  // Whoever the change wakes may look at the set at once.
  size_t seen = 0;
  // Takes a snapshot from inside the close. The set must therefore have stored its new state
  // before it closes the signal, and must not hold a lock that Snapshot needs. The callback sees
  // 1, the primary alone.
  auto reg = snap.Changed.OnClose([&] { seen = set->Snapshot().Endpoints.size(); });
  set->MarkGone(followed);
  EXPECT_TRUE(snap.Changed.Closed());
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(logs.Count("INFO", fmt::format("rootless podman of uid {} at {} refused connections, dropping it until its "
                                           "socket is recreated",
                                           uid, sock.string())),
            1)
      << logs.Text();
  auto after = set->Snapshot();
  EXPECT_EQ(after.Endpoints.size(), 1u);
  // Marking it again does nothing.
  set->MarkGone(followed);
  EXPECT_FALSE(after.Changed.Closed());

  // The same file stays: not taken again.
  set->Scan();
  // Scanned twice, because the refusal has to be remembered past the first scan that follows it.
  set->Scan();
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 1u);
  EXPECT_FALSE(after.Changed.Closed());
  EXPECT_EQ(ctor.calls, 1);

  // The engine recreates its socket: followed again.
  recreate(sock, 1000);
  set->Scan();
  EXPECT_TRUE(after.Changed.Closed());
  auto again = set->Snapshot();
  ASSERT_EQ(again.Endpoints.size(), 2u);
  EXPECT_EQ(again.Endpoints[1].Key, sock.string());
  // The new file has another identity, so the remembered refusal no longer covers it and a second
  // client is built.
  EXPECT_FALSE(again.Endpoints[1].id.sameFile(followed.id));
  EXPECT_EQ(ctor.calls, 2);
  EXPECT_EQ(gauge(), 1);
}

TEST(SetTest, ASocketThatGoesAwayOrIsReplacedIsReported) {
  LogCapture logs(kLogger, "debug");
  TempDir dir;
  fs::path sock = dir.path() / "run" / "u" / "podman.sock";
  int uid = makeSocket(sock, 1000);
  Constructor ctor;
  auto set = newSet("", {"unix://" + dir.path().string() + "/run/*/podman.sock"}, ctor.fn());
  set->Scan();
  auto first = set->Snapshot();
  ASSERT_EQ(first.Endpoints.size(), 2u);

  // Recreated in place: gone and followed again in one scan.
  recreate(sock, 1000);
  set->Scan();
  EXPECT_TRUE(first.Changed.Closed());
  auto second = set->Snapshot();
  ASSERT_EQ(second.Endpoints.size(), 2u);
  // The set has two endpoints before and after the replacement, so the size proves nothing. The
  // changed identity and the second construction show that the old endpoint was really exchanged.
  EXPECT_FALSE(second.Endpoints[1].id.sameFile(first.Endpoints[1].id));
  EXPECT_EQ(ctor.calls, 2);

  fs::remove(sock);
  set->Scan();
  EXPECT_TRUE(second.Changed.Closed());
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 1u);
  EXPECT_EQ(gauge(), 0);
  // Counted twice for the same uid and path: once for the socket that was replaced and once for
  // the one that was removed.
  EXPECT_EQ(logs.Count("INFO", fmt::format("rootless podman of uid {} at {} is gone", uid, sock.string())), 2)
      << logs.Text();
}

TEST(SetTest, AChangedModificationTimeAloneChangesNothing) {
  TempDir dir;
  fs::path sock = dir.path() / "run" / "u" / "podman.sock";
  makeSocket(sock, 1000);
  Constructor ctor;
  auto set = newSet("", {"unix://" + dir.path().string() + "/run/*/podman.sock"}, ctor.fn());
  set->Scan();
  auto snap = set->Snapshot();
  ASSERT_EQ(snap.Endpoints.size(), 2u);
  // UTIME_OMIT leaves the access time as it is. The modification time becomes 1234567890 seconds
  // and 5 nanoseconds, while the file itself stays the same.
  timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sock.c_str(), times, 0), 0);
  set->Scan();
  EXPECT_FALSE(snap.Changed.Closed());
  auto after = set->Snapshot();
  ASSERT_EQ(after.Endpoints.size(), 2u);
  // The identity keeps nanoseconds, here 1234567890000000005, which needs 64 bits. The scan has to
  // refresh this value silently, because MarkGone compares it and would ignore an endpoint whose
  // mtime is out of step.
  EXPECT_EQ(after.Endpoints[1].id.mtime, int64_t{1234567890} * 1000000000 + 5);
  EXPECT_EQ(ctor.calls, 1);
  // The endpoint as the set now knows it can be marked gone.
  set->MarkGone(after.Endpoints[1]);
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 1u);
}

TEST(SetTest, AFailedClientConstructionIsRetriedAtTheNextScan) {
  LogCapture logs(kLogger, "debug");
  TempDir dir;
  fs::path sock = dir.path() / "run" / "u" / "podman.sock";
  int uid = makeSocket(sock, 1000);
  Constructor ctor;
  // Makes the first construction fail and lets the next one succeed.
  ctor.failFirst = 1;
  auto set = newSet("", {"unix://" + dir.path().string() + "/run/*/podman.sock"}, ctor.fn());
  auto snap = set->Snapshot();
  set->Scan();
  // A failed construction leaves the set as it was, with no endpoint added and no change
  // signalled. The snapshot from before the first scan is thus still the one to watch during the
  // second.
  EXPECT_FALSE(snap.Changed.Closed());
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 1u);
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(logs.Count("WARN", fmt::format("cannot build a client for rootless podman of uid {} at {}: engine not "
                                           "ready: unix://{}",
                                           uid, sock.string(), sock.string())),
            1)
      << logs.Text();
  set->Scan();
  EXPECT_TRUE(snap.Changed.Closed());
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 2u);
  EXPECT_EQ(ctor.calls, 2);
}

TEST(SetTest, RunRescansOnItsClockUntilTheContextEnds) {
  TempDir dir;
  Constructor ctor;
  auto set = newSet("", {"unix://" + dir.path().string() + "/run/*/podman.sock"}, ctor.fn());
  core::FakeClock clock;
  // Run takes its time from the clock in the context, so the test decides when a rescan is due.
  auto ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  std::jthread runner([&] { set->Run(ctx); });
  auto snap = set->Snapshot();
  // Run must already be waiting on the clock. An earlier Advance would not count towards its wait,
  // and a socket made earlier could be found without any time having passed.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  makeSocket(dir.path() / "run" / "u" / "podman.sock", 1000);
  clock.Advance(14s);
  // After 14 seconds nothing may happen, and the 15th must bring the rescan. The 50ms are real
  // time in which a scan made too early could show itself; the 30s below are only an upper bound,
  // since the wait ends when the signal closes.
  EXPECT_FALSE(snap.Changed.WaitFor(50ms));
  clock.Advance(1s);
  EXPECT_TRUE(snap.Changed.WaitFor(30s));
  EXPECT_EQ(set->Snapshot().Endpoints.size(), 2u);
  // Has to come before the join: Run returns only when its context ends, so joining first would
  // block for good.
  ctx.Cancel();
  runner.join();
}

TEST(SetTest, IsGoneForRefusedMissingAndWrongPeer) {
  struct Case {
    std::string name;
    core::Error err;
    bool gone;
  };
  // A prefix or a wrapping message must not hide the cause from IsGone. EACCES and a status of 500
  // do not show that the engine has left, so they do not count as gone.
  for (const auto& tc : std::vector<Case>{
           {"Refused", core::SysError("connect", "/run/p.sock", ECONNREFUSED), true},
           {"Missing", core::SysError("connect", "/run/p.sock", ENOENT), true},
           {"WrappedRefused", core::Error::WrapPrefix("list: ", core::SysError("connect", "x", ECONNREFUSED)), true},
           {"WrongPeer", core::Error::Wrap("the socket answers as another user: x", client::ErrWrongPeer), true},
           {"Denied", core::SysError("connect", "/run/p.sock", EACCES), false},
           {"Other", core::Error("request failed (status = 500 Internal Server Error)"), false},
       }) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsGone(tc.err), tc.gone);
  }
}

// What the Engine API client answers when the engine is gone is recognised.
TEST(SetTest, IsGoneForTheEngineClientsOwnErrors) {
  TempDir dir;
  fs::path sock = dir.path() / "podman.sock";
  // Building the client succeeds although no socket exists yet; the error only appears with the
  // first request. The same client then serves for both halves of the test.
  auto missing = client::http::NewClient("unix://" + sock.string(), "", "_", 5s, "", "auto");
  ASSERT_TRUE(missing);
  auto r = (*missing)->GetDaemonInfo();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsGone(r.error())) << r.error().Message();
  // Now the file exists but no engine answers on it, so the second call fails in a different way
  // from the first and must be recognised as well.
  makeSocket(sock, 1000);
  auto refused = (*missing)->GetDaemonInfo();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsGone(refused.error())) << refused.error().Message();
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::endpoints
