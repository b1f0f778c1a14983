#include "pipeline/input/kube/client/http/pods_stream.h"

#include <any>

#include "core/kubernetes/api/client.h"
#include "core/kubernetes/api/list_client.h"
#include "pipeline/input/containerd/client/client.h"
#include "pipeline/input/crio/client/client.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/converter.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace quorvand::pipeline::input::kube::client::http {

namespace api = core::kubernetes::api;

namespace {

class dockerProcessLookup final : public ContainerProcessLookup {
 public:
  explicit dockerProcessLookup(std::shared_ptr<docker::client::Client> client) : client_(std::move(client)) {}
  core::Result<int32_t> ContainerPid(const std::string& id) override {
    auto info = client_->GetContainer(id);
    if (!info) return core::Fail(info.error());
    return (*info)->Pid;
  }

 private:
  const std::shared_ptr<docker::client::Client> client_;
};

// CRI-O's and containerd's records carry the process ID by value.
template <typename C>
class runtimeProcessLookup final : public ContainerProcessLookup {
 public:
  explicit runtimeProcessLookup(std::shared_ptr<C> client) : client_(std::move(client)) {}
  core::Result<int32_t> ContainerPid(const std::string& id) override {
    auto info = client_->GetContainer(id);
    if (!info) return core::Fail(info.error());
    return static_cast<int32_t>(info->Pid);
  }

 private:
  const std::shared_ptr<C> client_;
};

// The generic stream hands over raw watch events and this stream converts
// them on the reading task, so that a stream never outlives its converter.
class podsStreamImpl final : public PodsStream {
 public:
  podsStreamImpl(PodsStreamConfig config, core::Clock& clock)
      : ctx_(core::WithCancel(core::WithClock(config.Converter.Context, clock))),
        converter_(std::make_unique<podsStream>(std::move(config.Converter))) {
    api::QueryValues query;
    // One value, the selectors joined by ",": the API server reads only the
    // first of repeated fieldSelector values, and would drop the others.
    std::string selector;
    auto add = [&selector](std::string_view field, const std::string& value) {
      if (value.empty()) return;
      if (!selector.empty()) selector += ',';
      selector.append(field).append(value);
    };
    add("spec.nodeName=", config.NodeName);
    add("metadata.name=", config.PodName);
    add("metadata.namespace=", config.Namespace);
    if (!selector.empty()) query["fieldSelector"] = {std::move(selector)};
    encodedQuery_ = api::encodeQuery(query);
    std::vector<client::StreamOption> options;
    if (converter_->owners()) options.push_back(client::WithListBoundaries());
    if (config.Backoff) options.push_back(client::WithBackoff(config.Backoff));
    // A node may keep tens of thousands of finished pods: its unfinished
    // ones are listed first, and their pipelines start while the finished
    // ones are still paged (beside the watch, which does not wait for them).
    if (!config.NodeName.empty() && config.PodName.empty())
      options.push_back(client::WithListParts(
          {"status.phase!=Succeeded,status.phase!=Failed", "status.phase=Succeeded", "status.phase=Failed"}));
    stream_ = client::NewStream(converter_->client(), "", "pod", "v1", std::move(query), "", nullptr,
                                config.RelistInterval, std::move(options), clock);
    converter_->shareLookups();
  }

  core::Result<void> Close() override {
    auto& log = client::kubeLogger();
    if (log.DebugEnabled()) log.Debug().Printf("Closing stream");
    ctx_.Cancel();
    return stream_->Close();
  }

  core::Result<Event> Next() override {
    while (true) {
      auto taken = Take();
      SharedFromHere();
      if (auto ev = Settle(std::move(taken))) return std::move(*ev);
    }
  }

  void SharedFromHere() override {
    if (!listing_) converter_->forgetLookups();
  }

  core::Result<std::string> Take() override {
    while (true) {
      auto next = stream_->Next();
      if (!next) return core::Fail(next.error());
      auto* raw = std::any_cast<std::string>(&*next);
      if (raw != nullptr) return std::move(*raw);
    }
  }

  std::optional<core::Result<Event>> Settle(core::Result<std::string> taken) override {
    if (!taken) {
      const bool started = core::Is(taken.error(), api::ErrListStarted);
      if (started || core::Is(taken.error(), api::ErrListComplete)) {
        // A list reads every namespace afresh, once for all its pods.
        listing_ = started;
        converter_->forgetLookups();
        if (const auto& owners = converter_->owners()) {
          if (started)
            owners->ListStarted();
          else
            owners->ListComplete();
        }
      }
      return core::Result<Event>(core::Fail(taken.error()));
    }
    auto ev = converter_->convertEvent(ctx_, *taken);
    if (!ev) {
      // As the generic stream does with an item it cannot convert.
      auto& log = client::kubeLogger();
      if (log.DebugEnabled())
        log.Debug().Printf("failed to convert item v1/pod - {}. {}", encodedQuery_, ev.error().Message());
      return std::nullopt;
    }
    return core::Result<Event>(std::move(*ev));
  }

 private:
  // Made before converter_, from the context that the converter then takes.
  core::Context ctx_;
  std::unique_ptr<podsStream> converter_;
  std::string encodedQuery_;
  // Settle's: between the start and the end of a list.
  bool listing_ = false;
  std::unique_ptr<client::WatchStream> stream_;
};

}  // namespace

std::shared_ptr<ContainerProcessLookup> DockerProcessLookup(std::shared_ptr<docker::client::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<dockerProcessLookup>(std::move(client));
}

std::shared_ptr<ContainerProcessLookup> CRIOProcessLookup(std::shared_ptr<crio::client::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<runtimeProcessLookup<crio::client::Client>>(std::move(client));
}

std::shared_ptr<ContainerProcessLookup> ContainerdProcessLookup(std::shared_ptr<containerd::client::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<runtimeProcessLookup<containerd::client::Client>>(std::move(client));
}

std::unique_ptr<PodsStream> NewPodsStream(PodsStreamConfig config, core::Clock& clock) {
  return std::make_unique<podsStreamImpl>(std::move(config), clock);
}

PodResolver::PodResolver(ConverterConfig config) : converter_(std::make_unique<podsStream>(std::move(config))) {}

PodResolver::~PodResolver() = default;

core::Result<std::shared_ptr<client::PodInfo>> PodResolver::Resolve(const core::Context& ctx,
                                                                     std::string_view podJSON) {
  auto doc = client::decode::parse(podJSON);
  if (!doc) return core::Fail(doc.error());
  auto pod = decodePod(*doc);
  if (!pod) return core::Fail(pod.error());
  return converter_->podMetadataToPodInfo(ctx, *pod);
}

}  // namespace quorvand::pipeline::input::kube::client::http
