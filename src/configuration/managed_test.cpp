/*
 * Runs applyManagedPreferences against real property-list files in temporary directories, then
 * checks both the changed section map and the report. A typical test writes a plist through
 * PlistFile, parses a starting configuration with Ini, applies the file, and reads values back
 * with Get. Since map keys are stored in lower case, Get has to be given lower-case names, while
 * the report texts keep the mixed-case spelling of the table. The last two tests call sameHost,
 * set and unset directly, without a file.
 */
#include "configuration/managed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/ini/ini.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// A managed-preferences file in a directory of its own.
class PlistFile {
 public:
  // Only the directory is created. The plist itself does not exist until write or writeRaw is
  // called, which is what the missing-file test relies on, and which lets another test put a
  // directory at that path.
  PlistFile() {
    std::string tmpl = (fs::temp_directory_path() / "qv-managed-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl, and
    // the final name can be copied only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/com.brindlecove.quorvand.plist";
  }
  ~PlistFile() {
    // With an error code remove_all does not throw, so a failed cleanup cannot end the test run
    // from a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  // Writes an XML property list whose top value is `body`.
  void write(std::string_view body) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the code under test reads it. A second call would replace the
    // content.
    std::ofstream(path_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\">"
                         << body << "</plist>\n";
  }
  // No XML wrapper is added, so a test can supply bytes that are not a property list.
  void writeRaw(std::string_view bytes) const { std::ofstream(path_) << bytes; }

 private:
  std::string dir_;
  std::string path_;
};

// A configuration that does not parse is a mistake in the test itself, so it aborts instead of
// returning something the assertions could misread.
core::ini::Content Ini(std::string_view text) {
  auto c = core::ini::Parse(text);
  if (!c) std::abort();
  return *c;
}

// The value of section/key, or "<unset>".
std::string Get(const core::ini::Content& c, const std::string& section, const std::string& key) {
  auto s = c.find(section);
  // A missing section and a missing key give different texts, so a failed comparison shows which
  // of the two was absent.
  if (s == c.end()) return "<no section>";
  auto k = s->second.find(key);
  if (k == s->second.end()) return "<unset>";
  return k->second;
}

TEST(ManagedPreferencesTest, MissingFileIsNormal) {
  PlistFile f;
  core::ini::Content c = Ini("[general]\nlogLevel = info\n");
  // A full copy taken before the call, so the comparison at the end catches a change to any
  // section, not only to the one written above.
  core::ini::Content before = c;
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_EQ(r.Path, f.path());
  EXPECT_FALSE(r.Present);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.Applied.empty());
  EXPECT_TRUE(r.Problems().empty());
  EXPECT_EQ(c, before);
}

TEST(ManagedPreferencesTest, KnownKeyAppliesAndUnknownKeyIsListed) {
  PlistFile f;
  f.write(
      "<dict><key>SplunkToken</key><string>t0k</string><key>Foo</key><integer>3</integer>"
      "<key>Bar</key><true/></dict>");
  core::ini::Content c = Ini("[general]\n");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_TRUE(r.Present);
  EXPECT_FALSE(r.Err.has_value());
  ASSERT_EQ(r.Applied.size(), 1u);
  EXPECT_EQ(r.Applied[0], (ManagedSetting{"SplunkToken", "[output.splunk] token"}));
  // The file lists Foo before Bar; the report has them in key order. The integer and boolean
  // values do not matter, because an unknown key is dropped before its value is converted.
  EXPECT_EQ(r.Unknown, (std::vector<std::string>{"Bar", "Foo"}));
  // Unknown keys alone give the daemon nothing to warn about.
  EXPECT_TRUE(r.Problems().empty());
  EXPECT_EQ(Get(c, "output.splunk", "token"), "t0k");
}

TEST(ManagedPreferencesTest, KeysMatchCaseSensitively) {
  PlistFile f;
  f.write("<dict><key>splunktoken</key><string>t</string></dict>");
  core::ini::Content c = Ini("");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_TRUE(r.Applied.empty());
  EXPECT_EQ(r.Unknown, (std::vector<std::string>{"splunktoken"}));
  // The section is checked as well as the report: a lookup that ignored case would have created
  // it.
  EXPECT_EQ(c.count("output.splunk"), 0u);
}

TEST(ManagedPreferencesTest, ValueOfTheWrongKindIsSkippedAndReported) {
  PlistFile f;
  // Three kinds of mismatch: text where a boolean is due, an array with one integer among its
  // strings, and a boolean where text is due. MetricsIndex is valid and shows that a bad value
  // does not stop the keys after it.
  f.write(
      "<dict><key>SplunkInsecure</key><string>true</string><key>LogPacks</key><array><string>a</string>"
      "<integer>1</integer></array><key>HardwareClass</key><true/><key>MetricsIndex</key><string>m</string>"
      "</dict>");
  core::ini::Content c = Ini("");
  ManagedReport r = applyManagedPreferences(c, f.path());
  // Sorted by key, not in file order, since the dictionary is walked in key order.
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"HardwareClass: not a string", "LogPacks: not a array of strings",
                                                 "SplunkInsecure: not a boolean"}));
  EXPECT_EQ(r.Problems(),
            (std::vector<std::string>{"skipped HardwareClass: not a string", "skipped LogPacks: not a array of strings",
                                      "skipped SplunkInsecure: not a boolean"}));
  ASSERT_EQ(r.Applied.size(), 1u);
  EXPECT_EQ(r.Applied[0], (ManagedSetting{"MetricsIndex", "[output.splunk] defaultMetricsIndex"}));
  // The text "true" must not have been taken as a boolean.
  EXPECT_EQ(Get(c, "output.splunk", "insecure"), "<unset>");
  EXPECT_EQ(Get(c, "output.splunk", "defaultmetricsindex"), "m");
}

