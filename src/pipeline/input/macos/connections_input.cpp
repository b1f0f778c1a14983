/*
 * Turns the host's sockets into events, handed out one per call of Next. A call with an empty
 * queue reads the socket table if enough time has passed, adds nettop's byte counts when they are
 * due, passes both to the tracker and queues an event for each group it returns. The nettop
 * helpers turn one CSV sample into a table keyed by socket. A failed traffic read costs only the
 * bytes, while a failed socket read ends that reading with ErrNoData.
 */
#include "pipeline/input/macos/connections_input.h"

#include <charconv>
#include <deque>

#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/field_names.h"
#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace {

std::string connFieldName(std::string_view part) {
  const std::string_view sep = FieldsSeparator();
  std::string n = "macos";
  n += sep;
  n += "connection";
  n += sep;
  n += part;
  return n;
}

std::string_view nettopTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The cells are views into line and live only as long as its text. Quotes have no meaning here,
// and a trailing comma gives an empty last cell: "a, b," becomes "a", "b" and "".
void nettopSplit(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    const size_t c = line.find(',');
    out.push_back(nettopTrim(line.substr(0, c)));
    if (c == std::string_view::npos) return;
    line.remove_prefix(c + 1);
  }
}

// One end of nettop's socket text: "192.0.2.1:443", "fe80::1%en0.443",
// "*:*" or "*.*" (unspecified address, port 0).
std::optional<sockAddr> nettopEnd(std::string_view s, bool v6) {
  if (s == "*:*" || s == "*.*") {
    sockAddr a;
    a.ip.v6 = v6;
    return a;
  }
  // The last separator splits off the port: "fe80::1%en0.443" gives host "fe80::1%en0" and port
  // 443.
  const size_t sep = v6 ? s.rfind('.') : s.rfind(':');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, sep), port = s.substr(sep + 1);
  sockAddr a;
  if (port == "*") {
    a.port = 0;
  } else {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // Rejects an empty port, a number above 65535, which does not fit the 16-bit field, and
    // trailing text as in "443x".
    if (ec != std::errc{} || p != port.data() + port.size()) return std::nullopt;
  }
  if (host == "*") {
    // The family is part of the key's equality, so a wildcard address takes it from the protocol
    // name.
    a.ip.v6 = v6;
    return a;
  }
  auto ip = ipAddr::parse(host);
  if (!ip) return std::nullopt;
  a.ip = ip->unmapped();
  return a;
}

// "tcp4 192.0.2.1:5000<->203.0.113.10:443" as a socket key.
std::optional<sockKey> nettopSocket(std::string_view s) {
  if (s.size() < 5 || s[4] != ' ') return std::nullopt;
  const std::string_view proto = s.substr(0, 4);
  sockKey k;
  bool v6 = false;
  if (proto == "tcp4" || proto == "tcp6" || proto == "udp4" || proto == "udp6") {
    k.udp = proto[0] == 'u';
    v6 = proto[3] == '6';
  } else {
    return std::nullopt;
  }
  s.remove_prefix(5);
  const size_t arrow = s.find("<->");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto local = nettopEnd(s.substr(0, arrow), v6);
  auto remote = nettopEnd(s.substr(arrow + 3), v6);
  if (!local || !remote) return std::nullopt;
  k.local = std::move(*local);
  k.remote = std::move(*remote);
  return k;
}

class nettopTraffic final : public trafficReader {
 public:
  explicit nettopTraffic(commandRunner run) : run_(std::move(run)) {}
  core::Result<trafficTable> read(const core::Context& ctx) override {
    // Asks for one CSV sample with numeric addresses, plain numbers and just the two byte columns.
    auto out = run_(ctx, {"/usr/bin/nettop", "-L", "1", "-n", "-x", "-J", "bytes_in,bytes_out"});
    if (!out) return core::Fail(out.error());
    return parseNettop(*out);
  }

 private:
  commandRunner run_;
};

class connectionsInput final : public Input, public Closer {
 public:
  connectionsInput(ConnectionsOptions o, std::shared_ptr<socketSource> source, std::shared_ptr<trafficReader> traffic,
                   const core::Clock& clock)
      : o_(o),
        fields_(o.Fields ? o.Fields->Clone() : std::make_shared<EventFields>()),
        source_(std::move(source)),
        clock_(clock),
        tracker_(o),
        traffic_(std::move(traffic)) {}

