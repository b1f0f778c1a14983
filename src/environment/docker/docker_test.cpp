/*
 * Checks the Docker backend from choosing an engine client, through probing the daemon, to
 * building and closing the watcher, plus the helpers for rootless engines and journal ownership.
 * The tests run against fake engines on unix sockets in temporary folders, so no real Docker or
 * Podman is needed. Most are tables: each row becomes a configuration, goes through one call and
 * is compared with an expected value or error text. Where a test goes further, the order is that
 * of the agent: Probe yields the client, the client goes into a SystemContext, and Configure or
 * buildWatcher works from that. The expected messages and log texts are part of what is checked,
 * so rewording one in the backend breaks a row here.
 */
#include "environment/docker/docker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"
#include "pipeline/watcher/watcher.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::docker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pw = ::quorvand::pipeline::watcher;

// Rows set these with designated initializers, which C++20 accepts only in declaration order; a
// new field has to be placed with that in mind. A row of {} therefore means the docker environment
// with neither URL nor folder and a 30 s time-out.
struct confSpec {
  std::string env = "docker";
  bool addon = false;
  std::string url = {};
  std::string root = {};
  core::Duration timeout = 30s;
  core::Duration shutdown = core::Duration{0};
  bool noDocker = false;
};

// Returns a mutable, shared configuration, so a test can go on changing it after handing it to a
// context. With noDocker the GeneralDocker pointer stays null, which is different from a section
// with empty values; a caller that writes to GeneralDocker must not set it.
std::shared_ptr<configuration::Configuration> conf(const confSpec& s) {
  auto c = std::make_shared<configuration::Configuration>();
  c->General = std::make_shared<configuration::GeneralConfig>();
  c->General->Environment = s.env;
  c->General->Addon = s.addon;
  c->General->FieldsSeparator = "_";
  c->General->ShutdownTimeout = s.shutdown;
  if (!s.noDocker) {
    c->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    c->GeneralDocker->URL = s.url;
    c->GeneralDocker->DockerRootFolder = s.root;
    c->GeneralDocker->Timeout = s.timeout;
  }
  return c;
}

IdentityContext identity(std::shared_ptr<configuration::Configuration> c) {
  IdentityContext ctx;
  ctx.Configuration = std::move(c);
  return ctx;
}

// Gives a marker instead of failing when the key is missing or holds another type, so a failed
// comparison prints which of the two happened. Numbers and lists have to be read with std::get
// instead.
std::string fieldText(const std::map<std::string, pipeline::FieldValue>& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return "<absent>";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "<not text>";
}

TEST(InitDockerClientTest, ClientChoice) {
  // Declared before the engine, and so destroyed after it: the folder outlives the socket inside
  // it.
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  const std::string missing = "unix://" + (dir.path() / "gone.sock").string();
  const std::string folder = dir.path().string();
  struct Case {
    std::string name;
    confSpec spec;
    bool optional;
    std::string err;  // empty: a client
  };
  const Case cases[] = {
      {"no section", {.noDocker = true}, false, "could not find docker configuration"},
      {"neither url nor folder", {}, false, "could not find docker configuration"},
      {"engine socket", {.url = engine.URL()}, false, ""},
      {"missing socket", {.url = missing}, false,
       "cannot connect to unix socket for docker " + missing +
           ", make sure it is properly configured and mapped inside of the Quorvand container: "},
      {"missing socket, optional, folder there", {.url = missing, .root = folder}, true, ""},
      {"missing socket, optional, no folder", {.url = missing, .root = folder + "/none"}, true,
       "could not find docker runtime"},
      {"missing socket, optional, folder unset", {.url = missing}, true, "could not find docker runtime"},
      {"another scheme gets no file check", {.url = "tcp://127.0.0.1:1"}, false, ""},
      {"folder only", {.root = folder}, false, ""},
  };
  for (const auto& tc : cases) {
    // The configuration is a temporary that ends with this statement, so the client returned here
    // outlives it.
    auto c = InitDockerClient(*conf(tc.spec), tc.optional);
    if (tc.err.empty()) {
      ASSERT_TRUE(c) << tc.name << ": " << c.error().Message();
      EXPECT_TRUE(*c) << tc.name;
    } else {
      ASSERT_FALSE(c) << tc.name;
      // Only the start is compared, because the missing-socket message ends with a cause after its
      // last colon.
      EXPECT_TRUE(c.error().Message().starts_with(tc.err)) << tc.name << ": " << c.error().Message();
    }
  }
}

