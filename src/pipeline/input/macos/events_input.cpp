/*
 * Turns queued host events into pipeline events, one for each call of Next. Initialize compares
 * the current boot with the saved one, posts a boot event to the hub if it is new, and then starts
 * the watchers that post there too. The boot event thus leaves through Next like the others,
 * carrying a callback that saves the boot once the event is acknowledged. The sleep check has no
 * task of its own: it runs inside Next when its interval has passed.
 */
#include "pipeline/input/macos/events_input.h"

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/batch_input.h"

namespace quorvand::pipeline::input::macos {
namespace {

using namespace std::chrono_literals;

// Renaming this key makes the saved boot unknown, so the current boot would be reported once more.
constexpr std::string_view kLastBootKey = "macos.last_boot";
constexpr std::string_view kBootAckPrefix = "macos_events:boot:";
constexpr core::Duration kSleepEvery = 5s;

// The saved boot: {"session": ..., "boot_time": unix seconds}.
struct lastBoot {
  // Empty when nothing usable was saved. It then matches no current session, because checkBoot
  // returns early when that one is empty.
  std::string session;
  // Zero means no known time; checkBoot then leaves out "previous_boot_time".
  int64_t bootTime = 0;
};

std::string encodeLastBoot(const lastBoot& b) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("session").String(b.session).Key("boot_time").Int(b.bootTime).EndObject();
  return out;
}

// Bytes that are not such a document give nothing (the last boot is then
// unknown); absent members stay empty.
std::optional<lastBoot> decodeLastBoot(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  lastBoot b;
  if (auto it = j->find("session"); it != j->end() && !it->is_null()) {
    // A wrong type discards the whole document, not just this member, whereas null counts as
    // absent.
    if (!it->is_string()) return std::nullopt;
    b.session = it->get<std::string>();
  }
  if (auto it = j->find("boot_time"); it != j->end() && !it->is_null()) {
    // Asked before is_number_integer, which is true for unsigned numbers as well. A value above
    // INT64_MAX would otherwise turn negative in the conversion.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      b.bootTime = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      b.bootTime = it->get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  return b;
}

pipeline::Time eventTimeOf(core::WallTime t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }

class eventsInput final : public Input, public Closer {
 public:
  eventsInput(EventsOptions o, eventsReaders readers, const core::Clock& clock)
      : o_(std::move(o)),
        fields_(o_.Fields ? o_.Fields->Clone() : std::make_shared<EventFields>()),
        launchd_(o_.Annotations),
        readers_(std::move(readers)),
        clock_(clock) {
    // Launchd events differ from the others in their type alone; the remaining annotations are the
    // same copy.
    launchd_.Type = o_.LaunchdType;
  }

  std::string Name() const override { return "macos-events"; }

  // A boot that cannot be read or watchers that cannot start are only logged, so the input still
  // serves what others post to the hub. A null reader takes the same path as an unsupported one.
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
    const core::SteadyTime now = clock_.Steady();
    auto boot = readers_.boot ? readers_.boot->read() : core::Result<bootInfo>(core::Fail(ErrUnsupported));
    if (!boot) {
      logger().Warn().Printf("macos_events: the boot cannot be read; no boot event is sent. {}",
                             boot.error().Message());
    } else {
      checkBoot(contextOf(ctx), o_.State, o_.Hub.get(), boot->session, boot->bootTime);
    }
    auto stop = readers_.watchers ? readers_.watchers->start(o_.Hub.get())
                                  : core::Result<std::function<void()>>(core::Fail(ErrUnsupported));
    if (!stop) {
      logger().Warn().Printf(
          "macos_events: the notification watchers cannot start; no pressure, power or network events are sent. {}",
          stop.error().Message());
    } else {
      stop_ = std::move(*stop);
    }
    nextSleep_ = now + kSleepEvery;
    return inputConfiguration(o_.Annotations, 1s, 10s);
  }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    const core::SteadyTime now = clock_.Steady();
    if (now >= nextSleep_) {
      // Counted from now and not from the missed due time, so a late call makes up for nothing:
      // due at 5 s but called at 12 s, it checks once and is next due at 17 s.
      nextSleep_ = now + kSleepEvery;
      if (readers_.sleep) readers_.sleep->check(sleep_, o_.Hub.get(), Instant::Now(clock_));
    }
    // Taken after the sleep check, so an event which that check posts can already leave with this
    // call.
    auto he = o_.Hub->take();
    if (!he) return core::Fail(ErrNoData);
    auto ev = std::make_unique<Event>();
    ev->Time = he->at;
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = he->launchd ? launchd_ : o_.Annotations;
    ev->Message = he->message;
    // An event without a callback gets no acknowledgement id either.
    if (he->ack) {
      ev->AckID = std::move(he->ackID);
      ev->SetAckClosure(std::move(he->ack));
    }
    return ev;
  }

