/*
 * Runs one watch cycle over a primary container engine and a number of rootless Podman engines: it
 * lists their containers into a sink, then follows their event streams until a deadline and
 * returns so that the caller can list again. Run opens the event streams before listing, and a
 * gate holds what events show until that engine's listing is in, so changes made during a listing
 * are not lost. Rootless listings run as parallel tasks but touch the sink only after the
 * primary's listing. The tasks report to Run over one channel, and Run decides whether containers
 * missing from the listings may be swept.
 */
#include "pipeline/input/docker/watcher/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "core/channel.h"
#include "core/httpx/response.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "core/task.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::docker::watcher {

namespace pw = ::quorvand::pipeline::watcher;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Rounds to the nearest second by adding half a second and truncating, so 59.6 s gives 60 and
// prints as "1m0s", and 3661 s prints as "1h1m1s".
std::string durationText(core::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string formatDuration(core::Duration d) {
  // A whole number of seconds takes the rounded text. Anything else is printed in milliseconds, so
  // 1500 ms stays "1500ms" and does not become "2s".
  if (d % std::chrono::seconds(1) == core::Duration::zero()) return durationText(d);
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool isCanceled(const core::Error& e) { return core::Is(e, core::ErrCanceled); }

// One fixed engine.
class single final : public Endpoints {
 public:
  explicit single(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}
  // A no-op, because Snapshot hands out the same client on each call and has no list to drop an
  // engine from.
  void MarkGone(const endpoints::Endpoint&) override {}
  endpoints::Snapshot Snapshot() override {
    endpoints::Snapshot s;
    endpoints::Endpoint e;
    e.Client = client_;
    s.Endpoints.push_back(std::move(e));
    return s;
  }

 private:
  std::shared_ptr<client::Client> client_;
};

}  // namespace

// Takes the id, type, time and status members whatever their letter case and ignores the others. A
// null member keeps its default, while a member of the wrong type rejects the whole event.
core::Result<eventLine> decodeEvent(std::string_view line) {
  // With exceptions turned off, a parse error comes back as a discarded value, which the next
  // check turns into an ordinary failure.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return core::Fail("invalid JSON");
  if (!j.is_object()) return core::Fail("an event is not a JSON object");
  eventLine e;
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    // The unsigned char parameter matters: passing a negative char to tolower is undefined, and a
    // key may hold bytes above 127.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (key == "id" || key == "type" || key == "status") {
      if (v.is_null()) continue;
      if (!v.is_string()) return core::Fail(fmt::format("the member {} is not a string", k));
      if (key == "id") e.id = v.get<std::string>();
      if (key == "type") e.type = v.get<std::string>();
    } else if (key == "time") {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) return core::Fail(fmt::format("the member {} is not an integer", k));
      // An unsigned value above INT64_MAX is clamped to it. A plain cast would make it negative,
      // and the event would then look older than the stream.
      e.time = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                      : v.get<int64_t>();
    }
  }
  return e;
}

namespace {

// Read state of one stream.
struct streamState {
  client::Time opened;
  std::shared_ptr<admission> adm;
  eventGate* gate = nullptr;
  // Unparsable lines since the last line that parsed. At 16 the stream is given up.
  int badInRow = 0;
  // Empty until the first warning, so the first bad line is logged at once.
  std::optional<core::SteadyTime> lastWarning;
  // Unparsable lines not yet covered by a warning. Unlike badInRow, a good line does not reset it.
  int badSinceWarning = 0;
};

bool notFound(const core::Error& e) {
  const auto* re = core::As<core::httpx::ResponseError>(e);
  return re != nullptr && re->StatusCode == 404;
}

}  // namespace

// Matched with core::Is. stream() turns it into success, since an engine may close its stream at
// any time.
const core::Error ErrEndOfStream = core::Error::Sentinel("end of the events stream");
const core::Error ErrEventTooLong = core::Error::Sentinel("an event longer than the bound");

// Both filter sets are built once and live until the program ends, so the returned reference stays
// valid for callers.
const client::Filters& eventsFilter(bool podman) {
  static const client::Filters docker = {
      {"event",
       {"checkpoint", "create", "destroy", "die", "kill", "oom", "pause", "remove", "rename", "resize", "restart",
        "restore", "start", "stop", "unpause", "update"}},
      {"type", {"container"}},
  };
  // Podman reports a container's exit as "died" and matches the filter's
  // values exactly (4.3 does not take "die" for it), so without it an exit
  // is seen only at the next listing.
  static const client::Filters withDied = [] {
    client::Filters f = docker;
    f["event"].push_back("died");
    return f;
  }();
  return podman ? withDied : docker;
}

// A rootless endpoint counts as Podman without asking its client. For another endpoint the client
// must say so, and one that does not implement EngineTraits counts as Docker.
bool podmanEngine(const endpoints::Endpoint& ep) {
  if (ep.Rootless()) return true;
  const auto* traits = dynamic_cast<const client::EngineTraits*>(ep.Client.get());
  return traits != nullptr && traits->AnsweredAsPodman();
}