TEST(ProbeTest, EngineReportsAndOptionalDocker) {
  // Captured at debug level, since that is where an unreachable optional engine is logged; a
  // higher level would lose the lines counted after the loop.
  testsupport::LogCapture logs("quorvand/environment/docker", "debug");
  testsupport::TempDir dir;
  testsupport::FakeEngine docker(dir.path() / "docker.sock");
  testsupport::FakeEngine podman(dir.path() / "podman.sock");
  podman.SetPodman("4.3.1");
  // An empty LoggingDriver is what makes Probe look further for Podman's driver; the row for this
  // engine expects the journald fallback.
  podman.SetInfo(R"({"Name":"pod","ServerVersion":"4.3.1","LoggingDriver":""})");
  // One that names its own driver in /libpod/info, and one whose answer
  // there cannot be read.
  testsupport::FakeEngine k8sFile(dir.path() / "k8sfile.sock");
  k8sFile.SetPodman("4.3.1");
  k8sFile.SetInfo(R"({"Name":"pod","ServerVersion":"4.3.1","LoggingDriver":""})");
  k8sFile.On("/libpod/info", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    testsupport::HTTPAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = R"({"host":{"logDriver":"k8s-file","hostname":"pod"},"store":{"graphRoot":"/var/lib/containers"}})";
    return a;
  });
  testsupport::FakeEngine oddInfo(dir.path() / "odd.sock");
  oddInfo.SetPodman("4.3.1");
  oddInfo.SetInfo(R"({"Name":"pod","ServerVersion":"4.3.1","LoggingDriver":""})");
  // The driver is the number 7 where text is expected. Probe must treat that as no answer and fall
  // back to journald, not fail.
  oddInfo.On("/libpod/info", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    testsupport::HTTPAnswer a;
    a.body = R"({"host":{"logDriver":7}})";
    return a;
  });
  testsupport::FakeEngine broken(dir.path() / "broken.sock");
  // Only the daemon information fails: the socket exists and accepts connections, so the client is
  // built and the error comes from the later step.
  broken.On("/info", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    return testsupport::FakeEngine::Status(500, "engine stopping");
  });
  const std::string missing = "unix://" + (dir.path() / "gone.sock").string();

  struct Case {
    std::string name;
    confSpec spec;
    std::string err;  // empty: no error
    bool client;
    std::string engine;
    std::string driver;
    std::string hostname;
  };
  // The same two faults, a missing socket and a failing /info, appear under docker, kubernetes and
  // addon. They are errors only for a plain docker agent; in the other rows Probe succeeds with a
  // null client and adds no tags.
  const Case cases[] = {
      {"docker", {.url = docker.URL(), .root = "/var/lib/docker"}, "", true, "docker", "json-file", "fakehost"},
      {"podman without a driver", {.url = podman.URL()}, "", true, "podman", "journald", "pod"},
      {"podman naming its driver in /libpod/info", {.url = k8sFile.URL()}, "", true, "podman", "k8s-file", "pod"},
      {"podman whose /libpod/info is odd", {.url = oddInfo.URL()}, "", true, "podman", "journald", "pod"},
      {"kubernetes: no host facts", {.env = "kubernetes", .url = docker.URL()}, "", true, "docker", "json-file", ""},
      {"missing socket", {.url = missing}, "cannot connect to unix socket for docker", false, "", "", ""},
      {"missing socket, addon", {.addon = true, .url = missing}, "", false, "", "", ""},
      {"missing socket, kubernetes, no folder", {.env = "kubernetes", .url = missing, .root = "/nonexistent/x"}, "",
       false, "", "", ""},
      {"daemon information fails", {.url = broken.URL()}, "failed to get docker hostname. ", false, "", "", ""},
      // A stopped engine's socket must not stop an agent where Docker is
      // optional.
      {"daemon information fails, kubernetes", {.env = "kubernetes", .url = broken.URL()}, "", false, "", "", ""},
      {"daemon information fails, addon", {.addon = true, .url = broken.URL()}, "", false, "", "", ""},
  };
  for (const auto& tc : cases) {
    Environment env;
    auto p = env.Probe(identity(conf(tc.spec)));
    if (!tc.err.empty()) {
      ASSERT_FALSE(p) << tc.name;
      EXPECT_TRUE(p.error().Message().starts_with(tc.err)) << tc.name << ": " << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << tc.name << ": " << p.error().Message();
    EXPECT_EQ(p->DockerClient != nullptr, tc.client) << tc.name;
    // The environment is remembered even when no engine was reached.
    EXPECT_EQ(env.probedType(), tc.spec.env) << tc.name;
    EXPECT_FALSE(env.engines()) << tc.name << ": no rootless patterns";
    if (!tc.client) {
      EXPECT_TRUE(p->InfoTagsExtra.empty()) << tc.name;
      EXPECT_TRUE(p->LoggingDriver.empty()) << tc.name;
      continue;
    }
    EXPECT_EQ(fieldText(p->InfoTagsExtra, "docker_engine"), tc.engine) << tc.name;
    EXPECT_EQ(p->LoggingDriver, tc.driver) << tc.name;
    EXPECT_EQ(p->Hostname, tc.hostname) << tc.name;
    // Host facts belong to the docker environment alone. Under kubernetes the engine still gives
    // its tags and log driver, but the host name, cgroup version and host fields stay empty.
    if (tc.spec.env == "docker") {
      EXPECT_EQ(p->RuntimeFolder, tc.spec.root) << tc.name;
      EXPECT_FALSE(p->HostStatsFields.empty()) << tc.name;
    } else {
      EXPECT_TRUE(p->CgroupVersion.empty()) << tc.name;
      EXPECT_TRUE(p->HostStatsFields.empty()) << tc.name;
    }
  }
  // One line for each of the four rows where Docker is optional and unusable: missing socket and
  // failing /info, each under addon and kubernetes.
  EXPECT_GE(logs.Count("failed to configure docker. "), 4) << logs.Text();

  // The daemon's facts as tags and base fields.
  Environment env;
  auto p = env.Probe(identity(conf({.url = docker.URL()})));
  ASSERT_TRUE(p);
  EXPECT_EQ(fieldText(p->InfoTagsExtra, "docker_version"), "25.0.3");
  EXPECT_EQ(fieldText(p->InfoTagsExtra, "kernel_version"), "6.1.0");
  EXPECT_EQ(fieldText(p->InfoTagsExtra, "operating_system"), "Debian GNU/Linux 12 (bookworm)");
  ASSERT_TRUE(p->InfoTagsExtra.count("mem_total"));
  // Read as uint64_t: std::get throws if the value is stored as another integer type. The number
  // is 8 GiB in bytes.
  EXPECT_EQ(std::get<uint64_t>(p->InfoTagsExtra.at("mem_total")), 8589934592u);
  EXPECT_EQ(fieldText(p->BaseFieldsExtra, "docker_version"), "25.0.3");
  ASSERT_TRUE(p->BaseFieldsExtra.count("docker_labels"));
  EXPECT_EQ(std::get<std::vector<std::string>>(p->BaseFieldsExtra.at("docker_labels")),
            std::vector<std::string>{"a=b"});
  EXPECT_EQ(p->CgroupVersion, "2");
  EXPECT_EQ(p->CgroupDriver, "systemd");
}

