/*
 * Holds the JSON writer to two standards. The field tables are compared with the INI schemas by
 * member address, so a missing, extra or reordered member shows up without writing any JSON. The
 * text is then checked by decoding INI snippets, marshalling the result and searching for exact
 * fragments, in compact and indented form. A last test covers the one kind of value that makes the
 * write fail.
 */
#include "configuration/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "configuration/checks_testutil.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Check;
using testing::Decode;
using testing::LogCapture;
using testing::WithGeneral;

// Every member a file can set is written, in the order of the INI schema,
// which follows the record's declaration: a member added to one table and
// not the other fails here.
template <typename R>
void expectFieldsFollowTheSchema(const char* record) {
  // The instance serves only as an anchor: both tables resolve a member to an address inside r, so
  // equal addresses mean the same member whatever name each table gives it.
  R r{};
  const auto& json = detail::JSONFields<R>();
  const auto& schema = R::IniFields().Schema().fields;
  // Must stop here on a mismatch, because the loop indexes schema by the size of json. The
  // assertion returns from this instantiation only; the fold in expectAll still goes on to the
  // remaining records.
  ASSERT_EQ(json.size(), schema.size()) << record;
  for (size_t i = 0; i < json.size(); ++i) {
    EXPECT_EQ(json[i].address(r), schema[i].address(&r)) << record << " field " << i << " " << json[i].name;
    EXPECT_FALSE(json[i].name.empty()) << record;
  }
}

// The comma fold runs left to right and takes one name per type, so the names must be in the same
// order as the types and at least as many. A shorter list would move the iterator past its end; a
// swapped pair would only mislabel failures.
template <typename... R>
void expectAll(std::initializer_list<const char*> names) {
  auto name = names.begin();
  (expectFieldsFollowTheSchema<R>(*name++), ...);
}

TEST(ConfigurationJSONTest, EveryRecordWritesTheMembersOfItsSchemaInOrder) {
  expectAll<GeneralConfig, GeneralDockerConfig, GeneralCRIOConfig, GeneralContainerdConfig, GeneralKubernetesConfig,
            DiagnosticsConfig, InputContainerFilesConfig, InputApplicationLogsConfig, InputFilesConfig,
            InputJournaldConfig, InputSystemConfig, InputProcConfig, InputNetworkConfig, InputSocketTableConfig,
            InputMountConfig, InputDiskStatsConfig, InputSystemdUnitsConfig, InputDockerConfig, InputDockerAPIConfig,
            InputKubernetesEventsConfig, InputKubernetesWatchConfig, PrometheusConfig, PrometheusAutoConfig,
            QuorvandMetricsConfig, InputScriptConfig, PipeJoinConfig, PipeJoinPatternConfig, PipeReplaceConfig,
            PipeHashConfig, PipeThruputExemptConfig, PipeEventCountConfig, GeneralMacOSConfig, InputMacOSStatsConfig,
            InputMacOSProcessesConfig, InputMacOSStatusConfig, InputMacOSEventsConfig, InputMacOSCrashReportsConfig,
            InputMacOSConnectionsConfig, InputMacOSAppsConfig, InputMacOSLogsConfig, InputMacOSLogPackConfig,
            InputMacOSLogCountsConfig, OutputSplunkConfig, OutputElasticSearchConfig, OutputSyslogConfig,
            Configuration>(
      {"GeneralConfig", "GeneralDockerConfig", "GeneralCRIOConfig", "GeneralContainerdConfig",
       "GeneralKubernetesConfig", "DiagnosticsConfig", "InputContainerFilesConfig", "InputApplicationLogsConfig",
       "InputFilesConfig", "InputJournaldConfig", "InputSystemConfig", "InputProcConfig", "InputNetworkConfig",
       "InputSocketTableConfig", "InputMountConfig", "InputDiskStatsConfig", "InputSystemdUnitsConfig",
       "InputDockerConfig", "InputDockerAPIConfig", "InputKubernetesEventsConfig", "InputKubernetesWatchConfig",
       "PrometheusConfig", "PrometheusAutoConfig", "QuorvandMetricsConfig", "InputScriptConfig", "PipeJoinConfig",
       "PipeJoinPatternConfig", "PipeReplaceConfig", "PipeHashConfig", "PipeThruputExemptConfig",
       "PipeEventCountConfig", "GeneralMacOSConfig", "InputMacOSStatsConfig", "InputMacOSProcessesConfig",
       "InputMacOSStatusConfig", "InputMacOSEventsConfig", "InputMacOSCrashReportsConfig",
       "InputMacOSConnectionsConfig", "InputMacOSAppsConfig", "InputMacOSLogsConfig", "InputMacOSLogPackConfig",
       "InputMacOSLogCountsConfig", "OutputSplunkConfig", "OutputElasticSearchConfig", "OutputSyslogConfig",
       "Configuration"});
}

