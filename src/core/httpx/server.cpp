#include "core/httpx/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/channel.h"
#include "core/generator/generator.h"
#include "core/thread_start.h"
#include "core/httpx/request_head.h"
#include "core/httpx/sensitive_headers.h"
#include "core/syserr.h"

namespace quorvand::core::httpx::server {

const core::Error ErrServerClosed = core::Error::Sentinel("http: Server closed");
const core::Error ErrBodyTooLarge = core::Error::Sentinel("http: request body too large");

namespace {

// The parent of every request-scoped logger, named after the server
// package rather than the folder it shares with the HTTP client.
core::log::Logger& packageLogger() {
  static core::log::Logger& logger = core::log::ForName("core/httpx/server");
  return logger;
}

constexpr auto equalFold = EqualFoldASCII;

// The request head in HTTP/1.x wire form, Host first, without the body.
std::string dumpRequest(const Request& r, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  out += r.Method();
  out += ' ';
  out += r.Target();
  out += ' ';
  out += r.Proto();
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "Host")) {
      out += "Host: " + v + "\r\n";
      break;
    }
  }
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "Host")) continue;
    out += k;
    out += ": ";
    // Credential headers never reach a log line.
    out += IsSensitiveHeader(k) ? kRedacted : std::string_view(v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// "HTTP/1.1" -> 1, 1; anything else -> 1, 0 when it cannot be read.
std::pair<int, int> protoVersion(std::string_view proto) {
  int major = 1, minor = 0;
  if (proto.starts_with("HTTP/")) {
    proto.remove_prefix(5);
    auto dot = proto.find('.');
    std::string_view a = proto.substr(0, dot);
    std::from_chars(a.data(), a.data() + a.size(), major);
    if (dot != std::string_view::npos) {
      std::string_view b = proto.substr(dot + 1);
      std::from_chars(b.data(), b.data() + b.size(), minor);
    }
  }
  return {major, minor};
}

// The platform's plain-text error answer.
void errorAnswer(ResponseWriter& w, int code, const std::string& message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(message + "\n");
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// ---- HeaderMap, ResponseWriter, Request ------------------------------------------

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

HeaderMap& ResponseWriter::Header() { return header_; }

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

core::Result<size_t> ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  wrote_ = true;
  body_.append(data);
  return data.size();
}

std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

core::Result<std::string> Request::Body() const {
  if (!body_) return std::string();
  return body_();
}

// ---- the server ------------------------------------------------------------------
//
// One event loop (the thread that runs ListenAndServe) owns every socket:
// it accepts, reads request heads and bodies without blocking, enforces
// the per-connection deadlines and writes the answers. Only complete
// requests reach the worker threads, which run the handlers and hand the
// answer's bytes back. A connection that sends nothing, or trickles its
// head, therefore costs a descriptor and a little memory until its
// deadline closes it, and never a worker.

struct handlerW {
  std::shared_ptr<Handler> handler;
  std::optional<HandlerConfig> config;
};

// One path's handlers by method.
struct muxHandlerImpl {
  std::map<std::string, handlerW> handlers;
};

namespace {

class handlerFuncWrapper final : public Handler {
 public:
  explicit handlerFuncWrapper(HandlerFunc f) : f_(std::move(f)) {}
  std::optional<Error> ServeHTTP(ResponseWriter& w, Request& r) override { return f_(w, r); }

 private:
  HandlerFunc f_;
};

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
constexpr TimePoint kNever = TimePoint::max();

// How long a connection that is closed after its answer is still read (and
// what arrives dropped), so that the client gets the answer before the
// close instead of a reset for the bytes it sent and the server never read.
constexpr auto kLingerAfterClose = std::chrono::milliseconds(500);
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 16384;
constexpr int64_t kHeadSlack = 4096;

// A complete request on its way to a worker.
struct pendingRequest {
  uint64_t conn = 0;
  RequestHead head;
  std::string remote;
  core::Result<std::string> body = std::string();
  bool closeAfter = false;
};

// The bytes a worker made of a request's answer.
struct finishedAnswer {
  uint64_t conn = 0;
  std::string bytes;
  bool closeAfter = false;
};

std::string remoteAddr(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// The answer in HTTP/1.1 wire form. The length is always declared; a
// HEAD answer declares it and carries no body.
std::string wireAnswer(const ResponseWriter& w, bool headOnly, bool closeAfter);

}  // namespace

struct ServerAccess {
  static Request newRequest(core::log::Logger logger) { return Request(std::move(logger)); }
  static Request& fill(Request& r, const RequestHead& head, const std::string& remote) {
    r.method_ = head.Method;
    r.path_ = head.Path;
    r.target_ = head.Target;
    r.proto_ = head.Proto;
    r.remote_ = remote;
    r.headers_ = head.Headers;
    r.contentLength_ = head.ContentLength;
    return r;
  }
  static void setBody(Request& r, std::function<core::Result<std::string>()> body) { r.body_ = std::move(body); }
  static const std::vector<std::pair<std::string, std::string>>& headers(const Request& r) { return r.headers_; }
  static int status(const ResponseWriter& w) { return w.status_; }
  static const HeaderMap& sent(const ResponseWriter& w) { return w.sent_; }
  static const HeaderMap& header(const ResponseWriter& w) { return w.header_; }
  static const std::string& body(const ResponseWriter& w) { return w.body_; }
};

namespace {

std::string wireAnswer(const ResponseWriter& w, bool headOnly, bool closeAfter) {
  int status = ServerAccess::status(w);
  const HeaderMap& h = status != 0 ? ServerAccess::sent(w) : ServerAccess::header(w);
  if (status == 0) status = 200;
  const std::string& body = ServerAccess::body(w);
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += "\r\n";
  bool typed = false;
  for (const auto& [k, v] : h.Fields()) {
    // The framing is the server's: what a handler set is not sent.
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) continue;
    if (equalFold(k, "Content-Type")) typed = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!typed && !body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (closeAfter) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  if (!headOnly) out += body;
  return out;
}

}  // namespace

struct Server::Impl {
  bool httpLog = false;
  std::unique_ptr<generator::ID128Generator> ids = generator::NewID128Generator();
  std::map<std::string, muxHandlerImpl, std::less<>> mux;
  std::map<std::string, RawHandler, std::less<>> raw;        // exact paths
  std::map<std::string, RawHandler, std::less<>> rawTrees;   // paths ending in "/" and below

  // Wakes the event loop: a worker finished an answer, or a stop was asked.
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  std::mutex mu;  // guards started, shutdownRequested
  bool started = false;
  bool shutdownRequested = false;
  std::atomic<bool> stopping{false};  // stop accepting, close idle connections
  std::atomic<bool> hardStop{false};  // close every connection not in a handler
  std::atomic<int> port{0};
  core::Signal served;  // ListenAndServe's loop has returned

  std::once_flag shutdownOnce;
  std::optional<core::Error> shutdownErr;

  std::mutex answersMu;  // guards answers
  std::vector<finishedAnswer> answers;

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  const muxHandlerImpl* find(std::string_view path) const {
    auto it = mux.find(path);
    return it == mux.end() ? nullptr : &it->second;
  }

  const RawHandler* findRaw(std::string_view path) const {
    if (auto it = raw.find(path); it != raw.end()) return &it->second;
    const RawHandler* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [prefix, h] : rawTrees) {
      if (path.starts_with(prefix) && prefix.size() > bestLen) {
        best = &h;
        bestLen = prefix.size();
      }
    }
    return best;
  }

  // The most body bytes read for a request of this method and path: the
  // handler's cap, or the default one where no handler of the wrapper
  // takes the request.
  int64_t bodyCap(const RequestHead& head) const {
    if (const muxHandlerImpl* m = find(head.Path); m != nullptr && findRaw(head.Path) == nullptr) {
      auto entry = m->handlers.find(head.Method);
      if (entry != m->handlers.end() && entry->second.config) {
        return std::max<int64_t>(0, entry->second.config->BodyMaxBytes);
      }
    }
    return kDefaultBodyMaxBytes;
  }

  // Steps 1 to 7 of serving a request of a registered path.
  void serve(const muxHandlerImpl& m, Request& r, ResponseWriter& w) {
    const core::log::Logger& logger = r.Logger();
    if (httpLog && logger.DebugEnabled()) {
      logger.Debug().Printf("{}", dumpRequest(r, ServerAccess::headers(r)));
    }
    if (httpLog && logger.InfoEnabled()) {
      auto [major, minor] = protoVersion(r.Proto());
      logger.Info().Printf("{} {} HTTP/{}.{} {} {} {}", r.Method(), r.Path(), major, minor,
                           r.HeaderValue("Content-Type"), r.RemoteAddr(), r.ContentLength());
    }

    auto entry = m.handlers.find(r.Method());
    std::optional<Error> err;
    if (entry != m.handlers.end()) {
      err = entry->second.handler->ServeHTTP(w, r);
    } else {
      std::string allow;
      for (const auto& [method, h] : m.handlers) {
        allow += method;
        allow += ", ";
      }
      allow += "OPTIONS";
      w.Header().Set("Allow", allow);
      if (r.Method() == "OPTIONS") {
        w.Header().Set("Content-Length", "0");
        w.WriteHeader(200);
        return;
      }
      // A 405 names the methods the path has, as HTTP requires.
      err = Error(405, std::string(StatusText(405)));
    }
    if (err) {
      errorAnswer(w, err->Code(), err->Message());
      logger.Warn().Printf("{} - {}", err->Code(), err->Message());
    }
  }

  // What a worker does with a complete request.
  finishedAnswer answer(pendingRequest& p) {
    ResponseWriter w;
    if (const RawHandler* rh = findRaw(p.head.Path)) {
      Request r = ServerAccess::newRequest(packageLogger());
      ServerAccess::fill(r, p.head, p.remote);
      RawResponse out = (*rh)(r);
      if (!out.ContentType.empty()) w.Header().Set("Content-Type", out.ContentType);
      w.WriteHeader(out.Status);
      (void)w.Write(out.Body);
    } else if (const muxHandlerImpl* m = find(p.head.Path)) {
      const std::string id = ids->New().String();
      Request r = ServerAccess::newRequest(packageLogger().WithPrefix(id + " "));
      ServerAccess::fill(r, p.head, p.remote);
      auto body = std::make_shared<core::Result<std::string>>(std::move(p.body));
      ServerAccess::setBody(r, [body] { return *body; });
      serve(*m, r, w);
    } else {
      errorAnswer(w, 404, "404 page not found");
    }
    return {p.conn, wireAnswer(w, p.head.Method == "HEAD", p.closeAfter), p.closeAfter};
  }

  // The handler threads. They start as requests need them rather than all
  // before the first accept: a probe that arrives right after start-up is
  // answered without waiting for a dozen thread creations.
  struct workerPool {
    workerPool(Impl& owner, size_t most) : impl(owner), max(most) {}
    workerPool(const workerPool&) = delete;
    workerPool& operator=(const workerPool&) = delete;
    ~workerPool() { stop(); }

    Impl& impl;
    const size_t max;
    core::Channel<pendingRequest> jobs{size_t{1} << 16};
    std::atomic<size_t> outstanding{0};  // queued or in a handler
    std::vector<std::jthread> threads;   // the loop's thread only

    // False when the system gave no thread.
    bool start() {
      auto t = core::StartThread("the http server's handlers", [this] {
        while (auto job = jobs.Receive()) {
          finishedAnswer a = impl.answer(*job);
          {
            std::lock_guard lock(impl.answersMu);
            impl.answers.push_back(std::move(a));
          }
          outstanding.fetch_sub(1);
          impl.wake();
        }
      });
      if (!t) return false;
      threads.push_back(std::move(*t));
      return true;
    }

    // False when the queue is full. Counts before sending, so that a job
    // finished at once never makes the count wrap.
    bool submit(pendingRequest&& p) {
      const size_t busy = outstanding.fetch_add(1) + 1;
      if (!jobs.TrySend(std::move(p))) {
        outstanding.fetch_sub(1);
        return false;
      }
      if (busy > threads.size() && threads.size() < max) {
        // A thread that cannot be made leaves the ones there are to serve.
        (void)start();
      }
      return true;
    }

    void stop() {
      jobs.Close();
      for (auto& t : threads) t.join();
      threads.clear();
    }
  };

  // ---- the event loop; everything below runs on the ListenAndServe thread ----

  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kLinger };

  struct conn {
    uint64_t id = 0;
    int fd = -1;
    std::string remote;
    Phase phase = Phase::kHead;
    bool watched = false;  // registered with epoll
    uint32_t events = 0;
    std::string in;        // read and not yet used
    TimePoint start;       // the request's first byte (the accept for the first request)
    TimePoint deadline = kNever;
    TimePoint writeDeadline = kNever;
    RequestHead head;
    size_t headSearched = 0;  // FindHeadEnd's resume point in `in`
    int64_t cap = 0;
    std::optional<ChunkedDecoder> chunked;
    bool closeAfter = false;
    std::string out;
    size_t outOff = 0;
  };

  struct loop {
    explicit loop(Impl& owner) : impl(owner) {}
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;
    Impl& impl;
    int epfd = -1;
    int listenFd = -1;
    bool listenWatched = false;
    TimePoint acceptPausedUntil = kNever;
    core::Duration writeTimeout{}, readTimeout{}, headerTimeout{}, idleTimeout{};
    int64_t maxHeaderBytes = 0;  // the whole head's bound, slack included
    uint64_t nextId = 2;  // 0 is the listener, 1 the wake-up
    std::map<uint64_t, std::unique_ptr<conn>> conns;
    std::set<std::pair<TimePoint, uint64_t>> deadlines;
    workerPool* workers = nullptr;

    static TimePoint after(TimePoint from, core::Duration d) {
      return d > core::Duration::zero() ? from + std::chrono::duration_cast<SteadyClock::duration>(d) : kNever;
    }

    void setDeadline(conn& c, TimePoint t) {
      if (c.deadline != kNever) deadlines.erase({c.deadline, c.id});
      c.deadline = t;
      if (t != kNever) deadlines.insert({t, c.id});
    }

    void watch(conn& c, uint32_t events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.u64 = c.id;
      if (!c.watched) {
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
        c.watched = true;
      } else if (c.events != events) {
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
      }
      c.events = events;
    }

    void unwatch(conn& c) {
      if (c.watched) ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
      c.watched = false;
      c.events = 0;
    }

    void close(conn& c) {
      unwatch(c);
      ::close(c.fd);
      setDeadline(c, kNever);
      conns.erase(c.id);  // c is gone after this
    }

    void accept() {
      while (true) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: accepting waits a moment rather than
            // spinning on a listener that stays readable.
            ::epoll_ctl(epfd, EPOLL_CTL_DEL, listenFd, nullptr);
            listenWatched = false;
            acceptPausedUntil = SteadyClock::now() + kAcceptPause;
          }
          return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<conn>();
        c->id = nextId++;
        c->fd = fd;
        c->remote = remoteAddr(sa);
        c->phase = Phase::kHead;
        c->start = SteadyClock::now();
        conn& ref = *c;
        conns.emplace(c->id, std::move(c));
        setDeadline(ref, after(ref.start, headerTimeout));
        watch(ref, EPOLLIN | EPOLLRDHUP);
      }
    }

    // Answers from the loop itself (a head that cannot be served), then
    // closes the connection.
    void refuse(conn& c, int status) {
      ResponseWriter w;
      errorAnswer(w, status, std::to_string(status) + " " + std::string(StatusText(status)));
      c.in.clear();
      startWriting(c, wireAnswer(w, false, true), true, after(SteadyClock::now(), writeTimeout));
    }

    void dispatch(conn& c, core::Result<std::string> body, bool bodyFailed) {
      c.phase = Phase::kHandling;
      c.closeAfter = bodyFailed || !c.head.KeepAlive || impl.stopping.load();
      setDeadline(c, kNever);
      // Nothing is read while the handler runs; a client that goes away
      // shows when the answer is written.
      unwatch(c);
      pendingRequest p;
      p.conn = c.id;
      p.head = std::move(c.head);
      p.remote = c.remote;
      p.body = std::move(body);
      p.closeAfter = c.closeAfter;
      c.chunked.reset();
      if (!workers->submit(std::move(p))) close(c);
    }

    // Takes what the buffer holds as far as the connection's phase allows.
    void advance(conn& c) {
      if (c.phase == Phase::kIdle) {
        if (c.in.empty()) return;
        c.phase = Phase::kHead;
        c.start = SteadyClock::now();
        setDeadline(c, after(c.start, headerTimeout));
      }
      if (c.phase == Phase::kHead) {
        size_t end = FindHeadEnd(c.in, c.headSearched);
        if (end == 0) {
          if (static_cast<int64_t>(c.in.size()) > maxHeaderBytes) return refuse(c, 431);
          c.headSearched = HeadSearchedUpTo(c.in.size());
          return;
        }
        c.headSearched = 0;
        if (static_cast<int64_t>(end) > maxHeaderBytes) return refuse(c, 431);
        HeadError herr;
        if (!ParseRequestHead(std::string_view(c.in).substr(0, end), c.head, herr)) return refuse(c, herr.Status);
        c.in.erase(0, end);
        c.writeDeadline = after(SteadyClock::now(), writeTimeout);
        c.cap = impl.bodyCap(c.head);
        if (c.head.Chunked) {
          c.chunked.emplace(c.cap, maxHeaderBytes);
        } else if (c.head.ContentLength == 0) {
          return dispatch(c, std::string(), false);
        } else if (c.head.ContentLength > c.cap) {
          // Larger than the handler may read: it is not read at all, and
          // the connection closes after the answer.
          return dispatch(c, std::unexpected(ErrBodyTooLarge), true);
        }
        c.phase = Phase::kBody;
        setDeadline(c, after(c.start, readTimeout));
        if (c.head.ExpectContinue && c.in.empty()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          [[maybe_unused]] ssize_t n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
        }
      }
      if (c.phase == Phase::kBody) {
        if (c.chunked) {
          size_t used = c.chunked->Feed(c.in);
          c.in.erase(0, used);
          switch (c.chunked->state()) {
            case ChunkedDecoder::State::kMore: return;
            case ChunkedDecoder::State::kDone: return dispatch(c, c.chunked->TakeBody(), false);
            case ChunkedDecoder::State::kTooLarge: return dispatch(c, std::unexpected(ErrBodyTooLarge), true);
            case ChunkedDecoder::State::kBad:
              return dispatch(c, core::Fail("http: malformed chunked request body"), true);
          }
        }
        auto want = static_cast<size_t>(c.head.ContentLength);
        if (c.in.size() < want) return;
        std::string body = c.in.substr(0, want);
        c.in.erase(0, want);
        return dispatch(c, std::move(body), false);
      }
    }

    void readable(conn& c) {
      char buf[kReadChunk];
      const uint64_t id = c.id;
      while (true) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of stream or a reset: whatever was in progress cannot be
        // answered.
        if (n <= 0) return close(c);
        if (c.phase == Phase::kLinger) continue;  // dropped
        c.in.append(buf, static_cast<size_t>(n));
        // Each chunk is taken before the next is read, so the buffer never
        // holds much more than a head or a body the handler may read.
        advance(c);
        if (!conns.contains(id)) return;
        if (c.phase != Phase::kIdle && c.phase != Phase::kHead && c.phase != Phase::kBody) return;
      }
    }

    void startWriting(conn& c, std::string bytes, bool closeAfter, TimePoint deadline) {
      c.phase = Phase::kWriting;
      c.out = std::move(bytes);
      c.outOff = 0;
      c.closeAfter = c.closeAfter || closeAfter;
      setDeadline(c, deadline);
      writable(c);
    }

    void writable(conn& c) {
      while (c.outOff < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
        if (n > 0) {
          c.outOff += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          watch(c, EPOLLOUT);
          return;
        }
        return close(c);
      }
      c.out.clear();
      c.outOff = 0;
      if (c.closeAfter || impl.stopping.load()) {
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::kLinger;
        c.in.clear();
        setDeadline(c, SteadyClock::now() + kLingerAfterClose);
        watch(c, EPOLLIN | EPOLLRDHUP);
        return;
      }
      c.phase = Phase::kIdle;
      c.head = RequestHead{};
      TimePoint now = SteadyClock::now();
      setDeadline(c, after(now, idleTimeout > core::Duration::zero() ? idleTimeout : readTimeout));
      watch(c, EPOLLIN | EPOLLRDHUP);
      advance(c);  // a request the client sent ahead
    }

    void expired(conn& c) {
      switch (c.phase) {
        case Phase::kBody:
          // The head arrived in time, the body did not: the handler runs
          // and finds its read failed; the connection closes after.
          return dispatch(c, core::Fail("http: reading the request body timed out"), true);
        default:
          return close(c);
      }
    }

    void collectAnswers() {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(impl.wakeFd, &count, sizeof count);
      std::vector<finishedAnswer> ready;
      {
        std::lock_guard lock(impl.answersMu);
        ready.swap(impl.answers);
      }
      for (auto& a : ready) {
        auto it = conns.find(a.conn);
        if (it == conns.end()) continue;
        conn& c = *it->second;
        startWriting(c, std::move(a.bytes), a.closeAfter, c.writeDeadline);
      }
    }

    // Stopping: the listener closes, connections between requests close
    // at once, the others after their answer. A hard stop also closes
    // those still reading; requests in a handler always finish.
    void stop(bool hard) {
      if (listenFd >= 0) {
        if (listenWatched) ::epoll_ctl(epfd, EPOLL_CTL_DEL, listenFd, nullptr);
        ::close(listenFd);
        listenFd = -1;
        listenWatched = false;
      }
      std::vector<uint64_t> ids;
      for (const auto& [id, c] : conns) {
        bool between = c->phase == Phase::kIdle || (c->phase == Phase::kHead && c->in.empty()) ||
                       c->phase == Phase::kLinger;
        if (between || (hard && c->phase != Phase::kHandling)) ids.push_back(id);
      }
      for (uint64_t id : ids) close(*conns.at(id));
    }

    void run() {
      std::vector<epoll_event> events(256);
      while (true) {
        const bool hard = impl.hardStop.load();
        if (impl.stopping.load() || hard) {
          stop(hard);
          if (conns.empty()) return;
        }
        TimePoint now = SteadyClock::now();
        if (listenFd >= 0 && !listenWatched && now >= acceptPausedUntil) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = 0;
          ::epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev);
          listenWatched = true;
          acceptPausedUntil = kNever;
        }
        TimePoint next = deadlines.empty() ? kNever : deadlines.begin()->first;
        if (!listenWatched && listenFd >= 0) next = std::min(next, acceptPausedUntil);
        int timeoutMs = -1;
        if (next != kNever) {
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
          timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
        }
        int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeoutMs);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
          uint64_t tag = events[i].data.u64;
          uint32_t ev = events[i].events;
          if (tag == 0) {
            if (listenFd >= 0) accept();
            continue;
          }
          if (tag == 1) {
            collectAnswers();
            continue;
          }
          auto it = conns.find(tag);
          if (it == conns.end()) continue;  // closed earlier in this round
          conn& c = *it->second;
          if (c.phase == Phase::kWriting) {
            if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writable(c);
          } else if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
            readable(c);
          }
        }
        now = SteadyClock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
          uint64_t id = deadlines.begin()->second;
          conn& c = *conns.at(id);
          setDeadline(c, kNever);
          expired(c);
        }
      }
    }

    ~loop() {
      while (!conns.empty()) close(*conns.begin()->second);
      if (listenFd >= 0) ::close(listenFd);
      if (epfd >= 0) ::close(epfd);
    }
  };
};

