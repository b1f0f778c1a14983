// TLS set-up of the client's connections (internal to core/httpx).
//
// BuildTLS checks and loads a TLSConfiguration once, when a client is
// built: roots, client certificate, suites and groups converted from their
// IANA codes to the TLS library's names. ApplyTLS then configures each new
// connection's TLS context from it. A TLSSetup is immutable and shared by
// the connections of one client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/httpx/options.h"

namespace quorvand::core::httpx {

struct TLSSetup;

// What one connection's handshake left behind for error reports.
struct HandshakeNotes {
  // Subject, issuer and expiry of the first certificate presented, kept
  // when its verification failed.
  bool cert_failed = false;
  std::string subject;
  std::string issuer;
  std::string not_after;  // RFC 3339
  // The error of a VerifyConnection check that failed.
  std::optional<Error> verify_error;
};

Result<std::shared_ptr<const TLSSetup>> BuildTLS(const TLSConfiguration& cfg);
// Configures ssl_ctx (an SSL_CTX*) from setup; notes receive what the
// handshake's checks find. Returns false when the context cannot be set up.
bool ApplyTLS(const TLSSetup& setup, void* ssl_ctx, HandshakeNotes* notes);
bool TLSInsecure(const TLSSetup& setup);
// Attaches notes to a TLS context (SSL_CTX*) so the handshake checks can
// fill them; the context keeps them alive.
void AttachNotes(void* ssl_ctx, std::shared_ptr<HandshakeNotes> notes);

// The OpenSSL names of IANA cipher-suite codes, TLS 1.3 suites and older
// ones apart; unknown codes are left out.
struct SuiteNames {
  std::vector<std::string> tls13;
  std::vector<std::string> tls12;
};
SuiteNames ConvertCipherSuites(const std::vector<uint16_t>& codes);
// The OpenSSL names of IANA named-group codes; a code the library does not
// know is left out with a debug line.
std::vector<std::string> ConvertGroups(const std::vector<uint16_t>& codes);

}  // namespace quorvand::core::httpx
