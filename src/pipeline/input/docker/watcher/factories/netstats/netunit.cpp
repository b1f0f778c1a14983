/*
 * Decides whether a container record gets a network unit, describes that unit and supplies the
 * parts from which it is built. Planning goes through networkContainer and networkUnit, which use
 * only the record. Building works out the settings, pins the process directory with pinFor and
 * wraps the running pipeline with pipelineHandler, which takes over the pinned directory and the
 * gauge. A container that is passed over yields an empty value and a debug line, not an error.
 */
#include "pipeline/input/docker/watcher/factories/netstats/netunit.h"

#include <fmt/format.h>

#include <filesystem>
#include <span>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/contracts.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::docker::watcher::factories::netstats {

namespace pw = ::quorvand::pipeline::watcher;

core::log::Logger& dockerLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

core::Result<std::shared_ptr<const client::ContainerInfo>> networkContainer(
    const std::shared_ptr<const pw::Object>& object, bool canConfirm, std::string_view pid0Format) {
  auto c = std::dynamic_pointer_cast<const client::ContainerInfo>(object);
  if (!c) return core::Fail("invalid type");
  // A successful result holding null means skipped, so callers test the result first and the
  // pointer second.
  const std::shared_ptr<const client::ContainerInfo> none;
  // The order decides which reason is logged: a stopped container with pid 0 is reported as not
  // running.
  if (!c->Running) {
    dockerLogger().Debug().Printf("container is not running {}", c->ID);
    return none;
  }
  if (c->Pid == 0) {
    dockerLogger().Debug().Printf("{}", fmt::format(fmt::runtime(pid0Format), c->ID));
    return none;
  }
  if (c->IP.empty()) {
    dockerLogger().Debug().Printf(
        "container does not have attached IP, running without or on host network. container {}", c->ID);
    return none;
  }
  if (c->RootlessUID > 0 && !canConfirm) {
    dockerLogger().Debug().Printf("cannot hold the process of rootless container {} to read its network", c->ID);
    return none;
  }
  return c;
}

Option WithRootlessConfirm(ConfirmFunc confirm) {
  // The function is copied on each call, so one option can be applied several times; a later
  // option replaces what an earlier one set.
  return [confirm = std::move(confirm)](Options& o) { o.Confirm = confirm; };
}

Options applied(const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options)
    if (option) option(o);
  return o;
}

std::string netDirectory(const std::string& procPath, int32_t pid) {
  return (std::filesystem::path(procPath) / std::to_string(pid) / "net").string();
}

std::string networkFingerprint(const client::ContainerInfo& c) {
  pw::Fingerprint fp = pw::NewFingerprint();
  c.WriteFingerprint(fp);
  // A restart keeps the container's id but changes its pid, and the unit has to be replaced then
  // because it reads below the old process.
  fp.Int("pid", c.Pid);
  fp.Set("ip", c.IP);
  return fp.Sum();
}

pw::Unit networkUnit(const std::string& procPath, const client::ContainerInfo& c,
                     std::function<core::Result<std::shared_ptr<pw::Handler>>()> build) {
  pw::Unit u;
  u.Key = "container";
  u.Fingerprint = networkFingerprint(c);
  u.Source = netDirectory(procPath, c.Pid);
  u.Ephemeral = true;
  u.Build = std::move(build);
  return u;
}

std::shared_ptr<const Definition> definitionOf(const client::ContainerInfo& c) {
  if (auto d = c.GetConfiguration()) return d;
  // One shared empty definition serves every container without its own, so callers need no null
  // check.
  static const auto empty = std::make_shared<const Definition>();
  return empty;
}

