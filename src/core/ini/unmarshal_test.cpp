/*
 * Feeds ini text through Parse and UnmarshalContent and checks the filled records, the error texts
 * and the log lines. A record type describes itself with a static IniFields table that pairs tags
 * with member pointers; a tag ending in a dot or a double colon fills a map, and commas separate
 * aliases. Most tests call mustLoad, which goes through load and parse, while those that need
 * another record type, a prefilled record or a half-filled one after a failure call
 * UnmarshalContent directly. A LogCapture has to exist before the load whose lines it counts.
 */
#include "core/ini/unmarshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/support/log_capture.h"

namespace quorvand::core::ini {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::LogCapture;

// A section record with one member of every kind.
struct AllKinds {
  std::string Text;
  bool Flag = false;
  int Int = 0;
  int32_t Int32 = 0;
  int64_t Int64 = 0;
  unsigned Uint = 0;
  uint32_t Uint32 = 0;
  uint64_t Uint64 = 0;
  double Float = 0;
  Size Bytes;
  Duration Wait{};
  std::shared_ptr<const Location> Zone;
  Regex Pattern;
  regexpx::Regexp CorePattern;
  // The optional members can tell an absent or empty key from one that says false or zero, which
  // the plain members above cannot.
  std::optional<bool> MaybeFlag;
  std::optional<int64_t> MaybeInt;
  std::optional<Duration> MaybeWait;
  std::optional<Size> MaybeBytes;
  std::optional<std::string> MaybeText;
  std::string Index;
  std::optional<std::string> IndexRef;
  // The maps from here on are fed by keys that share a dotted prefix; what follows the prefix
  // becomes the map key.
  std::map<std::string, std::string> Fields;
  std::map<std::string, Regex> MatchRegex;
  std::map<std::string, regexpx::Regexp> Whitelist;
  std::map<std::string, bool> Endpoints;
  std::map<std::string, std::optional<int64_t>> Limits;
  std::map<std::string, std::string> LogLevels;

