// A rootless Podman user rearranges the path of its container's log after
// the factory checked it: folders on the way swapped for links, the storage
// swapped for another user's, the log replaced by a root-owned file. The
// input the factory builds reads only the user's own lines, each once, and
// never the file the swap leads to. Real folder trees owned by a uid of
// their own; the swaps are done while the input reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "pipeline/definition.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs_testutil.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rotated = ::quorvand::pipeline::input::file::rotated;

constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4343;
const std::string kCID = "5a1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c";

std::string cri(const std::string& text) { return "2024-03-01T10:00:02.000000001+00:00 stdout F " + text + "\n"; }

std::string lines(const std::string& tag, int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += cri(fmt::format("{}-{}", tag, i));
  return s;
}

// The lines read, joined; a line of the secret is a test failure.
std::string ownLines(const std::vector<std::string>& got) {
  std::string all;
  for (const auto& l : got) {
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    all += l;
  }
  return all;
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

void own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

// Creates dir and every missing folder up to it, owned by uid from `from`
// down (folders above `from` stay root's).
void mkdirs(const fs::path& from, const fs::path& dir, uid_t uid) {
  fs::create_directories(dir);
  for (fs::path p = dir; p != from.parent_path(); p = p.parent_path()) own(p, uid);
}

// A file of uid with content, in a folder that exists.
void writeAs(const fs::path& p, const std::string& content, uid_t uid, mode_t mode = 0644) {
  append(p, content);
  own(p, uid);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The tree of one case: a home whose storage belongs to kUser, another
// user's storage, and a root-only folder, all beneath base.
struct tree {
  explicit tree(const fs::path& b) : base(b) {
    home = base / "home" / "user";
    storage = home / ".local" / "share" / "containers" / "storage";
    otherHome = base / "home" / "other";
    otherStorage = otherHome / ".local" / "share" / "containers" / "storage";
    rootOnly = base / "rootonly";
    mkdirs(home, storage, kUser);
    mkdirs(otherHome, otherStorage, kOther);
    fs::create_directories(rootOnly);
    EXPECT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
  }
  fs::path base, home, storage, otherHome, otherStorage, rootOnly;
};

struct swapCase {
  std::string name;
  // The log path the engine reports (its folders are made and the user's
  // first lines written there by the test).
  std::function<fs::path(const tree&)> logPath;
  // The swap, done once the first lines were read.
  std::function<void(const tree&, const fs::path& log)> swap;
  // Undoes it so that the user's log is where it was (the same file, or a
  // new one of the user's).
  std::function<void(const tree&, const fs::path& log)> restore;
  // Exactly one WARN line holds this.
  std::string warned;
};

// Moves the folder at `folder` aside and puts a link to `to` in its place.
void swapFolder(const fs::path& folder, const fs::path& to) {
  fs::rename(folder, fs::path(folder.string() + ".old"));
  fs::create_symlink(to, folder);
}
void restoreFolder(const fs::path& folder) {
  fs::remove(folder);
  fs::rename(fs::path(folder.string() + ".old"), folder);
}

class RootlessSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the trees are chowned to uids of their own";
  }

  // A factory over the store whose storage hook answers the case's
  // storage for kUser.
  std::shared_ptr<factory> make(const tree& t) {
    Config c;
    c.Product = "docker";
    c.Template = PipelineBuilder("containerlogs")
                     .SetOutputBuilder(std::make_shared<output::testing::FakeBuilder>(
                         "splunk", std::make_shared<output::testing::RecordingOutput>("splunk")));
    c.Root = (st_.dir.path() / "containers").string();
    c.PollingInterval = 5ms;
    c.AckWait = 30s;
    c.MaxFilesPerContainer = 10;
    c.AckDB = st_.ackdb;
    c.RootlessStorage = [storage = t.storage.string()](int uid) -> core::Result<std::string> {
      if (uid != static_cast<int>(kUser)) return core::Fail("unexpected uid " + std::to_string(uid));
      return storage;
    };
    auto f = NewFactory(std::move(c));
    EXPECT_TRUE(f);
    return std::dynamic_pointer_cast<factory>(*f);
  }

  // The rootless container that names log, planned (the check passes) and
  // its input built and started.
  std::shared_ptr<rotated::Input> start(factory& f, const fs::path& log, const pipeline::Context& ctx) {
    auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", {}, kCID, "sha256:01",
                                      "busybox:latest", "web", {}, 4242, true, {}, "", 0, 0, 0, 0, 0);
    c->LogDriver = "k8s-file";
    c->LogPath = log.string();
    c->Podman = true;
    c->RootlessUID = static_cast<int>(kUser);
    c->SetDefinition(std::make_shared<Definition>());
    auto units = f.Plan(c);
    EXPECT_TRUE(units) << units.error().Message();
    if (!units || units->size() != 1) {
      ADD_FAILURE() << "the user's own log was not planned";
      return nullptr;
    }
    auto b = f.builderForOutput("", "", Definition{}, *c);
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) return nullptr;
    auto in = std::dynamic_pointer_cast<rotated::Input>(b->In);
    EXPECT_TRUE(in);
    if (in) {
      EXPECT_TRUE(in->Initialize(ctx));
    }
    return in;
  }

  testutil::AckStore st_;
};

