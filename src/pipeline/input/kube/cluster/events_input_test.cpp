/*
 * Checks the Kubernetes events input from outside: it feeds in watch events and looks at the
 * pipeline events, log lines and API requests that result. Many tests push steps into script_,
 * build the input with the fixture's input() and let Drain collect what is forwarded, while a fake
 * API server answers the namespace look-ups. A fake clock lets a TTL run out without waiting. Two
 * tests go without the script and use the API client's own list and watch, with a reader thread
 * that Close has to release. Namespaces and ttl_ have to be set up before the input reads them.
 */
#include "pipeline/input/kube/cluster/events_input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "core/kubernetes/api/client.h"
#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/cluster/cluster_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Item;
using testsupport::kubeapi::FakeAPIServer;

// The fake clock stands here until a test moves it, so an event without a usable time must carry
// exactly this one.
const core::WallTime kStart = core::WallTime(std::chrono::seconds(1'800'000'000));

// Builds an ADDED watch event whose name repeats its version: event(120) is named e120, so a test
// can tell from the output which versions got through. An empty ns leaves the namespace key out
// instead of writing an empty string. The members of extra are set last, at the object's top
// level, so one called metadata would replace the name and the version.
std::string event(int rv, const std::string& ns = "", json extra = json::object()) {
  json obj = {{"kind", "Event"}, {"metadata", {{"name", "e" + std::to_string(rv)}, {"resourceVersion", std::to_string(rv)}}}};
  if (!ns.empty()) obj["metadata"]["namespace"] = ns;
  for (auto& [k, v] : extra.items()) obj[k] = v;
  return json({{"type", "ADDED"}, {"object", obj}}).dump();
}

// Parses the forwarded message again, so it also fails the test, by an exception, when the message
// is not JSON or has no name.
std::string metadataName(const Event& ev) {
  return json::parse(ev.Message.view())["object"]["metadata"]["name"].get<std::string>();
}

// The input works with pointers and clients that belong to this fixture, so it must not outlive
// the test body that creates it.
class EventsInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Namespaces());
    reader_ = client::testing::ClientFor(api_);
    namespaces_ = client::http::NewListNamespace(reader_, MetadataConfig{.Prefix = "kubernetes.", .FieldsSeparator = "."});
  }
  // Type and Source stay empty, which leaves them for the input to fill from the product. Index
  // and Host are set so that a test can see which of them a namespace's settings replace.
  static EventAnnotations annotations() {
    EventAnnotations a;
    a.Index = "kidx";
    a.Host = "n1";
    return a;
  }
  // Takes ttl_ and the address of clock_ as they are at the call, so a test that wants another TTL
  // sets it first. Without withNamespaces the look-up is null and no namespace can be read.
  std::shared_ptr<Input> input(bool reduce = true, bool excludeManaged = false, std::string product = "kubetest",
                               bool withNamespaces = true) {
    auto fields = std::make_shared<EventFields>();
    // A value no test namespace has, so a field taken from an event's namespace can be told from
    // the base one.
    fields->V.insert_or_assign("kubernetes.namespace", std::string("base-ns"));
    fields->V.insert_or_assign("host", std::string("n1"));
    return NewKubeEventsInput(fields, reader_, withNamespaces ? namespaces_ : nullptr, ttl_, std::move(product),
                              excludeManaged, annotations(), "splunk", reduce, 10min,
                              {.Clock = &clock_, .Streams = script_.opener()});
  }
  void addNamespace(const std::string& name, json annotations) {
    api_.Apply(json({{"apiVersion", "v1"},
                     {"kind", "Namespace"},
                     {"metadata", {{"name", name}, {"labels", {{"team", "a"}}}, {"annotations", annotations}}}})
                   .dump());
  }
  // Counts single reads by exact path; a list of all namespaces has a shorter path and does not
  // count. The difference between one read and two is how the tests see the cache at work.
  size_t namespaceReads(const std::string& name) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : api_.Requests()) n += r.method == "GET" && r.path == "/api/v1/namespaces/" + name;
    return n;
  }

  // Declared ahead of the clients that talk to it, so it is destroyed after them.
  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> reader_;
  std::shared_ptr<client::ListNamespace> namespaces_;
  core::FakeClock clock_{kStart};
  testing::Script script_;
  // Zero switches off the caching between watch events.
  core::Duration ttl_ = 5min;
};