// Returns the largest event line to accept, in bytes. Zero means no bound, as readLine checks the
// limit only when it is positive.
int64_t eventLimitOf(const endpoints::Endpoint& ep, int64_t rootlessLimit) {
  if (ep.Rootless()) return rootlessLimit;
  const auto* traits = dynamic_cast<const client::EngineTraits*>(ep.Client.get());
  return traits != nullptr ? traits->EventLimit() : 0;
}

// Reads only when the buffer is used up, so unread bytes are never overwritten. A read of zero
// bytes is the end of the stream. On failure at_ and end_ stay equal, and a later call tries to
// read again.
core::Result<void> lineReader::fill() {
  if (at_ != end_) return core::Ok();
  auto n = r_.Read(buf_.data(), buf_.size());
  if (!n) return core::Fail(n.error());
  if (*n == 0) return core::Fail(ErrEndOfStream);
  at_ = 0;
  end_ = *n;
  return core::Ok();
}

// Collects one line across as many reads as it needs and returns it with its newline. If the
// stream ends in the middle of a line, the collected part is dropped and the error is returned.
core::Result<std::string> lineReader::readLine(int64_t limit) {
  std::string line;
  for (;;) {
    if (auto f = fill(); !f) return core::Fail(f.error());
    const char* from = buf_.data() + at_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - at_));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - from) + 1 : end_ - at_;
    // The check comes before the append, so a line never grows past the bound in memory. The
    // newline counts too: with a limit of 10, ten characters and a newline make 11 bytes and fail.
    // The chunk that broke the bound is not consumed.
    if (limit > 0 && static_cast<int64_t>(line.size() + take) > limit)
      return core::Fail(core::Error::Wrap(fmt::format("an event longer than {} bytes", limit), ErrEventTooLong));
    line.append(from, take);
    at_ += take;
    if (nl != nullptr) return line;
  }
}

// Discards input up to and including the next newline without storing it, so the length of the
// line does not matter. After readLine fails on the bound, this drops the rest of that line.
core::Result<void> lineReader::skipLine() {
  for (;;) {
    if (auto f = fill(); !f) return f;
    const char* from = buf_.data() + at_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - at_));
    if (nl != nullptr) {
      at_ += static_cast<size_t>(nl - from) + 1;
      return core::Ok();
    }
    at_ = end_;
  }
}

// Prefixes the id with the uid, so that equal ids of different users stay apart: uid 1000 and id
// "abc" give "rootless/1000/abc". With a uid of zero or less the bare id is the key.
std::string deletionKey(const endpoints::Endpoint& ep, const std::string& id) {
  if (ep.UID > 0) return "rootless/" + std::to_string(ep.UID) + "/" + id;
  return id;
}

// Turns an exception thrown while reading a rootless engine's answer into an error, so that one
// user's engine cannot bring down the task. For the primary engine exceptions pass through, and
// errors that fn returns are passed on unchanged in both cases.
template <typename T>
core::Result<T> untrusted(const endpoints::Endpoint& ep, const std::function<core::Result<T>()>& fn) {
  if (!ep.Rootless()) return fn();
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown failure";
  }
  return core::Fail(
      fmt::format("rootless podman of uid {} at {} answered what quorvand cannot read: {}", ep.UID, ep.Key, what));
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template core::Result<client::ContainerList> untrusted(const endpoints::Endpoint&,
                                                       const std::function<core::Result<client::ContainerList>()>&);
template core::Result<client::ContainerInfoRef> untrusted(
    const endpoints::Endpoint&, const std::function<core::Result<client::ContainerInfoRef>()>&);

// Prefers the variant that takes a context. With a client that lacks it, cancelling ctx does not
// interrupt the listing, and a stop has to wait for the call to return.
core::Result<client::ContainerList> listContainers(const core::Context& ctx, client::Client& c) {
  if (auto* l = dynamic_cast<client::ContextLister*>(&c)) return l->GetContainersContext(ctx);
  return c.GetContainers();
}

core::Result<client::ContainerInfoRef> inspectContainer(const core::Context& ctx, client::Client& c,
                                                        const std::string& id) {
  if (auto* in = dynamic_cast<client::ContextInspector*>(&c)) return in->GetContainerContext(ctx, id);
  return c.GetContainer(id);
}

// Builds the final state from the last known object when that is a container. A null or foreign
// previous object fails the cast and gives a null object, still with the flag set.
pw::FinalObject::FinalState removal::Final(std::shared_ptr<const pw::Object> previous) const {
  if (const auto* info = dynamic_cast<const client::ContainerInfo*>(previous.get()))
    return {std::shared_ptr<const pw::Object>(info->Removed()), true};
  return {nullptr, true};
}

// ---- the cycle's shared state ------------------------------------------------

struct report {
  enum Kind { listed, ended, changed } kind;
  size_t i = 0;
  std::optional<core::Error> err;
  int upserted = 0;
};

