/*
 * Exercises how unset workload settings are filled, first inside one definition with Normalize and
 * then from pod to container with OverrideNotSet, and how the result is compared, verified and
 * listed. The tests build small definitions by hand through the text and regex helpers and state
 * nothing about annotations or parsing. Comparing two leaves compares their pointers, so an
 * equality between leaves proves that a value was shared, while a dereferenced leaf checks the
 * value itself. Where both inheritance steps occur, the two definitions are normalized before one
 * overrides the other, because the reverse order would let different settings win.
 */
#include "pipeline/definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/ini/location.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Makes a new value object on every call, so two leaves from two calls are unequal even when their
// texts match. The identity checks below depend on that.
Leaf<std::string> text(std::string s) { return MakeLeaf(std::move(s)); }
// The pattern must compile: the check does not stop the function, and the result is dereferenced
// right after it. An empty pattern is accepted and gives a set leaf with an empty source, which
// differs from an unset one.
Leaf<Regexp> regex(std::string_view s) {
  auto re = core::regexpx::Compile(s);
  EXPECT_TRUE(re.has_value());
  return MakeLeaf(*re);
}

TEST(DefinitionTest, ContainerIndexWinsOverPodWideLogsIndex) {
  Definition pod;
  pod.Logs.Index = text("pod-logs");
  Definition web;
  web.Index = text("web");
  // Normalizing first is what makes the container win. It copies web.Index into the empty
  // web.Logs.Index, so "pod-logs" finds that place taken. If OverrideNotSet ran first,
  // web.Logs.Index would become "pod-logs" and a later Normalize would leave it there.
  pod.Normalize();
  web.Normalize();
  pod.OverrideNotSet(web);
  ASSERT_TRUE(web.Logs.Index);
  EXPECT_EQ(*web.Logs.Index, "web");
  EXPECT_EQ(web.Logs.Index, web.Index);  // the very same value object
  EXPECT_EQ(web.StdOut.Logs.Index, web.Index);
}

TEST(DefinitionTest, InheritedLeavesShareTheValueObject) {
  Definition d;
  d.Index = text("main");
  d.Output = text("splunk::a");
  // A leaf set to false is still set, so it must be handed down like any other value. Filling that
  // tested the boolean instead of the pointer would drop it.
  d.Disabled = MakeLeaf(false);
  // Setting one leaf creates the map entry. Normalize can only fill volumes and endpoints that
  // already exist, so without these two lines there would be nothing to inherit into.
  d.Volume["data"].Logs.Name = text("data");
  d.Prometheus["p"].Port = MakeLeaf<int64_t>(9090);
  d.Normalize();
  for (const Leaf<std::string>* leaf : {&d.Logs.Index, &d.Stats.Index, &d.ProcStats.Index, &d.Events.Index,
                                        &d.NetStats.Index, &d.NetTable.Index, &d.StdOut.Logs.Index,
                                        &d.StdErr.Logs.Index, &d.Volume["data"].Logs.Index, &d.Prometheus["p"].Index}) {
    EXPECT_EQ(*leaf, d.Index);
  }
  // The streams are missing from this list because DefinitionContainerLogs has no Output member;
  // only the index list above covers them.
  for (const Leaf<std::string>* leaf : {&d.Logs.Output, &d.Stats.Output, &d.ProcStats.Output, &d.Events.Output,
                                        &d.NetStats.Output, &d.NetTable.Output, &d.Volume["data"].Logs.Output,
                                        &d.Prometheus["p"].Output}) {
    EXPECT_EQ(*leaf, d.Output);
  }
  EXPECT_EQ(d.Logs.Disabled, d.Disabled);
  EXPECT_EQ(d.Volume["data"].Logs.Disabled, d.Disabled);
  EXPECT_EQ(d.Prometheus["p"].Disabled, d.Disabled);
}

// Whether a leaf is filled depends on its pointer, not its value. If false and 0 counted as unset,
// web would end up with the pod's true and 10; the empty definition shows that those two values do
// arrive where nothing was set.
TEST(DefinitionTest, UnsetDiffersFromFalseAndZero) {
  Definition pod, web;
  pod.Logs.JoinPartial = MakeLeaf(true);
  pod.Logs.Fold.MaxPerMinute = MakeLeaf<int64_t>(10);
  web.Logs.JoinPartial = MakeLeaf(false);
  web.Logs.Fold.MaxPerMinute = MakeLeaf<int64_t>(0);
  pod.OverrideNotSet(web);
  EXPECT_FALSE(*web.Logs.JoinPartial);
  EXPECT_EQ(*web.Logs.Fold.MaxPerMinute, 0);
  Definition empty;
  pod.OverrideNotSet(empty);
  EXPECT_TRUE(*empty.Logs.JoinPartial);
  EXPECT_EQ(*empty.Logs.Fold.MaxPerMinute, 10);
}

