#include "core/httpx/transport.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/allocator.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "core/sigpipe.h"
#include "core/thread_start.h"

namespace quorvand::core::httpx {

namespace {

// The most answer bytes buffered ahead of the reader before the transfer
// pauses, and the level at which it resumes.
constexpr size_t kHighWater = 4u << 20;
constexpr size_t kLowWater = 1u << 20;
// The most body bytes a streamed upload's first send carries (see onRead).
constexpr size_t kFirstUploadPiece = 64u << 10;
// Ended transfers' easy handles kept for later ones (see spare_easy_).
constexpr size_t kSpareEasyHandles = 4;
// An answer body announced at most this long is waited for a moment by the
// caller that drives its transfer rather than left to the I/O thread (see
// driveFor).
constexpr int64_t kDriveBodyUpTo = 16 << 10;

log::Logger& logger() {
  static auto& l = log::ForPackage();
  return l;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long ms(Duration d) {
  auto v = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (v <= 0 && d.count() > 0) v = 1;
  return static_cast<long>(v);
}

// curl passes a body through its upload buffer (postfields too): it copies
// one buffer's worth in, sends it, and copies the next on a later turn of
// its loop. The peer reads nothing before the first send, so a buffer that
// held a whole 512 KiB body kept the peer idle while all of it was copied
// (some 130 us a post on loopback), with the next post waiting on the
// peer's answer; a quarter of a MiB lets the peer start on the first piece
// while the rest is copied, at one more send and turn a quarter MiB.
// Smaller bodies still go in one send.
// A body of unknown length (sent in chunks) gets the same quarter MiB.
long uploadBufferSize(int64_t content_length) {
  constexpr int64_t kLeast = 64 << 10, kPiece = 256 << 10;
  if (content_length < 0) return kPiece;
  return static_cast<long>(std::clamp(content_length, kLeast, kPiece));
}

std::string trimSpace(std::string_view s) { return std::string(TrimSpace(s)); }

class CurlTransport;

struct Transfer {
  std::shared_ptr<CurlTransport> owner;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::shared_ptr<Reader> upload;
  // Where a rewindable upload started: curl's rewinds count from there.
  int64_t upload_start = 0;
  std::optional<Error> upload_err;
  std::optional<Error> peer_err;  // the peer check refused the connection
  std::shared_ptr<HandshakeNotes> notes;
  TransferEvents events;
  Context ctx;
  Registration cancel_reg;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Parsing state, I/O thread only.
  int cur_status = 0;
  std::string cur_proto;
  std::string cur_reason;
  Header cur_header;
  bool final_seen = false;
  bool notify_pending = false;
  bool wrote_request = false;
  bool first_read = true;  // the read callback was not called yet
  // Plain HTTP without a proxy: the easy handle may serve a later transfer.
  bool reusable_easy = false;
  std::string events_dns_host;  // the host looked up, when it is a name
  std::string trace_hostport;
  std::string dial_address;  // the last address a socket was opened to
  curl_socket_t opened = CURL_SOCKET_BAD;  // the last socket opened for it

  // Shared with the caller, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool headers_ready = false;
  bool done = false;
  bool in_multi = false;
  std::optional<Error> err;
  Response meta;
  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool unpause_pending = false;
  bool consumer_closed = false;

  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
  }
};

enum class CmdKind { kAdd, kUnpause, kAbort, kCloseIdle };
struct Command {
  CmdKind kind;
  std::shared_ptr<Transfer> t;
  std::optional<Error> err;
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportConfig cfg) : cfg_(std::move(cfg)) {
    globalInit();
    multi_ = curl_multi_init();
    if (cfg_.max_conns_per_host > 0)
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(cfg_.max_conns_per_host));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(cfg_.max_idle_conns, 1)));
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    (void)startLoop();
  }

  // Starts the I/O thread unless it runs. Without a thread to be had, a
  // round trip fails (and is tried again by its caller's back-off), rather
  // than wait for a thread that never comes.
  Result<void> startLoop() {
    std::lock_guard lock(start_mu_);
    if (thread_.joinable()) return Ok();
    auto t = StartThread("the HTTP client", [this] { loop(); });
    if (!t) return Fail(t.error());
    thread_ = std::move(*t);
    loop_started_.store(true, std::memory_order_release);
    return Ok();
  }
  ~CurlTransport() override { Shutdown(); }

  Result<Response> RoundTrip(const Request& req, Duration timeout, const TransferEvents* events,
                             RoundTripFailure* failure) override;
  void CloseIdleConnections() override { enqueue({CmdKind::kCloseIdle, nullptr, std::nullopt}); }
  void Shutdown() override {
    {
      std::lock_guard lock(cmd_mu_);
      if (stopping_) return;
      stopping_ = true;
      stop_requested_ = true;
      curl_multi_wakeup(multi_);
      idle_cv_.notify_all();
    }
    {
      std::lock_guard h(handoff_mu_);
    }
    handoff_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard spare(spare_mu_);
      for (CURL* e : spare_easy_) curl_easy_cleanup(e);
      spare_easy_.clear();
    }
    std::lock_guard lock(cmd_mu_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void enqueue(Command c) {
    {
      std::lock_guard lock(cmd_mu_);
      if (stopped_) {
        // The I/O thread is gone: nothing runs any more, finish at once.
        if (c.t && c.kind != CmdKind::kUnpause) finishNoThread(*c.t);
        return;
      }
      cmds_.push_back(std::move(c));
      wakeLocked();
    }
  }

  // Wakes whoever drives the multi handle, or the parked I/O thread.
  // cmd_mu_ held.
  void wakeLocked() {
    if (io_parked_)
      idle_cv_.notify_one();
    else
      curl_multi_wakeup(multi_);
  }

  // Body reading and closing, on the caller's side.
  Result<size_t> readBody(Transfer& t, char* out, size_t n);
  void closeBody(const std::shared_ptr<Transfer>& t);

  // Wakes the caller waiting on t once the current pass of the I/O loop is
  // over, so that headers, body and end that arrive together cost one
  // wake-up. I/O thread only.
  void deferNotify(Transfer* t) {
    if (t->notify_pending || t->easy == nullptr) return;
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    t->notify_pending = true;
    to_notify_.push_back(it->second);
  }
  void flushNotify() {
    for (auto& t : to_notify_) {
      t->notify_pending = false;
      std::lock_guard lock(t->mu);
      t->cv.notify_all();
    }
    to_notify_.clear();
  }

  // Socket tracking, I/O thread only.
  curl_socket_t openSocket(Transfer* t, curl_sockaddr* addr);
  const PeerCheckFunc& peerCheck() const { return cfg_.peer_check; }
  void closeSocket(curl_socket_t fd) {
    open_fds_.erase(fd);
    ::close(fd);
  }

 private:
  void loop();
  // One pass over the multi handle: commands, transfers, completions,
  // wake-ups. drive_mu_ held. True when the transport is stopping.
  bool pass();
  // Queues t's start, the caller to drive after it; false when the
  // transport is closing and the caller only waits for t's end.
  bool addToDrive(const std::shared_ptr<Transfer>& t);
  // Drives the multi handle on the calling thread until t has its answer's
  // headers (or ended), or another caller wants to drive; with a short
  // body announced, one poll more for that body.
  void driveFor(Transfer& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::optional<Error> err);
  void finishNoThread(Transfer& t) {
    std::lock_guard lock(t.mu);
    if (!t.done) {
      t.done = true;
      if (!t.err) t.err = Error("httpx: client closed");
    }
    t.cv.notify_all();
  }
  void closeIdle();
  // A spare easy handle, or a new one (null when curl cannot make one).
  CURL* takeEasy() {
    {
      std::lock_guard lock(spare_mu_);
      if (!spare_easy_.empty()) {
        CURL* e = spare_easy_.back();
        spare_easy_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  // Keeps the handle of an ended transfer for a later one, reset (which
  // also frees its receive buffer while it waits), or frees it.
  void giveEasy(CURL* e, bool keep) {
    if (keep) {
      curl_easy_reset(e);
      std::lock_guard lock(spare_mu_);
      if (spare_easy_.size() < kSpareEasyHandles) {
        spare_easy_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }
  Result<std::shared_ptr<Transfer>> prepare(const Request& req, Duration timeout, const TransferEvents* events);

  TransportConfig cfg_;
  CURLM* multi_ = nullptr;
  // Held by the thread driving the multi handle: the I/O thread, or a
  // caller waiting for its answer (which saves two thread hand-offs per
  // request). Guards the multi handle and everything marked "I/O thread
  // only".
  std::mutex drive_mu_;
  std::atomic<int> drivers_wanted_{0};
  std::atomic<bool> stop_requested_{false};
  std::mutex handoff_mu_;
  std::condition_variable handoff_cv_;
  std::mutex cmd_mu_;
  std::vector<Command> cmds_;
  // The I/O thread waits on idle_cv_ without the drive lock while no
  // transfer is active (io_parked_), so that a caller finds the lock free
  // and starts its transfer without waking it. Under cmd_mu_.
  bool io_parked_ = false;
  std::condition_variable idle_cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex start_mu_;  // guards starting thread_
  std::atomic<bool> loop_started_{false};
  std::jthread thread_;
  // I/O thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> to_notify_;
  std::map<curl_socket_t, Transfer*> open_fds_;
  // Easy handles of plain HTTP transfers that ended well, reset for a later
  // transfer: making a handle and freeing it cost about 13,000 instructions
  // a request, the reset about 3,000. TLS transfers (and those through a
  // proxy or a unix socket) never share one, so a handle's TLS session
  // cache stays that of one request, as before.
  std::mutex spare_mu_;
  std::vector<CURL*> spare_easy_;
};

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  if (t->final_seen) return len;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    t->cur_header = Header();
    std::string_view rest = line;
    size_t sp = rest.find(' ');
    t->cur_proto = trimSpace(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    t->cur_status = 0;
    size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') t->cur_status = t->cur_status * 10 + (rest[i++] - '0');
    t->cur_reason = trimSpace(rest.substr(i));
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->cur_status >= 200 || t->cur_status == 101) {
      t->final_seen = true;
      std::lock_guard lock(t->mu);
      t->meta.StatusCode = t->cur_status;
      t->meta.Status = t->cur_reason.empty() ? std::to_string(t->cur_status)
                                             : fmt::format("{} {}", t->cur_status, t->cur_reason);
      t->meta.Proto = t->cur_proto;
      t->meta.Headers = std::move(t->cur_header);
      t->meta.ContentLength = -1;
      std::string cl = t->meta.Headers.Get("Content-Length");
      if (!cl.empty() && t->meta.Headers.Get("Transfer-Encoding").empty()) {
        int64_t v = 0;
        bool ok = true;
        for (char c : cl) {
          if (c < '0' || c > '9') ok = false;
          else v = v * 10 + (c - '0');
        }
        if (ok) t->meta.ContentLength = v;
      }
      t->headers_ready = true;
      t->owner->deferNotify(t);
    }
    return len;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return len;  // obsolete folding
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) t->cur_header.Add(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  return len;
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->consumer_closed) return len;
  if (t->buf.size() - t->off >= kHighWater) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->off > 0 && t->off == t->buf.size()) {
    t->buf.clear();
    t->off = 0;
  } else if (t->off > (1u << 20) && t->off * 2 > t->buf.size()) {
    t->buf.erase(0, t->off);
    t->off = 0;
  }
  t->buf.append(p, len);
  t->owner->deferNotify(t);
  return len;
}

size_t onRead(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t want = size * n;
  if (t->first_read) {
    // The peer can start on a body's first bytes while the next piece is
    // copied: a short first piece goes out after a quarter of a full
    // piece's copy, and a body takes as many sends as before or one more.
    t->first_read = false;
    want = std::min(want, kFirstUploadPiece);
  }
  auto r = t->upload->Read(p, want);
  if (!r) {
    t->upload_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// curl rewinds the body when it sends the request again on a new
// connection: a reused keep-alive connection that the peer closed as the
// request arrived. Without it that resend fails ("necessary data rewind
// wasn't possible") and the caller sees a failed post.
int onSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  auto* seeker = dynamic_cast<ReadSeeker*>(t->upload.get());
  if (seeker == nullptr || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!seeker->Seek(t->upload_start + static_cast<int64_t>(offset), Whence::kStart)) return CURL_SEEKFUNC_FAIL;
  return CURL_SEEKFUNC_OK;
}

curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  return t->owner->openSocket(t, addr);
}
int onCloseSocket(void* ud, curl_socket_t fd) {
  static_cast<CurlTransport*>(ud)->closeSocket(fd);
  return 0;
}

int onPrereq(void* ud, char* remote_ip, char*, int remote_port, int) {
  auto* t = static_cast<Transfer*>(ud);
  long connects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
  bool reused = connects == 0;
  // The peer is checked on the socket curl connected for the request: a
  // check in the dial would see another connection than curl's. A kept
  // connection was checked when it was new, and a connected socket's peer
  // never changes. (curl 7.88 tells the active socket only after a transfer.)
  if (!reused) {
    if (const auto& check = t->owner->peerCheck()) {
      if (t->opened == CURL_SOCKET_BAD) {
        t->peer_err = Error("cannot check the peer: the transfer opened no socket");
        return CURL_PREREQFUNC_ABORT;
      }
      if (auto err = check(static_cast<int>(t->opened))) {
        // Dead, the connection is never taken from the pool unchecked.
        ::shutdown(t->opened, SHUT_RDWR);
        t->peer_err = *err;
        return CURL_PREREQFUNC_ABORT;
      }
    }
  }
  if (t->events.trace) {
    std::string ip = remote_ip != nullptr ? remote_ip : "";
    std::string addr = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, remote_port)
                                                          : fmt::format("{}:{}", ip, remote_port);
    if (!reused) {
      if (!t->dial_address.empty() && t->dial_address.find('/') == std::string::npos &&
          !t->events_dns_host.empty())
        logger().Trace().Printf("[DNSDone] Addrs: [{}] | Coalesced: false | Err: <nil>", ip);
      logger().Trace().Printf("[ConnectDone] Successfully connected to tcp {}", addr);
    }
    logger().Trace().Printf("[GotConn] Connected to: {}, Reused: {} | WasIdle: {} | IdleTime: 0s", addr, reused,
                            reused);
  }
  if (t->events.conn_obtained) t->events.conn_obtained(reused);
  return CURL_PREREQFUNC_OK;
}

int onDebug(CURL*, curl_infotype type, char*, size_t, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (type == CURLINFO_HEADER_OUT) {
    logger().Trace().Printf("[WroteHeaders] Request headers written to server");
  } else if (type == CURLINFO_HEADER_IN && !t->wrote_request) {
    t->wrote_request = true;
    logger().Trace().Printf("[WroteRequest] Request fully written");
  }
  return 0;
}

void onTLSInfo(const SSL* ssl, int where, int) {
  if (where & SSL_CB_HANDSHAKE_START) logger().Trace().Printf("[TLSHandshakeStart] Beginning TLS handshake");
  if (where & SSL_CB_HANDSHAKE_DONE) {
    const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    logger().Trace().Printf("[TLSHandshakeDone] TLS handshake complete - ServerName: {}, Version: {:#x}",
                            sn != nullptr ? sn : "", SSL_version(ssl));
  }
}

std::string addressText(const curl_sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (addr->family == AF_UNIX) return reinterpret_cast<const sockaddr_un*>(&addr->addr)->sun_path;
  return "";
}

curl_socket_t CurlTransport::openSocket(Transfer* t, curl_sockaddr* addr) {
  curl_socket_t fd;
  t->dial_address = addressText(addr);
  if (t->events.dial_start) t->events.dial_start();
  if (t->events.trace)
    logger().Trace().Printf("[ConnectStart] Dialing {} to {}", addr->family == AF_UNIX ? "unix" : "tcp",
                            t->dial_address);
  if (cfg_.dial) {
    std::string_view network = addr->family == AF_UNIX ? "unix" : "tcp";
    auto r = cfg_.dial(t->ctx, network, addressText(addr));
    if (!r) {
      std::snprintf(t->errbuf, sizeof t->errbuf, "dial %s: %s", std::string(network).c_str(), r.error().Message().c_str());
      return CURL_SOCKET_BAD;
    }
    // libcurl 7.88 connects every socket it is handed, even one marked as
    // connected, so the dialled connection cannot be used as it is: curl
    // connects a fresh socket to the peer the dial reached instead.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int rc = ::getpeername(*r, reinterpret_cast<sockaddr*>(&peer), &len);
    ::close(*r);
    if (rc != 0 || len > sizeof(sockaddr_storage)) {
      std::snprintf(t->errbuf, sizeof t->errbuf, "dial %s: the connection has no peer address",
                    std::string(network).c_str());
      return CURL_SOCKET_BAD;
    }
    std::memcpy(&addr->addr, &peer, len);
    addr->addrlen = len;
    addr->family = peer.ss_family;
    addr->protocol = peer.ss_family == AF_UNIX ? 0 : IPPROTO_TCP;
    fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
  } else {
    fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
  }
  open_fds_[fd] = t;
  t->opened = fd;
  return fd;
}

Result<std::shared_ptr<Transfer>> CurlTransport::prepare(const Request& req, Duration timeout,
                                                         const TransferEvents* events) {
  auto t = std::make_shared<Transfer>();
  t->owner = shared_from_this();
  t->ctx = req.Context;
  if (events != nullptr) t->events = *events;
  CURL* e = takeEasy();
  if (e == nullptr) return Fail("httpx: cannot make a transfer");
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  if (t->events.conn_obtained || t->events.trace || cfg_.peer_check) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }
  if (t->events.trace) {
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, t.get());
  }
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(timeout));
  if (cfg_.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(cfg_.connect_timeout));
  if (cfg_.idle_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, ms(cfg_.idle_timeout) / 1000));
  if (cfg_.keep_alive.count() > 0) {
    long secs = std::max(1L, ms(cfg_.keep_alive) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // Only the configuration chooses a proxy: an empty one keeps curl from
  // reading the proxy variables of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, cfg_.proxy_url.c_str());
  if (!cfg_.proxy_url.empty()) {
    if (cfg_.proxy_user) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, cfg_.proxy_user->c_str());
    if (cfg_.proxy_password) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, cfg_.proxy_password->c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  if (!cfg_.unix_socket_path.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, cfg_.unix_socket_path.c_str());

  // TLS: every setting from the client's options, applied to each new
  // connection's context.
  bool https = req.URL.scheme == "https";
  t->reusable_easy = !https && cfg_.proxy_url.empty() && cfg_.unix_socket_path.empty();
  URL target = req.URL;
  target.user.reset();
  target.fragment.clear();
  target.raw_fragment.clear();
  std::string host_header;
  if (https) {
    t->notes = std::make_shared<HandshakeNotes>();
    bool insecure = cfg_.tls && TLSInsecure(*cfg_.tls);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* ssl_ctx, void* ud) -> CURLcode {
      auto* tr = static_cast<Transfer*>(ud);
      if (tr->owner->cfg_.tls && !ApplyTLS(*tr->owner->cfg_.tls, ssl_ctx, nullptr)) return CURLE_SSL_CIPHER;
      AttachNotes(ssl_ctx, tr->notes);
      if (tr->events.trace) SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), onTLSInfo);
      return CURLE_OK;
    });
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    if (!cfg_.ca_name.empty()) {
      // The certificate is checked against, and the server name sent is,
      // the configured name; the connection still goes to the URL's host.
      std::string port = target.Port().empty() ? "443" : target.Port();
      std::string orig = target.host;
      std::string real_host = target.Hostname();
      if (real_host.find(':') != std::string::npos) real_host = "[" + real_host + "]";
      t->connect_to = curl_slist_append(nullptr, fmt::format("{}:{}:{}:{}", cfg_.ca_name, port, real_host, port).c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
      target.host = fmt::format("{}:{}", cfg_.ca_name, port);
      host_header = orig;
    }
  }
  std::string url = target.scheme + "://" + target.host + target.RequestURI();
  if (t->events.trace) {
    std::string port = target.Port();
    if (port.empty()) port = target.scheme == "https" ? "443" : "80";
    std::string hn = req.URL.Hostname();
    t->trace_hostport = (hn.find(':') != std::string::npos ? "[" + hn + "]" : hn) + ":" + port;
    bool literal = hn.find(':') != std::string::npos || hn.find_first_not_of("0123456789.") == std::string::npos;
    if (!literal && cfg_.unix_socket_path.empty() && cfg_.proxy_url.empty()) t->events_dns_host = hn;
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());

  // Method and body.
  const std::string& m = req.Method.empty() ? std::string("GET") : req.Method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.Body) {
    t->upload = req.Body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    auto* bytes = dynamic_cast<BytesReader*>(req.Body.get());
    if (bytes != nullptr && req.ContentLength >= 0 &&
        req.ContentLength <= static_cast<int64_t>(bytes->Bytes().size()) - bytes->Position()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->Bytes().data() + bytes->Position());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
    } else {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (auto* seeker = dynamic_cast<ReadSeeker*>(req.Body.get())) {
        if (auto at = seeker->Seek(0, Whence::kCurrent)) {
          t->upload_start = *at;
          curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
          curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        }
      }
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
    }
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize(req.ContentLength));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers: exactly the request's; curl's own defaults are switched off.
  curl_slist* h = nullptr;
  bool has_ct = false, has_accept = false, has_host = false;
  for (const auto& [name, values] : req.Headers) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (name == "Content-Type") has_ct = true;
    if (name == "Accept") has_accept = true;
    if (name == "Host") has_host = true;
    for (const auto& v : values) {
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      h = curl_slist_append(h, line.c_str());
    }
  }
  if (!has_host && !host_header.empty()) h = curl_slist_append(h, ("Host: " + host_header).c_str());
  if (!has_ct) h = curl_slist_append(h, "Content-Type:");
  if (!has_accept) h = curl_slist_append(h, "Accept:");
  h = curl_slist_append(h, "Expect:");
  t->headers = h;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  return t;
}

