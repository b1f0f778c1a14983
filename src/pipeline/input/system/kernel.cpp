/*
 * Builds one KernelSample from files below a proc directory and from adjtimex. The read helpers
 * fetch the text and decide what a failure means, while the functions in parse work on text or
 * values alone and can be tested without a kernel. Network counters are read through process 1, so
 * they describe the host's namespace even when this process lives in another. The conntrack count
 * may need a real namespace join, which runs on a separate thread through netns::Do. The parts
 * share no data, so one failing leaves the others intact.
 */
#include "pipeline/input/system/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/input/system/internal/netns/netns.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// Goes from 0 to 1 at the first failed join and stays there, so the message appears once per
// process and not at each sample.
std::atomic<uint32_t> joinFailureLogged{0};

// All or nothing: one unreadable file gives an empty sample with OK false, so zeros from a missing
// file never pass for real totals. The order of names fixes what t[0], t[1] and t[2] mean below.
PressureSample readHostPressure(const std::string& proc) {
  PressureSample s;
  PressureTotals t[3];
  const char* names[] = {"pressure/cpu", "pressure/memory", "pressure/io"};
  for (int i = 0; i < 3; i++) {
    const std::string path = join(proc, names[i]);
    auto r = ReadPressure(path);
    if (!r) {
      logger().Debug().Printf("failed to read {}. {}", path, r.error().Message());
      return {};
    }
    t[i] = *r;
  }
  s.CPUSome = t[0].Some;
  s.MemorySome = t[1].Some;
  s.MemoryFull = t[1].Full;
  s.IOSome = t[2].Some;
  s.IOFull = t[2].Full;
  s.OK = true;
  return s;
}

// The snmp and netstat halves are independent, each with its own flag: a failure in the first
// still lets the second be read.
NetProtocolSample readNet(const std::string& proc) {
  NetProtocolSample n;
  const std::string snmpPath = join(proc, "1/net/snmp");
  auto snmp = readFile(snmpPath);
  if (!snmp) {
    logger().Debug().Printf("failed to read {}. {}", snmpPath, snmp.error().Message());
  } else {
    auto tables = parse::SNMPTables(*snmp);
    auto tcp = tables.find("Tcp");
    auto udp = tables.find("Udp");
    if (tcp != tables.end() && udp != tables.end()) {
      int present = 0;
      // Copies one column if it is there and counts it. The count must match the number of take
      // calls, now 8, so adding a column means changing the comparison below too.
      auto take = [&](const std::map<std::string, uint64_t>& t, const char* col, uint64_t& dst) {
        auto it = t.find(col);
        if (it == t.end()) return;
        dst = it->second;
        present++;
      };
      take(tcp->second, "CurrEstab", n.TCPEstablished);
      take(tcp->second, "OutSegs", n.TCPOutSegments);
      take(tcp->second, "RetransSegs", n.TCPRetransmitted);
      take(tcp->second, "OutRsts", n.TCPOutResets);
      take(tcp->second, "AttemptFails", n.TCPAttemptFails);
      take(udp->second, "InErrors", n.UDPInErrors);
      take(udp->second, "RcvbufErrors", n.UDPRcvbufErrors);
      take(udp->second, "SndbufErrors", n.UDPSndbufErrors);
      n.SNMPOK = present == 8;
      if (n.SNMPOK) {
        // The Udp table of snmp counts IPv4 only; the IPv6 errors are in snmp6 and are added on
        // top. Without that file the IPv4 counts stand alone, and a name missing from the map adds
        // 0.
        if (auto six = readFile(join(proc, "1/net/snmp6"))) {
          auto v6 = parse::SNMP6(*six);
          n.UDPInErrors += v6["Udp6InErrors"];
          n.UDPRcvbufErrors += v6["Udp6RcvbufErrors"];
          n.UDPSndbufErrors += v6["Udp6SndbufErrors"];
        }
      }
    }
  }
  const std::string netstatPath = join(proc, "1/net/netstat");
  auto netstat = readFile(netstatPath);
  if (!netstat) {
    logger().Debug().Printf("failed to read {}. {}", netstatPath, netstat.error().Message());
    return n;
  }
  auto tables = parse::SNMPTables(*netstat);
  auto ext = tables.find("TcpExt");
  if (ext == tables.end()) return n;
  auto over = ext->second.find("ListenOverflows");
  if (over == ext->second.end()) return n;
  n.TCPListenOverflows = over->second;
  auto drops = ext->second.find("ListenDrops");
  if (drops != ext->second.end()) n.TCPListenDrops = drops->second;
  // Needs both columns. With ListenOverflows alone the overflow count is filled in but the flag
  // stays false, so callers must go by the flag.
  n.NetstatOK = drops != ext->second.end();
  return n;
}

