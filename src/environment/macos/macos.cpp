/*
 * Implements the macOS backend, which describes the Mac in its probe and gathers closers in
 * Configure. Probe first asks whether the platform is supported, then reads the facts once and
 * derives the hardware class, the host name and the host fields from that single reading.
 * Configure builds the macOS pipelines before the Prometheus collection and closes the former if
 * the latter fails. Both go through replaceable function members, which the constructor points at
 * the real implementations.
 */
#include "environment/macos/macos.h"

#include <utility>

#include "environment/macos/pipelines.h"
#include "environment/prometheus_collection.h"
#include "pipeline/field_names.h"
#include "pipeline/input/macos/host_input.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::environment::macos {

namespace mi = pipeline::input::macos;

namespace {

// The facts in the order of the host record's dimensions.
std::vector<std::pair<std::string_view, const std::string*>> factList(const hostFactsReading& f) {
  // The list points into f, so it is valid only as long as f lives; a caller must not pass a
  // temporary and keep the result. The laptop flag and the host name are not in it, as they are
  // reported elsewhere.
  return {{"macos.model", &f.model},           {"macos.chip", &f.chip},
          {"macos.os.version", &f.osVersion},  {"macos.os.build", &f.osBuild},
          {"macos.serial", &f.serial},         {"macos.model.number", &f.modelNumber},
          {"macos.firmware", &f.firmware},     {"macos.os.loader", &f.osLoader}};
}

// Copies character by character and swaps each dot for the whole separator, which may be longer
// than one character. With "_" the name macos.os.version becomes macos_os_version.
std::string withSeparator(std::string_view dotted) {
  const std::string_view sep = pipeline::FieldsSeparator();
  std::string out;
  for (char c : dotted) {
    if (c == '.') {
      out.append(sep);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

hostFactsReading readHostFacts() {
  // The facts come from the Mac's system registry; where macOS is not there
  // is nothing to read (the probe refuses before it asks).
  return {};
}

// A configured value is returned without being checked against the two known classes, and the
// match on auto is exact, so Auto would be taken as a class of its own.
std::string HardwareClass(const configuration::Configuration& conf, const hostFactsReading& facts) {
  if (conf.GeneralMacOS) {
    const std::string& v = conf.GeneralMacOS->HardwareClass;
    if (!v.empty() && v != "auto") return v;
  }
  return facts.laptop ? "laptop" : "desktop";
}

std::map<std::string, pipeline::FieldValue> baseFields(const std::string& hardwareClass) {
  return {{withSeparator("macos.hardware.class"), hardwareClass}};
}

std::map<std::string, std::any> hostFacts(const hostFactsReading& facts) {
  std::map<std::string, std::any> out;
  for (const auto& [name, value] : factList(facts)) {
    if (!value->empty()) out.emplace(withSeparator(name), *value);
  }
  return out;
}

// Succeeds with a null root: a caller has to read null as no cgroups here, not as a failure.
core::Result<std::shared_ptr<pipeline::input::system::cgroup::Root>> hostStats::CgroupRoot(
    const std::shared_ptr<pipeline::input::system::Info>&, const std::string&, const std::string&) {
  return std::shared_ptr<pipeline::input::system::cgroup::Root>();
}

core::Result<std::shared_ptr<pipeline::Input>> hostStats::HostInput(const HostInputOptions& o) {
  return mi::NewHostInput(o.SystemInfo, o.Annotations, o.Interval, o.Fields, o.Prefix);
}

core::Result<std::shared_ptr<pipeline::input::system::Info>> hostStats::SystemInfo(const std::string&) {
  return core::Fail(mi::ErrUnsupported);
}

const std::shared_ptr<HostStatsProvider> HostStats = std::make_shared<hostStats>();

// The function pipelines is written with its namespace because the member of the same name would
// hide it. The two null arguments mean no Kubernetes client and no node labels.
Environment::Environment()
    : supported([] { return mi::PlatformSupported(); }),
      readFacts(readHostFacts),
      pipelines(environment::macos::pipelines),
      prometheus([](const SystemContext& ctx) {
        return SetupPrometheusCollection(nullptr, nullptr, ctx.Annotations.Host, ctx);
      }) {}

std::string Environment::Name() const { return "macos"; }

core::Result<BackendProbe> Environment::Probe(const IdentityContext& ctx) {
  if (!supported()) return core::Fail(mi::ErrUnsupported);
  const hostFactsReading facts = readFacts();
  // Stands in when the context has no configuration, so the class is then decided by the laptop
  // flag alone.
  static const configuration::Configuration empty{};
  const std::string cls = HardwareClass(ctx.Configuration ? *ctx.Configuration : empty, facts);
  BackendProbe p;
  p.Hostname = facts.hostName;
  p.HostStats = HostStats;
  p.BaseFieldsExtra = baseFields(cls);
  p.HostStatsFields = hostFacts(facts);
  return p;
}

// Either both parts are set up or neither stays open. An entry without a closer is allowed and
// skipped in the clean-up, and errors from closing are dropped so that the caller sees the
// Prometheus error that caused it.
core::Result<BackendContribution> Environment::Configure(const SystemContext& ctx) {
  auto built = pipelines(ctx);
  if (!built) return core::Fail(built.error());
  auto prom = prometheus(ctx);
  if (!prom) {
    // The macOS pipelines are released before the set-up fails.
    for (auto& c : *built) {
      if (c.Closer) (void)c.Closer->Close();
    }
    return core::Fail(prom.error());
  }
  BackendContribution out;
  // Moved only now, since the failure path above still needs the list. The macOS closers come
  // first and the Prometheus ones after them.
  out.Closers = std::move(*built);
  for (auto& c : *prom) out.Closers.push_back(std::move(c));
  return out;
}

}  // namespace quorvand::environment::macos
