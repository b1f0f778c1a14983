// The connection tracker of the connections input: addresses, grouping,
// folding, traffic and the report rule.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "pipeline/input/macos/connections_input.h"
#include "pipeline/input/system/ipaddr.h"

namespace quorvand::pipeline::input::macos {
namespace {

constexpr std::string_view kConnOther = "(other)";

size_t connMix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

size_t hashSockAddr(size_t h, const sockAddr& a) {
  uint64_t w[2];
  std::memcpy(w, a.ip.bytes.data(), sizeof w);
  h = connMix(h, std::hash<uint64_t>{}(w[0]));
  h = connMix(h, std::hash<uint64_t>{}(w[1]));
  h = connMix(h, a.port | (a.ip.v6 ? 0x10000u : 0u));
  if (!a.ip.zone.empty()) h = connMix(h, std::hash<std::string>{}(a.ip.zone));
  return h;
}

// Whether the first `bits` bits of the address match the prefix.
bool inPrefix(const ipAddr& a, std::initializer_list<uint8_t> prefix, int bits) {
  auto p = prefix.begin();
  for (int i = 0; bits > 0; i++, bits -= 8, ++p) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[static_cast<size_t>(i)] & mask) != (*p & mask)) return false;
  }
  return true;
}

// 100.64.0.0/10, the carrier-grade NAT range: private in practice.
struct sharedAddressSpace {
  static bool contains(const ipAddr& a) { return !a.v6 && inPrefix(a, {100, 64}, 10); }
};

bool isLoopbackOrUnspecified(const ipAddr& a) {
  if (a.unspecified()) return true;
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoop;
}

connKey otherKeyOf(const connKey& k) {
  connKey o{k.process, k.app, k.udp, k.inbound, std::string(kConnOther), 0, k.scope, k.listening};
  if (k.listening) {
    o.inbound = false;
    o.scope.clear();
  }
  return o;
}

bool isListenerRow(const socketRow& r, uint16_t ephemeralLow) {
  if (r.udp) return !r.hasRemote && r.local.port != 0 && r.local.port < ephemeralLow;
  return r.tcpState == 1;
}

}  // namespace

std::optional<ipAddr> ipAddr::parse(std::string_view text) {
  std::string_view zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
  }
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  ipAddr a;
  if (zone.empty() && inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.v6 = true;
    a.zone = std::string(zone);
    return a;
  }
  return std::nullopt;
}

ipAddr ipAddr::unmapped() const {
  if (!v6 || !system::isIPv4Mapped(bytes.data())) return *this;
  ipAddr a;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

std::string ipAddr::text() const {
  if (!v6) return system::formatIPv4(bytes.data());
  return system::formatIP(std::span<const uint8_t>(bytes.data(), 16), zone);
}

bool ipAddr::unspecified() const {
  const size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; i++)
    if (bytes[i] != 0) return false;
  return true;
}

std::string listenAddress(const ipAddr& a) {
  const ipAddr u = a.unmapped();
  if (u.unspecified()) return "*";
  return u.text();
}

std::string_view addressScope(const ipAddr& a) {
  const ipAddr u = a.unmapped();
  if (isLoopbackOrUnspecified(u)) return "loopback";
  if (u.v6) {
    if (inPrefix(u, {0xfc}, 7) || inPrefix(u, {0xfe, 0x80}, 10) || inPrefix(u, {0xff}, 8)) return "lan";
    return "internet";
  }
  if (inPrefix(u, {10}, 8) || inPrefix(u, {172, 16}, 12) || inPrefix(u, {192, 168}, 16) ||
      inPrefix(u, {169, 254}, 16) || inPrefix(u, {224}, 4) || sharedAddressSpace::contains(u))
    return "lan";
  return "internet";
}

size_t connKeyHash::operator()(const connKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.process);
  h = connMix(h, std::hash<std::string>{}(k.app));
  h = connMix(h, std::hash<std::string>{}(k.remote));
  h = connMix(h, k.port | (k.udp ? 0x10000u : 0u) | (k.inbound ? 0x20000u : 0u) | (k.listening ? 0x40000u : 0u));
  return connMix(h, std::hash<std::string>{}(k.scope));
}

size_t sockKeyHash::operator()(const sockKey& k) const noexcept {
  return hashSockAddr(hashSockAddr(k.udp ? 1 : 0, k.local), k.remote);
}

