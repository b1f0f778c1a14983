/*
 * Lets a test run the real daemon: it writes the configuration, then watches the running process
 * from outside through its metrics endpoint and its SQLite database, and finally stops it.
 * DaemonConfig takes one port when it is built and writes it into each configuration. The probes
 * SQLiteText, HTTPGet and SeriesValue report failure as a value ("", "000", -1), so they can be
 * polled before the daemon is ready. WaitFor does the polling for the series waits too, and gives
 * up early when the process exits.
 */
#include "tests/support/daemon/daemon.h"

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorvand::testsupport {

// Binds to port 0, left so by the zeroed address, which makes the kernel pick a free port;
// getsockname then reads it back. The caller owns the descriptor. On failure the result is -1 and
// *port is untouched.
int BindLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

namespace {
// The port is free only at the moment of return, since the socket holding it is closed again. The
// result is 0 when nothing could be bound.
int freePort(int type) {
  int port = 0;
  int fd = BindLoopback(type, &port);
  if (fd >= 0) ::close(fd);
  return port;
}
}  // namespace

int FreePort() { return freePort(SOCK_STREAM); }
int FreeUDPPort() { return freePort(SOCK_DGRAM); }

// Returns standard output without its trailing newlines, as $(...) does. The command's exit status
// is dropped.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives the first column of the first row. An empty string can mean a failed open or query, no
// row, NULL or an empty text.
std::string SQLiteText(const std::filesystem::path& db, const std::string& query) {
  sqlite3* conn = nullptr;
  std::string out;
  // Read-only, so a poll never creates the database before the daemon does. A lock held by the
  // daemon is waited for up to a second.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(conn, 1000) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && stmt != nullptr &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_count(stmt) > 0) {
      if (const auto* text = sqlite3_column_text(stmt, 0)) {
        // The text belongs to the statement, so it is copied before the statement is finalized.
        out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  // The connection is closed after a failed open as well, since SQLite may hand out a handle then
  // too.
  sqlite3_close(conn);
  return out;
}

// The result is -2 when the file is missing, -1 when no position is stored for it, else the
// position. The row is found by inode, so a renamed file keeps its position.
int64_t AckedPos(const std::filesystem::path& data, const std::filesystem::path& file, const std::string& output) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -2;
  const std::string v = SQLiteText(data / "db", "SELECT pos FROM ack WHERE inode = " + std::to_string(st.st_ino) +
                                                    " AND output = '" + output + "'");
  return v.empty() ? -1 : std::stoll(v);
}

HTTPResponse HTTPGet(int port, const std::string& path) {
  HTTPResponse out{"000", {}};
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  // The five seconds bound each send and receive, not the whole exchange.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  // Connection: close makes the server end the connection after its answer, which is how the
  // receive loop knows it has everything.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  std::string resp;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto head = resp.find("\r\n\r\n");
  // In "HTTP/1.1 200" the space is at index 8 and the code at 9 to 11, hence at least 12
  // characters.
  if (head == std::string::npos || !resp.starts_with("HTTP/1.") || resp.size() < 12 || resp[8] != ' ') return out;
  out.code = resp.substr(9, 3);
  std::string body = resp.substr(head + 4);
  // A chunked body: drop the chunk-size lines.
  if (resp.substr(0, head).find("chunked") != std::string::npos) {
    std::string plain;
    size_t at = 0;
    while (at < body.size()) {
      auto eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
      if (len == 0) break;
      plain.append(body, eol + 2, len);
      // Skips the size line's end, the data and the data's own line end. For
      // "5\r\nhello\r\n0\r\n", eol is 1, the data starts at 3 and at becomes 10, where the size 0
      // ends the loop.
      at = eol + 2 + len + 2;
    }
    body = std::move(plain);
  }
  out.body = std::move(body);
  return out;
}

std::string ScrapeMetrics(int port) {
  HTTPResponse r = HTTPGet(port, "/metrics/prometheus");
  return r.code == "200" ? std::move(r.body) : std::string();
}

double SeriesValue(const std::string& body, const std::string& series) {
  // The newline ties the name to the start of a line and the space to its end, so "x" does not
  // match "x_total". Labels must be written exactly as in the scrape.
  const std::string needle = "\n" + series + " ";
  const std::string text = "\n" + body;
  auto at = text.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + needle.size(), nullptr);
}

namespace {

bool waitSeries(Process& p, int port, const std::string& series, double want, bool atLeast,
                std::chrono::milliseconds bound, std::string* why) {
  double last = -1;
  if (WaitFor(
          p,
          [&] {
            last = SeriesValue(ScrapeMetrics(port), series);
            // An exact wait misses a value that passes want between two polls; a counter that
            // keeps growing needs the at-least form.
            return atLeast ? last >= want : last == want;
          },
          bound, why)) {
    return true;
  }
  *why = series + " stayed at " + std::to_string(last) + ", not " + (atLeast ? "at least " : "") +
         std::to_string(want) + "; " + *why;
  return false;
}

}  // namespace

bool WaitSeries(Process& p, int port, const std::string& series, double want, std::chrono::milliseconds bound,
                std::string* why) {
  return waitSeries(p, port, series, want, false, bound, why);
}

bool WaitSeriesAtLeast(Process& p, int port, const std::string& series, double want, std::chrono::milliseconds bound,
                       std::string* why) {
  return waitSeries(p, port, series, want, true, bound, why);
}

bool WaitFor(Process& p, const std::function<bool()>& pred, std::chrono::milliseconds bound, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // A zero wait only asks whether the process has ended. As pred runs first, a condition that
    // already holds succeeds even after an exit.
    if (auto st = p.Wait(std::chrono::milliseconds(0))) {
      *why = "exited with " + std::to_string(*st) + ":\n" + p.Out() + p.Err();
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *why = "timed out\n" + p.Out() + p.Err();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Succeeds only when the process ends within 60 seconds and with the status want; otherwise *why
// gets the reason and the output.
bool Terminate(Process& p, std::string* why, int want) {
  p.Signal(SIGTERM);
  auto status = p.Wait(std::chrono::seconds(60));
  if (!status) {
    *why = "SIGTERM did not end the daemon within 60s\n" + p.Out() + p.Err();
    return false;
  }
  if (*status != want) {
    *why = "exited with " + std::to_string(*status) + " (not " + std::to_string(want) + ") after SIGTERM:\n" +
           p.Out() + p.Err();
    return false;
  }
  return true;
}

DaemonConfig::DaemonConfig() : port_(FreePort()) {}

void DaemonConfig::Write(const std::string& sections, const GeneralKeys& general) const {
  // The extra keys come before the sections, because a key after a section title belongs to that
  // section. The metrics endpoint is switched on for ScrapeMetrics.
  dir_.Write("conf/quorvand.conf", "[general]\nenvironment = linux\nlogLevel = " + general.logLevel +
                                       "\ndataPath = " + DataPath().string() +
                                       "\ndefaultOutput = " + general.defaultOutput +
                                       "\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                                       "\nhttpServerEndpoints.metrics = true\n" + general.extra + "\n" + sections);
}

std::vector<std::string> DaemonConfig::Monitor() const {
  // --conf takes the directory, not the file that Write puts there.
  return {Binary(), "monitor", "--conf", (Dir() / "conf").string()};
}

std::string SplunkOutputSection(const std::string& url, const std::string& token, const std::string& extra) {
  // The url is the collector's base address; the event path is added here.
  return "[output.splunk]\nurl = " + url + "/services/collector/event/1.0\ntoken = " + token +
         "\nfrequency = 200ms\n" + extra + "\n";
}

}  // namespace quorvand::testsupport
