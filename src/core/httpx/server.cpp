#include "core/httpx/server.h"

#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/generator/generator.h"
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

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Credential headers never reach a log line: the dump shows them as
// "REDACTED", as the HTTP client's traces do.
bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization") || equalFold(name, "Cookie") ||
         hasPrefixFold(name, "Impersonate-");
}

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
    out += isSensitiveHeader(k) ? std::string("REDACTED") : v;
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

std::string remoteAddr(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos) {
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  }
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

// The body length the request declares: -1 for a chunked body (length not
// declared), 0 for none.
int64_t declaredLength(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) {
    std::string te = req.get_header_value("Transfer-Encoding");
    if (te.find("chunked") != std::string::npos) return -1;
  }
  if (!req.has_header("Content-Length")) return 0;
  std::string v = req.get_header_value("Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n < 0) return 0;
  return n;
}

bool readsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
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

}  // namespace

struct ServerAccess {
  static Request newRequest(core::log::Logger logger) { return Request(std::move(logger)); }
  static Request& fill(Request& r, const httplib::Request& req) {
    r.method_ = req.method;
    r.path_ = req.path;
    r.target_ = req.target.empty() ? req.path : req.target;
    r.proto_ = req.version;
    r.remote_ = remoteAddr(req);
    for (const auto& [k, v] : req.headers) r.headers_.emplace_back(k, v);
    r.contentLength_ = declaredLength(req);
    return r;
  }
  static void setBody(Request& r, std::function<core::Result<std::string>()> body) { r.body_ = std::move(body); }
  static const std::vector<std::pair<std::string, std::string>>& headers(const Request& r) { return r.headers_; }
  static int status(const ResponseWriter& w) { return w.status_; }
  static const HeaderMap& sent(const ResponseWriter& w) { return w.sent_; }
  static const HeaderMap& header(const ResponseWriter& w) { return w.header_; }
  static const std::string& body(const ResponseWriter& w) { return w.body_; }
};

struct Server::Impl {
  bool httpLog = false;
  std::unique_ptr<generator::ID128Generator> ids = generator::NewID128Generator();
  std::map<std::string, muxHandlerImpl, std::less<>> mux;
  std::map<std::string, RawHandler, std::less<>> raw;        // exact paths
  std::map<std::string, RawHandler, std::less<>> rawTrees;   // paths ending in "/" and below
  httplib::Server svr;
  int64_t maxHeaderBytes = 1 << 20;

  std::mutex mu;  // guards started, shutdownRequested, bound
  bool started = false;
  bool shutdownRequested = false;
  bool bound = false;
  std::atomic<int> port{0};
  core::Signal served;  // ListenAndServe's serve loop has returned

  std::once_flag shutdownOnce;
  std::optional<core::Error> shutdownErr;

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

  int64_t headBytes(const httplib::Request& req) const {
    int64_t n = static_cast<int64_t>(req.method.size() + req.target.size() + req.version.size() + 4);
    for (const auto& [k, v] : req.headers) n += static_cast<int64_t>(k.size() + v.size() + 4);
    return n;
  }

  // Moves the writer's answer into the platform response. With closeAfter
  // the connection is closed once the answer is out: the body the client
  // sent was not (fully) read, and whatever follows it on the connection is
  // not a request.
  static void toResponse(const ResponseWriter& w, httplib::Response& res, bool closeAfter) {
    int status = ServerAccess::status(w);
    if (status == 0) status = 200;
    res.status = status;
    const HeaderMap& h = ServerAccess::status(w) != 0 ? ServerAccess::sent(w) : ServerAccess::header(w);
    std::string contentType;
    for (const auto& [k, v] : h.Fields()) {
      if (equalFold(k, "Content-Type")) {
        contentType = v;
        continue;
      }
      if (equalFold(k, "Content-Length")) continue;  // the platform sets it
      res.headers.emplace(k, v);
    }
    const std::string& body = ServerAccess::body(w);
    if (contentType.empty() && !body.empty()) contentType = "text/plain; charset=utf-8";
    if (closeAfter) res.set_header("Connection", "close");
    if (closeAfter && !body.empty()) {
      // A provider that reports failure after writing the whole body makes
      // the platform drop the connection once the answer is sent.
      auto shared = std::make_shared<std::string>(body);
      res.set_content_provider(
          shared->size(), contentType,
          [shared](size_t offset, size_t length, httplib::DataSink& sink) {
            sink.write(shared->data() + offset, length);
            return false;
          });
      return;
    }
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    res.body = body;
  }

