// The "macos-connections" input: the host's network sockets as groups.
// Every interval it reads the socket table and, now and then, the bytes
// each socket moved (from the macOS `nettop` tool); the connection tracker
// groups the sockets (listeners per process, address and port; connections
// per process, peer, port, direction and scope), folds the least important
// groups into "(other)" groups and returns the groups due to be reported:
// new ones, those whose re-report interval has passed and those gone. Each
// reported group becomes one event whose message is "remote,port" for a
// listener and "remote,port,connections" for a connection:
//
//   ConnectionsOptions o;
//   o.Interval = 60s; o.IdleInterval = 900s; o.ListenersInterval = 1800s;
//   o.MaxGroups = 1000; o.Traffic = true; o.TrafficInterval = 60s;
//   auto in = NewConnectionsInput(o);  // ErrUnsupported where macOS is not
//
// Next and Close run under one mutex; the tracker and the readers are used
// only under it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/command.h"
#include "pipeline/input/macos/connections_tables.h"
#include "pipeline/input/macos/helpers.h"

namespace quorvand::pipeline::input::macos {

// An IPv4 or IPv6 address with its zone.
struct ipAddr {
  bool v6 = false;
  // IPv4 in the first four bytes.
  std::array<uint8_t, 16> bytes{};
  std::string zone;

  // Parses "192.0.2.1", "2001:db8::1" or "fe80::1%en0".
  static std::optional<ipAddr> parse(std::string_view text);
  // An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
  ipAddr unmapped() const;
  // Dotted IPv4 or RFC 5952 IPv6 with "%zone"; mapped addresses unmapped.
  std::string text() const;
  bool unspecified() const;
  friend bool operator==(const ipAddr&, const ipAddr&) = default;
};

struct sockAddr {
  ipAddr ip;
  uint16_t port = 0;
  friend bool operator==(const sockAddr&, const sockAddr&) = default;
};

// One socket of the host's table.
struct socketRow {
  std::string process;
  std::string app;
  bool udp = false;
  // BSD TCP state: 0 closed, 1 listen, 2 SYN sent, 3 SYN received, 10
  // time-wait, others established or closing.
  int64_t tcpState = 0;
  sockAddr local;
  sockAddr remote;
  bool hasRemote = false;
  std::string iface;
};

struct socketTable {
  std::vector<socketRow> rows;
  // First port of the ephemeral range; 0 = no UDP socket is a listener.
  uint16_t ephemeralLow = 0;
};

// The identity of a group.
struct connKey {
  std::string process;
  std::string app;
  bool udp = false;
  bool inbound = false;
  // Peer address text, listening address text, or "(other)".
  std::string remote;
  uint16_t port = 0;
  // "loopback", "lan" or "internet"; empty for listeners.
  std::string scope;
  bool listening = false;
  friend bool operator==(const connKey&, const connKey&) = default;
};

struct connKeyHash {
  size_t operator()(const connKey& k) const noexcept;
};

// The first difference decides: process, app, remote, port, udp (TCP
// first), inbound (outbound first), listening (connections first), scope.
int compareConnKeys(const connKey& a, const connKey& b);

struct connGroup {
  int64_t connections = 0;
  int64_t pending = 0;
};

struct connState {
  connGroup group;
  // The reading that folded the group into an "(other)" group.
  uint64_t awayIn = 0;
  // Zero = never reported.
  Instant lastSent;
  bool sent = false;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  std::string iface;
  bool counted = false;
  // The reading that last saw the group, and the largest socket byte
  // count of the traffic reading `largestIn`.
  uint64_t seenIn = 0;
  uint64_t largestIn = 0;
  uint64_t largest = 0;
};

// One socket for traffic; addresses unmapped.
struct sockKey {
  bool udp = false;
  sockAddr local;
  sockAddr remote;
  friend bool operator==(const sockKey&, const sockKey&) = default;
};

struct sockKeyHash {
  size_t operator()(const sockKey& k) const noexcept;
};

sockKey newSockKey(const socketRow& row);

struct sockTraffic {
  uint64_t in = 0;
  uint64_t out = 0;
};

using trafficTable = std::unordered_map<sockKey, sockTraffic, sockKeyHash>;

// "*" for the unspecified addresses, else the unmapped text.
std::string listenAddress(const ipAddr& a);
// "loopback" (loopback and unspecified), "lan" (private, link-local,
// multicast, 100.64.0.0/10) or "internet".
std::string_view addressScope(const ipAddr& a);

// One group to report.
struct connEvent {
  connKey key;
  connGroup group;
  bool closed = false;
  // The byte fields are valid.
  bool traffic = false;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  std::string iface;

