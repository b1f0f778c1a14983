/*
 * Parses socket tables in the kernel's text format into listening sockets and groups of
 * connections. ReadTable cuts the file into lines in one fixed buffer, drops the header and gives
 * each line to handleLine, which splits it, decodes addresses and state, and files the socket
 * under a key. With folding on, the key leaves out most ports and the inode, so that many
 * connections share one entry. The ephemeral port range decides which unconnected UDP ports keep
 * an entry of their own. A malformed line is logged and skipped, but a read error, an overlong
 * line or a missing header gives up the whole table.
 */
#include "pipeline/input/system/netsockettable/netsockettable.h"
#include "core/text/numbers.h"

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/system/ipaddr.h"

namespace quorvand::pipeline::input::system::netsockettable {
namespace {

auto& logger = core::log::ForPackage();

constexpr size_t kMaxLine = 64 * 1024;

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space into at most out.size() fields and
// returns how many it filled: callers only ask whether a line has some
// number of fields up to that, so the rest of a table line (about half of
// it) is not scanned.
size_t splitFields(std::string_view line, std::array<std::string_view, 10>& out) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size() && n < out.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    // The fields are views into line, so they must be used before its bytes move; ReadTable
    // finishes each line before it shifts its buffer.
    out[n++] = line.substr(start, i - start);
  }
  return n;
}


}  // namespace

size_t RecordHash::operator()(const Record& r) const noexcept {
  size_t h = std::hash<std::string>{}(r.LocalAddr);
  // Each step depends on the hash so far, so the position of a value counts and swapped ports
  // normally hash differently.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<size_t>(r.LocalPort));
  mix(std::hash<std::string>{}(r.RemoteAddr));
  mix(static_cast<size_t>(r.RemotePort));
  mix(std::hash<std::string>{}(r.State));
  mix(static_cast<size_t>(r.INode));
  return h;
}

// Expects exactly two decimal numbers: "32768\t60999\n" gives 32768 to 60999. Anything else is
// logged and yields nothing.
std::optional<PortRange> parsePortRange(const std::string& path, std::string_view text) {
  std::string_view t = trimSpace(text);
  std::array<std::string_view, 10> f;
  size_t n = splitFields(t, f);
  auto bad = [&]() -> std::optional<PortRange> {
    logger.Debug().Printf("failed to parse {}: {}", path, core::text::Quote(t));
    return std::nullopt;
  };
  // A newline inside the text would make more than one line: the fields
  // splitter does not treat "\n" as a separator, so such text fails below.
  if (n != 2) return bad();
  int v[2];
  for (int i = 0; i < 2; ++i) {
    auto s = f[i];
    // Six digits fit an int without overflow; values above 65535 are left to the range check
    // below.
    if (s.empty() || s.size() > 6) return bad();
    auto r = std::from_chars(s.data(), s.data() + s.size(), v[i]);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return bad();
  }
  // Rejects zero, a reversed pair and ports beyond 65535.
  if (!(0 < v[0] && v[0] <= v[1] && v[1] <= 65535)) return bad();
  return PortRange{v[0], v[1]};
}

// Falls back to DefaultEphemeralPorts whenever the file cannot be opened, read or parsed, so
// callers always get a range.
PortRange EphemeralPorts(const std::string& procPath) {
  std::string path = procPath + "/sys/net/ipv4/ip_local_port_range";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger.Debug().Printf("failed to read {}. {}", path, core::SysError("open", path, errno).Message());
    return DefaultEphemeralPorts;
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      logger.Debug().Printf("failed to read {}. {}", path, core::SysError("read", path, e).Message());
      return DefaultEphemeralPorts;
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
    if (text.size() > 4096) break;  // the kernel's file is a few bytes; more is not a port range
  }
  ::close(fd);
  // Fields split at blanks and tabs; the single trailing newline is trimmed.
  auto pr = parsePortRange(path, text);
  return pr ? *pr : DefaultEphemeralPorts;
}

