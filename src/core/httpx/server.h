// server: the wrapper around the platform HTTP server that the daemon's own
// small HTTP interface (health, readiness, metrics, profiles) is built on.
//
// Every registered path gets the same treatment: a per-request identifier
// carried as the prefix of a request-scoped logger, an optional access-log
// line and request dump (with credential headers redacted), dispatch by
// HTTP method with a generated answer to OPTIONS and 405 (with the "Allow"
// header) for any other method without a handler, a cap on the request body, and one error type
// that carries the HTTP status a handler wants to answer with:
//
//   auto srv = server::New(/*httpLog=*/false).value();
//   srv->HandleFunc("/healthz", "GET", [](server::ResponseWriter& w, server::Request& r)
//       -> std::optional<server::Error> {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("ok\n");
//     return std::nullopt;
//   }, server::HandlerConfig{16384});
//   std::jthread t([&] { srv->ListenAndServe("127.0.0.1:8080", 90s, 2s, 1s, 5s, 102400); });
//   ...
//   srv->Shutdown(core::Background());   // stops accepting, waits for requests in progress
//
// Paths are matched exactly; a path that is not registered is answered 404.
// Register every path before ListenAndServe; after that the handler tables
// are only read. ListenAndServe runs once per Server; Shutdown acts once and
// every call returns the result of that one shutdown.
//
// The thread that calls ListenAndServe owns every connection: it reads
// request heads and bodies without blocking and holds each connection to
// its deadlines, so clients that send nothing or trickle their head cost a
// descriptor until their deadline closes them, never a worker. Complete
// requests run concurrently on a few worker threads; everything a request
// carries (identifier, logger, writer) is private to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "core/signal.h"

