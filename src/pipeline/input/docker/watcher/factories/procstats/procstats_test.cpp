/*
 * Tests the factory and the pipe together: records are queued in an in-memory source, pulled
 * through the pipe and checked for fields, annotations and drops. Containers enter the map by the
 * real route, Plan and then Build, so these cases cover both sides of it. The pure functions have
 * table tests of their own that need no fixture. The handler gauge is looked up by name and shared
 * by all the tests, so it is compared with a value read beforehand, and tests that build handlers
 * also close them.
 */
#include "pipeline/input/docker/watcher/factories/procstats/procstats.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <deque>

#include "core/metrics/metrics.h"
#include "pipeline/context.h"
#include "pipeline/definition.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/client/client.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::watcher::factories::procstats {
namespace {

namespace pw = ::quorvand::pipeline::watcher;

const std::string kID = std::string(60, 'a') + "0123";  // 64 characters
// Differs from kID so that nested paths can show which of two ids was used.
const std::string kOther = std::string(64, 'b');

// Hands out queued results in order, errors included. An empty queue gives a null event instead of
// an error, which is how a test sees that the pipe dropped everything before it.
class records final : public pipeline::Source {
 public:
  std::deque<core::Result<std::unique_ptr<pipeline::Event>>> queue;
  void Push(const std::string& cpuset, const std::string& cmdline = "/bin/app") {
    auto ev = std::make_unique<pipeline::Event>();
    ev->EventFields = std::make_shared<pipeline::EventFields>();
    // An empty cpuset argument means that the record has no such field, not an empty one.
    if (!cpuset.empty()) ev->EventFields->V.insert_or_assign("cpuset", cpuset);
    ev->EventFields->V.insert_or_assign("cmdline", cmdline);
    ev->EventFields->V.insert_or_assign("pid", int64_t{7});
    // A marker that shows whether the pipe replaced the record's own annotation.
    ev->Annotations.Source = "host-source";
    queue.push_back(std::move(ev));
  }
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context&) override {
    if (queue.empty()) return std::unique_ptr<pipeline::Event>();
    auto r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
};

// A container that is not running also gets pid 0.
std::shared_ptr<client::ContainerInfo> container(const std::string& id, bool running,
                                                 std::map<std::string, std::string> labels = {}, int rootlessUID = 0) {
  auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", labels, id,
                                    "sha256:01", "busybox:latest", "web", {}, running ? 42 : 0, running, {}, "", 0, 0,
                                    0, 0, 0);
  // Set after construction; a non-zero uid makes the container's key a rootless one.
  c->RootlessUID = rootlessUID;
  return c;
}

// The two placeholders tell a missing field and a non-text one apart from an empty string.
std::string text(const pipeline::Event& ev, const std::string& name) {
  const auto* v = ev.EventFields->V.get(name);
  if (!v) return "<none>";
  const auto* s = std::get_if<std::string>(v);
  return s ? *s : "<not text>";
}

// Takes one container through Plan and Build as the watcher would. Returns null after a recorded
// failure or when not exactly one unit was planned, so callers that go on to use the handler check
// it first.
std::shared_ptr<pw::Handler> buildOne(Made& made, const std::shared_ptr<client::ContainerInfo>& c) {
  auto units = made.Factory->Plan(c);
  EXPECT_TRUE(units) << units.error().Message();
  if (!units || units->size() != 1) return nullptr;
  auto h = (*units)[0].Build();
  EXPECT_TRUE(h);
  return h ? *h : nullptr;
}