struct Source::cycle {
  // Room for all reports of a cycle, so TrySend never finds the channel full: two per rootless
  // engine, one for the primary's end and one for a change. With n = 3 that is 6 at most, and the
  // capacity is 7.
  explicit cycle(size_t n) : reports(2 * n + 1) {}
  endpoints::Snapshot snap;
  std::vector<std::shared_ptr<admission>> adms;  // per endpoint, null for the primary
  core::Channel<report> reports;
  // Closed by Run once the primary's listing is in the sink. Rootless tasks wait for it before
  // they write to the sink from their listing.
  core::Signal primaryIn;
  // Set before primaryIn closes.
  core::SteadyTime deadline{};

  // The cycle's task group: safe to add to from any task of the cycle.
  void start(const core::Context& parent, std::function<void(const core::Context&)> fn) {
    std::lock_guard lock(mu);
    tasks.emplace_back().Start(parent, std::move(fn));
  }
  // Cancels and joins every task, also those started while stopping.
  void stopAll() {
    // Goes by index and reads the size again on each round, so tasks added during the stop are
    // reached too.
    for (size_t i = 0;; ++i) {
      core::Task* t;
      {
        std::lock_guard lock(mu);
        if (i >= tasks.size()) return;
        // The pointer stays valid after the lock is released because a deque does not move its
        // elements when one is added at the end.
        t = &tasks[i];
      }
      // Called without the lock. A task that is being joined may itself be calling start, and
      // holding mu here would deadlock the two.
      t->Stop();
    }
  }

  std::mutex mu;  // guards tasks
  std::deque<core::Task> tasks;
};

// The link between one engine's stream task and the code that lists that engine. Both hold it by
// shared pointer. The stream feeds the gate, closes opened and leaves its result in done.
class Source::follower {
 public:
  follower(int gateSize) : gate(gateSize), done(1) {}

  // Returns when the stream is open, when ctx ends or when the wait runs out, and the listing goes
  // ahead in each case. Only the time-out is logged.
  void awaitOpen(const core::Context& ctx, const endpoints::Endpoint& ep, core::Duration wait) {
    if (core::WaitAny({opened}, ctx, wait) != core::kWaitTimedOut) return;
    if (ep.Rootless())
      logger().Debug().Printf(
          "the events stream of rootless podman of uid {} at {} did not open within {}, listing without it", ep.UID,
          ep.Key, formatDuration(wait));
    else
      logger().Debug().Printf("the events stream did not open within {}, listing without it", formatDuration(wait));
  }

  // Waits for the stream to end and cancels it at the deadline. To be called once per follower,
  // because done receives a single result and a second call would wait for another.
  core::Result<void> until(const core::Context& ctx, core::SteadyTime deadline) {
    core::Clock& clock = ctx.GetClock();
    core::Context s = streamCtx;
    uint64_t timer = clock.Schedule(deadline, [s]() mutable { s.Cancel(); });
    // Needs no context of its own: streamCtx derives from the cycle's context, so a stop of the
    // cycle also ends the stream and delivers a result.
    std::optional<core::Result<void>> r = done.Receive();
    clock.Unschedule(timer);
    if (!r) return core::Ok();
    // A cancelled stream under a live ctx means that the deadline, or stop(), ended it. That is
    // the normal end of a cycle and not an error.
    if (!*r && isCanceled(r->error()) && !ctx.Done()) return core::Ok();
    return *r;
  }

  void stop() { streamCtx.Cancel(); }

  // Holds observations made before the engine's listing is applied.
  eventGate gate;
  core::Signal opened;
  // Capacity one, so the stream task can leave its result and finish before anyone waits for it.
  core::Channel<core::Result<void>> done;
  core::Context streamCtx;
};

// ---- construction -------------------------------------------------------------

Source::Source(std::shared_ptr<Endpoints> engines, Vet v, core::Duration iv)
    : endpoints(std::move(engines)), vet(std::move(v)), interval(iv), listingTimeout(iv) {}

core::Result<std::shared_ptr<Source>> NewSource(std::shared_ptr<client::Client> c, core::Duration interval) {
  if (!c) return core::Fail("docker source: client is required");
  return NewMultiSource(std::make_shared<single>(std::move(c)), nullptr, interval);
}

core::Result<std::shared_ptr<Source>> NewMultiSource(std::shared_ptr<Endpoints> engines, Vet vet,
                                                     core::Duration interval,
                                                     const std::vector<SourceOption>& options) {
  if (!engines) return core::Fail("docker source: endpoints are required");
  if (interval <= core::Duration::zero()) return core::Fail("docker source: interval must be positive");
  // Without a vet each rootless container is refused, so a caller has to decide explicitly which
  // ones to accept. The primary's containers are not vetted at all.
  if (!vet)
    vet = [](const endpoints::Endpoint& ep, const client::ContainerInfo&) -> core::Result<void> {
      return core::Fail(fmt::format("nothing vets the containers of rootless podman of uid {}", ep.UID));
    };
  auto s = std::make_shared<Source>(std::move(engines), std::move(vet), interval);
  for (const auto& o : options)
    if (o) o(*s);
  return s;
}

