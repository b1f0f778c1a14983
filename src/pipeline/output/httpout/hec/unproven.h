// UnprovenAnswers: the 200 answers of a collector that prove nothing.
//
// The HTTP Event Collector answers a post with a small JSON object. A 200
// whose body is something else (the HTML maintenance page of a proxy or a
// load balancer) or longer than such an answer is (the answer is read only
// up to the output's bound, and the rest not at all) is still taken as
// accepted, since peers that speak HEC answer oddly, but nothing shows the
// events were indexed. Each such answer is counted in
// "splunk_unproven_ok_response_counter" and told at WARN at most once a
// minute per output, with its status, content type and first 200 bytes.
//
//   auto unproven = std::make_shared<hec::UnprovenAnswers>();   // one per output
//   if (accepted && hec::UnprovenAnswers::ProvesNothing(r)) unproven->Observe(r, log);
//
// Safe to share between the output's threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"
#include "core/log/logger.h"
#include "pipeline/once_per.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::hec {

class UnprovenAnswers {
 public:
  static constexpr core::Duration kWarnEvery = std::chrono::minutes(1);

  // `clock` (which must outlive the gate) spaces the warnings.
  explicit UnprovenAnswers(core::Clock& clock = core::RealClock()) : gate_(clock) {}

  // True for a 200 whose body is not blank and does not decode as the
  // collector's answer, or was longer than what was read of it. An empty
  // body is the answer of a collector that says nothing, not an odd one.
  static bool ProvesNothing(const httpout::Response& r);

  // Counts r, an accepted answer that proves nothing, and warns on log
  // unless a warning went out within the last minute.
  void Observe(const httpout::Response& r, const core::log::Logger& log);

 private:
  pipeline::OncePer gate_;
  // Answers not warned about since the last warning.
  std::atomic<int64_t> quiet_{0};
};

}  // namespace quorvand::pipeline::output::httpout::hec
