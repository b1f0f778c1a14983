/*
 * Drives Load end to end against real files in a scratch directory and checks the record, the
 * wording of errors, the log and the state a load leaves in the process. The fixture gives each
 * test its own directory and clears that process state before and after it, because the first load
 * fixes values that later ones only compare with. Tests that try several independent
 * configurations in one body call reset between them for the same reason. Discovery, merging,
 * overrides, managed preferences and log levels are covered in that order of growing distance from
 * the files.
 */
#include "configuration/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "configuration/checks_testutil.h"
#include "configuration/field_names.h"
#include "configuration/managed.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/field_names.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// The base most tests extend. Text appended without a header still belongs to [general], and a key
// repeated there replaces the one given here: appending "environment = kubernetes" gives
// kubernetes, not linux.
constexpr std::string_view kGeneral = "[general]\nenvironment = linux\nlogLevel = info\ndefaultOutput = devnull\n";

// A scratch directory that lasts as long as the object; its files are gone once the object is, so
// a test must finish its loads before that.
class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-load-XXXXXX").string();
    // mkdtemp writes the final name over the six X in place, hence the mutable string. Without a
    // directory no test has a meaning, so the program stops here.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Dir() {
    // The error_code form reports a failed removal instead of throwing it out of a destructor,
    // which would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins as plain text without normalising, so the result can be compared directly with paths and
  // messages that the loader builds from path().
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Creates the parent folders, so rel may be nested, as in conf.d/.cache/y.conf. The stream is a
  // temporary: it is flushed and closed at the end of its own statement, before a load can open
  // the file.
  std::string write(std::string_view rel, std::string_view text) const {
    std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// Every load test starts from a process that has loaded nothing.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // The log levels are process-wide as well; a test that changed them must not pass them on to the
  // next.
  void TearDown() override {
    reset();
    core::log::SetLevels({});
  }
  // Clears each place where a load leaves its first values. If one were left out, an earlier test
  // could decide the environment, separator or prefix that a later one sees.
  static void reset() {
    detail::ResetAppliedEnvironmentForTest();
    detail::ResetAppliedFieldsSeparatorForTest();
    pipeline::detail::ResetFieldNamesForTest();
  }
  Dir dir_;
};

// Turns a success into a marker text, so an unexpected load shows up in a comparison as a readable
// difference rather than as access to an error that is not there.
std::string Err(const core::Result<std::shared_ptr<Configuration>>& r) {
  return r ? std::string("<loaded>") : r.error().Message();
}

// ---- discovery --------------------------------------------------------------

TEST_F(LoadTest, DirectoryIsReadInBaseNameOrderSkippingHiddenAndOtherFiles) {
  // Beside 20-out.conf or in a sub-folder walked after it: 10-in.conf first.
  for (std::string_view inName : {"10-in.conf", "sub/10-in.conf"}) {
    // Each round needs its own directory: the fixture's would still hold the 10-in.conf of the
    // first round.
    Dir dir;
    // A poisoned file would fail the load if it were read.
    constexpr std::string_view kPoison = "[general]\nlogLevel = poisoned\n";
    // This file sets hostname alone. In the result, hostname shows which file wins and dataPath
    // shows that a key missing from the later file survives the merge.
    dir.write("20-out.conf", "[general]\nhostname = from-20\n");
    dir.write(inName, std::string(kGeneral) + "hostname = from-10\ndataPath = /from-10\n");
    dir.write(".git/x.conf", kPoison);
    dir.write(".hidden.conf", kPoison);
    dir.write("x.CONF", kPoison);
    dir.write("notes.txt", kPoison);
    dir.write("conf.d/.cache/y.conf", kPoison);
    std::string in = dir / inName, out = dir / "20-out.conf";

    auto files = findConfigurationFiles(dir.path());
    ASSERT_TRUE(files) << files.error().Message();
    // The walk order differs between the rounds, since sub comes after 20-out.conf by name. Only
    // the set of files is compared here; the reading order is taken from the log below.
    std::sort(files->begin(), files->end());
    EXPECT_EQ(*files, (std::vector<std::string>{std::min(in, out), std::max(in, out)}));

    core::log::SetLevels({{"", "debug"}});
    testing::LogCapture log;
    auto c = Load({.ConfFile = dir.path()});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->General->Hostname, "from-20");  // the later file wins key by key
    EXPECT_EQ((*c)->General->DataPath, "/from-10");
    std::string text = log.Text();
    size_t inAt = text.find("reading configuration from " + in);
    size_t outAt = text.find("reading configuration from " + out);
    ASSERT_NE(inAt, std::string::npos);
    ASSERT_NE(outAt, std::string::npos);
    EXPECT_LT(inAt, outAt) << inName;
    EXPECT_EQ(log.Count("reading configuration from "), 2);
    // The notices name the hidden folders themselves, not the files in them: the walk does not
    // enter .git or conf.d/.cache.
    EXPECT_EQ(log.Count("ignoring hidden path " + (dir / ".git")), 1);
    EXPECT_EQ(log.Count("ignoring hidden path " + (dir / ".hidden.conf")), 1);
    EXPECT_EQ(log.Count("ignoring hidden path " + (dir / "conf.d/.cache")), 1);
    // The suffix is compared with its case, so x.CONF is passed over just like notes.txt.
    EXPECT_EQ(log.Count("ignoring non-conf file " + (dir / "x.CONF")), 1);
    EXPECT_EQ(log.Count("ignoring non-conf file " + (dir / "notes.txt")), 1);
    EXPECT_EQ(log.Count("found conf file " + out), 1);
    EXPECT_EQ(log.Count("scanning conf directory " + (dir / "conf.d")), 1);
    core::log::SetLevels({});
  }
}

