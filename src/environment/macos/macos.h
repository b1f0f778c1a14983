// The macOS runtime backend. Its probe refuses at once where macOS is not
// ("macos inputs run on macOS only"), so an agent configured with
// environment = macos stops at start on Linux; on a Mac it reports the
// hardware class and the host facts and hands the instance the macOS
// provider of host statistics. Configure builds the macOS pipelines and the
// Prometheus collection.
//
// The backend keeps no state; the instance calls it from its start-up task.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "environment/context.h"

namespace quorvand::environment::macos {

// What the platform reports about the Mac, read once per probe. An empty
// text marks a fact that could not be read.
struct hostFactsReading {
  std::string model;
  std::string chip;
  std::string osVersion;
  std::string osBuild;
  std::string serial;
  std::string modelNumber;
  std::string firmware;
  std::string osLoader;
  bool laptop = false;
  std::string hostName;
};

// The platform's reader of the host facts; on macOS only.
hostFactsReading readHostFacts();

// The configured [general.macos] hardwareClass unless absent, empty or
// "auto"; otherwise "laptop" for a portable, else "desktop".
std::string HardwareClass(const configuration::Configuration& conf, const hostFactsReading& facts);

// The single base field macos<sep>hardware<sep>class.
std::map<std::string, pipeline::FieldValue> baseFields(const std::string& hardwareClass);

// The non-empty facts, named by their dotted names with "." replaced by the
// field separator.
std::map<std::string, std::any> hostFacts(const hostFactsReading& facts);

// The macOS provider of host statistics: no cgroups, no procfs, the macOS
// host input.
class hostStats final : public HostStatsProvider {
 public:
  core::Result<std::shared_ptr<pipeline::input::system::cgroup::Root>> CgroupRoot(
      const std::shared_ptr<pipeline::input::system::Info>& info, const std::string& cgroupPath,
      const std::string& cgroupVersion) override;
  core::Result<std::shared_ptr<pipeline::Input>> HostInput(const HostInputOptions& options) override;
  bool Procfs() override { return false; }
  // ErrUnsupported where macOS is not.
  core::Result<std::shared_ptr<pipeline::input::system::Info>> SystemInfo(const std::string& procPath) override;
};

// The provider every probe hands out; set once, never changed.
extern const std::shared_ptr<HostStatsProvider> HostStats;

class Environment final : public environment::Backend {
 public:
  Environment();
  // "macos"
  std::string Name() const override;
  // ErrUnsupported where macOS is not; nothing else is read then.
  core::Result<BackendProbe> Probe(const IdentityContext& ctx) override;
  core::Result<BackendContribution> Configure(const SystemContext& ctx) override;

  // Seams for tests: whether the platform is macOS, the facts reader, the
  // pipeline assembly and the Prometheus set-up.
  std::function<bool()> supported;
  std::function<hostFactsReading()> readFacts;
  std::function<core::Result<std::vector<ContextClosable>>(const SystemContext&)> pipelines;
  std::function<core::Result<std::vector<ContextClosable>>(const SystemContext&)> prometheus;
};

}  // namespace quorvand::environment::macos
