#include "pipeline/output/syslog/syslog.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::syslog {

namespace {

using namespace std::chrono_literals;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

core::metrics::Counter* closingAborted() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "syslog_closing_aborted_events",
      "Events left unacked because a draining or forced close aborted the send to a stalled syslog endpoint; they "
      "are re-read on the next run.");
  return c;
}

// How long one wait for a writable socket lasts before the worker looks
// whether the output is closing.
constexpr int kWritePollMillis = 50;

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string errnoText(int e) { return std::strerror(e); }

struct dialed {
  int fd = -1;
  bool stream = true;
};

// Splits "host:port" or "[v6]:port".
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

core::Result<dialed> dial(const std::string& network, const std::string& address) {
  const std::string what = "dial " + network + " " + address + ": ";
  if (network == "unix" || network == "unixgram") {
    sockaddr_un sa{};
    if (address.size() >= sizeof sa.sun_path) return core::Fail(what + "socket path too long");
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    const bool stream = network == "unix";
    int fd = ::socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Fail(what + errnoText(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      return core::Fail(what + "connect: " + errnoText(e));
    }
    return dialed{fd, stream};
  }
  int family = AF_UNSPEC;
  bool stream = true;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    stream = false;
    family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  } else {
    return core::Fail("dial " + network + " " + address + ": unknown network " + network);
  }
  std::string host, port;
  if (!splitHostPort(address, host, port)) return core::Fail(what + "missing port in address");
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return core::Fail(what + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return dialed{fd, stream};
    }
    last = "connect: " + errnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return core::Fail(what + last);
}

class output final : public Output, public Closer {
 public:
  output(std::string network, std::string address, core::Clock& clock)
      : network_(std::move(network)),
        address_(std::move(address)),
        chStream_(kQueueCapacity),
        closeCtx_(core::WithCancel(core::WithClock(core::Background(), clock))) {
    closingAborted();
  }
  ~output() override { (void)Close(); }

  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override {
    std::call_once(initOnce_, [this] { worker_ = std::jthread([this] { work(); }); });
    return core::Ok();
  }
  std::string Name() const override { return "syslog"; }

  void Publish(const Context& ctx, std::unique_ptr<Event> ev) override {
    std::shared_lock lock(closeMu_);
    if (closing_ || closeCtx_.Done()) return abort(std::move(ev));
    if (chStream_.TrySend(std::move(ev))) return;
    // Wait for room, the end of the pipeline, or the closing signal.
    core::Context wait = core::WithCancel(ctx);
    auto reg = closeCtx_.OnCancel([&wait] { wait.Cancel(); });
    if (!chStream_.Send(wait, std::move(ev))) abort(std::move(ev));
  }

  core::Result<void> Close() override {
    if (closed_.exchange(true)) return core::Ok();
    logger().Debug().Printf("closing channels");
    closeCtx_.Cancel();
    {
      std::unique_lock lock(closeMu_);
      closing_ = true;
      chStream_.Close();
    }
    logger().Debug().Printf("waiting for worker to close");
    if (worker_.joinable()) worker_.join();
    // Never initialized: what was queued is given back.
    while (auto ev = chStream_.TryReceive()) (*ev)->Refuse();
    logger().Debug().Printf("all closed");
    return core::Ok();
  }

 private:
  void abort(std::unique_ptr<Event> ev) {
    closingAborted()->Increment();
    if (ev) ev->Refuse();
  }

  void closeConn() {
    if (conn_.fd < 0) return;
    if (::close(conn_.fd) != 0) logger().Warn().Printf("failed to close the connection. {}", errnoText(errno));
    conn_.fd = -1;
  }

  // True when the receiver closed a stream connection: it is readable and
  // reading finds its end (or an error).
  bool peerClosed() const {
    pollfd p{conn_.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    ssize_t n = ::recv(conn_.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Writes line_ whole. A stalled receiver is waited for in slices, so that
  // closing can abandon the write: false with `abandoned` set then.
  core::Result<void> writeLine(bool& abandoned) {
    size_t off = 0;
    while (off < line_.size()) {
      ssize_t n = ::send(conn_.fd, line_.data() + off, line_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        if (!conn_.stream) return core::Ok();  // one datagram per line
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail("write: " + errnoText(errno));
      pollfd p{conn_.fd, POLLOUT, 0};
      ::poll(&p, 1, kWritePollMillis);
      if (p.revents == 0 && closeCtx_.Done()) {
        abandoned = true;
        return core::Fail("abandoned while closing");
      }
    }
    return core::Ok();
  }

  void work() {
    for (;;) {
      auto next = chStream_.Receive();
      if (!next) break;
      std::unique_ptr<Event> ev = std::move(*next);
      if (ev->Metrics.empty() && blank(ev->Message.view())) {
        ev->Ack();
        continue;
      }
      if (!send(*ev)) {
        // Closing ended the retries: this event and the rest of the queue
        // stay unacknowledged.
        closeConn();
        return;
      }
      ev->Ack();
    }
    closeConn();
  }

  // Sends one event until it is written; false when closing ended it.
  bool send(const Event& ev) {
    for (int n = 1;; ++n) {
      if (n > 1) {
        closeConn();
        if (!closeCtx_.WaitFor(RetryWait(n))) return false;
      }
      if (conn_.fd >= 0 && conn_.stream && peerClosed()) closeConn();
      if (conn_.fd < 0) {
        auto c = dial(network_, address_);
        if (!c) {
          logger().Warn().Printf("cannot open connection. {}", c.error().Message());
          continue;
        }
        conn_ = *c;
      }
      const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
      line_ = TemplateString(ev.Annotations.Source, sets, &ev, ev.Message.view(), ev.Annotations, false);
      line_.push_back('\n');
      bool abandoned = false;
      if (auto r = writeLine(abandoned); !r) {
        if (abandoned) {
          // Unblock nothing else: the connection is ours; shut it so the
          // receiver sees the end.
          ::shutdown(conn_.fd, SHUT_RDWR);
          return false;
        }
        logger().Warn().Printf("failed to write. {}", r.error().Message());
        continue;
      }
      if (n > 1) logger().Info().Printf("posted after {} retries", n - 1);
      return true;
    }
  }

  const std::string network_;
  const std::string address_;
  core::Channel<std::unique_ptr<Event>> chStream_;
  core::Context closeCtx_;  // cancelled by Close: the closing signal
  std::shared_mutex closeMu_;
  bool closing_ = false;  // guarded by closeMu_
  std::once_flag initOnce_;
  std::atomic<bool> closed_{false};
  dialed conn_;       // the worker's
  std::string line_;  // the worker's, reused
  std::jthread worker_;
};

}  // namespace

core::Duration RetryWait(int n) { return std::min(n, 50) * 100ms; }

std::shared_ptr<Output> New(std::string network, std::string address, core::Clock& clock) {
  return std::make_shared<output>(std::move(network), std::move(address), clock);
}

}  // namespace quorvand::pipeline::output::syslog