// Initialize alone must open the stream and fill the annotations; Next is not called here.
TEST_F(EventsInputTest, OpensAClusterWideWatchOfCoreEventsAndFillsItsAnnotations) {
  auto in = input();
  EXPECT_EQ(in->Name(), "kubetest_events");
  Context ctx(core::Background(), "splunk");
  auto conf = in->Initialize(ctx);
  ASSERT_TRUE(conf.has_value());
  EXPECT_EQ((*conf)->Polling, 1s);
  EXPECT_EQ((*conf)->MaxPolling, 5s);
  EXPECT_EQ((*conf)->Annotations->Type, "kubetest_events");
  EXPECT_EQ((*conf)->Annotations->Source, "/kubetest");
  EXPECT_EQ((*conf)->Annotations->Index, "kidx");
  ASSERT_EQ(script_.requests.size(), 1u);
  EXPECT_EQ(script_.requests[0].Kind, "Event");
  EXPECT_EQ(script_.requests[0].APIVersion, "v1");
  // An empty namespace stands for all of them, which makes the watch cluster-wide.
  EXPECT_EQ(script_.requests[0].Namespace, "");
  EXPECT_EQ(script_.requests[0].RelistInterval, 10min);
  // The input has to learn where a list begins and ends, as the client may list again inside one
  // watch without a Continue or Retry.
  EXPECT_TRUE(script_.requests[0].ListBoundaries);
}

// The versions expected in forwarded are in order of arrival, with repeats where the input lets
// them through.
struct DuplicateCase {
  const char* name;
  bool reduce;
  std::vector<int> forwarded;
};

class EventsDuplicateTest : public EventsInputTest, public ::testing::WithParamInterface<DuplicateCase> {};

