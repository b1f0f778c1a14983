/*
 * Loads the benchmark lines on the first call and keeps them in a function-local static, so
 * reading the file is paid for once, even if several threads make that first call together.
 */
#include "bench/support/workload.h"

#include <cstdlib>
#include <fstream>

namespace quorvand::bench {
namespace {

std::vector<std::string> loadLines() {
  std::vector<std::string> lines;
  if (const char* path = std::getenv("QUORVAND_BENCH_LOG")) {
    std::ifstream in(path);
    std::string line;
    while (lines.size() < 100000 && std::getline(in, line)) lines.push_back(line);
  }
  // An unset variable, a file that cannot be opened and an empty file all end here, so the result
  // is never empty and callers may index it unchecked.
  if (lines.empty()) {
    lines = {
        "2026-12-13T10:00:00.000Z INFO request handled method=GET path=/api/v1/carts/234054/lines status=200 "
        "duration_ms=209 bytes=177392 user=eve trace_id=972a846916419f828b9d2434e465e150",
        "2026-12-13T10:00:00.001Z INFO request handled method=DELETE path=/metrics status=200 duration_ms=778 "
        "bytes=25353 user=j.doe trace_id=43b7a3a69a8dca03580d7b71d8f56413",
        "2026-12-13T10:00:00.001Z WARN slow query detected table=inventory_snapshots rows=32723 elapsed_ms=6401 "
        "query=\"SELECT id, customer_id, total, status FROM inventory_snapshots WHERE created_at > $1 AND status "
        "= $2 ORDER BY id LIMIT 50\" conn_pool=primary-2 trace_id=e2acf72f9e574f7aa0ee89aed453dd32",
        "\tat com.example.cart.CartService.checkout(CartService.java:212)",
    };
  }
  return lines;
}

}  // namespace

const std::vector<std::string>& WorkloadLines() {
  // The environment is read at this point; changing the variable later has no effect.
  static const std::vector<std::string> lines = loadLines();
  return lines;
}

}  // namespace quorvand::bench