SourceOption WithRootlessNameFilter(std::function<bool(const std::string&)> names) {
  return [names = std::move(names)](Source& s) { s.names = names; };
}

// Zero or a negative number leaves the default bound in place and does not mean unlimited.
SourceOption WithRootlessMaxContainers(int n) {
  return [n](Source& s) {
    if (n > 0) s.maxContainers = n;
  };
}

// Null when the uid has no admission, as before its first cycle or after a sweep without any
// engine of that uid.
std::shared_ptr<admission> Source::admissionOf(int uid) {
  std::lock_guard lock(admissionsMu_);
  auto it = admissions_.find(uid);
  return it == admissions_.end() ? nullptr : it->second;
}

pw::LogLimiter& Source::warned(core::Clock& clock) {
  // Made with the clock of the first cycle, so that tests drive it.
  std::call_once(warnedOnce_, [&] {
    warned_ = std::make_unique<pw::LogLimiter>(pw::LogLimiter::kPeriod, pw::LogLimiter::kCapacity, clock);
  });
  return *warned_;
}

// ---- events follower ------------------------------------------------------------

std::shared_ptr<Source::follower> Source::follow(cycle& c, const core::Context& ctx, const endpoints::Endpoint& ep,
                                                 pw::Sink& sink, std::shared_ptr<admission> adm, int gateSize) {
  auto f = std::make_shared<follower>(gateSize);
  // A context of its own lets until() and stop() end this stream while the rest of the cycle goes
  // on.
  f->streamCtx = core::WithCancel(ctx);
  // The sink is captured by reference, so it must outlive the task. This holds because Run joins
  // all tasks of the cycle before it returns. The endpoint is copied.
  c.start(f->streamCtx, [this, f, ep, &sink, adm](const core::Context& tctx) {
    core::Signal opened = f->opened;
    auto r = stream(tctx, sink, adm, f->gate, [opened]() mutable { opened.Close(); }, ep);
    opened.Close();
    f->done.TrySend(std::move(r));
  });
  return f;
}

core::Result<void> Source::stream(const core::Context& ctx, pw::Sink& sink, const std::shared_ptr<admission>& adm,
                                  eventGate& gate, const std::function<void()>& opened,
                                  const endpoints::Endpoint& ep) {
  core::Clock& clock = ctx.GetClock();
  const client::Time openedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now());
  // Starting one interval back makes the engine replay recent events, which covers the time
  // between the previous cycle's stream and this one.
  const client::Time since = openedAt - interval;
  auto resp = ep.Client->StreamEvents(ctx, since, client::kZeroTime, eventsFilter(podmanEngine(ep)));
  // Called on failure as well, so that the listing does not wait out its full time for a stream
  // that will not open.
  opened();
  if (!resp) {
    if (ctx.Done()) return core::Fail(*ctx.Err());
    if (core::Is(resp.error(), client::ErrNotSupported)) {
      logger().Debug().Printf("the docker client cannot stream events, listing again in {}",
                              formatDuration(interval));
      // Blocks until the deadline or a stop cancels the context. Returning at once would end the
      // cycle early and make the source list again without a pause.
      ctx.Wait();
      return core::Fail(*ctx.Err());
    }
    return core::Fail(core::Error::Wrap(
        fmt::format("open the events stream (since {}): {}",
                    core::text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(since)),
                    resp.error().Message()),
        resp.error()));
  }
  std::unique_ptr<core::httpx::ClientResponse> response = std::move(*resp);
  struct closer {
    core::httpx::ClientResponse* r;
    ~closer() {
      // The closer is declared after response and so is destroyed before it, which keeps this
      // pointer valid here.
      if (auto e = r->Close(); !e) logger().Debug().Printf("failed to close the events response. {}", e.error().Message());
    }
  } closeAtEnd{response.get()};
  core::httpx::Reader* body = response->BodyReader();
  if (body == nullptr) return core::Fail("read the events stream: the response has no body");
  lineReader reader(*body);
  const int64_t limit = eventLimitOf(ep, eventLimit);
  streamState state;
  state.opened = openedAt;
  state.adm = adm;
  state.gate = &gate;
  for (;;) {
    auto line = reader.readLine(limit);
    if (!line) {
      // Checked first because a cancelled context also breaks the read. Reporting the cancellation
      // lets until() tell a deadline from a real failure.
      if (ctx.Done()) return core::Fail(*ctx.Err());
      if (core::Is(line.error(), ErrEndOfStream)) {
        logger().Debug().Printf("the engine closed the events stream");
        return core::Ok();
      }
      return core::Fail(core::Error::WrapPrefix("read the events stream: ", line.error()));
    }
    // observe
    std::string_view text(*line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (logger().TraceEnabled()) logger().Trace().Printf("event {}", text);
    auto ev = decodeEvent(text);
    if (!ev) {
      ++state.badInRow;
      ++state.badSinceWarning;
      const core::SteadyTime now = clock.Steady();
      // At most one warning a minute, with the count since the last one. Bad lines at 0, 10 and 70
      // s give a warning for 1 event at 0 s and one for 2 events at 70 s.
      if (!state.lastWarning || now - *state.lastWarning >= std::chrono::seconds(60)) {
        logger().Warn().Printf("skipping {} events that failed to parse, last: {}", state.badSinceWarning,
                               ev.error().Message());
        state.lastWarning = now;
        state.badSinceWarning = 0;
      }
      if (state.badInRow >= 16)
        return core::Fail(core::Error::Wrap(
            fmt::format("the events stream is not parsable ({} unparsable lines in a row), last: {}", state.badInRow,
                        ev.error().Message()),
            ev.error()));
      continue;
    }
    state.badInRow = 0;
    // The type is checked again here in case the engine does not apply the filter. An event
    // without a type is taken as a container event.
    if (!ev->type.empty() && ev->type != "container") continue;
    if (ev->id.empty()) {
      logger().Debug().Printf("skipping a container event without an id: {}", text);
      continue;
    }
    // After a cancellation, lines still in the buffer are read off without asking the engine about
    // them.
    if (ctx.Done()) continue;
    logger().Debug().Printf("event = {}", text);
    // Asked before the inspection, so an event that the admission refuses costs no request to the
    // engine. The primary has no admission and no such bound.
    if (adm && !adm->event()) continue;
    // Event times are whole seconds, so the opening time is cut to seconds too. For a stream
    // opened at 100.7 s, an event at 99 is replayed and one at 100 counts as new.
    const bool replayed =
        ev->time < std::chrono::duration_cast<std::chrono::seconds>(openedAt.time_since_epoch()).count();
    // The event only names the container. What goes to the sink is the state at inspection, so
    // replaying an old start event for a stopped container reports it as stopped.
    auto info = untrusted<client::ContainerInfoRef>(
        ep, [&]() -> core::Result<client::ContainerInfoRef> { return inspectContainer(ctx, *ep.Client, ev->id); });
    observation o{.id = ev->id, .info = nullptr, .gone = false, .replayed = replayed};
    if (!info) {
      // Only a 404 proves that the container is gone. A time-out or a server error must not delete
      // one that may still be running.
      if (!notFound(info.error())) {
        logger().Debug().Printf("transient failure to inspect container {}, the next event or listing re-observes it. {}",
                                ev->id, info.error().Message());
        continue;
      }
      o.gone = true;
    } else {
      if (!*info) continue;
      if (ep.Rootless()) {
        if (auto v = vet(ep, **info); !v) {
          logger().Debug().Printf("skipping an event: {}", v.error().Message());
          continue;
        }
      }
      o.info = *info;
    }
    // While the listing is not in, the gate can keep the observation, and its release hands it to
    // applyEvent later. Applying it now could let the older listing overwrite it.
    if (gate.hold(o)) continue;
    applyEvent(sink, adm.get(), o.id, o.info, o.gone, o.replayed, ep);
  }
}