TEST(ConfigurationJSONTest, FieldsKeepTheirOwnNamesAndTheEncodersValueForms) {
  LogCapture quiet;
  // The values are picked so that their written form differs from the JSON: units to convert,
  // characters to escape, and fields.b given before fields.a to show the sorting.
  auto c = Decode(WithGeneral(
      "fileInputMaxIOWait = 2s\n"
      "fileInputBufferSize = 16kb\n"
      "fields.b = x<y&z\n"
      "fields.a = 1\n"
      "[output.splunk]\n"
      "url = https://h:8088\n"
      "token = t\n"
      "[input.files::web]\n"
      "path = /var/log\n"
      "match = ^a.*\n"
      "tooOldEvents = 1h\n"
      "[input.script::up]\n"
      "command = /usr/bin/uptime\n"
      "interval = 1s\n"
      "arg.1 = -p\n"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto json = MarshalJSON(*c);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  const std::string& j = *json;

  EXPECT_TRUE(j.starts_with(R"({"General":{"Environment":"linux","HTTPServerBinding":"","HTTPServerLog":false,)"))
      << j;
  // Fragments span neighbouring fields, so they fix the order as well as the values. The numbers
  // follow from the input: 2s is 2 * 10^9 ns, 16kb is 16 * 1024 = 16384 bytes, and 1h is 3600 *
  // 10^9 ns.
  for (const char* part : {
           R"("HTTPServerEndpoints":{},"DataPath":"","DataPathLock":null,)",
           R"("Fields":{"a":"1","b":"x\u003cy\u0026z"},)",  // sorted keys, HTML-safe escapes
           R"("FileInputMaxIOWait":2000000000,"FileInputBufferSize":16384,)",
           R"("DBCleanup":null,)",
           R"(,"GeneralDocker":null,"GeneralCRIO":null,)",
           R"("InputFiles":{"web":{"Disabled":false,"Path":"/var/log","Glob":"","Match":"^a.*","Exclude":null,)",
           R"("TooOldEvents":3600000000000,)",
           R"("InputDockerApi":null,)",  // a family the configuration does not have
           R"("Args":{"1":"-p"},"Env":{},)",
           R"("OutputSplunk":{"URL":"https://h:8088","URLs":{},"URLSelection":null,"Token":"t",)",
       }) {
    EXPECT_NE(j.find(part), std::string::npos) << part << "\n" << j;
  }
  // OutputSyslog is the last field of the record, so its null is followed directly by the outer
  // brace; a trailing newline would break the match.
  EXPECT_TRUE(j.ends_with(R"("OutputSyslog":null})")) << j;
  // What a file cannot set stays out: Finalize's script lists, the
  // private managed-preferences report.
  EXPECT_EQ(j.find("ArgList"), std::string::npos);
  EXPECT_EQ(j.find("EnvList"), std::string::npos);
  // The search is case-sensitive and covers values as well as names, so the snippet above must not
  // contain this word itself.
  EXPECT_EQ(j.find("managed"), std::string::npos);
}

TEST(ConfigurationJSONTest, IndentedFormHasTwoBlanksPerLevelAndNoNewlineAtTheEnd) {
  LogCapture quiet;
  Configuration c;
  ASSERT_EQ(Check("[output.syslog]\nnetwork = udp\naddress = 127.0.0.1:514\n", &c), std::nullopt);
  auto json = MarshalJSON(c, "  ");
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // General sits one level deep and gets two blanks; its fields sit two levels deep and get four.
  EXPECT_TRUE(json->starts_with("{\n  \"General\": {\n    \"Environment\": \"linux\",\n")) << *json;
  // An empty family stays on one line as {} even when indenting.
  EXPECT_NE(json->find("\n    \"HTTPServerEndpoints\": {},\n"), std::string::npos) << *json;
  // The closing braces step back from two blanks to none, and the text ends right at the last one.
  EXPECT_TRUE(json->ends_with("\n  \"OutputSyslog\": {\n    \"Network\": \"udp\",\n    \"Address\": \"127.0.0.1:514\"\n  }\n}"))
      << *json;
}

TEST(ConfigurationJSONTest, AValueJSONCannotHoldFailsTheWrite) {
  Configuration c;
  // The section pointer has to be filled before BusyCores can be set. The NaN is stored directly
  // in the record, without going through INI text.
  c.InputMacOSProcesses = std::make_shared<InputMacOSProcessesConfig>();
  c.InputMacOSProcesses->BusyCores = std::numeric_limits<double>::quiet_NaN();
  auto json = MarshalJSON(c);
  // One bad number, deep inside a section, fails the whole call; the caller gets an error instead
  // of partial JSON.
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().Message(), "json: unsupported value: NaN");
}

}}  // namespace
}  // namespace quorvand::configuration