std::optional<std::pair<std::string, int>> parseAddress(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);
  // Four hex digits at most keep the port within 65535.
  if (port.empty() || port.size() > 4) return std::nullopt;
  int p = 0;
  for (char c : port) {
    int v = core::text::HexValue(c);
    if (v < 0) return std::nullopt;
    p = p * 16 + v;
  }
  // Eight digits are an IPv4 address, 32 an IPv6 one.
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  uint8_t raw[16];
  size_t nb = addr.size() / 2;
  for (size_t i = 0; i < nb; ++i) {
    int hi = core::text::HexValue(addr[2 * i]), lo = core::text::HexValue(addr[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The kernel writes each 32-bit word in host order, least significant
  // byte first on the machines we run on.
  uint8_t b[16];
  // Reverses the bytes within each word but keeps the order of the words: 01 00 00 7F becomes 7F
  // 00 00 01, which is 127.0.0.1.
  for (size_t w = 0; w < nb / 4; ++w)
    for (size_t k = 0; k < 4; ++k) b[4 * w + k] = raw[4 * w + 3 - k];
  if (nb == 4) return std::make_pair(formatIPv4(b), p);
  // A mapped address is written as plain IPv4 from its last four bytes, so a tcp6 peer has the
  // same text as in the tcp table and finds the same resolver entry.
  if (isIPv4Mapped(b)) return std::make_pair(formatIPv4(b + 12), p);
  return std::make_pair(formatIPv6(b), p);
}

std::string tcpState(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECV"},     {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},        {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"},      {"0C", "NEW_SYN_RECV"},
      {"0D", "BOUND_INACTIVE"},
  };
  for (auto& [c, s] : kStates)
    if (c == code) return std::string(s);
  // An unlisted code is passed on as it stands, so the socket is still reported.
  return std::string(code);
}

std::string portRange(int low, int high) {
  if (low == high) return std::to_string(low);
  return fmt::format("{}-{}", low, high);
}