  // Steps 1 to 7 of serving a request of a registered path.
  void serve(const muxHandlerImpl& m, const httplib::Request& req, ResponseWriter& w,
             std::function<core::Result<std::string>(int64_t cap)> readBody) {
    const std::string id = ids->New().String();
    Request r = ServerAccess::newRequest(packageLogger().WithPrefix(id + " "));
    ServerAccess::fill(r, req);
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
    int64_t cap = kDefaultBodyMaxBytes;
    if (entry != m.handlers.end() && entry->second.config) cap = entry->second.config->BodyMaxBytes;
    if (cap < 0) cap = 0;
    if (readBody) {
      ServerAccess::setBody(r, [readBody, cap] { return readBody(cap); });
    }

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
};

Server::Server(bool httpLog) : impl_(std::make_unique<Impl>()) {
  impl_->httpLog = httpLog;
  Impl* impl = impl_.get();

  impl->svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    const int64_t declared = declaredLength(req);
    const bool hasBody = declared != 0;
    if (impl->headBytes(req) > impl->maxHeaderBytes) {
      ResponseWriter w;
      errorAnswer(w, 431, std::string(StatusText(431)));
      Impl::toResponse(w, res, true);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (const RawHandler* rh = impl->findRaw(req.path)) {
      Request r = ServerAccess::newRequest(packageLogger());
      ServerAccess::fill(r, req);
      RawResponse out = (*rh)(r);
      ResponseWriter w;
      if (!out.ContentType.empty()) w.Header().Set("Content-Type", out.ContentType);
      w.WriteHeader(out.Status);
      (void)w.Write(out.Body);
      Impl::toResponse(w, res, hasBody);
      return httplib::Server::HandlerResponse::Handled;
    }
    const muxHandlerImpl* m = impl->find(req.path);
    if (m == nullptr) {
      ResponseWriter w;
      errorAnswer(w, 404, "404 page not found");
      Impl::toResponse(w, res, hasBody);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hasBody && readsBody(req.method) && m->handlers.contains(req.method)) {
      // The platform reads bodies of these methods only on its own routes:
      // the catch-all body routes below serve the request.
      return httplib::Server::HandlerResponse::Unhandled;
    }
    ResponseWriter w;
    std::function<core::Result<std::string>(int64_t)> readBody;
    if (hasBody) {
      // The platform leaves the body of this method on the connection.
      readBody = [](int64_t) -> core::Result<std::string> {
        return core::Fail("http: the body of this request method is not read");
      };
    }
    impl->serve(*m, req, w, readBody);
    Impl::toResponse(w, res, hasBody);
    return httplib::Server::HandlerResponse::Handled;
  });

  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    const muxHandlerImpl* m = impl->find(req.path);
    ResponseWriter w;
    if (m == nullptr) {
      errorAnswer(w, 404, "404 page not found");
      Impl::toResponse(w, res, true);
      return;
    }
    // The body is read once, on the handler's first call of Body, and at
    // most up to the cap; a body the handler leaves is read (and dropped)
    // after it, within the same cap.
    struct bodyState {
      bool read = false;
      bool complete = false;
      core::Result<std::string> result = std::string();
    };
    auto state = std::make_shared<bodyState>();
    auto readBody = [state, &reader](int64_t cap) -> core::Result<std::string> {
      if (state->read) return state->result;
      state->read = true;
      std::string data;
      bool tooLarge = false;
      bool ok = reader([&](const char* p, size_t n) {
        if (static_cast<int64_t>(data.size() + n) > cap) {
          tooLarge = true;
          return false;
        }
        data.append(p, n);
        return true;
      });
      if (tooLarge) {
        state->result = std::unexpected(ErrBodyTooLarge);
      } else if (!ok) {
        state->result = core::Fail("http: failed to read the request body");
      } else {
        state->complete = true;
        state->result = std::move(data);
      }
      return state->result;
    };
    impl->serve(*m, req, w, readBody);
    if (!state->read) {
      auto entry = m->handlers.find(req.method);
      int64_t cap = kDefaultBodyMaxBytes;
      if (entry != m->handlers.end() && entry->second.config) cap = std::max<int64_t>(0, entry->second.config->BodyMaxBytes);
      (void)readBody(cap);
    }
    Impl::toResponse(w, res, !state->complete);
  };
  // Address reuse only: the platform would also share the port with any
  // other process (SO_REUSEPORT), so that a second daemon bound the same
  // port silently instead of failing.
  impl->svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl->svr.Post(".*", withBody);
  impl->svr.Put(".*", withBody);
  impl->svr.Patch(".*", withBody);
  impl->svr.Delete(".*", withBody);
}