TEST(DefinitionTest, RuleEntriesAreNeverMergedFieldByField) {
  Definition pod, web;
  pod.Logs.Replace["r1"].Search = regex("secret");
  pod.Logs.Replace["r2"].Search = regex("other");
  // Only the replacement text is given for r1, so the key exists in web but its Search is null. A
  // merge by field would pair the pod's "secret" with web's "***" and create a rule that neither
  // side wrote.
  web.Logs.Replace["r1"].Val = text("***");
  pod.Normalize();
  web.Normalize();
  pod.OverrideNotSet(web);
  EXPECT_FALSE(web.Logs.Replace.at("r1").Search);
  EXPECT_EQ(*web.Logs.Replace.at("r1").Val, "***");
  EXPECT_EQ(web.Logs.Replace.at("r2").Search, pod.Logs.Replace.at("r2").Search);
  // The streams took the rules of Logs, whole.
  EXPECT_FALSE(web.StdOut.Logs.Replace.at("r1").Search);
}

// Everything is set on Logs and nothing on the streams, so a non-null stream leaf can only have
// come from Logs. The first group of checks lists what is passed on, the second what stays behind.
TEST(DefinitionTest, StreamsInheritFoldButNotSamplingOrSharedSettings) {
  Definition d;
  d.Logs.Fold.Keep = regex("keep");
  d.Logs.Sampling.Percent = MakeLeaf<int64_t>(50);
  d.Logs.Sampling.Key = regex("k");
  d.Logs.InternalNoFields = MakeLeaf(true);
  d.Logs.ThruputPerSecond = MakeLeaf(ByteSize(1000));
  d.Logs.TooOldEvents = MakeLeaf(Duration(std::chrono::hours(1)));
  d.Logs.TooNewEvents = MakeLeaf(Duration(std::chrono::hours(1)));
  d.Logs.Output = text("splunk::x");
  d.Logs.Repeat.MaxSpan = MakeLeaf(Duration(std::chrono::seconds(5)));
  d.Logs.Patterns.Enabled = MakeLeaf(true);
  d.Logs.EventPatternMaxSize = MakeLeaf(ByteSize(10));
  d.Logs.TimestampLocation = MakeLeaf(core::ini::Location::UTC());
  d.Normalize();
  for (const DefinitionContainerLogs* s : {&d.StdOut.Logs, &d.StdErr.Logs}) {
    EXPECT_EQ(s->Fold.Keep, d.Logs.Fold.Keep);
    EXPECT_EQ(s->Repeat.MaxSpan, d.Logs.Repeat.MaxSpan);
    EXPECT_EQ(s->Patterns.Enabled, d.Logs.Patterns.Enabled);
    EXPECT_EQ(s->EventPatternMaxSize, d.Logs.EventPatternMaxSize);
    EXPECT_EQ(s->TimestampLocation, d.Logs.TimestampLocation);
    EXPECT_FALSE(s->Sampling.Percent);
    EXPECT_FALSE(s->Sampling.Key);
    EXPECT_FALSE(s->InternalNoFields);
    EXPECT_FALSE(s->ThruputPerSecond);
    EXPECT_FALSE(s->TooOldEvents);
    EXPECT_FALSE(s->TooNewEvents);
  }
}

TEST(DefinitionTest, StreamWithOwnExtractionKeepsNoMessageField) {
  Definition d;
  d.Logs.Extraction = regex("(?P<msg>.*)");
  d.Logs.ExtractionMessageField = text("msg");
  // Standard error gets its own expression, whose group is "text". Taking over the message field
  // "msg" would name a group this expression lacks, so the pair is inherited together or not at
  // all. Standard output has no extraction and receives both.
  d.StdErr.Logs.Extraction = regex("(?P<text>.*)");
  d.Normalize();
  EXPECT_EQ(d.StdOut.Logs.Extraction, d.Logs.Extraction);
  EXPECT_EQ(d.StdOut.Logs.ExtractionMessageField, d.Logs.ExtractionMessageField);
  EXPECT_NE(d.StdErr.Logs.Extraction, d.Logs.Extraction);
  EXPECT_FALSE(d.StdErr.Logs.ExtractionMessageField);
}

