// How an HTTP client picks one endpoint when an output lists several.
//
// An output section names the mode as text ([output.splunk] urlSelection,
// [output.elasticsearch] hostSelection); ParseURLSelection turns that text
// into a URLSelection, which the configuration checks at load and the HTTP
// client applies when it sends. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::httpx {

// The endpoint-selection mode, one of the constants below.
using URLSelection = std::string;

// Every request goes to an endpoint drawn at random.
inline constexpr std::string_view kURLSelectionRandom = "random";
// Requests go to the endpoints in turn.
inline constexpr std::string_view kURLSelectionRoundRobin = "round-robin";
// A random first endpoint, then the endpoints in turn from there.
inline constexpr std::string_view kURLSelectionRandomWithRoundRobin = "random-with-round-robin";

// Reads a configured mode without regard to case; the empty text is
// "random". Any other word fails with `invalid URL selection "<text>"
// (supported: random, round-robin, random-with-round-robin)`, quoting the
// text as written.
Result<URLSelection> ParseURLSelection(std::string_view text);

}  // namespace quorvand::core::httpx
