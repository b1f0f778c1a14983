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
  // The IPv6 flag sits just above the 16 bits of the port: port 443 (0x1bb) on IPv6 is mixed in as
  // 0x101bb.
  h = connMix(h, a.port | (a.ip.v6 ? 0x10000u : 0u));
  if (!a.ip.zone.empty()) h = connMix(h, std::hash<std::string>{}(a.ip.zone));
  return h;
}

// Whether the first `bits` bits of the address match the prefix.
bool inPrefix(const ipAddr& a, std::initializer_list<uint8_t> prefix, int bits) {
  // The prefix needs one byte for each started group of eight bits. For 100.64 and 10 bits, the
  // first pass compares 100 whole; two bits are left for the second, whose mask is 0xc0, so 64 to
  // 127 match and 128 does not.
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

// Id keys hold the position in this list, not the name. Position 0 means no scope and is what a
// folded listener gets, so the empty name must stay first.
constexpr std::string_view kConnScopes[] = {"", "loopback", "lan", "internet"};

uint8_t connScopeIndex(std::string_view scope) {
  for (uint8_t i = 1; i < std::size(kConnScopes); i++)
    if (kConnScopes[i] == scope) return i;
  return 0;
}

// The bit of a listening port: one per port and protocol.
size_t listenBit(uint16_t port, bool udp) { return static_cast<size_t>(port) | (udp ? 0x10000u : 0u); }

// UDP has no listening state, so an unconnected socket on a port below the ephemeral range is
// taken for a listener. With ephemeralLow at 49152, port 5353 is one and port 60000 is not.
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

// The fields are packed into two words without overlap; widening one of them would make it run
// into its neighbour.
size_t connIdKeyHash::operator()(const connIdKey& k) const noexcept {
  const uint64_t a = static_cast<uint64_t>(k.process) | static_cast<uint64_t>(k.app) << 32;
  const uint64_t b = static_cast<uint64_t>(k.remote) | static_cast<uint64_t>(k.port) << 32 |
                     static_cast<uint64_t>(k.udp) << 48 | static_cast<uint64_t>(k.inbound) << 49 |
                     static_cast<uint64_t>(k.listening) << 50 | static_cast<uint64_t>(k.scope) << 56;
  return connMix(std::hash<uint64_t>{}(a), std::hash<uint64_t>{}(b));
}

size_t ipAddrHash::operator()(const ipAddr& a) const noexcept { return hashSockAddr(0, sockAddr{a, 0}); }

size_t sockKeyHash::operator()(const sockKey& k) const noexcept {
  return hashSockAddr(hashSockAddr(k.udp ? 1 : 0, k.local), k.remote);
}

// Both ends are unmapped, so the keys of a traffic table must have that form as well for count()
// to find them.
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

// Open addressing with linear probing. A slot holds the id plus one, so that 0 can mark an empty
// slot and end the search.
uint32_t connTextIds::id(std::string_view text) {
  // Growing before the search keeps slots empty, without which the loop might not end. With size()
  // at 32, 33 * 2 exceeds 64 slots and the table goes to 128, still a power of two as the mask
  // requires.
  if ((size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (size_t i = homeOf(text);; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s != 0) {
      if (texts_[s - 1] == text) return s - 1;
      continue;
    }
    uint32_t id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
      texts_[id].assign(text);
    } else {
      id = static_cast<uint32_t>(texts_.size());
      texts_.emplace_back(text);
      inUse_.push_back(false);
      marked_.push_back(false);
    }
    inUse_[id] = true;
    marked_[id] = false;
    slots_[i] = id + 1;
    return id;
  }
}

// Frees the ids not marked since the last sweep. A freed id may later name another text, so no key
// or peer may hold on to it.
void connTextIds::sweep() {
  free_.reserve(texts_.size());
  bool freed = false;
  for (uint32_t id = 0; id < texts_.size(); id++) {
    if (inUse_[id] && !marked_[id]) {
      inUse_[id] = false;
      free_.push_back(id);
      freed = true;
    }
    marked_[id] = false;
  }
  // Emptying single slots would break the probe chains that run across them, so the table is
  // rebuilt from the texts in use.
  if (freed) rehash(slots_.size());
}

size_t connTextIds::homeOf(std::string_view text) const {
  return std::hash<std::string_view>{}(text) & (slots_.size() - 1);
}

void connTextIds::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (uint32_t id = 0; id < texts_.size(); id++) {
    if (!inUse_[id]) continue;
    size_t i = homeOf(texts_[id]);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = id + 1;
  }
}

