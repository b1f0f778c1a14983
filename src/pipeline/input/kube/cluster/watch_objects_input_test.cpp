/*
 * Feeds the object-watch input scripted stream steps and namespaces from a fake API server, drains
 * it and checks which events come out, how they are routed and what their messages hold. A test
 * fills script_.steps, and the namespaces it needs, before draining the input that the fixture's
 * input() builds from a Section. Path lookups and value rules are also called directly on small
 * JSON trees. The later parameterized tests read the same lines twice, once with the full reader
 * forced, and require equal results, so a change to what one reader produces has to be matched in
 * the other.
 */
#include "pipeline/input/kube/cluster/watch_objects_input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <simdjson.h>

#include <cmath>
#include <condition_variable>

#include "core/hashx/hashx.h"
#include "core/kubernetes/api/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/cluster/cluster_testutil.h"
#include "pipeline/input/kube/cluster/object_rules.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Item;
using testsupport::kubeapi::FakeAPIServer;

// The fake clock starts here and no test moves it, so an event's Time can be compared with this
// value exactly.
const core::WallTime kStart = core::WallTime(std::chrono::seconds(1'800'000'000));

// Keeps each path as the key and compiles its pattern. RE2 does not throw on a bad pattern, so the
// ones passed here must be valid.
RegexMap regexes(std::map<std::string, std::string> m) {
  RegexMap out;
  for (auto& [k, v] : m) out[k] = std::make_shared<const re2::RE2>(v);
  return out;
}

// Builds the JSON text of one watch event. An empty ns leaves the namespace key out, which makes
// the object cluster-scoped. An empty uid becomes "uid-" plus the name, so two events named "a"
// both carry "uid-a" and speak of the same object.
std::string watchEvent(const std::string& type, const std::string& name, const std::string& ns,
                       json extra = json::object(), const std::string& uid = "") {
  json obj = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
              {"metadata", {{"name", name}, {"uid", uid.empty() ? "uid-" + name : uid}}}};
  if (!ns.empty()) obj["metadata"]["namespace"] = ns;
  // Runs last and replaces whole top-level keys instead of merging: an extra "metadata" takes away
  // the name, namespace and uid set above unless it brings its own.
  for (auto& [k, v] : extra.items()) obj[k] = v;
  return json({{"type", type}, {"object", obj}}).dump();
}

// json::parse throws on text that is not JSON, so an event forwarded unparsed has to be compared
// through Message.view() instead.
json message(const Event& ev) { return json::parse(ev.Message.view()); }

// What a test may vary about the input. An untouched Section means all namespaces, no lists and no
// value rules. Designated initializers must name the fields in this order.
struct Section {
  std::string product = "kubetest";
  std::string ns;
  bool excludeManagedFields = false;
  std::map<std::string, std::string> modifyValues;
  std::map<std::string, std::string> whitelist, blacklist;
};

// An input is given the address of clock_, so it must not outlive the fixture; the tests keep
// theirs in locals or temporaries.
class WatchObjectsInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Namespaces());
    reader_ = client::testing::ClientFor(api_);
    // This prefix and separator are what give routed events the field name "kubernetes.namespace"
    // that the tests look up.
    namespaces_ =
        client::http::NewListNamespace(reader_, MetadataConfig{.Prefix = "kubernetes.", .FieldsSeparator = "."});
  }
  // Takes hooks by value, so a caller sets only the reader switches it cares about; the clock, and
  // the streams when scripted, are filled in here.
  std::shared_ptr<Input> input(const Section& s = {}, bool scripted = true, Hooks hooks = {}) {
    auto fields = std::make_shared<EventFields>();
    fields->V.insert_or_assign("host", std::string("n1"));
    EventAnnotations a;
    a.Host = "n1";
    hooks.Clock = &clock_;
    if (scripted) hooks.Streams = script_.opener();
    // 5min is how long namespace metadata is kept and 10min the refresh, which comes back as
    // MaxPolling. "splunk" is the output for events whose namespace names none.
    return NewKubeWatchObjectsInput(fields, reader_, namespaces_, 5min, s.product, 10min, a, "splunk", "v1",
                                    "ConfigMap", s.ns, s.excludeManagedFields, s.modifyValues, regexes(s.whitelist),
                                    regexes(s.blacklist), hooks);
  }
  // A namespace that was not added here cannot be looked up: its events are still forwarded, but
  // with a warning and only the name as a field.
  void addNamespace(const std::string& name, json annotations) {
    api_.Apply(json({{"apiVersion", "v1"},
                     {"kind", "Namespace"},
                     {"metadata", {{"name", name}, {"annotations", annotations}}}})
                   .dump());
  }

  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> reader_;
  std::shared_ptr<client::ListNamespace> namespaces_;
  core::FakeClock clock_{kStart};
  testing::Script script_;
};