Server::~Server() {
  // A server still serving is stopped so that its threads do not outlive it.
  bool serving = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutdownRequested = true;
    serving = impl_->started;
  }
  if (serving) {
    while (!impl_->served.WaitFor(std::chrono::milliseconds(10))) impl_->svr.stop();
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

time_t wholeSeconds(core::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<time_t>(s);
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
  auto hp = splitHostPort(addr);
  if (!hp) {
    listening_.Close();
    impl_->served.Close();
    return std::unexpected(hp.error());
  }
  if (maxHeaderBytes > 0) impl_->maxHeaderBytes = maxHeaderBytes;
  // The platform bounds each read rather than the whole request: the read
  // limit bounds every read, the head's included; without one the head's
  // limit does.
  core::Duration perRead = readTimeout > core::Duration::zero() ? readTimeout : readHeaderTimeout;
  if (perRead > core::Duration::zero()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(perRead).count();
    impl_->svr.set_read_timeout(static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000));
  }
  if (writeTimeout > core::Duration::zero()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(writeTimeout).count();
    impl_->svr.set_write_timeout(static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000));
  }
  if (idleTimeout > core::Duration::zero()) impl_->svr.set_keep_alive_timeout(wholeSeconds(idleTimeout));

  errno = 0;
  int port = 0;
  if (hp->port == 0) {
    port = impl_->svr.bind_to_any_port(hp->host);
    if (port <= 0) port = -1;
  } else {
    port = impl_->svr.bind_to_port(hp->host, hp->port) ? hp->port : -1;
  }
  if (port < 0) {
    int err = errno;
    listening_.Close();
    impl_->served.Close();
    if (err != 0) return std::unexpected(core::SysError("listen tcp", addr, err));
    return core::Fail("listen tcp " + std::string(addr) + ": cannot bind the address");
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->bound = true;
    impl_->port = port;
  }
  listening_.Close();
  bool ok = impl_->svr.listen_after_bind();
  bool closed = false;
  {
    std::lock_guard lock(impl_->mu);
    closed = impl_->shutdownRequested;
  }
  impl_->served.Close();
  if (closed) return std::unexpected(ErrServerClosed);
  if (!ok) return core::Fail("http: serving " + std::string(addr) + " stopped");
  return core::Ok();
}

core::Result<void> Server::Shutdown(const core::Context& ctx) {
  std::call_once(impl_->shutdownOnce, [&] {
    bool serving = false;
    {
      std::lock_guard lock(impl_->mu);
      impl_->shutdownRequested = true;
      // Started but not yet listening counts as serving: the loop below
      // keeps stopping until the serve loop has returned, so a Shutdown
      // that comes between the bind and the accept loop is not lost.
      serving = impl_->started;
    }
    if (!serving) return;
    // The platform's stop only takes effect once its accept loop runs, so
    // it is repeated until the loop has returned (after the requests in
    // progress finished) or ctx ends.
    impl_->svr.stop();
    while (true) {
      int r = core::WaitAny({impl_->served}, ctx, std::chrono::milliseconds(10));
      if (r == 0) return;
      if (r == core::kWaitCanceled) {
        impl_->shutdownErr = ctx.Err();
        return;
      }
      impl_->svr.stop();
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
