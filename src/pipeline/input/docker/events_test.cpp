/*
 * Drives the Docker events input end to end against a fake engine and a settings store over a real
 * state database, then checks the position and line parsing functions directly. A fixture test
 * usually starts Next on a second thread, waits for the engine to receive the /events request,
 * writes raw lines into that stream and collects the event from the future. That order matters,
 * because Next blocks until a line arrives and a stream can only be written once its request is
 * in. Log captures are opened before the input is built, since building it may already log.
 */
#include "pipeline/input/docker/events.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <future>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/database/configuration.h"
#include "core/database/errors.h"
#include "database/database.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "settings/store.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using client::http::testing::Engine;
namespace cdb = core::database;

// Has to equal the name the input logs under, otherwise the captures see nothing and the expected
// counts come out as zero.
constexpr const char* kEventsLogger = "quorvand/pipeline/input/docker";
constexpr int64_t kSecond = 1'000'000'000;

core::WallTime at(int64_t ns) { return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(ns))); }

// One raw feed line, newline included because the digest covers it. The keys are deliberately out
// of sorted order, so a sorted message proves the rewrite. "time" is the whole seconds of
// timeNano: 3'000'000'000 gives 3.
std::string line(const std::string& status, int64_t timeNano) {
  return fmt::format(R"({{"status":"{}","id":"abc","Type":"container","time":{},"timeNano":{}}})", status,
                     timeNano / kSecond, timeNano) +
         "\n";
}

// Hashes the bytes exactly as given, so callers pass the raw line with its newline and not the
// rewritten message.
std::array<uint8_t, 32> sha(std::string_view s) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

std::string queryValue(const std::string& query, const std::string& key) {
  for (size_t i = 0; i < query.size();) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + i, amp - i);
    if (part.substr(0, key.size() + 1) == key + "=") return std::string(part.substr(key.size() + 1));
    i = amp + 1;
  }
  return "<none>";
}

// A settings store over a real state database in a temp dir.
struct stateDB {
  // Declared first and so destroyed last: the directory outlives the database handle and the store
  // that use it.
  testsupport::TempDir dir;
  // The object's address keeps the names of databases that exist at the same time apart.
  std::string name = "dockerevents-test-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  cdb::Handle db;
  std::shared_ptr<settings::Store> settings;
  stateDB() {
    auto h = database::New(false, (dir.path() / "state.db").string(), name);
    EXPECT_TRUE(h) << h.error().Message();
    db = *h;
    settings = std::make_shared<settings::Store>(db);
  }
  // Runs before the members are destroyed, so the database is closed while its directory still
  // exists.
  ~stateDB() {
    (void)db.Close();
    cdb::RemoveConfiguration(name);
  }
};

// A store whose every call fails (or whose saves fail).
class failingStore final : public dockerEventsStore {
 public:
  // Governs the reads only. When false they answer 7 and a 40-byte value; SaveInt64 fails either
  // way.
  bool failReads = true;
  // Counts attempts of both kinds, failed ones included.
  int saves = 0;
  core::Result<cdb::Bytes> GetBytes(const core::Context&, std::string_view) override { return read(); }
  core::Result<int64_t> GetInt64(const core::Context&, std::string_view) override {
    if (failReads) return core::Fail("disk I/O error");
    return 7;
  }
  // Succeeds on purpose: if the digest were written after the failed time, the count would reach
  // 2.
  core::Result<void> SaveBytes(const core::Context&, std::string_view, const cdb::Bytes&) override {
    ++saves;
    return core::Ok();
  }
  core::Result<void> SaveInt64(const core::Context&, std::string_view, int64_t) override {
    ++saves;
    return core::Fail("database is locked");
  }

 private:
  core::Result<cdb::Bytes> read() {
    if (failReads) return core::Fail("disk I/O error");
    // Eight bytes more than the 32 of a digest, so the reader has to cope with a stored length
    // that does not fit.
    return cdb::Bytes(40, 0xAB);
  }
};