  std::string Name() const override { return "macos-connections"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return inputConfiguration(o_.Annotations, o_.Interval, o_.Interval, StreamingContinues);
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(ErrNoData);
    // Queued events go out whatever the clock says, so a reading that made 40 events is handed
    // over in 40 calls before the next one begins.
    if (!queue_.empty()) return pop();
    const Instant now = Instant::Now(clock_);
    // Half the interval leaves room for a call that comes a little early: at 60s a call after 59s
    // reads, one after 20s does not. The time is noted before the read, so a failed read waits as
    // well.
    if (read_ && elapsed(lastRead_, now) < o_.Interval / 2) return core::Fail(ErrNoData);
    read_ = true;
    lastRead_ = now;
    auto table = source_->read();
    if (!table) {
      logger().Warn().Printf("macos_connections: the sockets cannot be read; tried again next interval. {}",
                             table.error().Message());
      return core::Fail(ErrNoData);
    }
    std::optional<trafficTable> traffic;
    // trafficDue records the time when it says yes, so it is asked only once the sockets have been
    // read. The tracker gets null when no bytes were read, which differs from an empty table.
    if (trafficDue(now)) traffic = readTraffic(contextOf(ctx));
    for (auto& e : tracker_.read(now, *table, traffic ? &*traffic : nullptr))
      queue_.push_back(e.event(now, o_.Annotations, fields_));
    if (queue_.empty()) return core::Fail(ErrNoData);
    return pop();
  }

  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    // A second Close does nothing, so the source is closed once. Events still queued are not
    // returned, since Next checks closed_ first.
    if (!closed_) {
      closed_ = true;
      source_->close();
    }
    return {};
  }

 private:
  std::unique_ptr<Event> pop() {
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  // Half a socket interval is taken off so that slight jitter does not push a traffic read to the
  // next round: with 300s and 60s, a read is due from 270s. A yes counts even when the read then
  // fails, so the retry waits for the next due time.
  bool trafficDue(const Instant& now) {
    if (haveTraffic_ && elapsed(lastTraffic_, now) < o_.TrafficInterval - o_.Interval / 2) return false;
    haveTraffic_ = true;
    lastTraffic_ = now;
    return true;
  }

  std::optional<trafficTable> readTraffic(const core::Context& ctx) {
    if (!traffic_) return std::nullopt;
    auto t = traffic_->read(ctx);
    if (!t) {
      // Missing columns are treated as permanent: the reader is dropped for the rest of this
      // input's life and nettop is not run again. Other failures keep it.
      if (core::Is(t.error(), errNettopColumns)) {
        logger().Warn().Printf(
            "macos_connections: nettop's output is not one this collector reads, so the connections carry no bytes. {}",
            t.error().Message());
        traffic_.reset();
        return std::nullopt;
      }
      // Only the first failure of a row is logged; the next success clears failing_ and logs the
      // recovery.
      if (!failing_)
        logger().Warn().Printf(
            "macos_connections: nettop failed, so this read counts no bytes; they wait for a read that can. {}",
            t.error().Message());
      failing_ = true;
      return std::nullopt;
    }
    if (failing_) {
      logger().Info().Printf("macos_connections: nettop answers again");
      failing_ = false;
    }
    return std::move(*t);
  }

  const ConnectionsOptions o_;
  const std::shared_ptr<EventFields> fields_;
  const std::shared_ptr<socketSource> source_;
  // Held by reference, so the clock must outlive the input.
  const core::Clock& clock_;

  std::mutex mu_;  // guards everything below
  connTracker tracker_;
  std::shared_ptr<trafficReader> traffic_;
  bool failing_ = false;
  bool haveTraffic_ = false;
  Instant lastTraffic_;
  bool closed_ = false;
  bool read_ = false;
  Instant lastRead_;
  std::deque<std::unique_ptr<Event>> queue_;
};

}  // namespace

std::string connEvent::message() const {
  std::string m = key.remote;
  m += ',';
  if (!(key.port == 0 && key.remote == "(other)")) m += std::to_string(key.port);
  if (!key.listening) {
    m += ',';
    m += std::to_string(group.connections);
  }
  return m;
}

