// The Kubernetes path: the first pod the pods stream hands over, within a
// time limit.
#include <fmt/format.h>

#include "cmd/describe/describe.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "core/channel.h"
#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "core/task.h"
#include "core/timer.h"
#include "environment/kubernetes/kubernetes.h"
#include "internal/version/version.h"
#include "pipeline/input/kube/client/http/pods_stream.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace quorvand::cmd::describe {
namespace {

namespace api = core::kubernetes::api;
namespace khttp = pipeline::input::kube::client::http;
namespace kclient = pipeline::input::kube::client;

core::log::Logger& describeLogger() {
  static auto& l = core::log::ForName("");
  return l;
}

}  // namespace

// Runs work on its own task and returns its outcome, or nullopt if the limit passes first. The
// limit bounds only the wait for a first value: Join below has no limit, so release must make a
// still running work return, or this call hangs.
std::optional<podOutcome> awaitWorker(std::function<podOutcome()> work, core::Duration limit, core::Clock& clock,
                                      const std::function<void()>& release) {
  // One slot for whichever comes first; the other finds it full (or, once
  // the wait is over, closed) and its try to hand over fails at once.
  auto handoff = std::make_shared<core::Channel<std::optional<podOutcome>>>(1);
  // An empty inner optional stands for the time limit, while the worker sends a filled one. The
  // lambdas share ownership of the channel, so it lives as long as either may still send.
  core::Timer timer = core::AfterFunc(limit, [handoff] { handoff->TrySend(std::optional<podOutcome>()); }, clock);
  core::Task worker;
  worker.Start(core::Background(), [handoff, work = std::move(work)](const core::Context&) {
    handoff->TrySend(std::optional<podOutcome>(work()));
  });
  std::optional<podOutcome> got;
  if (auto first = handoff->Receive()) got = std::move(*first);
  timer.Stop();
  handoff->Close();
  // Release must come before Join, since it is what ends a worker blocked in its wait. Join must
  // come before the return, because work may use objects that belong to the caller's frame.
  release();
  worker.Join();
  return got;
}

