// Fuzz target for the resolver choice's readers of /etc/resolv.conf and
// /etc/nsswitch.conf (host files the choice must survive whatever they
// hold).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/netdns_fuzz/) by the test run.
//
// Feeds the input as both files and asks for several names. Checks: the
// choice always names one of the two resolvers with a reason, and the
// built-in one only when nothing in the files asked for the C library.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/netdns/netdns.h"

using namespace quorvand::internal::netdns;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string memFile(const uint8_t* data, size_t size, int& fd) {
  fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd >= 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    fd = -1;
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = -1;
  std::string path = memFile(data, size, fd);
  if (fd < 0) return 0;
  Inputs in;
  in.Build = {.SystemResolverAvailable = true, .ForcesSystemResolver = false};
  in.Getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  in.Hostname = []() -> quorvand::core::Result<std::string> { return std::string("fuzzhost"); };
  in.MDNSAllow = "/nonexistent/mdns.allow";
  for (int as = 0; as < 2; ++as) {
    in.ResolvConf = as == 0 ? path : "/nonexistent/resolv.conf";
    in.NSSwitch = as == 1 ? path : "/nonexistent/nsswitch.conf";
    for (const char* host : {"", "example.com", "localhost.", "printer.local", "fuzzhost"}) {
      Choice c = Resolver(in).ResolverFor(host);
      check(c.Name == kBuiltin || c.Name == kLibc);
      check(!c.Reason.empty());
      if (c.Name == kBuiltin) check(c.Reason.starts_with("nothing in the environment"));
    }
  }
  ::close(fd);
  return 0;
}