// Folders are entered at their place among the sorted entries: a, b.conf, c. The result is
// therefore not in base-name order (z, b, a); that order is applied by Load.
TEST_F(LoadTest, WalkOrderFollowsEntryNames) {
  dir_.write("b.conf", "");
  dir_.write("a/z.conf", "");
  dir_.write("c/a.conf", "");
  auto files = findConfigurationFiles(dir_.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{dir_ / "a/z.conf", dir_ / "b.conf", dir_ / "c/a.conf"}));
}

// With equal base names the sort must be stable: a/same.conf is found and read first, so
// b/same.conf overrides its hostname.
TEST_F(LoadTest, EqualBaseNamesKeepTheOrderTheyWereFoundIn) {
  dir_.write("a/same.conf", std::string(kGeneral) + "hostname = a\n");
  dir_.write("b/same.conf", "[general]\nhostname = b\n");
  auto c = Load({.ConfFile = dir_.path()});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->General->Hostname, "b");
}

// The link's own name ends in ".conf", so it is listed, but it is not followed into real. Load
// then fails while reading it, not while opening it, which is why the message carries the parse
// prefix.
TEST_F(LoadTest, LinkedDirectoryCountsAsAFile) {
  dir_.write("real/in.conf", kGeneral);
  fs::create_directory(dir_ / "conf");
  fs::create_directory_symlink(dir_ / "real", dir_ / "conf/linked.conf");
  auto files = findConfigurationFiles(dir_ / "conf");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{dir_ / "conf/linked.conf"}));
  auto c = Load({.ConfFile = dir_ / "conf"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "parse " + (dir_ / "conf/linked.conf") + ": ini: read failed: read " +
                                     (dir_ / "conf/linked.conf") + ": is a directory");
}

// In a directory agent.ini would be ignored; naming it directly bypasses the suffix test.
TEST_F(LoadTest, SingleFileIsReadWhateverItsName) {
  std::string file = dir_.write("agent.ini", std::string(kGeneral) + "hostname = single\n");
  auto c = Load({.ConfFile = file});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->General->Hostname, "single");
}

TEST_F(LoadTest, EmptyLoadHasNoGeneralSection) {
  EXPECT_EQ(Err(Load({})), "configuration has no [general] section");
  dir_.write("only-output.conf", "[output.syslog]\nnetwork = udp\n");
  EXPECT_EQ(Err(Load({.ConfFile = dir_.path()})), "configuration has no [general] section");
  // A failed load before Finalize settles nothing for the process.
  EXPECT_EQ(appliedEnvironment(), "");
  EXPECT_EQ(pipeline::ConfiguredFieldsPrefix(), "");
}

