// Reading the kernel's socket tables (tcp, tcp6, udp, udp6 below a proc net
// directory) into listening sockets and groups of connections, and reading
// the range of ephemeral ports.
//
//   auto ports = EphemeralPorts("/proc");
//   auto t = ReadTable("/proc/net", "tcp", 1000, 100, /*fold=*/true, ports);
//   if (t) for (auto& [key, g] : t->Groups) ...
//
// Folding keeps a busy host's output small: the connections between the
// same two addresses in one state become one group with a count and the
// range of ports they used. Without folding each socket is its own group
// whose key carries its inode, which is how the daemon finds its own
// descriptors among the tables.
//
// Every function here is a pure reader: safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace quorvand::pipeline::input::system::netsockettable {

// One socket, or the key of one group (compared field by field).
struct Record {
  std::string LocalAddr;
  int LocalPort = 0;
  std::string RemoteAddr;
  int RemotePort = 0;
  std::string State;
  int64_t INode = 0;

  bool operator==(const Record&) const = default;
  auto operator<=>(const Record&) const = default;
};

struct RecordHash {
  size_t operator()(const Record& r) const noexcept;
};

// One group of connections: the ranges of ports its sockets used, how many
// there were, and the inode of the first one read.
struct TableGroup {
  int minLocalPort = 0;
  int maxLocalPort = 0;
  int minRemotePort = 0;
  int maxRemotePort = 0;
  int connections = 0;
  int64_t inode = 0;
};

// One table's reading. Listen is keyed by local address and port (other
// fields zero) and holds the whole record of the listening socket.
struct Table {
  std::unordered_map<Record, Record, RecordHash> Listen;
  std::unordered_map<Record, TableGroup, RecordHash> Groups;
};

struct PortRange {
  int Low = 0;
  int High = 0;
  bool Contains(int port) const { return Low <= port && port <= High; }
  bool operator==(const PortRange&) const = default;
};

// The Linux kernel's own default range.
inline constexpr PortRange DefaultEphemeralPorts{32768, 60999};

// The table names in reading order.
inline constexpr std::string_view kTables[] = {"tcp", "tcp6", "udp", "udp6"};

// The range below procPath/sys/net/ipv4/ip_local_port_range. Never fails:
// an unreadable or malformed file gives DefaultEphemeralPorts and a debug
// line.
PortRange EphemeralPorts(const std::string& procPath);

// The range written in `text` (two decimal numbers, 0 < low <= high <=
// 65535), or nothing. `path` only names the file in the debug line.
std::optional<PortRange> parsePortRange(const std::string& path, std::string_view text);

// Opens a file for reading and returns its descriptor, or an error. Stands
// for the file-system view a caller may read the tables through.
using OpenFile = std::function<core::Result<int>(const std::string& path)>;

// Reads dir/table. groupsHint and listenHint pre-size the two maps (the
// previous reading's sizes). Returns nothing when the file cannot be opened
// or read to its end (logged); malformed lines are logged and skipped.
// `open` replaces the operating system's open when given.
std::optional<Table> ReadTable(const std::string& dir, std::string_view table, size_t groupsHint,
                               size_t listenHint, bool fold, PortRange ephemeral,
                               const OpenFile& open = {});

// The address field of a table line ("0100007F:0050") as text and port, or
// nothing when it does not parse.
std::optional<std::pair<std::string, int>> parseAddress(std::string_view field);

// The TCP state named by a table's hexadecimal code, or the code itself.
std::string tcpState(std::string_view code);

// "443" when low == high, else "50000-50990".
std::string portRange(int low, int high);

}  // namespace quorvand::pipeline::input::system::netsockettable