TEST_F(WatchObjectsInputTest, NamesCountersAndAnnotationsAfterTheKind) {
  auto in = input({.product = "kubetest_names", .ns = "kube-system"});
  // The name carries the kind in lower case, while the stream request checked below must keep
  // "ConfigMap" as given.
  EXPECT_EQ(in->Name(), "kubetest_names_watch_v1_configmap_kube-system");
  Context ctx(core::Background(), "splunk");
  auto conf = in->Initialize(ctx);
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->MaxPolling, 600s);
  EXPECT_EQ((*conf)->Annotations->Type, "kubetest_names_objects");
  EXPECT_EQ((*conf)->Annotations->Source, "/kubetest_names/kube-system/v1/configmap");
  // Initialize alone has opened the stream; no Next was called.
  ASSERT_EQ(script_.requests.size(), 1u);
  EXPECT_EQ(script_.requests[0].Kind, "ConfigMap");
  EXPECT_EQ(script_.requests[0].Namespace, "kube-system");
  // No list here could drop a made-up deletion, so the sweep is on and needs to know where a
  // listing starts and is complete.
  EXPECT_TRUE(script_.requests[0].ListBoundaries);
}

// A made-up deletion would have the type DELETED, which this allow list can never match, so
// remembering objects would be pointless and the stream is not asked for list boundaries. The same
// entry drops the real DELETED event, leaving two of three.
TEST_F(WatchObjectsInputTest, AnAllowListOfAddedAndModifiedForwardsNoDeletionAndTurnsTheSweepOff) {
  script_.steps = {Item(watchEvent("ADDED", "a", "")), Item(watchEvent("DELETED", "a", "")),
                   Item(watchEvent("MODIFIED", "b", ""))};
  auto got = testing::Drain(*input({.whitelist = {{"type", "^(ADDED|MODIFIED)$"}}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(message(*got[0])["type"], "ADDED");
  EXPECT_EQ(message(*got[1])["type"], "MODIFIED");
  EXPECT_FALSE(script_.requests.at(0).ListBoundaries);
}

// Object "c" has no namespace key, so the denied path yields no value and the entry cannot match.
// "a" is dropped by ^kube- and "b" simply does not match it.
TEST_F(WatchObjectsInputTest, ADenyListOnTheNamespaceLetsClusterScopedObjectsPass) {
  script_.steps = {Item(watchEvent("ADDED", "a", "kube-system")), Item(watchEvent("ADDED", "b", "shop")),
                   Item(watchEvent("ADDED", "c", ""))};
  auto got = testing::Drain(*input({.blacklist = {{"object.metadata.namespace", "^kube-"}}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(message(*got[0])["object"]["metadata"]["name"], "b");
  EXPECT_EQ(message(*got[1])["object"]["metadata"]["name"], "c");
  // A cluster-scoped object is not routed: no output named, no namespace fields.
  EXPECT_EQ(got[1]->Annotations.Output, "");
  // The "host" field that input() hands to the constructor is not copied into the single event's
  // fields.
  EXPECT_TRUE(got[1]->EventFields->V.empty());
  EXPECT_EQ(got[0]->Annotations.Output, "splunk");
}

TEST_F(WatchObjectsInputTest, AnAllowListPathNamingAnEventFieldReadsTheField) {
  addNamespace("shop", json::object());
  // The object carries no such path; the namespace field routing adds does.
  script_.steps = {Item(watchEvent("ADDED", "a", "shop")), Item(watchEvent("ADDED", "b", "other"))};
  // Event "b" gets kubernetes.namespace=other, which ^shop$ rejects. This works only if routing
  // adds its fields before the lists are read.
  auto got = testing::Drain(*input({.whitelist = {{"kubernetes.namespace", "^shop$"}}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message(*got[0])["object"]["metadata"]["name"], "a");
}

TEST_F(WatchObjectsInputTest, ValueRulesRemoveAndHashAcrossArrays) {
  json pod = json::parse(R"({"data":{"password":"p","user":"u"},
      "spec":{"containers":[{"name":"web","env":[{"name":"A","value":"secret"},{"name":"B","value":"x"}]},
                            {"name":"side","env":[{"name":"C","value":"y"}]}]}})");
  script_.steps = {Item(watchEvent("ADDED", "a", "", pod))};
  // The env path names no array index: it crosses containers and env element by element and
  // reaches three values, "secret", "x" and "y".
  auto got = testing::Drain(*input({.modifyValues = {{"object.data.*", "remove"},
                                                     {"object.spec.containers.env.value", "hash:sha256"}}}));
  ASSERT_EQ(got.size(), 1u);
  json m = message(*got[0]);
  // The wildcard removes the members but not their parent, so data stays as an empty object.
  EXPECT_EQ(m["object"]["data"], json::object());
  auto sha = core::hashx::GetHashFunction("sha256");
  EXPECT_EQ(m["object"]["spec"]["containers"][0]["env"][0]["value"], core::hashx::UseHashingFunc("secret", sha));
  EXPECT_EQ(m["object"]["spec"]["containers"][0]["env"][1]["value"], core::hashx::UseHashingFunc("x", sha));
  EXPECT_EQ(m["object"]["spec"]["containers"][1]["env"][0]["value"], core::hashx::UseHashingFunc("y", sha));
  // The digest of "secret", URL-safe and unpadded.
  EXPECT_EQ(m["object"]["spec"]["containers"][0]["env"][0]["value"], "K7gNU3sdo-OL0wNhqoVWhr3g6s1xYv72ol_pe_Unols");
  EXPECT_EQ(m["object"]["spec"]["containers"][0]["env"][0]["name"], "A");
  // Re-encoded with sorted keys.
  EXPECT_TRUE(got[0]->Message.view().starts_with(R"({"object":{"apiVersion":"v1","data":{},"kind":"ConfigMap")"));
}

TEST_F(WatchObjectsInputTest, AnObjectValueIsHashedAsItsJSONAndANewline) {
  script_.steps = {Item(watchEvent("ADDED", "a", "", {{"data", {{"b", "2"}, {"a", 1}}}}))};
  // What follows the second colon of the action has no effect: the expected hash is the plain
  // sha256 one.
  auto got = testing::Drain(*input({.modifyValues = {{"object.data", "hash:sha256:ignored"}}}));
  ASSERT_EQ(got.size(), 1u);
  // The keys are sorted before hashing, so the order b, a in the event does not change the digest,
  // and the number 1 stays unquoted.
  EXPECT_EQ(message(*got[0])["object"]["data"],
            core::hashx::UseHashingFunc("{\"a\":1,\"b\":\"2\"}\n", core::hashx::GetHashFunction("sha256")));
}

TEST_F(WatchObjectsInputTest, WildcardsMatchKeyPrefixesAndSuffixes) {
  json event = {{"object", {{"data", {{"tls.crt", "c"}, {"tls.key", "k"}, {"ca.crt", "a"}, {"note", "n"}}}}}};
  // Dots always split a path, even though these keys contain dots. "*.crt" therefore means a
  // member "crt" inside any data value, and the values are strings, so "ca.crt" survives; "tls*"
  // takes both tls keys by prefix.
  applyValueRules(valueRules({{"object.data.*.crt", "remove"}, {"object.data.tls*", "remove"}}), event);
  EXPECT_EQ(event["object"]["data"], json({{"ca.crt", "a"}, {"note", "n"}}));
  // Without the dot, "*crt" is one segment and matches "ca.crt" by its suffix. The empty segment
  // in "object..note" matches no key, so note stays.
  applyValueRules(valueRules({{"object.data.*crt", "remove"}, {"object..note", "remove"}}), event);
  EXPECT_EQ(event["object"]["data"], json({{"note", "n"}}));
}

TEST_F(WatchObjectsInputTest, AValueThatCannotBeEncodedIsHashedAsHashFailed) {
  testsupport::LogCapture logs;
  // NaN has no JSON form, so encoding it for the hash fails.
  json event = {{"object", {{"data", {{"n", std::nan("")}, {"ok", "v"}}}}}};
  // One value that fails does not stop the rule: its sibling "ok" is still hashed, and the call
  // returns true.
  EXPECT_TRUE(applyValueRules(valueRules({{"object.data.*", "hash:sha256"}}), event));
  // The value is overwritten with a fixed text, so the original does not pass through unhashed.
  EXPECT_EQ(event["object"]["data"]["n"], "HASH_FAILED");
  EXPECT_NE(event["object"]["data"]["ok"], "v");
  EXPECT_EQ(logs.Count("failed to encode value to be able to process the hash."), 1);
}

TEST_F(WatchObjectsInputTest, AnUnknownActionIsWarnedAboutAtConstructionAndIgnored) {
  testsupport::LogCapture logs;
  script_.steps = {Item(watchEvent("ADDED", "a", "", {{"data", {{"k", "v"}}}}))};
  auto in = input({.modifyValues = {{"object.data.k", "scramble"}}});
  // Checked before draining, so the warning can only come from building the input and not from
  // reading events.
  EXPECT_EQ(logs.Count("unknown configuration for the modification of the values in the kubernetes watch input scramble"),
            1);
  auto got = testing::Drain(*in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message(*got[0])["object"]["data"]["k"], "v");
}

// One path lookup and the text that both readers must give for it.
struct PathCase {
  const char* name;
  json event;
  std::string path;
  // No value means the path leads nowhere. That differs from a JSON null, which is found and
  // prints as an empty text.
  std::optional<std::string> want;
};

class PathValueTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathValueTest, PrintsTheValueAsTheListsReadIt) {
  EXPECT_EQ(pathValue(GetParam().path, GetParam().event, nullptr, nullptr), GetParam().want);
}

// Dumps the tree and reads the text back through simdjson, so both path readers answer to one
// table. A case such as 1e21 is dumped with an exponent, yet must still print as
// 1000000000000000000000.
TEST_P(PathValueTest, ReadsADocumentAsTheTree) {
  const std::string text = GetParam().event.dump();
  // The parser owns the memory that doc points into, so it has to live as long as doc is read.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_TRUE(parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS);
  EXPECT_EQ(documentPathValue(GetParam().path, doc, nullptr, nullptr), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathValueTest,
    ::testing::Values(PathCase{"String", {{"type", "ADDED"}}, "type", "ADDED"},
                      PathCase{"Integer", {{"o", {{"n", 3}}}}, "o.n", "3"},
                      PathCase{"SmallFloat", {{"o", {{"n", 1e-7}}}}, "o.n", "0.0000001"},
                      PathCase{"LargeFloat", {{"o", {{"n", 1e21}}}}, "o.n", "1000000000000000000000"},
                      PathCase{"Fraction", {{"o", {{"n", 2.5}}}}, "o.n", "2.5"},
                      PathCase{"Bool", {{"o", {{"b", false}}}}, "o.b", "false"},
                      PathCase{"Null", {{"o", {{"b", nullptr}}}}, "o.b", ""},
                      PathCase{"Object", {{"o", {{"b", {{"y", 1}, {"x", "<"}}}}}}, "o.b", R"({"x":"\u003c","y":1})"},
                      PathCase{"Array", {{"o", {{"b", {1, "a"}}}}}, "o.b", R"([1,"a"])"},
                      PathCase{"Missing", {{"o", {{"b", 1}}}}, "o.c", std::nullopt},
                      PathCase{"ThroughAScalar", {{"o", 1}}, "o.b", std::nullopt},
                      PathCase{"ThroughAnArray", {{"o", {1}}}, "o.0", std::nullopt},
                      PathCase{"Huge", {{"o", {{"n", 18446744073709551615ull}}}}, "o.n", "18446744073709551615"},
                      PathCase{"Negative", {{"o", {{"n", -42}}}}, "o.n", "-42"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the three outcomes of routing: "quiet" drops its object although devnull is in capitals,
// "shop" sets only an index and so falls back to the default output, and "loud" names its own
// output.
TEST_F(WatchObjectsInputTest, ANamespaceSendingToDevNullDropsItsObjectsAndOneWithoutOutputUsesTheSection) {
  addNamespace("quiet", {{"quorvand.example/output", "DEVNULL"}});
  addNamespace("shop", {{"quorvand.example/index", "shopidx"}});
  addNamespace("loud", {{"quorvand.example/output", "es"}});
  script_.steps = {Item(watchEvent("ADDED", "a", "quiet")), Item(watchEvent("ADDED", "b", "shop")),
                   Item(watchEvent("ADDED", "c", "loud"))};
  auto got = testing::Drain(*input());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Annotations.Output, "splunk");
  EXPECT_EQ(got[0]->Annotations.Index, "shopidx");
  EXPECT_EQ(std::get<std::string>(*got[0]->EventFields->V.get("kubernetes.namespace")), "shop");
  EXPECT_EQ(got[1]->Annotations.Output, "es");
}

TEST_F(WatchObjectsInputTest, EventsCarryTheTimeOfReading) {
  // The extra metadata replaces the helper's, so this object has neither name nor uid and is
  // forwarded all the same. Both of its timestamps lie well before the fake clock, which shows
  // that neither is used for Time.
  script_.steps = {Item(watchEvent("ADDED", "a", "", {{"metadata", {{"creationTimestamp", "2020-01-01T00:00:00Z"}}},
                                                      {"lastTimestamp", "2020-01-01T00:00:00Z"}}))};
  auto got = testing::Drain(*input());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Time, std::chrono::time_point_cast<std::chrono::nanoseconds>(kStart));
  EXPECT_EQ(got[0]->AckID, "");
}

// A failed lookup must not lose the event: it goes to the default output with one field, the
// namespace name taken from the object itself.
TEST_F(WatchObjectsInputTest, ANamespaceThatCannotBeReadGivesOnlyItsNameField) {
  testsupport::LogCapture logs;
  script_.steps = {Item(watchEvent("ADDED", "a", "missing"))};
  auto got = testing::Drain(*input());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(logs.Count("failed to load namespace missing."), 1);
  EXPECT_EQ(got[0]->Annotations.Output, "splunk");
  ASSERT_EQ(got[0]->EventFields->V.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*got[0]->EventFields->V.get("kubernetes.namespace")), "missing");
}

// The counter name has two underscores before "count" because the namespace between them is empty.
// The product is used by this test alone, so other tests do not add to the count.
TEST_F(WatchObjectsInputTest, ExcludedManagedFieldsAreRemovedAndCounted) {
  auto counter = core::metrics::GetCounter("kubetest_counted_watch_v1_configmap__count", "");
  // The counter is found by name and may outlast one run of the test, so only the difference is
  // compared.
  const int64_t before = counter->Get().Value;
  script_.steps = {Item(watchEvent("ADDED", "a", "", {{"metadata", {{"name", "a"}, {"managedFields", {1}}}}})),
                   Item(watchEvent("ADDED", "b", "", {}, "")), Item("{not json")};
  testsupport::LogCapture logs;
  auto got = testing::Drain(*input({.product = "kubetest_counted", .excludeManagedFields = true}));
  // The line that is not JSON is forwarded too, byte for byte and with one warning, and it counts
  // as the third event.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(message(*got[0])["object"]["metadata"].contains("managedFields"));
  EXPECT_EQ(got[2]->Message.view(), "{not json");
  EXPECT_EQ(logs.Count("Failed to parse event {not json."), 1);
  EXPECT_EQ(counter->Get().Value - before, 3);
}

// simdjson's own key lookup returns the first of repeated names, while the nlohmann tree keeps the
// last, so documentPathValue must go on to the last one to agree with it. The final argument true
// reads the document as a made-up deletion: "type" and "reason" then come from fixed texts, and
// other paths such as "o.a" still come from the document.
TEST(DocumentPathValueTest, ReadsTheLastOfRepeatedNamesAndAMadeUpDeletionsOwnStrings) {
  const std::string text = R"({"type":"ADDED","type":"MODIFIED","o":{"a":1},"o":{"a":2}})";
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_TRUE(parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS);
  EXPECT_EQ(documentPathValue("type", doc, nullptr, nullptr), "MODIFIED");
  EXPECT_EQ(documentPathValue("o.a", doc, nullptr, nullptr), "2");
  EXPECT_EQ(documentPathValue("type", doc, nullptr, nullptr, true), "DELETED");
  EXPECT_EQ(documentPathValue("reason", doc, nullptr, nullptr, true), "absent_from_relist");
  // The fixed type is a plain string, so a path that goes on below it finds nothing instead of
  // falling back to the document.
  EXPECT_EQ(documentPathValue("type.x", doc, nullptr, nullptr, true), std::nullopt);
  EXPECT_EQ(documentPathValue("o.a", doc, nullptr, nullptr, true), "2");
  EXPECT_EQ(documentPathValue("reason", doc, nullptr, nullptr), std::nullopt);
}

// The fast reader and the full one over the same watch events, read as one
// listing and then a second one that keeps only the first line's object:
// every forwarded and made-up event the same, byte for byte.
struct ReaderCase {
  // Becomes part of the GoogleTest name, so it must be unique and hold only letters and digits.
  std::string name;
  // Must not be empty: the first line is sent again as the second listing.
  std::vector<std::string> lines;
  bool fast;  // all read by the fast reader; otherwise some are left to the full one
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in ReaderCase's namespace;
// otherwise failures would print the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// nested(2) gives "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Holds each kind of JSON value in data. In spec, env is once an array and once a plain object
// inside an array within containers, so rules have to cross both shapes. Its namespace is the one
// the test adds.
const std::string kFullObject =
    R"({"type":"ADDED","object":{"apiVersion":"v1","kind":"ConfigMap",)"
    R"("metadata":{"name":"web","namespace":"shop","uid":"u-full","labels":{"app":"web"},)"
    R"("annotations":{"x":"gone","y":"kept"},"managedFields":[{"manager":"helm","operation":"Update"}]},)"
    R"("data":{"a.properties":"k=v\n","secret":"s","n":7,"list":[1,"two",{"three":3}],"obj":{"b":2,"a":1},)"
    R"("nil":null,"t":true},"spec":{"containers":[{"name":"web","env":[{"name":"A","value":"x"},)"
    R"({"name":"B","value":{"v":1,"w":2}}]},[{"env":{"value":"z"}}]]}}})";

// Uses WithParamInterface because the fixture already derives from testing::Test; TestWithParam
// would bring in a second Test base.
class ReaderTest : public WatchObjectsInputTest, public ::testing::WithParamInterface<ReaderCase> {
 protected:
  struct Run {
    std::vector<std::unique_ptr<Event>> events;
    size_t fullReads = 0;
    int warnings = 0;
  };
  // Plays the case's lines as one complete listing, then a second listing with the first line
  // only. Objects remembered from the other lines are then absent, which brings out the made-up
  // deletions.
  Run run(const Section& section, bool fullOnly) {
    Run r;
    const auto& lines = GetParam().lines;
    // Assigned, not appended: the test calls run six times on one fixture, and steps of an earlier
    // run must not be played again.
    script_.steps = {testing::Started()};
    for (const auto& l : lines) script_.steps.push_back(Item(l));
    for (auto s : {testing::Complete(), testing::Continue(), testing::Started(), Item(lines.at(0)),
                   testing::Complete()})
      script_.steps.push_back(s);
    testsupport::LogCapture logs;
    // The input writes to r.fullReads through a pointer. It is a temporary that ends with this
    // statement, so the pointer is gone before r is returned.
    r.events = testing::Drain(*input(section, true, {.FullReadsOnly = fullOnly, .FullReads = &r.fullReads}));
    r.warnings = logs.CountLevel("WARN");
    return r;
  }
};

// Gives the fields as one text so that two events can be compared at once; an event without fields
// gives an empty text.
std::string fieldsText(const Event& ev) {
  std::string out;
  if (ev.EventFields) ev.EventFields->EncodeFields(out, FieldsEncoding{});
  return out;
}

TEST_P(ReaderTest, ReadsAsTheFullReaderOrLeavesTheEventToIt) {
  // The index makes routing visible, so the Annotations compared below are not merely defaults.
  addNamespace("shop", {{"quorvand.example/index", "shopidx"}});
  const Section plain{.product = "kubetest_readers"};
  // Rules in the order they run: a removal inside a value before the value
  // is hashed, a hash before a removal of what it hashed, a hash of
  // metadata without its managedFields, and through arrays of arrays.
  const Section rules{.product = "kubetest_readers",
                      .excludeManagedFields = true,
                      .modifyValues = {{"object.a*.x", "remove"},
                                       {"object.annotations", "hash:sha256"},
                                       {"object.data.*", "hash:sha256"},
                                       {"object.data.secret", "remove"},
                                       {"object.meta*", "hash:crc-32-castagnoli"},
                                       {"object.spec.containers.env.value", "hash:sha256"},
                                       {"object.spec.containers.env.value.v", "remove"},
                                       {"object.spec.containers.name", "hash:sha256"}},
                      .blacklist = {{"object.metadata.labels.drop", "^yes$"}, {"type", "^MODIFIED$"}}};
  // Rules sit in a std::map and so run in path order, where a path comes before its own
  // extensions. Here env.value is removed first, and the hash of env.value.w then finds nothing;
  // in the set above the same value is hashed to a text first, so removing its "v" finds nothing.
  const Section inside{.product = "kubetest_readers",
                       .excludeManagedFields = true,
                       .modifyValues = {{"object.metadata.labels.*", "hash:sha256"},
                                        {"object.metadata.name", "remove"},
                                        {"object.spec.containers.env.value", "remove"},
                                        {"object.spec.containers.env.value.w", "hash:sha256"}},
                       .whitelist = {{"object.kind", "ConfigMap"}, {"object.data", "."}}};
  for (const Section* section : {&plain, &rules, &inside}) {
    SCOPED_TRACE(section == &plain ? "plain" : section == &rules ? "rules" : "inside");
    Run fast = run(*section, false);
    Run full = run(*section, true);
    // Compares two truths: a fast case must have no full read at all, any other case at least one.
    // Without this, a fast reader that always gave up would still pass.
    EXPECT_EQ(fast.fullReads == 0, GetParam().fast) << fast.fullReads;
    // Each line is read once and the first line once more in the second listing; made-up deletions
    // add no full read.
    EXPECT_EQ(full.fullReads, GetParam().lines.size() + 1);
    // Must be an ASSERT, since the loop indexes both lists by the size of the first.
    ASSERT_EQ(fast.events.size(), full.events.size());
    for (size_t i = 0; i < fast.events.size(); ++i) {
      EXPECT_EQ(fast.events[i]->Message.view(), full.events[i]->Message.view()) << i;
      EXPECT_EQ(fast.events[i]->Annotations.Index, full.events[i]->Annotations.Index) << i;
      EXPECT_EQ(fast.events[i]->Annotations.Output, full.events[i]->Annotations.Output) << i;
      EXPECT_EQ(fieldsText(*fast.events[i]), fieldsText(*full.events[i])) << i;
    }
    // Leaving an event to the full reader must neither repeat a warning nor lose one.
    EXPECT_EQ(fast.warnings, full.warnings);
  }
}

// Cases marked true must be read without help; those marked false hold something that is left to
// the full reader. The two integers are one past the 64-bit limits: 18446744073709551616 is 2^64,
// and -9223372036854775809 is one below the smallest int64. The 1100 nested arrays exceed
// simdjson's default depth of 1024.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTest,
    ::testing::Values(
        ReaderCase{"Full", {kFullObject}, true},
        ReaderCase{"DeletionsFilteredAndForgotten",
                   {kFullObject,
                    R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"u1","namespace":"shop"},"data":{}}})",
                    R"({"type":"Deleted","object":{"kind":"ConfigMap","metadata":{"uid":"u1","namespace":"shop"}}})",
                    R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"u3","labels":{"drop":"yes"}}}})",
                    R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"u4"},"data":{"d":1}}})",
                    R"({"type":"MODIFIED","object":{"kind":"ConfigMap","metadata":{"uid":"u4"}}})"},
                   true},
        ReaderCase{"RepeatedNamesLastWins",
                   {R"({"type":"MODIFIED","type":"ADDED","object":{"data":{"k":1}},"object":{"kind":"ConfigMap",)"
                    R"("metadata":{"uid":"a","uid":"b","namespace":"none","namespace":"shop","labels":{"drop":"yes",)"
                    R"("drop":"no"},"managedFields":[],"managedFields":[1]},"data":{"k":1,"k":{"z":1,"z":2}}}})"},
                   true},
        ReaderCase{"NumbersAsTheTreeWritesThem",
                   {R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"n","labels":{"i":-9223372036854775808}},)"
                    R"("data":{"u":18446744073709551615,"f":1.5e300,"z":-0,"e":1E2,"nz":-0.0,"s":5e-324,"d":0.1}}})"},
                   true},
        ReaderCase{"Escapes",
                   {R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"e","labels":{"\u00e9\"<>&":"\u2028\u0000\/"}},)"
                    R"("data":{"\ud83d\ude00":"\u00e9","ctl":"\t\u001f"}}})"},
                   true},
        ReaderCase{"NoIdentity",
                   {kFullObject, R"({"type":"ADDED","object":{"kind":"ConfigMap","data":{"a":"b"}}})",
                    R"({"type":"ADDED","object":[{"metadata":{"uid":"x"}}]})", R"({"type":7,"object":null})"},
                   true},
        ReaderCase{"AnIntegerBeyondUint64",
                   {R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"h"},"data":{"n":18446744073709551616}}})"},
                   false},
        ReaderCase{"AnIntegerBelowInt64",
                   {R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"l"},"data":{"n":-9223372036854775809}}})"},
                   false},
        ReaderCase{"DeeperThanTheFastReaderGoes",
                   {R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"uid":"d"},"data":{"n":)" + nested(1100) +
                    "}}}"},
                   false},
        ReaderCase{"InvalidUTF8", {"{\"type\":\"ADDED\",\"object\":{\"metadata\":{\"uid\":\"\xff\"}}}"}, false},
        ReaderCase{"LoneSurrogate", {R"({"type":"ADDED","object":{"metadata":{"uid":"\udc00"}}})"}, false},
        ReaderCase{"NotJSON", {"{nope", kFullObject}, false},
        ReaderCase{"NotAnObject", {"[1]"}, false},
        ReaderCase{"TrailingBytes", {kFullObject + " x"}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::cluster
