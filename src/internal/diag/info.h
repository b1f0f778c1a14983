// The two reports of the diagnostics archive that describe the process and
// the host: info.txt (health, runtime figures, release and build identity,
// the instance's identity and info tags, the container engine's version
// report, every open descriptor with what it points to) and dns.txt (the
// resolver choice, the variables that steer it, the head of each resolver
// file). Plain text, one fact a line, for a human reader.
//
//   std::string info = InfoReport(facts, health, {});        // info.txt
//   std::string dns = DNSReport({});                          // dns.txt
//
// Each report is built whole in memory. The descriptor listing guards its
// stat calls: one that hangs (a dead network mount) is given up after 2 s,
// and every later descriptor of the listing is then listed without stat.
// Functions are safe to call from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "internal/netdns/netdns.h"
#include "pipeline/input/system/netsockettable/netsockettable.h"

namespace quorvand::environment {
class Instance;
}
namespace quorvand::core::health {
class Registry;
}

namespace quorvand::internal::diag {

// What info.txt reads of the daemon.
struct DaemonFacts {
  // The instance's initialization has returned: info tags and the engine's
  // report are complete.
  bool Initialized = false;
  std::string InstanceID;
  core::WallTime CreatedAt{};
  // [general] addon of the start-up configuration.
  bool Addon = false;
  // The instance's info tags as (name, text form).
  std::vector<std::pair<std::string, std::string>> InfoTags;
  // The container engine's version report lines ("api_version.used = 1.44"),
  // asked under the context's deadline; empty when the instance has no
  // Docker client or it offers no report.
  std::function<std::vector<std::string>(const core::Context&)> DockerVersionReport;
};

// The facts of a built instance.
DaemonFacts FactsOf(const environment::Instance& inst, bool initialized);

// What the descriptor listing reads, replaceable for tests.
struct DescriptorOptions {
  // The process's descriptor directory and net directory; the own
  // process's (/proc/<pid>/fd, /proc/<pid>/net) when empty.
  std::string FdDir;
  std::string NetDir;
  // The status of a path following links; stat(2) when empty.
  std::function<core::Result<struct stat>(const std::string&)> Stat;
  // The budget of the listing's stat calls.
  core::Duration StatTimeout = std::chrono::seconds(2);
};

// The errors of a guarded stat that timed out, now or earlier.
extern const core::Error ErrStatTimedOut;     // "stat timed out"
extern const core::Error ErrStatNotStated;    // "not stated: an earlier stat timed out"

// The guarded status reader of one listing: each stat runs on a short task
// of its own; after the first one that does not answer within the budget,
// every later call fails at once with ErrStatNotStated. A task left hanging
// owns only what it shares with this reader and ends when the stat returns.
// Not safe for concurrent use.
class descriptorStat {
 public:
  descriptorStat(std::function<core::Result<struct stat>(const std::string&)> stat, core::Duration timeout);
  core::Result<struct stat> Do(const std::string& path);

 private:
  std::function<core::Result<struct stat>(const std::string&)> stat_;
  core::Duration timeout_;
  bool stuck_ = false;
};

using SocketTables = std::map<std::string, pipeline::input::system::netsockettable::Table>;

// The tcp, tcp6, udp and udp6 tables below netDir, without folding; the
// ones that cannot be read are left out.
SocketTables getSocketTables(const std::string& netDir);

// "<local>:<port> -> <remote>:<port> (<state>)" of the connection with that
// inode, or "" (listening sockets are not matched).
std::string searchInSocketTables(const SocketTables& tables, int64_t inode);

// The description of one descriptor entry (see the file comment).
std::string describeDescriptor(const std::string& dir, const std::string& name, const SocketTables& tables,
                               descriptorStat& ds);

// "<dir>:\n" is not included: one "- <n> -> <description>\n" line per
// entry in byte order of the names, or "- failed to read <error>\n".
std::string writeDescriptors(const std::string& dir, const SocketTables& tables, const DescriptorOptions& opts);

// The whole of info.txt. build and dep lines come from the record of the
// running executable.
std::string InfoReport(const DaemonFacts& facts, const core::health::Registry& health, const DescriptorOptions& opts);

// Reads at most max bytes of path; longer is set when the file holds more.
struct Head {
  std::string bytes;
  bool longer = false;
};
core::Result<Head> readHead(const std::string& path, size_t max);

inline constexpr size_t kResolverFileLimit = 1 << 20;

// The whole of dns.txt for the resolver inputs (the process's by default).
// files replaces the list of reported files for tests.
std::string DNSReport(const netdns::Inputs& in, const std::vector<std::string>& files = {});

}  // namespace quorvand::internal::diag

namespace quorvand::internal::diag {

// t in the local zone laid out with a reference-time layout.
std::string formatLocalTime(core::WallTime t, std::string_view layout);

}  // namespace quorvand::internal::diag
