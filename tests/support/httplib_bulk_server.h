// Test support: a cpp-httplib server whose plain connections read large
// request bodies cheaply, for the loopback fakes that take bulk posts (the
// Elasticsearch bulk server and the HEC collector).
//
// The library's own stream asks poll before every 4 KiB read, so a 768 KiB
// body costs about 400 system calls, most of a fake's time per request and
// enough to make the fake the slowest part of a throughput benchmark.
// BulkStream reads whatever the socket holds, up to 256 KiB at a time, and
// waits only when it holds nothing; BulkServer serves each plain connection
// over one such stream, keep-alive as the library does.
//
//   auto srv = std::make_unique<BulkServer>();     // instead of httplib::Server
//   srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
//     ReserveRequestBody(req);                      // room for the whole body
//     return httplib::Server::HandlerResponse::Unhandled;
//   });
//
// Everything else (routing, handlers, TLS through httplib::SSLServer) is the
// library's. Header-only; include it only from test-support sources that
// already include httplib.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorvand::testsupport {

// Waits until `fd` is ready for `events`, at most `timeout`; false on a
// time-out or an error.
inline bool WaitForSocket(int fd, short events, std::chrono::microseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>((timeout.count() + 999) / 1000));
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A connection's stream that reads whatever the socket holds, up to 256 KiB
// at a time. One stream serves every request of a keep-alive connection, so
// bytes read past the end of one request are the start of the next.
class BulkStream final : public httplib::Stream {
 public:
  BulkStream(int sock, std::chrono::microseconds readTimeout, std::chrono::microseconds writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout), buf_(kBufferBytes) {}

  // The stream of the connection that the calling thread serves (while
  // BulkServer runs a request's handler on it), else nullptr.
  static BulkStream*& Serving() {
    thread_local BulkStream* serving = nullptr;
    return serving;
  }

  bool buffered() const { return off_ < len_; }
  bool is_readable() const override { return buffered() || WaitForSocket(sock_, POLLIN, readTimeout_); }
  bool is_writable() const override { return WaitForSocket(sock_, POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      // A read at least as large as the buffer goes straight to the caller.
      if (size >= buf_.size()) return receive(ptr, size);
      const ssize_t n = receive(buf_.data(), fill_);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  // Until BodyFollows, reads for the buffer take at most 16 KiB: a
  // request's head rarely needs more, and the body behind it then reaches
  // a handler that reads it itself (ReadBody) without a copy out of the
  // buffer. BulkServer calls HeadFollows before each request; the
  // pre-routing handler, which runs once the head is read, calls
  // BodyFollows (ReserveRequestBody does) so that a body the library reads
  // comes in reads as large as the buffer.
  void HeadFollows() { fill_ = kHeadBytes; }
  void BodyFollows() { fill_ = buf_.size(); }

  // Reads up to `size` bytes of a request body the handler reads itself:
  // those already buffered, else what the socket holds, straight into ptr.
  // The caller asks for no more than the body holds, so that the next
  // request stays in the socket.
  ssize_t ReadBody(char* ptr, size_t size) { return buffered() ? read(ptr, size) : receive(ptr, size); }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitForSocket(sock_, POLLOUT, writeTimeout_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kBufferBytes = 256 * 1024;
  static constexpr size_t kHeadBytes = 16 * 1024;

  // What the socket holds now, waiting for the read time-out only when it
  // holds nothing: 0 at its end, -1 on an error or a time-out.
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitForSocket(sock_, POLLIN, readTimeout_)) return -1;
    }
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    }
    ip = text;
  }

  int sock_;
  std::chrono::microseconds readTimeout_, writeTimeout_;
  std::vector<char> buf_;
  size_t off_ = 0, len_ = 0;
  size_t fill_ = kBufferBytes;  // the most one read for the buffer takes
};

// A plain server: the library's request handling over BulkStream
// connections, kept alive as the library keeps them.
class BulkServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    using namespace std::chrono;
    BulkStream strm(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                    seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ret = false;
    struct serving {
      explicit serving(BulkStream* s) { BulkStream::Serving() = s; }
      ~serving() { BulkStream::Serving() = nullptr; }
    } current(&strm);
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && nextRequest(strm, sock);
         --left) {
      bool closed = false;
      strm.HeadFollows();
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Waits for the next request of an idle connection, looking at the
  // server's own socket every 10 ms so that a stopping server ends it.
  bool nextRequest(const BulkStream& strm, int sock) const {
    if (strm.buffered()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (WaitForSocket(sock, POLLIN, std::chrono::milliseconds(10))) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return false;
  }
};

// Called from a pre-routing handler (the body is read after it): room for
// the whole body its Content-Length announces, up to 256 MiB, so that the
// library's appends never regrow and copy it, and reads of the body as
// large as the stream's buffer.
inline void ReserveRequestBody(const httplib::Request& req) {
  if (BulkStream* s = BulkStream::Serving()) s->BodyFollows();
  const uint64_t n = req.get_header_value<uint64_t>("Content-Length");
  if (n > 0 && n <= (uint64_t{256} << 20)) const_cast<std::string&>(req.body).reserve(static_cast<size_t>(n));
}

}  // namespace quorvand::testsupport
