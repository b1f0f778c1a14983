/*
 * Drives the macOS events input with fake boot, watcher and sleep readers, a shared event hub and
 * a state store that can be made to fail. Two tests let a pipeline carry the events into a
 * recording output; the others call Initialize and Next by hand, or checkBoot directly, so that
 * clock and store stay under their control. Boot events tie the parts together: the running
 * session is compared with the one in the state, a boot event goes to the hub, and its
 * acknowledgement writes the new session back.
 */
#include "pipeline/input/macos/events_input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/builder.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/test_fixtures.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::faultyState;

// 2024-03-01T08:00:00Z, and a boot two days earlier.
constexpr core::WallTime kBoot{std::chrono::seconds(1709280000)};
// 172800 seconds before kBoot, which is 2024-02-28T08:00:00Z because February 2024 has 29 days.
constexpr core::WallTime kEarlierBoot{std::chrono::seconds(1709107200)};

class fixtureBoot final : public bootReader {
 public:
  core::Result<bootInfo> read() override {
    if (err) return core::Fail(*err);
    return boot;
  }
  bootInfo boot{"A1B2-session", kBoot};
  std::optional<core::Error> err;
};

// Emits one event from inside start(), so a test can tell by its place in the output when the
// watchers were started. The returned stop function captures this, so the fixture has to outlive
// the input that holds the function.
class fixtureWatchers final : public notificationWatchers {
 public:
  core::Result<std::function<void()>> start(HostEvents* hub) override {
    starts++;
    emit(hub, pipeline::Time(std::chrono::seconds(1709280100)),
         [](core::jsonx::Writer& w) { w.BeginObject().Key("event").String("memory_pressure").EndObject(); });
    return std::function<void()>([this] { stops++; });
  }
  int starts = 0;
  int stops = 0;
};

class fixtureSleep final : public sleepCheck {
 public:
  // Changes the tracker as well as the counter, as a check that found a dark wake would.
  void check(sleepTracker& t, HostEvents*, const Instant&) override {
    checks++;
    t.darkWakes++;
  }
  int checks = 0;
};

std::string message(const Event& ev) { return std::string(ev.Message.view()); }

class EventsInputTest : public ::testing::Test {
 protected:
  // Hub and State are the fixture's own objects, so a test can queue events before the start and
  // look into the store afterwards. LaunchdType differs from Annotations.Type to show which of the
  // two an event was given.
  EventsOptions options() {
    EventsOptions o;
    o.Annotations.Type = "macos_events";
    o.Annotations.Index = "mac";
    o.Annotations.Source = "macos";
    o.Annotations.Host = "mbp";
    o.LaunchdType = "macos_launchd";
    o.Fields = std::make_shared<EventFields>();
    o.Fields->V.insert_or_assign("cluster", std::string("lab"));
    o.Hub = hub;
    o.State = state;
    return o;
  }
  // Takes the pointers as they are at the call: a test that wants no watchers must clear the
  // member first.
  eventsReaders readers() { return eventsReaders{boot, watchers, sleep}; }

  // Runs the input in a pipeline into a recording output that acknowledges
  // only when told to, until n events arrived.
  std::unique_ptr<Pipeline> run(std::shared_ptr<Input> in, int n) {
    output = std::make_shared<output::testing::RecordingOutput>("out");
    // With automatic acknowledgement the boot would be saved before the test could see that it is
    // still absent.
    output->AckOnPublish = false;
    auto p = PipelineBuilder("macos-events").SetInput(std::move(in)).SetOutput(output).Build();
    EXPECT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(output->WaitPublished(n));
    return std::move(*p);
  }

  std::shared_ptr<HostEvents> hub = std::make_shared<HostEvents>();
  std::shared_ptr<faultyState> state = std::make_shared<faultyState>();
  std::shared_ptr<fixtureBoot> boot = std::make_shared<fixtureBoot>();
  std::shared_ptr<fixtureWatchers> watchers = std::make_shared<fixtureWatchers>();
  std::shared_ptr<fixtureSleep> sleep = std::make_shared<fixtureSleep>();
  std::shared_ptr<output::testing::RecordingOutput> output;
};

