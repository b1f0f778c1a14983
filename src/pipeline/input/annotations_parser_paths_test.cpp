// Every annotation path, parsed into its leaf: a table of some 250 paths,
// kept apart from annotations_parser_test.cpp because its many accessors
// make it the slower file to compile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/ini/location.h"
#include "pipeline/input/annotations_parser.h"

namespace quorvand::pipeline::input {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::IsEmpty;

// ---- Every annotation path -------------------------------------------------

// What a path must have stored: the rendered value and the leaf (null for
// user fields, which have no value object).
struct Stored {
  // False means the path left nothing behind. It is kept apart from the value because an empty
  // string can be a stored value too.
  bool present = false;
  std::string value;
  LeafRef ptr;
};

// Unset leaves give a default Stored with present false. For a set one the value object itself
// goes into ptr, so a test can check identity as well as text.
template <typename T>
Stored leaf(const Leaf<T>& l) {
  if (!l) return {};
  return {true, FormatLeafValue(*l), l};
}
// User fields are plain strings without a value object, so ptr is null here and a.Ptr is expected
// to be null for them too.
Stored textEntry(const TextMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  return {true, it->second, nullptr};
}
// Two things can be absent here: the map entry, and the leaf inside an existing entry. Both come
// back as present false, the second through leaf().
Stored regexEntry(const RegexpMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  return leaf(it->second);
}
// Reads inside one named entry of a map of records. When the entry is missing, get is not called,
// so the same accessor also works on a definition that the annotation did not touch.
template <typename Map, typename Get>
Stored entry(const Map& m, const std::string& key, Get get) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  return get(it->second);
}

// One value per leaf kind, and how the stored leaf renders it.
struct Kind {
  // The annotation text handed to the parser; rendered is what FormatLeafValue must return for the
  // leaf made from it.
  std::string value;
  std::string rendered;
};
// This text also goes to the type and output paths, where the parser refuses reserved source types
// and badly formed user outputs. A replacement must be acceptable there as well.
const Kind kText{"v1", "v1"};
const Kind kBool{"true", "true"};
const Kind kInt{"42", "42"};
const Kind kDuration{"1m30s", "1m30s"};
// Rendering as plain bytes shows that the text was really parsed: k counts 1000, so 8kB becomes
// 8000, while a factor of 1024 would give 8192.
const Kind kSize{"8kB", "8000"};
// The extraction path uses this pattern too, and there the parser refuses group names that are
// Quorvand's own fields, so the group needs a neutral name such as g.
const Kind kRegex{"(?P<g>a)", "(?P<g>a)"};
const Kind kZone{"Europe/Berlin", "Europe/Berlin"};

// R is the record that get starts from. Lists are written against the smallest record that holds
// their fields, then wrapped until every accessor starts at a Definition.
template <typename R>
struct PathCase {
  std::string path;
  Kind kind;
  std::function<Stored(const R&)> get;
};

using DL = DefinitionLogs;
using DC = DefinitionContainerLogs;