// Shared by the live stream and the gate's release, so held and live observations follow the same
// rules. The name filter and the admission apply to rootless engines only.
void Source::applyEvent(pw::Sink& sink, admission* adm, const std::string& id, const client::ContainerInfoRef& info,
                        bool gone, bool replayed, const endpoints::Endpoint& ep) {
  if (gone) {
    if (replayed)
      logger().Trace().Printf("container {} from before the stream opened is gone (inspect 404)", id);
    else
      logger().Debug().Printf("container {} is gone (inspect 404)", id);
    sink.DeleteFinal(std::make_shared<removal>(deletionKey(ep, id)));
    if (adm) adm->release(id);
    return;
  }
  if (!info) return;
  if (!ep.Rootless()) {
    sink.Upsert(info);
    return;
  }
  if (names && !names(info->Name)) {
    // A container renamed out of the filter is deleted only if it was admitted before. One that
    // was never held has nothing in the sink to remove.
    if (adm && adm->isHeld(id)) {
      sink.Delete(deletionKey(ep, id));
      adm->release(id);
    }
    return;
  }
  // A container that the admission refuses is silently left out.
  if (!adm || adm->admit(id, info->IsFinished())) sink.Upsert(info);
}

// ---- the listing cycle -----------------------------------------------------------

namespace {

// Maps each listed id to its inspection time, which the gate gets to weigh held observations
// against. Null entries are skipped, and of duplicates the last one wins.
std::map<std::string, client::Time> listingMap(const client::ContainerList& l) {
  std::map<std::string, client::Time> m;
  for (const auto& c : l)
    if (c) m[c->ID] = c->InspectedAt;
  return m;
}

}  // namespace