TEST(DefinitionTest, PrometheusNeverTakesWorkloadSourceOrType) {
  Definition d;
  d.Index = text("idx");
  d.Host = text("h");
  d.Source = text("src");
  d.Type = text("typ");
  d.UserFields = {{"team", "a"}, {"tier", "web"}};
  d.Output = text("splunk::o");
  d.Disabled = MakeLeaf(true);
  // User fields are merged by key even though rules are not: the endpoint keeps its own "b" for
  // team and gains only tier from the workload.
  d.Prometheus["p"].UserFields = {{"team", "b"}};
  d.Normalize();
  const DefinitionPrometheus& p = d.Prometheus.at("p");
  EXPECT_EQ(p.Index, d.Index);
  EXPECT_EQ(p.Host, d.Host);
  EXPECT_FALSE(p.Source);
  EXPECT_FALSE(p.Type);
  EXPECT_THAT(p.UserFields, ElementsAre(Pair("team", "b"), Pair("tier", "web")));
  EXPECT_EQ(p.Output, d.Output);
  EXPECT_EQ(p.Disabled, d.Disabled);
}

// The workload-wide index and output stay unset here, so a value found in the volume could only
// have leaked from Logs. Volumes do take workload-wide values, as the shared-object test above
// shows.
TEST(DefinitionTest, VolumesInheritNothingFromLogs) {
  Definition d;
  d.Logs.Index = text("logs");
  d.Logs.Output = text("splunk::logs");
  d.Logs.EventPattern = regex("^x");
  d.Volume["v"].Logs.Glob = text("*.log");
  d.Normalize();
  const DefinitionApplicationLogs& v = d.Volume.at("v").Logs;
  EXPECT_FALSE(v.Index);
  EXPECT_FALSE(v.Output);
  EXPECT_FALSE(v.EventPattern);
}

// The stream type has no member that could hold an output or a disabled flag. Host is a setting
// both sides have, and it shows that inheritance from Logs still works when the other two are set.
TEST(DefinitionTest, OutputAndDisabledOfLogsDoNotReachTheStreams) {
  Definition d;
  d.Logs.Disabled = MakeLeaf(true);
  d.Logs.Output = text("splunk::x");
  d.Logs.Host = text("h");
  d.Normalize();
  EXPECT_EQ(d.StdOut.Logs.Host, d.Logs.Host);
}

TEST(DefinitionTest, OverrideNotSetAddsMissingEntriesWhole) {
  Definition pod, web;
  pod.Volume["a"].Logs.Name = text("data");
  pod.Volume["b"].Logs.Name = text("logs");
  pod.UserFields = {{"team", "pod"}, {"zone", "z"}};
  web.Volume["a"].Logs.Glob = text("*.txt");
  web.UserFields = {{"team", "web"}};
  // Neither side is normalized, so this shows OverrideNotSet alone. Volume "a" exists in web and
  // therefore gains no Name, "b" is added as a whole, and user fields are compared key by key.
  pod.OverrideNotSet(web);
  EXPECT_FALSE(web.Volume.at("a").Logs.Name);
  EXPECT_EQ(web.Volume.at("b").Logs.Name, pod.Volume.at("b").Logs.Name);
  EXPECT_THAT(web.UserFields, ElementsAre(Pair("team", "web"), Pair("zone", "z")));
}

TEST(DefinitionTest, AsEventAnnotationsTrimsAndLeavesUnsetEmpty) {
  DefinitionEventAnnotations a;
  a.Index = text("  main\t");
  // The no-break space and the ideographic space lie outside ASCII, so trimming has to recognise
  // Unicode white space and not just blanks and tabs.
  a.Source = text("\u00a0src\u3000");
  a.UserFields = {{"x", "y"}};
  EventAnnotations got = a.AsEventAnnotations();
  EXPECT_EQ(got.Index, "main");
  EXPECT_EQ(got.Source, "src");
  EXPECT_EQ(got.Type, "");
  EXPECT_EQ(got.Host, "");
  EXPECT_EQ(got.Output, "");
}

TEST(DefinitionTest, NormalizeRespellsNothingForPlainUserFields) {
  Definition d;
  d.UserFields = {{"team", "a"}};
  d.Normalize();
  EXPECT_THAT(d.Logs.UserFields, ElementsAre(Pair("team", "a")));
}

