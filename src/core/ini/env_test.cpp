#include "core/ini/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/support/log_capture.h"
#include "core/ini/unmarshal.h"

namespace quorvand::core::ini {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

Content apply(std::vector<std::string_view> entries, Content content = {}) {
  OverrideEnvEntries("PFX_", entries, content);
  return content;
}

TEST(OverrideEnvTest, NameFormSetsSectionAndKey) {
  EXPECT_EQ(apply({"PFX_GENERAL__LOGLEVEL=debug"}), (Content{{"general", {{"loglevel", "debug"}}}}));
  EXPECT_EQ(apply({"PFX_INPUT.FILES__DISABLED=true"}), (Content{{"input.files", {{"disabled", "true"}}}}));
}

TEST(OverrideEnvTest, ValueFormCarriesSectionKeyAndValueInTheValue) {
  EXPECT_EQ(apply({"PFX_1=output.splunk::second__url=value=with=equals"}),
            (Content{{"output.splunk::second", {{"url", "value=with=equals"}}}}));
  EXPECT_EQ(apply({"PFX_X=Output.Splunk__URL=Mixed Case "}),
            (Content{{"output.splunk", {{"url", "Mixed Case "}}}}));
}

TEST(OverrideEnvTest, OnlyTheFirstDoubleUnderscoreSplitsAndTheValueIsKeptAsWritten) {
  EXPECT_EQ(apply({"PFX_GENERAL__LOG__LEVEL= x "}), (Content{{"general", {{"log__level", " x "}}}}));
  EXPECT_EQ(apply({"PFX_GENERAL__HOSTNAME="}), (Content{{"general", {{"hostname", ""}}}}));
  EXPECT_EQ(apply({"PFX_GENERAL__URL=a=b"}), (Content{{"general", {{"url", "a=b"}}}}));
}

TEST(OverrideEnvTest, EmptySectionIsTheDefaultSection) {
  EXPECT_EQ(apply({"PFX___KEY=v"}), (Content{{"", {{"key", "v"}}}}));
}

TEST(OverrideEnvTest, MalformedEntriesAreLoggedAndChangeNothing) {
  LogCapture logs("core/ini", "trace");
  Content before{{"general", {{"loglevel", "info"}}}};
  EXPECT_EQ(apply({"PFX_X=justtext", "PFX_X=a=b", "PFX_NOEQUALS"}, before), before);
  EXPECT_EQ(logs.Count("WARN", "ini: environment variable \"PFX_X\" is not in SECTION__KEY=value form"), 2)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "ini: malformed environment entry \"PFX_NOEQUALS\""), 1);
}

TEST(OverrideEnvTest, EntriesWithoutTheExactPrefixAreIgnored) {
  LogCapture logs("core/ini", "trace");
  EXPECT_EQ(apply({"pfx_general__loglevel=debug", "PFXGENERAL__X=1", "OTHER=PFX_A__B=c", "PF=1"}), Content{});
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

TEST(OverrideEnvTest, OverridesReplaceFileValuesAndLaterEntriesWin) {
  Content files{{"general", {{"loglevel", "info"}, {"hostname", "h"}}}};
  Content got = apply({"PFX_GENERAL__LOGLEVEL=debug", "PFX_2=general__loglevel=warn"}, files);
  EXPECT_EQ(got, (Content{{"general", {{"loglevel", "warn"}, {"hostname", "h"}}}}));
}

TEST(OverrideEnvTest, ReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("QVTEST_ENV_GENERAL__LOGLEVEL", "debug", 1), 0);
  ASSERT_EQ(setenv("QVTEST_ENV_1", "output.splunk::second__url=value=with=equals", 1), 0);
  Content content{{"general", {{"loglevel", "info"}}}};
  OverrideEnv("QVTEST_ENV_", content);
  unsetenv("QVTEST_ENV_GENERAL__LOGLEVEL");
  unsetenv("QVTEST_ENV_1");
  EXPECT_EQ(content["general"]["loglevel"], "debug");
  EXPECT_EQ(content["output.splunk::second"]["url"], "value=with=equals");
}

struct Splunk {
  std::string Url;
  static const ini::Fields<Splunk>& IniFields() {
    static const ini::Fields<Splunk> fields{{"url", &Splunk::Url}};
    return fields;
  }
};
struct Top {
  std::map<std::string, std::shared_ptr<Splunk>> Splunks;
  static const ini::Fields<Top>& IniFields() {
    static const ini::Fields<Top> fields{{"output.splunk::", &Top::Splunks}};
    return fields;
  }
};

TEST(OverrideEnvTest, ValueFormReachesTheNamedSectionOfARecord) {
  auto content = Parse("[output.splunk::second]\nurl = https://from-file\n");
  ASSERT_TRUE(content.has_value());
  OverrideEnvEntries("PFX_", std::vector<std::string_view>{"PFX_1=output.splunk::second__url=value=with=equals"},
                     *content);
  Top top;
  ASSERT_TRUE(UnmarshalContent(*content, &top).has_value());
  ASSERT_TRUE(top.Splunks.contains("second"));
  EXPECT_EQ(top.Splunks["second"]->Url, "value=with=equals");
}

}}  // namespace
}  // namespace quorvand::core::ini