// A factory that plans nothing.
class idleFactory final : public pw::Factory {
 public:
  explicit idleFactory(std::string name = "idle") : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object>) override {
    return std::vector<pw::Unit>{};
  }

 private:
  std::string name_;
};

TEST(BuildWatcherTest, IntervalsTimeoutsAndCloser) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  struct Case {
    std::string name;
    confSpec spec;
    bool factory;
    std::string err;
    core::Duration interval;
    core::Duration drain;
  };
  // The relisting interval is four fifths of the time-out: 30 s gives 24 s, 10 s gives 8 s. For 1
  // ns that is 0.8 ns, cut to zero, so it is refused just like 0; -10 s gives a negative interval,
  // which the source itself refuses. A shutdown time-out of 0 becomes a drain of -1, while 5 s is
  // passed on unchanged.
  const Case cases[] = {
      {"30 s", {.timeout = 30s}, true, "", 24s, core::Duration(-1)},
      {"shutdown time-out", {.timeout = 10s, .shutdown = 5s}, true, "", 8s, 5s},
      {"1 ns", {.timeout = 1ns}, true, "general docker configuration cannot have 0 timeout", {}, {}},
      {"0", {.timeout = 0s}, true, "general docker configuration cannot have 0 timeout", {}, {}},
      {"negative", {.timeout = -10s}, true, "docker source: interval must be positive", {}, {}},
      {"no factory", {}, false, "", {}, {}},
  };
  for (const auto& tc : cases) {
    auto c = conf(tc.spec);
    // Set here because the fake engine's URL is the same for every row and the rows leave it out.
    c->GeneralDocker->URL = engine.URL();
    auto client = InitDockerClient(*c, false);
    ASSERT_TRUE(client);
    SystemContext ctx;
    ctx.Configuration = c;
    ctx.DockerClient = *client;
    Environment env;
    if (tc.factory) env.fileFactory(std::make_shared<idleFactory>());
    auto w = env.buildWatcher(ctx);
    if (!tc.err.empty()) {
      ASSERT_FALSE(w) << tc.name;
      EXPECT_EQ(w.error().Message(), tc.err) << tc.name;
      continue;
    }
    ASSERT_TRUE(w) << tc.name << ": " << w.error().Message();
    // Without a factory the call succeeds with an empty optional, which is not an error; the outer
    // result and the inner optional have to be checked separately.
    if (!tc.factory) {
      EXPECT_FALSE(*w) << tc.name;
      continue;
    }
    ASSERT_TRUE(*w) << tc.name;
    EXPECT_EQ((*w)->Name, "dockerwatcher");
    EXPECT_EQ((*w)->Order, 100);
    EXPECT_EQ(env.sourceInterval(), tc.interval) << tc.name;
    EXPECT_EQ(env.drainTimeout(), tc.drain) << tc.name;
    // Done is reached through RunsOn, not through the closer's base type. Close comes first, then
    // the wait, in the order a shutdown uses them.
    auto* runs = dynamic_cast<RunsOn*>((*w)->Closer.get());
    ASSERT_NE(runs, nullptr);
    EXPECT_TRUE((*w)->Closer->Close());
    EXPECT_TRUE(runs->Done().WaitFor(30s));
  }
}