// The error arrives without a parse prefix and IsNotExist still recognises it, so a caller can
// tell a missing path from bad content.
TEST_F(LoadTest, MissingPathGivesTheFileSystemError) {
  auto c = Load({.ConfFile = dir_ / "missing"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "stat " + (dir_ / "missing") + ": no such file or directory");
  EXPECT_TRUE(core::IsNotExist(c.error()));
}

// The value alone has 1 << 20 = 1048576 characters. Only the start of the message is compared, as
// its end is the reader's own wording.
TEST_F(LoadTest, OverLongLineIsAParseError) {
  std::string file = dir_.write("big.conf", std::string(kGeneral) + "hostname = " + std::string(1 << 20, 'x') + "\n");
  auto c = Load({.ConfFile = file});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("parse " + file + ": ini: read failed: ")) << c.error().Message();
}

// The message gives the key in lower case although the file spells it httpServerLog.
TEST_F(LoadTest, ValueThatDoesNotConvertIsADecodeError) {
  std::string file = dir_.write("bad.conf", std::string(kGeneral) + "httpServerLog = maybe\n");
  auto c = Load({.ConfFile = file});
  ASSERT_FALSE(c);
  EXPECT_TRUE(
      c.error().Message().starts_with("decode configuration: section [general], key='httpserverlog'. "
                                      "Failed to parse. "))
      << c.error().Message();
}

TEST_F(LoadTest, FinalizeErrorIsReturnedAsItIs) {
  std::string file = dir_.write("bad.conf", std::string(kGeneral) + "fileInputMaxFiles = -3\n");
  EXPECT_EQ(Err(Load({.ConfFile = file})), "[general] fileInputMaxFiles = -3: must be 0 (the default) or positive");
}

// QVLOADTEST_GENERAL__HOSTNAME loses the prefix and splits at the double underscore into section
// and key. The second variable differs before the prefix ends, so dataPath must stay empty.
TEST_F(LoadTest, EnvironmentOverridesApplyAfterTheFiles) {
  std::string file = dir_.write("a.conf", std::string(kGeneral) + "hostname = file\n");
  testing::ScopedEnv host("QVLOADTEST_GENERAL__HOSTNAME", "env");
  testing::ScopedEnv other("QVLOADTESTX_GENERAL__DATAPATH", "/not-mine");
  auto c = Load({.ConfFile = file, .EnvOverride = "QVLOADTEST_"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->General->Hostname, "env");
  EXPECT_EQ((*c)->General->DataPath, "");
  // Both variables are still set here; without EnvOverride they have no effect.
  auto plain = Load({.ConfFile = file});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->General->Hostname, "file");
}

