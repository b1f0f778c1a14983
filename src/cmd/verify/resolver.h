// The process's own resolver (getaddrinfo, as the HTTP clients use it)
// under a context's deadline, for the DNS block of the verify report.
//
//   systemResolver r;
//   auto addrs = r.LookupHost(core::WithTimeout(ctx, 10s), "collector.example");
//
// getaddrinfo cannot be interrupted: each look-up runs on a task of its
// own, and LookupHost returns when the answer is there or the context ends
// ("lookup <host>: i/o timeout" at its deadline). A look-up that outlived
// its context finishes on its task; the destructor joins every task. One
// caller at a time.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvand::cmd::verify {

class systemResolver {
 public:
  systemResolver() = default;
  ~systemResolver();
  systemResolver(const systemResolver&) = delete;
  systemResolver& operator=(const systemResolver&) = delete;

  // The host's addresses (IPv4 and IPv6 text, each once, in the resolver's
  // order), or "lookup <host>: <reason>".
  core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, const std::string& host);

 private:
  std::vector<std::jthread> tasks_;
};

// One blocking getaddrinfo look-up, as LookupHost reports it.
core::Result<std::vector<std::string>> lookupHostBlocking(const std::string& host);

}  // namespace quorvand::cmd::verify