bool CurlTransport::addToDrive(const std::shared_ptr<Transfer>& t) {
  std::lock_guard lock(cmd_mu_);
  if (stopped_) {
    finishNoThread(*t);
    return false;
  }
  cmds_.push_back({CmdKind::kAdd, t, std::nullopt});
  if (stopping_) {
    // The I/O thread ends every queued transfer on its way out.
    curl_multi_wakeup(multi_);
    return false;
  }
  // The drive lock is free when the I/O thread is parked and no caller
  // drives: then nobody polls, and nobody needs waking.
  const int before = drivers_wanted_.fetch_add(1);
  if (!io_parked_ || before > 0) curl_multi_wakeup(multi_);
  return true;
}

void CurlTransport::driveFor(Transfer& t) {
  bool left_active = false;
  {
    // Sends from this thread must not raise SIGPIPE either.
    SigpipeBlock no_sigpipe;
    std::unique_lock drive(drive_mu_);
    // The head came and the caller waits one poll more for a short body.
    bool lingering = false;
    for (;;) {
      if (pass()) break;
      {
        std::lock_guard lock(t.mu);
        if (t.done || lingering) break;
        if (t.headers_ready) {
          // A short body that follows its head in a send of its own (as
          // many servers answer) mostly comes microseconds later: read
          // here, it spares the caller a wake-up of the I/O thread and one
          // of its own, some 90 us a request on a busy virtual machine.
          // One poll of at most a millisecond, so that a body that does
          // not come yet still leaves the caller its answer's head; a
          // longer or unannounced body is read as it comes.
          if (t.meta.ContentLength < 0 || t.meta.ContentLength > kDriveBodyUpTo) break;
          lingering = true;
        }
      }
      // Another caller wants to drive: it moves this transfer too.
      if (drivers_wanted_.load() > 1) break;
      curl_multi_poll(multi_, nullptr, 0, lingering ? 1 : 100, nullptr);
    }
    left_active = !active_.empty();
  }
  drivers_wanted_.fetch_sub(1);
  if (left_active) {
    // A body still coming, or another caller's transfer: a parked I/O
    // thread takes them over.
    std::lock_guard lock(cmd_mu_);
    if (io_parked_) idle_cv_.notify_one();
  }
  {
    std::lock_guard h(handoff_mu_);
  }
  handoff_cv_.notify_all();
}