Server::Server(bool httpLog) : impl_(std::make_unique<Impl>()) { impl_->httpLog = httpLog; }

Server::~Server() {
  // A server still serving is stopped so that its threads do not outlive it.
  bool serving = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutdownRequested = true;
    serving = impl_->started;
  }
  if (serving) {
    impl_->stopping = true;
    impl_->hardStop = true;
    impl_->wake();
    impl_->served.Wait();
  }
}

core::Result<std::unique_ptr<Server>> New(bool httpLog) { return std::unique_ptr<Server>(new Server(httpLog)); }

void Server::Handle(const std::string& path, const std::string& method, std::shared_ptr<Handler> handler,
                    std::optional<HandlerConfig> config) {
  impl_->mux[path].handlers[method] = handlerW{std::move(handler), config};
}

void Server::HandleFunc(const std::string& path, const std::string& method, HandlerFunc handler,
                        std::optional<HandlerConfig> config) {
  Handle(path, method, std::make_shared<handlerFuncWrapper>(std::move(handler)), config);
}

int Server::Port() const { return impl_->port.load(); }

namespace {

struct hostPort {
  std::string host;
  int port = 0;
};

core::Result<hostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return core::Fail("listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": " + std::string(why));
  };
  hostPort hp;
  std::string_view port;
  if (addr.starts_with("[")) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    hp.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (!rest.starts_with(":")) return bad("missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
    port = addr.substr(colon + 1);
  }
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("invalid port");
  }
  hp.port = p;
  if (hp.host.empty()) hp.host = "0.0.0.0";
  return hp;
}

