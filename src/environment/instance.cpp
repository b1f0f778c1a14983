/*
 * Creates an Instance and prepares what Initialize later starts from. NewInstance exports the
 * process's environment variables, builds the info tags and base fields from the configuration,
 * and files the database closers into the shutdown group. Initialize adds further closers through
 * addCloser and addClosers, and ShutdownAll drains the group, lower order numbers first. The
 * helpers for build time, architecture and environment also serve ExportBuildEnv, which needs no
 * instance.
 */
#include "environment/instance.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/aws/ec2_metadata/ec2_metadata.h"
#include "core/cpus.h"
#include "core/env/env.h"
#include "core/generator/generator.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "internal/version/version.h"
#include "pipeline/input/file/db/ack_db.h"
#include "settings/store.h"

namespace quorvand::environment {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// Falls back to a static empty section, so callers can hold the reference without a null check.
// When the section exists, the reference is only good for as long as conf keeps it.
const configuration::GeneralConfig& generalOf(const configuration::Configuration& conf) {
  static const configuration::GeneralConfig empty;
  return conf.General ? *conf.General : empty;
}

// Closes the state database handle at shutdown.
class dbCloser final : public pipeline::Closer {
 public:
  explicit dbCloser(core::database::Handle db) : db_(std::move(db)) {}
  core::Result<void> Close() override { return db_.Close(); }

 private:
  // Owned by the closer: NewInstance moves the handle in and keeps no copy.
  core::database::Handle db_;
};

// Closes the acknowledgement database at shutdown.
class ackDBCloser final : public pipeline::Closer {
 public:
  explicit ackDBCloser(std::shared_ptr<pipeline::input::file::db::AckDB> db) : db_(std::move(db)) {}
  core::Result<void> Close() override { return db_->Close(); }

 private:
  // Shared with the Instance and with the contexts Initialize builds, so the object outlives
  // Close() while one of them still holds it.
  std::shared_ptr<pipeline::input::file::db::AckDB> db_;
};

// YYYYMMDD of a time, in UTC.
std::string eightDigitDate(core::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  tm parts{};
  gmtime_r(&secs, &parts);
  // struct tm counts years from 1900 and months from 0, hence the offsets. 5 March 2024 is stored
  // as 124, 2 and 5 and becomes "20240305".
  return fmt::format("{:04}{:02}{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

}  // namespace

EC2MetadataRetriever DefaultEC2MetadataRetriever() {
  // The service's link-local address; tests hand NewInstance a retriever
  // bound to a loopback fake instead.
  return [](const std::map<std::string, std::string>& paths) {
    return core::aws::ec2_metadata::Retrieve("http://169.254.169.254", paths);
  };
}

// Decided when the program is compiled, so it names the target of the build and not the machine: a
// 32-bit x86 build reports "386" on a 64-bit host too. PowerPC counts only as little-endian 64-bit
// and RISC-V only as 64-bit; their other variants give "unknown".
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int UsableCPUs() { return core::UsableCPUs(); }

core::WallTime BuildTime() {
  auto t = internal::version::BuildTime();
  // A default-constructed time means that no build time was recorded. The current time stands in
  // for it, so in such a build the value differs from call to call.
  if (t == internal::version::Time{}) return core::RealClock().Now();
  return std::chrono::time_point_cast<core::WallTime::duration>(t);
}

// The last member of each entry is perStart. It is true for the two values tied to one run, the
// instance ID and a UUID made anew on each call; the version, build date and architecture describe
// the build.
std::vector<processVar> processEnv(const std::string& instanceID, const std::string& version, core::WallTime buildAt) {
  return {
      {"QUORVAND_INSTANCE_ID", instanceID, true},
      {"QUORVAND_VERSION", version, false},
      {"QUORVAND_BUILD_DATE", eightDigitDate(buildAt), false},
      {"QUORVAND_INSTANCE_RUNTIME_ID", NewUUIDv4(), true},
      {"QUORVAND_ARCH", std::string(BuildArch()), false},
  };
}

void setProcessEnv(const std::string& name, const std::string& value, bool) {
  // The final 1 overwrites a value inherited from the parent process. Failure is only logged, so
  // startup continues without the variable. setenv must not run while other threads read the
  // environment.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    logger().Debug().Printf("failed to set {}. {}", name, core::ErrnoText(errno));
  }
}

void exportProcessEnvVars(const std::string& instanceID, const std::string& version, core::WallTime buildAt) {
  for (const auto& v : processEnv(instanceID, version, buildAt)) setProcessEnv(v.name, v.value, v.perStart);
}

// Passes an empty instance ID because that entry, like the runtime UUID, is marked perStart and
// skipped below. Only version, build date and architecture are set.
void ExportBuildEnv() {
  for (const auto& v : processEnv("", std::string(internal::version::Version), BuildTime())) {
    if (!v.perStart) setProcessEnv(v.name, v.value, v.perStart);
  }
}

// Returns a new object on each call, so callers may add to it freely, as buildBaseFields does.
// Values go through FormatWith together with the extra variables; names are taken as they are.
std::shared_ptr<pipeline::EventFields> GeneralFields(const configuration::GeneralConfig& general,
                                                     const std::map<std::string, std::string>& extra) {
  auto fields = std::make_shared<pipeline::EventFields>();
  for (const auto& [name, value] : general.Fields) {
    fields->V.insert_or_assign(name, core::env::FormatWith(value, extra));
  }
  return fields;
}

// The casts and the std::string conversions fix the type that each tag is stored with: created_at
// and cpu_count as 64-bit integers, addon as the text "true" or "false" and not as a bool.
std::shared_ptr<pipeline::EventFields> buildInfoTags(const configuration::Configuration& conf,
                                                     const std::string& instanceID, core::WallTime createdAt,
                                                     const std::string& version) {
  const configuration::GeneralConfig& general = generalOf(conf);
  auto tags = std::make_shared<pipeline::EventFields>();
  tags->V.insert_or_assign("instance_id", instanceID);
  tags->V.insert_or_assign(
      "created_at",
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(createdAt.time_since_epoch()).count()));
  tags->V.insert_or_assign("cpu_count", static_cast<int64_t>(UsableCPUs()));
  tags->V.insert_or_assign("environment", general.Environment);
  tags->V.insert_or_assign("addon", std::string(general.Addon ? "true" : "false"));
  tags->V.insert_or_assign("quorvand_version", version);
  return tags;
}