std::optional<int64_t> readInt(const std::string& path) {
  auto t = readFile(path);
  if (!t) return std::nullopt;
  int64_t v;
  if (!parseInt(trim(*t), v)) return std::nullopt;
  return v;
}

// Tries the cheapest source first: process 1's conntrack statistics, then the sysctl count,
// joining the host's namespace only if it differs from this one. Without both a count and a
// maximum the sample stays empty.
ConntrackSample readConntrack(const std::string& proc, const JoinFunc& joinNs) {
  std::optional<int64_t> count;
  if (auto stat = readFile(join(proc, "1/net/stat/nf_conntrack"))) {
    int64_t e;
    if (parse::ConntrackStat(*stat, e)) count = e;
  }
  if (!count) {
    const std::string countPath = join(proc, "sys/net/netfilter/nf_conntrack_count");
    // Files below sys/net show the namespace of the thread that reads them, whatever proc path is
    // used, so a direct read is right only when both namespaces are the same.
    if (sameNetNamespace(proc)) {
      count = readInt(countPath);
    } else {
      const std::string nsPath = join(proc, "1/ns/net");
      // The lambda writes count by reference, possibly from another thread. That works with
      // joinNetNamespace because it returns only after that thread has been joined.
      auto r = joinNs(nsPath, [&]() -> core::Result<void> {
        count = readInt(countPath);
        return core::Ok();
      });
      if (!r) {
        uint32_t zero = 0;
        if (joinFailureLogged.compare_exchange_strong(zero, 1))
          logger().Debug().Printf(
              "failed to join the host's network namespace through {}, conntrack entries are not reported. {}", nsPath,
              r.error().Message());
      }
    }
  }
  if (!count) return {};
  auto max = readInt(join(proc, "sys/net/netfilter/nf_conntrack_max"));
  if (!max) return {};
  return {*count, *max, true};
}

FilesSample readFiles(const std::string& proc) {
  const std::string path = join(proc, "sys/fs/file-nr");
  auto t = readFile(path);
  if (!t) {
    logger().Debug().Printf("failed to read {}. {}", path, t.error().Message());
    return {};
  }
  return parse::FileNr(*t);
}

ClockSample readClock() {
  struct timex tx {};
  // With modes 0 adjtimex only reads the clock state and changes nothing.
  tx.modes = 0;
  int state = adjtimexFunc(&tx);
  if (state < 0) {
    logger().Debug().Printf("failed to read the clock state. {}", core::ErrnoText(errno));
    return {};
  }
  return parse::Clock(state, tx);
}

}  // namespace

std::function<int(struct timex*)> adjtimexFunc = [](struct timex* tx) { return ::adjtimex(tx); };

// The parameter join hides the path helper of the same name inside this function; the helpers
// called here build their paths with the latter.
KernelSample readKernelSample(const std::string& procPath, const JoinFunc& join) {
  KernelSample k;
  k.Pressure = readHostPressure(procPath);
  k.Net = readNet(procPath);
  k.Conntrack = readConntrack(procPath, join);
  k.Files = readFiles(procPath);
  k.Clock = readClock();
  return k;
}

core::Result<void> joinNetNamespace(const std::string& nsPath, const std::function<core::Result<void>()>& op) {
  int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", nsPath, errno));
  // Do blocks until its thread has ended, so the descriptor stays open for the whole join and can
  // be closed right after.
  auto r = netns::Do(fd, [&](const std::string&) { return op(); });
  ::close(fd);
  return r;
}