// One rootless engine's part of a cycle: open the stream, list, wait for the primary, apply the
// listing, release the gate and follow events. Each return path sends one listed report first,
// because Run counts them to know when the enumeration is complete.
void Source::rootlessListing(cycle& c, const core::Context& ctx, size_t i, pw::Sink& sink) {
  const endpoints::Endpoint ep = c.snap.Endpoints[i];
  std::shared_ptr<admission> adm = c.adms[i];
  // The stream starts before the listing, so a container that changes in between shows up as an
  // event.
  auto f = follow(c, ctx, ep, sink, adm, rootlessGate);
  f->awaitOpen(ctx, ep, openWait);

  // The listing, with the picking step when the client can pick.
  std::vector<std::string> picked;
  std::vector<std::string> toRemove;
  // Bounds the listing, since Run cannot finish the enumeration until this engine has reported.
  core::Context lctx = core::WithTimeout(ctx, listingTimeout);
  auto listing = untrusted<client::ContainerList>(ep, [&]() -> core::Result<client::ContainerList> {
    if (auto* p = dynamic_cast<client::PickingLister*>(ep.Client.get())) {
      // The callback chooses among the listed entries by name and admission and returns the ids
      // the client should go on with. Names now filtered out are queued for removal if they were
      // held.
      return p->GetContainersPicked(lctx, [&](const std::vector<client::Listed>& entries) {
        std::vector<client::Listed> kept;
        for (const auto& e : entries) {
          if (names && !names(e.Name)) {
            if (adm->isHeld(e.ID)) toRemove.push_back(e.ID);
            continue;
          }
          kept.push_back(e);
        }
        picked = adm->pick(ep.Key, kept);
        return picked;
      });
    }
    return listContainers(lctx, *ep.Client);
  });
  lctx.Cancel();
  const core::SteadyTime listedAt = ctx.GetClock().Steady();
  std::optional<core::Error> err;
  client::ContainerList containers;
  if (listing) {
    containers = std::move(*listing);
  } else {
    err = listing.error();
    // A partial listing still yields its containers, but err stays set and goes into the report,
    // so that Run does not treat the listing as complete.
    if (const auto* part = core::As<client::PartialList>(*err); part && core::Is(*err, client::ErrPartialListing))
      containers = part->Containers;
  }
  const bool usable = !err || core::Is(*err, client::ErrPartialListing);
  // Without a usable listing nothing will release the gate, so following the stream would serve no
  // purpose.
  if (!usable) f->stop();

  // Run calls BeginEnumeration and sets the deadline before it closes this signal. Going on
  // earlier would upsert outside the enumeration and read an unset deadline.
  if (core::WaitAny({c.primaryIn}, ctx) != 0) {
    c.reports.TrySend(report{report::listed, i, ctx.Err(), 0});
    return;
  }

  int dropped = 0;
  std::optional<core::Error> lastVet;
  std::vector<client::ContainerInfoRef> kept;
  for (const auto& ci : containers) {
    if (!ci) continue;
    if (auto v = vet(ep, *ci); !v) {
      ++dropped;
      lastVet = v.error();
      continue;
    }
    // Repeated after the picking step, since a client that cannot pick never ran it and a
    // container may have been renamed in between.
    if (names && !names(ci->Name)) {
      if (adm->isHeld(ci->ID)) toRemove.push_back(ci->ID);
      continue;
    }
    kept.push_back(ci);
  }
  if (dropped > 0)
    logger().Warn().Printf("dropped {} of the containers rootless podman of uid {} at {} listed: {}", dropped, ep.UID,
                           ep.Key, lastVet->Message());
  // Sort key: running before finished, held before new, then by id. With running new "b", running
  // held "c" and finished held "a", the order is c, b, a, so running containers are offered to the
  // admission first and the outcome does not depend on listing order.
  std::vector<std::tuple<bool, bool, client::ContainerInfoRef>> order;
  for (auto& ci : kept) order.emplace_back(ci->IsFinished(), !adm->isHeld(ci->ID), ci);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return !std::get<0>(a);
    if (std::get<1>(a) != std::get<1>(b)) return !std::get<1>(a);
    return std::get<2>(a)->ID < std::get<2>(b)->ID;
  });
  int upserted = 0;
  for (auto& [finished, notHeld, ci] : order) {
    if (!adm->admit(ci->ID, finished)) continue;
    sink.Upsert(ci);
    ++upserted;
  }
  adm->settle(ep.Key, picked);
  // Removals noted by the picking callback wait until here, because that callback can run before
  // the primary's listing is in.
  for (const auto& id : toRemove) {
    sink.Delete(deletionKey(ep, id));
    adm->release(id);
  }
  // Released after the upserts, so that held observations are applied on top of the listing and
  // not beneath it.
  if (usable) {
    const int64_t skipped =
        f->gate.release(listingMap(containers), [this, &sink, adm, ep](const std::string& id,
                                                                       const client::ContainerInfoRef& info, bool gone,
                                                                       bool replayed) {
          applyEvent(sink, adm.get(), id, info, gone, replayed, ep);
        });
    if (skipped > 0)
      logger().Warn().Printf(
          "skipped {} events of rootless podman of uid {} at {} while its listing was not in, past the {} containers "
          "held until then: the next listing reconciles the containers still there, and the logs of those already "
          "removed are not read",
          skipped, ep.UID, ep.Key, rootlessGate);
  }
  // Sent after the upserts and the gate's release, because the last listed report makes Run end
  // the enumeration.
  c.reports.TrySend(report{report::listed, i, err, upserted});
  if (!usable) return;
  // Takes the later of two ends. With an interval of 60 s, a primary listed at 2 s and this engine
  // at 5 s, the stream may run until 65 s, though Run's return can stop it sooner.
  const core::SteadyTime end = std::max(c.deadline, core::SteadyAfter(listedAt, interval));
  auto r = f->until(ctx, end);
  c.reports.TrySend(report{report::ended, i, r ? std::nullopt : std::optional<core::Error>(r.error()), 0});
}