// The first touch in a reading clears the counts and lists the key once; byte totals and the time
// last sent live on across readings.
connState& connTracker::touch(const connIdKey& k, std::vector<connIdKey>& seen) {
  connState& st = *groups_.insert(k).first;
  if (st.seenIn != reading_) {
    st.seenIn = reading_;
    st.group = connGroup{};
    seen.push_back(k);
  }
  return st;
}

// Caches text id and scope per unmapped address. The cached id stays valid because read() drops a
// peer once its text is freed.
const connPeer& connTracker::peer(const ipAddr& a) {
  const ipAddr u = a.unmapped();
  if (const connPeer* p = peers_.find(u)) return *p;
  const connPeer p{ids_.id(u.text()), connScopeIndex(addressScope(u))};
  return *peers_.insert(u).first = p;
}

// Process, app and protocol survive folding, and for connections also direction and scope. So an
// app's folded outbound TCP connections to the internet share one group, apart from its folded lan
// ones.
connIdKey connTracker::otherKeyOf(const connIdKey& k) const {
  connIdKey o = k;
  o.remote = otherID_;
  o.port = 0;
  if (k.listening) {
    o.inbound = false;
    o.scope = 0;
  }
  return o;
}

bool connTracker::kept(const connIdKey& k) const {
  const connState* st = groups_.find(k);
  return st == nullptr || st->awayIn != reading_;
}

// Must give the same order as compareConnKeys(). Ids say nothing of order, so differing ones are
// compared by their texts.
int connTracker::compareIdKeys(const connIdKey& a, const connIdKey& b) const {
  auto texts = [this](uint32_t x, uint32_t y) { return x == y ? 0 : ids_.text(x).compare(ids_.text(y)); };
  if (int c = texts(a.process, b.process)) return c;
  if (int c = texts(a.app, b.app)) return c;
  if (int c = texts(a.remote, b.remote)) return c;
  if (a.port != b.port) return a.port < b.port ? -1 : 1;
  if (a.udp != b.udp) return a.udp ? 1 : -1;
  if (a.inbound != b.inbound) return a.inbound ? 1 : -1;
  if (a.listening != b.listening) return a.listening ? 1 : -1;
  return kConnScopes[a.scope].compare(kConnScopes[b.scope]);
}

connKey connTracker::textKey(const connIdKey& k) const {
  return connKey{std::string(ids_.text(k.process)),
                 std::string(ids_.text(k.app)),
                 k.udp,
                 k.inbound,
                 std::string(ids_.text(k.remote)),
                 k.port,
                 std::string(kConnScopes[k.scope]),
                 k.listening};
}