class DockerEventsInputTest : public ::testing::Test {
 protected:
  // The saved position has been read by the time this returns, so a test that needs one must save
  // it first. Type and Source stay empty to let the defaults show.
  std::shared_ptr<Input> newInput(std::shared_ptr<dockerEventsStore> store, const core::Clock* clock = nullptr,
                                  core::Duration window = 24s) {
    auto fields = std::make_shared<EventFields>();
    EventAnnotations a;
    a.Host = "node-1";
    a.Index = "main";
    auto in = NewDockerEventsInput(fields, engine.client(), window, std::move(store), a, clock);
    EXPECT_TRUE(in);
    auto conf = (*in)->Initialize(ctx);
    EXPECT_TRUE(conf);
    return *in;
  }
  // Next blocks until a line, an error or Close, so it gets a thread of its own. The lambda holds
  // a share of the input, and the future's destructor waits for the call, which is why a test must
  // feed or close the input before it ends.
  std::future<core::Result<std::unique_ptr<Event>>> next(const std::shared_ptr<Input>& in) {
    return std::async(std::launch::async, [this, in] { return in->Next(ctx); });
  }
  // Answers null after a failed Next, having recorded the failure; callers assert on the pointer
  // before they use it.
  static std::unique_ptr<Event> got(std::future<core::Result<std::unique_ptr<Event>>>& f) {
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  // These members outlive the inputs and futures local to a test body, which use the engine's
  // client, the store and the context.
  Engine engine;
  stateDB state;
  Context ctx{core::Background()};
};

TEST_F(DockerEventsInputTest, FirstStartAsksFromTheEpochAndSavesBothKeysAfterAcknowledgement) {
  auto in = newInput(SettingsEventsStore(state.settings));
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // Carries digits below the second, so a time cut to seconds or microseconds on its way to the
  // event or the store would show.
  const int64_t t = 1'700'000'000'123'456'789;
  stream->Write(line("start", t));
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(std::string(ev->Message.view()), R"({"Type":"container","id":"abc","status":"start"})");
  EXPECT_EQ(ev->Time.time_since_epoch().count(), t);
  EXPECT_EQ(ev->Annotations.Type, "docker_events");
  EXPECT_EQ(ev->Annotations.Source, "/docker");
  EXPECT_EQ(ev->Annotations.Host, "node-1");
  EXPECT_EQ(ev->AckID, "docker_events");

  const auto req = engine->EventsRequests().at(0);
  EXPECT_EQ(queryValue(req.query, "since"), "0");
  EXPECT_EQ(queryValue(req.query, "filters"), "<none>");
  const int64_t until = std::stoll(queryValue(req.query, "until"));
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The window is 24 s long. The tolerance covers the time between the input's reading of the
  // clock and this one.
  EXPECT_NEAR(until, nowSec + 24, 5);

  // Nothing is saved before the output acknowledged.
  EXPECT_TRUE(core::Is(state.settings->GetInt64(core::Background(), kAckTimestampKey).error(), cdb::EndOfData));
  // Saving happens within this call: the reads below follow without waiting.
  ev->Ack();
  EXPECT_EQ(state.settings->GetInt64(core::Background(), kAckTimestampKey).value(), t);
  const auto saved = state.settings->GetBytes(core::Background(), kAckShaKey).value();
  const auto want = sha(line("start", t));
  EXPECT_EQ(saved, cdb::Bytes(want.begin(), want.end()));
  // Close is reached through a cast to Closer. The reference form throws if the input does not
  // implement it, which fails the test.
  dynamic_cast<Closer&>(*in).Close();
}

// Both halves of the position matter here. "create" is one nanosecond older than the saved time
// and is dropped by time; "start" has the saved time and digest and is dropped as already handled;
// "attach" shares the time but not the digest, so it must come through.
TEST_F(DockerEventsInputTest, RestartSkipsWhatCameBeforeTheSavedEventAndTheSavedEventItself) {
  const int64_t t = 1'700'000'005'000'000'000;
  const std::string before = line("create", t - 1);
  const std::string saved = line("start", t);
  const std::string sameTime = line("attach", t);
  const std::string after = line("die", t + 1);
  auto store = SettingsEventsStore(state.settings);
  ASSERT_TRUE(savePos(*store, dockerEventAckRecord{sha(saved), t}));

  auto in = newInput(store);
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // The request carries whole seconds, so the engine may repeat events from anywhere in that
  // second; the finer comparison is left to the input.
  EXPECT_EQ(queryValue(engine->EventsRequests().at(0).query, "since"), "1700000005");
  stream->Write(before + saved + sameTime + after);
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(std::string(ev->Message.view()), R"({"Type":"container","id":"abc","status":"attach"})");
  auto f2 = next(in);
  auto ev2 = got(f2);
  ASSERT_NE(ev2, nullptr);
  EXPECT_EQ(std::string(ev2->Message.view()), R"({"Type":"container","id":"abc","status":"die"})");
  dynamic_cast<Closer&>(*in).Close();
}

TEST_F(DockerEventsInputTest, ALineWithoutTimeNanoKeepsTimeAndWarns) {
  testsupport::LogCapture logs(kEventsLogger, "debug");
  auto in = newInput(SettingsEventsStore(state.settings));
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // Taken before the write, so the fallback time the input reads from its clock cannot lie
  // earlier.
  const auto before = std::chrono::system_clock::now();
  stream->Write(R"({"time": 5, "status":"x"})" "\n");
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  // "time" is dropped only together with a usable timeNano; here it is the one time the message
  // has, and it stays.
  EXPECT_EQ(std::string(ev->Message.view()), R"({"status":"x","time":5})");
  EXPECT_GE(ev->Time, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_EQ(logs.Count("WARN", "Response does not have timeNano field"), 1);
  dynamic_cast<Closer&>(*in).Close();
}

TEST_F(DockerEventsInputTest, AWindowWithoutEventsReopensAtOnceFromTheSameStart) {
  auto in = newInput(SettingsEventsStore(state.settings));
  auto f = next(in);
  auto first = engine->WaitEvents(1);
  ASSERT_NE(first, nullptr);
  // A clean end without events does not return from Next: the same call opens the second window,
  // and the start is unchanged because nothing was handed out.
  first->End();
  auto second = engine->WaitEvents(2);
  ASSERT_NE(second, nullptr);
  const auto reqs = engine->EventsRequests();
  EXPECT_EQ(queryValue(reqs.at(1).query, "since"), "0");
  second->Write(line("start", 3 * kSecond));
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  // The next window starts at the event handed out.
  auto g = next(in);
  // The event at 3 s was never acknowledged, yet the third request asks from 3: the running input
  // follows what it handed out, while the store follows acknowledgements.
  second->End();
  auto third = engine->WaitEvents(3);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(queryValue(engine->EventsRequests().at(2).query, "since"), "3");
  dynamic_cast<Closer&>(*in).Close();
  auto r = g.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrExhausted));
}

