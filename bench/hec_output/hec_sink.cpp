// A loopback HTTP sink for throughput runs of the HEC output: it accepts
// every POST with {"text":"Success","code":0} and reads the body only to
// discard it, without decoding gzip or JSON, so that a benchmark measures
// the output rather than a collector. One thread per keep-alive connection.
//
//   hec_sink            listens on 127.0.0.1 (a free port), prints
//                       "listening on 127.0.0.1:PORT", and runs until its
//                       standard input closes; then prints the requests and
//                       body bytes it took.
//
// Bodies come with Content-Length or chunked; "Expect: 100-continue" is
// answered. Anything else it does not understand closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> requests{0};
std::atomic<long long> bodyBytes{0};

constexpr std::string_view kSuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
    "{\"text\":\"Success\",\"code\":0}";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Reads from a connection through one buffer; bytes past what a caller
// consumed stay for the next call.
class conn {
 public:
  explicit conn(int fd) : fd_(fd), buf_(1 << 20) {}

  // Bytes up to and including the next "\r\n\r\n" (headers), or empty at
  // the end of the stream.
  bool readHeaders(std::string& out) {
    for (;;) {
      const std::string_view have(buf_.data() + start_, end_ - start_);
      if (auto at = have.find("\r\n\r\n"); at != std::string_view::npos) {
        out.assign(have.substr(0, at + 4));
        start_ += at + 4;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // A line ending in "\r\n" (chunk sizes).
  bool readLine(std::string& out) {
    for (;;) {
      const std::string_view have(buf_.data() + start_, end_ - start_);
      if (auto at = have.find("\r\n"); at != std::string_view::npos) {
        out.assign(have.substr(0, at));
        start_ += at + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Skips n bytes.
  bool discard(size_t n) {
    while (n > 0) {
      if (start_ == end_ && !fill()) return false;
      const size_t take = std::min(n, end_ - start_);
      start_ += take;
      n -= take;
      bodyBytes.fetch_add(static_cast<long long>(take), std::memory_order_relaxed);
    }
    return true;
  }

 private:
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) return false;  // headers larger than the buffer
    const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The value of a header (names compared without case), or empty.
std::string header(const std::string& headers, std::string_view name) {
  const std::string l = lower(headers);
  const std::string key = "\r\n" + lower(name) + ":";
  const auto at = l.find(key);
  if (at == std::string::npos) return {};
  size_t from = at + key.size();
  const size_t to = l.find("\r\n", from);
  while (from < to && (l[from] == ' ' || l[from] == '\t')) ++from;
  return l.substr(from, to - from);
}

void serve(int fd) {
  conn c(fd);
  std::string head, line;
  while (c.readHeaders(head)) {
    if (header(head, "expect") == "100-continue" && !sendAll(fd, kContinue)) break;
    bool ok = true;
    if (header(head, "transfer-encoding").find("chunked") != std::string::npos) {
      for (;;) {
        if (!c.readLine(line)) {
          ok = false;
          break;
        }
        const size_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          ok = c.readLine(line);  // the empty line after the last chunk
          break;
        }
        if (!c.discard(size) || !c.readLine(line)) {
          ok = false;
          break;
        }
      }
    } else if (const std::string len = header(head, "content-length"); !len.empty()) {
      ok = c.discard(std::strtoull(len.c_str(), nullptr, 10));
    }
    if (!ok) break;
    requests.fetch_add(1, std::memory_order_relaxed);
    if (!sendAll(fd, kSuccess)) break;
  }
  ::close(fd);
}

}  // namespace

int main() {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("hec_sink: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::mutex connsMu;  // guards conns
  std::vector<std::jthread> conns;
  std::jthread acceptor([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(connsMu);
      conns.emplace_back([fd] { serve(fd); });
    }
  });
  // Runs until standard input closes.
  char b[256];
  while (::read(0, b, sizeof b) > 0) {
  }
  acceptor.request_stop();
  acceptor.join();
  ::close(lfd);
  std::fprintf(stderr, "hec_sink: %lld requests, %lld body bytes\n", requests.load(), bodyBytes.load());
  std::fflush(stderr);
  // Connections end when their peers close them; do not wait for idle ones.
  std::_Exit(0);
}