// The listening ports are gathered in a pass of their own, as a connection's row may come before
// that of its listener. TCP 443 is bit 443; UDP 443 is bit 65979, in word 1030.
void connTracker::groupRows(const socketTable& table) {
  keys_.clear();
  rows_.clear();
  rows_.reserve(table.rows.size());
  listening_.assign(0x20000 / 64, 0);
  for (const auto& r : table.rows)
    if (isListenerRow(r, table.ephemeralLow)) {
      const size_t bit = listenBit(r.local.port, r.udp);
      listening_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  for (size_t i = 0; i < table.rows.size(); i++) {
    const socketRow& r = table.rows[i];
    if (isListenerRow(r, table.ephemeralLow)) {
      connIdKey k;
      k.process = ids_.id(r.process);
      k.app = ids_.id(r.app);
      k.udp = r.udp;
      // For a listener the remote field holds the local address it is bound to.
      k.remote = r.local.ip.unmapped().unspecified() ? anyID_ : peer(r.local.ip).text;
      k.port = r.local.port;
      k.listening = true;
      touch(k, keys_).group.connections++;
      continue;
    }
    if (!r.hasRemote || (!r.udp && (r.tcpState == 0 || r.tcpState == 10))) continue;
    const connPeer p = peer(r.remote.ip);
    if (kConnScopes[p.scope] == "loopback" && !o_.Loopback) continue;
    connIdKey k;
    k.process = ids_.id(r.process);
    k.app = ids_.id(r.app);
    k.udp = r.udp;
    k.remote = p.text;
    k.port = r.remote.port;
    k.scope = p.scope;
    const size_t bit = listenBit(r.local.port, r.udp);
    // A connection whose local port is listened on is taken as inbound and grouped by that port: a
    // client's sockets from ports 51123 and 51124 to local port 443 form one group, not two.
    if (listening_[bit / 64] & (uint64_t{1} << (bit % 64))) {
      k.inbound = true;
      k.port = r.local.port;
    }
    connState& st = touch(k, keys_);
    st.group.connections++;
    if (!r.udp && (r.tcpState == 2 || r.tcpState == 3)) st.group.pending++;
    rows_.push_back(rowGroup{i, k});
  }
}

// The limit holds for listeners and for connections separately, and the "(other)" groups come on
// top of it. A MaxGroups of 0 or less folds everything.
void connTracker::fold() {
  others_.clear();
  const size_t max = static_cast<size_t>(std::max<int64_t>(o_.MaxGroups, 0));
  listeners_.clear();
  conns_.clear();
  for (const auto& k : keys_) {
    if (k.listening)
      listeners_.push_back(k);
    else
      conns_.emplace_back(groups_.find(k)->group.connections, k);
  }
  auto foldInto = [&](const connIdKey& k) {
    connState* st = groups_.find(k);
    // The folded group stays in the table as seen, so read() does not report it as closed.
    st->awayIn = reading_;
    const connGroup g = st->group;
    connGroup& o = touch(otherKeyOf(k), others_).group;
    o.connections += g.connections;
    o.pending += g.pending;
  };

  // Ranking lets first listeners go before second ones. With a limit of 3, app A on three ports
  // and app B on one, the ranks are 0, 1, 2 and 0, so A's third is folded and B's only one stays.
  if (listeners_.size() > max) {
    std::sort(listeners_.begin(), listeners_.end(),
              [this](const connIdKey& a, const connIdKey& b) { return compareIdKeys(a, b) < 0; });
    // Rank within each process and app: its first listener is rank 0. The
    // ranks are sorted with the key order as the tie-break.
    ranked_.clear();
    size_t rank = 0;
    for (size_t i = 0; i < listeners_.size(); i++) {
      if (i > 0 && (listeners_[i].process != listeners_[i - 1].process || listeners_[i].app != listeners_[i - 1].app))
        rank = 0;
      ranked_.emplace_back(rank++, i);
    }
    std::sort(ranked_.begin(), ranked_.end());
    for (size_t i = max; i < ranked_.size(); i++) foldInto(listeners_[ranked_[i].second]);
  }
  // The largest groups stay. Ties go by key, so that the choice among equal counts does not depend
  // on the table's order.
  if (conns_.size() > max) {
    std::partial_sort(conns_.begin(), conns_.begin() + static_cast<ptrdiff_t>(max), conns_.end(),
                      [this](const auto& a, const auto& b) {
                        if (a.first != b.first) return a.first > b.first;
                        return compareIdKeys(a.second, b.second) < 0;
                      });
    for (size_t i = max; i < conns_.size(); i++) foldInto(conns_[i].second);
  }
}

void connTracker::presentSockets(const socketTable& table, connFlatTable<sockKey, bool, sockKeyHash>& out) const {
  out.clear();
  out.reserve(rows_.size());
  for (const auto& rg : rows_) *out.insert(newSockKey(table.rows[rg.row])).first = true;
}

// Serves a reading without traffic figures. Old totals stay for sockets still there, so the next
// difference spans the gap. New sockets are not added to present_, so count() later takes their
// whole total.
void connTracker::prune(const socketTable& table) {
  presentSockets(table, presentNow_);
  auto gone = [this](const sockKey& k, const auto&) { return !presentNow_.contains(k); };
  present_.eraseIf(gone);
  if (!sockets_.empty()) sockets_.eraseIf(gone);
}

// Credits the bytes moved since the last known totals. fresh_ and presentNow_ are built from this
// reading's rows alone, so closed sockets drop out with the swaps at the end.
void connTracker::count(const socketTable& table, const trafficTable& traffic) {
  fresh_.clear();
  fresh_.reserve(rows_.size());
  // The sockets present now, made in the same pass: they are the rows'.
  presentNow_.clear();
  presentNow_.reserve(rows_.size());
  for (const auto& rg : rows_) {
    const socketRow& row = table.rows[rg.row];
    const sockKey sk = newSockKey(row);
    const size_t h = fresh_.hashOf(sk);
    *presentNow_.insert(sk, h).first = true;
    connState* st = groups_.find(rg.key);
    // Traffic of a folded group goes to the "(other)" group that stands for it.
    if (st != nullptr && st->awayIn == reading_) st = groups_.find(otherKeyOf(rg.key));
    if (st == nullptr) continue;
    connState& g = *st;
    const sockTraffic* before = sockets_.find(sk, h);
    const auto now = traffic.find(sk);
    if (now == traffic.end()) {
      // Without a figure this time, the earlier total is carried over. Otherwise the next figure
      // would only set a new baseline, and the bytes in between would be lost.
      if (before != nullptr) {
        auto [v, inserted] = fresh_.insert(sk, h);
        if (inserted) *v = *before;
      }
      continue;
    }
    *fresh_.insert(sk, h).first = now->second;
    if (g.iface.empty()) g.iface = row.iface;
    // The first figures are only a baseline, as they may include bytes moved before tracking
    // began.
    if (!started_) continue;
    // The socket was there before but had no figure, so the new share is unknown; this figure too
    // only sets a baseline.
    if (before == nullptr && present_.contains(sk, h)) continue;
    g.counted = true;
    sockTraffic moved = now->second;
    // A total below the earlier one is taken as a restarted counter, and the whole figure counts.
    // From 1000 in and 200 out, 1500 and 260 add 500 and 60, while 300 and 20 add 300 and 20.
    if (before != nullptr && now->second.in >= before->in && now->second.out >= before->out)
      moved = sockTraffic{now->second.in - before->in, now->second.out - before->out};
    g.bytesIn += moved.in;
    g.bytesOut += moved.out;
    if (g.largestIn != reading_) {
      g.largestIn = reading_;
      g.largest = 0;
    }
    // The group takes the interface of the socket that moved most in this reading; an idle reading
    // keeps the former one.
    if (!row.iface.empty() && (g.iface.empty() || moved.in + moved.out > g.largest)) {
      g.iface = row.iface;
      g.largest = moved.in + moved.out;
    }
  }
  std::swap(sockets_, fresh_);
  started_ = true;
  std::swap(present_, presentNow_);
}

// Grouping sets the counts, folding decides which groups stand, and only then can traffic be
// credited. Raising reading_ first makes the stamps of earlier readings stale without touching
// them.
std::vector<connEvent> connTracker::read(const Instant& now, const socketTable& table, const trafficTable* traffic) {
  reading_++;
  // Asked for in each reading, as the last sweep() may have freed both ids.
  otherID_ = ids_.id(kConnOther);
  anyID_ = ids_.id("*");
  groupRows(table);
  fold();

  if (traffic != nullptr)
    count(table, *traffic);
  else
    prune(table);

  // The reports are counted first so that the list is made once.
  auto isDue = [&](const connIdKey& k, const connState& st) {
    const core::Duration every = k.listening ? o_.ListenersInterval : o_.IdleInterval;
    return !st.sent || elapsed(st.lastSent, now) >= every;
  };
  size_t reports = 0;
  for (const auto& k : keys_)
    if (kept(k) && isDue(k, *groups_.find(k))) reports++;
  for (const auto& k : others_)
    if (isDue(k, *groups_.find(k))) reports++;
  groups_.forEach([&](const connIdKey&, const connState& st) {
    if (st.seenIn != reading_ && st.sent) reports++;
  });
  std::vector<connEvent> out;
  out.reserve(reports);
  auto report = [&](const connIdKey& k, const connState& st, bool closed) {
    connEvent e{textKey(k), st.group, closed, st.counted, 0, 0, {}};
    if (st.counted) {
      e.bytesIn = st.bytesIn;
      e.bytesOut = st.bytesOut;
      e.iface = st.iface;
    }
    out.push_back(std::move(e));
  };
  auto due = [&](const connIdKey& k) {
    connState& st = *groups_.find(k);
    if (!isDue(k, st)) return;
    st.sent = true;
    st.lastSent = now;
    report(k, st, false);
  };
  for (const auto& k : keys_)
    if (kept(k)) due(k);
  for (const auto& k : others_) due(k);

  // Groups not sent before vanish without a closing report. This must run before the erase below,
  // which removes the states it reads.
  groups_.forEach([&](const connIdKey& k, const connState& st) {
    if (st.seenIn != reading_ && st.sent) report(k, st, true);
  });
  groups_.eraseIf([this](const connIdKey&, const connState& st) { return st.seenIn != reading_; });

  // Texts no tracked group is keyed by are freed, and the peers named by
  // them forgotten, so that addresses that come and go do not pile up.
  groups_.forEach([this](const connIdKey& k, const connState&) {
    ids_.mark(k.process);
    ids_.mark(k.app);
    ids_.mark(k.remote);
  });
  ids_.sweep();
  peers_.eraseIf([this](const ipAddr&, const connPeer& p) { return !ids_.live(p.text); });

  std::sort(out.begin(), out.end(),
            [](const connEvent& a, const connEvent& b) { return compareConnKeys(a.key, b.key) < 0; });
  return out;
}

}  // namespace quorvand::pipeline::input::macos