TEST(BuildWatcherTest, RootlessEnginesRescanUntilClosed) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  auto c = conf({.url = engine.URL()});
  // No run folder is created, so the pattern matches no socket. The set must still be built,
  // because engines may appear later and the rescans are there to find them.
  c->GeneralDocker->RootlessURL["users"] = "unix://" + (dir.path() / "run" / "*" / "podman.sock").string();
  auto client = InitDockerClient(*c, false);
  ASSERT_TRUE(client);
  auto engines = newEngines(*c, *client);
  ASSERT_TRUE(engines) << engines.error().Message();
  ASSERT_TRUE(*engines);

  Environment env;
  auto p = env.Probe(identity(c));
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(env.engines());
  // Needed for a closer to exist at all: buildWatcher returns none when no factory is filed,
  // rootless engines or not.
  env.fileFactory(std::make_shared<idleFactory>());
  SystemContext ctx;
  ctx.Configuration = c;
  ctx.DockerClient = p->DockerClient;
  auto w = env.buildWatcher(ctx);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(*w);
  // The closer has to be the kind that also ends the rescans; closing the watcher alone would
  // leave their task running.
  EXPECT_TRUE(dynamic_cast<withRescans*>((*w)->Closer.get()));
  EXPECT_TRUE((*w)->Closer->Close());

  auto bad = conf({.url = engine.URL()});
  bad->GeneralDocker->RootlessURL["x"] = "http://nowhere";
  auto refused = newEngines(*bad, *client);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("[general.docker] rootlessURL: ")) << refused.error().Message();
}