// The expected order is that of queueing, not of time: the launchd event of 1709280050 comes
// before the boot of 1709280000, and the watcher event comes last because the watchers start after
// the boot check.
TEST_F(EventsInputTest, AFirstStartReportsTheBootOnceAndSavesItOnlyWhenAcknowledged) {
  // A launchd host event queued before the start.
  emitAcked(hub.get(), pipeline::Time(std::chrono::seconds(1709280050)), true,
            [](core::jsonx::Writer& w) { w.BeginObject().Key("event").String("launchd_exit").EndObject(); }, nullptr,
            {});
  auto in = newEventsInput(options(), readers(), nullptr);
  ASSERT_TRUE(in);
  auto p = run(*in, 3);
  auto evs = output->Events();
  ASSERT_EQ(evs.size(), 3u);

  EXPECT_EQ(message(*evs[0]), R"({"event":"launchd_exit"})");
  EXPECT_EQ(evs[0]->Annotations.Type, "macos_launchd");
  EXPECT_EQ(evs[0]->Annotations.Index, "mac");
  EXPECT_EQ(evs[0]->Annotations.Source, "macos");
  EXPECT_EQ(evs[0]->Annotations.Host, "mbp");
  // Queued with no acknowledge function and no ID, so there is nothing for the output to confirm.
  EXPECT_TRUE(evs[0]->AckID.empty());
  EXPECT_FALSE(evs[0]->CanAck());

  EXPECT_EQ(message(*evs[1]), R"({"event":"boot","boot_time":"2024-03-01T08:00:00Z"})");
  EXPECT_EQ(evs[1]->Annotations.Type, "macos_events");
  // Source type, event kind and boot session make up the ID, so another boot gets another one.
  EXPECT_EQ(evs[1]->AckID, "macos_events:boot:A1B2-session");
  EXPECT_EQ(evs[1]->Time, pipeline::Time(kBoot.time_since_epoch()));
  ASSERT_NE(evs[1]->BaseFields, nullptr);
  EXPECT_EQ(evs[1]->BaseFields->V.size(), 1u);

  EXPECT_EQ(message(*evs[2]), R"({"event":"memory_pressure"})");
  EXPECT_EQ(watchers->starts, 1);

  EXPECT_EQ(state->stored("macos.last_boot"), "<absent>");  // not yet acknowledged
  evs[1]->Ack();
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(state->stored("macos.last_boot")),
            nlohmann::json::parse(R"({"session":"A1B2-session","boot_time":1709280000})"));
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(watchers->stops, 1);
}

TEST_F(EventsInputTest, ARestartInTheSameBootReportsNoBootAndANewBootNamesThePreviousOne) {
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.last_boot",
                               R"({"session":"A1B2-session","boot_time":1709280000})"));
  // The fake watchers would put an event of their own into the hub and hide whether a boot was
  // posted.
  watchers = nullptr;  // no watcher events either
  {
    auto in = newEventsInput(options(), readers(), nullptr);
    ASSERT_TRUE(in);
    ASSERT_TRUE((*in)->Initialize(Context()));
    EXPECT_EQ(hub->size(), 0u);
    auto next = (*in)->Next(Context());
    EXPECT_TRUE(!next && core::Is(next.error(), ErrNoData));
  }
  // Another session with an earlier time: the input now has to report a boot and take
  // previous_boot_time from this record.
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.last_boot",
                               R"({"session":"old-session","boot_time":1709107200})"));
  auto in = newEventsInput(options(), readers(), nullptr);
  ASSERT_TRUE((*in)->Initialize(Context()));
  auto ev = (*in)->Next(Context());
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ(message(**ev),
            R"({"event":"boot","boot_time":"2024-03-01T08:00:00Z","previous_boot_time":"2024-02-28T08:00:00Z"})");
  (void)kEarlierBoot;
}

TEST_F(EventsInputTest, UnreadableOrUndecodableLastBoots) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool failRead;
    bool posted;
    std::string warning;
  };
  // A store that cannot be read gives no event, since the boot may have been reported already. A
  // record that is read but makes no sense counts as no record, so the boot is posted. The last
  // case holds 10^18 seconds, while 64-bit nanoseconds end near 9.2 * 10^9 seconds, in the year
  // 2262; its previous_boot_time is left out.
  const Case cases[] = {
      {"store fails", std::nullopt, true, false,
       "macos_events: the last boot cannot be read from the state; no boot event is sent. database is locked"},
      {"not json", "{boot", false, true, ""},
      {"wrong type", R"({"session":7})", false, true, ""},
      {"empty session", R"({"boot_time":5})", false, true, ""},
      {"time past 2262", R"({"session":"x","boot_time":1000000000000000000})", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    auto st = std::make_shared<faultyState>();
    if (c.stored) {
      ASSERT_TRUE(st->SaveBytes(core::Background(), "macos.last_boot", *c.stored));
    }
    // Set after the seeding above, so that the fault meets checkBoot and not the test's own
    // preparation.
    st->failReads = c.failRead;
    HostEvents h;
    checkBoot(core::Background(), st, &h, "S", kBoot);
    EXPECT_EQ(h.size(), c.posted ? 1u : 0u);
    if (auto ev = h.take(); ev && c.name == "time past 2262") {
      EXPECT_EQ(ev->message, R"({"event":"boot","boot_time":"2024-03-01T08:00:00Z"})");
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count("WARN", c.warning), 1);
    }
  }
  HostEvents h;
  // Without a state or without a session there is nothing to compare, and no boot is posted.
  checkBoot(core::Background(), nullptr, &h, "S", kBoot);
  checkBoot(core::Background(), state, &h, "", kBoot);
  EXPECT_EQ(h.size(), 0u);
}