// A listening, non-blocking socket on the first address of host that
// binds. Address reuse only: sharing the port with another process
// (SO_REUSEPORT) would let a second daemon bind it silently.
core::Result<int> listenOn(std::string_view addr, const hostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(hp.port);
  if (int rc = ::getaddrinfo(hp.host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return core::Fail("listen tcp " + std::string(addr) + ": lookup " + hp.host + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s, SOMAXCONN) != 0) {
      err = errno;
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return std::unexpected(core::SysError("listen tcp", addr, err));
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// Handlers are short (probes, metrics); the workers only ever hold
// complete requests, so a few of them serve any number of connections.
size_t workerCount() {
  size_t n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n, 4, 16);
}

}  // namespace

core::Result<void> Server::ListenAndServe(std::string_view addr, core::Duration writeTimeout,
                                          core::Duration readTimeout, core::Duration readHeaderTimeout,
                                          core::Duration idleTimeout, int64_t maxHeaderBytes) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) {
      core::log::ForName("").Fatal().Printf("internal: httpx/server: ListenAndServe called more than once");
    }
    impl_->started = true;
    if (impl_->shutdownRequested) {
      listening_.Close();
      impl_->served.Close();
      return std::unexpected(ErrServerClosed);
    }
  }
  auto fail = [&](core::Error e) -> core::Result<void> {
    listening_.Close();
    impl_->served.Close();
    return std::unexpected(std::move(e));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  if (impl_->wakeFd < 0) return fail(core::SysError("eventfd", "", errno));
  auto lfd = listenOn(addr, *hp);
  if (!lfd) return fail(lfd.error());

  Impl::loop l(*impl_);
  l.listenFd = *lfd;
  l.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (l.epfd < 0) return fail(core::SysError("epoll_create1", "", errno));
  l.writeTimeout = writeTimeout;
  l.readTimeout = readTimeout;
  // Without a limit of its own the head is bounded by the request's.
  l.headerTimeout = readHeaderTimeout > core::Duration::zero() ? readHeaderTimeout : readTimeout;
  l.idleTimeout = idleTimeout;
  // The limit is on the header fields: the request line and the line ends
  // get a little room on top, so that a header set of the full size fits.
  l.maxHeaderBytes = (maxHeaderBytes > 0 ? maxHeaderBytes : (int64_t{1} << 20)) + kHeadSlack;
  l.acceptPausedUntil = SteadyClock::time_point::min();
  epoll_event wakeEv{};
  wakeEv.events = EPOLLIN;
  wakeEv.data.u64 = 1;
  ::epoll_ctl(l.epfd, EPOLL_CTL_ADD, impl_->wakeFd, &wakeEv);
  impl_->port = boundPort(*lfd);
  listening_.Close();

  Impl::workerPool workers(*impl_, workerCount());
  if (!workers.start()) {
    // Nothing would answer a request: no server rather than a silent one.
    return fail(core::Error::Wrap("serve on " + std::string(addr) + ": no thread for the handlers", core::ErrNoThread));
  }
  l.workers = &workers;
  l.run();
  workers.stop();
  {
    std::lock_guard lock(impl_->answersMu);
    impl_->answers.clear();
  }
  bool closed = false;
  {
    std::lock_guard lock(impl_->mu);
    closed = impl_->shutdownRequested;
  }
  impl_->served.Close();
  if (closed) return std::unexpected(ErrServerClosed);
  return core::Fail("http: serving " + std::string(addr) + " stopped");
}