// Returns nothing when the table cannot be read as a whole; a table holding only its header gives
// an empty result instead. The two hints merely size the maps, and zero is fine.
std::optional<Table> ReadTable(const std::string& dir, std::string_view table, size_t groupsHint,
                               size_t listenHint, bool fold, PortRange ephemeral, const OpenFile& open) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += table;

  int fd = -1;
  if (open) {
    auto r = open(path);
    if (!r) {
      logger.Debug().Printf("failed to read {}. {}", path, r.error().Message());
      return std::nullopt;
    }
    fd = *r;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      logger.Debug().Printf("failed to read {}. {}", path, core::SysError("open", path, errno).Message());
      return std::nullopt;
    }
  }
  // Closes the descriptor on every way out, including one supplied by the open callback, which
  // therefore hands over ownership.
  struct Closer {
    int fd;
    const std::string& path;
    ~Closer() {
      if (::close(fd) != 0)
        logger.Debug().Printf("failed to close {}. {}", path, core::SysError("close", path, errno).Message());
    }
  } closer{fd, path};

  Table t;
  t.Listen.reserve(listenHint);
  // Leaves a fifth more room than last time, so 100 groups reserve 120 and moderate growth needs
  // no rehash.
  t.Groups.reserve(groupsHint + groupsHint / 5);
  const bool isTCP = table == "tcp" || table == "tcp6";
  const bool isUDP = table == "udp" || table == "udp6";

  auto handleLine = [&](std::string_view line) {
    std::array<std::string_view, 10> f;
    size_t n = splitFields(line, f);
    // The state in the fourth field is the last one required; the inode in the tenth is optional.
    if (n < 4) {
      logger.Debug().Printf("unexpected number of fields in {}: {}", path, core::text::Quote(trimSpace(line)));
      return;
    }
    auto local = parseAddress(f[1]);
    if (!local) {
      logger.Debug().Printf("failed to parse local address in {}: {}", path, core::text::Quote(f[1]));
      return;
    }
    auto remote = parseAddress(f[2]);
    if (!remote) {
      logger.Debug().Printf("failed to parse remote address in {}: {}", path, core::text::Quote(f[2]));
      return;
    }
    Record rec;
    rec.LocalAddr = std::move(local->first);
    rec.LocalPort = local->second;
    rec.RemoteAddr = std::move(remote->first);
    rec.RemotePort = remote->second;
    // State stays empty for UDP, and the input relies on that to tell the two protocols apart.
    if (isTCP) rec.State = tcpState(f[3]);
    if (n >= 10) {
      int64_t ino = 0;
      auto s = f[9];
      auto r = std::from_chars(s.data(), s.data() + s.size(), ino);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size() || ino < 0) {
        if (logger.TraceEnabled())
          logger.Trace().Printf("failed to parse inode in {}: {}. {}", path, core::text::Quote(s),
                                "not a decimal number");
        // The parse may have stored a negative or partial number, so it is reset. The socket is
        // kept, with 0 meaning no known inode.
        ino = 0;
      }
      rec.INode = ino;
    }
    if (rec.State == "LISTEN") {
      Record key;
      key.LocalAddr = rec.LocalAddr;
      key.LocalPort = rec.LocalPort;
      // Keyed by local address and port alone, so a later listener on the same pair replaces the
      // earlier one.
      t.Listen.insert_or_assign(std::move(key), std::move(rec));
      return;
    }
    Record key;
    // Unfolded, the whole record including its inode is the key, so sockets share an entry only if
    // they agree in every field.
    if (!fold) {
      key = rec;
    } else {
      key.LocalAddr = rec.LocalAddr;
      key.RemoteAddr = rec.RemoteAddr;
      key.State = rec.State;
      Record lk;
      lk.LocalAddr = rec.LocalAddr;
      lk.LocalPort = rec.LocalPort;
      // Service ports stay visible when folding: connections to a listener on this exact address,
      // and unconnected UDP ports outside the ephemeral range such as 53. Only listeners already
      // read count, so this depends on their lines preceding those of their connections.
      if (t.Listen.contains(lk) || (isUDP && rec.RemotePort == 0 && !ephemeral.Contains(rec.LocalPort)))
        key.LocalPort = rec.LocalPort;
    }
    auto [it, inserted] = t.Groups.try_emplace(std::move(key));
    TableGroup& g = it->second;
    if (inserted) {
      // The inode of the first socket stays with the group; later members only widen the port
      // bounds and raise the count.
      g = TableGroup{rec.LocalPort, rec.LocalPort, rec.RemotePort, rec.RemotePort, 1, rec.INode};
    } else {
      g.minLocalPort = std::min(g.minLocalPort, rec.LocalPort);
      g.maxLocalPort = std::max(g.maxLocalPort, rec.LocalPort);
      g.minRemotePort = std::min(g.minRemotePort, rec.RemotePort);
      g.maxRemotePort = std::max(g.maxRemotePort, rec.RemotePort);
      ++g.connections;
    }
  };

  // Room for the longest allowed line plus its line feed.
  std::vector<char> buf(kMaxLine + 1);
  size_t have = 0;
  bool header = false;
  bool eof = false;
  while (!eof) {
    // The space left is never zero here, because a full buffer without a line feed returns below.
    // A zero-length read would otherwise pass for the end of the file.
    ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      logger.Warn().Printf("failed to read {}. {}", path, core::SysError("read", path, errno).Message());
      // Lines parsed so far are discarded, so a caller never mistakes half a table for a full one.
      return std::nullopt;
    }
    if (r == 0) eof = true;
    have += static_cast<size_t>(r);
    size_t start = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', have - start));
      std::string_view line;
      if (nl) {
        line = std::string_view(buf.data() + start, static_cast<size_t>(nl - (buf.data() + start)));
        start = static_cast<size_t>(nl - buf.data()) + 1;
      } else if (eof && start < have) {
        // A last line without a line feed still counts.
        line = std::string_view(buf.data() + start, have - start);
        start = have;
      } else {
        break;
      }
      if (line.size() > kMaxLine) {
        logger.Warn().Printf("failed to read {}. {}", path, "line longer than 65536 bytes");
        return std::nullopt;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!header) {
        header = true;
        continue;
      }
      handleLine(line);
    }
    if (start > 0) {
      // Moves the unfinished line to the front so the next read can complete it; the ranges may
      // overlap, hence memmove.
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    } else if (have == buf.size()) {
      logger.Warn().Printf("failed to read {}. {}", path, "line longer than 65536 bytes");
      return std::nullopt;
    }
  }
  // An entirely empty file counts as unreadable, not as a table without sockets.
  if (!header) {
    logger.Debug().Printf("failed to read {}: no header line", path);
    return std::nullopt;
  }
  return t;
}

}  // namespace quorvand::pipeline::input::system::netsockettable