TEST(SelectsSameFilesTest, Table) {
  // Arguments are name, glob, match, output and recursive, in that order. A missing value leaves
  // the leaf null, while an empty string sets it, and the row with the empty match needs that
  // difference.
  auto vol = [](std::optional<std::string> name, std::optional<std::string> glob, std::optional<std::string> match,
                std::optional<std::string> output, std::optional<bool> recursive) {
    DefinitionApplicationLogs v;
    if (name) v.Name = text(*name);
    if (glob) v.Glob = text(*glob);
    if (match) v.Match = regex(*match);
    if (output) v.Output = text(*output);
    if (recursive) v.Recursive = MakeLeaf(*recursive);
    return v;
  };
  using O = std::optional<std::string>;
  using B = std::optional<bool>;
  const std::nullopt_t no = std::nullopt;
  struct Case {
    const char* name;
    DefinitionApplicationLogs a, b;
    bool want;
  };
  // A glob with a template is unequal even to its own copy. An output with an index, or a list of
  // two, equals an unset output because both count as the default. With match "x" on both sides,
  // globs "a" and "b" no longer matter; with "x" on one side only, equal globs do not help. An
  // empty match has no source, so the decision returns to the globs.
  const Case cases[] = {
      {"same glob", vol("data", "*.log", no, no, no), vol("data", "*.log", no, no, no), true},
      {"glob with template", vol("data", "{{.x}}.log", no, no, no), vol("data", "{{.x}}.log", no, no, no), false},
      {"no names", vol(no, "*.log", no, no, no), vol(no, "*.log", no, no, no), false},
      {"other volume", vol("data", "*.log", no, no, no), vol("logs", "*.log", no, no, no), false},
      {"both globs unset", vol("data", no, no, no, no), vol("data", no, no, no, no), true},
      {"one glob", vol("data", "*.log", no, no, no), vol("data", no, no, no, no), false},
      {"different globs", vol("data", "a", no, no, no), vol("data", "b", no, no, no), false},
      {"output with index is default", vol("data", no, no, "splunk::a[idx]", no), vol("data", no, no, no, no), true},
      {"two outputs are default", vol("data", no, no, "splunk::a,splunk::b", no), vol("data", no, no, no, no), true},
      {"named output differs", vol("data", no, no, "splunk::a", no), vol("data", no, no, no, no), false},
      {"unset recursive is false", vol("data", no, no, no, B(false)), vol("data", no, no, no, no), true},
      {"recursive differs", vol("data", no, no, no, B(true)), vol("data", no, no, no, no), false},
      {"match decides over glob", vol("data", "a", "x", no, no), vol("data", "b", "x", no, no), true},
      {"match against none", vol("data", "a", "x", no, no), vol("data", "a", no, no, no), false},
      {"empty match counts as none", vol("data", "a", "", no, no), vol("data", "a", no, no, no), true},
      {"one output set", vol("data", no, no, O("splunk::a"), no), vol("data", no, no, O("splunk::b"), no), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.SelectsSameFiles(c.b), c.want);
    // The relation must be symmetric, so each row is also checked with its sides swapped.
    EXPECT_EQ(c.b.SelectsSameFiles(c.a), c.want);
  }
}