TEST(ContainerIDTest, HandScanAgreesWithTheExpression) {
  // The added group makes PartialMatch write the match into want. Without a match want stays
  // empty, which equals the empty view of the hand scan.
  const RE2 re(std::string("(") + std::string(containerIDRegex) + ")");
  // Covers one character too few, an exact fit, a run longer than 64, and runs split by "-" or
  // "_", which must not be added together: 63 letters, a dash and kID have to give kID.
  const std::vector<std::string> cases = {
      "",
      std::string(63, 'a'),
      std::string(64, 'a'),
      "docker-" + kID + ".scope",
      "x-" + std::string(63, 'c') + "-" + kID,
      std::string(70, 'Z') + "-tail",
      "libpod-" + std::string(30, '1') + "_" + std::string(64, '9'),
  };
  for (const auto& c : cases) {
    std::string want;
    RE2::PartialMatch(c, re, &want);
    EXPECT_EQ(findContainerID(c), want) << c;
  }
}

TEST(ResolvesToDevNullTest, Table) {
  struct Case {
    std::string indexType, metricsOutput, output;
    bool want;
  };
  // The first three rows differ in what a devnull metrics output leaves open: "metrics" needs
  // nothing more, while "both" still depends on the regular output. The row with a trailing blank
  // shows that names are not trimmed.
  const std::vector<Case> cases = {
      {"metrics", "DevNull", "splunk", true},
      {"both", "DevNull", "splunk", false},
      {"both", "DevNull", "devnull", true},
      {"metrics", "splunk::other", "devnull", false},
      {"both", "elastic", "DEVNULL", false},
      {"", "splunk::other", "devnull", true},  // no metrics stream: the output decides
      {"", "", "DevNull", true},
      {"", "", "devnull ", false},
      {"", "", "splunk", false},
  };
  for (const auto& c : cases) {
    pipeline::MetricsRouting r;
    r.IndexType = c.indexType;
    r.MetricsOutput = c.metricsOutput;
    EXPECT_EQ(ResolvesToDevNull(r, c.output), c.want) << c.indexType << "|" << c.metricsOutput << "|" << c.output;
  }
}

TEST(HideArgsTest, Table) {
  // Texts without a blank, the empty one included, must come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sleep 1000", "sleep HIDDEN_ARGS(1)"},
      {"a b c d", "a HIDDEN_ARGS(3)"},
      {"a  b", "a HIDDEN_ARGS(2)"},
      {"single", "single"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hideArgs(in), want) << in;
}

class EnrichTest : public ::testing::Test {
 protected:
  Made make(const std::string& output = "splunk", std::vector<Option> options = {}, core::ini::Regex filter = nullptr,
            bool hide = false) {
    // The source is a template, so a test can tell an expanded annotation from a copied default.
    // The default routing leaves the verdict to output.
    auto m = NewFactory(std::move(filter), output, "procs", "/proc/{{container_id}}", hide, {}, std::move(options));
    EXPECT_TRUE(m);
    // Copies shared pointers, so the returned pipe and factory still use the same map.
    return *m;
  }
  // Every pipe made in a test reads from the one src, so leftover records would reach the next
  // pipe. Null means that the queue ran out, possibly after drops.
  std::unique_ptr<pipeline::Event> next(Made& m) {
    auto r = m.Pipe->Next(pipeline::Context{}, src);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
  }
  records src;
  // The factory's own gauge name, so this pointer sees what its handlers count.
  core::metrics::Gauge* gauge_ = core::metrics::GetGauge("docker_handlers(name=procstats)", "");
};

TEST_F(EnrichTest, HostProcessPassesAndIsDroppedForADevNullDefault) {
  auto m = make();
  src.Push("/system.slice/cron.service");
  auto ev = next(m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Annotations.Source, "host-source");
  EXPECT_EQ(text(*ev, "cmdline"), "/bin/app");

  // The mixed case also checks that the name is compared in lower case.
  auto dn = make("DevNull");
  src.Push("/system.slice/cron.service");
  src.Push("");
  // One call has to consume both records; the second has no cpuset, so the pipe's default alone
  // decides.
  EXPECT_FALSE(next(dn));
  EXPECT_TRUE(src.queue.empty()) << "both records are dropped inside the pipe";
}

