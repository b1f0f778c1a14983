// The child reader against the real journald-reader command of the built
// executable, and against small scripts standing in for a misbehaving child.
#include "pipeline/input/journald/child_reader.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/input/journald/journal_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::journald {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testutil::TestEntry;
using testutil::WriteJournal;

struct ChildReaderTest : ::testing::Test {
  testsupport::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "journal";
  void SetUp() override { std::filesystem::create_directories(dir); }

  std::unique_ptr<JournalReader> child(const std::string& d, ChildReaderOptions o = {}) {
    if (o.Program.empty()) o.Program = QUORVAND_BINARY;
    auto r = OpenJournalAsChildReader(d, o);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  // A stand-in child: a shell script that gets the same arguments.
  std::unique_ptr<JournalReader> script(const std::string& body, ChildReaderOptions o = {}) {
    auto path = tmp.path() / "child.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    o.Program = path.string();
    return child(dir.string(), o);
  }

  static std::vector<Entry> readAll(JournalReader& j) {
    std::vector<Entry> out;
    for (;;) {
      auto n = j.Next();
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) break;
      auto e = j.GetEntry();
      EXPECT_TRUE(e && *e);
      if (!e || !*e) break;
      out.push_back(**e);
    }
    return out;
  }
};

TEST_F(ChildReaderTest, ReturnsWhatTheInProcessReaderReturns) {
  WriteJournal(dir / "x.journal",
               {{1700000000000000, 1000, {{"MESSAGE", "a=b=c"}, {"PRIORITY", "6"}}},
                {1700000000000001, 1001, {{"MESSAGE", std::string("bad\xff\xfe") + "end"}, {"_UID", "0"}}},
                {1700000000000002, 1002, {{"MESSAGE", "three"}}}});
  auto in = OpenJournal(dir.string());
  ASSERT_TRUE(in);
  auto want = readAll(**in);
  ASSERT_EQ(want.size(), 3u);
  (void)(*in)->Close();
  // The child encodes bytes that are not UTF-8 as U+FFFD.
  want[1].Fields["MESSAGE"] = "bad\xEF\xBF\xBD\xEF\xBF\xBD" "end";

  auto c = child(dir.string());
  auto got = readAll(*c);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].RealtimeUsec, want[i].RealtimeUsec);
    EXPECT_EQ(got[i].MonotonicUsec, want[i].MonotonicUsec);
    EXPECT_EQ(got[i].BootID, want[i].BootID);
    EXPECT_EQ(got[i].Cursor, want[i].Cursor);
    EXPECT_EQ(got[i].Fields, want[i].Fields);
  }
  // At the end: count 0, no error; and back again.
  EXPECT_EQ(*c->Next(), 0u);
  EXPECT_EQ(*c->Previous(), 1u);
  ASSERT_TRUE(c->SeekRealTimeUsec(1700000000000001));
  EXPECT_EQ(*c->Next(), 1u);
  EXPECT_EQ((*c->GetEntry())->Fields["_UID"], "0");
  ASSERT_TRUE(c->SeekTail());
  EXPECT_EQ(*c->Previous(), 1u);
  EXPECT_EQ((*c->GetEntry())->Fields["MESSAGE"], "three");
  EXPECT_TRUE(c->Wait(1ms));
  EXPECT_TRUE(c->Close());
}

TEST_F(ChildReaderTest, JournalErrorsKeepTheirTextAndTheChildServing) {
  WriteJournal(dir / "x.journal", testutil::SameStamp(2, 1700000000000000, 1000, "m"));
  auto in = OpenJournal(dir.string());
  ASSERT_TRUE(in);
  auto want = (*in)->AddMatch("no equals sign");
  ASSERT_FALSE(want);
  (void)(*in)->Close();

  auto c = child(dir.string());
  auto got = c->AddMatch("no equals sign");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want.error().Message());
  EXPECT_EQ(*c->Next(), 1u);
  EXPECT_TRUE(c->AddMatch("MESSAGE=m1"));
  EXPECT_TRUE(c->Close());
}

TEST_F(ChildReaderTest, ChildThatCouldNotOpenFailsEveryCallAndCloseGivesItsExit) {
  auto c = child((tmp.path() / "missing").string());
  auto n = c->Next();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "EOF");
  EXPECT_FALSE(c->GetEntry());
  auto cl = c->Close();
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().Message(), "exit status 1");
}

// The child is surely gone before the request is written: its input has
// no reader, so the write fails with a broken pipe; the caller still learns
// of the end as it does when the child leaves after the write.
TEST_F(ChildReaderTest, ChildGoneBeforeTheRequestIsWrittenFailsWithEOF) {
  auto mark = tmp.path() / "input-closed";
  auto c = script("exec 0<&-; : > '" + mark.string() + "'; exit 1");
  for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(mark));
  for (int round = 0; round < 2; ++round) {
    auto n = c->Next();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "EOF") << "call " << round;
  }
  EXPECT_EQ(c->Close().error().Message(), "exit status 1");
}

TEST_F(ChildReaderTest, ChildEndedByAnUnknownCommandFailsTheNextCall) {
  // Answers one request, then ends as the real child does on a word it
  // does not know.
  auto c = script(
      "read -r line; echo '{\"Pos\":1,\"Entry\":null,\"Err\":null}'\n"
      "read -r line; echo 'unknown command: X' >&2; exit 1");
  EXPECT_EQ(*c->Next(), 1u);
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->Next());
  EXPECT_EQ(c->Close().error().Message(), "exit status 1");
}

