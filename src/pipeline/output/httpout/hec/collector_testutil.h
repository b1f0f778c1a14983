// Test helper of the HEC output package: posts a body to the loopback
// collector as the output's transport does, answering as the engine's
// Response.
#pragma once

#include <string_view>

#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::hec::testing {

// POST /services/collector/event on 127.0.0.1:port with the token "tok"
// and, when gzip, "Content-Encoding: gzip".
httpout::Response postToCollector(int port, std::string_view body, bool gzip);

}  // namespace quorvand::pipeline::output::httpout::hec::testing
