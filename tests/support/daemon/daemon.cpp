#include "tests/support/daemon/daemon.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorvand::testsupport {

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
int freePort(int type) {
  int port = 0;
  int fd = BindLoopback(type, &port);
  if (fd >= 0) ::close(fd);
  return port;
}
}  // namespace

int FreePort() { return freePort(SOCK_STREAM); }
int FreeUDPPort() { return freePort(SOCK_DGRAM); }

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

std::string ScrapeMetrics(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = "GET /metrics/prometheus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {};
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
  if (head == std::string::npos || !resp.starts_with("HTTP/1.1 200")) return {};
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
      at = eol + 2 + len + 2;
    }
    body = std::move(plain);
  }
  return body;
}

double SeriesValue(const std::string& body, const std::string& series) {
  const std::string needle = "\n" + series + " ";
  const std::string text = "\n" + body;
  auto at = text.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + needle.size(), nullptr);
}

bool WaitSeries(Process& p, int port, const std::string& series, double want, std::chrono::milliseconds bound,
                std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  double last = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = p.Wait(std::chrono::milliseconds(0))) {
      *why = "exited with " + std::to_string(*st) + ":\n" + p.Out() + p.Err();
      return false;
    }
    last = SeriesValue(ScrapeMetrics(port), series);
    if (last == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = series + " stayed at " + std::to_string(last) + ", not " + std::to_string(want) + "\n" + p.Out() + p.Err();
  return false;
}

}  // namespace quorvand::testsupport
