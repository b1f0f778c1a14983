// Test support: a scriptable HTTP/1.1 server on 127.0.0.1 (or a unix
// socket), plain or TLS, for the tests of HTTP clients and the outputs
// built on them.
//
//   LoopbackHTTPServer srv([](const HTTPRequest& r) {
//     HTTPAnswer a;
//     a.status = r.path == "/ok" ? 200 : 404;
//     a.body = "hello";
//     return a;
//   });
//   client.Get(srv.URL() + "/ok");
//   EXPECT_EQ(srv.Accepted(), 1);               // connections accepted so far
//   EXPECT_EQ(srv.Requests()[0].headers["authorization"], "Basic ...");
//
// Each answer is chosen per request by the handler: status, headers, body
// (optionally gzip-encoded), a delay before answering, holding the
// connection without answer until ReleaseHeld(), a reset (RST) instead of
// an answer, or closing the connection after the answer. Every connection
// is served by its own thread; the destructor stops all of them. The
// handler runs on those threads: make it thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvand::testsupport {

struct HTTPRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without the query
  std::string query;
  std::string proto;
  std::map<std::string, std::string> headers;  // lower-case names; repeated fields joined with ", "
  std::string body;                            // de-chunked
  bool chunked = false;
  std::string sni;          // TLS server name sent by the client
  std::string client_cn;    // common name of the client certificate
  int connection = 0;       // 1-based number of the connection it came on
};

// An answer body fed while its connection stays open (an event stream, a
// watch): the server sends the head with "Transfer-Encoding: chunked" at
// once, then every piece written as one chunk, until End (the last chunk;
// the connection then serves the next request), Cut (the connection closed
// in the middle of the body) or the server's end. A client that closes its
// side ends the stream too (ClientGone). Written by the test's thread, sent
// by the connection's; all methods are thread-safe.
class HTTPStream {
 public:
  void Write(std::string piece);
  void End();
  void Cut();
  // Blocks until the head was sent (at most `bound`); false on timeout.
  bool WaitStarted(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Blocks until the client closed its side or the stream ended (at most
  // `bound`); true when the client was seen gone.
  bool WaitClientGone(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  bool ClientGone() const;

 private:
  friend class LoopbackHTTPServer;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> pieces_;
  bool started_ = false;
  bool ended_ = false;
  bool cut_ = false;
  bool gone_ = false;
  bool finished_ = false;  // the server stopped sending, for whatever reason
};

struct HTTPAnswer {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, served instead of body and without a copy of it (large
  // answers sent many times, as benchmarks do).
  std::shared_ptr<const std::string> shared_body;
  bool gzip = false;      // compress the body and send "Content-Encoding: gzip"
  bool chunked = false;   // send the body in chunks instead of a Content-Length
  bool no_length = false; // neither length nor chunks: the body ends with the connection
  std::chrono::milliseconds delay{0};
  bool hold = false;    // answer nothing until ReleaseHeld() (then answer)
  bool hold_body = false;  // send the head at once, the body after ReleaseHeld()
  bool reset = false;   // close with a reset instead of answering
  bool close = false;   // close the connection after the answer
  // When set, the body is this open-ended stream (body, gzip, chunked and
  // no_length are not used).
  std::shared_ptr<HTTPStream> stream;
  // When set, the body is made while it is sent (body, gzip, chunked and
  // no_length are not used): called with the offset of the next piece, it
  // answers that piece, empty at the end; sent chunked, each piece before
  // the next is made, so a body of any size costs one piece and a client
  // that stops reading stops the calls.
  std::function<std::string(uint64_t offset)> body_source;
};

struct LoopbackHTTPServerOptions {
  bool tls = false;
  std::string cert_path;       // PEM certificate (chain) of the server
  std::string key_path;        // PEM key
  std::string client_ca_path;  // when set, a client certificate signed by it is required
  std::string unix_path;       // listen on this unix socket instead of TCP
  bool keep_requests = true;   // false: Requests() stays empty (benchmarks)
};

class LoopbackHTTPServer {
 public:
  using Handler = std::function<HTTPAnswer(const HTTPRequest&)>;

  explicit LoopbackHTTPServer(Handler handler = nullptr, LoopbackHTTPServerOptions options = {});
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  void SetHandler(Handler handler);
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;
  int Accepted() const { return accepted_.load(); }
  std::vector<HTTPRequest> Requests() const;
  size_t RequestCount() const;
  // Requests held right now (hold answers not yet released).
  int Held() const { return held_.load(); }
  // Lets every held request (and later hold answers) answer.
  void ReleaseHeld();
  // Blocks (at most `bound`) until n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  bool WaitForHeld(int n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  // Sends an open-ended answer; false when the connection is done.
  bool serveStream(Conn& c, const HTTPAnswer& a);
  // Counts the caller as held until ReleaseHeld() or the end.
  void waitReleased();

  LoopbackHTTPServerOptions options_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> held_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  bool released_ = false;
  std::vector<HTTPRequest> requests_;
  size_t request_count_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Gzip of data, one member.
std::string GzipBytes(const std::string& data);

}  // namespace quorvand::testsupport
