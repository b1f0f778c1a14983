// The network statistics input: per network interface, what was received
// and sent between two readings of a net/dev file, and, where a link
// directory (/sys/class/net) is given, speed, carrier, carrier changes and
// MTU. One input serves one network namespace: the host's, a container's or
// a pod's.
//
// For a pod the input holds the process's namespace open from the start,
// checks at every reading that the process it reads through still lives in
// it, and reads from inside the held namespace (netns::Do) when it does not;
// a namespace that proves to be the host's makes the input silent.
//
//   Config c; c.Path = "/proc/1/net/dev"; c.Prefix = "quorvand.host.net."; c.SysClassNet = "/sys/class/net";
//   auto in = netstats::NewInput(std::move(c));   // Result<shared_ptr<pipeline::Input>>
//
// Next, Initialize and Close run on the pipeline's tasks; the held
// namespace's lock keeps Close from closing it under a read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::input::system::netstats {

struct Config {
  std::string Path;  // the net/dev file read
  // Reads a file whole instead of the operating system; absent = the OS.
  std::function<core::Result<std::string>(const std::string& path)> Fsys;
  std::string Prefix;       // of every metric name
  std::string SysClassNet;  // link directory; "" = no link metrics
  EventAnnotations Annotations;
  core::Duration Interval{0};
  std::shared_ptr<EventFields> Fields;
  std::string NsPath;      // the process's namespace link; "" = none
  std::string HostNSPath;  // the host's namespace link; "" = no host check
  std::string Owner;       // must appear in the process's cgroup file; "" = no check
  bool FromZero = false;
  core::Clock* Clock = nullptr;  // null: the real clock
};

// Error "netstats: Path is required" without Path.
core::Result<std::shared_ptr<Input>> NewInput(Config c);

// The eight counters of one interface: received bytes, packets, errors,
// drops; sent bytes, packets, errors, drops.
struct Counters {
  uint64_t v[8] = {};
};
// Parses a /proc/net/dev text (the name `source` appears in messages).
std::map<std::string, Counters> parseStats(std::string_view text, const std::string& source);

}  // namespace quorvand::pipeline::input::system::netstats