// The file says linux. The prefix docker_ shows that the option is in place before the default
// prefix is derived from the environment.
TEST_F(LoadTest, EnvironmentOptionReplacesTheConfiguredOne) {
  std::string file = dir_.write("a.conf", kGeneral);
  auto c = Load({.ConfFile = file, .Environment = "docker"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->General->Environment, "docker");
  EXPECT_EQ((*c)->General->FieldsPrefix, "docker_");
  EXPECT_EQ(appliedEnvironment(), "docker");
  EXPECT_EQ(pipeline::ConfiguredEnvironment(), "docker");
}

// The default separator is "_", or "." once an elasticsearch output exists, named or not. The
// default prefix is the environment followed by the separator, so linux and "." give "linux."; a
// configured prefix such as acme_ is kept as written.
TEST_F(LoadTest, SeparatorAndPrefixDefaults) {
  struct Case {
    const char* text;
    const char* separator;
    const char* prefix;
  };
  for (const Case& tc : {
           Case{"", "_", "linux_"},
           Case{"[output.elasticsearch::backup]\nhost = http://es:9200\n", ".", "linux."},
           Case{"[output.elasticsearch]\nhost = http://es:9200\n", ".", "linux."},
           Case{"[general]\nfieldsSeparator = .\n", ".", "linux."},
           Case{"[general]\nfieldsPrefix = acme_\n", "_", "acme_"},
       }) {
    // First values stay for the process: without this the second case would still see "_" from the
    // first.
    reset();
    std::string file = dir_.write("a.conf", std::string(kGeneral) + tc.text);
    auto c = Load({.ConfFile = file});
    // Whether or not Finalize accepts the rest, the defaults are settled.
    if (c) {
      EXPECT_EQ((*c)->General->FieldsSeparator, tc.separator) << tc.text;
      EXPECT_EQ((*c)->General->FieldsPrefix, tc.prefix) << tc.text;
    }
    EXPECT_EQ(pipeline::FieldsSeparator(), tc.separator) << tc.text;
    EXPECT_EQ(pipeline::ConfiguredFieldsPrefix(), tc.prefix) << tc.text;
  }
}

// The prefix, kubernetes plus "-", is handed over before Finalize refuses the separator, and the
// failure does not take it back.
TEST_F(LoadTest, FinalizeFailureHasAlreadySettledTheProcessState) {
  std::string file = dir_.write("a.conf", std::string(kGeneral) + "environment = kubernetes\nfieldsSeparator = -\n");
  EXPECT_EQ(Err(Load({.ConfFile = file})), "[general] fieldsSeparator = \"-\"; it is \"_\" or \".\"");
  EXPECT_EQ(appliedEnvironment(), "kubernetes");
  EXPECT_EQ(pipeline::ConfiguredFieldsPrefix(), "kubernetes-");
  EXPECT_EQ(pipeline::FieldsSeparator(), "_");  // "-" is never handed over
}

TEST_F(LoadTest, FirstEnvironmentStaysForTheProcess) {
  std::string first = dir_.write("first.conf", std::string(kGeneral) + "environment = docker\n");
  std::string second = dir_.write("second.conf", std::string(kGeneral) + "environment = kubernetes\n");
  ASSERT_TRUE(Load({.ConfFile = first}));
  // Started after the first load, so the count covers the second load alone. Its derived prefix
  // kubernetes_ differs from the settled docker_, which causes the one warning.
  testing::LogCapture log;
  auto c = Load({.ConfFile = second});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->General->Environment, "kubernetes");
  EXPECT_EQ(appliedEnvironment(), "docker");
  EXPECT_EQ(pipeline::ConfiguredEnvironment(), "docker");
  EXPECT_EQ(log.Count("[general] fieldsPrefix changed from \"docker_\" to \"kubernetes_\"; the change takes effect "
                      "after a restart"),
            1);
}

TEST_F(LoadTest, ManagedPreferencesAreReadOnlyForTheMacOSEnvironment) {
  std::string plist = dir_.write("managed.plist",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                 "<key>HardwareClass</key><string>laptop</string></dict></plist>");
  // The files' own spelling macOS is not the macos environment.
  std::string file = dir_.write("a.conf", std::string(kGeneral) + "environment = macOS\n");
  auto c = Load({.ConfFile = file, .ManagedPreferences = plist});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->ManagedPreferences(), nullptr);
  EXPECT_EQ((*c)->GeneralMacOS, nullptr);
  // A load outside macos has no report; the null pointer is accepted and counts as no problems.
  EXPECT_TRUE(managedProblems((*c)->ManagedPreferences().get()).empty());

  std::string plain = dir_.write("b.conf", kGeneral);
  // An earlier load has already settled the process environment, so this also shows that the
  // record's own environment decides whether the file is read.
  auto m = Load({.ConfFile = plain, .Environment = "macos", .ManagedPreferences = plist});
  ASSERT_TRUE(m) << m.error().Message();
  auto report = (*m)->ManagedPreferences();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Path, plist);
  EXPECT_TRUE(report->Present);
  ASSERT_EQ(report->Applied.size(), 1u);
  EXPECT_EQ(report->Applied[0].Key, "HardwareClass");
  // The file has no [general.macos] section; the managed key alone brings it into being.
  ASSERT_NE((*m)->GeneralMacOS, nullptr);
  EXPECT_EQ((*m)->GeneralMacOS->HardwareClass, "laptop");
}

// A missing file is no error. The report exists with Present false, unlike the null report of a
// load outside macos.
TEST_F(LoadTest, MissingManagedPreferencesGiveAnEmptyReport) {
  std::string file = dir_.write("a.conf", std::string(kGeneral) + "environment = macos\n");
  auto c = Load({.ConfFile = file, .ManagedPreferences = dir_ / "none.plist"});
  ASSERT_TRUE(c) << c.error().Message();
  auto report = (*c)->ManagedPreferences();
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(report->Present);
  EXPECT_TRUE(report->Problems().empty());
}

