// What the end-to-end diagnostics tests share: the finished archives of a
// data path and the wait for a started daemon's readiness.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::e2e {

// The complete archives ("diag-*.tar.gz") in dir, in name order.
std::vector<std::filesystem::path> Archives(const std::filesystem::path& dir);

// Waits until the daemon's /readyz on 127.0.0.1:port answers 200; false
// when the daemon ended first or a minute passed.
bool WaitReady(testsupport::Process& p, int port);

}  // namespace quorvand::e2e