// Builds an API client from the configuration, opens a pods stream narrowed to the requested name
// and namespace, and lets awaitWorker run the reading loop. The text is made inside the worker, so
// only a finished string crosses back to this thread.
core::Result<std::string> describeCmd::kubernetes() const {
  if (!conf->GeneralKubernetes)
    return core::Fail("configuration: the kubernetes environment needs a [general.kubernetes] section");
  const auto& kc = *conf->GeneralKubernetes;

  api::Config ac;
  ac.MetricsPrefix = conf->General ? conf->General->Environment : "";
  ac.ServerURL = kc.ServiceURL;
  ac.BearerTokenPath = kc.TokenPath;
  ac.TLS.CAPath = kc.CertPath;
  ac.UserAgent = internal::version::UserAgent();
  ac.RequestTimeout = kc.Timeout;
  ac.ListLimit = static_cast<int>(kc.ListLimit);
  ac.SmartWatchBufferSize = static_cast<int>(kc.SmartWatchBufferSize);
  // An unset option counts as true; only an explicit false turns it off.
  ac.WatchList = kc.WatchList.value_or(true);
  auto client = api::NewInClusterClient(std::move(ac));
  if (!client) return core::Fail(client.error());

  std::shared_ptr<api::ReadClient> cached = api::WithCache(*client, kc.MetadataTTL);
  // No owner cache: the stream then hands over pods and its own
  // ask-again results only, without list markers.
  std::unique_ptr<khttp::PodsStream> stream = khttp::NewPodsStream(
      {.Converter = {.Client = *client,
                     .Cached = cached,
                     .Owners = nullptr,
                     .Metadata = environment::kubernetes::MetadataConfig(*conf),
                     .Gate = environment::kubernetes::GetKubernetesAPIGateBasedOnConfiguration(conf.get(), *client)},
       .NodeName = "",
       .PodName = podName,
       .Namespace = namespace_});

  // The loop holds a raw pointer to the stream and the this pointer. Both stay valid because
  // awaitWorker joins the worker before this method returns and destroys the stream.
  auto work = [this, s = stream.get()]() -> podOutcome {
    while (true) {
      auto ev = s->Next();
      if (!ev) {
        // These two errors mean that the stream is still usable, so the loop asks again. They add
        // no time of their own: the wait stays bounded by awaitWorker's limit.
        if (core::Is(ev.error(), kclient::ErrStreamContinue) || core::Is(ev.error(), kclient::ErrStreamRetry))
          continue;
        // The end of a closed stream: the command stopped waiting, nobody
        // reads what this worker would say.
        if (core::Is(ev.error(), core::jsonx::ErrEOF)) return {};
        // Other errors end the search at once. The details go to the log, and the caller sees only
        // the shorter "could not find a pod" message built from an empty outcome.
        describeLogger().Warn().Printf("failed to get the pod. {}", ev.error().Message());
        return {};
      }
      // A successful result may carry no pod, and such a result must not be dereferenced.
      if (!ev->Pod) continue;
      const kclient::PodInfo& pod = *ev->Pod;
      pipeline::input::Result r = pipeline::input::Parse({.Subject = pod.Namespace + "/" + pod.Name,
                                                          .Annotations = pod.Metadata.Annotations,
                                                          .AnnotationSources = pod.Metadata.AnnotationSources,
                                                          .AnnotationsSubdomain = pod.AnnotationsSubdomain,
                                                          .SkipVerify = false,
                                                          .Namespace = pod.Namespace,
                                                          .CrossNamespaceUserOutputs = pod.CrossNamespaceUserOutputs});
      const auto* sources = &pod.Metadata.AnnotationSources;
      // The header names the pod's own namespace: what is described is
      // that pod, whatever the question was.
      const std::string& ns = pod.Namespace;
      std::string out;
      if (!containerName.empty()) {
        out += fmt::format("\napplied annotations for namespace = {}, pod = {} (container = {}):\n\n", ns, pod.Name,
                           containerName);
        // A container with its own definition gets that one; otherwise the pod-wide definition
        // under the empty name is shown. With entries "" and "web", asking for "web" prints the
        // second and asking for "db" prints the first, still under a header that names "db".
        if (auto it = r.Definitions.find(containerName); it != r.Definitions.end())
          out += describeDefinition(r, it->second, containerName, sources);
        else
          out += describeDefinition(r, r.Definitions[""], "", sources);
      } else if (r.Definitions.size() <= 1) {
        out += fmt::format("\napplied annotations for namespace = {}, pod = {}:\n\n", ns, pod.Name);
        out += describeDefinition(r, r.Definitions[""], "", sources);
      } else {
        // The map's order is ascending byte order, the pod-wide entry first.
        for (const auto& [name, d] : r.Definitions) {
          out += fmt::format("\napplied annotations for namespace = {}, pod = {} (container = {}):\n\n", ns,
                             pod.Name, name);
          out += describeDefinition(r, d, name, sources);
        }
      }
      out += problemsBlock(r);
      return {.found = true, .text = std::move(out)};
    }
  };

  // The stream is closed first because it was built on the cached client. Closing it also makes a
  // pending Next report the end of the stream, which lets the worker finish. A failed close is
  // only logged and does not change the outcome.
  auto outcome = awaitWorker(work, kPodWait, *clock, [&] {
    if (auto r = stream->Close(); !r) describeLogger().Warn().Printf("failed to close the stream. {}", r.error().Message());
    if (auto r = cached->Close(); !r)
      describeLogger().Warn().Printf("failed to close the cached client. {}", r.error().Message());
  });
  // No outcome means that the limit passed first, while an outcome without a pod means that the
  // stream failed earlier. The two messages differ so that a slow API can be told from an error.
  if (!outcome)
    return core::Fail(fmt::format(
        "could not find a pod with namespace {} and name {} or timed out while waiting for the response from "
        "Kubernetes API",
        namespace_, podName));
  if (!outcome->found)
    return core::Fail(fmt::format("could not find a pod with namespace {} and name {}", namespace_, podName));
  return std::move(outcome->text);
}

}  // namespace quorvand::cmd::describe
