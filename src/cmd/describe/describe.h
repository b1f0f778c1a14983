// The `describe` command: shows, for one Kubernetes or OpenShift pod or one
// Docker container, every setting of the workload definitions its
// annotations (or labels) resolve to, with the annotation and the source
// (pod, namespace, configuration resource) that set each, then the
// annotations the parser rejected and the problems its verification found.
//
//   quorvand describe --environment kubernetes --namespace shop --pod web-0
//   quorvand describe --environment docker --container web
//
// It reads the cluster or the engine directly, with the same parser and the
// same inputs the daemon uses for that workload; it does not talk to a
// running daemon. Rejections and problems are printed, not returned: the
// command succeeds with them. Secrets are shown as "REDACTED".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/annotations_parser.h"

namespace quorvand::configuration {
struct Configuration;
}

namespace quorvand::cmd::describe {

inline constexpr const char* kName = "describe";
inline constexpr const char* kDescription = "Describe the resolved annotations for a specific pod or container";

// The run operation of the `describe` row: parses the flags, checks them
// against the environment flag, loads the configuration and prints the
// description to standard output. A bad flag ends the process with status
// 2, -h with 0. Returns the pre-check, load, client and look-up errors.
core::Result<void> Run(const std::vector<std::string>& args);

// ---- Internals, exposed for tests -----------------------------------------

// How long the Kubernetes path waits for the pod.
inline constexpr core::Duration kPodWait = std::chrono::seconds(15);

// The parsed invocation.
struct describeCmd {
  std::shared_ptr<const configuration::Configuration> conf;
  std::string envType;
  std::string namespace_;
  std::string podName;
  std::string containerName;
  // Times the wait for the pod.
  core::Clock* clock = &core::RealClock();

  // Dispatches on envType; the text to print, or the command's error.
  core::Result<std::string> run() const;
  core::Result<std::string> kubernetes() const;
  core::Result<std::string> docker() const;
};

// One printed setting.
struct leaf {
  std::string path;
  std::string value;
  // The value object the setting holds; null when unset or plain text.
  const void* ptr = nullptr;
  // The setting's own value is text (a user-field entry), not a pointer.
  bool field = false;
};

// Every leaf of a definition, unset ones too, in declaration order.
std::vector<leaf> collectLeaves(const pipeline::Definition& d);

// The assignments of one parse result, split for look-up.
struct provenance {
  std::map<const void*, std::vector<pipeline::Assignment>> byStorage;
  std::vector<pipeline::Assignment> unstored;
};
provenance splitProvenance(const std::vector<pipeline::Assignment>& assignments);

// The lines of one definition described for `container` (empty: pod-wide);
// `sources` maps annotation keys to their sources and may be null.
std::string describeDefinition(const pipeline::input::Result& result, const pipeline::Definition& d,
                               std::string_view container, const std::map<std::string, std::string>* sources);

// "\nproblems:\n" and a line per rejection and problem; empty without any.
std::string problemsBlock(const pipeline::input::Result& result);

// What the Kubernetes worker hands over: whether it found the pod, and the
// description to print when it did.
struct podOutcome {
  bool found = false;
  std::string text;
};

// Runs `work` on a task of its own and waits for the first of its outcome
// and `limit` on `clock` (nullopt: the time ran out). Then stops the timer,
// closes the one-slot hand-off (an outcome that comes later is dropped:
// the work never blocks on handing it over), calls `release`, which must
// make a work still running return (closing what it reads), and joins the
// task.
std::optional<podOutcome> awaitWorker(std::function<podOutcome()> work, core::Duration limit, core::Clock& clock,
                                      const std::function<void()>& release);

}  // namespace quorvand::cmd::describe