TEST(ManagedPreferencesTest, RootThatIsNoDictionaryAppliesNothing) {
  PlistFile f;
  // Well-formed XML whose top value is an array, so parsing succeeds and the failure comes from
  // the dictionary check. The known key name inside it must have no effect.
  f.write("<array><string>SplunkToken</string></array>");
  core::ini::Content c = Ini("[general]\n");
  core::ini::Content before = c;
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_TRUE(r.Present);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "the file is not a dictionary");
  EXPECT_EQ(r.Problems(), (std::vector<std::string>{"the file is not a dictionary; nothing of it applies"}));
  EXPECT_EQ(c, before);
}

TEST(ManagedPreferencesTest, UnparsableFileAppliesNothing) {
  PlistFile f;
  // It begins with the magic of a binary property list but has no valid body, so the file is read
  // successfully and the parser is what fails.
  f.writeRaw("bplist00 but truncated");
  core::ini::Content c = Ini("");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_TRUE(r.Present);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Message().starts_with("plist: ")) << r.Err->Message();
  // The size is asserted first because the next line indexes the result.
  ASSERT_EQ(r.Problems().size(), 1u);
  EXPECT_TRUE(r.Problems()[0].ends_with("; nothing of it applies"));
  // Leaves room for a parser that creates one section even for empty text.
  EXPECT_TRUE(c.size() <= 1u);
}

TEST(ManagedPreferencesTest, UnreadableFileIsPresentWithItsError) {
  PlistFile f;
  fs::create_directory(f.path());  // reading a directory fails
  core::ini::Content c = Ini("");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_TRUE(r.Present);
  ASSERT_TRUE(r.Err.has_value());
  // A read error other than a missing file is kept, with its path, and still counts as present.
  EXPECT_EQ(r.Err->Message(), "read " + f.path() + ": is a directory");
}

TEST(ManagedPreferencesTest, NullReportHasNoProblems) { EXPECT_TRUE(managedProblems(nullptr).empty()); }

TEST(ManagedPreferencesTest, BooleansSwitchInputsThroughTheirNegation) {
  PlistFile f;
  f.write(
      "<dict><key>ProcessStats</key><true/><key>Connections</key><false/><key>Apps</key><true/>"
      "<key>LogCountsOnly</key><false/><key>SplunkInsecure</key><true/></dict>");
  // Only the apps input exists beforehand, with disabled set to true, so one case overwrites a
  // value while the others create their section.
  core::ini::Content c = Ini("[input.macos_apps]\ndisabled = true\n");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_EQ(Get(c, "input.macos_processes", "disabled"), "false");  // section created
  EXPECT_EQ(Get(c, "input.macos_connections", "disabled"), "true");
  EXPECT_EQ(Get(c, "input.macos_apps", "disabled"), "false");
  // Unlike the three input switches, countsOnly and insecure are stored as given, without
  // negation.
  EXPECT_EQ(Get(c, "input.macos_logs", "countsonly"), "false");
  EXPECT_EQ(Get(c, "output.splunk", "insecure"), "true");
  // The text "(its negation)" marks the rows whose stored value is the opposite of the preference.
  EXPECT_EQ(r.Applied, (std::vector<ManagedSetting>{
                           {"Apps", "[input.macos_apps] disabled (its negation)"},
                           {"Connections", "[input.macos_connections] disabled (its negation)"},
                           {"LogCountsOnly", "[input.macos_logs] countsOnly"},
                           {"ProcessStats", "[input.macos_processes] disabled (its negation)"},
                           {"SplunkInsecure", "[output.splunk] insecure"},
                       }));
}

