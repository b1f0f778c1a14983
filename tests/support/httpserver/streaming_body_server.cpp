/*
 * Serves a generated text body of a chosen size over HTTP, one connection at a time on a single
 * thread, framed by length, by chunks, as gzip or by the close alone. The body is a repeating
 * letter pattern computed from the offset, so a test can check any part with PatternAt without
 * keeping the whole. After each answer the byte count is published under mu_, where Sent and
 * Answers read it.
 */
#include "tests/support/httpserver/streaming_body_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace quorvand::testsupport {

namespace {

// Does not divide the block size, so neighbouring blocks start at different letters and a lost or
// repeated block shows in the data.
constexpr size_t kPeriod = 23;
constexpr size_t kBlock = 64 * 1024;

const std::string& patternBlock() {
  static const std::string b = [] {
    // One period longer than a block, so a full block can start at any of the 23 phases without
    // running past the end.
    std::string s(kBlock + kPeriod, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % kPeriod);
    return s;
  }();
  return b;
}

bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Compresses `in` (the last piece when `last`) into `out`.
std::string_view deflateMore(z_stream& z, std::string_view in, bool last, std::string& out) {
  out.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char tmp[16 * 1024];
  // A completely filled buffer means that zlib may have more to give; room left over means that
  // this input is used up.
  do {
    z.next_out = reinterpret_cast<Bytef*>(tmp);
    z.avail_out = sizeof tmp;
    deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    out.append(tmp, sizeof tmp - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

}  // namespace

// Returns at most kBlock bytes, as a view into static storage. Offset 65536 has remainder 9, so
// its text starts with 'j'.
std::string_view PatternAt(uint64_t off, size_t n) {
  return std::string_view(patternBlock()).substr(off % kPeriod, std::min(n, kBlock));
}

StreamingBodyServer::StreamingBodyServer(Framing framing, uint64_t size) : framing_(framing), size_(size) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "StreamingBodyServer: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    // A failed setup leaves port_ unset by this constructor and no thread running, and the
    // destructor copes with both cases.
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this] { serve(); });
}

StreamingBodyServer::~StreamingBodyServer() {
  if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);  // ends a waiting accept
  // Joined before the close, so serve cannot call accept on a number that has been reused. An
  // answer in progress is waited for.
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
}

std::string StreamingBodyServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

uint64_t StreamingBodyServer::Sent() {
  std::unique_lock lock(mu_);
  // Waits for the first finished answer, at most 60 s; later calls return the count of the latest
  // one at once.
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_ > 0; });
  return sent_;
}

int StreamingBodyServer::Answers() {
  std::lock_guard lock(mu_);
  return answers_;
}

void StreamingBodyServer::serve() {
  for (;;) {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // These two concern a single call or client. Other errors, such as the one after the
      // destructor's shutdown, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    answer(c);
    ::close(c);
  }
}

void StreamingBodyServer::answer(int c) {
  // The request: its head, and a body of declared length (read, so that
  // closing with unread bytes sends no reset before the answer).
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string lower = head.substr(0, end);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text including its line break, which also keeps a name like
    // "x-content-length" from matching.
    uint64_t left = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    // Body bytes that came with the head: with 120 bytes read and end at 96, 20 are here, so a
    // declared 50 leaves 30 to read.
    const uint64_t have = head.size() - end - 4;
    left = left > have ? left - have : 0;
    while (left > 0) {
      const ssize_t n = ::recv(c, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)), 0);
      if (n <= 0) return;
      left -= static_cast<uint64_t>(n);
    }
  }
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  if (framing_ == Framing::kLength) out += fmt::format("Content-Length: {}\r\n", size_);
  if (framing_ == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
  if (framing_ == Framing::kGzip) out += "Content-Encoding: gzip\r\n";
  // One request per connection; with gzip or no framing, the close is what marks the end of the
  // body.
  out += "Connection: close\r\n\r\n";
  bool ok = sendAll(c, out);
  z_stream z{};
  if (framing_ == Framing::kGzip) deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string packed;
  uint64_t sent = 0;
  while (ok && sent < size_) {
    // A size of 100000 goes out as pieces of 65536 and 34464 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - sent));
    const std::string_view piece = PatternAt(sent, n);
    switch (framing_) {
      case Framing::kChunked:
        ok = sendAll(c, fmt::format("{:x}\r\n", n)) && sendAll(c, piece) && sendAll(c, "\r\n");
        break;
      case Framing::kGzip:
        // Only the last piece finishes the gzip stream. Earlier ones may give no output while zlib
        // collects input, and sending nothing counts as success.
        ok = sendAll(c, deflateMore(z, piece, sent + n == size_, packed));
        break;
      default:
        ok = sendAll(c, piece);
    }
    // Counts pattern bytes before compression and without chunk framing, and only pieces that the
    // socket took in full.
    if (ok) sent += n;
  }
  // Left out after a failed send, so a broken body does not look complete.
  if (ok && framing_ == Framing::kChunked) ok = sendAll(c, "0\r\n\r\n");
  if (framing_ == Framing::kGzip) deflateEnd(&z);
  ::shutdown(c, SHUT_WR);
  std::lock_guard lock(mu_);
  sent_ = sent;
  ++answers_;
  cv_.notify_all();
}

}  // namespace quorvand::testsupport