// Tells whether this engine's result allows a sweep. Success and a vanished engine do. Another
// failure, a partial listing included, blocks the sweep until it has lasted for the grace period,
// so a short outage does not remove the user's containers.
bool Source::rootlessListed(const endpoints::Endpoint& ep, const std::optional<core::Error>& err, core::Clock& clock) {
  if (!err) {
    failingSince_.erase(ep.Key);
    return true;
  }
  if (endpoints::IsGone(*err)) {
    logger().Debug().Printf("rootless podman of uid {} at {} is gone: {}", ep.UID, ep.Key, err->Message());
    failingSince_.erase(ep.Key);
    endpoints->MarkGone(ep);
    return true;
  }
  const core::SteadyTime now = clock.Steady();
  // emplace keeps an existing entry, so the time stays that of the first failure in the row. On
  // that first failure the failing time is zero.
  auto [it, fresh] = failingSince_.emplace(ep.Key, now);
  const core::Duration failing = now - it->second;
  if (failing < grace) {
    logger().Debug().Printf("rootless podman of uid {} at {} failed to list, not sweeping: {}", ep.UID, ep.Key,
                            err->Message());
    return false;
  }
  if (warned(clock).Allow(ep.Key))
    logger().Warn().Printf("rootless podman of uid {} at {} has failed to list for {}, sweeping without it: {}",
                           ep.UID, ep.Key, durationText(failing), err->Message());
  return true;
}

void Source::endEnumeration(cycle& c, pw::Sink& sink, bool sweeping) {
  (void)c;
  // Without a sweep EndEnumeration is not called, and the admissions keep their state as well.
  if (sweeping) {
    sink.EndEnumeration();
    std::set<std::string> keys;
    std::set<int> windowed;
    for (const auto& ep : c.snap.Endpoints)
      if (ep.Rootless()) {
        keys.insert(ep.Key);
        windowed.insert(ep.UID);
      }
    std::lock_guard lock(admissionsMu_);
    for (auto it = admissions_.begin(); it != admissions_.end();) {
      if (windowed.contains(it->first)) {
        it->second->swept(keys);
        ++it;
      } else {
        // No engine of this uid is left in the snapshot, so its admission is dropped. Tasks that
        // still use it hold their own shared pointer.
        it = admissions_.erase(it);
      }
    }
  }
}

