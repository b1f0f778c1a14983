// Environment-variable references (${NAME}) in configuration values.
//
//   env::Format("${HOSTNAME}-logs")                  // "node-a-logs"
//   env::FormatWith("${env}/${NODE}", {{"env", "prod"}})
//   env::FormatURL("http://${POD_IP}:9100/metrics")  // "http://[fd00::1]:9100/..."
//
// A reference names a variable exactly or in its all-lower-case form
// (${NODE} and ${node} for NODE; ${Node} is not recognised by Format). A
// reference that cannot be resolved stays in the text unchanged; there is no
// escape for a literal "${". Expansion is one pass: text inserted for a
// reference is never scanned again, so a value that itself contains
// "${SECRET}" stays as it is.
//
// None of them fails. They read the process environment at each call and are
// as thread-safe as reading the environment is (no concurrent setenv).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::core::env {

// Replaces ${NAME} and ${name} by the value of environment variable NAME.
// When several variables answer one reference, the first in the
// environment's own order wins.
std::string Format(std::string_view text);

// Like Format, but the entries of vars answer first (key as written or
// lower-cased); the environment answers the references they leave.
std::string FormatWith(std::string_view text, const std::map<std::string, std::string>& vars);

// Replaces references in a URL: the variable of exactly that name, else the
// first one whose lower-cased name equals the reference. A bare IPv6
// address that lands on the host of the URL is written in brackets.
std::string FormatURL(std::string_view text);

// The value for a FormatURL reference, if any.
std::optional<std::string> lookupVariable(std::string_view name);
// True when a reference right after prefix starts the host of a URL.
bool atHost(std::string_view prefix);
// True for an IPv6 address without brackets or zone.
bool isBareIPv6(std::string_view value);

}  // namespace quorvand::core::env