TEST(RescansTest, CloseEndsTheTask) {
  // No primary client, a pattern that matches nothing and a constructor that can only fail: the
  // set is valid but holds no usable engine, which leaves just the task to be tested.
  auto set = dendpoints::New(nullptr, "", {"unix:///nonexistent/*/podman.sock"},
                             [](const std::string&, int) -> core::Result<std::shared_ptr<dclient::Client>> {
                               return core::Fail("none");
                             });
  ASSERT_TRUE(set);
  auto r = startRescans(*set);
  EXPECT_TRUE(r->Close());
  // A second Close must succeed as well.
  EXPECT_TRUE(r->Close());
}

// Marks what passes through ResolveV2Path with a "/resolved" prefix, so a test can tell a resolved
// path from a raw one. The two collector lookups fail with "unused", as the code under test needs
// only the version and the path.
class fakeRoot final : public pipeline::input::system::cgroup::Root {
 public:
  explicit fakeRoot(std::string v) : v_(std::move(v)) {}
  core::Result<std::shared_ptr<pipeline::input::system::cgroup::Collector>> Resolve(const std::string&,
                                                                                    const re2::RE2*) override {
    return core::Fail("unused");
  }
  core::Result<std::shared_ptr<pipeline::input::system::cgroup::Collector>> ResolveByPID(
      int32_t, pipeline::input::system::cgroup::PIDType, const std::string&, const re2::RE2*) override {
    return core::Fail("unused");
  }
  std::string ResolveV2Path(const std::string& path) override { return "/resolved" + path; }
  std::string Version() override { return v_; }

 private:
  std::string v_;
};

TEST(LookupsTest, CgroupAndNetworkNamespace) {
  testsupport::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  fs::create_directories(proc / "42" / "ns");
  // Both files exist for process 42 with different contents, so the path returned shows which was
  // read: cgroup under version 2, cpuset under version 1. Each stream is a temporary, closed and
  // flushed at the end of its statement.
  std::ofstream(proc / "42" / "cgroup") << "0::/user.slice/user-1000.slice/x.scope\n";
  std::ofstream(proc / "42" / "cpuset") << "/docker/abc\n";
  // The link points at nothing that exists. That is enough, since the lookup returns the link's
  // text and does not follow it.
  fs::create_symlink("net:[4026532000]", proc / "42" / "ns" / "net");

  // Starts without a cgroup root or system information: each lookup must then report an error, not
  // dereference a null pointer.
  SystemContext ctx;
  EXPECT_EQ(cgroupOf(ctx)(42).error().Message(), "the cgroup tree is not known");
  EXPECT_EQ(netNSOf(ctx)(42).error().Message(), "the host's /proc is not known");

  ctx.SystemInfo = pipeline::input::system::NewInfo(proc.string());
  ctx.CgroupRoot = std::make_shared<fakeRoot>("2");
  auto v2 = cgroupOf(ctx)(42);
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(*v2, "/resolved/user.slice/user-1000.slice/x.scope");
  ctx.CgroupRoot = std::make_shared<fakeRoot>("1");
  auto v1 = cgroupOf(ctx)(42);
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(*v1, "/docker/abc");
  // Process 43 has no folder, like a process that has already exited, and must give an error.
  EXPECT_FALSE(cgroupOf(ctx)(43));

  auto ns = netNSOf(ctx)(42);
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_EQ(*ns, "net:[4026532000]");
  EXPECT_FALSE(netNSOf(ctx)(43));
}