  // The event of the group at the reading's time.
  std::unique_ptr<Event> event(const Instant& now, const EventAnnotations& annotations,
                               const std::shared_ptr<EventFields>& base) const;
  // "remote,port" or "remote,port,connections".
  std::string message() const;
};

struct ConnectionsOptions {
  EventAnnotations Annotations;
  std::shared_ptr<EventFields> Fields;
  core::Duration Interval{0};
  core::Duration IdleInterval{0};
  core::Duration ListenersInterval{0};
  bool Loopback = false;
  int64_t MaxGroups = 0;
  bool Traffic = false;
  core::Duration TrafficInterval{0};
};

// A group's identity as the tracker keeps it: the texts as their ids.
struct connIdKey {
  uint32_t process = 0;
  uint32_t app = 0;
  uint32_t remote = 0;
  uint16_t port = 0;
  bool udp = false;
  bool inbound = false;
  bool listening = false;
  // 0 for listeners, else 1 "loopback", 2 "lan", 3 "internet".
  uint8_t scope = 0;
  friend bool operator==(const connIdKey&, const connIdKey&) = default;
};

struct connIdKeyHash {
  size_t operator()(const connIdKey& k) const noexcept;
};

struct ipAddrHash {
  size_t operator()(const ipAddr& a) const noexcept;
};

// A peer address as the tracker has seen it: the id of its text and its
// scope.
struct connPeer {
  uint32_t text = 0;
  uint8_t scope = 0;
};

// A row's connection group.
struct rowGroup {
  size_t row = 0;
  connIdKey key;
};

class connTracker {
 public:
  explicit connTracker(ConnectionsOptions o) : o_(std::move(o)) {}

  // The groups to report at now, sorted by key; traffic null when none was
  // read for this reading.
  std::vector<connEvent> read(const Instant& now, const socketTable& table, const trafficTable* traffic);

  size_t tracked() const { return groups_.size(); }
  // Texts the tracked groups are keyed by.
  size_t texts() const { return ids_.size(); }

 private:
  // Notes the groups of a reading in the tracked groups (their counts, the
  // reading that saw them) and lists them and the row-to-group list.
  void groupRows(const socketTable& table);
  // Keeps at most MaxGroups listeners and connections, the rest folded into
  // "(other)" groups.
  void fold();
  void count(const socketTable& table, const trafficTable& traffic);
  void prune(const socketTable& table);
  void presentSockets(const socketTable& table, connFlatTable<sockKey, bool, sockKeyHash>& out) const;

  // The tracked group of a key seen in this reading, counts reset the
  // first time the reading sees it.
  connState& touch(const connIdKey& k, std::vector<connIdKey>& seen);
  const connPeer& peer(const ipAddr& a);
  connIdKey otherKeyOf(const connIdKey& k) const;
  bool kept(const connIdKey& k) const;
  int compareIdKeys(const connIdKey& a, const connIdKey& b) const;
  connKey textKey(const connIdKey& k) const;

  ConnectionsOptions o_;
  connTextIds ids_;
  connFlatTable<ipAddr, connPeer, ipAddrHash> peers_;
  connFlatTable<connIdKey, connState, connIdKeyHash> groups_;
  connFlatTable<sockKey, sockTraffic, sockKeyHash> sockets_;
  bool started_ = false;
  connFlatTable<sockKey, bool, sockKeyHash> present_;
  uint64_t reading_ = 0;
  uint32_t otherID_ = 0;
  uint32_t anyID_ = 0;

  // Working lists of one reading, kept for their storage: the groups and
  // the "(other)" groups it saw, the rows' groups, the listening ports (a
  // bit per port and protocol), the next socket tables, and fold's lists.
  std::vector<connIdKey> keys_;
  std::vector<connIdKey> others_;
  std::vector<rowGroup> rows_;
  std::vector<uint64_t> listening_;
  connFlatTable<sockKey, sockTraffic, sockKeyHash> fresh_;
  connFlatTable<sockKey, bool, sockKeyHash> presentNow_;
  std::vector<connIdKey> listeners_;
  std::vector<std::pair<int64_t, connIdKey>> conns_;
  std::vector<std::pair<size_t, size_t>> ranked_;
};

// The platform's socket table reader.
class socketSource {
 public:
  virtual ~socketSource() = default;
  virtual void close() = 0;
  virtual core::Result<socketTable> read() = 0;
};

// "nettop's header names no bytes_in and bytes_out columns".
inline const core::Error errNettopColumns =
    core::Error::Sentinel("nettop's header names no bytes_in and bytes_out columns");

// The byte counters of nettop's CSV output: a header naming "bytes_in" and
// "bytes_out", then one row per socket whose description ("tcp4
// 192.0.2.1:5000<->203.0.113.10:443", IPv6 as "addr.port") maps to a
// sockKey; process rows and rows that describe no socket are skipped.
core::Result<trafficTable> parseNettop(std::string_view out);

// Reads the byte counters, in a background context when there is none.
class trafficReader {
 public:
  virtual ~trafficReader() = default;
  virtual core::Result<trafficTable> read(const core::Context& ctx) = 0;
};

// The nettop reader over a command runner.
std::shared_ptr<trafficReader> nettopReader(commandRunner run);

// Fails with "macos: the connections input needs its intervals", "macos:
// the connections input needs maxGroups", then ErrUnsupported where macOS
// is not.
core::Result<std::shared_ptr<Input>> NewConnectionsInput(ConnectionsOptions options);

// The input over given readers (options checked); traffic null = no bytes;
// clock null means the real clock.
std::shared_ptr<Input> newConnectionsInput(ConnectionsOptions options, std::shared_ptr<socketSource> source,
                                           std::shared_ptr<trafficReader> traffic,
                                           const core::Clock* clock = nullptr);

// The platform's socket table reader; null where there is none.
std::shared_ptr<socketSource> platformSocketSource();

}  // namespace quorvand::pipeline::input::macos