// Fetches metadata only when the configuration asks for some, so other setups make no request. A
// missing retriever or a failed request is logged and startup goes on with the fields gathered so
// far.
std::shared_ptr<pipeline::EventFields> buildBaseFields(const configuration::GeneralConfig& general,
                                                       const EC2MetadataRetriever& retrieve) {
  auto fields = GeneralFields(general, {});
  if (general.EC2Metadata.empty()) return fields;
  logger().Debug().Printf("retrieving ec2 metadata");
  if (!retrieve) {
    logger().Warn().Printf("failed to retrieve ec2 metadata. {}", "the EC2 metadata client is not available in this build");
    return fields;
  }
  auto [items, err] = retrieve(general.EC2Metadata);
  if (err) logger().Warn().Printf("failed to retrieve ec2 metadata. {}", err->Message());
  // Runs even after an error, so whatever the retriever did return is kept. A metadata item
  // replaces a configured field of the same name.
  for (const auto& [name, value] : items) fields->V.insert_or_assign(name, value);
  return fields;
}

// Takes the options by value and moves most of them into the instance. options.Configuration must
// not be null, as it is dereferenced at once. No inputs or outputs are started here; that is left
// to Initialize.
std::unique_ptr<Instance> NewInstance(InstanceOptions options) {
  std::unique_ptr<Instance> inst(new Instance());
  const std::string version(internal::version::Version);
  const configuration::Configuration& conf = *options.Configuration;
  const configuration::GeneralConfig& general = generalOf(conf);

  inst->BuildAt = BuildTime();
  // Comes before the host name and the general fields are put through core::env below, so the
  // variables are already set at that point.
  exportProcessEnvVars(options.InstanceID, version, inst->BuildAt);
  inst->initialHTTPClient_ = fmt::format("{}/{}.{}", "quorvand-http-client", version, internal::version::BuildDate);
  inst->initialStartedAt_ = core::RealClock().Now();
  inst->initialAnnotations_.Host = general.Hostname.empty() ? std::string() : core::env::Format(general.Hostname);

  // Copied, not moved: conf and general refer into this object and are used until the end of the
  // function.
  inst->Configuration = options.Configuration;
  inst->settings_ = std::move(options.Settings);
  inst->dataFolderPath_ = std::move(options.DataFolderPath);
  inst->ackDB_ = std::move(options.AckDB);
  inst->ackDBCleanup_ = options.AckDBCleanup;
  inst->InstanceID = options.InstanceID;
  inst->CreatedAt = options.CreatedAt;
  inst->Version = version;
  inst->backends_ = std::move(options.Backends);
  // Callers may supply their own kit, as the HTTP tests do with a fake one.
  inst->outputs_ = options.Outputs ? std::move(*options.Outputs) : DefaultOutputKit();

  // Reads InstanceID and CreatedAt from the instance, so it must follow their assignment above.
  inst->InfoTags = buildInfoTags(conf, inst->InstanceID, inst->CreatedAt, version);
  inst->initialBaseFields_ =
      buildBaseFields(general, options.EC2Metadata ? *options.EC2Metadata : DefaultEC2MetadataRetriever());

  // Both databases close after every other closer: outputs (5000) can
  // still acknowledge into them while they drain.
  inst->shutdown_.add(6000, "db", std::make_shared<dbCloser>(std::move(options.DB)));
  // The acknowledgement database is optional and gets a closer only if present. Its order, 5999,
  // puts it just before the state database at 6000.
  if (inst->ackDB_) inst->shutdown_.add(5999, "ackDB", std::make_shared<ackDBCloser>(inst->ackDB_));
  return inst;
}

// Also works after Initialize failed part-way, because closers are filed as each step succeeds.
// The database closers are there from NewInstance on.
void Instance::ShutdownAll(const core::Context& ctx) { shutdown_.drain(ctx); }

void Instance::addCloser(const ContextClosable& c) { shutdown_.add(c.Order, c.Name, c.Closer); }

void Instance::addClosers(const std::vector<ContextClosable>& cs) {
  for (const auto& c : cs) addCloser(c);
}

}  // namespace quorvand::environment
