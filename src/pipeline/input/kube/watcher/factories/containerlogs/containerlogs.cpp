/*
 * Turns a pod into one watch unit per container and builds the pipelines that read that
 * container's log files. Planning gathers paths, fingerprints and closures; the log pipelines are
 * set up later, when a unit's Build or BuildHanded closure runs. Containers of cri-o and
 * containerd go through planCRI to buildCRI, which calls buildOne once per output, while docker
 * containers are delegated to a separate docker factory whose unit is wrapped. Both routes end in
 * wrap, which ties a gauge to the handler's life. The closures hold the factory, and for cri-o and
 * containerd also the pod and container snapshots they were planned from.
 */
#include "pipeline/input/kube/watcher/factories/containerlogs/containerlogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "core/confined/confined.h"
#include "core/unique_fd.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/reader/config.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output/elasticsearch/ecs.h"
#include "pipeline/output/factory.h"
#include "pipeline/output_name.h"
#include "pipeline/pipes/crio_parser/crio_parser.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/template.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/read_on.h"

namespace quorvand::pipeline::input::kube::watcher::factories::containerlogs {

using client::kubeLogger;
namespace pw = pipeline::watcher;
namespace rotated = file::rotated;

namespace {

// buildOne calls the tap with this mutex held, so a tap that calls TraceStagesForTest itself would
// deadlock.
std::mutex traceMu;
std::function<void(const std::string&, std::vector<TracedStage>)> traceTap;  // guarded by traceMu

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An absolute b replaces a altogether, as path's operator/ does, so callers that mean to stay
// below a must pass a relative b.
std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

// A container counts as finished when it stopped, or when its pod is gone
// or ended and it runs no more.
bool finished(const client::PodInfo& pod, const client::ContainerInfo& c) {
  // An empty state is taken as unknown, not as stopped, and falls through to the pod's own state
  // below.
  if (!c.State.empty() && c.State != "Running" && c.State != "Waiting") return true;
  // Waiting with Started set means a run has already happened and the container is between runs;
  // Waiting without it means the run is still to come.
  if (c.State == "Waiting" && c.Started) return true;
  // Reached for a Running or empty state, and for Waiting without Started. The pod alone decides
  // then, so a container still recorded as Running counts as finished once its pod is deleted or
  // has ended.
  return pod.Deleted || pod.Phase == "Succeeded" || pod.Phase == "Failed";
}

// The file is named by the bare restart number: restart 2 in dir gives dir/2.log, and the first
// run gives dir/0.log.
std::string runFile(const std::string& dir, int restart) { return join(dir, std::to_string(restart) + ".log"); }

// The file the current unit reads: the previous run's until the new run
// has started.
int readsRestart(const client::ContainerInfo& c) {
  // With RestartCount 3 and the new run not started this gives 2, so 2.log; once Started is set it
  // gives 3. The test for a count above zero keeps a first run at 0 instead of -1.
  return (c.RestartCount > 0 && !c.Started) ? c.RestartCount - 1 : c.RestartCount;
}

// The copy of a restarted container that describes its previous run.
std::shared_ptr<const client::ContainerInfo> previousRun(const client::ContainerInfo& c) {
  // Needs c.LastRun to be set and RestartCount to be at least 1; planCRI checks both before
  // calling.
  auto p = std::make_shared<client::ContainerInfo>(c);
  p->ID = c.LastRun->ID;
  p->Path = c.LastRun->Path;
  // The struct copy still shares its Fields pointer with the current run, so a new set is filled
  // here. Writing through the shared one would put the previous run's values on the current run's
  // events. Where both have a key, the previous run's value wins.
  auto fields = std::make_shared<pipeline::EventFields>();
  if (c.Fields) fields->V = c.Fields->V;
  for (const auto& [k, v] : c.LastRun->Fields) fields->V.insert_or_assign(k, v);
  p->Fields = std::move(fields);
  p->RestartCount = c.RestartCount - 1;
  // Makes finished() true for this copy whatever the pod's phase, so buildCRI answers a missing
  // log directory with "nothing to read" instead of an error.
  p->State = "Terminated";
  p->Started = true;
  p->Pid = 0;
  p->LastRun = nullptr;
  return p;
}

// Must be owned by a shared_ptr: planning calls shared_from_this, which throws otherwise. Apart
// from the set of links already reported, the factory's own members do not change after
// construction, so closures can read them without a lock.
class factory final : public pw::Factory, public std::enable_shared_from_this<factory> {
 public:
  factory(Settings s, core::metrics::Gauge* rate, core::metrics::Counter* crio, core::metrics::Counter* containerd)
      : s_(std::move(s)), mRate_(rate), mCRIO_(crio), mContainerd_(containerd) {}