TEST(HashingVerifyTest, Table) {
  struct Case {
    const char* match;  // nullptr: unset
    const char* field;
    const char* function;
    std::string want;  // empty: no error
  };
  // A missing Match is reported even when only Function is set, and the unknown function "nope"
  // passes. The empty field is refused although unnamed groups have empty names, and "1" is
  // refused because a group number is not a name. The expected texts are raw strings: their
  // doubled backslash is really in the message, since quoting escapes the single one in the
  // pattern.
  const Case cases[] = {
      {nullptr, "g", nullptr, "match is not set"},
      {nullptr, nullptr, "sha256", "match is not set"},
      {"(?P<user>\\w+)", nullptr, "nope", ""},
      {"(?P<user>\\w+)", "user", nullptr, ""},
      {"(?P<user>\\w+)", "User", nullptr, R"x(field "User" is not a named capture group in regex "(?P<user>\\w+)")x"},
      {"(?P<user>\\w+)", "", nullptr, R"x(field "" is not a named capture group in regex "(?P<user>\\w+)")x"},
      {"(\\w+)", "1", nullptr, R"x(field "1" is not a named capture group in regex "(\\w+)")x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    DefinitionHashing h;
    if (c.match) h.Match = regex(c.match);
    if (c.field) h.Field = text(c.field);
    if (c.function) h.Function = text(c.function);
    auto r = h.Verify();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(VisitLeavesTest, VisitsSetLeavesInDeclarationOrderAndRedactsSecrets) {
  Definition d;
  // Host is set before Index on purpose: the visit must follow declaration order, not the order of
  // assignment. Normalize is not called, so no inherited copies appear in the list.
  d.Host = text("h");
  d.Index = text("i");
  d.UserFields = {{"team", "a"}};
  d.Logs.Sampling.Percent = MakeLeaf<int64_t>(20);
  d.StdOut.Logs.TooOldEvents = MakeLeaf(Duration(std::chrono::seconds(90)));
  // An entry with an empty key gets the bare path "logs-whitelist", without a trailing dot.
  d.Logs.Whitelist[""] = regex("x");
  d.Volume["data"].Logs.Glob = text("*.log");
  d.Prometheus["p"].Password = text("hunter2");
  d.Prometheus["p"].AuthorizationKey = text("Bearer abc");
  d.Prometheus["p"].Port = MakeLeaf<int64_t>(9090);
  std::vector<std::string> seen;
  bool sawSecret = false;
  VisitLeaves(d, [&](const DefinitionLeafView& v) {
    seen.push_back(v.Path + "=" + v.Value + (v.Sensitive ? " (sensitive)" : ""));
    // Searches the values for fragments of both secrets, so a leak is noticed whichever leaf
    // carries it.
    if (v.Value.find("hunter2") != std::string::npos || v.Value.find("abc") != std::string::npos) sawSecret = true;
  });
  EXPECT_THAT(seen, ElementsAre("index=i", "host=h", "userfields.team=a", "logs-sampling-percent=20",
                                "logs-whitelist=x", "stdout-logs-toooldevents=1m30s", "volume.data-logs-glob=*.log",
                                "prometheus.p-port=9090", "prometheus.p-password=REDACTED (sensitive)",
                                "prometheus.p-authorizationkey=REDACTED (sensitive)"));
  EXPECT_FALSE(sawSecret);
  // The secret itself is kept for use.
  EXPECT_EQ(*d.Prometheus.at("p").Password, "hunter2");
}

TEST(VisitLeavesTest, IncludeUnsetVisitsEveryLeafOnceWithTheSamePaths) {
  Definition d;
  d.Index = text("i");
  d.Prometheus["p"].Port = MakeLeaf<int64_t>(9090);
  std::vector<std::string> all, set;
  std::vector<std::string> unsetPaths;
  VisitLeaves(
      d,
      [&](const DefinitionLeafView& v) {
        all.push_back(v.Path);
        if (!v.Set) {
          unsetPaths.push_back(v.Path);
          EXPECT_EQ(v.Value, "") << v.Path;
          EXPECT_EQ(v.Ptr, nullptr) << v.Path;
        }
      },
      {.IncludeUnset = true});
  VisitLeaves(d, [&](const DefinitionLeafView& v) { set.push_back(v.Path); });
  EXPECT_THAT(set, ElementsAre("index", "prometheus.p-port"));
  // Declaration order: the embedded record's fields first, then the
  // definition's own; an unset secret shows nothing at all.
  ASSERT_GE(all.size(), 6u);
  // UserFields is declared between host and output but is empty here, so it adds no path and
  // output follows directly. The size check above keeps begin() + 6 within the vector.
  EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 6),
              ElementsAre("index", "source", "type", "host", "output", "disabled"));
  EXPECT_THAT(all, Contains("logs-sampling-percent"));
  EXPECT_THAT(all, Contains("stdout-logs-joinmultiline"));
  EXPECT_THAT(all, Contains("prometheus.p-password"));
  EXPECT_THAT(unsetPaths, Contains("prometheus.p-password"));
  EXPECT_THAT(unsetPaths, Not(Contains("index")));
  // Maps without entries give no leaf; no path twice.
  EXPECT_THAT(all, Not(Contains(HasSubstr("volume."))));
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  // Including unset leaves may only add unset ones: taking them away again must leave as many
  // visits as the default walk made, here two.
  EXPECT_EQ(all.size() - unsetPaths.size(), set.size());
}

TEST(SubexpNamesTest, KeepsGroupOrderWithUnnamedGroups) {
  auto re = regex("(a)(?P<x>b)(c)(?P<y>d)");
  // The position in the result is the group number: 0 is the whole match, 1 and 3 are the unnamed
  // groups, 2 is x and 4 is y. Dropping the empty names would shift x to 0 and break lookups by
  // number.
  EXPECT_THAT(SubexpNames(*re), ElementsAre("", "", "x", "", "y"));
  // A null expression gives no names at all, not even the empty one for the whole match.
  EXPECT_TRUE(SubexpNames(Regexp()).empty());
}

}}  // namespace
}  // namespace quorvand::pipeline
