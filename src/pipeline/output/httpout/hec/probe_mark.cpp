#include "pipeline/output/httpout/hec/probe_mark.h"

#include <functional>
#include <utility>

namespace quorvand::pipeline::output::httpout::hec {

namespace {

struct probeAck {
  std::function<void()> inner;
  RecordSerial serial = 0;
  void operator()() const {
    if (inner) inner();
  }
};

}  // namespace

void markProbe(httpout::Record& r, RecordSerial serial) {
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
