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

// `names` gauge families ("grid_metric_12"), each with the same `sets` label
// sets of two labels ({pod="pod-345",namespace="ns-5"}) and its HELP and
// TYPE lines: about 48 bytes a series, so 1,000 names by 1,000 label sets
// make about 48 MB. Every label set recurs under every name.
std::string GridPayload(size_t names, size_t sets);

// `names` distinct names without labels, HELP or TYPE lines, one sample
// each ("m1a2b 1"): about 10 bytes a name, so 6,000,000 names make about
// 59 MB, under the scrape's 64 MiB cap. Nothing in the body ends a family,
// so a reader that waits for the end of one holds every sample.
std::string UnlabelledNamesPayload(size_t names);

}  // namespace quorvand::bench::prometheus
