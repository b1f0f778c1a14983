// The socket table input: at a fixed interval, one log event per listening
// socket and per group of connections of a net directory's tcp, tcp6, udp
// and udp6 tables, each a short comma-separated line
//
//   local address,local ports,remote address,remote ports,remote name,count[,owner pid,owner command]
//
// naming, where it can, the process that owns a listening or service socket
// (the owner cache, rationed: one scan of the process table per 60 s, a
// socket nobody holds looked for again after 600 s) and the workload behind
// a remote address (the IP resolver, shared by every socket table input and
// filled by the Kubernetes name watcher).
//
// Next runs on the pipeline's read task only; the owner cache is that
// task's. IPResolver is safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/netsockettable/netsockettable.h"

namespace quorvand::pipeline::input::system::netsockettable {

// An address text to a name, shared by many tasks.
class IPResolver {
 public:
  virtual ~IPResolver() = default;
  // Removes the entry only while it still maps to name.
  virtual void CompareAndDelete(const std::string& address, const std::string& name) = 0;
  virtual void Delete(const std::string& address) = 0;
  // The name, or "" for an unknown address.
  virtual std::string Resolve(const std::string& address) = 0;
  virtual void Store(const std::string& address, const std::string& name) = 0;
};

// An empty resolver.
std::shared_ptr<IPResolver> NewIPResolver();

struct Config {
  std::string Path;  // the net directory holding tcp, tcp6, udp, udp6
  OpenFile Fsys;     // reads the tables instead of the OS when set
  std::shared_ptr<IPResolver> Resolver;  // may be null
  bool Group = false;
  std::string OwnersProcPath;  // "" = no owners
  PortRange Ephemeral;         // zero = DefaultEphemeralPorts
  EventAnnotations Annotations;
  core::Duration Interval{0};
  std::shared_ptr<EventFields> Fields;
  core::Clock* Clock = nullptr;  // null: the real clock
};

// Error "netsockettable: Path is required" without Path.
core::Result<std::shared_ptr<Input>> NewInput(Config c);

// A process's command name made safe for the comma-separated line: one
// trailing line feed removed, commas, control characters and DEL to "_",
// bytes that are not UTF-8 to U+FFFD. "" when comm cannot be read.
std::string readComm(const std::string& procDir);

// The socket inodes a process holds (its fd links of the form socket:[N]).
std::vector<int64_t> socketInodes(const std::string& procDir);

}  // namespace quorvand::pipeline::input::system::netsockettable