// Runs one script of 47 events with and without reduceDuplicate. Without it all 47 come out; with
// it 24 do, the versions 100 to 123 once each.
TEST_P(EventsDuplicateTest, AWatchRestartReplaysTheRelistUpToThePreviousMaximum) {
  // The first watch reaches 120; the next one's list replays 100 to 120.
  for (int rv = 100; rv <= 120; ++rv) script_.steps.push_back(Item(event(rv)));
  // Ends the first watch with its maximum at 120. From here on the second list's 100 to 120 are at
  // or below the threshold and dropped, and 121 passes.
  script_.steps.push_back(testing::Continue());
  for (int rv = 100; rv <= 120; ++rv) script_.steps.push_back(Item(event(rv)));
  script_.steps.push_back(Item(event(121)));
  // A second restart: 121 is the new threshold, 122 passes.
  script_.steps.push_back(testing::Retry());
  script_.steps.push_back(Item(event(121)));
  script_.steps.push_back(Item(event(122)));
  // The API client lists again inside one watch (after 410 Gone): the same.
  script_.steps.push_back(testing::Started());
  // Started makes the 122 just read the new threshold, so this repeat is dropped, while 123 after
  // the list passes.
  script_.steps.push_back(Item(event(122)));
  script_.steps.push_back(testing::Complete());
  script_.steps.push_back(Item(event(123)));
  auto in = input(GetParam().reduce);
  std::vector<int> got;
  // Cuts the leading e off the name, which leaves the version: e121 gives 121.
  for (auto& ev : testing::Drain(*in)) got.push_back(std::stoi(metadataName(*ev).substr(1)));
  EXPECT_EQ(got, GetParam().forwarded);
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Joins the parts as they are, without sorting or removing repeats, because the repeats are what
// the unreduced case expects.
std::vector<int> concat(std::vector<std::vector<int>> parts) {
  std::vector<int> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The unreduced list follows the script: 100 to 120 from the first watch, 100 to 121 from the
// second, then 121 and 122, the relisted 122, and 123.
INSTANTIATE_TEST_SUITE_P(Cases, EventsDuplicateTest,
                         ::testing::Values(DuplicateCase{"Reduced", true, concat({range(100, 121), {122, 123}})},
                                           DuplicateCase{"NotReduced", false,
                                                         concat({range(100, 120), range(100, 121), {121, 122, 122, 123}})}),
                         [](const auto& info) { return std::string(info.param.name); });

// The members of object are merged into the Event itself, next to its metadata.
struct TimeCase {
  const char* name;
  json object;
  std::optional<std::string> want;  // nullopt: the time of reading
};

class EventsTimeTest : public EventsInputTest, public ::testing::WithParamInterface<TimeCase> {};

// One event without a namespace and an input without a look-up, so nothing but the object's own
// times can decide the result.
TEST_P(EventsTimeTest, TakesTheFirstTimeThatParses) {
  script_.steps.push_back(Item(event(1, "", GetParam().object)));
  auto in = input(true, false, "kubetest", false);
  auto got = testing::Drain(*in);
  ASSERT_EQ(got.size(), 1u);
  // Both arms need the same type, hence the cast of the clock's start to nanoseconds.
  Time want = GetParam().want ? *core::text::ParseRFC3339(*GetParam().want)
                              : std::chrono::time_point_cast<std::chrono::nanoseconds>(kStart);
  EXPECT_EQ(got[0]->Time, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventsTimeTest,
    ::testing::Values(
        TimeCase{"FirstTimestampOnly", {{"firstTimestamp", "2026-01-02T03:04:05Z"}}, "2026-01-02T03:04:05Z"},
        TimeCase{"SeriesBeforeLastTimestamp",
                 {{"series", {{"lastObservedTime", "2026-01-02T03:04:09.123456Z"}}},
                  {"lastTimestamp", "2026-01-02T03:04:06Z"}},
                 "2026-01-02T03:04:09.123456Z"},
        TimeCase{"UnparsableLastTimestampFallsThroughToEventTime",
                 {{"lastTimestamp", "yesterday"}, {"eventTime", "2026-01-02T03:04:07.5Z"},
                  {"firstTimestamp", "2026-01-02T03:04:01Z"}},
                 "2026-01-02T03:04:07.5Z"},
        TimeCase{"NullLastTimestampFallsThrough",
                 {{"lastTimestamp", nullptr}, {"firstTimestamp", "2026-01-02T03:04:01Z"}},
                 "2026-01-02T03:04:01Z"},
        TimeCase{"NoTimeAtAll", json::object(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Mixes a silenced namespace with one that has settings of its own, so a drop that reached too
// far, or settings that leaked from one to the other, would show.
TEST_F(EventsInputTest, ANamespaceWhoseEventsGoToDevNullDropsThem) {
  addNamespace("quiet", {{"quorvand.example/events-output", "DevNull"}});
  addNamespace("loud", {{"quorvand.example/events-output", "es"}, {"quorvand.example/events-index", "nsidx"},
                        {"quorvand.example/events-userfields.team", "blue"}});
  script_.steps = {Item(event(1, "quiet")), Item(event(2, "loud")), Item(event(3, "quiet"))};
  // The counter is found by a name made from the product. A product of its own keeps the events of
  // other tests out of the count.
  auto in = input(true, false, "kubetest_devnull");
  auto counter = core::metrics::GetCounter("kubetest_devnull_events_count", "");
  auto got = testing::Drain(*in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(metadataName(*got[0]), "e2");
  EXPECT_EQ(got[0]->Annotations.Output, "es");
  EXPECT_EQ(got[0]->Annotations.Index, "nsidx");
  // The namespace sets no host, so the input's own stays.
  EXPECT_EQ(got[0]->Annotations.Host, "n1");
  EXPECT_EQ(got[0]->AckID, "kube-events");
  ASSERT_TRUE(got[0]->EventFields);
  EXPECT_EQ(std::get<std::string>(*got[0]->EventFields->V.get("kubernetes.namespace")), "loud");
  EXPECT_EQ(std::get<std::string>(*got[0]->EventFields->V.get("team")), "blue");
  EXPECT_TRUE(got[0]->EventFields->V.contains("kubernetes.namespace.labels"));
  // Only what was forwarded is counted.
  EXPECT_EQ(counter->Get().Value, 1);
}

// Tells two kinds of missing output apart: a namespace that was read but names none gets the
// default output, while an event without a namespace names no output at all.
TEST_F(EventsInputTest, EventsOfANamespaceWithoutSettingsGoToTheDefaultOutput) {
  addNamespace("plain", json::object());
  script_.steps = {Item(event(1, "plain")), Item(event(2))};
  auto got = testing::Drain(*input());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Annotations.Output, "splunk");
  EXPECT_EQ(got[0]->Annotations.Index, "kidx");
  // No namespace: as read, no output named (the router's default).
  EXPECT_EQ(got[1]->Annotations.Output, "");
  EXPECT_TRUE(got[1]->EventFields->V.empty());
}

// Calls Next by hand instead of draining, with the clock standing still, so both events fall
// within the TTL.
TEST_F(EventsInputTest, TwoEventsOfOneNamespaceWithinTheTTLReadItOnce) {
  addNamespace("shop", json::object());
  script_.steps = {Item(event(1, "shop")), Item(event(2, "shop"))};
  auto in = input();
  Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  ASSERT_TRUE(in->Next(ctx));
  ASSERT_TRUE(in->Next(ctx));
  EXPECT_EQ(namespaceReads("shop"), 1u);
}

// Follows a readable and an unreadable namespace through the same cache. The failed read of gone
// is remembered too: its second event causes neither a request nor another warning until the TTL
// has passed.
TEST_F(EventsInputTest, ANamespaceIsReadAgainOnceTheTTLHasPassedAndAFailureIsKeptAsLong) {
  addNamespace("shop", json::object());
  script_.steps = {Item(event(1, "shop")), Item(event(2, "gone")), Item(event(3, "gone")), Item(event(4, "shop")),
                   Item(event(5, "gone"))};
  testsupport::LogCapture logs;
  auto in = input();
  Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  ASSERT_TRUE(in->Next(ctx));
  auto second = in->Next(ctx);
  ASSERT_TRUE(second && *second);
  // A namespace that cannot be read: forwarded without namespace data.
  EXPECT_EQ((*second)->Annotations.Output, "");
  ASSERT_TRUE(in->Next(ctx));
  EXPECT_EQ(namespaceReads("gone"), 1u);
  EXPECT_EQ(logs.Count("failed to load namespace gone."), 1);
  // One second beyond the TTL of five minutes, so the entries for shop and gone have both run out
  // and each is read a second time.
  clock_.Advance(5min + 1s);
  ASSERT_TRUE(in->Next(ctx));
  ASSERT_TRUE(in->Next(ctx));
  EXPECT_EQ(namespaceReads("shop"), 2u);
  EXPECT_EQ(namespaceReads("gone"), 2u);
}

// Without metadataTTL a list still reads each namespace once, however many
// of its Events are in it; Events taken off the watch after it read theirs
// afresh, as nothing caches them.
TEST_F(EventsInputTest, TheEventsOfAListShareTheirNamespacesReadsWithoutMetadataTTL) {
  addNamespace("shop", json::object());
  addNamespace("web", json::object());
  std::vector<testing::Step> steps = {testing::Started()};
  // The remainder of i by 3 spreads the events evenly: 100 each for web, shop and gone, the last
  // of which does not exist.
  for (int i = 1; i <= 300; ++i) steps.push_back(Item(event(i, i % 3 == 0 ? "web" : i % 3 == 1 ? "shop" : "gone")));
  steps.push_back(testing::Complete());
  steps.push_back(Item(event(301, "shop")));
  steps.push_back(Item(event(302, "shop")));
  script_.steps = std::move(steps);
  // Must come before input(), which copies the value.
  ttl_ = core::Duration::zero();
  testsupport::LogCapture logs;
  auto got = testing::Drain(*input());
  // The 300 listed events and the two watched ones: those of the unreadable namespace are
  // forwarded as well.
  EXPECT_EQ(got.size(), 302u);
  EXPECT_EQ(namespaceReads("web"), 1u);
  EXPECT_EQ(namespaceReads("gone"), 1u);
  EXPECT_EQ(logs.Count("failed to load namespace gone."), 1);
  EXPECT_EQ(namespaceReads("shop"), 3u);  // once for the list, once for each watch event
}

// The cluster holds 160,000 Events, more than any count of pods: the first
// list forwards them all, page by page, and the watch that follows forwards
// a new one. The real API client pages the loopback server's list (the
// server says how many remain, as a real one does).
TEST_F(EventsInputTest, ANewEventIsForwardedAfterAListOf160000) {
  auto events = client::testing::Kind("", "Event", "events");
  // Makes the client fetch the list with limit= requests, which the script below answers, instead
  // of streaming it through the watch.
  events.watchList = false;
  api_.AddResource(events);
  api_.Script({.path = "/api/v1/events", .query_contains = "limit=", .times = -1, .synthetic_list = 160000});
  // Empty hooks: this input runs on its default clock and opens its own stream, not the script.
  auto in = NewKubeEventsInput(std::make_shared<EventFields>(), reader_, namespaces_, 5min, "kubetest", false,
                               annotations(), "splunk", true, 10min, {});
  Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  // Atomic because the reader thread writes them while the test thread polls and prints them.
  std::atomic<size_t> listed{0};
  std::atomic<bool> fresh{false};
  std::jthread reader([&] {
    while (true) {
      auto ev = in->Next(ctx);
      if (!ev) return;
      // A result without an event is no end; the loop just asks again.
      if (!*ev) continue;
      if (metadataName(**ev) == "fresh") {
        fresh = true;
        return;
      }
      listed++;
    }
  });
  // The new object is created after the watch has opened, so it can't have been part of the list.
  bool watching = api_.WaitForWatches(1, 90s);
  if (watching) {
    api_.Apply(json({{"apiVersion", "v1"},
                     {"kind", "Event"},
                     {"metadata", {{"name", "fresh"}, {"namespace", "default"}}},
                     {"reason", "Started"}})
                   .dump());
  }
  // Waits up to 30 seconds, 3000 rounds of 10 ms. Close then releases a reader still blocked in
  // Next; without it the join could hang when the event never arrives.
  for (int i = 0; i < 3000 && !fresh; ++i) std::this_thread::sleep_for(10ms);
  (void)std::dynamic_pointer_cast<Closer>(in)->Close();
  reader.join();
  EXPECT_TRUE(watching) << "no watch opened; " << listed.load() << " Events forwarded";
  EXPECT_TRUE(fresh) << listed.load() << " Events forwarded";
  EXPECT_EQ(listed.load(), 160000u);
}

// Elasticsearch reads dots in a name as nesting, so kubernetes.namespace can't hold a value and
// have labels below it. The value therefore moves to kubernetes.namespace.name, in the base fields
// as well, and each label becomes a field of its own.
TEST_F(EventsInputTest, AnElasticsearchOutputGetsBaseAndNamespaceFieldsInItsNames) {
  addNamespace("shop", json::object());
  script_.steps = {Item(event(1, "shop"))};
  auto got = testing::Drain(*input(), "elasticsearch::logs-multioutput");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*got[0]->BaseFields->V.get("kubernetes.namespace.name")), "base-ns");
  EXPECT_FALSE(got[0]->BaseFields->V.contains("kubernetes.namespace"));
  EXPECT_EQ(std::get<std::string>(*got[0]->EventFields->V.get("kubernetes.namespace.name")), "shop");
  EXPECT_EQ(std::get<std::string>(*got[0]->EventFields->V.get("kubernetes.namespace.labels.team")), "a");
}

// None of the five inputs may be lost: whatever can't be decoded comes out with its message
// untouched and the input's own annotations.
TEST_F(EventsInputTest, BadInputIsForwardedAsRead) {
  script_.steps = {Item("not json"), Item(R"({"type":"ADDED","object":{"metadata":{"resourceVersion":7,"namespace":"x"}}})"),
                   Item(R"({"type":"ADDED","object":{"metadata":{"resourceVersion":"7x","name":"a"}}})"),
                   Item(R"([1,2])"), Item(R"({"type":"ADDED","object":"text"})")};
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  auto got = testing::Drain(*input());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]->Message.view(), "not json");
  EXPECT_EQ(got[0]->Annotations.Type, "kubetest_events");
  EXPECT_EQ(logs.Count("Failed to parse event not json."), 1);
  EXPECT_EQ(logs.Count("Failed to parse event [1,2]."), 1);
  // A resource version that is not a string: no namespace look-up either.
  EXPECT_EQ(got[1]->Annotations.Output, "");
  EXPECT_EQ(namespaceReads("x"), 0u);
  EXPECT_EQ(logs.Count("failed to parse resource version 7x. strconv.ParseUint: parsing \"7x\": invalid syntax"), 1);
}

// Besides the missing managedFields, the expected text shows what encoding again changes: keys are
// sorted at each level, 1.0 becomes 1 and the less-than sign is escaped.
TEST_F(EventsInputTest, ExcludingManagedFieldsReencodesTheWatchEventWithSortedKeys) {
  addNamespace("shop", json::object());
  script_.steps = {Item(
      R"({"type":"ADDED","object":{"metadata":{"resourceVersion":"5","namespace":"shop","managedFields":[{"manager":"kubectl"}],"name":"a<b"},"kind":"Event","count":1.0}})")};
  auto got = testing::Drain(*input(true, true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Message.view(),
            R"({"object":{"count":1,"kind":"Event","metadata":{"name":"a\u003cb","namespace":"shop","resourceVersion":"5"}},"type":"ADDED"})");
}

// Uses the client's own stream, since what is tested is a Next that waits on an open watch.
TEST_F(EventsInputTest, CloseEndsABlockedNextAndLaterNextsAreExhausted) {
  auto in = NewKubeEventsInput(nullptr, reader_, nullptr, 5min, "kubetest", false, {}, "splunk", true, 10min,
                               {.Clock = &clock_, .Streams = nullptr});
  api_.AddResource(client::testing::Kind("", "Event", "events"));
  Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  std::optional<core::Result<std::unique_ptr<Event>>> got;
  std::jthread reader([&] { got = in->Next(ctx); });
  // Close must meet an open watch; without this wait it could run before the reader has got that
  // far.
  ASSERT_TRUE(api_.WaitForWatches(1));
  ASSERT_TRUE(dynamic_cast<Closer&>(*in).Close());
  // The reader writes got without a lock, so it may be read only after the join.
  reader.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(core::Is(got->error(), ErrExhausted));
  EXPECT_TRUE(core::Is(in->Next(ctx).error(), ErrExhausted));
}

// What the fast reader accepts it reads as the full one does: repeated
// names (the last one counts, as in a map), times, versions, routing.
TEST_F(EventsInputTest, TheFastReaderReadsRepeatedNamesAsTheFullOne) {
  addNamespace("shop", {{"quorvand.example/events-index", "shopidx"}});
  // The third line has a number as its version, the fourth a version that is no plain integer and
  // a number one above the largest 64-bit value.
  const std::vector<std::string> lines = {
      R"({"type":"ADDED","object":{"metadata":{"resourceVersion":"7","namespace":"x","namespace":"shop",)"
      R"("managedFields":[1]},"lastTimestamp":"2020-01-01T00:00:00Z","lastTimestamp":"2021-06-01T00:00:00Z"}})",
      R"({"object":{"metadata":{"namespace":"shop"}},"object":{"metadata":{"resourceVersion":"3","resourceVersion":"9",)"
      R"("namespace":"shop","managedFields":{},"managedFields":[2]},"series":{"lastObservedTime":"x"},)"
      R"("series":{"lastObservedTime":"2022-01-01T00:00:00Z"}}})",
      R"({"object":{"metadata":{"resourceVersion":7,"namespace":"shop"}}})",
      R"({"object":{"metadata":{"resourceVersion":"1e3","namespace":"shop"}},"n":18446744073709551616})"};
  for (bool exclude : {false, true}) {
    std::vector<std::unique_ptr<Event>> got[2];
    size_t fullReads[2] = {0, 0};
    // Round 0 lets the input choose its reader, round 1 forces the full one. The script is filled
    // anew for each round, so both see the same steps.
    for (int fullOnly = 0; fullOnly < 2; ++fullOnly) {
      script_.steps.clear();
      for (const auto& l : lines) script_.steps.push_back(Item(l));
      got[fullOnly] = testing::Drain(*NewKubeEventsInput(
          nullptr, reader_, namespaces_, 5min, "kubetest", exclude, annotations(), "splunk", true, 10min,
          {.Clock = &clock_, .Streams = script_.opener(), .FullReadsOnly = fullOnly == 1, .FullReads = &fullReads[fullOnly]}));
    }
    // Only the number beyond 64 bits is left to the full reader.
    EXPECT_EQ(fullReads[0], 1u);
    ASSERT_EQ(got[0].size(), lines.size());
    ASSERT_EQ(got[1].size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(got[0][i]->Message.view(), got[1][i]->Message.view()) << i;
      EXPECT_EQ(got[0][i]->Time, got[1][i]->Time) << i;
      EXPECT_EQ(got[0][i]->Annotations.Index, got[1][i]->Annotations.Index) << i;
    }
    EXPECT_EQ(got[0][0]->Time, core::text::ParseRFC3339("2021-06-01T00:00:00Z").value());
    EXPECT_EQ(got[0][0]->Annotations.Index, "shopidx");
    EXPECT_EQ(got[0][1]->Time, core::text::ParseRFC3339("2022-01-01T00:00:00Z").value());
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::cluster
