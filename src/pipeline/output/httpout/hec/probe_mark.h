// How a probe record carries its serial through the delivery engine.
//
// The engine hands records back to the interpretation unchanged, so the
// serial travels inside the record's acknowledgement callback: markProbe
// wraps the callback in one that runs it unchanged and also holds the
// serial, and serialOf reads it back. Only probe records (one per rejected
// index and window) that have a callback are marked; every other record
// reads as serial 0.
#pragma once

#include "pipeline/output/httpout/hec/rejected_indexes.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline::output::httpout::hec {

// Gives `r` the serial `serial` (not 0) when it has a callback, which runs
// as before; a record without callback is left as it is.
void markProbe(httpout::Record& r, RecordSerial serial);
// The serial markProbe gave the record, or 0.
RecordSerial serialOf(const httpout::Record& r) noexcept;

}  // namespace quorvand::pipeline::output::httpout::hec
