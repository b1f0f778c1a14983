/*
 * Runs a scripted HTTP/1.1 server for tests: an accept thread hands each connection to a thread of
 * its own, which parses a request, records it, asks the handler for an answer and writes that
 * answer before reading the next request. mu_ guards the handler, the records, the connection list
 * and the release flag, while cv_ carries the wake-ups for arrivals, holds, releases and shutdown.
 * Stream answers use the stream's own lock and condition variable, through which the test's thread
 * passes pieces to the connection's thread. Shutdown sets stop_ first, then wakes the blocked
 * threads, and joins the accept thread before the connection threads.
 */
#include "tests/support/httpserver/loopback_http_server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace quorvand::testsupport {

namespace {

// A code outside the table still yields a valid status line: 418 without a reason of its own goes
// out as "418 Status".
const char* reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Changes ASCII letters only, whatever the locale, so "Content-Length" and "content-length" become
// the same header key.
std::string lowerText(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  // Both ends are inclusive, hence the + 1: for " ab " b is 1 and e is 2, which gives two
  // characters.
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string GzipBytes(const std::string& data) {
  z_stream z{};
  // 31 is the largest window (15 bits) plus 16, which makes zlib write a gzip header and trailer
  // instead of its own format.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH can complete; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// State of one connection, shared by its serving thread and conns_. The serving thread does the
// reading and writing; fd is also read by the destructor, so it is closed and set to -1 under the
// server's mu_.
struct LoopbackHTTPServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int number = 0;
  // Bytes received but not yet parsed. They outlive a request, so a following request that arrived
  // in the same read is not lost.
  std::string in;
  std::string sni;
  std::string client_cn;
  std::atomic<bool> done{false};

  // Reads more bytes; false at the end or on an error.
  bool fill() {
    char buf[64 * 1024];
    ssize_t n;
    if (ssl != nullptr) {
      n = SSL_read(ssl, buf, sizeof buf);
    } else {
      n = ::recv(fd, buf, sizeof buf, 0);
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Repeats until the whole string is out, since one call may take only a part. An empty string
  // succeeds without a write.
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n;
      // SSL_write takes an int length, so a large body goes in steps of at most 1 MiB.
      if (ssl != nullptr)
        n = SSL_write(ssl, s.data() + off, static_cast<int>(std::min<size_t>(s.size() - off, 1 << 20)));
      else
        n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

// Throws when the certificate, the key, the address or the pipe cannot be set up. The accept
// thread starts last because it uses the listening socket, the pipe and the TLS context at once.
LoopbackHTTPServer::LoopbackHTTPServer(Handler handler, LoopbackHTTPServerOptions options)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_path.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("loopback server: cannot load certificate " + options_.cert_path);
    if (!options_.client_ca_path.empty()) {
      SSL_CTX_load_verify_locations(ctx, options_.client_ca_path.c_str(), nullptr);
      // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second
      // flag makes that handshake fail.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl_ctx_ = ctx;
  }
  if (!options_.unix_path.empty()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", options_.unix_path.c_str());
    ::unlink(options_.unix_path.c_str());
    // bind refuses a path that already exists, which is why a socket file left by an earlier run
    // is unlinked first.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("loopback server: bind " + options_.unix_path);
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port; getsockname then reads it back
    // for port_. With a unix socket port_ stays 0.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("loopback server: bind");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ::listen(listen_fd_, 128);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("loopback server: pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  {
    // stop_ is already set when the lock is taken, so a connection is either in conns_ by now and
    // shut down here, or acceptLoop sees stop_ and closes it itself. Shutting down rather than
    // closing wakes a thread blocked in a read or write while the descriptor stays its own to
    // close.
    std::lock_guard lock(mu_);
    released_ = true;
    for (auto& c : conns_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Only the accept thread adds to threads_, so the list is final once it has been joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock: each connection thread takes mu_ in finish, and joining while
    // holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!options_.unix_path.empty()) ::unlink(options_.unix_path.c_str());
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void LoopbackHTTPServer::SetHandler(Handler handler) {
  // Applies from the next request on; a request that has already copied the old handler is
  // answered by it.
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string LoopbackHTTPServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}
std::string LoopbackHTTPServer::HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<HTTPRequest> LoopbackHTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
size_t LoopbackHTTPServer::RequestCount() const {
  std::lock_guard lock(mu_);
  // keep_requests is fixed at construction, so one of the two terms is always 0.
  return requests_.size() + request_count_;
}

void LoopbackHTTPServer::ReleaseHeld() {
  {
    std::lock_guard lock(mu_);
    // Never set back to false, so one call opens all later holds of this server as well.
    released_ = true;
  }
  cv_.notify_all();
}

bool LoopbackHTTPServer::WaitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // Looks at the recorded requests, so it needs keep_requests; a request is recorded before its
  // handler runs, so this can return before the answer is sent.
  return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

bool LoopbackHTTPServer::WaitForHeld(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return held_.load() >= n; });
}

void LoopbackHTTPServer::waitReleased() {
  // Counted under the lock that WaitForHeld checks the count under: counted
  // outside it, the notification could come between a waiter's check and
  // its sleep and be lost, and the waiter would sleep out its whole bound.
  std::unique_lock lock(mu_);
  ++held_;
  cv_.notify_all();
  // Returns at once if already released. It also returns on shutdown, so callers test stop_ before
  // they go on to answer.
  cv_.wait(lock, [&] { return released_ || stop_.load(); });
  --held_;
}

// Waits on the listening socket and the wake pipe together, because the poll has no timeout and
// setting stop_ alone would not end it.
void LoopbackHTTPServer::acceptLoop() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stop_ || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without this, a small second write, such as a body after its head, could wait for the
    // client's acknowledgement. Unix sockets have no such option.
    if (options_.unix_path.empty()) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->number = ++accepted_;
    std::lock_guard lock(mu_);
    // Checked again under the lock: the destructor may have gone through conns_ since the test
    // above, and a connection added now would never be shut down.
    if (stop_) {
      ::close(fd);
      break;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

// Serves one connection until the client leaves, an answer asks for the close, or the server
// stops. Each way out goes through finish, which releases the TLS state and the descriptor.
void LoopbackHTTPServer::serve(std::shared_ptr<Conn> c) {
  // A client that has gone must not end the test program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  // Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag, so the signal is blocked for
  // this whole thread.
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  auto finish = [&](bool reset) {
    if (reset) {
      // Linger on with a time of 0 makes close drop unsent data and send RST instead of the normal
      // FIN. The TLS goodbye is left out in that case.
      linger l{1, 0};
      setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (c->ssl != nullptr) {
      SSL_shutdown(c->ssl);
    }
    if (c->ssl != nullptr) SSL_free(c->ssl);
    c->ssl = nullptr;
    // The close and the -1 form one step under mu_; otherwise the destructor could shut down a
    // descriptor number that the system has already given to something else.
    std::lock_guard lock(mu_);
    ::close(c->fd);
    c->fd = -1;
  };
  if (ssl_ctx_ != nullptr) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c->ssl, c->fd);
    // The handshake runs on this thread, so a slow client does not hold up other connections. A
    // failed one has been counted in Accepted() but records no request.
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      finish(false);
      return;
    }
    if (const char* sn = SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name)) c->sni = sn;
    // This call returns a reference of its own, hence the X509_free. Without a client certificate
    // it is null and client_cn stays empty.
    if (X509* peer = SSL_get1_peer_certificate(c->ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      c->client_cn = cn;
      X509_free(peer);
    }
  }
  while (!stop_) {
    // Request head.
    size_t end;
    while ((end = c->in.find("\r\n\r\n")) == std::string::npos) {
      if (!c->fill()) {
        finish(false);
        return;
      }
    }
    std::string head = c->in.substr(0, end);
    // Removes the head and its blank line; whatever follows in the buffer is the body or the next
    // request.
    c->in.erase(0, end + 4);
    HTTPRequest req;
    req.sni = c->sni;
    req.client_cn = c->client_cn;
    req.connection = c->number;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // For "GET /a?x=1 HTTP/1.1" s1 is 3 and s2 is 10, so the target is the 6 characters from 4,
    // "/a?x=1"; it then splits into path "/a" and query "x=1".
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.proto = line.substr(s2 + 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // A head without header fields has no line break left, so pos starts at the end and the loop
    // is skipped.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = lowerText(trim(h.substr(0, colon)));
        std::string value = trim(h.substr(colon + 1));
        auto it = req.headers.find(name);
        if (it == req.headers.end())
          req.headers[name] = value;
        else
          it->second += ", " + value;
      }
      pos = e + 2;
    }
    // Body.
    auto te = req.headers.find("transfer-encoding");
    if (te != req.headers.end() && lowerText(te->second).find("chunked") != std::string::npos) {
      req.chunked = true;
      for (;;) {
        size_t le;
        while ((le = c->in.find("\r\n")) == std::string::npos)
          if (!c->fill()) return finish(false);
        // The size is hexadecimal. For "5", "hello", "0" and a blank line, the first pass takes 5
        // bytes plus their line break, and the second reads size 0, drops the closing line break
        // and ends the body.
        size_t size = std::stoul(c->in.substr(0, le), nullptr, 16);
        c->in.erase(0, le + 2);
        while (c->in.size() < size + 2)
          if (!c->fill()) return finish(false);
        req.body.append(c->in, 0, size);
        c->in.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
      size_t size = std::stoul(cl->second);
      while (c->in.size() < size)
        if (!c->fill()) return finish(false);
      req.body = c->in.substr(0, size);
      c->in.erase(0, size);
    }
    // Copied so that it runs without mu_: a slow handler then blocks no other connection, and a
    // handler may itself call Requests() or SetHandler().
    Handler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
      if (options_.keep_requests) requests_.push_back(req);
      else ++request_count_;
    }
    cv_.notify_all();
    HTTPAnswer a;
    if (handler) a = handler(req);
    else a.body = "ok";
    if (a.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Waits on cv_ instead of sleeping, so that shutdown cuts the delay short; other
      // notifications leave the wait going.
      cv_.wait_for(lock, a.delay, [&] { return stop_.load(); });
    }
    if (a.hold) waitReleased();
    // Delay and hold come before this point, so a reset or a stream can be delayed or held too.
    // Shutdown wins over all kinds of answer.
    if (stop_) return finish(false);
    if (a.reset) return finish(true);
    if (a.stream) {
      if (!serveStream(*c, a)) return finish(false);
      continue;
    }
    if (a.body_source) {
      std::string head =
          fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.reason.empty() ? reasonPhrase(a.status) : a.reason);
      for (const auto& [n, v] : a.headers) head += fmt::format("{}: {}\r\n", n, v);
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!c->send(head)) return finish(false);
      bool sent = true;
      for (uint64_t off = 0; sent && !stop_;) {
        // Called only once the previous piece has been sent, with the number of body bytes so far
        // as the offset.
        std::string piece = a.body_source(off);
        if (piece.empty()) break;
        off += piece.size();
        sent = c->send(fmt::format("{:x}\r\n", piece.size())) && c->send(piece) && c->send("\r\n");
      }
      // After a failure or a stop the last chunk is left out, so the client sees a cut body and
      // not a complete short one.
      if (!sent || stop_ || !c->send("0\r\n\r\n")) return finish(false);
      continue;
    }
    // The body is sent from where it lies: a large answer is not copied
    // into the head's buffer (the connection has no Nagle delay, so two
    // writes cost nothing on the wire).
    const std::string* bodyp = a.shared_body ? a.shared_body.get() : &a.body;
    std::string compressed;
    if (a.gzip) {
      // The compressed copy replaces the body before the length is worked out, so Content-Length
      // counts the bytes really sent.
      compressed = GzipBytes(*bodyp);
      bodyp = &compressed;
    }
    const std::string& body = *bodyp;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.reason.empty() ? reasonPhrase(a.status) : a.reason);
    bool has_ce = false;
    for (const auto& [n, v] : a.headers) {
      out += fmt::format("{}: {}\r\n", n, v);
      if (lowerText(n) == "content-encoding") has_ce = true;
    }
    // A Content-Encoding set by the handler is kept and not sent twice.
    if (a.gzip && !has_ce) out += "Content-Encoding: gzip\r\n";
    bool bodiless = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200) || req.method == "HEAD";
    if (a.close || a.no_length) out += "Connection: close\r\n";
    const std::string* tail = nullptr;  // sent after out as it is
    if (a.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A body of 20000 bytes becomes chunks of 8192, 8192 and 3616 bytes, with the sizes written
      // as 2000, 2000 and e20.
      for (size_t off = 0; off < body.size(); off += 8192) {
        size_t n = std::min<size_t>(8192, body.size() - off);
        out += fmt::format("{:x}\r\n", n);
        out.append(body, off, n);
        out += "\r\n";
      }
      out += "0\r\n\r\n";
    } else if (a.no_length) {
      out += "\r\n";
      tail = &body;
    } else {
      // HEAD gets the length that the body would have but no body; 1xx, 204 and 304 get neither.
      if (!bodiless || req.method == "HEAD") out += fmt::format("Content-Length: {}\r\n", body.size());
      out += "\r\n";
      if (!bodiless) tail = &body;
    }
    if (a.hold_body) {
      // Header fields end at the first blank line. With chunked the chunks already follow it in
      // out and are kept back; otherwise out becomes empty and the body waits in tail.
      size_t head_end = out.find("\r\n\r\n") + 4;
      if (!c->send(out.substr(0, head_end))) return finish(false);
      out.erase(0, head_end);
      waitReleased();
      if (stop_) return finish(false);
    }
    if (!out.empty() && !c->send(out)) return finish(false);
    if (tail != nullptr && !tail->empty() && !c->send(*tail)) return finish(false);
    if (a.close || a.no_length) return finish(false);
  }
  finish(false);
}