TEST(EngineWriterUIDTest, Table) {
  testsupport::LogCapture logs("quorvand/environment/docker", "debug");
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  const std::string host = "user:[4026531837]";
  struct Case {
    std::string name;
    std::string url;
    std::string link;
    int64_t want;
    std::string warning;
  };
  // The link is passed in as text, so the result does not depend on the namespace the test runs
  // in. An empty link counts as the host's; only a link that was read and differs turns the check
  // off with -1. The fake socket belongs to the test's effective user, hence geteuid.
  const Case cases[] = {
      {"the socket's owner", engine.URL(), host, static_cast<int64_t>(::geteuid()), ""},
      {"no link read", engine.URL(), "", static_cast<int64_t>(::geteuid()), ""},
      {"another user namespace", engine.URL(), "user:[4026532999]", -1, "quorvand runs in a user namespace"},
      {"unreadable socket", "unix://" + (dir.path() / "gone.sock").string(), host, 0, "cannot read the owner of "},
      {"another scheme", "tcp://127.0.0.1:2375", host, 0, ""},
  };
  for (const auto& tc : cases) {
    // The capture keeps the lines of earlier rows, so the count is compared with the one before
    // the call: exactly one new warning. Rows without a warning check only the uid.
    const int before = tc.warning.empty() ? 0 : logs.Count(tc.warning);
    EXPECT_EQ(engineWriterUID(tc.url, tc.link), tc.want) << tc.name;
    if (!tc.warning.empty()) {
      EXPECT_EQ(logs.Count(tc.warning), before + 1) << tc.name << logs.Text();
    }
  }
}

TEST(ConfigureTest, NothingWithoutClientAndAFailingStepReturnsNoClosers) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  Environment env;
  SystemContext none;
  // The context has no client, as after a Probe that reached no optional engine; Configure then
  // succeeds and files nothing.
  none.Configuration = conf({.env = "kubernetes"});
  auto empty = env.Configure(none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Closers.empty());
  EXPECT_TRUE(env.watcherFactories().empty());

  // Container logs file their factory; the watcher then refuses a zero
  // time-out, and Configure hands back nothing.
  auto c = conf({.url = engine.URL()});
  c->InputContainerFiles = std::make_shared<configuration::InputContainerFilesConfig>();
  c->InputContainerFiles->Path = dir.path().string();
  auto p = env.Probe(identity(c));
  ASSERT_TRUE(p) << p.error().Message();
  // Lowered after Probe has run with 30 s. ctx holds the same configuration object, so Configure
  // sees 1 ns, and its interval rounds down to zero.
  c->GeneralDocker->Timeout = 1ns;
  SystemContext ctx;
  ctx.Configuration = c;
  ctx.DockerClient = p->DockerClient;
  ctx.LoggingDriver = p->LoggingDriver;
  auto r = env.Configure(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "general docker configuration cannot have 0 timeout");
  // Shows that the container-log step ran before the watcher failed. The error does not take the
  // filed factory back.
  EXPECT_EQ(env.watcherFactories().count("container_logs"), 1u);

  // Disabled container logs: no factory, no watcher, no closer.
  c->GeneralDocker->Timeout = 30s;
  c->InputContainerFiles->Disabled = true;
  // Runs on the same Environment, which still holds the factory of the failed attempt; after this
  // Probe and the next Configure it must be gone. ctx keeps the client from the first Probe.
  ASSERT_TRUE(env.Probe(identity(c)));
  auto quiet = env.Configure(ctx);
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_TRUE(quiet->Closers.empty());
  EXPECT_TRUE(env.watcherFactories().empty());
}

}  // namespace
}  // namespace quorvand::environment::docker