Result<Response> CurlTransport::RoundTrip(const Request& req, Duration timeout, const TransferEvents* events,
                                          RoundTripFailure* failure) {
  std::string url_text = req.URL.String();
  std::string op = MethodOp(req.Method.empty() ? "GET" : req.Method);
  auto fail = [&](Error cause) { return Fail(MakeURLError(op, url_text, std::move(cause))); };
  if (auto err = req.Context.Err()) return fail(*err);
  if (!loop_started_.load(std::memory_order_acquire)) {
    if (auto started = startLoop(); !started) return fail(started.error());
  }
  auto prepared = prepare(req, timeout, events);
  if (!prepared) return fail(prepared.error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  if (t->events.conn_requested) t->events.conn_requested();
  // Queued before the cancellation hook, whose abort must follow the start.
  const bool drive = addToDrive(t);
  if (req.Context.Cancellable()) {
    std::weak_ptr<Transfer> weak = t;
    Context ctx = req.Context;
    t->cancel_reg = req.Context.OnCancel([weak, ctx] {
      auto tr = weak.lock();
      if (!tr) return;
      {
        // An ended transfer has nothing to abort (a deadline cancels its
        // context after every complete answer).
        std::lock_guard lock(tr->mu);
        if (tr->done) return;
      }
      tr->owner->enqueue({CmdKind::kAbort, tr, ctx.Err()});
    });
  }
  if (drive) driveFor(*t);
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_ready || t->done; });
  if (!t->headers_ready) {
    Error cause = t->err.value_or(Error("httpx: transfer ended without an answer"));
    if (failure != nullptr && t->notes) {
      failure->cert_failed = t->notes->cert_failed;
      failure->subject = t->notes->subject;
      failure->issuer = t->notes->issuer;
      failure->not_after = t->notes->not_after;
    }
    lock.unlock();
    return fail(cause);
  }
  Response resp = t->meta;
  lock.unlock();

  class Body final : public ReadCloser {
   public:
    explicit Body(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    ~Body() override { (void)Close(); }
    Result<size_t> Read(char* buf, size_t n) override {
      if (!t_) return Fail("http: read on closed response body");
      return t_->owner->readBody(*t_, buf, n);
    }
    Result<void> Close() override {
      if (!t_) return Ok();
      auto t = std::move(t_);
      t->owner->closeBody(t);
      return Ok();
    }

   private:
    std::shared_ptr<Transfer> t_;
  };
  resp.Body = std::make_shared<Body>(t);
  return resp;
}

