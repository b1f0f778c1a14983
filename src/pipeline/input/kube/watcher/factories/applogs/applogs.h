// The application-log volume factory of the Kubernetes backend
// ("app_logs"): pods declare, in volume.N-logs annotation groups, log files
// they write onto their volumes; the factory plans one unit per such
// definition and each unit's build finds the volume's directory on the
// node, opens its acknowledgement store (the daemon's shared one, or one
// kept on the volume itself) and tails the selected files with a directory
// watcher through the definition's pipeline.
//
//   applogs::Settings s;  s.Product = "kubernetes"; s.KubeletRoot = "/var/lib/kubelet"; ...
//   auto f = applogs::NewFactory(client, std::move(s), {applogs::WithFold(fold)});
//   watcherConfig.Factories.push_back(*f);
//
// Volume directories below the kubelet root K (kubelet UID: the pod's UID,
// or for the mirror pod of a static pod its "kubernetes.io/config.hash", by
// the rule of client::KubeletPodUID):
//   emptyDir  K/pods/<kubelet UID>/volumes/kubernetes.io~empty-dir/<name>
//   csi       K/pods/<kubelet UID>/volumes/kubernetes.io~csi/<name>/mount
//   claims    K/pods/<pod UID>/volumes/<plugin>/<bound volume name>
//   hostPath  <root prefix>/<path>
// A pod's volume is read through the root-confined volume of the
// directory watcher: links inside it name paths of the container, so with
// followSymlinks a link is followed only to a file beneath the volume (read
// under that file's name, once), never by an absolute target or a "../"
// out of it.
//
// Plan and the builds run on the object watcher's tasks, several at a time;
// the factory is immutable after construction apart from its rate limiter,
// reader set and gauge, which lock internally.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipes/fold/fold.h"
#include "pipeline/pipes/patterns/patterns.h"
#include "pipeline/pipes/repeat/repeat.h"
#include "pipeline/pipes/thruput/rule.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::core::kubernetes::api {
class Client;
class ReadClient;
}  // namespace quorvand::core::kubernetes::api

namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::file::db {
class FileAckDB;
}

namespace quorvand::pipeline::input::kube::client {
class ListNode;
}

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

inline constexpr std::string_view kFactoryName = "app_logs";

// What the factory takes from [input.app_logs], [general] and
// [general.kubernetes].
struct Settings {
  // The environment name: prefixes the gauge and the Splunk source path.
  std::string Product = "kubernetes";
  // Time-to-live of the cached claim look-ups.
  core::Duration MetadataTTL{0};
  // The template of every volume pipeline (no input, default output).
  std::optional<pipeline::PipelineBuilder> Pipeline;
  std::shared_ptr<pipeline::EventFields> Fields;  // copied
  pipeline::EventAnnotations Annotations;
  // Prefix of hostPath paths (the host's root inside the agent's pod).
  std::string Root;
  // The kubelet's root directory.
  std::string KubeletRoot;
  std::string DefaultGlob;
  int64_t WalkerMaxDepth = 0;
  core::Duration PollingInterval{0};
  core::Duration WalkingInterval{0};
  int VerboseLevel = 0;
  core::regexpx::Regexp EventPatternRegex;
  core::Duration EventPatternMaxInterval{0};
  core::Duration EventPatternMaxWait{0};
  int64_t EventPatternMaxSize = 0;
  core::Duration AckWait{0};
  int64_t FileInputBufferSize = 0;
  int64_t FileInputLineMaxSize = 0;
  int64_t FileInputChecksumSize = 0;
  int64_t FileInputMaxFiles = 0;
  int64_t SamplingPercent = 0;
  core::regexpx::Regexp SamplingKey;
  int64_t ThruputPerSecond = 0;
  std::optional<core::Duration> TooOldEvents;
  std::optional<core::Duration> TooNewEvents;
  std::shared_ptr<pipeline::output::Factory> OutputFactory;
  // Whole seconds a draining close may hold files when a definition sets
  // no MaxHoldAfterClose; -1: no cap.
  int64_t MaxHoldAfterClose = -1;
  bool IgnoreCSIMountFolderForDiscovery = false;
  bool AutoSkipGzipFiles = false;
  // Links are never followed out of a pod's volume; this only decides how
  // hostPath volumes (directories of the host) are read.
  bool FollowSymlinks = false;
  core::Duration AckWriteInterval{0};
  // The daemon's shared store (positions of volumes without a database of
  // their own).
  std::shared_ptr<file::db::FileAckDB> AckDB;
  // Time-to-live of the per-volume stores.
  core::Duration AckDBCleanup{0};
  std::vector<std::shared_ptr<const pipeline::pipes::thruput::Rule>> ThruputExemptRules;
  // Node look-ups for hostPath persistent volumes; over the live client
  // when null.
  std::shared_ptr<client::ListNode> Nodes;
  // The clock of the rate limiter and the watchers (tests); real when null.
  core::Clock* Clock = nullptr;
};

struct factory;
using Option = std::function<void(factory&)>;
Option WithRepeat(pipeline::pipes::repeat::Settings settings);
Option WithFold(pipeline::pipes::fold::Settings settings);
Option WithPatterns(pipeline::pipes::patterns::Settings settings);

// Registers the gauge <Product>_handlers(name=app_logs). Fails when the
// client or the pipeline template is missing.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::shared_ptr<core::kubernetes::api::Client> client, Settings settings, std::vector<Option> options = {});

// The hold-after-close cap of a definition: its whole seconds, else the
// factory's default (seconds, -1 none); none when negative.
std::optional<core::Duration> holdAfterClose(const std::optional<core::Duration>& definition, int64_t fallback);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
