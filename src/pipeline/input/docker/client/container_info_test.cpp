/*
 * Checks how container records are built and queried, mostly through NewContainerInfo and without
 * an engine. The build helper supplies a started, running container, and each test changes just
 * the inputs it cares about. Tables cover time parsing, label splitting and the state predicates,
 * since those depend on combinations of inputs. Other tests pin down address selection,
 * fingerprint contents, the set-once definition and the daemon's logging driver.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/input/docker/client/client.h"
#include "pipeline/watcher/fingerprint.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::client {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

constexpr char kLogger[] = "quorvand/pipeline/input/docker";

// The trailing 1 to 5 are distinct so that mixed-up resource arguments would show: MemoryLimit
// gets 1 and CPUPeriod gets 5. The empty prefix and "_" give the field names used below, such as
// "container_ip".
std::shared_ptr<ContainerInfo> build(const std::map<std::string, std::string>& labels = {},
                                     std::string subdomain = "", std::string created = "2024-03-01T10:00:00.123456789Z",
                                     std::string started = "2024-03-01T10:00:01Z", std::vector<std::string> ips = {},
                                     std::vector<MountInfo> mounts = {}, int32_t pid = 42, bool running = true) {
  return NewContainerInfo(created, started, "", "_", labels, "abc", "sha256:1", "busybox:1", "web", std::move(mounts),
                          pid, running, std::move(ips), subdomain, 1, 2, 3, 4, 5);
}

// Returns null both when the field is absent and when it holds another type. The pointer belongs
// to the record's Fields, so the record must outlive it.
const TextList* labelsOf(const ContainerInfo& c) {
  const auto* v = c.Fields->V.get("container_labels");
  return v == nullptr ? nullptr : std::get_if<TextList>(v);
}

// Uses a new Fingerprint for each record, so the sums can be compared directly.
std::string fingerprintOf(const ContainerInfo& c) {
  watcher::Fingerprint fp;
  c.WriteFingerprint(fp);
  return fp.Sum();
}

TEST(ContainerInfoTest, FillsFieldsPathAndKeepsTheCreationText) {
  auto c = build({{"maintainer", "joe"}}, "", "2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:01Z",
                 {"10.88.0.2"});
  EXPECT_EQ(c->ID, "abc");
  EXPECT_EQ(c->Path, "abc/web/busybox:1");
  // The raw text must survive with all nine fractional digits, because the fingerprint is built
  // from it and not from the parsed time.
  EXPECT_EQ(c->CreatedRaw(), "2024-03-01T10:00:00.123456789Z");
  EXPECT_TRUE(c->CreatedReported());
  EXPECT_EQ(core::text::FormatRFC3339Nano(c->Created), "2024-03-01T10:00:00.123456789Z");
  EXPECT_TRUE(c->Started);
  EXPECT_FALSE(c->StartUnknown());
  const auto& v = c->Fields->V;
  EXPECT_EQ(std::get<std::string>(*v.get("container_id")), "abc");
  EXPECT_EQ(std::get<std::string>(*v.get("container_name")), "web");
  EXPECT_EQ(std::get<std::string>(*v.get("container_image")), "busybox:1");
  EXPECT_EQ(std::get<std::string>(*v.get("container_imageid")), "sha256:1");
  EXPECT_EQ(std::get<TextList>(*v.get("container_ip")), TextList{"10.88.0.2"});
  EXPECT_EQ(*labelsOf(*c), TextList{"maintainer=joe"});
  EXPECT_EQ(c->MemoryLimit, 1);
  EXPECT_EQ(c->CPUPeriod, 5);

  // A prefix and a dotted separator name every field.
  auto d = NewContainerInfo("", "", "acme_", ".", {}, "x", "i", "img", "n", {}, 0, false, {}, "", 0, 0, 0, 0, 0);
  EXPECT_NE(d->Fields->V.get("acme_container.id"), nullptr);
  // The name must be known even though this container has no address and no such field.
  EXPECT_EQ(d->IPField(), "acme_container.ip");
}

// Absent fields are left out instead of being sent as empty lists, while the address field's name
// is still recorded.
TEST(ContainerInfoTest, NoLabelsAndNoAddressesLeaveTheirFieldsOut) {
  auto c = build();
  EXPECT_EQ(labelsOf(*c), nullptr);
  EXPECT_EQ(c->Fields->V.get("container_ip"), nullptr);
  EXPECT_EQ(c->IPField(), "container_ip");
}

struct TimeCase {
  const char* name;
  std::string created, started;
  // createdNow expects the clock to replace the creation time. startUnknown separates a missing or
  // unreadable start from the engine's explicit zero time.
  bool createdNow, started_, startUnknown, notStartedYet;
  const char* warning;  // the WARN line, or nullptr
};

class ContainerInfoTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ContainerInfoTimeTest, ParsesOrReplacesTheTimes) {
  const auto& tc = GetParam();
  // Has to exist before the record is built, as the warnings are logged during the build.
  LogCapture logs(kLogger, "debug");
  // Taken before the build, so a creation time replaced by the clock cannot be earlier than this.
  auto before = std::chrono::system_clock::now();
  auto c = NewContainerInfo(tc.created, tc.started, "", "_", {}, "abc", "", "", "web", {}, 0, false, {}, "", 0, 0, 0,
                            0, 0);
  if (tc.createdNow) {
    EXPECT_GE(c->Created, before);
  }
  // The raw text is kept even when it cannot be parsed, as with "soon".
  EXPECT_EQ(c->CreatedRaw(), tc.created);
  EXPECT_EQ(c->Started, tc.started_);
  EXPECT_EQ(c->StartUnknown(), tc.startUnknown);
  EXPECT_EQ(c->NotStartedYet(), tc.notStartedYet);
  if (!tc.started_) {
    EXPECT_EQ(c->StartedAt, kZeroTime);
  }
  if (tc.warning != nullptr) {
    EXPECT_EQ(logs.Count("WARN", tc.warning), 1) << logs.Text();
  } else {
    // An empty start time is an expected input and must not log a warning, unlike "yesterday".
    EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
  }
}

// EngineZeroStart and EmptyStart both end with StartedAt at kZeroTime, yet just the first counts
// as not started. BadCreated has a valid start with an offset, so a bad creation time must not
// disturb the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerInfoTimeTest,
    ::testing::Values(
        TimeCase{"EngineZeroStart", "2024-03-01T10:00:00Z", "0001-01-01T00:00:00Z", false, false, false, true, nullptr},
        TimeCase{"EmptyStart", "2024-03-01T10:00:00Z", "", false, false, true, false, nullptr},
        TimeCase{"BadStart", "2024-03-01T10:00:00Z", "yesterday", false, false, true, false,
                 "failed to parse started time yesterday for container abc"},
        TimeCase{"BadCreated", "soon", "2024-03-01T10:00:01+02:00", true, true, false, false,
                 "failed to parse created time soon for container abc"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LabelCase {
  const char* name;
  std::string subdomain;
  std::map<std::string, std::string> labels;
  // Listed in sorted order, because the record's annotations are read back from an ordered map.
  // The kept labels follow key order for the same reason.
  std::vector<std::string> annotations;  // keys
  std::vector<std::string> kept;
};

class ContainerInfoLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ContainerInfoLabelTest, SplitsLabels) {
  const auto& tc = GetParam();
  auto c = build(tc.labels, tc.subdomain);
  std::vector<std::string> keys;
  for (const auto& [k, v] : c->Annotations) keys.push_back(k);
  EXPECT_EQ(keys, tc.annotations);
  const TextList* kept = labelsOf(*c);
  // A missing labels field is treated as an empty list, so a case that keeps nothing can be
  // written the same way.
  EXPECT_EQ(kept == nullptr ? TextList{} : *kept, tc.kept);
}

// In NoSubdomain, "team.quorvand.example/index" belongs to another instance and shows up nowhere.
// In Subdomain, the "green" key and "example.quorvand.logs" are dropped likewise, while
// "quorvand.example/index" fits neither an active prefix nor the exclusion pattern and stays a
// plain label.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerInfoLabelTest,
    ::testing::Values(
        LabelCase{"NoSubdomain",
                  "",
                  {{"quorvand.example/index", "a"},
                   {"example.quorvand.logs-index", "b"},
                   {"team.quorvand.example/index", "c"},
                   {"maintainer", "joe"}},
                  {"example.quorvand.logs-index", "quorvand.example/index"},
                  {"maintainer=joe"}},
        LabelCase{"Subdomain",
                  "blue",
                  {{"blue.quorvand.example/index", "a"},
                   {"example.quorvand.blue.index", "b"},
                   {"quorvand.quorvand.example/index", "c"},
                   {"example.quorvand.quorvand.index", "d"},
                   {"quorvand.example/index", "e"},
                   {"example.quorvand.logs", "f"},
                   {"green.quorvand.example/index", "g"}},
                  {"blue.quorvand.example/index", "example.quorvand.blue.index", "example.quorvand.quorvand.index",
                   "quorvand.quorvand.example/index"},
                  {"quorvand.example/index=e"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The upper-case "HOST" checks that the network name is compared without regard to case. The
// bridge network has both address families, and "empty" has neither.
TEST(ContainerInfoTest, AddressesSkipTheHostNetworkAndListIngressToo) {
  std::map<std::string, NetworkEndpoint> nets = {
      {"HOST", {"h", "192.168.1.1", ""}},
      {"bridge", {"b", "10.0.0.5", "2001:db8::5"}},
      {"ingress", {"i", "10.255.0.7", ""}},
      {"empty", {"e", "", ""}},
  };
  std::vector<std::string> asked;
  // Records each name it is asked about, so the test can see which networks were skipped before
  // the question.
  auto [ips, ingress] = Addresses(nets, [&](const std::string& name, const NetworkEndpoint&) {
    asked.push_back(name);
    return name == "ingress";
  });
  // The ingress address stays in the full list as well. The order is that of text, across all
  // networks together.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5", "10.255.0.7", "2001:db8::5"}));
  EXPECT_EQ(ingress, std::vector<std::string>{"10.255.0.7"});
  // A network without addresses is not asked about.
  EXPECT_EQ(asked, (std::vector<std::string>{"bridge", "ingress"}));

  // A null test is allowed: the three addresses are still found, and none is taken as ingress.
  auto [plain, none] = Addresses(nets, nullptr);
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_TRUE(none.empty());

  auto c = build({}, "", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", ips);
  // NewContainerInfo takes no ingress addresses, so they are set on the finished record, as the
  // disk client does.
  c->IngressIP = ingress;
  EXPECT_EQ(c->NonIngressIP(), (std::vector<std::string>{"10.0.0.5", "2001:db8::5"}));
  c->WithholdIP();
  EXPECT_TRUE(c->IP.empty());
  EXPECT_TRUE(c->IngressIP.empty());
  // The address must also be gone from the event fields, not just from the two vectors.
  EXPECT_EQ(c->Fields->V.get("container_ip"), nullptr);
}

// The default UID gives the bare ID. Setting 1000 adds the user to the key, so equal IDs from two
// engines do not collide.
TEST(ContainerInfoTest, KeyNamesTheRootlessEngine) {
  auto c = build();
  EXPECT_EQ(c->Key(), "abc");
  c->RootlessUID = 1000;
  EXPECT_EQ(c->Key(), "rootless/1000/abc");
}

TEST(ContainerInfoTest, FingerprintCoversIdentityNotState) {
  std::vector<MountInfo> m1 = {{"a", "/s/a", "/d/a"}, {"b", "/s/b", "/d/b"}};
  // The same two mounts in reverse order, to show that their order does not affect the sum.
  std::vector<MountInfo> m2 = {m1[1], m1[0]};
  auto a = build({}, "", "2024-03-01T10:00:00Z", "", {}, m1);
  auto b = build({}, "", "2024-03-01T10:00:00Z", "", {}, m2);
  EXPECT_EQ(fingerprintOf(*a), fingerprintOf(*b));
  // Pid, running state, addresses and resources do not count.
  auto c = build({}, "", "2024-03-01T10:00:00Z", "2024-03-01T11:00:00Z", {}, m1, 7, false);
  // Set after the build, so Fields gets no "container_ip" and the check is about the IP member
  // alone.
  c->IP = {"10.0.0.1"};
  c->MemoryLimit = 99;
  EXPECT_EQ(fingerprintOf(*a), fingerprintOf(*c));
  // The creation text does, byte for byte (same instant, other writing).
  auto d = build({}, "", "2024-03-01T10:00:00.000Z", "", {}, m1);
  // ".000Z" names the same instant as "Z", yet the sums differ because the text is what counts.
  EXPECT_NE(fingerprintOf(*a), fingerprintOf(*d));
  auto e = build({{"quorvand.example/index", "x"}}, "", "2024-03-01T10:00:00Z", "", {}, m1);
  // This label is an annotation, so it changes what the container is configured to do and must
  // change the sum.
  EXPECT_NE(fingerprintOf(*a), fingerprintOf(*e));
}

// Each row gives the inputs and then the expected IsFinished, NotStartedYet and
// RemovedNotSeenStarted.
TEST(ContainerInfoTest, StatePredicates) {
  struct Case {
    const char* name;
    std::string started;
    bool running;
    int32_t pid;
    bool withhold, removed;
    bool finished, notStarted, removedNotSeen;
  };
  // RunningWithoutPid and RunningPidWithheld both end with PID 0, and just the first is finished.
  // CreatedThenRemoved is known not to have started, while StartUnknownRemoved is not, so the last
  // predicate is false for it.
  const Case cases[] = {
      {"Running", "2024-03-01T10:00:00Z", true, 9, false, false, false, false, false},
      {"Exited", "2024-03-01T10:00:00Z", false, 0, false, false, true, false, false},
      {"RunningWithoutPid", "2024-03-01T10:00:00Z", true, 0, false, false, true, false, false},
      {"RunningPidWithheld", "2024-03-01T10:00:00Z", true, 9, true, false, false, false, false},
      {"Created", "0001-01-01T00:00:00Z", false, 0, false, false, false, true, false},
      {"CreatedThenRemoved", "0001-01-01T00:00:00Z", false, 0, false, true, true, false, true},
      {"StartUnknownRemoved", "", false, 0, false, true, true, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = build({}, "", "2024-03-01T10:00:00Z", tc.started, {}, {}, tc.pid, tc.running);
    if (tc.withhold) c->WithholdPID();
    // Withholding comes first, so the copy would have to carry that mark along. Replacing c drops
    // the original, which the copy does not need.
    if (tc.removed) c = c->Removed();
    EXPECT_EQ(c->IsFinished(), tc.finished);
    EXPECT_EQ(c->NotStartedYet(), tc.notStarted);
    EXPECT_EQ(c->RemovedNotSeenStarted(), tc.removedNotSeen);
  }
}

TEST(ContainerInfoTest, DefinitionIsParsedOrSetOnce) {
  auto c = build({{"quorvand.example/index", "main"}});
  auto def = c->GetConfiguration();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(*def->Index, "main");
  // Comes too late: the definition was already parsed, so the call is ignored and the next read
  // gives the same pointer.
  c->SetDefinition(std::make_shared<pipeline::Definition>());
  EXPECT_EQ(c->GetConfiguration(), def);

  auto d = build({{"quorvand.example/index", "main"}});
  auto set = std::make_shared<pipeline::Definition>();
  d->SetDefinition(set);
  // Set before the first read, the given definition replaces parsing, and the "main" label is not
  // looked at.
  EXPECT_EQ(d->GetConfiguration(), set);

  // The removed copy carries the definition and leaves the record as it was.
  c->LogDriver = "k8s-file";
  c->LogPath = "/var/lib/containers/storage/overlay-containers/x/userdata/ctr.log";
  auto gone = c->Removed();
  EXPECT_EQ(gone->LogDriver, c->LogDriver);
  EXPECT_EQ(gone->LogPath, c->LogPath);
  EXPECT_TRUE(gone->IsRemoved());
  EXPECT_FALSE(c->IsRemoved());
  EXPECT_EQ(gone->GetConfiguration(), def);
  // Compares pointers: the copy shares the fields object with the original.
  EXPECT_EQ(gone->Fields, c->Fields);

  // Concurrent first calls agree on one definition.
  auto e = build({{"quorvand.example/index", "main"}});
  std::shared_ptr<pipeline::Definition> seen[4];
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own slot, so the slots need no lock. The record is captured by value,
    // which keeps it alive in each thread.
    for (auto& s : seen) threads.emplace_back([&s, e] { s = e->GetConfiguration(); });
  }
  // The vector's scope has ended, and jthread joins on destruction, so the four slots are final
  // here.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// Walks through the order of choice: the reported driver, then Podman's own, then the engine's
// default.
TEST(DaemonInfoTest, EffectiveLoggingDriver) {
  DaemonInfo docker;
  EXPECT_EQ(docker.EffectiveLoggingDriver(), "json-file");
  EXPECT_FALSE(docker.IsPodman());
  DaemonInfo podman;
  // A Libpod API version is what makes the info count as Podman.
  podman.LibpodAPIVersion = "4.3.1";
  EXPECT_EQ(podman.EffectiveLoggingDriver(), "journald");
  EXPECT_TRUE(podman.IsPodman());
  // The engine's own driver, from /libpod/info, where /info names none.
  podman.PodmanLogDriver = "k8s-file";
  EXPECT_EQ(podman.EffectiveLoggingDriver(), "k8s-file");
  podman.LoggingDriver = "journald";
  EXPECT_EQ(podman.EffectiveLoggingDriver(), "journald");
  // Docker has no such answer.
  docker.PodmanLogDriver = "k8s-file";
  EXPECT_EQ(docker.EffectiveLoggingDriver(), "json-file");
}

TEST(ContainerInfoTest, ErrorsAreDistinctValues) {
  EXPECT_EQ(ErrNotSupported.Message(), "not supported by this docker client");
  EXPECT_EQ(ErrPartialListing.Message(), "some containers could not be described");
  EXPECT_EQ(ErrWrongPeer.Message(), "the socket answers as another user");
  // Wrapping changes the message but keeps the cause, so callers must test with core::Is and not
  // by comparing text.
  auto wrapped = core::Error::Wrap("x: " + ErrWrongPeer.Message(), ErrWrongPeer);
  EXPECT_TRUE(core::Is(wrapped, ErrWrongPeer));
  EXPECT_FALSE(core::Is(wrapped, ErrPartialListing));
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client