Result<size_t> CurlTransport::readBody(Transfer& t, char* out, size_t n) {
  if (n == 0) return size_t{0};
  bool unpause = false;
  size_t got = 0;
  {
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&] { return t.off < t.buf.size() || t.done; });
    if (t.off < t.buf.size()) {
      got = std::min(n, t.buf.size() - t.off);
      std::memcpy(out, t.buf.data() + t.off, got);
      t.off += got;
      if (t.paused && !t.unpause_pending && t.buf.size() - t.off < kLowWater) {
        t.unpause_pending = true;
        unpause = true;
      }
    } else if (t.err) {
      return Fail(*t.err);
    }
  }
  if (unpause) {
    // A non-owning pointer: the I/O thread only looks the transfer up among
    // its active ones.
    enqueue({CmdKind::kUnpause, std::shared_ptr<Transfer>(std::shared_ptr<Transfer>{}, &t), std::nullopt});
  }
  return got;
}

void CurlTransport::closeBody(const std::shared_ptr<Transfer>& t) {
  bool abort = false;
  {
    std::lock_guard lock(t->mu);
    t->consumer_closed = true;
    abort = !t->done;
    t->buf.clear();
    t->buf.shrink_to_fit();
    t->off = 0;
  }
  if (abort) {
    enqueue({CmdKind::kAbort, t, Error("http: response body closed")});
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done; });
  }
  t->cancel_reg.Stop();
}