  std::string Name() const override { return std::string(kName); }

  // Fails as a whole only for an object that is not a pod. A container that cannot be planned is
  // skipped or logged, and the others still get their units.
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto pod = std::dynamic_pointer_cast<const client::PodInfo>(object);
    if (!pod) return core::Fail("invalid type");
    // Summed once and mixed into the fingerprint of each container's unit, so a change in the
    // pod's fingerprint changes all of them.
    pw::Fingerprint podFP;
    pod->WriteFingerprint(podFP);
    const std::string podSum = podFP.Sum();

    std::vector<pw::Unit> units;
    for (const auto& [id, c] : pod->Containers) {
      if (!c) continue;
      // In a deleted pod a container that never started its current run has nothing new to read.
      // If it was restarted, its previous run may still have a log, so it is kept, except for
      // docker, where planDocker plans no unit for a previous run.
      if (pod->Deleted && !c->Started && (c->RestartCount == 0 || c->Runtime == "docker")) continue;
      // The container's name becomes a folder under the pod's.
      if (!client::PathNamesPlain(*pod, "container name", c->Name)) continue;
      if (c->Runtime == "cri-o" || c->Runtime == "containerd") {
        planCRI(pod, c, podSum, units);
      } else if (c->Runtime == "docker") {
        if (auto r = planDocker(pod, c, podSum, units); !r)
          kubeLogger().Warn().Printf("failed to plan the logs of container {}. {}", c->ID, r.error().Message());
      } else {
        kubeLogger().Warn().Printf("unsupported container runtime {}, container {}", c->Runtime, c->ID);
      }
    }
    // Orders the units by container name, so the result does not depend on how the container map,
    // keyed by ID, is iterated.
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    return units;
  }

 private:
  using Built = core::Result<std::shared_ptr<pw::Handler>>;

  // The container name is used as a path component as it is; Plan has already dropped names that
  // PathNamesPlain refuses.
  std::string logDir(const client::PodInfo& pod, const client::ContainerInfo& c) const {
    return join(client::KubeletPodLogDir(s_.Root, pod), c.Name);
  }

