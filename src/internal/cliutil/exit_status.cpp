/*
 * One process-wide atomic holds the status, so setter and getter need no lock.
 */
#include "internal/cliutil/exit_status.h"

#include <atomic>

namespace quorvand::internal::cliutil {
namespace {
std::atomic<int> status{0};
}  // namespace

void SetExitStatus(int s) { status.store(s); }

int ExitStatus() { return status.load(); }

}  // namespace quorvand::internal::cliutil