core::Result<void> Server::Shutdown(const core::Context& ctx) {
  std::call_once(impl_->shutdownOnce, [&] {
    bool serving = false;
    {
      std::lock_guard lock(impl_->mu);
      impl_->shutdownRequested = true;
      // Started but not yet in its loop counts as serving: the loop sees
      // the stop at its first turn.
      serving = impl_->started;
    }
    if (!serving) return;
    impl_->stopping = true;
    impl_->wake();
    int r = core::WaitAny({impl_->served}, ctx);
    if (r == core::kWaitCanceled) {
      impl_->shutdownErr = ctx.Err();
      // Out of time: connections still reading are dropped; requests in a
      // handler finish on their own.
      impl_->hardStop = true;
      impl_->wake();
    }
  });
  if (impl_->shutdownErr) return std::unexpected(*impl_->shutdownErr);
  return core::Ok();
}

// ---- profiling -------------------------------------------------------------------

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per thread of the process: id, name and scheduler state.
std::string threadsProfile() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return "threads: not available\n";
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ids.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  out += "threads: " + std::to_string(ids.size()) + "\n";
  for (const auto& id : ids) {
    std::string stat = readSmallFile("/proc/self/task/" + id + "/stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    std::string name = (open != std::string::npos && close != std::string::npos && close > open)
                           ? stat.substr(open + 1, close - open - 1)
                           : "?";
    std::string state = (close != std::string::npos && close + 2 < stat.size()) ? stat.substr(close + 2, 1) : "?";
    out += id + " " + name + " " + state + "\n";
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& profiles() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"cmdline", "The command line invocation of the current program"},
      {"status", "The process status as the kernel reports it (memory, threads, signals)"},
      {"threads", "Every thread of the process with its name and scheduler state"},
  };
  return list;
}