TEST(ManagedPreferencesTest, LogPacksSwitchPacksAndReportUnknownNames) {
  PlistFile f;
  f.write("<dict><key>LogPacks</key><array><string>System</string><string>Other</string></array></dict>");
  // The system pack starts disabled and is named in the list, so it has to flip to false. The
  // security pack has no disabled key and is not named, so it has to gain one set to true.
  core::ini::Content c = Ini("[input.macos_logs::system]\ndisabled = true\n[input.macos_logs::security]\n");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_EQ(Get(c, "input.macos_logs::system", "disabled"), "false");
  EXPECT_EQ(Get(c, "input.macos_logs::security", "disabled"), "true");
  // The name is reported in the lower-case form used for matching, not as "Other".
  EXPECT_EQ(r.Skipped,
            (std::vector<std::string>{"LogPacks: \"other\" is no [input.macos_logs::<pack>] of the configuration"}));
  // The daemon's line carries the number of unmatched names, here 1, and not the names themselves.
  EXPECT_EQ(r.Problems(),
            (std::vector<std::string>{
                "skipped LogPacks: names that are no [input.macos_logs::<pack>] of the configuration (1)"}));
  ASSERT_EQ(r.Applied.size(), 1u);
  // The packs are listed in sorted order, and the key counts as applied although one of its names
  // was skipped.
  EXPECT_EQ(r.Applied[0].Sets, "disabled of [input.macos_logs::security], [input.macos_logs::system]");
}

TEST(ManagedPreferencesTest, EventsIndexChangesEventSectionsButNotPacks) {
  PlistFile f;
  f.write("<dict><key>EventsIndex</key><string>mac_events</string></dict>");
  // One section of each sort: a files input with the competing key, a listed events input, a pack
  // of that input, and an input that is not on the list.
  core::ini::Content c =
      Ini("[input.files::a]\nelasticsearch.datastream = old\n[input.macos_logs]\nindex = x\n"
          "[input.macos_logs::pack1]\nindex = p\n[input.macos_stats]\n");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_EQ(Get(c, "input.files::a", "index"), "mac_events");
  EXPECT_EQ(Get(c, "input.files::a", "elasticsearch.datastream"), "<unset>");
  EXPECT_EQ(Get(c, "input.macos_logs", "index"), "mac_events");
  // A pack shares the prefix of input.macos_logs but is not that section, so it keeps its index.
  EXPECT_EQ(Get(c, "input.macos_logs::pack1", "index"), "p");
  EXPECT_EQ(Get(c, "input.macos_stats", "index"), "<unset>");
  ASSERT_EQ(r.Applied.size(), 1u);
  EXPECT_EQ(r.Applied[0].Sets, "index of [input.files::a], [input.macos_logs]");

  // The same file against a configuration without events sections: the key is still reported as
  // applied, with its own text, and no section is created.
  core::ini::Content none = Ini("[general]\n");
  ManagedReport r2 = applyManagedPreferences(none, f.path());
  ASSERT_EQ(r2.Applied.size(), 1u);
  EXPECT_EQ(r2.Applied[0].Sets, "index of no events section: the configuration has none");
  EXPECT_EQ(none.count("input.macos_logs"), 0u);
}

