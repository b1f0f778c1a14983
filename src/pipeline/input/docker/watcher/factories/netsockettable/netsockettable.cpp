/*
 * Turns the description of a container into at most one unit that reads its socket tables. Plan
 * filters the container and returns a unit whose closure, when run, calls build. That step
 * registers the container's addresses, picks the output, pins the process directory, then makes
 * the input and the pipeline, in that order. Clean-up collects in one Release, which each later
 * exit either runs at once or hands to the handler it returns. Options and input maker are plain
 * members set after construction, so they must be in place before units are planned or built.
 */
#include "pipeline/input/docker/watcher/factories/netsockettable/netsockettable.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/confined/confined.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/syserr.h"
#include "pipeline/output/factory.h"
#include "pipeline/output_name.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::docker::watcher::factories::netsockettable {

namespace pw = ::quorvand::pipeline::watcher;
namespace nst = ::quorvand::pipeline::input::system::netsockettable;
using netstats::dockerLogger;

namespace {

class socketTableFactory final : public pw::Factory, public std::enable_shared_from_this<socketTableFactory> {
 public:
  // A null fields pointer becomes an empty set, so build can dereference fields_ without a check.
  socketTableFactory(PipelineBuilder pipelineBuilder, std::string procPath, const EventFields* fields,
                     core::Duration interval, std::shared_ptr<nst::IPResolver> resolver, bool group,
                     EventAnnotations annotations, std::shared_ptr<output::Factory> outputFactory)
      : newInput_([](nst::Config c) { return nst::NewInput(std::move(c)); }),
        pipelineBuilder_(std::move(pipelineBuilder)),
        procPath_(std::move(procPath)),
        fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        interval_(interval),
        resolver_(std::move(resolver)),
        group_(group),
        annotations_(std::move(annotations)),
        outputFactory_(std::move(outputFactory)),
        mRate_(core::metrics::GetGauge(
            "docker_handlers(name=net_socket_table)",
            "Number of currently active net-socket-table watcher handlers across all Docker containers; each Docker "
            "container whose /proc/<pid>/net socket table is being scanned contributes one to this gauge.")) {}

  std::string Name() const override { return "net_socket_table"; }

  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto found = netstats::networkContainer(object, static_cast<bool>(options_.Confirm),
                                            "cannot monitor net socket table for container with pid=0. container {}");
    if (!found) return std::unexpected(found.error());
    std::vector<pw::Unit> units;
    auto c = *found;
    if (!c) return units;
    auto def = netstats::definitionOf(*c);
    // Only an explicit true skips the container; an unset value and an explicit false both go on
    // to a unit.
    if (def->NetTable.Disabled && *def->NetTable.Disabled) {
      dockerLogger().Debug().Printf("disabled for {}", c->ID);
      return units;
    }
    // The unit holds the factory weakly, so a unit that is still kept somewhere does not keep the
    // factory alive. The lock taken when the unit runs then holds the factory for the length of
    // build.
    std::weak_ptr<socketTableFactory> self = weak_from_this();
    units.push_back(
        netstats::networkUnit(procPath_, *c, [self, c, def]() -> core::Result<std::shared_ptr<pw::Handler>> {
          auto f = self.lock();
          if (!f) return core::Fail("net socket table factory is gone");
          return f->build(*c, *def);
        }));
    return units;
  }