  // Adds at most one unit, for the current run; the previous run, when known, hangs on it as
  // Before instead of being a unit of its own in the list. A container with disabled logs adds
  // nothing.
  void planCRI(const std::shared_ptr<const client::PodInfo>& pod, const std::shared_ptr<const client::ContainerInfo>& c,
               const std::string& podSum, std::vector<pw::Unit>& units) {
    const pipeline::Definition& def = pod->GetContainerConfiguration(c->Name);
    if (def.Logs.Disabled && *def.Logs.Disabled) {
      kubeLogger().Debug().Printf("disabled for {} - {}", c->ID, c->Name);
      return;
    }
    const std::string dir = logDir(*pod, *c);
    // The restart count is mixed in explicitly, so going from restart 2 to 3 gives a new sum even
    // if nothing else about the pod or container differs.
    pw::Fingerprint fp;
    fp.String("pod", podSum);
    c->WriteFingerprint(fp);
    fp.Int("restart_count", c->RestartCount);
    fp.String("logs_path", dir);
    // With legacy support buildCRI may read from a different directory, so the absence of this one
    // proves nothing. The empty string then also turns AbsentIsFinal off for both units.
    const std::string reads = s_.LegacyCrioSupport ? std::string() : dir;
    auto self = shared_from_this();

    std::shared_ptr<const pw::Unit> before;
    if (c->RestartCount > 0 && c->LastRun) {
      auto prev = previousRun(*c);
      pw::Unit p;
      p.Key = c->Name;
      p.Source = dir;
      p.Reads = runFile(dir, c->RestartCount - 1);
      p.GoneWhenAbsent = reads;
      p.AbsentIsFinal = !reads.empty();
      p.Finite = true;
      // The closure holds the adjusted copy, so buildCRI sees the lowered restart count and
      // buildOne points at the previous run's file without a special case.
      p.Build = [self, pod, prev]() -> Built { return self->buildCRI(*pod, *prev, {}); };
      p.BuildHanded = [self, pod, prev](const std::vector<pipeline::OpenLog>& handed) -> Built {
        return self->buildCRI(*pod, *prev, handed);
      };
      before = std::make_shared<const pw::Unit>(std::move(p));
    }

    pw::Unit u;
    u.Key = c->Name;
    u.Fingerprint = fp.Sum();
    u.Source = dir;
    // Follows readsRestart, not the plain count: a container at restart 3 that has not started yet
    // names 2.log here.
    u.Reads = runFile(dir, readsRestart(*c));
    u.Before = std::move(before);
    u.GoneWhenAbsent = reads;
    u.AbsentIsFinal = !reads.empty();
    u.Finite = finished(*pod, *c);
    u.Build = [self, pod, c]() -> Built { return self->buildCRI(*pod, *c, {}); };
    u.BuildHanded = [self, pod, c](const std::vector<pipeline::OpenLog>& handed) -> Built {
      return self->buildCRI(*pod, *c, handed);
    };
    // Left unset with legacy support, where the file may lie elsewhere. The path is copied into
    // the closure because u is moved away on the next line.
    if (!s_.LegacyCrioSupport) u.OpenRun = [self, run = u.Reads] { return self->openRun(run); };
    units.push_back(std::move(u));
  }

