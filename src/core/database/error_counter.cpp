/*
 * Counts failed sqlite3_step calls in one labelled counter family, turning each result code into
 * its reason through errorReason before the increment.
 */
#include "core/database/driver.h"
#include "core/metrics/vec.h"

namespace quorvand::core::database::driver {
namespace {

// Built on the first call; a function-local static is initialised once even when threads race.
const metrics::CounterVec& errorsFamily() {
  static const metrics::CounterVec family = metrics::ForName("core_database_sqlite").NewCounterVec(
      "errors",
      "SQLite operations that returned a non-success result code from sqlite3_step, classified by primary "
      "result code (busy / locked / constraint / interrupt / readonly / other).",
      {"reason"});
  return family;
}

}  // namespace

void recordError(int rv) { errorsFamily().WithLabels({errorReason(rv)})->Increment(); }

}  // namespace quorvand::core::database::driver
