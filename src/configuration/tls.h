// TLS and compression settings of the output sections.
//
// Output sections may restrict the TLS protocol versions, cipher suites and
// key-exchange groups of their HTTPS connections and choose the gzip level
// of their request bodies. The verify functions check those texts when the
// configuration is loaded; the convert functions turn a checked text into
// the IANA registry codes the outputs hand to the TLS library. Names are
// matched without regard to case; lists are comma-separated with blanks
// allowed around the items.
//
// Only cipher suites that the linked TLS library still implements are
// accepted: a suite it has dropped (RC4 and 3DES ones under OpenSSL 3) is
// refused at load rather than silently missing from the handshake later.
//
// The name tables are built once, on first use; every function is pure and
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvand::configuration {

// "TLSv1.2" or "TLSv1.3" in any case, nothing else (no trimming). Fails with
// "invalid TLS version <text>, supported are TLSv1.2 and TLSv1.3".
core::Result<void> verifyTLSVersionConfiguration(std::string_view text);

// Every item of the list must name a known cipher suite (curve). The empty
// text is valid (the library defaults apply). The first unknown item, an
// empty one included, fails with "invalid cipher suite <item>" ("invalid
// curve preference <item>"), the item trimmed but in its written case.
core::Result<void> verifyTLSCipherSuites(std::string_view list);
core::Result<void> verifyTLSCurvePreferences(std::string_view list);

// The registry codes of the items, in written order with duplicates kept;
// unknown items are skipped (the text has been verified at load). The
// empty text gives an empty list, which means "the library defaults".
std::vector<uint16_t> ConvertTLSCipherSuites(std::string_view list);
std::vector<uint16_t> ConvertTLSCurvePreferences(std::string_view list);

// A gzip level from its configured text: "" and "default" (any case) give
// -1 (the compressor's default), "nocompression" gives 0, a decimal 1 to 9
// (optional sign, no blanks) gives that level. Returns the level and true,
// or 0 and false for anything else.
std::pair<int, bool> parseCompressionLevel(std::string_view text);

// Fails with "unexpected compression level: <text>" when parseCompressionLevel
// does not accept the text.
core::Result<void> verifyCompressionLevel(std::string_view text);

}  // namespace quorvand::configuration
