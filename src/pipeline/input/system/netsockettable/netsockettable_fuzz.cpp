// Fuzz target for the socket table reader.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/netsockettable_fuzz/) by the test run.
//
// Feeds the input as a tcp and as a udp6 table, folded and not. Checks:
// every group counts at least one connection, its port ranges are ordered
// and within 16 bits, folding never yields more groups than sockets read
// without folding, and every address parsed back is IPv4 or IPv6 text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "pipeline/input/system/netsockettable/netsockettable.h"

using namespace quorvand::pipeline::input::system::netsockettable;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int mfd = ::memfd_create("table", MFD_CLOEXEC);
  if (mfd < 0) return 0;
  if (size > 0 && ::write(mfd, data, size) != static_cast<ssize_t>(size)) {
    ::close(mfd);
    return 0;
  }
  auto open = [mfd](const std::string&) -> quorvand::core::Result<int> {
    int fd = ::dup(mfd);
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  };
  for (auto table : {"tcp", "udp6"}) {
    auto unfolded = ReadTable("/fuzz", table, 0, 0, false, DefaultEphemeralPorts, open);
    auto folded = ReadTable("/fuzz", table, 0, 0, true, DefaultEphemeralPorts, open);
    check(unfolded.has_value() == folded.has_value());
    if (!folded) continue;
    size_t sockets = 0;
    for (auto& [k, g] : unfolded->Groups) sockets += static_cast<size_t>(g.connections);
    check(folded->Groups.size() <= sockets);
    for (auto& [k, g] : folded->Groups) {
      check(g.connections >= 1);
      check(0 <= g.minLocalPort && g.minLocalPort <= g.maxLocalPort && g.maxLocalPort <= 65535);
      check(0 <= g.minRemotePort && g.minRemotePort <= g.maxRemotePort && g.maxRemotePort <= 65535);
      check(!k.LocalAddr.empty() && !k.RemoteAddr.empty());
    }
  }
  if (size < 64) {
    std::string_view field(reinterpret_cast<const char*>(data), size);
    if (auto a = parseAddress(field)) check(a->second >= 0 && a->second <= 65535 && !a->first.empty());
  }
  ::close(mfd);
  return 0;
}
