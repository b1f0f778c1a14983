/*
 * Turns a host name into address text on a separate thread while the caller waits for either the
 * answer or the end of its context. The two sides meet in a shared pending record: its mutex
 * guards the result and its condition variable wakes the caller. Thread handles collect in tasks_
 * until the destructor, which can therefore wait for a look-up whose caller has already gone.
 */
#include "cmd/verify/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/syserr.h"
#include "core/thread_start.h"

namespace quorvand::cmd::verify {

core::Result<std::vector<std::string>> lookupHostBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once per type; the find below drops
  // repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      reason = core::ErrnoText(errno);
    } else {
      reason = ::gai_strerror(rc);
    }
    return core::Fail("lookup " + host + ": " + reason);
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (addr == nullptr || ::inet_ntop(a->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return core::Fail("lookup " + host + ": no such host");
  return out;
}

systemResolver::~systemResolver() {
  for (auto& t : tasks_) t.join();
}

core::Result<std::vector<std::string>> systemResolver::LookupHost(const core::Context& ctx, const std::string& host) {
  struct pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<std::vector<std::string>>> result;
  };
  // Shared ownership lets the thread store a late result after LookupHost has returned.
  auto p = std::make_shared<pending>();
  auto t = core::StartThread("a host name's look-up", [p, host] {
    auto r = lookupHostBlocking(host);
    std::lock_guard lock(p->mu);
    p->result = std::move(r);
    p->cv.notify_all();
  });
  if (!t) return core::Fail(core::Error::WrapPrefix("lookup " + host + ": ", t.error()));
  tasks_.push_back(std::move(*t));
  auto wake = ctx.OnCancel([p] {
    // The context ends without holding mu, so taking it here keeps the notification from falling
    // between the wait's check and its sleep.
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->result.has_value() || ctx.Done(); });
  // An answer that is there wins over a context that has ended.
  if (p->result) return std::move(*p->result);
  return core::Fail("lookup " + host + ": i/o timeout");
}

}  // namespace quorvand::cmd::verify
