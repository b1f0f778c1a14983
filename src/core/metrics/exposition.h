// The metrics payloads: the Prometheus text exposition format and a JSON
// array with one object per registered series.
//
// Both writers take their own snapshot of the registry at every call, may
// run concurrently with each other and with metric updates, and read each
// series on its own (values of different series are not taken at one
// instant). WritePrometheus streams through a 4 KiB buffer; WriteJSON builds
// the whole array in memory and writes it once.
#pragma once

#include <ostream>

#include "core/error.h"
#include "core/metrics/metrics.h"

namespace quorvand::core::metrics {

// Writes the Prometheus text of the process registry: families sorted by
// name and type, each with its "# HELP" (when the help is not empty) and
// "# TYPE" lines, families separated by one empty line, histograms and
// timers as "_bucket" (with "le"), "_sum" and "_count" series. Returns the
// first write error of the stream.
Result<void> WritePrometheus(std::ostream& out);
Result<void> WritePrometheus(Registry& registry, std::ostream& out);

// Writes the JSON array of the process registry in registration order, each
// item {"Type","Name","Help","Value"} (Help left out when empty), indented by
// two blanks per level when `indent` is set. Series whose reading JSON cannot
// hold (NaN or infinite values) are left out and reported at debug level.
// Returns the error of the single write.
Result<void> WriteJSON(std::ostream& out, bool indent);
Result<void> WriteJSON(Registry& registry, std::ostream& out, bool indent);

}  // namespace quorvand::core::metrics