sockKey newSockKey(const socketRow& row) {
  return sockKey{row.udp, sockAddr{row.local.ip.unmapped(), row.local.port},
                 sockAddr{row.remote.ip.unmapped(), row.remote.port}};
}

int compareConnKeys(const connKey& a, const connKey& b) {
  if (int c = a.process.compare(b.process)) return c;
  if (int c = a.app.compare(b.app)) return c;
  if (int c = a.remote.compare(b.remote)) return c;
  if (a.port != b.port) return a.port < b.port ? -1 : 1;
  if (a.udp != b.udp) return a.udp ? 1 : -1;
  if (a.inbound != b.inbound) return a.inbound ? 1 : -1;
  if (a.listening != b.listening) return a.listening ? 1 : -1;
  return a.scope.compare(b.scope);
}

void connTracker::groupRows(const socketTable& table, connGroups& groups, std::vector<rowGroup>& rows) const {
  groups.reserve(table.rows.size());
  rows.reserve(table.rows.size());
  std::unordered_set<uint32_t> listening;
  for (const auto& r : table.rows)
    if (isListenerRow(r, table.ephemeralLow)) listening.insert(r.local.port | (r.udp ? 0x10000u : 0u));
  for (size_t i = 0; i < table.rows.size(); i++) {
    const socketRow& r = table.rows[i];
    if (isListenerRow(r, table.ephemeralLow)) {
      connKey k{r.process, r.app, r.udp, false, listenAddress(r.local.ip), r.local.port, {}, true};
      groups[std::move(k)].connections++;
      continue;
    }
    if (!r.hasRemote || (!r.udp && (r.tcpState == 0 || r.tcpState == 10))) continue;
    const ipAddr peer = r.remote.ip.unmapped();
    const std::string_view scope = addressScope(peer);
    if (scope == "loopback" && !o_.Loopback) continue;
    connKey k{r.process, r.app, r.udp, false, peer.text(), r.remote.port, std::string(scope), false};
    if (listening.contains(r.local.port | (r.udp ? 0x10000u : 0u))) {
      k.inbound = true;
      k.port = r.local.port;
    }
    auto it = groups.try_emplace(std::move(k)).first;
    it->second.connections++;
    if (!r.udp && (r.tcpState == 2 || r.tcpState == 3)) it->second.pending++;
    rows.push_back(rowGroup{i, &it->first});
  }
}

foldedGroups connTracker::fold(const connGroups& groups) const {
  foldedGroups out;
  const size_t max = static_cast<size_t>(std::max<int64_t>(o_.MaxGroups, 0));
  std::vector<const connKey*> listeners, conns;
  for (const auto& [k, g] : groups) (k.listening ? listeners : conns).push_back(&k);
  auto byKey = [](const connKey* a, const connKey* b) { return compareConnKeys(*a, *b) < 0; };

  if (listeners.size() > max) {
    std::sort(listeners.begin(), listeners.end(), byKey);
    // Rank within each process and app: its first listener is rank 0.
    std::vector<std::pair<size_t, const connKey*>> ranked;
    ranked.reserve(listeners.size());
    size_t rank = 0;
    for (size_t i = 0; i < listeners.size(); i++) {
      if (i > 0 && (listeners[i]->process != listeners[i - 1]->process || listeners[i]->app != listeners[i - 1]->app))
        rank = 0;
      ranked.emplace_back(rank++, listeners[i]);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = max; i < ranked.size(); i++) {
      const connKey& k = *ranked[i].second;
      out.away.insert(&k);
      connKey o{k.process, k.app, k.udp, false, std::string(kConnOther), 0, {}, true};
      out.others[std::move(o)].connections += groups.at(k).connections;
    }
  }
  if (conns.size() > max) {
    std::partial_sort(conns.begin(), conns.begin() + static_cast<ptrdiff_t>(max), conns.end(),
                      [&](const connKey* a, const connKey* b) {
                        const int64_t ca = groups.at(*a).connections, cb = groups.at(*b).connections;
                        if (ca != cb) return ca > cb;
                        return compareConnKeys(*a, *b) < 0;
                      });
    for (size_t i = max; i < conns.size(); i++) {
      const connKey& k = *conns[i];
      const connGroup& g = groups.at(k);
      out.away.insert(&k);
      connGroup& o = out.others[otherKeyOf(k)];
      o.connections += g.connections;
      o.pending += g.pending;
    }
  }
  return out;
}

