// es_bulk_server: runs the loopback bulk API server as a process of its
// own, for benchmark scripts that post to it from another process.
//
//   es_bulk_server [--port N] [--count]
//
// Prints "listening on <url>" once it accepts connections, then serves
// until SIGINT or SIGTERM and prints one line of totals:
// "requests=N documents=N wire_bytes=N". With --count bulk requests are
// only counted and answered (nothing parsed or kept).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/es_bulk_server/es_bulk_server.h"

int main(int argc, char** argv) {
  quorvand::testsupport::EsBulkServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (a == "--count") {
      options.count_only = true;
    } else {
      std::fprintf(stderr, "usage: es_bulk_server [--port N] [--count]\n");
      return 2;
    }
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  quorvand::testsupport::EsBulkServer es(options);
  std::printf("listening on %s\n", es.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stops, &sig);
  auto t = es.Totals();
  std::printf("requests=%lld documents=%lld wire_bytes=%lld\n", static_cast<long long>(t.requests),
              static_cast<long long>(t.documents), static_cast<long long>(t.wire_bytes));
  std::fflush(stdout);
  return 0;
}
