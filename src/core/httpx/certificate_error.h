// The identity of a request of the client (client.h) that failed because
// the peer's certificate did not verify (expired, a wrong name, an unknown
// issuer), for callers whose hint for other failures would point the wrong
// way:
//
//   if (core::Is(err, httpx::ErrCertificateVerification)) ...
#pragma once

#include "core/error.h"

namespace quorvand::core::httpx {

// Tested with Is; the error's message stays the failure's own.
extern const Error ErrCertificateVerification;

}  // namespace quorvand::core::httpx