TEST_F(EventsInputTest, AFailedBootSaveIsLoggedAndTheBootComesAgainAtTheNextStart) {
  testsupport::LogCapture log;
  HostEvents h;
  checkBoot(core::Background(), state, &h, "S", kBoot);
  state->failSaves = true;
  // take() removes the event from the hub, so the size of 1 at the end counts the second boot
  // event alone.
  h.take()->ack();
  EXPECT_EQ(log.Count("WARN", "macos_events: the boot cannot be saved to the state. disk I/O error"), 1);
  state->failSaves = false;
  checkBoot(core::Background(), state, &h, "S", kBoot);
  EXPECT_EQ(h.size(), 1u);
}

TEST_F(EventsInputTest, TheSleepCheckRunsAtMostEveryFiveSeconds) {
  core::FakeClock clock;
  watchers = nullptr;
  auto in = newEventsInput(options(), readers(), &clock);
  ASSERT_TRUE((*in)->Initialize(Context()));
  auto next = (*in)->Next(Context());  // the boot event
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(sleep->checks, 0);
  // The five calls below fall at 5.0, 5.15, 5.3, 5.45 and 5.6 seconds, and the first one uses up
  // the interval. The later advance leads to 10.75 seconds, 5.75 after that check, so a second one
  // is due.
  clock.Advance(5s);
  for (int i = 0; i < 5; i++) {
    auto r = (*in)->Next(Context());
    EXPECT_TRUE(!r && core::Is(r.error(), ErrNoData));
    clock.Advance(150ms);
  }
  EXPECT_EQ(sleep->checks, 1);
  clock.Advance(5s);
  (void)(*in)->Next(Context());
  EXPECT_EQ(sleep->checks, 2);
}

TEST_F(EventsInputTest, ThePublicInputRunsWhereMacOSIsNotAndSaysWhatItCannotDo) {
  testsupport::LogCapture log;
  EventsOptions none = options();
  none.Hub = nullptr;
  auto bad = NewEventsInput(none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "macos: the events input needs its hub");

  auto in = NewEventsInput(options());
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->Name(), "macos-events");
  // Queued before the start, so it is the first event out even on a Mac, where a boot event can
  // follow it.
  emit(hub.get(), pipeline::Time(std::chrono::seconds(1709280050)),
       [](core::jsonx::Writer& w) { w.BeginObject().Key("event").String("account_added").EndObject(); });
  auto p = run(*in, 1);
  EXPECT_EQ(message(*output->Events().at(0)), R"({"event":"account_added"})");
  ASSERT_TRUE(p->Close());
  // On macOS the real readers may succeed, so the two warnings are expected elsewhere only.
  if (!PlatformSupported()) {
    EXPECT_EQ(log.Count("WARN",
                        "macos_events: the boot cannot be read; no boot event is sent. macos inputs run on macOS only"),
              1);
    EXPECT_EQ(log.Count("WARN",
                        "macos_events: the notification watchers cannot start; no pressure, power or network events "
                        "are sent. macos inputs run on macOS only"),
              1);
  }
}

TEST_F(EventsInputTest, InitializeAsksForOneToTenSecondPolling) {
  auto in = newEventsInput(options(), readers(), nullptr);
  auto conf = (*in)->Initialize(Context());
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 1s);
  EXPECT_EQ((*conf)->MaxPolling, 10s);
  EXPECT_EQ((*conf)->Streaming, StreamingContinues);
  EXPECT_EQ((*conf)->Annotations->Type, "macos_events");
  EXPECT_FALSE((*conf)->ThruputExempt);
  // No pipeline owns this input, so the test closes it, and does so twice: the second Close must
  // succeed without stopping the watchers again.
  ASSERT_TRUE(dynamic_cast<Closer*>(in->get())->Close());
  ASSERT_TRUE(dynamic_cast<Closer*>(in->get())->Close());
  EXPECT_EQ(watchers->stops, 1);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