// The annotation paths below are written out from the record tree, not
// derived from the code's field lists, so that a missing or misnamed field
// shows up here.
std::vector<PathCase<DL>> commonLogKeys() {
  // These 37 rows are used four times: under logs, stdout-logs, stderr-logs and a volume's logs.
  // One more row here therefore adds four paths to the total checked below. The entry name in a
  // path and the name given to its accessor ("r", "name") must stay the same.
  return {
      {"index", kText, [](const DL& l) { return leaf(l.Index); }},
      {"source", kText, [](const DL& l) { return leaf(l.Source); }},
      {"type", kText, [](const DL& l) { return leaf(l.Type); }},
      {"host", kText, [](const DL& l) { return leaf(l.Host); }},
      {"userfields.name", kText, [](const DL& l) { return textEntry(l.UserFields, "name"); }},
      {"internalnofields", kBool, [](const DL& l) { return leaf(l.InternalNoFields); }},
      {"eventpattern", kRegex, [](const DL& l) { return leaf(l.EventPattern); }},
      {"replace.r-search", kRegex, [](const DL& l) { return entry(l.Replace, "r", [](auto& e) { return leaf(e.Search); }); }},
      {"replace.r-val", kText, [](const DL& l) { return entry(l.Replace, "r", [](auto& e) { return leaf(e.Val); }); }},
      {"hashing.r-match", kRegex, [](const DL& l) { return entry(l.Hashing, "r", [](auto& e) { return leaf(e.Match); }); }},
      {"hashing.r-function", kText,
       [](const DL& l) { return entry(l.Hashing, "r", [](auto& e) { return leaf(e.Function); }); }},
      {"hashing.r-field", kText, [](const DL& l) { return entry(l.Hashing, "r", [](auto& e) { return leaf(e.Field); }); }},
      {"extraction", kRegex, [](const DL& l) { return leaf(l.Extraction); }},
      {"extractionmessagefield", kText, [](const DL& l) { return leaf(l.ExtractionMessageField); }},
      {"timestampfield", kText, [](const DL& l) { return leaf(l.TimestampField); }},
      {"timestampformat", kText, [](const DL& l) { return leaf(l.TimestampFormat); }},
      {"timestampsetmonth", kBool, [](const DL& l) { return leaf(l.TimestampSetMonth); }},
      {"timestampsetday", kBool, [](const DL& l) { return leaf(l.TimestampSetDay); }},
      {"timestamplocation", kZone, [](const DL& l) { return leaf(l.TimestampLocation); }},
      {"override.r-match", kRegex,
       [](const DL& l) { return entry(l.Override, "r", [](auto& e) { return leaf(e.Match); }); }},
      {"override.r-index", kText,
       [](const DL& l) { return entry(l.Override, "r", [](auto& e) { return leaf(e.Index); }); }},
      {"override.r-source", kText,
       [](const DL& l) { return entry(l.Override, "r", [](auto& e) { return leaf(e.Source); }); }},
      {"override.r-type", kText, [](const DL& l) { return entry(l.Override, "r", [](auto& e) { return leaf(e.Type); }); }},
      {"sampling-key", kRegex, [](const DL& l) { return leaf(l.Sampling.Key); }},
      {"sampling-percent", kInt, [](const DL& l) { return leaf(l.Sampling.Percent); }},
      {"repeat-enabled", kBool, [](const DL& l) { return leaf(l.Repeat.Enabled); }},
      {"repeat-maxspan", kDuration, [](const DL& l) { return leaf(l.Repeat.MaxSpan); }},
      {"repeat-offsets", kBool, [](const DL& l) { return leaf(l.Repeat.Offsets); }},
      {"fold-enabled", kBool, [](const DL& l) { return leaf(l.Fold.Enabled); }},
      {"fold-maxperminute", kInt, [](const DL& l) { return leaf(l.Fold.MaxPerMinute); }},
      {"fold-keep", kRegex, [](const DL& l) { return leaf(l.Fold.Keep); }},
      {"patterns-enabled", kBool, [](const DL& l) { return leaf(l.Patterns.Enabled); }},
      {"thruputpersecond", kSize, [](const DL& l) { return leaf(l.ThruputPerSecond); }},
      {"toooldevents", kDuration, [](const DL& l) { return leaf(l.TooOldEvents); }},
      {"toonewevents", kDuration, [](const DL& l) { return leaf(l.TooNewEvents); }},
      {"whitelist.name", kRegex, [](const DL& l) { return regexEntry(l.Whitelist, "name"); }},
      {"blacklist.name", kRegex, [](const DL& l) { return regexEntry(l.Blacklist, "name"); }},
  };
}

