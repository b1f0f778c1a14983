// How Prometheus URLs and their errors reach logs, metric labels, sources
// and error texts: without user information, query or fragment, and with
// the host withheld when an "@" after the authority shows that a password
// may have been read as the host.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/httpx/url.h"

namespace quorvand::pipeline::input::prometheus {

// The cause that replaces a request error's own when the host is withheld.
extern const core::Error errReasonWithheld;
// "an endpoint must start with http:// or https://".
extern const core::Error errNotHTTPEndpoint;

// The URL text without userinfo, query and fragment; "<host withheld>" in
// place of the host (or of everything, without "//") when an "@" follows
// the authority.
std::string WithoutCredentials(std::string_view text);

// A URL error with its URL passed through WithoutCredentials; a request
// error (not "parse") whose host is withheld gets errReasonWithheld as its
// cause. Other errors are returned as they are.
core::Error errorWithoutCredentials(const core::Error& err);

// The parsed endpoint; a failure names the URL only through
// WithoutCredentials.
core::Result<core::httpx::URL> parseEndpoint(std::string_view text);

}  // namespace quorvand::pipeline::input::prometheus