std::unique_ptr<Event> connEvent::event(const Instant& now, const EventAnnotations& annotations,
                                        const std::shared_ptr<EventFields>& base) const {
  auto f = std::make_shared<EventFields>();
  // The most fields one event can carry: five common ones, direction and scope, pending, and three
  // for traffic.
  f->V.reserve(11);
  f->V.insert_or_assign(connFieldName("process"), key.process);
  if (!key.app.empty()) f->V.insert_or_assign(connFieldName("app"), key.app);
  f->V.insert_or_assign(connFieldName("protocol"), std::string(key.udp ? "udp" : "tcp"));
  f->V.insert_or_assign(connFieldName("state"), std::string(closed ? "closed" : "open"));
  f->V.insert_or_assign(connFieldName("kind"), std::string(key.listening ? "listener" : "connection"));
  if (!key.listening) {
    f->V.insert_or_assign(connFieldName("direction"), std::string(key.inbound ? "inbound" : "outbound"));
    f->V.insert_or_assign(connFieldName("scope"), key.scope);
    if (group.pending > 0) f->V.insert_or_assign(connFieldName("pending"), group.pending);
    // Zero counts are written too, so 0 bytes and unknown bytes stay distinct.
    if (traffic) {
      f->V.insert_or_assign(connFieldName("received"), bytesIn);
      f->V.insert_or_assign(connFieldName("sent"), bytesOut);
      if (!iface.empty()) f->V.insert_or_assign(connFieldName("interface"), iface);
    }
  }
  auto ev = std::make_unique<Event>();
  ev->Time = now.Time();
  ev->BaseFields = base;
  ev->EventFields = std::move(f);
  ev->Annotations = annotations;
  ev->Message = message();
  return ev;
}

// The first line that is not blank is the header, and the byte columns are found by name, so their
// order and other columns do not matter. Rows that cannot be read are skipped without an error. A
// header alone gives an empty table.
core::Result<trafficTable> parseNettop(std::string_view out) {
  std::vector<std::string_view> cols;
  std::optional<size_t> in, sent;
  trafficTable t;
  bool header = true;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (nettopTrim(line).empty()) continue;
    nettopSplit(line, cols);
    if (header) {
      header = false;
      for (size_t i = 0; i < cols.size(); i++) {
        if (cols[i] == "bytes_in") in = i;
        if (cols[i] == "bytes_out") sent = i;
      }
      if (!in || !sent) return core::Fail(errNettopColumns);
      continue;
    }
    if (*in >= cols.size() || *sent >= cols.size()) continue;
    std::optional<sockKey> key;
    // The description is looked for in every cell, so its column does not matter; the first cell
    // that parses wins.
    for (const auto& c : cols)
      if ((key = nettopSocket(c))) break;
    if (!key) continue;
    sockTraffic v;
    const auto a = cols[*in], b = cols[*sent];
    // Both counts must be whole unsigned numbers; otherwise the row is left out, not stored as
    // zero.
    auto ra = std::from_chars(a.data(), a.data() + a.size(), v.in);
    auto rb = std::from_chars(b.data(), b.data() + b.size(), v.out);
    if (ra.ec != std::errc{} || rb.ec != std::errc{} || ra.ptr != a.data() + a.size() ||
        rb.ptr != b.data() + b.size())
      continue;
    t[*key] = v;
  }
  if (header) return core::Fail(errNettopColumns);
  return t;
}

std::shared_ptr<trafficReader> nettopReader(commandRunner run) {
  return std::make_shared<nettopTraffic>(std::move(run));
}

std::shared_ptr<Input> newConnectionsInput(ConnectionsOptions options, std::shared_ptr<socketSource> source,
                                           std::shared_ptr<trafficReader> traffic, const core::Clock* clock) {
  // Without a reader readTraffic returns nothing, so nettop is not started.
  if (!options.Traffic) traffic = nullptr;
  return std::make_shared<connectionsInput>(std::move(options), std::move(source), std::move(traffic),
                                            clock ? *clock : core::RealClock());
}

core::Result<std::shared_ptr<Input>> NewConnectionsInput(ConnectionsOptions options) {
  // Options are checked before the platform, so a wrong option gives the same error everywhere.
  if (options.Interval <= core::Duration::zero() || options.IdleInterval <= core::Duration::zero() ||
      options.ListenersInterval <= core::Duration::zero())
    return core::Fail("macos: the connections input needs its intervals");
  if (options.MaxGroups <= 0) return core::Fail("macos: the connections input needs maxGroups");
  if (!PlatformSupported()) return core::Fail(ErrUnsupported);
  auto source = platformSocketSource();
  if (!source) return core::Fail(ErrUnsupported);
  return newConnectionsInput(std::move(options), std::move(source), nettopReader(runCommand));
}

}  // namespace quorvand::pipeline::input::macos
