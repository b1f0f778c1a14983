// The options of httpx::New: functional options that fill a Config.
//
//   auto client = httpx::New({httpx::WithMultiURL(urls, "round-robin"),
//                             httpx::WithTLS(tls), httpx::WithTimeout(10s)});
//
// Options are applied in the order given to a zeroed Config, so a later
// option overwrites an earlier one for the same field; zero fields then take
// the defaults that New documents. Options are plain values, safe to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpx/header.h"
#include "core/httpx/message.h"
#include "core/httpx/url.h"
#include "core/httpx/url_selection.h"

namespace quorvand::core::httpx {

struct RequestInfo;

// What a VerifyConnection check sees of a finished TLS handshake.
struct ConnectionState {
  uint16_t Version = 0;       // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  uint16_t CipherSuite = 0;   // IANA code of the negotiated suite
  std::string ServerName;     // the name sent and verified
  // The certificates the server presented, leaf first, in DER form.
  std::vector<std::string> PeerCertificates;
};

struct TLSConfiguration {
  std::string CAPath;  // PEM roots that replace the system's
  std::string CAName;  // name verified and sent instead of the URL's host
  bool Insecure = false;
  uint16_t MinTLSVersion = 0;  // 0: TLS 1.2
  uint16_t MaxTLSVersion = 0;  // 0: the library's highest
  std::vector<uint16_t> TLSCurvePreferences;  // IANA named-group codes
  std::vector<uint16_t> TLSCipherSuites;      // IANA suite codes
  std::string ClientCertPath;
  std::string ClientKeyPath;
  std::string CABytes;  // PEM roots given inline; win over CAPath
  std::string ClientCertBytes;
  std::string ClientKeyBytes;
  // Extra check after the handshake's own verification; an error fails
  // the handshake. Runs on the thread driving the client's transfers (its
  // I/O thread or a caller waiting in Do): keep it short and never call the
  // client from it.
  std::function<std::optional<Error>(const ConnectionState&)> VerifyConnection;
};

// The start-up warning of a client whose TLS peers are not verified
// (insecure = true), "<what> has insecure = true: ...", naming both checks
// that are off; each section that sets it logs it once, at WARN, when its
// client is made.
std::string InsecureWarning(std::string_view what);

// A custom dial: gives a connected socket descriptor or an error. The
// transport connects its own socket to the peer that descriptor reached
// (and closes the descriptor), so the dial chooses the destination. Runs on
// the thread driving the client's transfers.
using DialFunc = std::function<Result<int>(const Context&, std::string_view network, std::string_view address)>;
// Checks the peer of the connection a request is about to be sent on, given
// the descriptor of the very socket the transfer uses (a reused connection
// is checked again); an error fails the request with that error as its
// cause. Runs on the thread driving the client's transfers.
using PeerCheckFunc = std::function<std::optional<Error>(int fd)>;
// Called with every request before it is sent; may change it.
using BeforeSendFunc = std::function<void(Request&)>;
// The on-request hook, called once per Do with what happened.
using OnRequestFunc = std::function<void(const RequestInfo&)>;

struct Config {
  TLSConfiguration TLS;
  std::optional<std::string> BasicAuthUsername;
  std::optional<std::string> BasicAuthPassword;
  std::string ProxyURL;
  std::string ProxyBasicAuth;  // "user:password"
  Duration Timeout{};
  Duration IdleConnTimeout{};
  Duration KeepAlive{};
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  int MaxConnsPerHost = 0;
  Duration DialTimeout{};
  Duration TLSHandshakeTimeout{};
  DialFunc DialContext;
  PeerCheckFunc PeerCheck;
  Header Headers;
  // Canonical names of headers whose values request dumps show by their
  // length only: configured secrets (an API key) that the names of
  // IsSensitiveHeader do not cover.
  std::vector<std::string> SecretHeaders;
  std::optional<httpx::URL> URL;
  std::vector<httpx::URL> MultiURL;
  URLSelection Selection;
  bool URLAsBase = false;
  bool RefuseRedirect = false;
  BeforeSendFunc BeforeSend;
  OnRequestFunc OnRequest;
  bool GzipRequest = false;
  int GzipLevel = 0;
};

using Option = std::function<void(Config&)>;

Option WithURL(httpx::URL u);
Option WithMultiURL(std::vector<httpx::URL> urls, URLSelection selection);
Option WithURLAsBase();
Option WithTLS(TLSConfiguration tls);
Option WithTimeout(Duration d);
Option WithIdleConnTimeout(Duration d);
Option WithKeepAlive(Duration d);
Option WithMaxIdleConns(int n);
Option WithMaxIdleConnsPerHost(int n);
Option WithMaxConnsPerHost(int n);
Option WithDialContext(DialFunc dial);
Option WithPeerCheck(PeerCheckFunc check);
Option WithBeforeSend(BeforeSendFunc fn);
Option WithOnRequest(OnRequestFunc fn);
Option WithGzipRequest(int level);
Option WithHeaders(Header headers);
// Marks the named headers (any case) as secrets: request dumps show
// "header-len-N" for each of their values instead of the value.
Option WithSecretHeaders(std::vector<std::string> names);
Option WithBasicAuth(std::string username, std::string password);
Option WithProxyURL(std::string proxy_url);
Option WithProxyBasicAuth(std::string user_colon_password);
Option WithRefuseRedirect();

// True when the text, trimmed of surrounding blanks, has a "://" and the
// part before the first "://" is "socks5" or "socks5h" in any case.
bool IsSOCKSProxy(std::string_view proxy_url);

}  // namespace quorvand::core::httpx
