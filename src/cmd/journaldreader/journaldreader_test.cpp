// The journald-reader child, run as the daemon runs it: the real quorvand
// executable started through the child runner, requests on its standard
// input, results read back byte for byte.
#include "cmd/journaldreader/journaldreader.h"

#include <unistd.h>

#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "core/childproc/childproc.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "tests/support/process.h"

namespace quorvand::cmd::journaldreader {
namespace { inline namespace QUORVAND_UNITY_ID {

// Sets just the standard input text; the other run options keep their defaults.
testsupport::RunOptions input(const char* in) {
  testsupport::RunOptions o;
  o.input = in;
  return o;
}

namespace jt = pipeline::input::journald::testutil;

// Drives one running child in lock step over blocking pipes. Standard error arrives through a
// callback instead, so mu_ guards err_ between that callback and Err().
class Child {
 public:
  explicit Child(const std::string& dir) {
    core::childproc::Options o;
    o.Path = QUORVAND_BINARY;
    o.Args = {"journald-reader", "--path", dir};
    o.Stdin = core::childproc::Stdio::Pipe();
    o.Stdout = core::childproc::Stdio::Pipe();
    // The callback captures this, so the object has to stay at its address while the child runs.
    // The mutex member already rules out copying and moving.
    o.Stderr = core::childproc::Stdio::Sink([this](std::string_view b) {
      std::lock_guard lk(mu_);
      err_.append(b);
    });
    auto c = core::childproc::Start(core::Background(), std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    child_ = std::move(*c);
  }
  // Adds no newline: the tests send requests with and without one, and both are answered. A short
  // write counts as a failure and is not continued.
  void Send(const std::string& line) {
    ASSERT_EQ(::write(child_->StdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // One line of standard output, "" at its end.
  std::string Line() {
    std::string out;
    char c;
    // Reading a byte at a time leaves whatever follows the newline in the pipe for the next call.
    // End of output or a read error stops the loop, and an unfinished last line comes back without
    // its newline.
    while (::read(child_->StdoutFd(), &c, 1) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  // Fits requests that are answered. One that ends the child goes through Send() and End().
  std::string Ask(const std::string& line) {
    Send(line);
    return Line();
  }
  // Closes standard input, reads what is left and waits.
  std::pair<core::childproc::ExitStatus, std::string> End() {
    // The order matters: the end of input is what makes a healthy child finish, so reading to the
    // end of its output before this would block. Output is drained before Wait() because a child
    // stuck on a full pipe could not exit.
    child_->CloseStdin();
    std::string rest, l;
    while (!(l = Line()).empty()) rest += l;
    auto st = child_->Wait();
    EXPECT_TRUE(st);
    return {*st, rest};
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  core::childproc::Child& Proc() { return *child_; }

 private:
  std::unique_ptr<core::childproc::Child> child_;
  std::mutex mu_;
  std::string err_;
};

struct JournaldReaderTest : ::testing::Test {
  testsupport::TempDir tmp;
  // Built from tmp, which must stay declared above it, since members are initialised in
  // declaration order.
  std::filesystem::path dir = tmp.path() / "journal";
  void SetUp() override {
    std::filesystem::create_directories(dir);
    // Two entries one microsecond apart. The first has '=' signs inside a value and a four-byte
    // BIN value holding 0xff, which is not valid UTF-8, and a newline.
    jt::WriteJournal(dir / "x.journal",
                     {{1700000000000000, 1000, {{"MESSAGE", "k=v=w"}, {"BIN", std::string("a\xff\nb", 4)}}},
                      {1700000000000001, 1001, {{"MESSAGE", "two"}}}});
  }
};

constexpr const char* kNext = "{\"Command\":\"Next\",\"Args\":null}\n";
constexpr const char* kGet = "{\"Command\":\"GetEntry\",\"Args\":null}\n";

// One conversation in which the answers depend on the position left by earlier requests, so the
// steps cannot be reordered.
TEST_F(JournaldReaderTest, AnswersNextGetEntryAndEnd) {
  Child c(dir.string());
  EXPECT_EQ(c.Ask(kNext), "{\"Pos\":1,\"Entry\":null,\"Err\":null}\n");
  std::string e = c.Ask(kGet);
  // rfind with position 0 tests for a prefix. The comparison stops inside the cursor, whose
  // remaining text the test does not fix.
  EXPECT_EQ(e.rfind("{\"Pos\":null,\"Entry\":{\"RealtimeUsec\":1700000000000000,\"MonotonicUsec\":1000,\"BootID\":"
                    "\"0123456789abcdef0123456789abcdef\",\"Cursor\":\"s=",
                    0),
            0u)
      << e;
  // The byte 0xff comes back as U+FFFD and the newline as an escape, while the '=' signs in the
  // value survive. BIN precedes MESSAGE although it was written second.
  EXPECT_NE(e.find("\",\"Fields\":{\"BIN\":\"a\\ufffd\\nb\",\"MESSAGE\":\"k=v=w\","), std::string::npos) << e;
  // 15 is the length of the expected ending, its newline included.
  EXPECT_EQ(e.substr(e.size() - 15), "}},\"Err\":null}\n") << e;
  EXPECT_EQ(c.Ask(kNext), "{\"Pos\":1,\"Entry\":null,\"Err\":null}\n");
  EXPECT_NE(c.Ask(kGet).find("\"RealtimeUsec\":1700000000000001,"), std::string::npos);
  // Pos 0 with a null Err means the end of the journal, not a failure. Previous can still step
  // back from there and answers 1.
  EXPECT_EQ(c.Ask(kNext), "{\"Pos\":0,\"Entry\":null,\"Err\":null}\n");
  EXPECT_EQ(c.Ask("{\"Command\":\"Previous\",\"Args\":null}"), "{\"Pos\":1,\"Entry\":null,\"Err\":null}\n");
  EXPECT_EQ(c.Ask("{\"Command\":\"SeekTail\",\"Args\":null}"), "{\"Pos\":null,\"Entry\":null,\"Err\":null}\n");
  // Seeks and waits leave Pos null, which keeps them distinct from a move that found no entry (Pos
  // 0).
  EXPECT_EQ(c.Ask("{\"Command\":\"SeekRealTimeUsec\",\"Args\":{\"usec\":{\"UInt64\":1700000000000001}}}"),
            "{\"Pos\":null,\"Entry\":null,\"Err\":null}\n");
  EXPECT_EQ(c.Ask("{\"Command\":\"Wait\",\"Args\":{\"timeout\":{\"UInt64\":1000}}}"),
            "{\"Pos\":null,\"Entry\":null,\"Err\":null}\n");
  // An empty rest shows that no request above produced a second line.
  auto [st, rest] = c.End();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(c.Err(), "");
}

// "bad" has no '=', so the journal refuses it. The refusal is reported in Err and the same child
// goes on to accept a valid match.
TEST_F(JournaldReaderTest, RejectedMatchAnswersErrAndKeepsServing) {
  Child c(dir.string());
  EXPECT_EQ(c.Ask("{\"Command\":\"AddMatch\",\"Args\":{\"match\":{\"UInt64\":null,\"String\":\"bad\"}}}\n"),
            "{\"Pos\":null,\"Entry\":null,\"Err\":\"failed to sd_journal_add_match \\\"bad\\\": invalid argument\"}\n");
  EXPECT_EQ(c.Ask("{\"Command\":\"AddMatch\",\"Args\":{\"match\":{\"UInt64\":null,\"String\":\"MESSAGE=two\"}}}"),
            "{\"Pos\":null,\"Entry\":null,\"Err\":null}\n");
  // The first Next lands on the second entry, because the accepted match filters out the one whose
  // MESSAGE is "k=v=w".
  EXPECT_EQ(c.Ask(kNext), "{\"Pos\":1,\"Entry\":null,\"Err\":null}\n");
  EXPECT_NE(c.Ask(kGet).find("\"MESSAGE\":\"two\""), std::string::npos);
  EXPECT_EQ(c.End().first.code, 0);
}

// A request that ends the child, and the text expected on standard error right after the "quorvand
// journald-reader: " prefix.
struct Fatal {
  std::string request;
  std::string message;
};

struct FatalRequest : JournaldReaderTest, ::testing::WithParamInterface<Fatal> {};

// The answered Next proves the child was serving, so its exit with status 1 comes from the request
// under test. That request must leave standard output empty.
TEST_P(FatalRequest, EndsTheChildWithItsMessage) {
  Child c(dir.string());
  EXPECT_EQ(c.Ask(kNext), "{\"Pos\":1,\"Entry\":null,\"Err\":null}\n");
  c.Send(GetParam().request);
  auto [st, rest] = c.End();
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(rest, "");
  EXPECT_NE(c.Err().find("quorvand journald-reader: " + GetParam().message), std::string::npos) << c.Err();
}

// Command names are case-sensitive: SeekRealtimeUsec, with a small t, is unknown. The last request
// is a truncated object, which becomes a parse error once End() closes the input.
INSTANTIATE_TEST_SUITE_P(
    Requests, FatalRequest,
    ::testing::Values(Fatal{"{\"Command\":\"Wait\",\"Args\":{\"timeout\":{\"UInt64\":null}}}", "wait: invalid timeout"},
                      Fatal{"{\"Command\":\"Wait\",\"Args\":null}", "wait: invalid timeout"},
                      Fatal{"{\"Command\":\"SeekRealtimeUsec\",\"Args\":{\"usec\":{\"UInt64\":1}}}",
                            "unknown command: SeekRealtimeUsec"},
                      Fatal{"{\"Command\":\"SeekRealTimeUsec\",\"Args\":{}}", "SeekRealTimeUsec: invalid usec"},
                      Fatal{"{\"Command\":\"AddMatch\",\"Args\":{\"match\":{\"UInt64\":5}}}", "AddMatch: invalid match"},
                      Fatal{"{\"Command\":", "[json.exception.parse_error.101] parse error"}));

TEST_F(JournaldReaderTest, EmptyInputEndsCleanly) {
  auto r = testsupport::Run({QUORVAND_BINARY, "journald-reader", "--path", dir.string()}, input(""));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Opening the directory fails before any request is served, so the error takes the place of
// results.
TEST_F(JournaldReaderTest, MissingDirectoryFails) {
  auto missing = (dir / "missing").string();
  auto r = testsupport::Run({QUORVAND_BINARY, "journald-reader", "--path", missing}, input(""));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quorvand journald-reader: failed to sd_journal_open_directory from " + missing +
                       ": no such file or directory"),
            std::string::npos)
      << r.err;
}

// The first answer makes sure the child is up and serving when the signal arrives.
TEST_F(JournaldReaderTest, KilledChildIsReportedAsKilled) {
  Child c(dir.string());
  EXPECT_EQ(c.Ask(kNext), "{\"Pos\":1,\"Entry\":null,\"Err\":null}\n");
  ::kill(c.Proc().Pid(), SIGKILL);
  EXPECT_EQ(c.Line(), "");  // the daemon's pending read sees the end of the output
  auto [st, rest] = c.End();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.String(), "signal: killed");
}

// Help needs no --path and goes to standard error with status 0. The flag's text is searched for
// separately, so its layout is left open.
TEST(JournaldReaderUsageTest, HelpListsThePathFlag) {
  auto r = testsupport::Run({QUORVAND_BINARY, "journald-reader", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Usage: quorvand journald-reader [flags]\n  Helper journald reader process (spawned by the "
                        "daemon — not for direct use)\n\nFlags:\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Path to the journal directory"), std::string::npos);
}

}}  // namespace
}  // namespace quorvand::cmd::journaldreader
