// Test support for end-to-end runs of the real daemon: a free loopback
// port for its HTTP server, reads of /metrics/prometheus, and a bounded
// wait for a series to reach a value while the daemon runs.
//
//   int port = testsupport::FreePort();
//   ... httpServerBinding = 127.0.0.1:<port>, httpServerEndpoints.metrics = true
//   testsupport::Process p({Binary(), "monitor", "--conf", dir});
//   std::string why;
//   ASSERT_TRUE(testsupport::WaitSeries(p, port, "pipeline_events{source=\"app\"}", 3, 60s, &why)) << why;
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/process.h"

namespace quorvand::testsupport {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to a free port of
// 127.0.0.1, whose number goes to *port; -1 on failure. The caller closes it.
int BindLoopback(int type, int* port);
// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int FreePort();
int FreeUDPPort();

// Runs `cmd` with /bin/sh; its standard output without trailing newlines.
std::string Shell(const std::string& cmd);

// The body of GET /metrics/prometheus on 127.0.0.1:port; empty when the
// daemon does not answer.
std::string ScrapeMetrics(int port);

// The value of `series` (its name and, when labelled, its "{...}" exactly
// as the exposition writes it) in a Prometheus text body; -1 when absent.
double SeriesValue(const std::string& body, const std::string& series);

// Waits, scraping every 20 ms, until `series` reads `want`. False when the
// daemon ended or `bound` passed first; `why` then says which, with the
// daemon's output.
bool WaitSeries(Process& p, int port, const std::string& series, double want, std::chrono::milliseconds bound,
                std::string* why);

}  // namespace quorvand::testsupport
