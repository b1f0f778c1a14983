#include "pipeline/output/httpout/hec/probe_mark.h"

#include <utility>

namespace quorvand::pipeline::output::httpout::hec {

namespace {

struct probeAck {
  httpout::AckFn inner;
  RecordSerial serial = 0;
  void operator()() const {
    if (inner) inner();
  }
};

}  // namespace

void markProbe(httpout::Record& r, RecordSerial serial) {
  // A record without callback stays without one: the engine lets the last
  // callback of an acknowledgement identity stand for all its records, and
  // a stand-in would silence the real one. Such a probe goes unrecognised
  // and expires after its window (RejectedIndexes::probing).
  if (!r.Meta.Ack) return;
  if (auto* marked = r.Meta.Ack.target<probeAck>()) {
    marked->serial = serial;
    return;
  }
  r.Meta.Ack = probeAck{std::move(r.Meta.Ack), serial};
}

RecordSerial serialOf(const httpout::Record& r) noexcept {
  const auto* marked = r.Meta.Ack.target<probeAck>();
  return marked == nullptr ? 0 : marked->serial;
}

}  // namespace quorvand::pipeline::output::httpout::hec