void CurlTransport::finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::optional<Error> err) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
  }
  if (!err && code != CURLE_OK) {
    if (t->upload_err) {
      err = *t->upload_err;
    } else if (t->peer_err) {
      err = *t->peer_err;
    } else if (t->notes && t->notes->verify_error) {
      err = *t->notes->verify_error;
    } else {
      std::string msg = t->errbuf[0] != '\0' ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
      long os_errno = 0;
      if (code == CURLE_OPERATION_TIMEDOUT)
        err = MarkTimeout(msg, true);
      else if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
               os_errno != 0)
        // The system's reason stays testable (ErrnoOf): a refused or missing
        // socket tells a caller that the peer is gone.
        err = Error::WithDetail<std::error_code>(msg, std::error_code(static_cast<int>(os_errno), std::generic_category()));
      else
        err = Error(msg);
    }
  }
  if (t->events.trace) {
    if (!err) {
      logger().Trace().Printf("[PutIdleConn] Connection successfully returned to idle pool");
    } else {
      std::string why = err->Message();
      switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
          logger().Trace().Printf("[DNSDone] Addrs: [] | Coalesced: false | Err: {}", why);
          break;
        case CURLE_COULDNT_CONNECT:
          logger().Trace().Printf("[ConnectDone] Connection to tcp {} failed: {}", t->dial_address, why);
          break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
          logger().Trace().Printf("[TLSHandshakeDone] TLS handshake failed: {}", why);
          break;
        case CURLE_SEND_ERROR:
          logger().Trace().Printf("[WroteRequest] Error writing request: {}", why);
          break;
        default:
          logger().Trace().Printf("[PutIdleConn] Not reusing connection: {}", why);
      }
    }
  }
  giveEasy(t->easy, t->reusable_easy && code == CURLE_OK && !err);
  t->easy = nullptr;
  std::lock_guard lock(t->mu);
  t->done = true;
  if (err && !t->err) t->err = err;
  t->cv.notify_all();
}