// Device and inode together identify a namespace. A failed stat counts as "not the same", which
// sends readConntrack to the join instead of a count that may belong elsewhere.
bool sameNetNamespace(const std::string& procPath) {
  struct stat a {}, b {};
  if (::stat(join(procPath, "1/ns/net").c_str(), &a) != 0) return false;
  if (::stat(join(procPath, "self/ns/net").c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

core::Result<PressureTotals> ReadPressure(const std::string& path) {
  auto t = readFile(path);
  if (!t) return core::Fail(t.error());
  return parse::Pressure(*t, path);
}

namespace parse {

// Takes the total from the "some" and "full" lines: "some avg10=0.00 total=1234" sets Some to
// 1234. A "full" line is optional and noted in HasFull, but a missing "some" line, or a known line
// without a readable total, fails the whole text.
core::Result<PressureTotals> Pressure(std::string_view text, const std::string& path) {
  PressureTotals p;
  bool some = false;
  bool bad = false;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.empty() || (f[0] != "some" && f[0] != "full")) return true;
    bool isSome = f[0] == "some";
    bool found = false;
    for (size_t i = 1; i < f.size(); i++) {
      if (!f[i].starts_with("total=")) continue;
      uint64_t v;
      if (!parseUint(f[i].substr(6), v)) {
        bad = true;
        return false;
      }
      (isSome ? p.Some : p.Full) = v;
      found = true;
    }
    if (!found) {
      bad = true;
      return false;
    }
    if (isSome) some = true;
    else p.HasFull = true;
    return true;
  });
  if (bad || !some) return core::Fail(path + ": no pressure totals");
  return p;
}

// The text comes in pairs of lines with one prefix, names first and values second: "Tcp: CurrEstab
// OutSegs" then "Tcp: 5 90" gives CurrEstab 5 and OutSegs 90. A line with a new prefix replaces a
// header still waiting for its values. Values that parseUint refuses are left out, so callers must
// look a column up and not assume it.
std::map<std::string, std::map<std::string, uint64_t>> SNMPTables(std::string_view text) {
  std::map<std::string, std::map<std::string, uint64_t>> out;
  std::optional<std::pair<std::string, std::vector<std::string_view>>> header;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view prefix = line.substr(0, colon);
    auto cols = fields(line.substr(colon + 1));
    if (!header || header->first != prefix) {
      header.emplace(std::string(prefix), std::move(cols));
      return true;
    }
    std::map<std::string, uint64_t> table;
    for (size_t i = 0; i < header->second.size() && i < cols.size(); i++) {
      uint64_t v;
      if (parseUint(cols[i], v)) table[std::string(header->second[i])] = v;
    }
    out[header->first] = std::move(table);
    header.reset();
    return true;
  });
  return out;
}

std::map<std::string, uint64_t> SNMP6(std::string_view text) {
  std::map<std::string, uint64_t> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    uint64_t v;
    if (f.size() == 2 && parseUint(f[1], v)) out[std::string(f[0])] = v;
    return true;
  });
  return out;
}

FilesSample FileNr(std::string_view text) {
  auto f = fields(text);
  if (f.size() != 3) return {};
  int64_t v[3];
  for (int i = 0; i < 3; i++)
    if (!parseInt(f[i], v[i]) || v[i] < 0) return {};
  // The fields are allocated handles, free ones and the maximum: "1200 200 50000" gives 1000 open
  // of 50000.
  return {v[0] - v[1], v[2], true};
}

// Skips the header line and stops at the first data line that is not blank. The kernel writes a
// row per CPU and repeats the table's total in each, so adding rows up would count it many times.
// A first field of "0000001f" gives 31.
bool ConntrackStat(std::string_view text, int64_t& entries) {
  bool first = true;
  bool got = false;
  forEachLine(text, [&](std::string_view line) {
    if (first) {
      first = false;
      return true;
    }
    auto f = fields(line);
    if (f.empty()) return true;
    uint64_t v;
    if (parseHex(f[0], v) && v <= static_cast<uint64_t>(INT64_MAX)) {
      entries = static_cast<int64_t>(v);
      got = true;
    }
    return false;
  });
  return got;
}

ClockSample Clock(int state, const struct timex& tx) {
  ClockSample c;
  c.Synced = state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
  // STA_NANO selects the unit of offset: 1500 is 0.0000015 s with it and 0.0015 s without. The
  // maximum error is in microseconds either way.
  c.OffsetSeconds = static_cast<double>(tx.offset) * ((tx.status & STA_NANO) ? 1e-9 : 1e-6);
  c.MaxErrorSeconds = static_cast<double>(tx.maxerror) * 1e-6;
  c.OK = true;
  return c;
}

}  // namespace parse
}  // namespace quorvand::pipeline::input::system
