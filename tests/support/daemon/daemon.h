// Test support for end-to-end runs of the real daemon: its configuration
// in a temporary folder, a free loopback port for its HTTP server, reads
// of /metrics/prometheus, bounded waits while it runs, and its stop.
//
//   testsupport::DaemonConfig d;   // a temp folder and a free port
//   d.Write("[input.disk_stats]\nstatsInterval = 1s\n");
//   testsupport::Process p(d.Monitor());
//   std::string why;
//   ASSERT_TRUE(testsupport::WaitSeries(p, d.Port(), "pipeline_events{source=\"app\"}", 3, 60s, &why)) << why;
//   ASSERT_TRUE(testsupport::WaitFor(p, [&] { return hec.EventCount() > 0; }, 60s, &why)) << why;
//   ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;   // SIGTERM, exit 0
//
// Everything here is for one test thread; the waits poll every 20 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// The first column of the first row that `query` gives over the SQLite
// database at `db`, as text (what the sqlite3 program would print for
// it); empty without a row or when the database cannot be read. The
// connection is read-only, so a look never creates the file, and it
// waits up to a second for a writer's lock rather than reading nothing.
// Tests poll with it every 20 ms: starting `sqlite3` through a shell for
// each look was a sixth of the Splunk kill test's CPU.
std::string SQLiteText(const std::filesystem::path& db, const std::string& query);

// The read position a daemon with its data in `data` saved for `file`
// and `output` in its acknowledgement table; -1 without a row, -2 when the
// file is not there.
int64_t AckedPos(const std::filesystem::path& data, const std::filesystem::path& file, const std::string& output);

// GET `path` from 127.0.0.1:port over HTTP/1.1: the status code as curl's
// %{http_code} writes it ("000" when nothing answers) and the body, chunks
// joined. Tests poll with it: curl through a shell at each look cost more
// CPU than the daemon they watched.
struct HTTPResponse {
  std::string code;
  std::string body;
};
HTTPResponse HTTPGet(int port, const std::string& path);

// The body of GET /metrics/prometheus on 127.0.0.1:port; empty when the
// daemon does not answer it with 200.
std::string ScrapeMetrics(int port);

// The value of `series` (its name and, when labelled, its "{...}" exactly
// as the exposition writes it) in a Prometheus text body; -1 when absent.
double SeriesValue(const std::string& body, const std::string& series);

// Waits, scraping every 20 ms, until `series` reads `want`. False when the
// daemon ended or `bound` passed first; `why` then says which, with the
// daemon's output.
bool WaitSeries(Process& p, int port, const std::string& series, double want, std::chrono::milliseconds bound,
                std::string* why);
// The same until `series` reads at least `want` (counters that keep
// growing while the test looks).
bool WaitSeriesAtLeast(Process& p, int port, const std::string& series, double want, std::chrono::milliseconds bound,
                       std::string* why);

// Waits, every 20 ms, until `pred` holds. False when the daemon ended or
// `bound` passed first; `why` then says which, with the daemon's output.
bool WaitFor(Process& p, const std::function<bool()>& pred, std::chrono::milliseconds bound, std::string* why);

// The exit status of a daemon whose stop was cut short (its deadline came
// before everything was drained, or a second signal), as README names it.
inline constexpr int kStopCutShortStatus = 75;

// Sends SIGTERM and waits (60 s at most) for the daemon's end. True when it
// exited with status `want` (0: an orderly stop; kStopCutShortStatus: a
// stop cut short); otherwise `why` holds its status and output.
bool Terminate(Process& p, std::string* why, int want = 0);

// The [general] keys a test daemon varies; the rest is fixed by
// DaemonConfig::Write.
struct GeneralKeys {
  std::string logLevel = "debug";
  std::string defaultOutput = "devnull";
  // More [general] lines, each ending in a line feed.
  std::string extra = {};
};

// A daemon's configuration folder: <temp>/conf/quorvand.conf, its data in
// <temp>/data, its HTTP server (with the metrics endpoint) on a loopback
// port that was free when the object was made. The folder goes with the
// object.
class DaemonConfig {
 public:
  DaemonConfig();
  int Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path DataPath() const { return dir_.path() / "data"; }
  // Writes (or rewrites) the configuration: [general] with environment
  // linux and the given keys, then `sections` as written.
  void Write(const std::string& sections, const GeneralKeys& general = {}) const;
  // The command line of `quorvand monitor` over this configuration.
  std::vector<std::string> Monitor() const;

 private:
  TempDir dir_;
  int port_;
};

// An [output.splunk] section that posts to the collector at `url`
// ("http://127.0.0.1:<port>") with `token`, flushing every 200 ms; `extra`
// lines are appended to it.
std::string SplunkOutputSection(const std::string& url, const std::string& token, const std::string& extra = "");

}  // namespace quorvand::testsupport