namespace quorvand::core::httpx::server {

// ListenAndServe's result after Shutdown: "http: Server closed".
extern const core::Error ErrServerClosed;
// What Request::Body returns once the body is larger than the handler's
// cap: "http: request body too large".
extern const core::Error ErrBodyTooLarge;

// The request-body cap of a handler registered without a configuration.
inline constexpr int64_t kDefaultBodyMaxBytes = 16384;

// The HTTP status a handler answers with, and its message. The wrapper
// writes it as a plain-text answer: status `Code()`, body `Message()` and a
// line feed.
class Error {
 public:
  Error(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// The standard reason phrase of an HTTP status ("Method Not Allowed");
// empty for a code it does not know.
std::string_view StatusText(int code);

// Response header fields. Names compare without regard to case; Set
// replaces every value of the name, Add appends one.
class HeaderMap {
 public:
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, empty when there is none.
  std::string Get(std::string_view name) const;
  // Every field in the order set.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What a handler answers through. The answer is sent when the handler
// returns; the header is fixed by the first WriteHeader or Write (as with a
// streaming server, header changes after that are not sent).
class ResponseWriter {
 public:
  HeaderMap& Header();
  // Appends to the body; the first write sends status 200 unless
  // WriteHeader chose another. Returns the bytes taken or the write error.
  core::Result<size_t> Write(std::string_view data);
  // Sets the status; only the first call counts.
  void WriteHeader(int status);

 private:
  friend class Server;
  friend struct ServerAccess;
  HeaderMap header_;
  // The header as it stood at the first WriteHeader or Write.
  HeaderMap sent_;
  int status_ = 0;
  bool wrote_ = false;
  std::string body_;
};

// One request as a handler sees it.
class Request {
 public:
  const std::string& Method() const { return method_; }
  // The URL path, without the query.
  const std::string& Path() const { return path_; }
  // The request target as sent (path and query).
  const std::string& Target() const { return target_; }
  // "HTTP/1.1"
  const std::string& Proto() const { return proto_; }
  // host:port of the client ([host]:port for IPv6).
  const std::string& RemoteAddr() const { return remote_; }
  // The first value of a request header (case-free), empty when absent.
  std::string HeaderValue(std::string_view name) const;
  // The declared body length: -1 for a chunked body, 0 when there is none.
  int64_t ContentLength() const { return contentLength_; }
  // The request body, read at most up to the handler's cap. Fails with
  // ErrBodyTooLarge when the body is larger than the cap (the connection is
  // then closed after the answer), and with another error when the body
  // could not be read.
  core::Result<std::string> Body() const;

  // The request-scoped logger: the component logger "core/httpx/server"
  // with the request's identifier and a blank in front of every message.
  const core::log::Logger& Logger() const { return logger_; }

 private:
  friend class Server;
  friend struct ServerAccess;
  explicit Request(core::log::Logger logger) : logger_(std::move(logger)) {}
  std::string method_, path_, target_, proto_, remote_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int64_t contentLength_ = -1;
  core::log::Logger logger_;
  std::function<core::Result<std::string>()> body_;
};

// A handler of one method of one path. Returns nothing when it has answered
// through the writer, or the error the wrapper answers with.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::optional<Error> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerFunc = std::function<std::optional<Error>(ResponseWriter& w, Request& r)>;

struct HandlerConfig {
  // The most request-body bytes the handler may read; negative counts as 0.
  int64_t BodyMaxBytes = kDefaultBodyMaxBytes;
};

// A raw handler of a path registered without the wrapper's dispatch (the
// profiling paths): it gets the method, path, query and answers with the
// status, content type and body.
struct RawResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};
using RawHandler = std::function<RawResponse(const Request& r)>;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Puts a handler under a method (as sent, e.g. "GET") of an exact path;
  // a later registration of the same method and path replaces it. Without
  // a configuration the body cap is kDefaultBodyMaxBytes.
  void Handle(const std::string& path, const std::string& method, std::shared_ptr<Handler> handler,
              std::optional<HandlerConfig> config = std::nullopt);
  void HandleFunc(const std::string& path, const std::string& method, HandlerFunc handler,
                  std::optional<HandlerConfig> config = std::nullopt);

  // Binds the address ("host:port", ":port" for every interface,
  // "[v6]:port"), then serves until Shutdown. Returns ErrServerClosed after
  // Shutdown (also when Shutdown came first), or the bind or serve error.
  // Per connection and request, from the request's first byte (from the
  // accept for a connection's first request): the whole head must arrive
  // within readHeaderTimeout, or the connection is closed; the head and
  // body within readTimeout, or the handler finds its body read failed and
  // the connection closes after the answer. The answer must be written
  // within writeTimeout of the head's end; a keep-alive connection waits
  // idleTimeout for its next request. A zero duration sets no limit (a zero
  // readHeaderTimeout takes readTimeout). A request head larger than
  // maxHeaderBytes and 4096 bytes for its request line and line ends is
  // answered 431, a malformed one 400. A second call on
  // the same Server ends the process: "internal: httpx/server:
  // ListenAndServe called more than once".
  core::Result<void> ListenAndServe(std::string_view addr, core::Duration writeTimeout, core::Duration readTimeout,
                                    core::Duration readHeaderTimeout, core::Duration idleTimeout,
                                    int64_t maxHeaderBytes);

  // Stops accepting at once and waits, until ctx ends, for the requests in
  // progress. Acts once: every call returns the result of that one
  // shutdown (ctx's error when it ended first; none when the stop was clean
  // or nothing was serving).
  core::Result<void> Shutdown(const core::Context& ctx);

  // Mounts the profiling paths /debug/pprof/, /debug/pprof/cmdline,
  // /debug/pprof/profile, /debug/pprof/symbol and /debug/pprof/trace,
  // without method dispatch, identifiers, access log or body cap. They
  // expose process internals: mount them only when asked to.
  void AddPProfHandlersUnsafe();

  // Closed once ListenAndServe has bound its address (or failed to).
  core::Signal Listening() const { return listening_; }
  // The bound port, 0 before binding.
  int Port() const;

 private:
  friend core::Result<std::unique_ptr<Server>> New(bool httpLog);
  friend struct ServerAccess;
  explicit Server(bool httpLog);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  core::Signal listening_;
};

// A server with no paths and no listener. The error is never set.
core::Result<std::unique_ptr<Server>> New(bool httpLog);

}  // namespace quorvand::core::httpx::server
