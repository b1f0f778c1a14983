// Kernel, network-protocol and clock samples of the host: pressure-stall
// totals, TCP and UDP counters, the connection-tracking table's fill, the
// file-handle count and the clock state. Raw cumulative counters or
// current values; rates are the caller's. Each part fails on its own, with
// its OK flag false and a DEBUG line.
#pragma once

#include <sys/timex.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::input::system {

struct PressureSample {  // microseconds of stall
  uint64_t CPUSome = 0, MemorySome = 0, MemoryFull = 0, IOSome = 0, IOFull = 0;
  bool OK = false;
};

struct PressureTotals {
  uint64_t Some = 0;
  uint64_t Full = 0;
  bool HasFull = false;
};

struct NetProtocolSample {
  uint64_t TCPEstablished = 0, TCPOutSegments = 0, TCPRetransmitted = 0, TCPOutResets = 0, TCPAttemptFails = 0,
           TCPListenOverflows = 0, TCPListenDrops = 0, UDPInErrors = 0, UDPRcvbufErrors = 0, UDPSndbufErrors = 0;
  bool SNMPOK = false;
  bool NetstatOK = false;
};

struct ConntrackSample {
  int64_t Entries = 0, Max = 0;
  bool OK = false;
};

struct FilesSample {
  int64_t Open = 0, Max = 0;
  bool OK = false;
};

struct ClockSample {
  bool Synced = false;
  double OffsetSeconds = 0, MaxErrorSeconds = 0;
  bool OK = false;
};

struct KernelSample {
  PressureSample Pressure;
  NetProtocolSample Net;
  ConntrackSample Conntrack;
  FilesSample Files;
  ClockSample Clock;
};

// Runs `op` inside the network namespace of the file nsPath.
using JoinFunc = std::function<core::Result<void>(const std::string& nsPath, const std::function<core::Result<void>()>& op)>;

// Reads the kernel sample below procPath; `join` enters the host's network
// namespace when the conntrack count needs it.
KernelSample readKernelSample(const std::string& procPath, const JoinFunc& join);

// Opens nsPath and runs op inside that namespace through netns::Do.
core::Result<void> joinNetNamespace(const std::string& nsPath, const std::function<core::Result<void>()>& op);

// Whether <proc>/1/ns/net and <proc>/self/ns/net are the same namespace.
bool sameNetNamespace(const std::string& procPath);

// One pressure file: its read error, or "<path>: no pressure totals".
core::Result<PressureTotals> ReadPressure(const std::string& path);

// The kernel's clock state; replaceable for tests.
extern std::function<int(struct timex*)> adjtimexFunc;

namespace parse {
core::Result<PressureTotals> Pressure(std::string_view text, const std::string& path);
std::map<std::string, std::map<std::string, uint64_t>> SNMPTables(std::string_view text);
std::map<std::string, uint64_t> SNMP6(std::string_view text);
FilesSample FileNr(std::string_view text);
// The first field of the first data line, hexadecimal; false when none.
bool ConntrackStat(std::string_view text, int64_t& entries);
ClockSample Clock(int state, const struct timex& tx);
}  // namespace parse

}  // namespace quorvand::pipeline::input::system
