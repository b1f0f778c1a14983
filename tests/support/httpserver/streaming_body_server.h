// Test support: a loopback HTTP server whose answers have bodies of any
// size (a gigabyte costs no memory), made while they are sent, in a chosen
// framing.
//
//   testsupport::StreamingBodyServer srv(testsupport::Framing::kChunked, uint64_t{1} << 30);
//   client.Get(srv.URL());
//   EXPECT_LT(srv.Sent(), uint64_t{1} << 30);   // the client stopped reading
//
// Every connection gets one answer to its first request: status 200,
// "Content-Type: text/plain" and a body of the given size whose byte k is
// PatternAt(k, 1), then the connection is closed. A connection whose peer
// stops reading ends at the first failed send. One thread serves the
// connections one after another; the destructor stops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvand::testsupport {

// How an answer's body is delimited. kGzip: gzip-compressed (the size is
// the size before compression), ending with the connection.
enum class Framing { kClose, kLength, kChunked, kGzip };

// n bytes of the body pattern from offset off (n at most 65536): a cycle of
// 23 letters, prime to any power-of-two block, so that a byte read into
// the wrong place shows.
std::string_view PatternAt(uint64_t off, size_t n);

class StreamingBodyServer {
 public:
  StreamingBodyServer(Framing framing, uint64_t size);
  ~StreamingBodyServer();
  StreamingBodyServer(const StreamingBodyServer&) = delete;
  StreamingBodyServer& operator=(const StreamingBodyServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Body bytes (before compression) handed to the kernel for the last
  // answer, once it has ended; waits for an answer to end at most 60 s.
  uint64_t Sent();
  // Answers ended so far.
  int Answers();

 private:
  void serve();
  void answer(int fd);

  const Framing framing_;
  const uint64_t size_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards answers_ and sent_
  std::condition_variable cv_;
  int answers_ = 0;
  uint64_t sent_ = 0;
  std::jthread thread_;
};

}  // namespace quorvand::testsupport