TEST(ManagedPreferencesTest, SplunkURLReplacesTheEndpointFamiliesAndMovesTheAckURL) {
  PlistFile f;
  f.write("<dict><key>SplunkURL</key><string>https://mdm.example:8088</string></dict>");
  core::ini::Content c =
      Ini("[output.splunk]\nurls.primary = https://a:8088\nackUrls.primary = https://a:8088/ack\n"
          "ackUrl = http://user@old.example:9000/services/ack?x=1#f\ntoken = t\n");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_EQ(Get(c, "output.splunk", "urls.primary"), "<unset>");
  EXPECT_EQ(Get(c, "output.splunk", "ackurls.primary"), "<unset>");
  // The scheme, user, host and port all come from the managed URL. It has no user, so "user@"
  // disappears, while "/services/ack?x=1#f" is kept.
  EXPECT_EQ(Get(c, "output.splunk", "ackurl"), "https://mdm.example:8088/services/ack?x=1#f");
  EXPECT_EQ(Get(c, "output.splunk", "url"), "https://mdm.example:8088");
  // Keys outside the endpoint families survive the erase.
  EXPECT_EQ(Get(c, "output.splunk", "token"), "t");
  ASSERT_EQ(r.Applied.size(), 1u);
  EXPECT_EQ(r.Applied[0].Sets, "[output.splunk] url (removes urls.* and ackUrls.*, and moves ackUrl to its host)");
}

TEST(ManagedPreferencesTest, FleetLabelAndLogLevelRemoveTheSpellingsThatWouldWin) {
  PlistFile f;
  f.write(
      "<dict><key>FleetLabel</key><string>fleet-7</string><key>LogLevel</key><string>debug</string>"
      "<key>HardwareClass</key><string>laptop</string></dict>");
  // Each preference meets its competing spelling here: the dotted cluster field, and the log level
  // with an empty component after the dot.
  core::ini::Content c = Ini("[general]\nfields.macos.cluster = old\nlogLevel. = warn\nlogLevel = info\n");
  ManagedReport r = applyManagedPreferences(c, f.path());
  EXPECT_EQ(Get(c, "general", "fields.macos.cluster"), "<unset>");
  EXPECT_EQ(Get(c, "general", "fields.macos_cluster"), "fleet-7");
  EXPECT_EQ(Get(c, "general", "loglevel."), "<unset>");
  // The plain key existed as well and is overwritten, while the spelling with the trailing dot is
  // gone.
  EXPECT_EQ(Get(c, "general", "loglevel"), "debug");
  EXPECT_EQ(Get(c, "general.macos", "hardwareclass"), "laptop");
  EXPECT_EQ(r.Applied, (std::vector<ManagedSetting>{
                           {"FleetLabel", "[general] fields.macos_cluster"},
                           {"HardwareClass", "[general.macos] hardwareClass"},
                           {"LogLevel", "[general] logLevel"},
                       }));
}

TEST(SameHostTest, TakesSchemeUserAndHostOfTheSecondURL) {
  struct Case {
    const char* ack;
    const char* url;
    const char* want;
  };
  // The first four cases combine: user information is dropped or taken over, a path on the second
  // URL is ignored, and a first URL without a path gains none. In the last three one side has no
  // scheme or no host, so the first argument has to come back unchanged.
  for (const Case& tc : {
           Case{"http://old:9000/ack?x=1#f", "https://new:8088", "https://new:8088/ack?x=1#f"},
           Case{"http://u:p@old/ack", "https://new/", "https://new/ack"},
           Case{"http://old/ack", "https://me@new", "https://me@new/ack"},
           Case{"http://old", "https://new:1", "https://new:1"},
           Case{"not a url", "https://new", "not a url"},
           Case{"http://old/ack", "new:8088", "http://old/ack"},
           Case{"http:///nohost", "https://new", "http:///nohost"},
       }) {
    // The inputs are streamed so that a failure names its case, as the loop has only one
    // assertion.
    EXPECT_EQ(sameHost(tc.ack, tc.url), tc.want) << tc.ack << " " << tc.url;
  }
}

TEST(ManagedContentTest, SetAndUnsetLowerCaseTheirNames) {
  core::ini::Content c;
  set(c, "Input.MacOS_Logs", "CountsOnly", "true");
  EXPECT_EQ(Get(c, "input.macos_logs", "countsonly"), "true");
  // Written in another case than the set above, so it finds the key only if both calls lower-case
  // their names.
  unset(c, "INPUT.macos_logs", "COUNTSONLY");
  EXPECT_EQ(Get(c, "input.macos_logs", "countsonly"), "<unset>");
  // Removing from a section that does not exist must neither fail nor create it.
  unset(c, "no.section", "key");
  EXPECT_EQ(c.count("no.section"), 0u);
}

}}  // namespace
}  // namespace quorvand::configuration
