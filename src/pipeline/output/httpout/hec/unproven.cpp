/*
 * Tells apart 200 answers that do not show the events were taken in, counts them and warns about
 * them at a limited rate. Observe expects the caller to have asked ProvesNothing first, and does
 * not check again.
 */
#include "pipeline/output/httpout/hec/unproven.h"

#include "core/httpx/header.h"
#include "core/text/text.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/httpout/hec/response_body.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

lazyCounter& unprovenCounter() {
  static lazyCounter c{"splunk_unproven_ok_response_counter",
                       "Posts taken as accepted on a 200 answer whose body proves nothing: not the HTTP Event "
                       "Collector's JSON answer (a proxy's HTML maintenance page, say) or longer than its answers "
                       "are."};
  return c;
}

}  // namespace

bool UnprovenAnswers::ProvesNothing(const httpout::Response& r) {
  if (r.StatusCode != 200 || r.TransportErr) return false;
  // Comes before parsing, since a cut body may still start with a complete JSON object.
  if (r.BodyTruncated) return true;
  if (core::httpx::TrimSpace(r.Body).empty()) return false;
  return !parseBody(r.Body).ok;
}

void UnprovenAnswers::Observe(const httpout::Response& r, const core::log::Logger& log) {
  unprovenCounter().get()->Increment();
  // Holds the number of unwarned answers before this one.
  const int64_t quiet = quiet_.fetch_add(1, std::memory_order_relaxed);
  // The level is checked first, so that a disabled warning does not use up the gate's minute.
  if (!log.WarnEnabled() || !gate_.Allow(kWarnEvery)) return;
  // Takes off this answer and those the message reports: with quiet at 3 it subtracts 4.
  // Subtracting rather than storing 0 keeps what other threads added meanwhile.
  quiet_.fetch_sub(quiet + 1, std::memory_order_relaxed);
  std::string since;
  if (quiet > 0) since = fmt::format(" ({} more such answers since the last warning)", quiet);
  log.Warn().Printf(
      "Ok response that proves nothing (status={}, contentType={}{}{}): accepted, as peers that speak HEC may answer "
      "oddly, but a proxy or a maintenance page in the way may have taken the events without indexing them{}",
      r.StatusCode, core::text::Quote(r.ContentType), httpout::BodySnippet(r), r.BodyTruncated ? ", longer than a HEC answer" : "",
      since);
}

}  // namespace quorvand::pipeline::output::httpout::hec
