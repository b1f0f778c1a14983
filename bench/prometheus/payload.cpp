/*
 * Builds Prometheus text bodies in memory for the benchmarks to parse or scrape. One function
 * reads a captured file from a directory fixed at compile time; the others append formatted lines
 * to a single reserved string. The generated text depends only on the arguments, so repeated runs
 * measure identical input, and the functions share no mutable state.
 */
#include "payload.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvand::bench::prometheus {

std::string NodeExporterPayload() {
  std::ifstream in(QUORVAND_PROM_BENCH_DIR "/testdata/node_exporter.prom", std::ios::binary);
  if (!in) throw std::runtime_error("node_exporter.prom not found");
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

std::string HistogramPayload(size_t bytes) {
  static const char* const le[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"};
  std::string out;
  // The size is tested only between families, so the last one runs past `bytes`; the extra room is
  // for that overshoot.
  out.reserve(bytes + 65536);
  for (int family = 0; out.size() < bytes; ++family) {
    fmt::format_to(std::back_inserter(out), "# HELP app_request_seconds_{0} Request latency of handler group {0}.\n",
                   family);
    fmt::format_to(std::back_inserter(out), "# TYPE app_request_seconds_{} histogram\n", family);
    for (int s = 0; s < 50; ++s) {
      const std::string labels = fmt::format("handler=\"/api/v1/items/{}\",method=\"GET\",code=\"{}\"", s,
                                             200 + (s % 5));
      // Bucket counts are cumulative, so they never fall as le grows and the +Inf bucket equals
      // _count. For s = 0 the steps 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4 end at 31, giving a count
      // of 31 and a sum of 93.0.
      int cum = 0;
      // The bound must match the number of entries in le.
      for (int b = 0; b < 12; ++b) {
        cum += (s + b) % 7;
        fmt::format_to(std::back_inserter(out), "app_request_seconds_{}_bucket{{{},le=\"{}\"}} {}\n", family, labels,
                       le[b], cum);
      }
      fmt::format_to(std::back_inserter(out), "app_request_seconds_{}_sum{{{}}} {}.{}\n", family, labels, cum * 3, s);
      fmt::format_to(std::back_inserter(out), "app_request_seconds_{}_count{{{}}} {}\n", family, labels, cum);
    }
    fmt::format_to(std::back_inserter(out), "# HELP app_requests_{0}_total Requests of group {0}.\n", family);
    fmt::format_to(std::back_inserter(out), "# TYPE app_requests_{}_total counter\n", family);
    for (int s = 0; s < 20; ++s)
      fmt::format_to(std::back_inserter(out), "app_requests_{}_total{{instance=\"i-{}\"}} {}\n", family, s, 1000 + s);
    fmt::format_to(std::back_inserter(out), "# HELP app_inflight_{0} In-flight requests of group {0}.\n", family);
    fmt::format_to(std::back_inserter(out), "# TYPE app_inflight_{} gauge\n", family);
    for (int s = 0; s < 20; ++s)
      fmt::format_to(std::back_inserter(out), "app_inflight_{}{{instance=\"i-{}\"}} {}\n", family, s, s % 3);
  }
  return out;
}

std::string SeriesPayload(size_t series) {
  std::string out;
  out.reserve(series * 22 + series / 10);
  // Rounds up to whole families: 2,500 series give three, the last with 500.
  for (size_t family = 0; family * 1000 < series; ++family) {
    fmt::format_to(std::back_inserter(out), "# HELP s{0} Series group {0}.\n# TYPE s{0} gauge\n", family);
    // s runs on across families, so no id repeats: family 12 holds 12000 to 12999.
    for (size_t s = family * 1000; s < series && s < (family + 1) * 1000; ++s)
      fmt::format_to(std::back_inserter(out), "s{}{{id=\"{}\"}} {}\n", family, s, s % 10);
  }
  return out;
}

std::string GridPayload(size_t names, size_t sets) {
  std::string out;
  out.reserve(names * sets * 50 + names * 80);
  for (size_t n = 0; n < names; ++n) {
    fmt::format_to(std::back_inserter(out), "# HELP grid_metric_{0} Grid metric {0}.\n# TYPE grid_metric_{0} gauge\n", n);
    // Labels depend on s alone, which makes the sets recur under each name; only the value varies
    // with n.
    for (size_t s = 0; s < sets; ++s)
      fmt::format_to(std::back_inserter(out), "grid_metric_{}{{pod=\"pod-{}\",namespace=\"ns-{}\"}} {}\n", n, s, s % 10,
                     (n + s) % 10);
  }
  return out;
}

std::string UnlabelledNamesPayload(size_t names) {
  std::string out;
  // Four fixed bytes plus up to seven hex digits.
  out.reserve(names * 11);
  for (size_t n = 0; n < names; ++n) fmt::format_to(std::back_inserter(out), "m{:x} 1\n", n);
  return out;
}

}  // namespace quorvand::bench::prometheus
