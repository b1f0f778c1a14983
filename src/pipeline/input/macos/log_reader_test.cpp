/*
 * Checks the log reader's protocol at three levels: whole conversations, the output sink alone,
 * and the configuration parser. In a conversation runLogReaderWith runs on another thread over
 * real pipes with a scripted `log` command, while the test plays the daemon: it sends one
 * configuration line, reads output lines, and closes the input to end the run. Its outcome arrives
 * through a future as "ok" or the error text. The sink tests write and read a pipe on one thread,
 * so their lines must fit in the pipe's buffer.
 */
#include "pipeline/input/macos/log_reader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/input/macos/unified_log_reader.h"

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Reads one line from fd (without its newline); "" at the end.
std::string readWireLine(int fd) {
  std::string line;
  char c;
  // One byte at a time, so nothing beyond the newline is taken and the next call starts at the
  // next line. With no data the read blocks until the writer sends some or closes.
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// A missing file reads as "", so a check on its text fails instead of throwing.
std::string readFileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One child conversation over real pipes, the real runner over the fake
// `log` script, on a task of its own.
class Conversation {
 public:
  // The reader starts at once and waits for its configuration, so a test has to send a line or
  // close the input before it asks for the result.
  explicit Conversation(const std::filesystem::path& dir, const std::string& mode = "gate") : dir_(dir) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    daemonIn_ = in[1];
    daemonOut_ = out[0];
    // The streams take over the child's two descriptors, so these are closed with fclose and never
    // by number.
    childIn_ = ::fdopen(in[0], "r");
    childOut_ = ::fdopen(out[1], "w");
    warn_ = std::tmpfile();
    ::mkfifo((dir_ / "gate").c_str(), 0600);
    std::string src = QUORVAND_SOURCE_DIR;
    // The script's files lie in the test's own directory, so conversations of different tests do
    // not see each other's arguments or gate.
    runner_ = std::make_unique<logRunner>(
        src + "/src/pipeline/input/macos/testdata/log/fake_log",
        std::vector<std::string>{"PATH=/usr/bin:/bin", "FAKE_LOG_MODE=" + mode,
                                 "FAKE_LOG_ARGS=" + (dir_ / "args").string(),
                                 "FAKE_LOG_LINES=" + src + "/src/pipeline/input/macos/testdata/log/stream.ndjson",
                                 "FAKE_LOG_PIDS=" + (dir_ / "pids").string(),
                                 "FAKE_LOG_GATE=" + (dir_ / "gate").string()});
    // Started last, when the streams, runner and clock that the thread uses are all set.
    result_ = std::async(std::launch::async, [this] {
      auto r = runLogReaderWith(childIn_, childOut_, warn_, *runner_, clock_, dir_ / "timesync");
      return r ? std::string("ok") : r.error().Message();
    });
  }
  ~Conversation() {
    // The order matters: the closed input ends the reader, the wait lets its thread finish, and
    // only then are the streams it used closed.
    closeInput();
    // The future is no longer valid once result has taken the value; waiting on it then would be
    // an error.
    if (result_.valid()) result_.wait();
    std::fclose(childIn_);
    if (childOut_) std::fclose(childOut_);
    std::fclose(warn_);
    if (daemonOut_ >= 0) ::close(daemonOut_);
  }

  void send(std::string_view s) { ASSERT_EQ(::write(daemonIn_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // May be called twice, as the destructor calls it again; -1 marks the descriptor as closed.
  void closeInput() {
    if (daemonIn_ >= 0) ::close(daemonIn_);
    daemonIn_ = -1;
  }
  // With the only read end gone, the reader's next write fails with a broken pipe.
  void closeOutput() {
    ::close(daemonOut_);
    daemonOut_ = -1;
  }
  std::string line() { return readWireLine(daemonOut_); }
  // After the command returned: everything it wrote can be read to the end.
  void closeChildOutput() {
    // Only for use after result, since the reader writes to this descriptor until it returns.
    // While the write end is open, line would block at the end of the output instead of returning
    // "".
    std::fclose(childOut_);
    childOut_ = nullptr;
  }
  // The command's outcome: "ok" or its error text.
  std::string result() { return result_.get(); }
  // Leaves the value in the future, so result can still be called afterwards.
  bool finishedWithin(std::chrono::milliseconds d) { return result_.wait_for(d) == std::future_status::ready; }

 private:
  std::filesystem::path dir_;
  int daemonIn_ = -1, daemonOut_ = -1;
  std::FILE* childIn_ = nullptr;
  std::FILE* childOut_ = nullptr;
  std::FILE* warn_ = nullptr;
  core::FakeClock clock_{core::WallTime(std::chrono::seconds(1772355600))};  // 2026-03-01 09:00 UTC
  std::unique_ptr<logRunner> runner_;
  std::future<std::string> result_;
};

class LogReaderProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name contains spaces, so the script and its files are also tried with such paths.
    // mkdtemp replaces the X's in place, which is why it gets the string's own buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand log reader-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code given, a failed removal does not throw out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// The end of input gives an empty line, which readConfigLine accepts and the JSON parser refuses.
TEST_F(LogReaderProtocolTest, EmptyInputIsNoConfiguration) {
  Conversation c(dir_);
  c.closeInput();
  auto r = c.result();
  // rfind from position 0 tests for a prefix: it can match only at the very start.
  EXPECT_EQ(r.rfind("log-reader: the configuration is not JSON: ", 0), 0u) << r;
  c.closeOutput();
}

TEST_F(LogReaderProtocolTest, LineWithoutNewlineAndUnknownKeysAreAccepted) {
  Conversation c(dir_);
  c.send(R"({"packs":null,"surprise":{"x":[1,2]},"rate_limit":5})");
  // One close does two things: it ends the unfinished line, and as the end of input it then stops
  // the reader.
  c.closeInput();
  EXPECT_EQ(c.result(), "ok");
  c.closeChildOutput();
  EXPECT_EQ(c.line(), "");  // nothing was written
}

TEST_F(LogReaderProtocolTest, BadWhitelistEndsAtOnce) {
  Conversation c(dir_);
  c.send(R"({"packs":[{"name":"p","subsystems":[{"name":"com.example.app"}],"whitelist":["(unclosed"]}]})" "\n");
  // The input stays open: the reader fails without waiting for its end.
  auto r = c.result();
  EXPECT_EQ(r.rfind("log-reader: [input.macos_logs::p] whitelist: ", 0), 0u) << r;
  // The script notes its arguments in this file, so its absence shows that the command was not
  // run.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args")) << "no log stream may start";
}

TEST_F(LogReaderProtocolTest, EntriesAreWrittenFlushedAndUnescaped) {
  Conversation c(dir_);
  c.send(R"({"packs":[{"name":"apps","subsystems":[{"name":"com.example.app","level":""}]}],"rate_limit":100,)"
         R"("pack_rate_limit":0,"counts_only":false,"catch_up":3600000000000,"resume":0,"noise":{"enabled":false}})"
         "\n");
  // The stream keeps running (its gate stays shut): each line must reach the
  // pipe by itself.
  std::string first = c.line();
  auto j = nlohmann::json::parse(first);
  ASSERT_TRUE(j.contains("entry")) << first;
  EXPECT_EQ(j["entry"]["pack"], "apps");
  // The raw line is searched below as well, because parsing would also accept the text with its
  // characters escaped.
  EXPECT_EQ(j["entry"]["message"], "first <a> & b");
  EXPECT_NE(first.find("first <a> & b"), std::string::npos) << first;
  // A floor of 0 is left out of the line.
  EXPECT_FALSE(j.contains("floor")) << first;
  std::string second = c.line();
  EXPECT_EQ(nlohmann::json::parse(second)["entry"]["message"], "second");
  c.closeInput();
  EXPECT_EQ(c.result(), "ok");
  // The stream ran as `log stream` over the packs' predicate.
  auto args = readFileText(dir_ / "args");
  // The arguments stand one to a line. An empty level ranks as the default one, hence "default"
  // here.
  EXPECT_EQ(args.rfind("stream\n--style\nndjson\n--level\ndefault\n--predicate\n", 0), 0u) << args;
}

TEST_F(LogReaderProtocolTest, WritesAfterTheDaemonLeftFailOnlyWhenInputEnds) {
  Conversation c(dir_);
  c.closeOutput();
  // A resume point opens a catch-up, so the floor is not 0 and the reader
  // has a floor line to write.
  c.send(R"({"packs":[{"name":"apps","subsystems":[{"name":"com.example.app"}]}],"rate_limit":100,)"
         R"("catch_up":3600000000000,"resume":1772355000000000000})"
         "\n");
  // The sink keeps the write error to itself and the reader runs on, so the result must not be
  // ready yet.
  EXPECT_FALSE(c.finishedWithin(300ms));
  c.closeInput();
  auto r = c.result();
  EXPECT_EQ(r.rfind("log-reader: writing to the daemon: ", 0), 0u) << r;
}

// ---- The wire sink ----

class WireSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    rd_ = p[0];
    out_ = ::fdopen(p[1], "w");
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
    if (rd_ >= 0) ::close(rd_);
  }
  int rd_ = -1;
  std::FILE* out_ = nullptr;
};

TEST_F(WireSinkTest, FloorIsStatedOnEveryLine) {
  wireSink s(out_);
  // A floor of 0 still writes a line, but one with nothing in it.
  s.floor(0);
  EXPECT_EQ(readWireLine(rd_), "{}");
  logOut e;
  e.Time = 5;
  e.Pack = "p";
  e.Level = "Default";
  e.Message = "m";
  s.entry(e);
  EXPECT_EQ(readWireLine(rd_), R"({"entry":{"t":5,"pack":"p","level":"Default","message":"m"}})");
  s.floor(1234);
  EXPECT_EQ(readWireLine(rd_), R"({"floor":1234})");
  // The floor set before is repeated on this entry although the caller did not name it.
  s.entry(e);
  EXPECT_EQ(readWireLine(rd_), R"({"entry":{"t":5,"pack":"p","level":"Default","message":"m"},"floor":1234})");
  s.floor(0);
  EXPECT_EQ(readWireLine(rd_), "{}");
  EXPECT_FALSE(s.error());
}

TEST_F(WireSinkTest, RecordsLeaveOutValuesJSONCannotCarry) {
  wireSink s(out_);
  struct Case {
    std::vector<double> values;
    std::string metrics;
  };
  const double nan = std::nan(""), inf = INFINITY;
  // The names are given before values are dropped, so {nan, 2.5} leaves m1 alone, not a renumbered
  // m0. A record without usable values is still written, with null metrics.
  for (const auto& tc : std::vector<Case>{{{nan}, "null"},
                                          {{nan, inf, -inf}, "null"},
                                          {{}, "null"},
                                          {{nan, 2.5}, R"([{"n":"m1","v":2.5}])"},
                                          {{0.1, 1e21}, R"([{"n":"m0","v":0.1},{"n":"m1","v":1e+21}])"}}) {
    macos::record r;
    r.name = "log_pack";
    r.dims = {{"macos.log.pack", "a<b>&c"}};
    for (size_t i = 0; i < tc.values.size(); ++i) r.add("m" + std::to_string(i), tc.values[i]);
    // 60 seconds after the epoch is 60000000000 in the line's nanoseconds.
    s.record(core::WallTime(std::chrono::seconds(60)), r);
    EXPECT_EQ(readWireLine(rd_), R"({"record":{"t":60000000000,"name":"log_pack","dims":[["macos.log.pack","a<b>&c"]],)"
                                     R"("metrics":)" +
                                         tc.metrics + "}}");
  }
}

TEST_F(WireSinkTest, RecordReadsBackOnTheDaemonsSide) {
  macos::record r;
  r.name = "log_template";
  r.dims = {{"a", "1"}, {"b", "2"}};
  r.add("x", 3);
  r.add("y", std::nan(""));
  // The time has 19 digits, more than a double can hold exactly, so a detour through floating
  // point would show up in the comparison.
  auto w = toWire(core::WallTime(std::chrono::nanoseconds(1700000000123456789)), r);
  EXPECT_EQ(w.At, 1700000000123456789);
  // y is NaN and is gone after toWire, so only x makes the way back.
  ASSERT_EQ(w.Metrics.size(), 1u);
  auto [at, back] = w.record();
  EXPECT_EQ(at, core::WallTime(std::chrono::nanoseconds(1700000000123456789)));
  EXPECT_EQ(back.name, "log_template");
  ASSERT_EQ(back.dims.size(), 2u);
  EXPECT_EQ(back.dims[1].value, "2");
  ASSERT_EQ(back.metrics.size(), 1u);
  EXPECT_EQ(back.metrics[0].Name, "x");
}

TEST_F(WireSinkTest, AFailedWriteIsStickyAndDropsLaterLines) {
  wireSink s(out_);
  ::close(rd_);
  rd_ = -1;
  // With the read end closed this write raises a broken pipe; the sink blocks the signal, so the
  // test process lives on to read the error.
  s.floor(7);
  ASSERT_TRUE(s.error());
  logOut e;
  s.entry(e);  // dropped, no second error
  // The first letter is left out, so the text matches with either "Broken" or "broken".
  EXPECT_NE(s.error()->Message().find("roken pipe"), std::string::npos) << s.error()->Message();
}

TEST(LogReaderConfigTest, KeysAreReadAndMissingOnesAreZero) {
  auto c = parseLogReaderConfig(
      R"({"packs":[{"name":"a","processes":[{"name":"launchd","level":"debug"}]}],"rate_limit":3,"pack_rate_limit":4,)"
      R"("counts_only":true,"catch_up":60000000000,"resume":99,"noise":{"enabled":true,"every":900000000000,)"
      R"("window":30000000000,"start_delay":5,"top":50,"samples":true},"later":"ignored"})");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Packs.size(), 1u);
  EXPECT_EQ(c->Packs[0].Processes[0].Level, "debug");
  EXPECT_EQ(c->RateLimit, 3);
  EXPECT_EQ(c->PackRateLimit, 4);
  EXPECT_TRUE(c->CountsOnly);
  EXPECT_EQ(c->CatchUp, 60s);
  EXPECT_EQ(c->Resume, 99);
  EXPECT_TRUE(c->Noise.Enabled);
  // 900000000000 nanoseconds are 900 seconds, or 15 minutes.
  EXPECT_EQ(c->Noise.Every, 15min);
  EXPECT_EQ(c->Noise.Window, 30s);
  EXPECT_EQ(c->Noise.StartDelay, 5ns);
  EXPECT_EQ(c->Noise.Top, 50);
  EXPECT_TRUE(c->Noise.Samples);

  // An object without keys is valid and leaves everything at zero, empty or false.
  auto empty = parseLogReaderConfig("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Packs.empty());
  EXPECT_EQ(empty->CatchUp, 0ns);
  EXPECT_FALSE(empty->Noise.Enabled);

  // Each fails in its own way: the first two do not parse, the array is not an object, the string
  // is no number, and noise is neither an object nor null.
  for (const char* bad : {"", "{", "[1]", R"({"rate_limit":"x"})", R"({"noise":3})"}) {
    EXPECT_FALSE(parseLogReaderConfig(bad)) << bad;
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