struct Reply {
  std::string line;
  std::string err;  // "" = success
};

class ChildReplies : public ChildReaderTest, public ::testing::WithParamInterface<Reply> {};

TEST_P(ChildReplies, NextTakesTheReply) {
  auto c = script("read -r line; echo '" + GetParam().line + "'; cat >/dev/null");
  auto n = c->Next();
  if (GetParam().err.empty()) {
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 0u);
  } else {
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), GetParam().err);
  }
  EXPECT_TRUE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ChildReplies,
    ::testing::Values(Reply{"{\"Pos\":0,\"Entry\":null,\"Err\":null}", ""},
                      Reply{"{\"Pos\":null,\"Entry\":null,\"Err\":null}", "no position returned"},
                      Reply{"{\"Pos\":0,\"Entry\":null,\"Err\":\"journal broke\"}", "journal broke"},
                      // White space between values is allowed.
                      Reply{"  {\"Pos\":0,\"Entry\":null,\"Err\":null}  ", ""}));

TEST_F(ChildReaderTest, RequestsAreTheProtocolsLines) {
  auto out = tmp.path() / "requests";
  auto c = script("while read -r line; do echo \"$line\" >> '" + out.string() +
                  "'; echo '{\"Pos\":null,\"Entry\":null,\"Err\":null}'; done");
  ASSERT_TRUE(c->AddMatch(""));
  ASSERT_TRUE(c->SeekRealTimeUsec(18446744073709551615u));
  ASSERT_TRUE(c->Wait(1s));
  ASSERT_TRUE(c->SeekTail());
  ASSERT_TRUE(c->GetEntry());
  EXPECT_TRUE(c->Close());
  std::ifstream f(out);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all,
            "{\"Command\":\"AddMatch\",\"Args\":{\"match\":{\"UInt64\":null,\"String\":\"\"}}}\n"
            "{\"Command\":\"SeekRealTimeUsec\",\"Args\":{\"usec\":{\"UInt64\":18446744073709551615}}}\n"
            "{\"Command\":\"Wait\",\"Args\":{\"timeout\":{\"UInt64\":1000000000}}}\n"
            "{\"Command\":\"SeekTail\",\"Args\":null}\n"
            "{\"Command\":\"GetEntry\",\"Args\":null}\n");
}

TEST_F(ChildReaderTest, ChildIgnoringItsClosedInputIsTerminatedThenKilled) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  // Handles SIGTERM by saying so and carrying on; only SIGKILL ends it.
  ChildReaderOptions o;
  o.TermDelay = 50ms;
  o.KillDelay = 100ms;
  auto c = script("trap 'echo got-term >&2' TERM; while :; do sleep 0.02; done", o);
  auto cl = c->Close();
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().Message(), "signal: killed");
  EXPECT_EQ(logs.Count("journald-reader: got-term"), 1);
}

TEST_F(ChildReaderTest, ChildIgnoringItsClosedInputButNotSigtermEndsWithIt) {
  ChildReaderOptions o;
  o.TermDelay = 50ms;
  auto c = script("while :; do sleep 0.02; done", o);
  EXPECT_EQ(c->Close().error().Message(), "signal: terminated");
}

TEST_F(ChildReaderTest, ChattyStandardErrorDoesNotStallTheChild) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  auto c = script(
      "head -c 1048576 /dev/zero | tr '\\0' 'x' | fold -w 1000 >&2\n"
      "read -r line; echo '{\"Pos\":1,\"Entry\":null,\"Err\":null}'; cat >/dev/null");
  auto n = c->Next();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(c->Close());
}

TEST_F(ChildReaderTest, CallsAfterCloseFail) {
  auto c = script("cat >/dev/null");
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->Next());
  EXPECT_TRUE(c->Close());
}

TEST_F(ChildReaderTest, ProgramThatCannotStartIsAnError) {
  ChildReaderOptions o;
  o.Program = (tmp.path() / "nothing-here").string();
  auto r = OpenJournalAsChildReader(dir.string(), o);
  ASSERT_FALSE(r);
}

// The child only reads journal files: the daemon's environment, which can
// hold tokens and proxy credentials, does not reach it; what loading its
// libraries takes does.
TEST_F(ChildReaderTest, ChildGetsOnlyTheEnvironmentItNeeds) {
  testsupport::ScopedEnv secret("QUORVAND_TEST_TOKEN", "secret-token-value");
  testsupport::ScopedEnv proxy("https_proxy", "http://user:pass@127.0.0.1:9");
  testsupport::ScopedEnv libs("LD_LIBRARY_PATH", "/opt/quorvand-test-libs");
  auto seen = tmp.path() / "environment";
  auto c = script("export -p > '" + seen.string() + "'; exit 0");
  auto written = [&] {
    std::error_code ec;
    return std::filesystem::exists(seen, ec) && std::filesystem::file_size(seen, ec) > 0 && !ec;
  };
  for (int i = 0; i < 6000 && !written(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(written());
  (void)c->Close();
  std::ifstream in(seen);
  const std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(env.find("secret-token-value"), std::string::npos) << env;
  EXPECT_EQ(env.find("https_proxy"), std::string::npos) << env;
  EXPECT_NE(env.find("/opt/quorvand-test-libs"), std::string::npos) << env;
}

}}  // namespace
}  // namespace quorvand::pipeline::input::journald
