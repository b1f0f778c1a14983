/*
 * Turns pods of one node into Prometheus scrape units and scrapes a target's literal endpoints
 * while no such pod runs. Plan filters a pod against every target and returns units whose Build
 * closure later calls build, which yields either a real scrape or a marker that only counts. Both
 * raise the target's present counter, and closing their handler lowers it again. The tasks begun
 * by Start poll that counter to decide when the fallback scrape runs, so the counter is the only
 * link between the watcher's side and the fallback side.
 */
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/discovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/generator/generator.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/static_watcher.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {

using client::kubeLogger;
namespace pw = pipeline::watcher;

namespace {

constexpr auto kCheckEvery = std::chrono::seconds(10);
constexpr auto kMinGrace = std::chrono::seconds(60);

// One live container is enough to keep a pod. Null container entries count as terminated, and a
// pod with no containers at all is stopped too, because all_of is true for an empty range.
bool stopped(const client::PodInfo& pod) {
  if (pod.Deleted || pod.Phase != "Running") return true;
  return std::all_of(pod.Containers.begin(), pod.Containers.end(),
                     [](const auto& e) { return !e.second || e.second->State == "Terminated"; });
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// Fallback URLs may carry credentials, so log lines print this list and not t.Fallback itself.
std::string fallbackList(const Target& t) {
  std::vector<std::string> shown;
  for (const auto& u : t.Fallback) shown.push_back(prometheus::WithoutCredentials(u));
  return join(shown, ", ");
}

std::string selectorList(const Target& t) {
  std::vector<std::string> shown;
  for (const auto& s : t.Selectors) shown.push_back(core::text::Quote(s.String()));
  return join(shown, " or ");
}

}  // namespace

Factory::Factory(Config config, core::metrics::Gauge* rate) : config_(std::move(config)), mRate_(rate) {
  for (const auto& t : config_.Targets) {
    // Each state is shared because handlers and fallback tasks keep their own reference to it. The
    // order follows config_.Targets, which is what the index given to present() relies on.
    auto st = std::make_shared<state>();
    st->target = t;
    targets_.push_back(std::move(st));
  }
}

Factory::~Factory() { (void)Close(); }

core::Result<std::vector<pw::Unit>> Factory::Plan(std::shared_ptr<const pw::Object> object) {
  auto pod = std::dynamic_pointer_cast<const client::PodInfo>(object);
  if (!pod) return core::Fail("invalid type for prometheus discovery factory");
  std::vector<pw::Unit> units;
  // A pod that is not eligible gives an empty list, not an error; only an object of the wrong
  // type, or null, fails.
  if (pod->NodeName != config_.NodeName || stopped(*pod) || pod->IP.empty()) return units;
  const bool claimed = Claimed(*pod);
  std::vector<std::string> ids;
  for (const auto& [id, c] : pod->Containers)
    if (c) ids.push_back(c->ID);
  // Sorted so that the joined text, and with it the fingerprint, does not depend on the iteration
  // order of the container map.
  std::sort(ids.begin(), ids.end());
  const std::string containers = join(ids, " ");

  for (const auto& st : targets_) {
    const Target& t = st->target;
    if (!t.matches(*pod)) continue;
    // This pod gets no unit, not even a marker, so it does not count as present and cannot hold
    // back the fallback.
    if (t.PortDeclared && !t.DeclaresPort(*pod)) {
      kubeLogger().Debug().Printf("[input.prometheus::{}] pod {}/{} declares no port {}; not scraped", t.Name,
                                  pod->Namespace, pod->Name, t.DeclaredPort());
      continue;
    }
    // A result of 0 or less leaves urls empty, yet the unit is still planned: build then logs a
    // warning and returns a marker.
    const int64_t port = t.portFor(*pod);
    std::vector<std::string> urls;
    if (port > 0) urls = TargetURLs(*pod, port, t.Scheme, t.Path, config_.HostNetwork);
    pw::Fingerprint fp;
    pod->WriteFingerprint(fp);
    // Whatever build takes from outside the target settings belongs in here, so that a change of
    // address, claim or URLs yields a different fingerprint.
    fp.String("ip", pod->IP)
        .String("containers", containers)
        .String("node", pod->NodeName)
        .Bool("host_network", pod->HostNetwork)
        .Bool("claimed", claimed)
        .String("urls", join(urls, " "));
    pw::Unit u;
    u.Key = t.Name;
    u.Fingerprint = fp.Sum();
    u.Ephemeral = true;
    // Build runs later than Plan, so the values are captured by copy and match those in the
    // fingerprint. The factory is captured as a bare pointer and must still be alive when Build is
    // called.
    u.Build = [this, st, pod, claimed, port, urls]() { return build(st, *pod, claimed, port, urls); };
    units.push_back(std::move(u));
  }
  return units;
}

// Counts the pod as present without scraping it. The count is given back when the handler closes;
// the once_flag sits behind a shared pointer because it cannot be copied, so copies of the closure
// share one flag and decrement once.
std::shared_ptr<pw::Handler> Factory::marker(const std::shared_ptr<state>& st, const client::PodInfo& pod) {
  st->present.fetch_add(1);
  return pw::HandlerFrom(fmt::format("prometheus::{}({}/{}) present", st->target.Name, pod.Namespace, pod.Name), {},
                         [st, once = std::make_shared<std::once_flag>()] {
                           std::call_once(*once, [&] { st->present.fetch_sub(1); });
                         });
}

core::Result<std::shared_ptr<pw::Handler>> Factory::build(const std::shared_ptr<state>& st, const client::PodInfo& pod,
                                                          bool claimed, int64_t port, std::vector<std::string> urls) {
  const Target& t = st->target;
  if (claimed) {
    kubeLogger().Debug().Printf("[input.prometheus::{}] pod {}/{} is scraped as its own annotations say", t.Name,
                                pod.Namespace, pod.Name);
    return marker(st, pod);
  }
  if (port <= 0) {
    kubeLogger().Warn().Printf(
        "[input.prometheus::{}] pod {}/{} declares no container port named {}, and the section sets no port number; "
        "not scraped",
        t.Name, pod.Namespace, pod.Name, core::text::Quote(t.PortName));
    return marker(st, pod);
  }
  prometheus::StaticWatcherConfig c = t.Scrape;
  // Set before the Rename below, which hands the same name to the pipeline builder.
  c.Name = fmt::format("prometheus::{}({}/{})", t.Name, pod.Namespace, pod.Name);
  c.Disc.Endpoints = urls;
  c.Annotations.Host = pod.NodeName;
  // A source set in the section wins; otherwise product "disctest" and pod ID "pod-uid" give
  // "/disctest/pod-uid". The host, in contrast, is replaced by the pod's node every time.
  if (c.Annotations.Source.empty()) c.Annotations.Source = "/" + config_.Product + "/" + pod.ID;
  // A fresh object is filled so the shared BaseFields stay untouched. Later writes win: base
  // fields first, then the pod's fields, then a new seed for this scrape.
  auto fields = std::make_shared<pipeline::EventFields>();
  if (config_.BaseFields) fields->V = config_.BaseFields->V;
  if (pod.Metadata.Fields)
    for (const auto& [k, v] : pod.Metadata.Fields->V) fields->V.insert_or_assign(k, v);
  fields->V.insert_or_assign("seed", core::generator::NextID64Text());
  c.Fields = std::move(fields);
  c.ReportUnreachable = true;
  c.RefuseRedirect = true;
  c.Builder = c.Builder.Rename(c.Name);
  auto w = prometheus::NewStaticWatcher(std::move(c));
  if (!w) {
    return core::Fail(core::Error::Wrap(
        fmt::format("[input.prometheus::{}] pod {}/{}: {}", t.Name, pod.Namespace, pod.Name, w.error().Message()),
        w.error()));
  }
  kubeLogger().Debug().Printf("[input.prometheus::{}] scraping pod {}/{} at {}", t.Name, pod.Namespace, pod.Name,
                              join(urls, ", "));
  // Counted only once the watcher exists, so a failed build leaves both the gauge and the present
  // counter unchanged.
  mRate_->Increment();
  st->present.fetch_add(1);
  auto* rate = mRate_;
  return pw::HandlerFrom(fmt::format("prometheus::{}({}/{})", t.Name, pod.Namespace, pod.Name), {*w},
                         [st, rate, once = std::make_shared<std::once_flag>()] {
                           std::call_once(*once, [&] {
                             rate->Decrement();
                             st->present.fetch_sub(1);
                           });
                         });
}

void Factory::Start() {
  std::lock_guard lock(tasksMu_);
  for (const auto& st : targets_) {
    if (st->target.Fallback.empty()) continue;
    core::Task task;
    task.Start(core::Background(), [this, st](const core::Context& ctx) { fallbackLoop(ctx, st); });
    tasks_.push_back(std::move(task));
  }
}

core::Result<void> Factory::Close() {
  std::vector<core::Task> tasks;
  {
    // The list is swapped out under the lock and the tasks are stopped outside it, so the mutex is
    // not held during the wait. A repeated Close, such as the destructor's, finds an empty list.
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Stop();
  return {};
}

// Needs at least one fallback URL because of front(); Start ensures this by skipping targets
// without any. Unlike a pod scrape, it keeps a host configured in the section.
core::Result<std::shared_ptr<pipeline::Pipeline>> Factory::startFallback(const Target& t) {
  prometheus::StaticWatcherConfig c = t.Scrape;
  c.Name = "prometheus::" + t.Name;
  c.Disc.Endpoints = t.Fallback;
  if (c.Annotations.Host.empty()) c.Annotations.Host = config_.NodeName;
  if (c.Annotations.Source.empty()) c.Annotations.Source = prometheus::WithoutCredentials(t.Fallback.front());
  auto fields = std::make_shared<pipeline::EventFields>();
  if (config_.BaseFields) fields->V = config_.BaseFields->V;
  fields->V.insert_or_assign("seed", core::generator::NextID64Text());
  c.Fields = std::move(fields);
  c.ReportUnreachable = false;
  return prometheus::NewStaticWatcher(std::move(c));
}

void Factory::fallbackLoop(const core::Context& ctx, const std::shared_ptr<state>& st) {
  const Target& t = st->target;
  core::Clock& clock = *config_.Clock;
  // Two scrape intervals, but at least a minute: an interval of 30 s gives 60 s, 45 s gives 90 s,
  // and 10 s is raised to 60 s.
  const core::Duration grace = std::max<core::Duration>(2 * t.Scrape.Interval, kMinGrace);
  // Starting from now makes the fallback wait a full grace period after Start, which gives the
  // watcher time to report pods already running.
  core::SteadyTime lastSeen = clock.Steady();
  std::shared_ptr<pipeline::Pipeline> running;
  auto stop = [&] {
    if (auto r = running->Close(); !r)
      kubeLogger().Warn().Printf("[input.prometheus::{}] failed to stop the fallback scrape. {}", t.Name,
                                 r.error().Message());
    running.reset();
  };
  core::SteadyTime next = clock.Steady();
  while (true) {
    const core::SteadyTime now = clock.Steady();
    if (st->present.load() > 0) {
      lastSeen = now;
      if (running) {
        stop();
        kubeLogger().Info().Printf("[input.prometheus::{}] a matching pod runs on this node; stopped scraping {}",
                                   t.Name, fallbackList(t));
      }
    } else if (!running && now - lastSeen >= grace) {
      // On failure running stays empty and lastSeen is unchanged, so the next check tries again.
      auto w = startFallback(t);
      if (!w) {
        kubeLogger().Warn().Printf("[input.prometheus::{}] failed to start the fallback scrape. {}", t.Name,
                                   w.error().Message());
      } else {
        running = *w;
        kubeLogger().Info().Printf("[input.prometheus::{}] no pod in {} matching {} runs on this node; scraping {}",
                                   t.Name, t.Namespace, selectorList(t), fallbackList(t));
      }
    }
    if (config_.OnCheck) config_.OnCheck(t.Name);
    // The deadline advances from the previous deadline, not from the current time, so the work
    // done in a check does not shift the schedule.
    next += kCheckEvery;
    if (!clock.SleepUntil(next, ctx)) break;
  }
  // The loop owns the fallback pipeline, so it is closed here before the task ends and Close
  // returns.
  if (running) stop();
}

core::Result<std::shared_ptr<Factory>> NewFactory(Config config) {
  std::vector<core::Error> problems;
  for (const auto& t : config.Targets)
    if (auto v = t.Validate(); !v) problems.push_back(v.error());
  if (!problems.empty()) return core::Fail(problems.size() == 1 ? problems[0] : core::Error::Join(problems));
  // Reads config.Product, so it has to come before config is moved into the factory.
  auto* rate = core::metrics::GetGauge(
      config.Product + "_handlers(name=prometheus_discovery)",
      "Number of currently active scrapes of pods found by an [input.prometheus] section's podSelector. Each "
      "matching pod on the node contributes one to this gauge for as long as its scrape runs.");
  return std::make_shared<Factory>(std::move(config), rate);
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
