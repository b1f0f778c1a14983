// The platform transport of the client (internal to core/httpx): one
// libcurl multi handle driven by one I/O thread, so that connections are
// kept and reused across calls and tasks, and a cap of connections per host
// queues requests instead of opening more.
//
// RoundTrip hands a Request to the multi handle and, while it waits for the
// answer's headers, drives the multi handle itself when it can take it over
// from the I/O thread (sparing two thread hand-offs per request); the I/O
// thread drives whenever no caller waits. The body then streams through the
// Response's Body, with the transfer paused while the reader falls behind.
// The request's context cancels its transfer at any time.
// Safe for concurrent use; Shutdown (or destruction) ends every transfer and
// joins the thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/httpx/message.h"
#include "core/httpx/options.h"
#include "core/httpx/tls.h"

namespace quorvand::core::httpx {

struct TransportConfig {
  std::string proxy_url;  // empty: direct, whatever the environment says
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
  std::string unix_socket_path;  // non-empty: every connection goes there
  DialFunc dial;
  PeerCheckFunc peer_check;  // run on the socket of every transfer before it sends
  int max_conns_per_host = 0;
  int max_idle_conns = 10;
  Duration idle_timeout{};
  Duration keep_alive{};
  Duration connect_timeout{};
  std::shared_ptr<const TLSSetup> tls;
  std::string ca_name;  // verified and sent as the server name on https
};

// Events of one transfer's connection, for traces; called on the I/O thread.
struct TransferEvents {
  std::function<void()> conn_requested;
  // A new connection is being dialled (the cap had room for it).
  std::function<void()> dial_start;
  std::function<void(bool reused)> conn_obtained;
  // Log the transfer's connection events at trace level.
  bool trace = false;
};

// What a failed round trip learned of the handshake.
struct RoundTripFailure {
  bool cert_failed = false;
  std::string subject, issuer, not_after;
};

class Transport {
 public:
  static std::shared_ptr<Transport> Make(TransportConfig cfg);
  virtual ~Transport() = default;
  // Sends req; timeout (0: none) bounds the whole exchange, body included.
  // Failure: a transport-failure record (URLError detail: the method as
  // operation, the URL text, the cause); failure, when not null, receives
  // the handshake's findings.
  virtual Result<Response> RoundTrip(const Request& req, Duration timeout, const TransferEvents* events,
                                     RoundTripFailure* failure) = 0;
  // Closes the connections that no transfer is using now.
  virtual void CloseIdleConnections() = 0;
  // Ends every transfer and joins the I/O thread; later round trips fail.
  virtual void Shutdown() = 0;
};

// The operation name of a method in transport-failure records: "Get",
// "Post", ...
std::string MethodOp(std::string_view method);

}  // namespace quorvand::core::httpx