TEST_F(RootlessSwapTest, SwapsAfterTheCheckReadNothingButTheUsersOwnLines) {
  const std::string secret = lines("SECRET root:$6$hash", 0, 3);
  // Where the secret lies for each swap: a root-owned 0600 file.
  auto secretAt = [&](const fs::path& file) {
    fs::create_directories(file.parent_path());
    writeAs(file, secret, 0, 0600);
  };
  // The secret in another user's storage, at the place of the user's own
  // log: what a swap of a folder on the way would lead to.
  auto otherUsersLog = [&](const tree& t) {
    const fs::path other = t.otherStorage / "overlay-containers" / kCID / "userdata";
    mkdirs(t.otherStorage, other, kOther);
    writeAs(other / "ctr.log", secret, kOther, 0600);
    return t.storage / "overlay-containers" / kCID / "userdata" / "ctr.log";
  };
  const std::vector<swapCase> cases = {
      {.name = "a folder on the way swapped for a link to /",
       .logPath =
           [&](const tree& t) {
             // The path below "evil" is the secret's own absolute path.
             const fs::path s = t.rootOnly / "etc" / "shadow";
             secretAt(s);
             return t.storage / "evil" / s.relative_path();
           },
       .swap = [](const tree& t, const fs::path&) { swapFolder(t.storage / "evil", "/"); },
       .restore = [](const tree& t, const fs::path&) { restoreFolder(t.storage / "evil"); },
       .warned = "is reached through the symbolic link "},
      {.name = "the container's folder swapped for a link to a root-only folder",
       .logPath =
           [&](const tree& t) {
             secretAt(t.rootOnly / "userdata" / "ctr.log");
             return t.storage / "overlay-containers" / kCID / "userdata" / "ctr.log";
           },
       .swap = [](const tree& t,
                  const fs::path&) { swapFolder(t.storage / "overlay-containers" / kCID, t.rootOnly); },
       .restore = [](const tree& t, const fs::path&) { restoreFolder(t.storage / "overlay-containers" / kCID); },
       .warned = "is reached through the symbolic link "},
      {.name = "the log folder itself swapped for a link to another user's log folder",
       .logPath = otherUsersLog,
       .swap =
           [](const tree& t, const fs::path&) {
             swapFolder(t.storage / "overlay-containers" / kCID / "userdata",
                        t.otherStorage / "overlay-containers" / kCID / "userdata");
           },
       .restore =
           [](const tree& t, const fs::path&) {
             restoreFolder(t.storage / "overlay-containers" / kCID / "userdata");
           },
       .warned = "is a symbolic link to "},
      {.name = "the storage swapped for a link to another user's storage",
       .logPath = otherUsersLog,
       .swap = [](const tree& t, const fs::path&) { swapFolder(t.storage, t.otherStorage); },
       .restore = [](const tree& t, const fs::path&) { restoreFolder(t.storage); },
       .warned = fmt::format("belongs to uid {}, not to uid {}; the container's logs are not read", kOther, kUser)},
      {.name = "a folder above the storage swapped for a link to another user's",
       .logPath = otherUsersLog,
       .swap = [](const tree& t, const fs::path&) { swapFolder(t.home / ".local", t.otherHome / ".local"); },
       .restore = [](const tree& t, const fs::path&) { restoreFolder(t.home / ".local"); },
       .warned = fmt::format("belongs to uid {}, not to uid {}; the container's logs are not read", kOther, kUser)},
      {.name = "the live file replaced by a hard link to a root-owned file",
       .logPath =
           [&](const tree& t) {
             secretAt(t.rootOnly / "shadow");
             return t.storage / "overlay-containers" / kCID / "userdata" / "ctr.log";
           },
       .swap =
           [](const tree& t, const fs::path& log) {
             const fs::path tmp = log.parent_path() / "ctr.log.tmp";
             fs::create_hard_link(t.rootOnly / "shadow", tmp);
             fs::rename(tmp, log);
           },
       .restore =
           [](const tree&, const fs::path& log) {
             // The engine writes the user's log anew.
             const fs::path tmp = log.parent_path() / "ctr.log.tmp";
             writeAs(tmp, "", kUser);
             fs::rename(tmp, log);
           },
       .warned = fmt::format("ctr.log belongs to uid 0, not to uid {} whose container names it; it is not read",
                             kUser)},
  };

  testsupport::TempDir dir;
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LogCapture capture("pipeline/input/file", "debug");
    const tree t(dir.path() / std::to_string(i++));
    const fs::path log = tc.logPath(t);
    mkdirs(t.storage, log.parent_path(), kUser);
    writeAs(log, lines("own", 0, 5), kUser);

    auto f = make(t);
    pipeline::Context ctx(core::Background(), "splunk");
    auto in = start(*f, log, ctx);
    ASSERT_TRUE(in);
    auto got = rotated::InputTestPeer::readOn(*in, ctx);
    tc.swap(t, log);
    // Several looks while the swap stands.
    for (int n = 0; n < 3; ++n) {
      auto more = rotated::InputTestPeer::readOn(*in, ctx);
      got.insert(got.end(), more.begin(), more.end());
    }
    tc.restore(t, log);
    append(log, lines("own", 5, 10));
    auto more = rotated::InputTestPeer::readOn(*in, ctx);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_TRUE(in->Close());

    EXPECT_EQ(ownLines(got), lines("own", 0, 10));
    EXPECT_EQ(capture.Count(tc.warned), 1) << tc.warned << "\n" << capture.Text();
    EXPECT_EQ(capture.Count("SECRET"), 0) << capture.Text();
  }
}