TEST_F(DockerEventsInputTest, CloseWhileNextWaitsEndsTheInputForGood) {
  auto in = newInput(SettingsEventsStore(state.settings));
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // Waits until the response is under way, so that Close meets an open window and not a request
  // still being made.
  ASSERT_TRUE(stream->WaitStarted());
  ASSERT_TRUE(dynamic_cast<Closer&>(*in).Close());
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrExhausted));
  EXPECT_TRUE(stream->WaitClientGone());
  // The end is permanent: later calls answer at once, and the request count below shows that they
  // open no new window.
  for (int i = 0; i < 2; ++i) {
    auto again = in->Next(ctx);
    ASSERT_FALSE(again);
    EXPECT_TRUE(core::Is(again.error(), ErrExhausted));
  }
  EXPECT_EQ(engine->EventsRequests().size(), 1u);
}

TEST_F(DockerEventsInputTest, ASavedPositionAheadOfTheClockGoesOnFromNow) {
  testsupport::LogCapture logs(kEventsLogger, "debug");
  // The clock stands 3600 s before the saved time, so the window must run from 1700000000 to
  // 1700000024 instead of starting in the future.
  core::FakeClock clock(at(1'700'000'000 * kSecond));
  // Saved while the clock ran an hour ahead.
  const std::string saved = line("start", 1'700'003'600 * kSecond);
  auto store = SettingsEventsStore(state.settings);
  ASSERT_TRUE(savePos(*store, dockerEventAckRecord{sha(saved), 1'700'003'600 * kSecond}));

  auto in = newInput(store, &clock);
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  const auto q = engine->EventsRequests().at(0).query;
  EXPECT_EQ(queryValue(q, "since"), "1700000000");
  EXPECT_EQ(queryValue(q, "until"), "1700000024");
  // What the engine reports now is older than the saved time, and is sent.
  stream->Write(line("die", 1'700'000'001 * kSecond));
  // The event is 3599 s older than the saved time. Comparing it with the old position would drop
  // it, and everything else for the next hour.
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(std::string(ev->Message.view()), R"({"Type":"container","id":"abc","status":"die"})");
  EXPECT_EQ(logs.Count("Possible a clock misconfiguration on docker"), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 1);
  dynamic_cast<Closer&>(*in).Close();
}

TEST_F(DockerEventsInputTest, ABadLineIsAnErrorAndTheWindowReadsOn) {
  testsupport::LogCapture logs(kEventsLogger, "debug");
  auto in = newInput(SettingsEventsStore(state.settings));
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // Both lines go out in one write. The first makes Next fail, and the second must still be there
  // for the following call, on the same request.
  stream->Write("not json\n" + line("start", 9 * kSecond));
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(logs.Count("Failed to parse docker event."), 1);
  auto g = next(in);
  auto ev = got(g);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(engine->EventsRequests().size(), 1u);
  dynamic_cast<Closer&>(*in).Close();
}

// An event past the client's bound is skipped with a warning and the
// window reads on: asking again from the saved time would bring the same
// event back every time and stall the input.
TEST_F(DockerEventsInputTest, AnEventPastTheClientsBoundIsSkippedAndTheWindowReadsOn) {
  testsupport::LogCapture logs(kEventsLogger, "debug");
  // Built without newInput because the client needs its own event limit of 4096 bytes; the
  // 10000-character id goes well past it.
  auto made = NewDockerEventsInput(std::make_shared<EventFields>(), engine.client({client::http::WithEventLimit(4096)}),
                                   24s, SettingsEventsStore(state.settings), EventAnnotations{});
  ASSERT_TRUE(made);
  auto in = *made;
  ASSERT_TRUE(in->Initialize(ctx));
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  stream->Write(R"({"status":"start","id":")" + std::string(10000, 'x') + "\"}\n");
  stream->Write(line("start", 9 * kSecond));
  // One call to Next passes over the long line and returns the one behind it, unlike a malformed
  // line, which is answered as an error.
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(std::string(ev->Message.view()), R"({"Type":"container","id":"abc","status":"start"})");
  EXPECT_EQ(logs.Count("WARN", "skipping an event of the engine: an event longer than 4096 bytes"), 1) << logs.Text();
  EXPECT_EQ(engine->EventsRequests().size(), 1u);
  dynamic_cast<Closer&>(*in).Close();
}

TEST_F(DockerEventsInputTest, ABrokenStreamIsNoDataAndTheNextCallOpensANewWindow) {
  testsupport::LogCapture logs(kEventsLogger, "debug");
  auto in = newInput(SettingsEventsStore(state.settings));
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // No newline and no closing brace: the stream breaks inside an event, so the fragment must not
  // be parsed or handed out.
  stream->Write(R"({"status":"half)");
  stream->Cut();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  // ErrNoData tells the caller to try again, and the next call indeed sends a second request.
  EXPECT_TRUE(core::Is(r.error(), ErrNoData)) << r.error().Message();
  EXPECT_EQ(logs.Count("failed to read the event."), 1);
  auto g = next(in);
  ASSERT_NE(engine->WaitEvents(2), nullptr);
  dynamic_cast<Closer&>(*in).Close();
  EXPECT_TRUE(core::Is(g.get().error(), ErrExhausted));
}

TEST_F(DockerEventsInputTest, AnEngineThatIsDownMakesNextFail) {
  auto in = newInput(SettingsEventsStore(state.settings));
  // Takes the engine away after Initialize succeeded, so the failure comes from opening the
  // window. It must be neither the retry answer nor the end of input.
  engine.fake.reset();
  auto r = in->Next(ctx);
  ASSERT_FALSE(r);
  EXPECT_FALSE(core::Is(r.error(), ErrNoData));
  EXPECT_FALSE(core::Is(r.error(), ErrExhausted));
}

TEST_F(DockerEventsInputTest, AFailingStoreIsLoggedAndThePositionStays) {
  testsupport::LogCapture logs(kEventsLogger, "debug");
  auto store = std::make_shared<failingStore>();
  auto in = newInput(store);
  // An unreadable position does not stop the input: Initialize succeeded in newInput, the failure
  // is logged, and the first window starts from 0.
  EXPECT_EQ(logs.Count("failed to read last ack position. AckDB corrupted."), 1);
  auto f = next(in);
  auto stream = engine->WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(queryValue(engine->EventsRequests().at(0).query, "since"), "0");
  stream->Write(line("start", 2 * kSecond));
  auto ev = got(f);
  ASSERT_NE(ev, nullptr);
  ev->Ack();
  // The time could not be saved, so the digest was not written either.
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(logs.Count("Failed to save pos=2000000000 to ack database. database is locked"), 1);
  dynamic_cast<Closer&>(*in).Close();
}

TEST(DockerEventsPositionTest, ReadsWhatIsThereAndAShortDigestFromItsStart) {
  failingStore store;
  store.failReads = false;
  auto [pos, err] = getPos(core::Background(), store);
  EXPECT_TRUE(err);
  EXPECT_EQ(pos.timestamp, 7);
  // The digest takes the first 32 of the 40 stored bytes and ignores the rest.
  for (uint8_t b : pos.sha) EXPECT_EQ(b, 0xAB);

  store.failReads = true;
  auto [none, failed] = getPos(core::Background(), store);
  ASSERT_FALSE(failed);
  // Both reads would fail here; the error names the timestamp, and the record keeps its zero
  // values.
  EXPECT_EQ(failed.error().Message(), "AckDB corrupted. Could not read ack timestamp for Docker Events");
  EXPECT_EQ(none, dockerEventAckRecord{});
}

struct parseCase {
  std::string name;
  std::string line;
  std::string message;  // empty: a parse error
};

class ParseDockerEventTest : public ::testing::TestWithParam<parseCase> {};

// The time 42 stands in where a line has no integer timeNano. The digest is compared with that of
// the raw line, so rewriting must not affect it.
TEST_P(ParseDockerEventTest, RewritesTheObject) {
  const auto& c = GetParam();
  auto r = parseDockerEvent(c.line, at(42));
  if (c.message.empty()) {
    EXPECT_FALSE(r) << r->message;
    return;
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->message, c.message);
  EXPECT_EQ(r->record.sha, sha(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseDockerEventTest,
    ::testing::Values(
        parseCase{"SortedCompactNoTimes",
                  "{ \"z\" : [1, 2 ,{\"b\" : true, \"a\": null}], \"time\": 1, \"timeNano\": 1000000001, \"A\": -1.5e3 }\n",
                  R"({"A":-1.5e3,"z":[1,2,{"b":true,"a":null}]})"},
        parseCase{"HTMLSafeInStrings",
                  "{\"timeNano\":5,\"m\":\"<a> & b\xE2\x80\xA8\xE2\x80\xA9 \\u00e9 \\\"q\\\"\"}\n",
                  R"({"m":"\u003ca\u003e \u0026 b\u2028\u2029 \u00e9 \"q\""})"},
        parseCase{"KeysEscapedAndDecoded", "{\"timeNano\":5,\"\\u0062\":1,\"<a\":2}\n", R"({"\u003ca":2,"b":1})"},
        parseCase{"LastOfRepeatedKeysWins", "{\"timeNano\":5,\"k\":1,\"k\":2}\n", R"({"k":2})"},
        parseCase{"NonIntegerTimeNanoKeepsBoth", "{\"timeNano\":1.5,\"time\":1}\n", R"({"time":1,"timeNano":1.5})"},
        parseCase{"StringTimeNanoKeepsBoth", "{\"timeNano\":\"5\"}\n", R"({"timeNano":"5"})"},
        parseCase{"EmptyObject", "{}\n", "{}"},
        parseCase{"NotJSON", "not json\n", ""}, parseCase{"AnArray", "[1]\n", ""},
        parseCase{"Null", "null\n", ""}, parseCase{"Empty", "\n", ""},
        parseCase{"TrailingText", "{} {}\n", ""}, parseCase{"CutOff", "{\"a\":\"b\n", ""},
        parseCase{"BadEscape", "{\"a\":\"\\x\"}\n", ""}, parseCase{"ControlInString", "{\"a\":\"\x01\"}\n", ""},
        parseCase{"LeadingZero", "{\"a\":01}\n", ""}, parseCase{"TooDeep", "{\"a\":" + std::string(2000, '[') + "\n", ""}),
    [](const auto& info) { return info.param.name; });

// A negative time is accepted as it is. 99999999999999999999 does not fit into 64 bits, so it
// counts as no integer and the time falls back to 42.
TEST(ParseDockerEventTimeTest, TimeNanoGivesTheTimeElseNow) {
  auto r = parseDockerEvent("{\"timeNano\":-5,\"time\":0}\n", at(42));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->timestamp, -5);
  EXPECT_EQ(r->record.timestamp, -5);
  auto n = parseDockerEvent("{\"timeNano\":99999999999999999999}\n", at(42));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->timestamp, 42);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::docker
