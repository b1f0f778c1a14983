// The verify command as an operator runs it: the built executable over a
// configuration in a temporary directory, checked by what it prints and by
// what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "internal/version/version.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/process.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Binary;
using testsupport::DaemonConfig;
using testsupport::RunResult;

// Runs the built executable to its end, with the flags placed after --conf. The listed QUORVAND_
// variables are taken out of the child's environment, so that the shell running the tests cannot
// change what the configuration file and the flags say.
RunResult verify(const fs::path& conf, std::vector<std::string> flags = {}) {
  std::vector<std::string> argv = {Binary(), "verify", "--conf", conf.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return testsupport::Run(argv, {.env = {},
                                 .unset_env = {"QUORVAND_LOG_LEVEL", "QUORVAND_CONF", "QUORVAND_ENVIRONMENT",
                                               "QUORVAND_ENV_OVERRIDE"},
                                 .input = std::nullopt,
                                 .timeout = 120s});
}

// The report: standard output from its header on (log lines come first).
std::string report(const RunResult& r) {
  // The needle begins with a newline, so Version must open a line, and the result keeps that
  // newline. Without a report the result is empty, and the checks for expected lines then fail.
  size_t at = r.out.find("\nVersion = ");
  return at == std::string::npos ? std::string() : r.out.substr(at);
}

bool hasLine(const std::string& text, const std::string& line) {
  // Newlines around both sides make this a whole-line match that also works for the first and last
  // line: "  + db: OK" is not found in "  + db: OK (x)". Trailing spaces count.
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

std::string readAll(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk, which the before and after comparison of the
  // database needs. A file that cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VerifyCommandTest : public ::testing::Test {
 protected:
  fs::path conf() const { return d_.Dir() / "conf"; }
  // [general] with a data path and the sections.
  void writeConf(const std::string& dataPath, const std::string& general = "", const std::string& sections = "") {
    fs::create_directories(conf());
    // Only the exact title counts: "[output.splunk::x]" alone, or an Elasticsearch section, leaves
    // defaultOutput at devnull.
    const bool splunk = sections.find("[output.splunk]") != std::string::npos;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before verify starts. Each call replaces the earlier file. The general keys stand ahead of
    // the sections, which keeps them inside [general].
    std::ofstream(conf() / "quorvand.conf") << "[general]\nenvironment = linux\nlogLevel = info\ndataPath = "
                                            << dataPath << "\ndefaultOutput = " << (splunk ? "splunk" : "devnull")
                                            << "\n"
                                            << general << "\n"
                                            << sections;
  }
  DaemonConfig d_;
};

TEST_F(VerifyCommandTest, HeaderAndADataPathWithoutDatabase) {
  // The data path itself exists here, so the missing database counts as "not created yet" and not
  // as a failure, unlike a data path whose parent is missing.
  fs::create_directories(d_.DataPath());
  writeConf(d_.DataPath().string());
  RunResult r = verify(conf());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string rep = report(r);
  const std::string header = "\nVersion = " + std::string(internal::version::Version) +
                             "\nBuild date = " + std::string(internal::version::BuildDate) +
                             "\nCommit = " + internal::version::CommitString() + "\nEnvironment = linux\n";
  // With position 0 rfind can match nowhere but at the start, so the four header lines must open
  // the report in this order.
  EXPECT_EQ(rep.rfind(header, 0), 0u) << r.out;
  // The report names the absolute, normalized path, so the expected text is built the same way.
  const std::string db = fs::absolute(d_.DataPath() / "db").lexically_normal().string();
  // The line holding a single space is the separator that opens a block.
  for (const std::string& line : std::vector<std::string>{" ", "  DNS:", "    no host name to look up", "  General:", "  + conf: OK", "  - db: not created yet",
        "    " + db + " does not exist, the daemon creates it when it first starts", "  - instanceID: not created yet",
        "    the daemon assigns it when it first starts"})
    EXPECT_TRUE(hasLine(rep, line)) << line << "\n" << r.out;
  // No failure: the report ends with its last block and a newline.
  EXPECT_EQ(rep.find("Errors:"), std::string::npos) << r.out;
  EXPECT_TRUE(rep.ends_with("    the daemon assigns it when it first starts\n\n")) << r.out;
  // Log lines of the run stand ahead of the report.
  EXPECT_LT(r.out.find("configuration path = " + conf().string()), r.out.find("\nVersion = ")) << r.out;
  // Nothing was created.
  EXPECT_FALSE(fs::exists(d_.DataPath() / "db"));
  EXPECT_TRUE(fs::is_empty(d_.DataPath()));
}

TEST_F(VerifyCommandTest, DataPathCases) {
  struct Case {
    std::string name;
    std::string dataPath;
    // Further lines for [general], each ending in a newline.
    std::string general;
    // Each must appear as a whole line of the report; their order is not checked.
    std::vector<std::string> lines;
    // The number in the closing "Errors:" line. In both cases it is 2: one for db and one for
    // instanceID, which cannot be read without the database.
    int errors;
  };
  // Two levels are absent, "missing" and "data" below it, and the daemon would create only the
  // last one.
  const fs::path missingParent = d_.Dir() / "missing" / "data";
  const std::string dbOf = fs::absolute(missingParent / "db").lexically_normal().string();
  const std::string existing = fs::absolute(d_.DataPath()).lexically_normal().string();
  fs::create_directories(d_.DataPath());
  const std::vector<Case> cases = {
      {"the parent of the data path is missing",
       missingParent.string(),
       "",
       {"  x db: FAILED",
        "    " + dbOf + " does not exist, and the daemon creates only the last directory of its data path: create " +
            fs::absolute(d_.Dir() / "missing").lexically_normal().string(),
        "  x instanceID: FAILED", "    instanceID is empty"},
       2},
      {"an addon whose DaemonSet made no database",
       d_.DataPath().string(),
       "addon = true\n",
       {"  x db: FAILED",
        "    " + existing +
            "/db does not exist: the addon reads the database of the DaemonSet on its node, which has not created it, "
            "or does not share this data path",
        "  x instanceID: FAILED", "    instanceID is empty"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConf(c.dataPath, c.general);
    RunResult r = verify(conf());
    // Failed checks do not change the exit status: it stays 0 and the report alone carries them.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string rep = report(r);
    for (const auto& line : c.lines) EXPECT_TRUE(hasLine(rep, line)) << line << "\n" << r.out;
    EXPECT_TRUE(rep.ends_with("\n\nErrors: " + std::to_string(c.errors) + "\n")) << r.out;
  }
  // Verify names the directory to create but must not create it itself.
  EXPECT_FALSE(fs::exists(d_.Dir() / "missing"));
}

TEST_F(VerifyCommandTest, StateDatabaseOfARealDaemonIsReadAndLeftAsItWas) {
  d_.Write("");
  {
    // The inner scope ends the daemon and its Process object before the database is recorded, so
    // that a later difference can come only from verify.
    testsupport::Process daemon(d_.Monitor());
    std::string why;
    // SQLiteText gives an empty string while the file, the table or the row is absent, so polling
    // can start before the daemon has made its database.
    ASSERT_TRUE(testsupport::WaitFor(
        daemon, [&] { return !testsupport::SQLiteText(d_.DataPath() / "db", "SELECT text FROM settings WHERE key = 'instanceID'").empty(); },
        60s, &why))
        << why;
    ASSERT_TRUE(testsupport::Terminate(daemon, &why)) << why;
  }
  const fs::path db = d_.DataPath() / "db";
  const std::string id = testsupport::SQLiteText(db, "SELECT text FROM settings WHERE key = 'instanceID'");
  ASSERT_FALSE(id.empty());
  const std::string bytes = readAll(db);
  // The time is compared as well as the bytes, because a rewrite with the same content would
  // change only the time.
  const auto mtime = fs::last_write_time(db);
  // The names in the data directory reveal side files, such as a journal or write-ahead log that
  // SQLite puts next to a database it opens.
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d_.DataPath())) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = listing();

  RunResult r = verify(conf());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string rep = report(r);
  for (const std::string& line :
       std::vector<std::string>{"  + db: OK", "  + db-meta: OK", "  + instanceID: OK", "    instanceID = " + id})
    EXPECT_TRUE(hasLine(rep, line)) << line << "\n" << r.out;
  EXPECT_EQ(rep.find("Errors:"), std::string::npos) << r.out;
  EXPECT_EQ(readAll(db), bytes);
  EXPECT_EQ(fs::last_write_time(db), mtime);
  EXPECT_EQ(listing(), before);

  // Without the key, as a database edited by hand.
  ASSERT_EQ(testsupport::Run({"/bin/sh", "-c", "sqlite3 \"$0\" \"DELETE FROM settings WHERE key = 'instanceID'\"", db.string()})
                .status,
            0);
  // The count tells a deleted row from a failed query: the first gives "0", the second an empty
  // string.
  ASSERT_EQ(testsupport::SQLiteText(db, "SELECT count(*) FROM settings WHERE key = 'instanceID'"), "0");
  // The database is still there, so db stays OK while the missing key is reported as on a fresh
  // data path, not as a failure.
  r = verify(conf());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  rep = report(r);
  EXPECT_TRUE(hasLine(rep, "  + db: OK")) << r.out;
  EXPECT_TRUE(hasLine(rep, "  - instanceID: not created yet")) << r.out;
  EXPECT_TRUE(hasLine(rep, "    the daemon assigns it when it first starts")) << r.out;
}

TEST_F(VerifyCommandTest, FlagsAndConfigurationsThatDoNotLoad) {
  fs::create_directories(d_.DataPath());
  writeConf(d_.DataPath().string());

  RunResult bad = verify(conf(), {"--no-such-flag"});
  // The exit statuses differ by cause: 2 for a flag that is not known, 1 for a configuration that
  // does not load, 0 for help and for a finished report.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Usage: quorvand verify [flags]\n  Verify the loaded configuration: probe each output, "
                         "runtime, and host check\n\nFlags:\n"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out.find("Version = "), std::string::npos);

  RunResult help = verify(conf(), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage: quorvand verify [flags]"), std::string::npos) << help.err;
  // The needles have one dash, so they would also match a listing that writes two.
  for (const char* flag : {"-conf", "-env-override", "-environment", "-log-level"})
    EXPECT_NE(help.err.find(flag), std::string::npos) << flag << help.err;

  // The flag wins over logLevel = info in the file. The quiet run below uses the same file without
  // the flag and shows that the line comes from the debug level alone.
  RunResult debug = verify(conf(), {"--log-level", "debug"});
  EXPECT_EQ(debug.status, 0);
  EXPECT_NE(debug.out.find("reading configuration from " + (conf() / "quorvand.conf").string()), std::string::npos)
      << debug.out;
  RunResult quiet = verify(conf());
  EXPECT_EQ(quiet.out.find("reading configuration from"), std::string::npos) << quiet.out;

  // Replaces the valid file with one that has a line without a key and a section title that is
  // never closed.
  std::ofstream(conf() / "quorvand.conf") << "[general]\nenvironment = linux\nno closing bracket\n[output.splunk\n";
  RunResult broken = verify(conf());
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out.find("Version = "), std::string::npos) << broken.out;
  // Both streams are joined because the test fixes the messages, not the stream they go to.
  const std::string all = broken.out + broken.err;
  EXPECT_NE(all.find("failed to load configuration. "), std::string::npos) << all;
  EXPECT_NE(all.find("quorvand verify: "), std::string::npos) << all;
}

TEST_F(VerifyCommandTest, SplunkOutputAgainstTheLoopbackCollector) {
  testsupport::HECCollector hec({.token = "5e2d6a1c-9b3f-4c47-8e0a-0f1d2c3b4a59"});
  fs::create_directories(d_.DataPath());
  const std::string url = hec.URL() + "/services/collector/event/1.0";
  // Inputs whose files are there, so that the file block adds no failure.
  const std::string logs = (d_.Dir() / "logs").string();
  fs::create_directories(logs);
  std::ofstream(logs + "/app.log") << "x\n";
  std::ofstream(logs + "/other.log") << "x\n";
  // Both outputs use the same URL and token and differ only in caPath, which names a file that
  // does not exist. Each file input sends to one of them, and its index shows up in that output's
  // POST line.
  writeConf(d_.DataPath().string(), "",
            "[output.splunk]\nurl = " + url + "\ntoken = " + hec.Token() +
                "\n[input.files::app]\npath = " + logs + "\nglob = app.log\nindex = web\n"
                "[output.splunk::missing_ca]\nurl = " + url + "\ntoken = " + hec.Token() +
                "\ncaPath = " + (d_.Dir() / "no-such-ca.pem").string() +
                "\n[input.files::other]\npath = " + logs + "\nglob = other.log\nindex = other\noutput = splunk::missing_ca\n");
  RunResult r = verify(conf());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string rep = report(r);
  // The trailing space after the POST line's "OK" is part of the expected text, since hasLine
  // compares whole lines.
  for (const std::string& line : std::vector<std::string>{"  Splunk output:", "  + OPTIONS(url=" + url + "): OK", "  + POST(url=" + url + ", index=web) (TLSVersion=N/A): OK ",
        "  Splunk(missing_ca) output:", "  x OPTIONS(url=" + url + "): FAILED",
        "  x POST(url=" + url + ", index=other): FAILED"})
    EXPECT_TRUE(hasLine(rep, line)) << line << "\n" << r.out;
  // The two errors are the OPTIONS and the POST of missing_ca; the default output adds none.
  EXPECT_TRUE(rep.ends_with("\n\nErrors: 2\n")) << r.out;
  EXPECT_EQ(r.out.find(hec.Token()), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(hec.Token()), std::string::npos) << r.err;
  EXPECT_NE((r.out + r.err).find("failed to construct http client for Splunk. "), std::string::npos) << r.out << r.err;
  // The successful POST delivers a real event. A second one would mean that missing_ca had reached
  // the collector in spite of its missing CA file.
  ASSERT_EQ(hec.Events().size(), 1u);
  EXPECT_EQ(hec.Events()[0].Member("index"), "web");
}

TEST_F(VerifyCommandTest, ElasticsearchBehindAProxyAnsweringWithAnErrorPage) {
  // A proxy's 502 page: many lines, one of which reads like a failed check.
  std::string page = "<!DOCTYPE html>\n<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n";
  page += "<h1>502 Bad Gateway</h1>\n<pre>\n";
  // These lines have no indent of their own, so printed as they are they would look like 40 failed
  // checks.
  for (int i = 0; i < 40; ++i) page += "upstream " + std::to_string(i) + ": FAILED\n";
  page += "</pre>\n</body>\n</html>\n";
  // The handler holds page by reference, so page is declared before the server and outlives it.
  testsupport::LoopbackHTTPServer proxy([&page](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.status = 502;
    a.headers = {{"Content-Type", "text/html"}};
    a.body = page;
    return a;
  });
  fs::create_directories(d_.DataPath());
  writeConf(d_.DataPath().string(), "", "[output.elasticsearch]\nhost = " + proxy.URL() + "\ndataStream = logs\nqueueSize = 10\n");
  RunResult r = verify(conf());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string rep = report(r);
  EXPECT_TRUE(rep.ends_with("\n\nErrors: 1\n")) << r.out;
  // The block: from its title to the next block's opening (or the end).
  const size_t title = rep.find("\n  ElasticSearch output:\n");
  ASSERT_NE(title, std::string::npos) << rep;
  size_t end = rep.find("\n \n", title + 1);
  // No separator follows when this is the last block; the closing error count then marks its end.
  if (end == std::string::npos) end = rep.find("\n\nErrors:", title);
  // Starting one past the title's newline with length end - title keeps the newline at end: title
  // 10 and end 50 give the characters 11 to 50.
  std::string block = rep.substr(title + 1, end - title);
  while (block.ends_with("\n\n")) block.pop_back();
  int lines = 0, failed = 0;
  // The step relies on the block ending in a newline: the last find gives size - 1, and adding 1
  // ends the loop. Without that newline, npos + 1 would wrap to 0 and start over.
  for (size_t at = 0; at < block.size(); at = block.find('\n', at) + 1) {
    ++lines;
    const std::string line = block.substr(at, block.find('\n', at) - at);
    // Detail lines are indented by four spaces, so "upstream 0: FAILED" from the page does not
    // count as a check.
    if (line.find(": FAILED") != std::string::npos && !line.starts_with("    ")) ++failed;
    // The title, at position 0, and the check's own line are indented by two spaces; the rest must
    // be detail.
    if (at != 0 && line != "  x OPTIONS(url=" + proxy.URL() + "): FAILED") {
      EXPECT_TRUE(line.starts_with("    ")) << line << "\n" << block;
    }
  }
  EXPECT_EQ(failed, 1) << block;
  // The page has 49 lines (6 before the upstream lines, 40 of them, 3 after), so a block of at
  // most 20 shows that the answer was cut.
  EXPECT_LE(lines, 20) << block;
  EXPECT_TRUE(hasLine(rep, "  x OPTIONS(url=" + proxy.URL() + "): FAILED")) << rep;
  EXPECT_NE(block.find("    verify URL and Token " + proxy.URL() + " (err = request failed (status = 502 Bad Gateway). "
                       "response:\n    <!DOCTYPE html>\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find(" more bytes]"), std::string::npos) << block;
}

// At trace the verify command logs its requests and the answers as the
// daemon does: the values of the section's configured headers stay hidden
// there too, in the request dump and in an answer that echoes them.
TEST_F(VerifyCommandTest, ElasticsearchHeaderValuesStayHiddenAtTrace) {
  const std::string apiKey = "VnBtB0CTJ1MCYOTtXS0zKZQkA5i5kUwixRPn";
  // The slash matters: a JSON answer may write it as "\/", so the echoed value is spelled
  // differently from the configured one.
  const std::string tenant = "tenant-token-0f-th3/cust0m+header";
  testsupport::LoopbackHTTPServer es([](const testsupport::HTTPRequest& r) {
    testsupport::HTTPAnswer a;
    a.status = 401;
    a.headers = {{"Content-Type", "application/json"}};
    std::string key = r.headers.count("x-api-key") ? r.headers.at("x-api-key") : "";
    std::string tenant = r.headers.count("x-tenant") ? r.headers.at("x-tenant") : "";
    // Turns "th3/cust0m" into "th3\/cust0m". The search goes on at + 2, behind the slash just
    // written; from at it would find that slash again and never end.
    for (size_t at = tenant.find('/'); at != std::string::npos; at = tenant.find('/', at + 2)) tenant.replace(at, 1, "\\/");
    a.body = "{\"error\":\"bad key " + key + " for " + tenant + "\"}";
    return a;
  });
  fs::create_directories(d_.DataPath());
  writeConf(d_.DataPath().string(), "",
            "[output.elasticsearch]\nhost = " + es.URL() + "\ndataStream = logs\nqueueSize = 10\nheaders.X-Api-Key = " + apiKey +
                "\nheaders.x-tenant = " + tenant + "\n");
  RunResult r = verify(conf(), {"--log-level", "trace"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(es.Requests().empty());
  // The server must receive the real values: only the log may hide them.
  EXPECT_EQ(es.Requests()[0].headers["x-api-key"], apiKey);
  EXPECT_EQ(es.Requests()[0].headers["x-tenant"], tenant);
  const std::string all = r.out + r.err;
  // The header's name stays in the dump, which also proves that the request was logged at all.
  EXPECT_NE(all.find("X-Api-Key: "), std::string::npos) << all;
  EXPECT_NE(all.find("bad key REDACTED for REDACTED"), std::string::npos) << all;
  // The prefixes, such as "tenant-token" for the first 12 characters, catch a value that is only
  // partly masked.
  for (const std::string& piece : {apiKey, tenant, apiKey.substr(0, 8), tenant.substr(0, 12)})
    EXPECT_EQ(all.find(piece), std::string::npos) << piece << "\n" << all;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e