  // The return type is qualified with ini:: because this struct has a member called Fields, which
  // would hide the template inside the class. The table is a function-local static, so it is built
  // on the first call and the returned reference stays valid.
  static const ini::Fields<AllKinds>& IniFields() {
    using C = AllKinds;
    // Tags are written in mixed case, yet errors and log lines show them in lower case, for
    // instance 'maybeflag'. The order of aliases within a tag counts: a later name with a value
    // beats an earlier one, wherever the two stand in the text.
    static const ini::Fields<C> fields{
        {"text", &C::Text},
        {"flag", &C::Flag},
        {"int", &C::Int},
        {"int32", &C::Int32},
        {"int64", &C::Int64},
        {"uint", &C::Uint},
        {"uint32", &C::Uint32},
        {"uint64", &C::Uint64},
        {"float", &C::Float},
        {"bytes", &C::Bytes},
        {"wait", &C::Wait},
        {"zone", &C::Zone},
        {"pattern", &C::Pattern},
        {"corePattern", &C::CorePattern},
        {"maybeFlag", &C::MaybeFlag},
        {"maybeInt", &C::MaybeInt},
        {"maybeWait", &C::MaybeWait},
        {"maybeBytes", &C::MaybeBytes},
        {"maybeText", &C::MaybeText},
        {"index,elasticsearch.datastream", &C::Index},
        {"indexRef,elasticsearch.datastreamRef", &C::IndexRef},
        {"fields.", &C::Fields},
        {"matchRegex.", &C::MatchRegex},
        {"whitelist.", &C::Whitelist},
        {"endpoints.", &C::Endpoints},
        {"limit.,limits.", &C::Limits},
        {"logLevel.", &C::LogLevels},
    };
    return fields;
  }
};

// Serves as a single section and as the element of section families. Gzip is optional so that a
// section without the key differs from one that says false.
struct Output {
  std::string Url;
  std::optional<bool> Gzip;
  static const ini::Fields<Output>& IniFields() {
    static const ini::Fields<Output> fields{{"url", &Output::Url}, {"gzip", &Output::Gzip}};
    return fields;
  }
};

// Top-level record whose members stand for whole sections; a null pointer means the section was
// absent. Both shared_ptr and unique_ptr occur, for single sections and for families, and the
// unique_ptr members make Config move-only.
struct Config {
  std::shared_ptr<AllKinds> General;
  std::unique_ptr<AllKinds> Other;
  std::shared_ptr<Output> Splunk;
  std::map<std::string, std::shared_ptr<Output>> Splunks;
  std::map<std::string, std::unique_ptr<Output>> Scripts;
  static const ini::Fields<Config>& IniFields() {
    using C = Config;
    // "output.splunk" and "output.splunk::" are separate tags: the first needs exactly that
    // section name, the second takes whatever follows the colons as the map key, even nothing.
    static const ini::Fields<C> fields{
        {"general", &C::General},
        {"other,other.alias", &C::Other},
        {"output.splunk", &C::Splunk},
        {"output.splunk::", &C::Splunks},
        {"input.script::,script::", &C::Scripts},
    };
    return fields;
  }
};

// The text must be one that Parse accepts, because the result is dereferenced whatever the check
// finds. EXPECT is used since the ASSERT macros work only in functions that return void.
Content parse(std::string_view text) {
  auto c = Parse(text);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Returns the error unchanged when unmarshalling fails; whatever had been filled by then is
// dropped with the local record.
Result<Config> load(std::string_view text) {
  Config config;
  if (auto r = UnmarshalContent(parse(text), &config); !r) return Fail(r.error());
  return config;
}

// For text that should load. A failure is recorded with its message and an empty Config is
// returned, so callers check a section pointer before they follow it. The message is built only
// when the check fails, so error() is not called on a success.
Config mustLoad(std::string_view text) {
  auto c = load(text);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  // The move is required: Config holds unique_ptr members and cannot be copied.
  return c ? std::move(*c) : Config{};
}

TEST(UnmarshalTest, EveryValueKindIsReadFromItsKey) {
  // Several values sit on a limit or need a special reading. -0x10 and 1_000 are not plain decimal
  // and are read again with prefixes and underscores allowed; int32, int64, uint32 and uint64 hold
  // an extreme value of their type; 8kB counts in thousands, whereas 8KB would be 8192.
  Config c = mustLoad(R"(
[general]
text = Hello World
flag = Yes
int = -0x10
int32 = -2147483648
int64 = 9223372036854775807
uint = 1_000
uint32 = 4294967295
uint64 = 0xFFFFFFFFFFFFFFFF
float = 1e3
bytes = 8kB
wait = 1m30s
zone = Europe/Berlin
pattern = ^a+b$
corePattern = (?i)^kube-
maybeFlag = false
maybeInt = 0
maybeWait = 0s
maybeBytes = 0
maybeText = x
)");
  ASSERT_NE(c.General, nullptr);
  const AllKinds& g = *c.General;
  EXPECT_EQ(g.Text, "Hello World");
  EXPECT_TRUE(g.Flag);
  EXPECT_EQ(g.Int, -16);
  EXPECT_EQ(g.Int32, -2147483648);
  EXPECT_EQ(g.Int64, 9223372036854775807);
  EXPECT_EQ(g.Uint, 1000u);
  EXPECT_EQ(g.Uint32, 4294967295u);
  EXPECT_EQ(g.Uint64, 18446744073709551615ull);
  EXPECT_EQ(g.Float, 1000.0);
  EXPECT_EQ(g.Bytes, 8000u);
  EXPECT_EQ(g.Wait, 90s);
  ASSERT_NE(g.Zone, nullptr);
  EXPECT_EQ(g.Zone->Name(), "Europe/Berlin");
  ASSERT_NE(g.Pattern, nullptr);
  // PartialMatch itself does not anchor, so it is the ^ and $ in the pattern that refuse "xaab"
  // below.
  EXPECT_TRUE(RE2::PartialMatch("aab", *g.Pattern));
  EXPECT_FALSE(RE2::PartialMatch("xaab", *g.Pattern));
  ASSERT_FALSE(g.CorePattern.IsNull());
  EXPECT_TRUE(g.CorePattern.Match("KUBE-proxy"));
  EXPECT_EQ(g.CorePattern.MarshalText(), "(?i)^kube-");
  // An explicit false or zero must arrive as a set optional; a null one would mean the key was not
  // given.
  EXPECT_EQ(g.MaybeFlag, std::optional<bool>(false));
  EXPECT_EQ(g.MaybeInt, std::optional<int64_t>(0));
  EXPECT_EQ(g.MaybeWait, std::optional<Duration>(0s));
  ASSERT_TRUE(g.MaybeBytes.has_value());
  EXPECT_EQ(*g.MaybeBytes, 0u);
  EXPECT_EQ(g.MaybeText, std::optional<std::string>("x"));
}

TEST(UnmarshalTest, UnsetAndEmptyOptionalValuesStayNull) {
  // maybeInt does not appear in the text while the other keys appear with an empty value; both
  // cases must leave the member null.
  Config c = mustLoad("[general]\nmaybeFlag =\nmaybeText=\nzone =\npattern=\ncorePattern=\n");
  ASSERT_NE(c.General, nullptr);
  EXPECT_FALSE(c.General->MaybeFlag.has_value());
  EXPECT_FALSE(c.General->MaybeInt.has_value());
  EXPECT_FALSE(c.General->MaybeText.has_value());
  EXPECT_EQ(c.General->Zone, nullptr);
  EXPECT_EQ(c.General->Pattern, nullptr);
  EXPECT_TRUE(c.General->CorePattern.IsNull());
}

// A record whose members start non-zero, to see that an empty value zeroes them.
struct Defaults {
  std::string Text = "preset";
  bool Flag = true;
  int64_t Int = 7;
  Size Bytes = 9;
  Duration Wait = 5s;
  static const ini::Fields<Defaults>& IniFields() {
    using C = Defaults;
    static const ini::Fields<C> fields{
        {"text", &C::Text}, {"flag", &C::Flag}, {"int", &C::Int}, {"bytes", &C::Bytes}, {"wait", &C::Wait}};
    return fields;
  }
};
struct DefaultsTop {
  std::shared_ptr<Defaults> S;
  static const ini::Fields<DefaultsTop>& IniFields() {
    static const ini::Fields<DefaultsTop> fields{{"s", &DefaultsTop::S}};
    return fields;
  }
};

TEST(UnmarshalTest, EmptyValueStoresTheZeroValueOfAPlainMember) {
  DefaultsTop top;
  top.S = std::make_shared<Defaults>();
  // Here each key is present with nothing after the equals sign, which overwrites the presets with
  // zero values.
  ASSERT_TRUE(UnmarshalContent(parse("[s]\ntext=\nflag=\nint=\nbytes=\nwait=\n"), &top).has_value());
  EXPECT_EQ(top.S->Text, "");
  EXPECT_FALSE(top.S->Flag);
  EXPECT_EQ(top.S->Int, 0);
  EXPECT_EQ(top.S->Bytes, 0u);
  EXPECT_EQ(top.S->Wait, 0s);

  DefaultsTop untouched;
  untouched.S = std::make_shared<Defaults>();
  // Without keys in the section, the presets survive: an absent key differs from an empty one.
  ASSERT_TRUE(UnmarshalContent(parse("[s]\n"), &untouched).has_value());
  EXPECT_EQ(untouched.S->Text, "preset");
  EXPECT_EQ(untouched.S->Int, 7);
}

// One line of a [general] section that must be refused, with the error it causes.
struct BadValue {
  std::string key;
  std::string value;
  std::string message;  // expected error text, or a part of it after '~'
};

TEST(UnmarshalTest, ValueThatDoesNotConvertFailsWithSectionAndKey) {
  // The expected texts show the key in lower case, and for a dotted family just the matched
  // prefix, so whitelist.host is reported as 'whitelist.'. "8 KiB" fails because the space becomes
  // part of the suffix. 16384P is 2^14 times 2^50, which is 2^64 and thus one more than uint64 can
  // hold. 3000000000 is a valid number but lies above 2147483647, so it is out of range and not a
  // syntax error.
  const BadValue cases[] = {
      {"flag", "maybe", "section [general], key='flag'. Failed to parse. \"maybe\" is not a boolean: use true or false"},
      {"maybeFlag", "2", "section [general], key='maybeflag'. Failed to parse. \"2\" is not a boolean: use true or false"},
      {"bytes", "8 KiB", "section [general], key='bytes'. Failed to parse. could not parse 8 KiB as size"},
      {"bytes", "16384P", "section [general], key='bytes'. Failed to parse. could not parse 16384P as size: value overflows uint64"},
      {"float", "NaN", "section [general], key='float'. Failed to parse. parsing \"NaN\": not a finite number"},
      {"int32", "3000000000", "~section [general], key='int32'. Failed to parse. strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {"int", "3000000000", "~value out of range"},
      {"uint64", "-1", "~section [general], key='uint64'. Failed to parse. strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"int64", "ten", "~key='int64'. Failed to parse. strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {"wait", "5", "~key='wait'. Failed to parse. "},
      {"wait", "5d", "~key='wait'. Failed to parse. "},
      {"maybeWait", "soon", "~key='maybewait'. Failed to parse. "},
      {"zone", "Mars/Base", "~key='zone'. Failed to parse. unknown time zone Mars/Base"},
      {"pattern", "(abc", "section [general], key='pattern'. Failed to parse. error parsing regexp: missing closing ): `(abc`"},
      {"corePattern", "a**", "~key='corepattern'. Failed to parse. error parsing regexp: invalid nested repetition operator"},
      {"whitelist.host", "[z-a]", "~key='whitelist.'. Failed to parse. error parsing regexp: invalid character class range"},
      {"endpoints.health", "sure", "section [general], key='endpoints.'. Failed to parse. \"sure\" is not a boolean: use true or false"},
      {"limits.x", "many", "~section [general], key='limits.'. Failed to parse. strconv.ParseInt"},
      {"matchRegex.x", "[", "~section [general], key='matchregex.'. Failed to parse. error parsing regexp"},
  };
  for (const auto& tc : cases) {
    auto c = load("[general]\n" + tc.key + " = " + tc.value + "\n");
    ASSERT_FALSE(c.has_value()) << tc.key << " = " << tc.value;
    // A leading tilde asks for a substring match and is cut off before comparing; without it the
    // whole message must be equal.
    if (tc.message[0] == '~') {
      EXPECT_THAT(c.error().Message(), HasSubstr(tc.message.substr(1))) << tc.key;
    } else {
      EXPECT_EQ(c.error().Message(), tc.message);
    }
  }
}

TEST(UnmarshalTest, ConversionErrorKeepsTheReadersErrorAsCause) {
  auto c = load("[general]\nflag = maybe\n");
  ASSERT_FALSE(c.has_value());
  // The section and key are put in front as a wrapper, and the single cause stays the bare message
  // of the boolean reader.
  ASSERT_EQ(c.error().Causes().size(), 1u);
  EXPECT_EQ(c.error().Causes()[0].Message(), "\"maybe\" is not a boolean: use true or false");
}

TEST(UnmarshalTest, NamedSectionFamiliesTakeTheRestOfTheSectionName) {
  // The three output.splunk headers differ only in their ending. "::Prod" yields the key "prod" in
  // lower case, a bare "::" yields the empty key, and the name without colons fills the single
  // Splunk member instead of the map.
  Config c = mustLoad(R"(
[output.splunk::Prod]
url = https://prod
[output.splunk::]
url = https://empty
[output.splunk]
url = https://single
gzip = true
[input.script::a]
url = a
[script::b]
url = b
)");
  ASSERT_EQ(c.Splunks.size(), 2u);
  // Checked before indexing, because operator[] on an absent key would insert a null pointer that
  // the next line follows.
  ASSERT_TRUE(c.Splunks.contains("prod"));
  EXPECT_EQ(c.Splunks["prod"]->Url, "https://prod");
  EXPECT_FALSE(c.Splunks["prod"]->Gzip.has_value());
  ASSERT_TRUE(c.Splunks.contains(""));
  EXPECT_EQ(c.Splunks[""]->Url, "https://empty");
  ASSERT_NE(c.Splunk, nullptr);
  EXPECT_EQ(c.Splunk->Url, "https://single");
  EXPECT_EQ(c.Splunk->Gzip, std::optional<bool>(true));
  // Both prefixes of the tag feed one map, so input.script::a and script::b end up side by side.
  ASSERT_EQ(c.Scripts.size(), 2u);
  EXPECT_EQ(c.Scripts["a"]->Url, "a");
  EXPECT_EQ(c.Scripts["b"]->Url, "b");
}

TEST(UnmarshalTest, SectionAndKeyNamesMatchWhateverTheirCase) {
  // The value also shows that the line is split at its first equals sign; the later ones belong to
  // the value.
  Config c = mustLoad("[OUTPUT.SPLUNK::Second]\nURL = value=with=equals\n");
  ASSERT_TRUE(c.Splunks.contains("second"));
  EXPECT_EQ(c.Splunks["second"]->Url, "value=with=equals");
}

TEST(UnmarshalTest, AbsentSectionsStayNullAndAbsentFamiliesEmpty) {
  // A header with no keys is enough to create the record, so General is set while the other
  // sections are not.
  Config c = mustLoad("[general]\n");
  ASSERT_NE(c.General, nullptr);
  EXPECT_EQ(c.Other, nullptr);
  EXPECT_EQ(c.Splunk, nullptr);
  EXPECT_TRUE(c.Splunks.empty());
  EXPECT_TRUE(c.Scripts.empty());
  // A filled section has empty dotted families.
  EXPECT_TRUE(c.General->Fields.empty());
  EXPECT_TRUE(c.General->MatchRegex.empty());
}

TEST(UnmarshalTest, SectionAliasesFillTheSameRecord) {
  // The second section is merged into the record and does not replace it: text is overwritten with
  // "b", but int, which only [other] gives, keeps its 1.
  Config c = mustLoad("[other]\ntext = a\nint = 1\n[other.alias]\ntext = b\n");
  ASSERT_NE(c.Other, nullptr);
  EXPECT_EQ(c.Other->Text, "b");
  EXPECT_EQ(c.Other->Int, 1);
}

// One [general] body with the values expected in Index and IndexRef; both are compared for every
// body, including the member that the body does not mention.
struct AliasCase {
  std::string body;
  std::string index;
  std::optional<std::string> index_ref;
  std::string debug;  // expected DEBUG line, if any
};

TEST(UnmarshalTest, AliasesLetTheLastNonEmptyNameWin) {
  // Precedence follows the order of names in the tag, not the order of lines: the fourth body has
  // index last, yet "b" from elasticsearch.datastream wins. An empty value never displaces a
  // filled one, in whichever position it stands, and if nothing but empty values are given the
  // string stays empty and the optional stays null.
  const AliasCase cases[] = {
      {"index = a\n", "a", std::nullopt, ""},
      {"elasticsearch.datastream = b\n", "b", std::nullopt, ""},
      {"index = a\nelasticsearch.datastream = b\n", "b", std::nullopt,
       "ini: section [general] sets both \"index\" and \"elasticsearch.datastream\"; using "
       "\"elasticsearch.datastream\""},
      {"elasticsearch.datastream = b\nindex = a\n", "b", std::nullopt,
       "ini: section [general] sets both \"index\" and \"elasticsearch.datastream\"; using "
       "\"elasticsearch.datastream\""},
      {"index = a\nelasticsearch.datastream =\n", "a", std::nullopt,
       "ini: section [general] has an empty \"elasticsearch.datastream\"; keeping the value from \"index\""},
      {"index =\n", "", std::nullopt, ""},
      {"indexRef = a\nelasticsearch.datastreamRef = b\n", "", "b",
       "ini: section [general] sets both \"indexref\" and \"elasticsearch.datastreamref\"; using "
       "\"elasticsearch.datastreamref\""},
      {"indexRef =\n", "", std::nullopt, ""},
      {"indexRef =\nelasticsearch.datastreamRef = z\n", "", "z",
       "ini: section [general] has an empty \"indexref\"; keeping the value from \"elasticsearch.datastreamref\""},
  };
  for (const auto& tc : cases) {
    // Created anew for each body, since some bodies expect the same line and each must log it
    // exactly once.
    LogCapture logs("core/ini", "trace");
    Config c = mustLoad("[general]\n" + tc.body);
    ASSERT_NE(c.General, nullptr);
    EXPECT_EQ(c.General->Index, tc.index) << tc.body;
    EXPECT_EQ(c.General->IndexRef, tc.index_ref) << tc.body;
    // With an empty debug text nothing is asserted about DEBUG lines, not even that there are
    // none.
    if (!tc.debug.empty()) {
      EXPECT_EQ(logs.Count("DEBUG", tc.debug), 1) << tc.body << logs.Text();
    }
    // Every name present counts as used: no unknown-key warning.
    EXPECT_EQ(logs.CountLevel("WARN"), 0) << tc.body << logs.Text();
  }
}

TEST(UnmarshalTest, DottedKeyFamiliesTakeTheRestOfTheKeyInLowerCase) {
  LogCapture logs("core/ini", "trace");
  // Empty values behave differently by element type: fields.empty is kept as an empty string,
  // while matchRegex.x, limit.b and whitelist.pod add no entry and leave a DEBUG line. "fields."
  // with nothing after the dot is stored under the empty key.
  Config c = mustLoad(R"(
[general]
logLevel.Pipeline.Watcher = debug
fields.team = Core Team
fields.empty =
matchRegex.x =
matchRegex.y = ^y$
endpoints.health = on
endpoints.metrics = off
limit.a = 5
limits.a = 6
limit.b =
fields. = bare
whitelist.Host = ^web
whitelist.pod =
)");
  const AllKinds& g = *c.General;
  // Only the tag's own prefix is removed, so the further dot in Pipeline.Watcher stays in the map
  // key.
  EXPECT_EQ(g.LogLevels, (std::map<std::string, std::string>{{"pipeline.watcher", "debug"}}));
  EXPECT_EQ(g.Fields, (std::map<std::string, std::string>{{"team", "Core Team"}, {"empty", ""}, {"", "bare"}}));
  ASSERT_EQ(g.MatchRegex.size(), 1u);
  ASSERT_NE(g.MatchRegex.at("y"), nullptr);
  EXPECT_TRUE(RE2::PartialMatch("y", *g.MatchRegex.at("y")));
  EXPECT_EQ(g.Endpoints, (std::map<std::string, bool>{{"health", true}, {"metrics", false}}));
  ASSERT_EQ(g.Whitelist.size(), 1u);
  EXPECT_TRUE(g.Whitelist.at("host").Match("web-1"));
  EXPECT_EQ(logs.Count("DEBUG", "ini: key \"whitelist.pod\" has an empty value; no entry is added for \"pod\""), 1);
  // The later name of the tag replaces the entry of the earlier one.
  EXPECT_EQ(g.Limits, (std::map<std::string, std::optional<int64_t>>{{"a", 6}}));
  EXPECT_EQ(logs.Count("DEBUG", "ini: key \"matchregex.x\" has an empty value; no entry is added for \"x\""), 1);
  EXPECT_EQ(logs.Count("DEBUG", "ini: key \"limit.b\" has an empty value; no entry is added for \"b\""), 1);
  // Keys that were skipped for being empty still count as known and must not be warned about.
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
}

TEST(UnmarshalTest, UnknownSectionsAndKeysAreWarnedOnceAndIgnored) {
  LogCapture logs("core/ini", "trace");
  // A key before the first header belongs to the unnamed section, reported as []. That makes three
  // warnings: one for that section, one for bogus and one for [nowhere]. The key inside [nowhere]
  // gets none of its own, which the total below confirms.
  Config c = mustLoad("stray = 1\n[general]\ntext = t\nbogus = 2\n[nowhere]\nk = v\n");
  EXPECT_EQ(c.General->Text, "t");
  EXPECT_EQ(logs.Count("WARN", "ini: section [general] has key \"bogus\" that does not match any configured field"),
            1);
  EXPECT_EQ(logs.Count("WARN", "ini: section [nowhere] is not recognized by the configuration schema"), 1);
  EXPECT_EQ(logs.Count("WARN", "ini: section [] is not recognized by the configuration schema"), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 3) << logs.Text();
}

TEST(UnmarshalTest, EmptyDefaultSectionIsNotReported) {
  LogCapture logs("core/ini", "trace");
  // The unnamed section has no keys here, which is what separates it from the stray key above and
  // keeps it silent.
  mustLoad("[general]\n");
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

TEST(UnmarshalTest, ContentIsNotChanged) {
  LogCapture logs("core/ini", "trace");
  // Holds a dotted key, a named section family and an unknown section, so that lookups of each
  // sort run before the comparison.
  Content content = parse("[general]\nfields.a = 1\n[output.splunk::x]\nurl = u\n[z]\n");
  Content copy = content;
  Config c;
  ASSERT_TRUE(UnmarshalContent(content, &c).has_value());
  EXPECT_EQ(content, copy);
}

TEST(UnmarshalTest, TraceLinesFollowTheWalk) {
  LogCapture logs("core/ini", "trace");
  // Fields with no content leave trace lines as well: flag inside the section, and the splunk tags
  // at the top level.
  mustLoad("[general]\ntext = t\n");
  EXPECT_EQ(logs.Count("TRACE", "Setting field=general kind=ptr"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("TRACE", "handling section general"), 1);
  EXPECT_EQ(logs.Count("TRACE", "handling fieldName=text"), 1);
  EXPECT_EQ(logs.Count("TRACE", "flag has no value"), 1);
  EXPECT_EQ(logs.Count("TRACE", "Field=output.splunk does not have parsed content to be set"), 1);
  EXPECT_EQ(logs.Count("TRACE", "Field=output.splunk:: does not have parsed content to be set"), 1);
}

TEST(UnmarshalTest, NullTargetIsAnError) {
  // The null pointer is typed, as a bare nullptr would not say which record is meant.
  Config* none = nullptr;
  auto r = UnmarshalContent(parse("[general]\n"), none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "v should be a pointer to a struct, got a nil pointer");
}

// A top-level record with a plain value member.
struct ValueAtTop {
  std::shared_ptr<Output> Out;
  std::string Name;
  static const ini::Fields<ValueAtTop>& IniFields() {
    static const ini::Fields<ValueAtTop> fields{{"out", &ValueAtTop::Out}, {"name", &ValueAtTop::Name}};
    return fields;
  }
};

TEST(UnmarshalTest, ValueMemberAtTheTopLevelIsAnUnsupportedKind) {
  ValueAtTop v;
  auto r = UnmarshalContent(parse("[out]\nurl = u\n"), &v);
  // The content has no "name" section, yet the call fails: at the top level the kind of a member
  // is refused whether or not the text mentions it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsupported kind string");
  // Fields before it were filled.
  ASSERT_NE(v.Out, nullptr);
  // Fields are handled in table order and nothing is rolled back, so a caller can find a partly
  // filled record after an error.
  EXPECT_EQ(v.Out->Url, "u");
}

// A section record holding a section member.
struct Nested {
  std::shared_ptr<Output> Inner;
  std::map<std::string, std::shared_ptr<Output>> Inners;
  std::string Plain;
  static const ini::Fields<Nested>& IniFields() {
    static const ini::Fields<Nested> fields{
        {"inner", &Nested::Inner}, {"inners.", &Nested::Inners}, {"plain", &Nested::Plain}};
    return fields;
  }
};
struct NestedTop {
  std::shared_ptr<Nested> S;
  static const ini::Fields<NestedTop>& IniFields() {
    static const ini::Fields<NestedTop> fields{{"s", &NestedTop::S}};
    return fields;
  }
};

TEST(UnmarshalTest, SectionMemberInsideASectionIsAnUnsupportedTypeWhenItsKeyIsGiven) {
  // Unlike at the top level, an unsupported member inside a section does no harm until the text
  // gives its key.
  NestedTop quiet;
  ASSERT_TRUE(UnmarshalContent(parse("[s]\nplain = p\n"), &quiet).has_value());
  EXPECT_EQ(quiet.S->Plain, "p");

  NestedTop single;
  auto r = UnmarshalContent(parse("[s]\ninner = x\n"), &single);
  ASSERT_FALSE(r.has_value());
  // The message goes on with the type's name; just its beginning and the word Output are compared,
  // so the exact spelling of the type is left open.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("section [s], key='inner'. Failed to parse. unsupported type='"));
  EXPECT_THAT(r.error().Message(), HasSubstr("Output"));

  NestedTop family;
  auto f = UnmarshalContent(parse("[s]\ninners.a = x\n"), &family);
  ASSERT_FALSE(f.has_value());
  // As with conversion errors, the family is named by its prefix and not by the full key inners.a.
  EXPECT_THAT(f.error().Message(), ::testing::StartsWith("section [s], key='inners.'. Failed to parse. unsupported type='"));
}

TEST(UnmarshalTest, UnmarshallingIsRepeatableIntoFreshRecords) {
  Content content = parse("[output.splunk::a]\nurl = 1\n[output.splunk::b]\nurl = 2\n");
  for (int i = 0; i < 3; ++i) {
    // A new record for each round, all from the same parsed content, so an effect of one round on
    // that content would show in the next.
    Config c;
    ASSERT_TRUE(UnmarshalContent(content, &c).has_value());
    EXPECT_EQ(c.Splunks.size(), 2u);
  }
}

}}  // namespace
}  // namespace quorvand::core::ini
