// hec_collector: runs the loopback HTTP Event Collector as a process of its
// own, for benchmark scripts that post to it from another process.
//
//   hec_collector [--port N] [--token T] [--count] [--tls CERT KEY]
//                 [--ack [--ack-delay-ms MIN[:MAX]]] [--max-body BYTES]
//
// --max-body answers 413 to bodies above BYTES as sent.
//
// Prints "listening on <url>" once it accepts connections, then serves
// until SIGINT or SIGTERM (or until standard input closes, with --stdin),
// and prints one line of totals: "requests=N events=N wire_bytes=N".
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/hec_collector/hec_collector.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hec_collector [--port N] [--token T] [--count] [--tls CERT KEY] [--ack [--ack-delay-ms MIN[:MAX]]] "
               "[--max-body BYTES] [--stdin]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvand::testsupport::HECCollectorOptions options;
  bool untilStdinCloses = false;
  long ackMin = 0, ackMax = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (a == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (a == "--count") {
      options.count_only = true;
    } else if (a == "--tls" && i + 2 < argc) {
      options.tls = true;
      options.cert_path = argv[++i];
      options.key_path = argv[++i];
    } else if (a == "--ack") {
      options.ack = true;
    } else if (a == "--ack-delay-ms" && i + 1 < argc) {
      char* end = nullptr;
      ackMin = std::strtol(argv[++i], &end, 10);
      if (end != nullptr && *end == ':') ackMax = std::strtol(end + 1, nullptr, 10);
    } else if (a == "--max-body" && i + 1 < argc) {
      options.max_body_bytes = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--stdin") {
      untilStdinCloses = true;
    } else {
      return usage();
    }
  }
  // Bodies of a few hundred KiB to several MiB come one after another:
  // served from the heap rather than mapped and unmapped for each request,
  // so that reading one is not a page fault per 4 KiB of fresh memory.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  quorvand::testsupport::HECCollector hec(options);
  hec.SetAckDelay(std::chrono::milliseconds(ackMin), std::chrono::milliseconds(ackMax));
  std::printf("listening on %s\n", hec.URL().c_str());
  std::fflush(stdout);
  if (untilStdinCloses) {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  } else {
    int sig = 0;
    sigwait(&stops, &sig);
  }
  std::printf("requests=%d events=%lld wire_bytes=%lld\n", hec.RequestCount(),
              static_cast<long long>(hec.EventCount()), static_cast<long long>(hec.WireBytes()));
  std::fflush(stdout);
  return 0;
}