// Widens the common rows to container logs and appends the rows that volumes do not get: 37 + 7 =
// 44.
std::vector<PathCase<DC>> containerLogKeys() {
  std::vector<PathCase<DC>> out;
  // The accessor is copied into the lambda because c refers to an element of a temporary vector
  // that is gone after the loop. Passing l on works since a container log record is accepted where
  // the common one is wanted.
  for (auto& c : commonLogKeys()) out.push_back({c.path, c.kind, [get = c.get](const DC& l) { return get(l); }});
  std::vector<PathCase<DC>> own = {
      {"joinpartial", kBool, [](const DC& l) { return leaf(l.JoinPartial); }},
      {"joinmultiline", kBool, [](const DC& l) { return leaf(l.JoinMultiLine); }},
      {"escapeterminalsequences", kBool, [](const DC& l) { return leaf(l.EscapeTerminalSequences); }},
      {"eventpatternmaxinterval", kDuration, [](const DC& l) { return leaf(l.EventPatternMaxInterval); }},
      {"eventpatternmaxwait", kDuration, [](const DC& l) { return leaf(l.EventPatternMaxWait); }},
      {"eventpatternmaxsize", kSize, [](const DC& l) { return leaf(l.EventPatternMaxSize); }},
      {"eventpatterngapbased", kBool, [](const DC& l) { return leaf(l.EventPatternGapBased); }},
  };
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// The event-annotation keys of a part with `Output` and `Disabled`.
template <typename R>
std::vector<PathCase<Definition>> partKeys(std::string prefix, const R Definition::*part) {
  // The member pointer picks the part, so one list serves five records. The prefix carries its own
  // trailing dash. Fields that not all parts share, such as the interval, are added by the caller.
  std::vector<PathCase<Definition>> out = {
      {prefix + "index", kText, [part](const Definition& d) { return leaf((d.*part).Index); }},
      {prefix + "source", kText, [part](const Definition& d) { return leaf((d.*part).Source); }},
      {prefix + "type", kText, [part](const Definition& d) { return leaf((d.*part).Type); }},
      {prefix + "host", kText, [part](const Definition& d) { return leaf((d.*part).Host); }},
      {prefix + "userfields.name", kText, [part](const Definition& d) { return textEntry((d.*part).UserFields, "name"); }},
      {prefix + "output", kText, [part](const Definition& d) { return leaf((d.*part).Output); }},
      {prefix + "disabled", kBool, [part](const Definition& d) { return leaf((d.*part).Disabled); }},
  };
  return out;
}

// Joins all lists into cases that read from a whole Definition. Each prefix is paired by hand with
// the member its accessor reads; the two must change together, or a path would be checked against
// the wrong leaf.
std::vector<PathCase<Definition>> allPaths() {
  std::vector<PathCase<Definition>> out = {
      {"index", kText, [](const Definition& d) { return leaf(d.Index); }},
      {"source", kText, [](const Definition& d) { return leaf(d.Source); }},
      {"type", kText, [](const Definition& d) { return leaf(d.Type); }},
      {"host", kText, [](const Definition& d) { return leaf(d.Host); }},
      {"output", kText, [](const Definition& d) { return leaf(d.Output); }},
      {"userfields.name", kText, [](const Definition& d) { return textEntry(d.UserFields, "name"); }},
      {"disabled", kBool, [](const Definition& d) { return leaf(d.Disabled); }},
  };
  for (auto& c : containerLogKeys())
    out.push_back({"logs-" + c.path, c.kind, [get = c.get](const Definition& d) { return get(d.Logs); }});
  // Output and disabled are added here rather than in containerLogKeys, because that list also
  // serves stdout and stderr, for which this table has no such rows.
  out.push_back({"logs-output", kText, [](const Definition& d) { return leaf(d.Logs.Output); }});
  out.push_back({"logs-disabled", kBool, [](const Definition& d) { return leaf(d.Logs.Disabled); }});
  for (auto& c : containerLogKeys())
    out.push_back({"stdout-logs-" + c.path, c.kind, [get = c.get](const Definition& d) { return get(d.StdOut.Logs); }});
  for (auto& c : containerLogKeys())
    out.push_back({"stderr-logs-" + c.path, c.kind, [get = c.get](const Definition& d) { return get(d.StdErr.Logs); }});

  for (auto& c : partKeys("stats-", &Definition::Stats)) out.push_back(c);
  // The table lists an interval for stats, netstats and nettable, but none for events and
  // procstats.
  out.push_back({"stats-interval", kDuration, [](const Definition& d) { return leaf(d.Stats.Interval); }});
  for (auto& c : partKeys("netstats-", &Definition::NetStats)) out.push_back(c);
  out.push_back({"netstats-interval", kDuration, [](const Definition& d) { return leaf(d.NetStats.Interval); }});
  for (auto& c : partKeys("events-", &Definition::Events)) out.push_back(c);
  for (auto& c : partKeys("procstats-", &Definition::ProcStats)) out.push_back(c);
  out.push_back({"procstats-hideargs", kBool, [](const Definition& d) { return leaf(d.ProcStats.HideArgs); }});
  for (auto& c : partKeys("nettable-", &Definition::NetTable)) out.push_back(c);
  out.push_back({"nettable-interval", kDuration, [](const Definition& d) { return leaf(d.NetTable.Interval); }});
  out.push_back({"nettable-group", kBool, [](const Definition& d) { return leaf(d.NetTable.Group); }});

  // Turns an accessor for a volume's log settings into one for a Definition. The outer lambda
  // copies get because it outlives this call; the inner one may borrow it, as entry runs it at
  // once. The name "v" must match the "volume.v" of the paths.
  auto volume = [](std::function<Stored(const DefinitionApplicationLogs&)> get) {
    return [get](const Definition& d) { return entry(d.Volume, "v", [&](auto& e) { return get(e.Logs); }); };
  };
  // A volume takes the common rows, not the container ones, so joinpartial and the event pattern
  // limits are left out: 37 rows here and 10 below make 47.
  for (auto& c : commonLogKeys())
    out.push_back({"volume.v-logs-" + c.path, c.kind,
                   volume([get = c.get](const DefinitionApplicationLogs& l) { return get(l); })});
  using AL = DefinitionApplicationLogs;
  const std::vector<PathCase<AL>> volumeOwn = {
      {"name", kText, [](const AL& l) { return leaf(l.Name); }},
      {"glob", kText, [](const AL& l) { return leaf(l.Glob); }},
      {"match", kRegex, [](const AL& l) { return leaf(l.Match); }},
      {"recursive", kBool, [](const AL& l) { return leaf(l.Recursive); }},
      {"output", kText, [](const AL& l) { return leaf(l.Output); }},
      {"disabled", kBool, [](const AL& l) { return leaf(l.Disabled); }},
      {"maxholdafterclose", kDuration, [](const AL& l) { return leaf(l.MaxHoldAfterClose); }},
      {"onvolumedatabase", kBool, [](const AL& l) { return leaf(l.OnVolumeDatabase); }},
      {"onvolumedatabasesqlite", kBool, [](const AL& l) { return leaf(l.OnVolumeDatabaseSqlite); }},
      {"withlock", kBool, [](const AL& l) { return leaf(l.WithLock); }},
  };
  for (auto& c : volumeOwn) out.push_back({"volume.v-logs-" + c.path, c.kind, volume(c.get)});

  using P = DefinitionPrometheus;
  // The password and the authorization key need no special row: the accessors read the definition,
  // which holds the real text, while only the assignment's value is redacted.
  const std::vector<PathCase<P>> prometheus = {
      {"index", kText, [](const P& p) { return leaf(p.Index); }},
      {"source", kText, [](const P& p) { return leaf(p.Source); }},
      {"type", kText, [](const P& p) { return leaf(p.Type); }},
      {"host", kText, [](const P& p) { return leaf(p.Host); }},
      {"userfields.name", kText, [](const P& p) { return textEntry(p.UserFields, "name"); }},
      {"path", kText, [](const P& p) { return leaf(p.Path); }},
      {"query", kText, [](const P& p) { return leaf(p.Query); }},
      {"port", kInt, [](const P& p) { return leaf(p.Port); }},
      {"interval", kDuration, [](const P& p) { return leaf(p.Interval); }},
      {"includehelp", kBool, [](const P& p) { return leaf(p.IncludeHelp); }},
      {"insecure", kBool, [](const P& p) { return leaf(p.Insecure); }},
      {"scheme", kText, [](const P& p) { return leaf(p.Scheme); }},
      {"username", kText, [](const P& p) { return leaf(p.Username); }},
      {"password", kText, [](const P& p) { return leaf(p.Password); }},
      {"authorizationkey", kText, [](const P& p) { return leaf(p.AuthorizationKey); }},
      {"caname", kText, [](const P& p) { return leaf(p.CAName); }},
      {"whitelist.name", kRegex, [](const P& p) { return regexEntry(p.Whitelist, "name"); }},
      {"blacklist.name", kRegex, [](const P& p) { return regexEntry(p.Blacklist, "name"); }},
      {"output", kText, [](const P& p) { return leaf(p.Output); }},
      {"disabled", kBool, [](const P& p) { return leaf(p.Disabled); }},
      {"indextype", kText, [](const P& p) { return leaf(p.IndexType); }},
      {"metricsindex", kText, [](const P& p) { return leaf(p.MetricsIndex); }},
      {"metricsoutput", kText, [](const P& p) { return leaf(p.MetricsOutput); }},
  };
  // As with volumes, the accessor is copied for storage, and the entry name "p" has to agree with
  // the path.
  for (auto& c : prometheus)
    out.push_back({"prometheus.p-" + c.path, c.kind, [get = c.get](const Definition& d) {
                     return entry(d.Prometheus, "p", [&](auto& e) { return get(e); });
                   }});
  return out;
}

// Parses each path alone under both prefix forms, then compares the leaf found through the
// hand-written accessor with the one the assignment reports.
TEST(AnnotationsParserTest, EveryAnnotationPathParsesIntoItsLeaf) {
  const auto cases = allPaths();
  // The sum is 7 top-level rows, 3 x 44 container log rows, 2 for logs-output and logs-disabled,
  // 40 for the five parts, 47 for the volume and 23 for Prometheus. It guards against a list that
  // is dropped or added twice by accident.
  ASSERT_EQ(cases.size(), 251u);
  for (const auto& c : cases) {
    // These are the tier-1 prefixes that apply when no annotations subdomain is given.
    for (std::string_view prefix : {"quorvand.example/", "example.quorvand."}) {
      SCOPED_TRACE(std::string(prefix) + c.path);
      ParseOptions o;
      o.Annotations = {{std::string(prefix) + c.path, c.kind.value}};
      // A lone setting is often incomplete, such as a replacement without its search, and
      // verifying it would add nothing to a test about where values land.
      o.SkipVerify = true;
      Result r = Parse(o);
      // The message is evaluated only when the assertion fails, which is when Rejected has a first
      // element to read.
      ASSERT_THAT(r.Rejected, IsEmpty()) << r.Rejected[0].Err.Message();
      ASSERT_EQ(r.Assignments.size(), 1u);
      const Assignment& a = r.Assignments[0];
      // Path is built from the declared names, Written is the key without its prefix. They agree
      // here because the table is lower-case and the key has no group.
      EXPECT_EQ(a.Path, c.path);
      EXPECT_EQ(a.Group, "");
      EXPECT_EQ(a.Written, c.path);
      Stored got = c.get(r.Definitions.at(""));
      ASSERT_TRUE(got.present);
      EXPECT_EQ(got.value, c.kind.rendered);
      EXPECT_EQ(got.ptr, a.Ptr);  // the very value object the annotation stored
      // A null on both sides would satisfy the identity check above, so for leaves with a value
      // object null is ruled out separately.
      if (c.path.find("userfields.") == std::string::npos) {
        EXPECT_NE(a.Ptr, nullptr);
      }
    }
  }
}

// Repeats the table with a container group, under one prefix form, and looks at presence alone,
// since the values are covered above.
TEST(AnnotationsParserTest, EveryPathWithAGroupGoesToThatContainer) {
  for (const auto& c : allPaths()) {
    SCOPED_TRACE(c.path);
    ParseOptions o;
    o.Annotations = {{"quorvand.example/web--" + c.path, c.kind.value}};
    o.SkipVerify = true;
    Result r = Parse(o);
    ASSERT_THAT(r.Rejected, IsEmpty());
    ASSERT_EQ(r.Definitions.count("web"), 1u);
    EXPECT_TRUE(c.get(r.Definitions.at("web")).present);
    // Filling runs from the pod-wide definition to the containers and not back, so a value that
    // turns up here was written to the wrong group.
    EXPECT_FALSE(c.get(r.Definitions.at("")).present);
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input