// Runs a single cycle. Success means that the caller should list again, after the deadline, a
// closed primary stream or a change of engines. An error means that the primary failed or that ctx
// ended.
core::Result<void> Source::Run(const core::Context& ctx, pw::Sink& sink) {
  core::Clock& clock = ctx.GetClock();
  pw::LogLimiter& limiter = warned(clock);
  endpoints::Snapshot snap = endpoints->Snapshot();
  const size_t n = snap.Endpoints.size();
  // The rest of the cycle relies on index 0 being the primary with a client, and on the rootless
  // engines starting at 1.
  if (n == 0 || snap.Endpoints[0].Rootless() || !snap.Endpoints[0].Client)
    return core::Fail("docker source: the endpoints hold no primary engine");

  std::set<std::string> present;
  for (const auto& ep : snap.Endpoints) present.insert(ep.Key);
  // Forgets engines that have left the snapshot, so one that comes back starts a new grace period.
  std::erase_if(failingSince_, [&](const auto& e) { return !present.contains(e.first); });

  cycle c(n);
  c.snap = snap;
  c.adms.resize(n);
  {
    std::set<int> windowed;
    std::lock_guard lock(admissionsMu_);
    for (size_t i = 1; i < n; ++i) {
      const auto& ep = snap.Endpoints[i];
      auto& a = admissions_[ep.UID];
      if (!a) a = std::make_shared<admission>(ep.UID, maxContainers, eventBurst, eventRate, limiter, clock);
      // Endpoints of the same uid share one admission, so its window must begin once per cycle and
      // not once per endpoint.
      if (windowed.insert(ep.UID).second) a->beginWindow();
      c.adms[i] = a;
    }
  }

  core::Context cctx = core::WithCancel(ctx);
  // Declared after cctx and c and therefore destroyed before them. Tasks refer to c, so they must
  // be joined on every return path while it still exists. Cancelling first lets them all wind down
  // together.
  struct stopper {
    core::Context& ctx;
    cycle& c;
    ~stopper() {
      ctx.Cancel();
      c.stopAll();
    }
  } stopAtEnd{cctx, c};

  auto primary = follow(c, cctx, snap.Endpoints[0], sink, nullptr, 0);
  // These tasks list in parallel with the primary, so a slow engine does not delay the others.
  for (size_t i = 1; i < n; ++i)
    c.start(cctx, [this, &c, i, &sink](const core::Context& tctx) { rootlessListing(c, tctx, i, sink); });
  c.start(cctx, [&c, changed = snap.Changed](const core::Context& tctx) {
      if (core::WaitAny({changed}, tctx) == 0) c.reports.TrySend(report{report::changed, 0, std::nullopt, 0});
    });

  primary->awaitOpen(cctx, snap.Endpoints[0], openWait);
  // Under the cycle's context, so that a stop does not wait for an engine
  // that holds the listing until the client's time-out.
  auto listing = listContainers(cctx, *snap.Endpoints[0].Client);
  client::ContainerList containers;
  std::optional<core::Error> gaps;
  if (listing) {
    containers = std::move(*listing);
  } else {
    // A full failure returns before BeginEnumeration, so the sink keeps what it has. A partial
    // listing is used, but its gaps rule out a sweep.
    if (!core::Is(listing.error(), client::ErrPartialListing))
      return core::Fail(core::Error::WrapPrefix("list containers: ", listing.error()));
    gaps = listing.error();
    if (const auto* part = core::As<client::PartialList>(listing.error())) containers = part->Containers;
  }
  // Must be set before primaryIn closes and before the task that follows the primary starts, as
  // both sides read it without a lock.
  c.deadline = core::SteadyAfter(clock.Steady(), interval);
  sink.BeginEnumeration();
  int count = 0;
  for (const auto& ci : containers) {
    if (!ci) continue;
    sink.Upsert(ci);
    ++count;
  }
  const endpoints::Endpoint primaryEp = snap.Endpoints[0];
  primary->gate.release(listingMap(containers),
                        [this, &sink, primaryEp](const std::string& id, const client::ContainerInfoRef& info,
                                                 bool gone, bool replayed) {
                          applyEvent(sink, nullptr, id, info, gone, replayed, primaryEp);
                        });
  c.primaryIn.Close();
  if (gaps)
    logger().Warn().Printf("listed {} containers with gaps, not sweeping. {}", containers.size(), gaps->Message());
  c.start(cctx, [&c, primary](const core::Context& tctx) {
    auto r = primary->until(tctx, c.deadline);
    c.reports.TrySend(report{report::ended, 0, r ? std::nullopt : std::optional<core::Error>(r.error()), 0});
  });

  // Rootless listings still to be reported. The enumeration ends when this reaches zero, which is
  // at once when the primary is the only engine.
  size_t pending = n - 1;
  bool sweeping = !gaps;
  auto finish = [&] {
    endEnumeration(c, sink, sweeping);
    logger().Debug().Printf("listed {} containers of {} engines (sweeping: {}), streaming events for {}", count, n,
                            sweeping, formatDuration(interval));
  };
  if (pending == 0) finish();

  // A rootless stream that fails does not end the cycle. The engine is marked gone if the error
  // says so, and its containers wait for the next listing.
  auto onRootlessEnded = [&](const report& r) {
    if (!r.err || cctx.Done()) return;
    const auto& ep = snap.Endpoints[r.i];
    if (endpoints::IsGone(*r.err)) endpoints->MarkGone(ep);
    logger().Debug().Printf("events of rootless podman of uid {} at {} stopped, the next listing reconciles them: {}",
                            ep.UID, ep.Key, r.err->Message());
  };
  auto onListed = [&](const report& r) {
    count += r.upserted;
    --pending;
    // One engine that blocks the sweep blocks it for the whole cycle, because the enumeration
    // covers all engines together.
    if (!rootlessListed(snap.Endpoints[r.i], r.err, clock)) sweeping = false;
    if (pending == 0) finish();
  };
  // Completes an enumeration that has begun before the cycle ends. Change reports and the
  // primary's end are dropped here, since the cycle is already on its way out.
  auto finishListings = [&]() -> core::Result<void> {
    while (pending > 0) {
      auto r = c.reports.Receive(cctx);
      if (!r) return core::Fail(cctx.Err().value_or(core::ErrCanceled));
      if (r->kind == report::listed) onListed(*r);
      else if (r->kind == report::ended && r->i != 0) onRootlessEnded(*r);
    }
    return core::Ok();
  };

  for (;;) {
    auto r = c.reports.Receive(cctx);
    // An empty result means that the context ended while waiting.
    if (!r) return core::Fail(cctx.Err().value_or(core::ErrCanceled));
    switch (r->kind) {
      case report::changed:
        logger().Debug().Printf("the engines changed, listing again");
        if (pending > 0) return finishListings();
        return core::Ok();
      case report::ended:
        // The primary's stream sets the length of the cycle. Outstanding listings are completed
        // first, and only then is the stream's error, if there is one, returned.
        if (r->i == 0) {
          if (pending > 0)
            if (auto e = finishListings(); !e) return e;
          if (r->err) return core::Fail(*r->err);
          return core::Ok();
        }
        onRootlessEnded(*r);
        break;
      case report::listed:
        onListed(*r);
        break;
    }
  }
}

}  // namespace quorvand::pipeline::input::docker::watcher