  // The run's log opened now, beneath the kubelet's log root and through no
  // link (a run file that links elsewhere is left to the build's rules):
  // nothing when it is not there, or not a regular file.
  std::vector<pipeline::OpenLog> openRun(const std::string& run) const {
    std::vector<pipeline::OpenLog> out;
    // A purely textual step that touches no file: with root /var/log/pods, the run
    // /var/log/pods/p/app/3.log becomes p/app/3.log. OpenBeneath needs this relative form.
    const auto rel = std::filesystem::path(run).lexically_relative(std::filesystem::path(s_.Root).lexically_normal());
    // A leading ".." means the run lies outside the root. The emptiness test has to come first,
    // since the first element of an empty path cannot be dereferenced.
    if (s_.Root.empty() || rel.empty() || *rel.begin() == "..") return out;
    // O_PATH gives a handle that serves just as the anchor for the open below; it cannot be used
    // to read the directory, and it is released as soon as the log is open.
    core::UniqueFd root(::open(s_.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return out;
    // Non-blocking: a pipe put in the log's place cannot hold the caller.
    core::UniqueFd fd(core::confined::OpenBeneath(root.Get(), rel.string(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                                                  core::confined::Links::kRefuse));
    root.Reset();
    if (!fd) return out;
    // Checks the open descriptor and not the path, so the file tested is the very one handed out
    // even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    out.push_back({.Path = run, .File = std::move(fd), .Shed = {}});
    return out;
  }

  // Translates the container into the docker client's form, lets the docker factory plan it, and
  // wraps the single resulting unit under the container's name. An empty plan is a success that
  // adds no unit.
  core::Result<void> planDocker(const std::shared_ptr<const client::PodInfo>& pod,
                                const std::shared_ptr<const client::ContainerInfo>& c, const std::string& podSum,
                                std::vector<pw::Unit>& units) {
    if (!s_.DockerFactory) return core::Fail("no docker container-log factory in this build");
    auto info = std::make_shared<docker::client::ContainerInfo>();
    info->ID = c->ID;
    info->Path = c->Path;
    // A copy, so that changes to the docker side's fields do not reach the pod's shared container
    // record.
    info->Fields = c->Fields ? std::make_shared<pipeline::EventFields>(*c->Fields) : nullptr;
    info->Pid = c->Pid;
    info->AnnotationsSubdomain = pod->AnnotationsSubdomain;
    // Taken at planning time and captured by the closure: a later Build judges missing logs by
    // this value, not by the container's state at that moment.
    const bool done = finished(*pod, *c);
    info->Running = !done;
    info->Started = true;
    info->SetDefinition(std::make_shared<pipeline::Definition>(pod->GetContainerConfiguration(c->Name)));

    auto planned = s_.DockerFactory->Plan(info);
    if (!planned) return std::unexpected(planned.error());
    if (planned->empty()) return {};
    // The wrapping unit has one key, the container's name, so a second inner unit would have no
    // place.
    if (planned->size() > 1)
      return core::Fail(fmt::format("the docker factory planned {} units for one container", planned->size()));
    auto inner = std::make_shared<const pw::Unit>(std::move(planned->front()));

    // Includes the docker factory's own fingerprint, so a change that only it notices still
    // changes this unit's sum.
    pw::Fingerprint fp;
    fp.String("pod", podSum);
    fp.String("docker", inner->Fingerprint);
    c->WriteFingerprint(fp);
    fp.Int("restart_count", c->RestartCount);

    pw::Unit u;
    u.Key = c->Name;
    u.Fingerprint = fp.Sum();
    u.Source = inner->Source;
    u.GoneWhenAbsent = inner->GoneWhenAbsent;
    u.AbsentIsFinal = inner->AbsentIsFinal;
    u.Finite = done;
    auto self = shared_from_this();
    const std::string podID = pod->ID, name = c->Name;
    // The run file and ownLog are not used for reading; they serve the message about a run file
    // that links elsewhere. An empty ownLog means the docker root is not configured.
    const std::string run = runFile(logDir(*pod, *c), c->RestartCount);
    const std::string ownLog =
        s_.DockerRoot.empty() ? std::string() : join(join(s_.DockerRoot, c->ID), c->ID + "-json.log");
    // A null inner handler has two meanings here. For a container still running it is an error,
    // "not there yet"; for a finished one it is passed on as null, nothing to read. Errors of the
    // inner build are returned unchanged.
    u.Build = [self, inner, podID, name, done, run, ownLog]() -> Built {
      if (!inner->Build) return core::Fail(fmt::format("the logs of container {}/{} are not there yet", podID, name));
      auto h = inner->Build();
      if (!h) return std::unexpected(h.error());
      if (!*h) {
        if (!done) {
          self->tellForeignRunLink(podID, name, run, ownLog);
          return core::Fail(fmt::format("the logs of container {}/{} are not there yet", podID, name));
        }
        return std::shared_ptr<pw::Handler>();
      }
      return self->wrap(podID, name, {*h});
    };
    units.push_back(std::move(u));
    return {};
  }

  // The container's own log is not there while the kubelet's run file of
  // it links elsewhere (another container's json log, say): nothing is
  // read through that link; said once per link and target, for "not there
  // yet" alone would hide it.
  void tellForeignRunLink(const std::string& podID, const std::string& name, const std::string& run,
                          const std::string& ownLog) {
    // The error_code form does not throw; a missing or unreadable run file simply counts as no
    // link and nothing is said.
    std::error_code ec;
    if (!std::filesystem::is_symlink(run, ec)) return;
    const std::string target = std::filesystem::read_symlink(run, ec).string();
    if (ec) return;
    // A relative target is resolved against the run file's folder, as the system does. Only this
    // first link is looked at, not a chain behind it.
    const std::string abs = target.empty() || target.front() == '/'
                                ? target
                                : join(std::filesystem::path(run).parent_path().string(), target);
    // Both sides are normalised as text, so an extra "./" or double slash does not count as a
    // difference. Without a known own log, any link is reported.
    if (!ownLog.empty() &&
        std::filesystem::path(abs).lexically_normal() == std::filesystem::path(ownLog).lexically_normal())
      return;
    {
      // The lock covers the set alone and is released before logging.
      std::lock_guard lock(linksMu_);
      // Bounds the memory: on reaching 4096 entries the set is emptied, after which a link already
      // reported can be reported once more.
      if (toldLinks_.size() >= 4096) toldLinks_.clear();
      if (!toldLinks_.insert(run + "\n" + target).second) return;
    }
    kubeLogger().Warn().Printf(
        "the kubelet's run file {} of container {}/{} is a symbolic link to {}, which is not the container's own "
        "log{}; it is not read",
        run, podID, name, target, ownLog.empty() ? std::string() : " " + ownLog);
  }

  // The increment is paired with the decrement in the handler's callback. The callback captures
  // the gauge pointer by value, so it does not need the factory.
  std::shared_ptr<pw::Handler> wrap(const std::string& podID, const std::string& name,
                                    std::vector<std::shared_ptr<pipeline::StreamCloser>> closers) {
    mRate_->Increment();
    auto* rate = mRate_;
    return pw::HandlerFrom(fmt::format("kube_container_logs({}/{})", podID, name), std::move(closers),
                           [rate] { rate->Decrement(); });
  }

  // Has three results: an error when the logs cannot be read yet or a pipeline fails, a null
  // handler when there is nothing to read, and otherwise one handler over a pipeline per output.
  // With handed-over logs the directory may already be gone.
  Built buildCRI(const client::PodInfo& pod, const client::ContainerInfo& c,
                 const std::vector<pipeline::OpenLog>& handed) {
    kubeLogger().Debug().Printf("need watcher pod ID = {}, container ID = {}", pod.ID, c.ID);
    // The handed-over descriptors stay the caller's, who closes them after
    // the build (closed here too, a descriptor number taken again meanwhile
    // by another reader would be closed under it): each input takes
    // descriptors of its own.

    std::string dir = logDir(pod, c);
    // Switches only when the directory is known to be gone; a failed check is left to the second
    // one below. Handed-over logs rule the switch out.
    if (s_.LegacyCrioSupport && handed.empty()) {
      if (auto gone = pw::PathGone(dir); gone && *gone) {
        kubeLogger().Debug().Printf("switching to the path for <1.14");
        dir = join(join(s_.Root, client::KubeletPodUID(pod)), c.Name);
      }
    }
    // Checked again because dir may have changed. Here a failed check is an error: treating it as
    // "gone" would make a finished container's logs look like nothing to read.
    auto gone = pw::PathGone(dir);
    if (!gone)
      return core::Fail(core::Error::WrapPrefix(
          fmt::format("cannot tell whether the logs of container {}/{} are there: ", pod.ID, c.Name), gone.error()));
    if (*gone && handed.empty()) {
      if (!finished(pod, c))
        return core::Fail(fmt::format("the logs of container {}/{} are not there at {}", pod.ID, c.Name, dir));
      kubeLogger().Debug().Printf("no logs to read for container {}/{}: {} is gone", pod.ID, c.Name, dir);
      return std::shared_ptr<pw::Handler>();
    }

    const pipeline::Definition& def = pod.GetContainerConfiguration(c.Name);
    std::vector<std::shared_ptr<pipeline::StreamCloser>> pipelines;
    // Makes the build all or nothing: if the third output fails, the first two pipelines are
    // closed. Close errors are just logged, so the caller gets the error that stopped the build.
    auto closeBuilt = [&] {
      for (auto& p : pipelines)
        if (auto r = p->Close(); !r)
          kubeLogger().Debug().Printf("failed to close pipeline while failed to construct other pipelines. {}",
                                      r.error().Message());
    };
    for (const auto& out : pipeline::ParseOutput(def.Logs.Output ? std::optional<std::string>(*def.Logs.Output)
                                                                 : std::optional<std::string>())) {
      kubeLogger().Debug().Printf("creating pipeline for output {} (index={})", out.Name, out.Index);
      auto p = buildOne(pod, c, def, dir, out, handed);
      if (!p) {
        kubeLogger().Debug().Printf("failed to create pipeline for output {} (index={}) - {}", out.Name, out.Index,
                                    p.error().Message());
        closeBuilt();
        return std::unexpected(p.error());
      }
      pipelines.push_back(std::move(*p));
    }
    if (pipelines.empty()) return std::shared_ptr<pw::Handler>();

    std::vector<std::shared_ptr<pipeline::StreamCloser>> wrapped;
    for (auto& p : pipelines) {
      // Asks about the directory actually used, after any legacy switch, each time it is called. A
      // check that fails counts as "still there".
      wrapped.push_back(pw::ReadOn(p, [dir] {
        auto g = pw::PathGone(dir);
        return g && *g;
      }));
    }
    // Counted after all pipelines were built, so a failed build leaves the counters alone. A build
    // for a previous run counts as well.
    if (c.Runtime == "cri-o")
      mCRIO_->Increment();
    else if (c.Runtime == "containerd")
      mContainerd_->Increment();
    return wrap(pod.ID, c.Name, std::move(wrapped));
  }

  // The pipeline that reads one run of a container for one output.
  core::Result<std::shared_ptr<pipeline::StreamCloser>> buildOne(const client::PodInfo& pod,
                                                                 const client::ContainerInfo& c,
                                                                 const pipeline::Definition& def,
                                                                 const std::string& dir,
                                                                 const pipeline::OutputDefinition& out,
                                                                 const std::vector<pipeline::OpenLog>& handed) {
    const auto& L = def.Logs;
    std::vector<TracedStage> trace;
    // Later writes win: the settings' fields come first, then the container's, and the
    // definition's user fields near the end of this method.
    auto fields = std::make_shared<pipeline::EventFields>();
    if (s_.Fields) fields->V = s_.Fields->V;
    if (c.Fields)
      for (const auto& [k, v] : c.Fields->V) fields->V.insert_or_assign(k, v);

    // Works on a copy of the template, so the output and pipes chosen here stay with this one
    // pipeline. The output must be set before its name is read, since the field format, the splunk
    // handling and the verbosity depend on that name.
    pipeline::PipelineBuilder b = s_.Template;
    if (!out.Name.empty()) b = b.SetOutputBuilder(s_.OutputFactory->GetIndexed(out.Name, out.Index));
    const std::string outputName = b.GetOutputName();
    // Done before the templates below are expanded, so they see the converted fields.
    if (startsWith(outputName, "elasticsearch")) fields = output::elasticsearch::ConvertToESCFields(*fields);
    const bool splunk = startsWith(outputName, "splunk");
    const bool devNull = b.IsOutputDevNull();

    // Values from the definition replace those of the settings, one by one. Output takes the
    // parsed name when there is one, not the raw setting, which may stand for several outputs.
    pipeline::EventAnnotations ann = s_.Annotations;
    if (L.Source) ann.Source = *L.Source;
    if (L.Type) ann.Type = *L.Type;
    if (L.Index) ann.Index = *L.Index;
    if (L.Host) ann.Host = *L.Host;
    if (L.Output) ann.Output = out.Name.empty() ? *L.Output : out.Name;
    {
      // The order matters, as ann is itself an input: Index is expanded with Source already
      // expanded, and Type with both. Host and Output are left as written.
      const pipeline::EventFields* sets[] = {fields.get()};
      auto expand = [&](std::string& text) {
        if (!text.empty()) text = pipeline::TemplateString(text, sets, nullptr, std::nullopt, ann, false);
      };
      expand(ann.Source);
      expand(ann.Index);
      expand(ann.Type);
    }
    // Set after the expansion, so an index given with the output wins over the others and is taken
    // literally.
    if (!out.Index.empty()) ann.Index = out.Index;

    const std::string key = pod.ID + "/" + c.Name;
    // Records the stage beside adding it, so the trace follows the order of the calls.
    auto addPipe = [&](std::shared_ptr<pipeline::Pipe> p, int order, std::string name) {
      trace.push_back({order, std::move(name)});
      b = b.AddPipeWithOrder(std::move(p), order);
    };
    auto addBuilder = [&](std::shared_ptr<pipeline::PipeBuilder> p, int order, std::string name) {
      trace.push_back({order, std::move(name)});
      b = b.AddPipeBuilderWithOrder(std::move(p), order);
    };

    // A discarding output gets no parsing, stages or per-stream annotations, but the time
    // correction and throughput steps further down still apply to it.
    if (!devNull) {
      addPipe(pipes::crio_parser::NewPipe(), 0, std::string(pipes::crio_parser::kName));
      trace.push_back({0, "stages"});
      b = s_.Stages.SetupWithDefinition(def, fields.get(), b, s_.SamplingPercent, s_.SamplingKey, key);

      // Fills the gaps in a stream's own annotations from the container's, which are already
      // expanded. The index given with the output overrides even the stream's own.
      auto streamAnn = [&](const pipeline::DefinitionContainerLogs& logs, std::string_view suffix) {
        pipeline::EventAnnotations a = logs.AsEventAnnotations();
        if (a.Source.empty()) a.Source = ann.Source;
        if (a.Type.empty()) a.Type = ann.Type;
        if (a.Index.empty()) a.Index = ann.Index;
        if (a.Host.empty()) a.Host = ann.Host;
        if (a.Output.empty()) a.Output = ann.Output;
        if (!out.Index.empty()) a.Index = out.Index;
        // Only a derived source gets the suffix; a configured one is kept as it is. With product
        // "agent" and path "/a/b/", normalising gives "/agent/logs/a/b/", the loop drops the last
        // slash, and the result is "/agent/logs/a/b.stderr". Without the loop the suffix would
        // become a name of its own.
        if (splunk && a.Source.empty()) {
          a.Source = std::filesystem::path("/" + s_.Product + "/logs/" + c.Path).lexically_normal().string();
          while (a.Source.size() > 1 && a.Source.back() == '/') a.Source.pop_back();
          a.Source += suffix;
        }
        return a;
      };
      auto sp = std::make_shared<logs::SourcePipe>();
      sp->Field = std::string(logs::kStreamField);
      sp->StdErrAnnotations = streamAnn(def.StdErr.Logs, ".stderr");
      sp->StdOutAnnotations = streamAnn(def.StdOut.Logs, ".stdout");
      addPipe(sp, 0, sp->Name());
      if (splunk) {
        trace.push_back({0, "overrides"});
        b = s_.Stages.SetupOverridePipes(def, b, fields.get(), ann);
      }
    }

    const int verbose = file::reader::VerboseLevelFor(s_.VerboseFields, outputName);
    const core::Duration none{0};
    // A limit of zero means none. Since a limit in the definition wins by being present, an
    // explicit zero there switches off one set in the settings.
    const core::Duration tooOld = L.TooOldEvents ? core::Duration(*L.TooOldEvents) : s_.TooOldEvents.value_or(none);
    const core::Duration tooNew = L.TooNewEvents ? core::Duration(*L.TooNewEvents) : s_.TooNewEvents.value_or(none);
    if (tooOld != core::Duration::zero() || tooNew != core::Duration::zero())
      addBuilder(pipes::timecorrection::NewBuilder(dir, tooOld, tooNew), 0, "timecorrection");

    if (!devNull) {
      trace.push_back({0, "fold"});
      b = s_.Stages.SetupFoldPipe(def, b, ann.Source, splunk, key);
      trace.push_back({logs::kRepeatOrder, "repeat"});
      b = s_.Stages.SetupRepeatPipe(def, b, ann.Source, splunk, key);
      trace.push_back({logs::kPatternsOrder, "patterns"});
      b = s_.Stages.SetupPatternsPipe(def, b, key);
    }

    // Clamped before the cast: 2^63 bytes or more would turn negative as a signed number and, by
    // the test below, mean no limit at all. An explicit zero in the definition likewise lifts the
    // limit of the settings.
    const int64_t thruput = L.ThruputPerSecond
                                ? static_cast<int64_t>(std::min<uint64_t>(L.ThruputPerSecond->Bytes(), INT64_MAX))
                                : s_.ThruputPerSecond;
    if (thruput > 0) addBuilder(pipes::thruput::NewBuilder(dir, thruput), 0, "thruput");

    // Put in last, so user fields override the others. They miss the Elasticsearch conversion and
    // keep their names as written, and the annotation templates above do not see them.
    for (const auto& [k, v] : L.UserFields) fields->V.insert_or_assign(k, v);

    rotated::Config cfg;
    cfg.Path = runFile(dir, c.RestartCount);
    cfg.Root = s_.Root;
    // The ID becomes a path component below the docker root, so one that is empty, holds a slash
    // or is a dot name is not used, as it would name another place. An ID "abc" gives
    // abc/abc-json.log.
    if (!s_.DockerRoot.empty() && !c.ID.empty() && c.ID.find('/') == std::string::npos && c.ID != "." &&
        c.ID != "..") {
      cfg.FollowLink = {.Root = s_.DockerRoot, .Rel = c.ID + "/" + c.ID + "-json.log"};
    }
    cfg.Pattern = rotated::KubeletLogPattern(dir);
    cfg.CompressedPattern = rotated::KubeletCompressedLogPattern(dir);
    cfg.ReadCompressed = s_.ReadCompressed;
    cfg.Inflater = s_.Inflater;
    cfg.MaxFiles = s_.MaxFilesPerContainer;
    cfg.MinFreeSpacePercent = s_.RetainedLogsMinFreeSpacePercent;
    cfg.Polling = s_.PollingInterval;
    cfg.AscendingOrder = true;
    cfg.NumericSuffixCounter = false;
    cfg.EarlierLiveFiles = true;
    cfg.Inherited = handed;
    cfg.Fields = fields;
    cfg.Annotations = ann;
    // A raw pointer: the store belongs to the settings and must outlive the input that writes to
    // it.
    cfg.AckDB = s_.AckDB.get();
    cfg.Reader = {.VerboseLevel = verbose,
                  .Polling = s_.PollingInterval,
                  .AckWait = s_.AckWait,
                  .BufferSize = s_.BufferSize,
                  .MaxLineSize = s_.LineMaxSize,
                  .ChecksumSize = s_.ChecksumSize,
                  .AckWriteInterval = s_.AckWriteInterval};
    auto in = rotated::New(std::move(cfg));
    if (!in) return std::unexpected(in.error());

    {
      // Reported before Build, so the stages are seen even when the build then fails.
      std::lock_guard lock(traceMu);
      if (traceTap) traceTap(outputName, trace);
    }
    // The input is copied into the builder, not moved, because OpenNow is called on it after the
    // build.
    b = b.SetInput(*in).Rename(fmt::format("kube_container_logs({}-{}-{})", c.ID, out.Name, out.Index));
    auto built = b.Build();
    if (!built) {
      kubeLogger().Warn().Printf("failed to build a pipeline");
      return std::unexpected(built.error());
    }
    // Held open from the build on: the kubelet removes a deleted pod's
    // folder a few seconds after, whether or not the first turn came.
    (*in)->OpenNow();
    return std::shared_ptr<pipeline::StreamCloser>(std::move(*built));
  }

  const Settings s_;
  std::mutex linksMu_;
  std::set<std::string> toldLinks_;  // run file and target, guarded by linksMu_
  core::metrics::Gauge* const mRate_;
  core::metrics::Counter* const mCRIO_;
  core::metrics::Counter* const mContainerd_;
};

}  // namespace

// Options change settings.Stages before the settings move into the factory, where they are
// constant. Empty options are skipped.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(Settings settings,
                                                                     std::vector<logs::Option> options) {
  for (const auto& o : options)
    if (o) o(settings.Stages);
  // Reads settings.Product, so this has to come before the settings are moved from at the end.
  auto* rate = core::metrics::GetGauge(
      settings.Product + "_handlers(name=container_logs)",
      "Number of currently active container-logs pipe instances. Each per-container log watcher (docker / cri-o / "
      "containerd) contributes one to this gauge for as long as the pipeline runs.");
  auto* crio = core::metrics::GetCounter(
      "kube_crio_used",
      "Number of containers observed using the cri-o runtime. Increments once per container at watcher creation; "
      "useful as a runtime-mix indicator.");
  auto* containerd = core::metrics::GetCounter(
      "kube_containerd_used",
      "Number of containers observed using the containerd runtime. Increments once per container at watcher "
      "creation; useful as a runtime-mix indicator.");
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<factory>(std::move(settings), rate, crio, containerd));
}

// Replaces any earlier tap; an empty function turns tracing off. Waits for a tap that is running,
// so the old one is not in use once this returns.
void TraceStagesForTest(std::function<void(const std::string& output, std::vector<TracedStage> stages)> tap) {
  std::lock_guard lock(traceMu);
  traceTap = std::move(tap);
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::containerlogs