  core::Result<void> Close() override {
    // Empties stop_ before calling what it held, so a second Close, or one without started
    // watchers, does nothing.
    if (stop_) std::exchange(stop_, nullptr)();
    return core::Ok();
  }

 private:
  // Must stay declared before fields_ and launchd_: members are initialized in declaration order,
  // and both read from it.
  const EventsOptions o_;
  // One object shared by the events as their base fields; what belongs to a single event goes into
  // its own EventFields.
  const std::shared_ptr<EventFields> fields_;
  EventAnnotations launchd_;
  const eventsReaders readers_;
  const core::Clock& clock_;
  std::function<void()> stop_;
  sleepTracker sleep_;
  core::SteadyTime nextSleep_{};
};

}  // namespace

void checkBoot(const core::Context& ctx, const std::shared_ptr<State>& state, HostEvents* hub,
               const std::string& session, core::WallTime bootTime) {
  if (!state || session.empty()) return;
  lastBoot saved;
  auto bytes = state->GetBytes(ctx, kLastBootKey);
  if (!bytes) {
    // An absent key is the normal first start and goes on with an empty saved boot. After any
    // other error it is unknown whether this boot was already reported, so nothing is posted.
    if (!Absent(bytes.error())) {
      logger().Warn().Printf("macos_events: the last boot cannot be read from the state; no boot event is sent. {}",
                             bytes.error().Message());
      return;
    }
  } else if (auto b = decodeLastBoot(*bytes)) {
    saved = std::move(*b);
  }
  // Only the session decides; a different boot time for the same session is not a new boot.
  if (saved.session == session) return;

  std::string previous;
  // A stored time past what an event time holds (year 2262) is no time.
  constexpr int64_t kLatest = std::chrono::duration_cast<std::chrono::seconds>(pipeline::Time::duration::max()).count();
  // The bound is 9223372036 seconds; a larger value would overflow when converted to nanoseconds.
  if (saved.bootTime > 0 && saved.bootTime <= kLatest) {
    previous = eventTime(pipeline::Time(std::chrono::seconds(saved.bootTime)));
  }
  std::string bootText = eventTime(eventTimeOf(bootTime));
  // Saved in whole seconds, rounded down, so a later "previous_boot_time" can lack the fraction
  // that this event's "boot_time" was made from.
  const lastBoot now{session, std::chrono::floor<std::chrono::seconds>(bootTime).time_since_epoch().count()};
  auto encoded = std::make_shared<const std::string>(encodeLastBoot(now));
  // Runs when the output acknowledges, which can be long after this function has returned. It
  // therefore holds the state and the encoded text by value and uses the background context
  // instead of ctx.
  auto save = [state, encoded] {
    auto r = state->SaveBytes(core::Background(), kLastBootKey, *encoded);
    if (!r) logger().Warn().Printf("macos_events: the boot cannot be saved to the state. {}", r.error().Message());
  };
  // The writer refers to local variables and so must run within this call, unlike save, which owns
  // what it needs. The id repeats for the same session: "A" gives "macos_events:boot:A".
  emitAcked(
      hub, eventTimeOf(bootTime), false,
      [&](core::jsonx::Writer& w) {
        w.BeginObject().Key("event").String("boot").Key("boot_time").String(bootText);
        if (!previous.empty()) w.Key("previous_boot_time").String(previous);
        w.EndObject();
      },
      std::move(save), std::string(kBootAckPrefix) + session);
}

core::Result<std::shared_ptr<Input>> newEventsInput(EventsOptions o, eventsReaders readers,
                                                    const core::Clock* clock) {
  // Refused here because Next uses the hub without checking it.
  if (!o.Hub) return core::Fail("macos: the events input needs its hub");
  return std::shared_ptr<Input>(
      std::make_shared<eventsInput>(std::move(o), std::move(readers), clock ? *clock : core::RealClock()));
}

core::Result<std::shared_ptr<Input>> NewEventsInput(EventsOptions o) {
  return newEventsInput(std::move(o),
                        eventsReaders{platformBootReader(), platformNotificationWatchers(), platformSleepCheck()},
                        nullptr);
}

}  // namespace quorvand::pipeline::input::macos
