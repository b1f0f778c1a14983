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
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/semaphore.h"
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

// The most events, and about the most message bytes, the worker takes from
// the queue for one write.
constexpr size_t kBatchEvents = 256;
constexpr size_t kBatchBytes = 256 * 1024;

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
        chStream_(kQueueCapacity + 1),
        slots_(kQueueCapacity + 1),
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
    if (!slots_.TryAcquire()) {
      // Wait for room, the end of the pipeline, or the closing signal.
      core::Context wait = core::WithCancel(ctx);
      auto reg = closeCtx_.OnCancel([&wait] { wait.Cancel(); });
      if (!slots_.Acquire(wait)) return abort(std::move(ev));
    }
    // A slot is held, so the queue has room.
    if (!chStream_.TrySend(std::move(ev))) abort(std::move(ev));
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

  // Writes buf_[from, to) whole: as one datagram over a datagram network,
  // else as a stream, with *sent advanced past what the socket took. A
  // stalled receiver is waited for in slices, so that closing can abandon
  // the write: false with `abandoned` set then.
  core::Result<void> write(size_t from, size_t to, size_t* sent, bool& abandoned) {
    size_t off = from;
    while (off < to) {
      ssize_t n = ::send(conn_.fd, buf_.data() + off, to - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        off = conn_.stream ? off + static_cast<size_t>(n) : to;  // one datagram per line
        *sent = off;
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
    std::vector<std::unique_ptr<Event>> batch;
    for (;;) {
      auto next = chStream_.Receive();
      if (!next) break;
      batch.clear();
      batch.push_back(std::move(*next));
      // Whatever else is queued goes out with it, in one write per batch on
      // a stream: a line at a time costs two system calls and a wake-up.
      size_t bytes = batch.back()->Message.view().size();
      while (batch.size() < kBatchEvents && bytes < kBatchBytes) {
        auto more = chStream_.TryReceive();
        if (!more) break;
        bytes += (*more)->Message.view().size();
        batch.push_back(std::move(*more));
      }
      if (!sendBatch(batch)) {
        // Closing ended the retries: the events not yet written and the
        // rest of the queue stay unacknowledged.
        closeConn();
        return;
      }
      slots_.Release(static_cast<int64_t>(batch.size()));
    }
    closeConn();
  }

  // Sends the batch's lines in order, acknowledging each event once the
  // socket took its whole line (blank events, which have none, in their
  // turn). A failed dial or write closes the connection and retries from
  // the first line not taken whole. False when closing ended it.
  bool sendBatch(std::vector<std::unique_ptr<Event>>& batch) {
    buf_.clear();
    ends_.clear();
    for (const auto& ev : batch) {
      if (!(ev->Metrics.empty() && blank(ev->Message.view()))) buf_ += lines_.Expand(*ev);
      ends_.push_back(buf_.size());
    }
    size_t acked = 0;  // events acknowledged so far
    auto ackTo = [&](size_t sent) {
      while (acked < batch.size() && ends_[acked] <= sent) batch[acked++]->Ack();
    };
    ackTo(0);
    for (int n = 1; acked < batch.size(); ++n) {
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
      // A line cut short by a failed write is written again whole.
      const size_t from = acked == 0 ? 0 : ends_[acked - 1];
      core::Result<void> r = core::Ok();
      bool abandoned = false;
      size_t sent = from;
      if (conn_.stream) {
        r = write(from, buf_.size(), &sent, abandoned);
        ackTo(sent);
      } else {
        for (size_t i = acked; i < batch.size() && r; ++i) {
          const size_t begin = i == 0 ? 0 : ends_[i - 1];
          if (begin != ends_[i]) r = write(begin, ends_[i], &sent, abandoned);
          if (r) ackTo(ends_[i]);
        }
      }
      if (!r) {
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
    }
    return true;
  }

  const std::string network_;
  const std::string address_;
  core::Channel<std::unique_ptr<Event>> chStream_;
  // One per event queued or in the worker's hands: kQueueCapacity queued
  // beside the one being sent, however the worker groups them for writing.
  core::Semaphore slots_;
  core::Context closeCtx_;  // cancelled by Close: the closing signal
  std::shared_mutex closeMu_;
  bool closing_ = false;  // guarded by closeMu_
  std::once_flag initOnce_;
  std::atomic<bool> closed_{false};
  dialed conn_;       // the worker's
  LineExpander lines_;        // the worker's
  std::string buf_;           // the worker's: the batch's lines
  std::vector<size_t> ends_;  // the worker's: where each event's line ends in buf_
  std::jthread worker_;
};

}  // namespace

core::Duration RetryWait(int n) { return std::min(n, 50) * 100ms; }

struct LineExpander::compiled {
  Template tmpl;
};

LineExpander::LineExpander() = default;
LineExpander::~LineExpander() = default;

const std::string& LineExpander::Expand(const Event& ev) {
  const std::string& source = ev.Annotations.Source;
  if (!tmpl_ || tmpl_->tmpl.Text() != source) tmpl_ = std::make_unique<compiled>(compiled{Template(source)});
  const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
  line_.clear();
  tmpl_->tmpl.AppendTo(line_, TemplateData{sets, &ev, ev.Message.view(), &ev.Annotations, false});
  line_.push_back('\n');
  return line_;
}

std::shared_ptr<Output> New(std::string network, std::string address, core::Clock& clock) {
  return std::make_shared<output>(std::move(network), std::move(address), clock);
}

}  // namespace quorvand::pipeline::output::syslog
