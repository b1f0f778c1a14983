// Benchmark payloads of the Prometheus text format: a node-exporter answer
// captured once (testdata/node_exporter.prom) and a generated
// histogram-heavy exposition of any size.
#pragma once

#include <cstddef>
#include <string>

namespace quorvand::bench::prometheus {

// The captured node-exporter payload (about 60 KB).
std::string NodeExporterPayload();

// At least `bytes` of exposition: families of 50 histograms (12 buckets,
// sum and count, three labels each), a counter and a gauge family between
// them, every family with HELP and TYPE lines.
std::string HistogramPayload(size_t bytes);

// `series` gauge series in families of 1000, each of its own label set
// ("s12{id=\"12345\"} 5"), every family with HELP and TYPE lines: about 22
// bytes a series, so 2,000,000 series make about 44 MB.
std::string SeriesPayload(size_t series);

}  // namespace quorvand::bench::prometheus