void CurlTransport::closeIdle() {
  std::set<curl_socket_t> busy;
  for (const auto& [easy, t] : active_) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD) busy.insert(s);
  }
  for (const auto& [fd, opener] : open_fds_) {
    bool opener_active = false;
    for (const auto& [easy, t] : active_)
      if (t.get() == opener) opener_active = true;
    if (!busy.count(fd) && !opener_active) ::shutdown(fd, SHUT_RDWR);
  }
}

bool CurlTransport::pass() {
  {
    std::vector<Command> cmds;
    bool stop;
    {
      std::lock_guard lock(cmd_mu_);
      cmds.swap(cmds_);
      stop = stopping_;
    }
    for (auto& c : cmds) {
      switch (c.kind) {
        case CmdKind::kAdd: {
          if (c.t->done) break;
          if (curl_multi_add_handle(multi_, c.t->easy) != CURLM_OK) {
            finish(c.t, CURLE_FAILED_INIT, Error("httpx: cannot start the transfer"));
            break;
          }
          c.t->in_multi = true;
          active_[c.t->easy] = c.t;
          if (c.t->events.trace) {
            logger().Trace().Printf("[GetConn] Starting to get connection for {}", c.t->trace_hostport);
            if (!c.t->events_dns_host.empty()) logger().Trace().Printf("[DNSStart] Host: {}", c.t->events_dns_host);
          }
          break;
        }
        case CmdKind::kUnpause: {
          Transfer* raw = c.t.get();
          for (auto& [easy, t] : active_) {
            if (t.get() != raw) continue;
            {
              std::lock_guard lock(t->mu);
              t->paused = false;
              t->unpause_pending = false;
            }
            curl_easy_pause(easy, CURLPAUSE_CONT);
            flushNotify();
            break;
          }
          break;
        }
        case CmdKind::kAbort: {
          auto it = active_.find(c.t->easy);
          if (c.t->easy != nullptr && it != active_.end()) {
            auto t = it->second;
            active_.erase(it);
            finish(t, CURLE_ABORTED_BY_CALLBACK, c.err.value_or(Error("context canceled")));
          }
          break;
        }
        case CmdKind::kCloseIdle:
          closeIdle();
          break;
      }
    }
    if (stop) return true;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      active_.erase(it);
      finish(t, msg->data.result, std::nullopt);
    }
    flushNotify();
  }
  return false;
}