// Three sources set one key, applied in this order: debug from the file, trace from the
// environment, error from the managed file. The last one stands.
TEST_F(LoadTest, ManagedKeyWinsOverFilesAndEnvironment) {
  std::string plist = dir_.write("managed.plist",
                                 "<plist version=\"1.0\"><dict><key>LogLevel</key><string>error</string>"
                                 "</dict></plist>");
  std::string file = dir_.write("a.conf", std::string(kGeneral) + "environment = macos\nlogLevel = debug\n");
  testing::ScopedEnv env("QVLOADTEST_GENERAL__LOGLEVEL", "trace");
  auto c = Load({.ConfFile = file, .EnvOverride = "QVLOADTEST_", .ManagedPreferences = plist});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->General->LogLevel, "error");
}

// Loads the repository's file by itself and then its whole folder, with the notices switched on so
// that an obsolete setting would reach the log and fail the counts.
TEST_F(LoadTest, RepositoryDefaultConfigurationLoadsWithoutAWarning) {
  for (std::string path :
       {std::string(QUORVAND_SOURCE_DIR) + "/conf/quorvand.conf", std::string(QUORVAND_SOURCE_DIR) + "/conf"}) {
    reset();
    testing::LogCapture log;
    auto c = Load({.ConfFile = path, .PrintObsoleteNotices = true});
    ASSERT_TRUE(c) << path << ": " << c.error().Message();
    EXPECT_EQ(log.Count("WARN"), 0) << log.Text();
    EXPECT_EQ(log.Count("ERROR"), 0) << log.Text();
    EXPECT_EQ((*c)->General->Environment, "linux");
    EXPECT_EQ((*c)->General->DefaultOutput, "devnull");
  }
}

// ---- log levels ----------------------------------------------------------------

TEST_F(LoadTest, LogLevelsFromTheRecordAndTheOverride) {
  using Levels = std::map<std::string, std::string>;
  struct Case {
    const char* general;
    const char* override;
    Levels want;
  };
  // The override replaces the default level only, so core/ini keeps debug under trace. A key
  // "logLevel." has an empty component name and is entered after the default, beating even the
  // override. Component names are lower-cased, level words are not.
  for (const Case& tc : {
           Case{"logLevel = warn\nlogLevel.core.ini = debug\n", "", Levels{{"", "warn"}, {"core/ini", "debug"}}},
           Case{"logLevel = warn\nlogLevel.core.ini = debug\n", "trace", Levels{{"", "trace"}, {"core/ini", "debug"}}},
           Case{"logLevel = warn\nlogLevel. = error\n", "trace", Levels{{"", "error"}}},
           Case{"logLevel = info\nlogLevel.Quorvand.Pipeline.Watcher = DEBUG\n", "",
                Levels{{"", "info"}, {"quorvand/pipeline/watcher", "DEBUG"}}},
       }) {
    auto c = testing::Decode(std::string("[general]\n") + tc.general);
    ASSERT_TRUE(c);
    EXPECT_EQ(buildLogLevels(*c, tc.override), tc.want) << tc.general << " / " << tc.override;
  }
  // A record with nothing filled in is accepted: it gives no entry at all, or just the override as
  // the default.
  Configuration empty;
  EXPECT_EQ(buildLogLevels(empty, ""), Levels{});
  EXPECT_EQ(buildLogLevels(empty, "warn"), (Levels{{"", "warn"}}));
}

TEST_F(LoadTest, ApplyLogLevelsSetsTheComponentLoggers) {
  std::string file = dir_.write("a.conf", std::string(kGeneral) + "logLevel = warn\nlogLevel.core.ini = debug\n");
  auto c = Load({.ConfFile = file});
  ASSERT_TRUE(c) << c.error().Message();
  (*c)->ApplyLogLevels("");
  // core/ini has an entry of its own; the other name has none and falls back to the default, warn.
  EXPECT_TRUE(core::log::ForName("core/ini").DebugEnabled());
  EXPECT_FALSE(core::log::ForName("quorvand/configuration").InfoEnabled());
  EXPECT_TRUE(core::log::ForName("quorvand/configuration").WarnEnabled());
  (*c)->ApplyLogLevels("trace");
  // The new default moves the components without an entry, while core/ini stays at debug and so
  // does not log trace.
  EXPECT_TRUE(core::log::ForName("quorvand/configuration").TraceEnabled());
  EXPECT_FALSE(core::log::ForName("core/ini").TraceEnabled());
}

}}  // namespace
}  // namespace quorvand::configuration