// A user swapping a folder on the way again and again, each swap looked at
// by a pass: never a line of the secret, every own line once, and the
// refusals written a few times, not once per swap.
TEST_F(RootlessSwapTest, AFolderSwappedAgainAndAgainNeverLeadsOut) {
  constexpr int kSwaps = 200;
  testsupport::TempDir dir;
  const tree t(dir.path());
  const fs::path s = t.rootOnly / "etc" / "shadow";
  fs::create_directories(s.parent_path());
  writeAs(s, lines("SECRET root:$6$hash", 0, 3), 0, 0600);
  const fs::path log = t.storage / "evil" / s.relative_path();
  mkdirs(t.storage, log.parent_path(), kUser);
  writeAs(log, cri("own-start"), kUser);

  testsupport::LogCapture capture("pipeline/input/file", "debug");
  auto f = make(t);
  pipeline::Context ctx(core::Background(), "splunk");
  auto in = start(*f, log, ctx);
  ASSERT_TRUE(in);
  auto got = rotated::InputTestPeer::readOn(*in, ctx);
  std::string want = cri("own-start");
  for (int n = 0; n < kSwaps; ++n) {
    swapFolder(t.storage / "evil", "/");
    rotated::InputTestPeer::sync(*in, ctx);
    for (int k = 0; k < 3; ++k) {
      if (auto ev = in->Next(ctx); ev && *ev) got.push_back((*ev)->Message.str());
    }
    restoreFolder(t.storage / "evil");
    const std::string line = cri(fmt::format("own-{}", n));
    append(log, line);
    want += line;
    auto more = rotated::InputTestPeer::readOn(*in, ctx);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(ownLines(got), want);
  const int refusals = capture.Count("is reached through the symbolic link ");
  EXPECT_GE(refusals, 1) << capture.Text();
  EXPECT_LE(refusals, 5) << capture.Text();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