std::unordered_set<sockKey, sockKeyHash> connTracker::presentSockets(const socketTable& table,
                                                                     const std::vector<rowGroup>& rows) const {
  std::unordered_set<sockKey, sockKeyHash> out;
  out.reserve(rows.size());
  for (const auto& rg : rows) out.insert(newSockKey(table.rows[rg.row]));
  return out;
}

void connTracker::prune(const socketTable& table, const std::vector<rowGroup>& rows) {
  const auto now = presentSockets(table, rows);
  std::erase_if(present_, [&](const sockKey& k) { return !now.contains(k); });
  if (!sockets_.empty()) std::erase_if(sockets_, [&](const auto& kv) { return !now.contains(kv.first); });
}

void connTracker::count(const socketTable& table, const std::vector<rowGroup>& rows, const foldedGroups& folded,
                        const trafficTable& traffic) {
  trafficTable fresh;
  fresh.reserve(rows.size());
  for (const auto& rg : rows) {
    const socketRow& row = table.rows[rg.row];
    const auto st = folded.kept(*rg.key) ? groups_.find(*rg.key) : groups_.find(otherKeyOf(*rg.key));
    if (st == groups_.end()) continue;
    connState& g = st->second;
    const sockKey sk = newSockKey(row);
    const auto before = sockets_.find(sk);
    const auto now = traffic.find(sk);
    if (now == traffic.end()) {
      if (before != sockets_.end()) fresh.insert(*before);
      continue;
    }
    fresh[sk] = now->second;
    if (g.iface.empty()) g.iface = row.iface;
    if (!started_) continue;
    if (before == sockets_.end() && present_.contains(sk)) continue;
    g.counted = true;
    sockTraffic moved = now->second;
    if (before != sockets_.end() && now->second.in >= before->second.in && now->second.out >= before->second.out)
      moved = sockTraffic{now->second.in - before->second.in, now->second.out - before->second.out};
    g.bytesIn += moved.in;
    g.bytesOut += moved.out;
    if (g.largestIn != reading_) {
      g.largestIn = reading_;
      g.largest = 0;
    }
    if (!row.iface.empty() && (g.iface.empty() || moved.in + moved.out > g.largest)) {
      g.iface = row.iface;
      g.largest = moved.in + moved.out;
    }
  }
  sockets_ = std::move(fresh);
  started_ = true;
  present_ = presentSockets(table, rows);
}

std::vector<connEvent> connTracker::read(const Instant& now, const socketTable& table, const trafficTable* traffic) {
  reading_++;
  connGroups groups;
  std::vector<rowGroup> rows;
  groupRows(table, groups, rows);
  const foldedGroups folded = fold(groups);
  groups_.reserve(groups.size() + folded.others.size());
  auto note = [&](const connKey& k, const connGroup& g) {
    connState& st = groups_[k];
    st.seenIn = reading_;
    st.group = g;
  };
  for (const auto& [k, g] : groups) note(k, g);
  for (const auto& [k, g] : folded.others) note(k, g);

  if (traffic != nullptr)
    count(table, rows, folded, *traffic);
  else
    prune(table, rows);

  std::vector<connEvent> out;
  auto report = [&](const connKey& k, connState& st, bool closed) {
    connEvent e{k, st.group, closed, st.counted, 0, 0, {}};
    if (st.counted) {
      e.bytesIn = st.bytesIn;
      e.bytesOut = st.bytesOut;
      e.iface = st.iface;
    }
    out.push_back(std::move(e));
  };
  auto due = [&](const connKey& k) {
    connState& st = groups_.find(k)->second;
    const core::Duration every = k.listening ? o_.ListenersInterval : o_.IdleInterval;
    if (st.sent && elapsed(st.lastSent, now) < every) return;
    st.sent = true;
    st.lastSent = now;
    report(k, st, false);
  };
  for (const auto& [k, g] : groups)
    if (folded.kept(k)) due(k);
  for (const auto& [k, g] : folded.others) due(k);

  for (auto it = groups_.begin(); it != groups_.end();) {
    if (it->second.seenIn == reading_) {
      ++it;
      continue;
    }
    if (it->second.sent) report(it->first, it->second, true);
    it = groups_.erase(it);
  }
  std::sort(out.begin(), out.end(),
            [](const connEvent& a, const connEvent& b) { return compareConnKeys(a.key, b.key) < 0; });
  return out;
}

}  // namespace quorvand::pipeline::input::macos