RawResponse pprofIndex(const Request& r) {
  std::string_view name = r.Path();
  name.remove_prefix(std::string_view("/debug/pprof/").size());
  if (name.empty()) {
    std::string body =
        "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\nProfiles:<br>\n<table>\n";
    for (const auto& [n, help] : profiles()) {
      body += "<tr><td><a href=\"" + n + "\">" + n + "</a></td><td>" + help + "</td></tr>\n";
    }
    body += "</table>\n</body></html>\n";
    return {200, "text/html; charset=utf-8", body};
  }
  if (name == "status") return {200, "text/plain; charset=utf-8", readSmallFile("/proc/self/status")};
  if (name == "threads") return {200, "text/plain; charset=utf-8", threadsProfile()};
  return {404, "text/plain; charset=utf-8", "Unknown profile\n"};
}

RawResponse pprofCmdline(const Request&) {
  std::string args = readSmallFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return {200, "text/plain; charset=utf-8", args};
}

}  // namespace

void Server::AddPProfHandlersUnsafe() {
  impl_->rawTrees["/debug/pprof/"] = pprofIndex;
  impl_->raw["/debug/pprof/cmdline"] = pprofCmdline;
  impl_->raw["/debug/pprof/profile"] = [](const Request&) {
    return RawResponse{501, "text/plain; charset=utf-8", "CPU profiles are not available in this build\n"};
  };
  impl_->raw["/debug/pprof/symbol"] = [](const Request&) {
    // No symbol table is served: the answer says so in the format that
    // profile tools expect.
    return RawResponse{200, "text/plain; charset=utf-8", "num_symbols: 0\n"};
  };
  impl_->raw["/debug/pprof/trace"] = [](const Request&) {
    return RawResponse{501, "text/plain; charset=utf-8", "execution traces are not available in this build\n"};
  };
}

}  // namespace quorvand::core::httpx::server
