// The child side of the unified-log reader as a program of its own, for the
// tests that run the log feed and the reader in two processes:
//
//   macos_log_reader_child <log command> <folder>
//
// runs the real reader on standard input and output, its `log` command
// being the given program (a fake one), started with FAKE_LOG_DIR=<folder>
// in its environment, and its time index read from <folder>/timesync.
#include <cstdio>
#include <string>

#include "core/clock.h"
#include "pipeline/input/macos/log_reader.h"
#include "pipeline/input/macos/unified_log.h"

int main(int argc, char** argv) {
  namespace mi = quorvand::pipeline::input::macos;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <log command> <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  mi::logRunner runner(argv[1], {"PATH=/usr/bin:/bin", "FAKE_LOG_DIR=" + dir});
  auto r = mi::runLogReaderWith(stdin, stdout, stderr, runner, quorvand::core::RealClock(), dir + "/timesync");
  if (!r) {
    std::fprintf(stderr, "log-reader: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