// The piece is only queued, so the caller does not wait for the client to read it.
void HTTPStream::Write(std::string piece) {
  std::lock_guard lock(mu_);
  pieces_.push_back(std::move(piece));
  cv_.notify_all();
}

// Pieces written earlier are still sent, since serveStream takes them and this flag under the same
// lock.
void HTTPStream::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void HTTPStream::Cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  cv_.notify_all();
}

bool HTTPStream::WaitStarted(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return started_; });
}

bool HTTPStream::WaitClientGone(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // finished_ ends the wait early when the stream is over for another reason; the result is then
  // false without waiting out the bound.
  cv_.wait_for(lock, bound, [&] { return gone_ || finished_; });
  return gone_;
}

bool HTTPStream::ClientGone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

// Returns true only after End, when the body is complete and the connection can carry another
// request. Each way out calls done, so that WaitClientGone wakes.
bool LoopbackHTTPServer::serveStream(Conn& c, const HTTPAnswer& a) {
  HTTPStream& st = *a.stream;
  auto done = [&](bool gone) {
    std::lock_guard lock(st.mu_);
    st.gone_ = st.gone_ || gone;
    st.finished_ = true;
    st.cv_.notify_all();
  };
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.reason.empty() ? reasonPhrase(a.status) : a.reason);
  for (const auto& [n, v] : a.headers) head += fmt::format("{}: {}\r\n", n, v);
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!c.send(head)) {
    done(true);
    return false;
  }
  {
    std::lock_guard lock(st.mu_);
    st.started_ = true;
    st.cv_.notify_all();
  }
  for (;;) {
    std::vector<std::string> pieces;
    bool ended = false, cut = false;
    {
      std::unique_lock lock(st.mu_);
      // Woken by the writer; every 20 ms also to see whether the client left.
      st.cv_.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return !st.pieces_.empty() || st.ended_ || st.cut_ || stop_.load(); });
      // Taken under the lock but sent after it is released, so a client that reads slowly does not
      // block Write.
      pieces.swap(st.pieces_);
      ended = st.ended_;
      cut = st.cut_;
    }
    std::string out;
    for (const auto& p : pieces) {
      // A chunk of size 0 would mean the end of the body, so empty pieces are dropped.
      if (p.empty()) continue;
      out += fmt::format("{:x}\r\n", p.size());
      out += p;
      out += "\r\n";
    }
    if (ended) out += "0\r\n\r\n";
    if (!out.empty() && !c.send(out)) {
      done(true);
      return false;
    }
    // Tested before cut: if both were called, the body is finished properly and the connection
    // stays open.
    if (ended) {
      done(false);
      return true;
    }
    if (cut || stop_) {
      done(false);
      return false;
    }
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    // POLLRDHUP tells that the client closed its sending side. Plain POLLIN is not taken as
    // leaving, since it may be the next request arriving early.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      done(true);
      return false;
    }
  }
}

}  // namespace quorvand::testsupport
