/*
 * Builds the pipelines that read cluster-wide data from the API server: one for events, and one
 * for each enabled watch section. Both set-ups follow the same path: check the section, make the
 * input from client, metadata and annotations, pass it to the shared build step, and wrap the
 * running pipeline as a closer. Nothing is kept here between calls; ownership of the pipelines
 * goes to the caller with the closers. Both dereference the Kubernetes section unchecked once
 * there is something to build, so the caller has to verify it first.
 */
#include "environment/kubernetes/kube_inputs.h"
#include "environment/section_annotations.h"

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "pipeline/builder.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/cluster/events_input.h"
#include "pipeline/input/kube/cluster/watch_objects_input.h"
#include "pipeline/output/multi/multi_output.h"

namespace quorvand::environment::kubernetes {
namespace {

namespace cluster = pipeline::input::kube::cluster;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/kubernetes");
  return l;
}

// The pipeline of one cluster-wide input: the shared message pipes, the
// router over the section's output.
core::Result<std::shared_ptr<pipeline::Pipeline>> build(const SystemContext& ctx, const std::string& name,
                                                        std::shared_ptr<pipeline::Input> input,
                                                        const std::string& output) {
  // Stands in for a missing general section, so the reads below need no null checks; static so
  // that the reference stays valid.
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& general = ctx.Configuration->General ? *ctx.Configuration->General : noGeneral;
  pipeline::PipelineBuilder b(name);
  // The pipe objects come from the context, so the same ones are put into every pipeline built
  // here.
  for (const auto& pipe : ctx.MessagePipes) b = b.AddPipeWithOrder(pipe, 200);
  pipeline::output::multi::Config mc;
  // Asynchronous sending is on unless the setting explicitly says false.
  mc.AsyncEnabled = general.MultioutputAsync.value_or(true);
  mc.AsyncBufferSize = general.MultioutputAsyncBufferSize;
  // The section's output is the router's default, and the factory lets it reach other outputs by
  // name.
  auto router = pipeline::output::multi::New(output, ctx.OutputFactory, mc);
  auto built = b.SetOutput(router).SetInput(std::move(input)).Build();
  if (!built) return std::unexpected(built.error());
  return std::shared_ptr<pipeline::Pipeline>(std::move(*built));
}

// Gives each input a field record of its own, filled from the shared base fields, so that inputs
// do not hold the context's record itself.
std::shared_ptr<pipeline::EventFields> baseFields(const SystemContext& ctx) {
  auto fields = std::make_shared<pipeline::EventFields>();
  fields->Merge(ctx.BaseFields);
  return fields;
}

}  // namespace

// An absent or disabled section and a missing type beside a Splunk section end the same way: one
// debug line, an empty list and no error.
core::Result<std::vector<ContextClosable>> setupKubernetesEvents(
    const SystemContext& ctx, std::shared_ptr<core::kubernetes::api::Client> client,
    const pipeline::input::kube::MetadataConfig& metadata) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& section = conf.InputKubernetesEvents;
  // With a Splunk output the events need a source type of their own.
  if (!section || section->Disabled || (conf.OutputSplunk && section->Type.empty())) {
    logger().Debug().Printf("kubernetes events collection is disabled");
    return std::vector<ContextClosable>{};
  }
  const auto& kc = *conf.GeneralKubernetes;
  const std::string env = conf.General ? conf.General->Environment : "kubernetes";
  // Duplicate events are reduced unless the section sets false. The section's output goes to the
  // input here and again to the router in the build step below.
  auto input = cluster::NewKubeEventsInput(
      baseFields(ctx), client, pipeline::input::kube::client::http::NewListNamespace(client, metadata),
      kc.MetadataTTL, env, section->ExcludeManagedFields,
      SectionAnnotations(ctx, section->Source, section->Type, section->Index), section->Output,
      section->ReduceDuplicateEvents.value_or(true), kc.Timeout);
  auto p = build(ctx, "kube-events-collector", std::move(input), section->Output);
  if (!p) {
    logger().Debug().Printf("{}", p.error().Message());
    return std::unexpected(p.error());
  }
  return std::vector<ContextClosable>{ContextClosable{100, "kubernetes-events", std::move(*p)}};
}

// An empty map is reported with one general line. When sections exist but are all disabled, the
// result is also an empty list, with one line per section instead.
core::Result<std::vector<ContextClosable>> setupKubernetesWatch(
    const SystemContext& ctx, std::shared_ptr<core::kubernetes::api::Client> client,
    const pipeline::input::kube::MetadataConfig& metadata) {
  const configuration::Configuration& conf = *ctx.Configuration;
  if (conf.InputKubernetesWatch.empty()) {
    logger().Debug().Printf("kubernetes watch collection is disabled");
    return std::vector<ContextClosable>{};
  }
  const auto& kc = *conf.GeneralKubernetes;
  const std::string env = conf.General ? conf.General->Environment : "kubernetes";
  std::vector<ContextClosable> closers;
  for (const auto& [name, section] : conf.InputKubernetesWatch) {
    // A null entry is treated like a disabled one, and the remaining sections are still set up.
    if (!section || section->Disabled) {
      logger().Debug().Printf("input.kubernetes_watch::{} is disabled", name);
      continue;
    }
    // Every section gets its own namespace lister and field record; the client is shared among
    // them.
    auto input = cluster::NewKubeWatchObjectsInput(
        baseFields(ctx), client, pipeline::input::kube::client::http::NewListNamespace(client, metadata),
        kc.MetadataTTL, env, section->Refresh, SectionAnnotations(ctx, section->Source, section->Type, section->Index),
        section->Output, section->APIVersion, section->Kind, section->Namespace, section->ExcludeManagedFields,
        section->ModifyValues, {section->Whitelists.begin(), section->Whitelists.end()},
        {section->Blacklists.begin(), section->Blacklists.end()});
    auto p = build(ctx, "kube-watch-" + name, std::move(input), section->Output);
    if (!p) {
      logger().Debug().Printf("{}", p.error().Message());
      // The pipelines built so far are already running and the caller receives just the error, so
      // they must be closed here. If the third of three sections fails, the first two are closed.
      // Errors from closing are dropped in favour of the first failure.
      for (auto& c : closers) (void)c.Closer->Close();
      return std::unexpected(p.error());
    }
    // The section name keeps closers apart: section "pods" gives the closer
    // "kubernetes-watch-pods" over the pipeline "kube-watch-pods".
    closers.push_back(ContextClosable{100, "kubernetes-watch-" + name, std::move(*p)});
  }
  return closers;
}

}  // namespace quorvand::environment::kubernetes