void CurlTransport::loop() {
  // Named so profiles and thread lists tell it from the daemon's main thread.
  pthread_setname_np(pthread_self(), "http-transport");
  // TLS writes to a peer that has gone raise SIGPIPE on the writing thread;
  // blocked here, they fail with EPIPE instead of ending the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::unique_lock drive(drive_mu_);
  // Passes over active transfers since the loop last gave its thread cache
  // back (the bodies and answers of posts are freed here).
  core::IdleCacheRelease release(64);
  for (;;) {
    if (pass()) break;
    if (!active_.empty()) release.Worked();
    if (drivers_wanted_.load() > 0) {
      // A caller drives the transfers while it waits for its answer.
      drive.unlock();
      {
        std::unique_lock h(handoff_mu_);
        handoff_cv_.wait(h, [&] { return drivers_wanted_.load() == 0 || stop_requested_.load(); });
      }
      drive.lock();
      continue;
    }
    if (active_.empty()) {
      release.WhenIdle();
      // Nothing to drive: park without the drive lock until a command
      // comes, a transfer is left active, or a second goes by (the pass
      // then runs curl's timers as the poll's timeout did).
      std::unique_lock lock(cmd_mu_);
      if (cmds_.empty() && !stopping_ && drivers_wanted_.load() == 0) {
        io_parked_ = true;
        drive.unlock();
        idle_cv_.wait_for(lock, std::chrono::seconds(1));
        io_parked_ = false;
        lock.unlock();
        drive.lock();
        continue;
      }
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  std::vector<std::shared_ptr<Transfer>> rest;
  for (auto& [easy, t] : active_) rest.push_back(t);
  active_.clear();
  to_notify_.clear();
  for (auto& t : rest) finish(t, CURLE_ABORTED_BY_CALLBACK, Error("httpx: client closed"));
  {
    std::lock_guard lock(cmd_mu_);
    for (auto& c : cmds_)
      if (c.t && c.kind == CmdKind::kAdd) finishNoThread(*c.t);
    cmds_.clear();
    stopped_ = true;
  }
}

}  // namespace

std::shared_ptr<Transport> Transport::Make(TransportConfig cfg) {
  return std::make_shared<CurlTransport>(std::move(cfg));
}

std::string MethodOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

}  // namespace quorvand::core::httpx