  // Has three outcomes: a handler, a null handler without an error when the process directory
  // could not be pinned, and an error when the input or the pipeline cannot be made.
  core::Result<std::shared_ptr<pw::Handler>> build(const client::ContainerInfo& c, const Definition& d) {
    const auto& nt = d.NetTable;
    const std::string name = fmt::format("docker_container_netsockettable({})", c.ID);
    // A rootless engine's user chose its addresses: they name nothing.
    const bool names = c.RootlessUID <= 0 && resolver_;
    // The same string is stored now and compared on release, so it is worked out once; a different
    // spelling later would leave the entries behind.
    const std::string owner = ownerName(c);
    auto release = std::make_shared<netstats::Release>();
    if (names) {
      // The names go in before the output is looked at, so that a devnull unit has them too. From
      // here on, a return has to run the release or pass it to a handler, or the names outlive the
      // unit.
      for (const auto& ip : c.IP) resolver_->Store(ip, owner);
      // A newer unit may have taken an address since: only ours goes.
      release->Add([resolver = resolver_, ips = c.IP, owner] {
        // May run long after build has returned, so it works on captured copies of the addresses
        // and the name and not on c.
        for (const auto& ip : ips) resolver->CompareAndDelete(ip, owner);
      });
    }

    PipelineBuilder b = pipelineBuilder_;
    if (nt.Output) {
      if (HasAnIndexOrMoreThanOneOutput(*nt.Output)) {
        dockerLogger().Warn().Printf(
            "container net socket table do not support index override with output, or multiple output definitions. "
            "using the default output instead. container {} ({})",
            c.Name, c.ID);
      } else if (outputFactory_) {
        // Changes the local copy of the builder, so other containers keep the factory's default
        // output.
        b = b.SetOutputBuilder(outputFactory_->Get(*nt.Output));
      }
    }
    // Checked after the override, because either the default or the container's own output may be
    // devnull. No process directory is pinned yet, so the handler has just the names to undo.
    if (b.IsOutputDevNull()) {
      // Nothing to read, but the names serve the other socket tables.
      return std::shared_ptr<pw::Handler>(pw::HandlerFrom(name, {}, [release] { release->Run(); }));
    }

    auto root =
        netstats::pinFor(procPath_, c, options_.Confirm, "socket table");
    // Not being able to pin the process is no error for the caller: the names are taken back and a
    // null handler says there is nothing to run.
    if (!root) {
      release->Run();
      return std::shared_ptr<pw::Handler>();
    }
    netstats::UnitSettings s = netstats::unitSettings(annotations_, *fields_, interval_, c, nt, nt.Interval);

    nst::Config in;
    // Only what lies below the checked process's directory.
    in.Path = "net";
    // Opens relative to the pinned descriptor and not through a pid path, so a pid that now
    // belongs to another process does not redirect the read. The closure keeps its own copy of the
    // pinned root. It returns an open descriptor that nothing here closes; that falls to the
    // caller.
    in.Fsys = [pinned = *root](const std::string& rel) -> core::Result<int> {
      int fd = core::confined::OpenBeneath(pinned->Fd(), rel, O_RDONLY);
      if (fd < 0) return core::Fail(core::SysError("open", rel, errno));
      return fd;
    };
    // When the container names nothing, its input gets no resolver either, so the peers it reports
    // stay unnamed.
    if (names) in.Resolver = resolver_;
    // A value set on the container wins even when it is false: with group_ true and a setting of
    // false, the input does not group.
    in.Group = nt.Group ? *nt.Group : group_;
    in.Annotations = std::move(s.Annotations);
    in.Interval = s.Interval;
    in.Fields = std::move(s.Fields);
    auto input = newInput_(std::move(in));
    if (!input) {
      release->Run();
      netstats::closeRoot(*root);
      return core::Fail(core::Error::WrapPrefix("failed to build net socket table input. ", input.error()));
    }
    auto pipe = b.SetInput(*input).Rename("container-net-socket-table-" + c.ID).Build();
    if (!pipe) {
      // No handler exists yet to own the names and the pinned root, so both are undone here by
      // hand.
      release->Run();
      netstats::closeRoot(*root);
      return core::Fail(core::Error::WrapPrefix("failed to build pipeline. ", pipe.error()));
    }
    // From here the handler is what undoes the names, the root and the gauge when it closes.
    return netstats::pipelineHandler(name, std::move(*pipe), release, *root, mRate_);
  }

  // Written by NewFactory and setInputMaker after construction and without a lock, unlike the
  // const members below.
  netstats::Options options_;
  InputMaker newInput_;

 private:
  const PipelineBuilder pipelineBuilder_;
  const std::string procPath_;
  const std::shared_ptr<EventFields> fields_;
  const core::Duration interval_;
  const std::shared_ptr<nst::IPResolver> resolver_;
  const bool group_;
  const EventAnnotations annotations_;
  const std::shared_ptr<output::Factory> outputFactory_;
  core::metrics::Gauge* const mRate_;
};

}  // namespace

// Besides being shown to readers, this string marks who owns a resolver entry, so a change of
// format must reach storing and deleting alike. An id shorter than 12 characters appears whole.
std::string ownerName(const client::ContainerInfo& c) {
  return fmt::format("container: {} ({})", c.Name, c.ID.substr(0, 12));
}

core::Result<std::shared_ptr<pw::Factory>> NewFactory(PipelineBuilder pipelineBuilder, std::string procPath,
                                                      const EventFields* fields, core::Duration interval,
                                                      std::shared_ptr<nst::IPResolver> resolver, bool group,
                                                      EventAnnotations annotations,
                                                      std::shared_ptr<output::Factory> outputFactory,
                                                      const std::vector<Option>& options) {
  // The object must be owned by a shared_ptr: otherwise weak_from_this in Plan gives an empty
  // pointer and the units fail when built.
  auto f = std::make_shared<socketTableFactory>(std::move(pipelineBuilder), std::move(procPath), fields, interval,
                                                std::move(resolver), group, std::move(annotations),
                                                std::move(outputFactory));
  f->options_ = netstats::applied(options);
  return std::shared_ptr<pw::Factory>(std::move(f));
}

// A factory of another type is left as it is, without an error.
void setInputMaker(pw::Factory& f, InputMaker maker) {
  if (auto* s = dynamic_cast<socketTableFactory*>(&f)) s->newInput_ = std::move(maker);
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netsockettable
