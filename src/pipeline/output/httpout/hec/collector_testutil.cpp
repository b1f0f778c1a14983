/*
 * Posts one body to the event path on the loopback address and turns the outcome into a Response:
 * TransportErr alone when no HTTP answer came, otherwise the status and body, whatever the status.
 */
#include "pipeline/output/httpout/hec/collector_testutil.h"

#include <httplib.h>

namespace quorvand::pipeline::output::httpout::hec::testing {

httpout::Response postToCollector(int port, std::string_view body, bool gzip) {
  httplib::Client c("127.0.0.1", port);
  httplib::Headers h{{"Authorization", "Splunk tok"}};
  if (gzip) h.emplace("Content-Encoding", "gzip");
  auto r = c.Post("/services/collector/event", h, std::string(body), "application/json");
  httpout::Response out;
  if (!r) {
    out.TransportErr = core::Error(httplib::to_string(r.error()));
    return out;
  }
  out.StatusCode = r->status;
  out.Body = r->body;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::hec::testing
