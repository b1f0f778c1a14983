/*
 * Lists finished diagnostics archives by file name and polls a daemon's readiness endpoint through
 * curl until it answers, ends or runs out of time.
 */
#include "tests/e2e_diag/diag_testutil.h"

#include <algorithm>
#include <string>

#include "tests/support/daemon/daemon.h"

namespace quorvand::e2e {

std::vector<std::filesystem::path> Archives(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with("diag-") && name.ends_with(".tar.gz")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool WaitReady(testsupport::Process& p, int port) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (testsupport::Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                           std::to_string(port) + "/readyz") == "200")
      return true;
    // This wait is also the pause between polls: 10 ms while the daemon lives, and an early return
    // once it has ended.
    if (p.Wait(10ms)) return false;  // the daemon ended
  }
  return false;
}

}  // namespace quorvand::e2e