UnitSettings unitSettings(const EventAnnotations& defaults, const EventFields& base, core::Duration interval,
                          const client::ContainerInfo& c, const DefinitionEventAnnotations& part,
                          const Leaf<Duration>& partInterval) {
  UnitSettings s;
  s.Annotations = defaults;
  // Filled in before the override, so a source given in the container's definition still wins.
  if (s.Annotations.Source.empty()) s.Annotations.Source = "/docker/container/" + c.ID;
  s.Annotations = s.Annotations.Override(part.AsEventAnnotations());
  s.Fields = base.Clone();
  s.Fields->Merge(c.Fields.get());
  // The templates see the agent's and the container's fields. The user fields are merged after
  // this loop, so a label's own field is not among the fields here.
  const EventFields* sets[] = {s.Fields.get()};
  for (std::string* text : {&s.Annotations.Index, &s.Annotations.Source, &s.Annotations.Type}) {
    if (text->empty()) continue;
    *text = TemplateString(*text, std::span<const EventFields* const>(sets), nullptr, std::nullopt, s.Annotations,
                           false);
  }
  // A rootless engine's user writes the labels: they add fields, never
  // replace the agent's own.
  for (const auto& [k, v] : part.UserFields) {
    // With host_field "h" already set and a label giving it "x", a rootless container keeps "h"
    // while any other container gets "x".
    if (c.RootlessUID > 0)
      s.Fields->V.try_emplace(k, v);
    else
      s.Fields->V.insert_or_assign(k, v);
  }
  s.Interval = partInterval ? core::Duration(*partInterval) : interval;
  return s;
}

std::optional<std::shared_ptr<endpoints::ProcessRoot>> pinFor(const std::string& procPath,
                                                              const client::ContainerInfo& c,
                                                              const ConfirmFunc& confirm, std::string_view what) {
  const bool rootless = c.RootlessUID > 0;
  auto refuse = [&](std::string_view cause) {
    dockerLogger().Debug().Printf("not reading the {} of {}container {}: {}", what, rootless ? "rootless " : "", c.ID,
                                  cause);
    return std::nullopt;
  };
  // Without a confirmation function a rootless container is refused before its process directory
  // is opened.
  if (rootless && !confirm) return refuse("no way to confirm its process");
  const int uid = c.RootlessUID;
  auto root = endpoints::PinProcess(procPath, c.Pid, [&](int pid) -> core::Result<void> {
    if (rootless) return confirm(uid, pid);
    return core::Ok();
  });
  if (!root) return refuse(root.error().Message());
  // The record may be older than the container's last start: its pid may
  // have ended, or be another process's by now. Checked after the
  // confirmation, through the pinned directory: a process still there
  // after the confirmation held the pid all through it.
  if (auto mine = endpoints::CheckContainerProcess(*root, c.Pid, c.ID,
                                                   c.Started ? std::optional(c.StartedAt) : std::nullopt);
      !mine)
    return refuse(mine.error().Message());
  // Shared, because both the reads of the input and the handler's release step need the directory.
  return std::make_shared<endpoints::ProcessRoot>(std::move(*root));
}

void closeRoot(const std::shared_ptr<endpoints::ProcessRoot>& root) {
  // ProcessRoot::Close cannot fail on a descriptor it owns; there is
  // nothing to log.
  if (root) root->Close();
}

std::shared_ptr<pw::Handler> pipelineHandler(std::string name, std::unique_ptr<Pipeline> pipe,
                                             std::shared_ptr<Release> release,
                                             std::shared_ptr<endpoints::ProcessRoot> root,
                                             core::metrics::Gauge* gauge) {
  // Steps the caller added earlier run before this one, so they may still use the directory; the
  // gauge is lowered after it is closed.
  release->Add([root = std::move(root)] { closeRoot(root); });
  auto tracker = std::make_shared<core::metrics::GaugeTracker>(gauge);
  release->Add([tracker] { tracker->Close(); });
  std::vector<std::shared_ptr<StreamCloser>> closers;
  closers.push_back(std::shared_ptr<StreamCloser>(std::move(pipe)));
  // The callback owns the release steps and so keeps the directory and the tracker alive until the
  // handler lets go of it. Run does nothing the second time.
  return pw::HandlerFrom(std::move(name), std::move(closers), [release] { release->Run(); });
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netstats