TEST_F(EnrichTest, ContainerProcessGetsFieldsAndAnnotationsUntilTheHandlerCloses) {
  auto m = make();
  const double before = gauge_->Get().Value;
  auto h = buildOne(m, container(kID, true));
  ASSERT_TRUE(h);
  EXPECT_EQ(gauge_->Get().Value, before + 1);
  const std::string path = "/system.slice/docker-" + kID + ".scope";
  src.Push(path);
  auto ev = next(m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(text(*ev, "container_id"), kID);
  EXPECT_EQ(text(*ev, "container_name"), "web");
  // The template given in make, expanded with the container's id.
  EXPECT_EQ(ev->Annotations.Source, "/proc/" + kID);
  EXPECT_EQ(ev->Annotations.Index, "procs");
  EXPECT_EQ(ev->Annotations.Output, "splunk");

  // Counts as the first close, because draining forwards to Close; the explicit Close after it
  // must fail.
  ASSERT_TRUE(h->DrainAndClose());
  auto again = h->Close();  // a second close changes nothing more
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already closed");
  EXPECT_EQ(gauge_->Get().Value, before);
  // Without a rootless uid the key is the plain id.
  EXPECT_FALSE(m.Metadata->Find(kID));
  src.Push(path);
  ev = next(m);
  // The record still arrives, since the default output is not devnull; it just carries no
  // container data.
  ASSERT_TRUE(ev);
  EXPECT_EQ(text(*ev, "container_id"), "<none>");
}

TEST_F(EnrichTest, PlanTable) {
  auto m = make();
  EXPECT_EQ(m.Factory->Name(), "procstats");
  // A null object fails the type check and is not taken for an empty plan.
  EXPECT_EQ(m.Factory->Plan(nullptr).error().Message(), "invalid type");
  auto stopped = m.Factory->Plan(container(kID, false));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->empty());
  auto disabled = m.Factory->Plan(container(kID, true, {{"quorvand.example/procstats-disabled", "true"}}));
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->empty());
  auto one = m.Factory->Plan(container(kID, true));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Key, "container");
  EXPECT_TRUE((*one)[0].Ephemeral);
  EXPECT_TRUE((*one)[0].Source.empty());
}

TEST_F(EnrichTest, LabelsDecideOutputHidingAndDevNull) {
  // Must exist before the handlers are built, as the warning is logged during Build.
  testsupport::LogCapture logs;
  struct Case {
    std::map<std::string, std::string> labels;
    bool dropped;
    std::string cmdline;
    std::string output;
  };
  // The devnull label drops the record although the pipe's default is splunk. The row with two
  // outputs falls back to the default and is the one that logs.
  const std::vector<Case> cases = {
      {{{"quorvand.example/procstats-hideargs", "true"}}, false, "sleep HIDDEN_ARGS(1)", "splunk"},
      {{{"quorvand.example/procstats-output", "devnull"}}, true, "", ""},
      {{{"quorvand.example/procstats-output", "splunk::a,splunk::b"}}, false, "sleep 1000", "splunk"},
      {{{"quorvand.example/procstats-output", "other"}}, false, "sleep 1000", "other"},
  };
  for (const auto& c : cases) {
    // A new map for each row, so no label of an earlier row has an effect.
    auto m = make();
    auto h = buildOne(m, container(kID, true, c.labels));
    ASSERT_TRUE(h);
    // The id is in the parent of the last element, so the lookup has to walk up one step.
    src.Push("/machine.slice/libpod-" + kID + ".scope/container", "sleep 1000");
    auto ev = next(m);
    if (c.dropped) {
      EXPECT_FALSE(ev);
    } else {
      ASSERT_TRUE(ev);
      EXPECT_EQ(text(*ev, "cmdline"), c.cmdline);
      EXPECT_EQ(ev->Annotations.Output, c.output);
    }
    (void)h->Close();
  }
  EXPECT_EQ(logs.Count("container proc stats do not support index override with output"), 1);
}

TEST_F(EnrichTest, RootlessLookupsByTheOwnerOfTheUserSlice) {
  // The user-1000.slice element is what makes 1000 the owner of this path.
  const std::string slice = "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kID + ".scope";
  struct Case {
    std::string name;
    std::vector<Option> options;
    std::vector<std::pair<std::string, int>> stored;  // id, rootless uid
    std::string wantName;                             // "" for no hit
  };
  // The container's name records which key it was stored under, since the id is the same
  // throughout.
  auto named = [](const std::string& id, int uid, const std::string& name) {
    auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", {}, id, "sha256:01",
                                      "busybox", name, {}, 42, true, {}, "", 0, 0, 0, 0, 0);
    c->RootlessUID = uid;
    return c;
  };
  // With both keys stored, the plain one wins because it is tried first. In the row with uid 1001
  // the entry sits under "rootless/1001/", while the path asks for 1000 and finds nothing.
  const std::vector<Case> cases = {
      {"owners known", {WithEngineOwners(0)}, {{kID, 1000}}, "rootless-1000"},
      {"owners unknown: plain ids only", {}, {{kID, 1000}}, ""},
      {"owners unknown, plain id", {}, {{kID, 0}}, "primary"},
      {"primary owned by 1000: plain id first", {WithEngineOwners(1000)}, {{kID, 0}, {kID, 1000}}, "primary"},
      {"primary owned by 1000, only rootless", {WithEngineOwners(1000)}, {{kID, 1000}}, "rootless-1000"},
      {"other owner's key", {WithEngineOwners(0)}, {{kID, 1001}}, ""},
      {"primary owned by root: slice of 1000 skips the plain id", {WithEngineOwners(0)}, {{kID, 0}}, ""},
  };
  for (const auto& c : cases) {
    auto m = make("splunk", c.options);
    std::vector<std::shared_ptr<pw::Handler>> hs;
    for (const auto& [id, uid] : c.stored)
      hs.push_back(buildOne(m, named(id, uid, uid ? "rootless-" + std::to_string(uid) : "primary")));
    src.Push(slice);
    auto ev = next(m);
    ASSERT_TRUE(ev) << c.name;
    // A miss still yields the record, so it shows as a missing name and not as a null event.
    EXPECT_EQ(text(*ev, "container_name"), c.wantName.empty() ? "<none>" : c.wantName) << c.name;
    for (auto& h : hs) (void)h->Close();
  }
}

TEST_F(EnrichTest, OutermostContainerWinsAndTheFilterLimits) {
  auto m = make("splunk", {}, std::make_shared<const re2::RE2>("^/docker/"));
  auto outer = buildOne(m, container(kID, true));
  auto inner = buildOne(m, container(kOther, true));
  // Both ids are stored. The walk meets kOther first and then kID, which must replace it.
  src.Push("/docker/" + kID + "/docker/" + kOther);
  auto ev = next(m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(text(*ev, "container_id"), kID);
  // The id is known, but neither this path nor its ancestor matches the filter, so the record
  // passes without container data.
  src.Push("/elsewhere/" + kID);
  ev = next(m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(text(*ev, "container_id"), "<none>");
  (void)outer->Close();
  (void)inner->Close();
}

TEST_F(EnrichTest, SourceErrorsAndNonTextPathsPass) {
  // With a devnull default, an error must still come through and not be skipped like a record.
  auto m = make("devnull");
  src.queue.push_back(core::Fail("no data"));
  auto r = m.Pipe->Next(pipeline::Context{}, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no data");
  auto kept = make("splunk", {}, nullptr, true);
  auto ev = std::make_unique<pipeline::Event>();
  ev->EventFields = std::make_shared<pipeline::EventFields>();
  // A numeric cpuset allows no lookup, so the pipe's own hiding default applies, which make turned
  // on here.
  ev->EventFields->V.insert_or_assign("cpuset", int64_t{5});
  ev->EventFields->V.insert_or_assign("cmdline", std::string("a b"));
  src.queue.push_back(std::move(ev));
  auto out = next(kept);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out, "cmdline"), "a HIDDEN_ARGS(1)");
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::procstats
