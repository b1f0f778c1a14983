#include "pipeline/output/syslog/syslog.h"

#include <netdb.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/semaphore.h"
#include "core/thread_start.h"
#include "pipeline/publish_group.h"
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

// How long one wait for the peer's acknowledgement lasts while nothing
// else is queued.
constexpr int kAckPollMillis = 5;

// Acknowledged bytes kept at the front of the line buffer before it is
// compacted.
constexpr size_t kCompactBytes = 1 << 20;

// How long one dial may wait for the receiver to answer.
constexpr auto kDialTimeout = std::chrono::seconds(10);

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
  bool tcp = false;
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

// Connects fd to sa without blocking the caller past `stop` or the dial's
// deadline: a receiver that answers no SYN (a full accept queue, a dropped
// route) would otherwise hold the worker, and so Close, for the kernel's
// whole SYN retry time. `abandoned` is set when `stop` ended the wait.
core::Result<void> connectWithin(int fd, const sockaddr* sa, socklen_t len, const core::Context& stop,
                                 bool& abandoned) {
  if (::connect(fd, sa, len) == 0) return core::Ok();
  if (errno != EINPROGRESS && errno != EINTR) return core::Fail("connect: " + errnoText(errno));
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, kWritePollMillis);
    if (r < 0 && errno != EINTR) return core::Fail("connect: " + errnoText(errno));
    if (r > 0) break;
    if (stop.Done()) {
      abandoned = true;
      return core::Fail("connect: abandoned while closing");
    }
    if (std::chrono::steady_clock::now() >= deadline) return core::Fail("connect: i/o timeout");
  }
  int err = 0;
  socklen_t el = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
  if (err != 0) return core::Fail("connect: " + errnoText(err));
  return core::Ok();
}

core::Result<dialed> dial(const std::string& network, const std::string& address, const core::Context& stop,
                          bool& abandoned) {
  const std::string what = "dial " + network + " " + address + ": ";
  if (network == "unix" || network == "unixgram") {
    sockaddr_un sa{};
    if (address.size() >= sizeof sa.sun_path) return core::Fail(what + "socket path too long");
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    const bool stream = network == "unix";
    int fd = ::socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return core::Fail(what + errnoText(errno));
    // A unix listener with a full backlog answers EAGAIN at once: a failed
    // attempt, retried after the usual wait.
    if (auto r = connectWithin(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, stop, abandoned); !r) {
      ::close(fd);
      return core::Fail(what + r.error().Message());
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
  for (addrinfo* ai = res; ai != nullptr && !abandoned; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    auto r = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, stop, abandoned);
    if (r) {
      ::freeaddrinfo(res);
      return dialed{fd, stream, stream};
    }
    last = r.error().Message();
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return core::Fail(what + last);
}

class output final : public Output, public Closer, public std::enable_shared_from_this<output> {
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
    // Tried again at the next Initialize when the system gave no thread.
    std::lock_guard lock(initMu_);
    if (worker_.joinable()) return core::Ok();
    auto t = core::StartThread("the syslog output", [this] { work(); });
    if (!t) return std::unexpected(t.error());
    worker_ = std::move(*t);
    return core::Ok();
  }
  std::string Name() const override { return "syslog"; }

  void Publish(const Context& ctx, std::unique_ptr<Event> ev) override {
    std::shared_lock lock(closeMu_);
    if (closing_ || closeCtx_.Done()) return abort(std::move(ev));
    if (PublishMayPark()) [[unlikely]] {
      // A task that must not wait keeps the event instead, and behind what
      // it kept before, so that none overtakes another.
      if (HasParked()) return park(ctx, std::move(ev), core::ClosedSignal());
      core::Signal room;
      if (!slots_.TryAcquire(room)) return park(ctx, std::move(ev), std::move(room));
    } else if (!acquireWaiting(ctx)) {
      return abort(std::move(ev));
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
    // Tasks that parked events wait for a slot: they try again now and find
    // the output closed. The extra slot is never taken: nothing queues once
    // closing.
    slots_.Release(1);
    logger().Debug().Printf("waiting for worker to close");
    if (worker_.joinable()) worker_.join();
    // Never initialized: what was queued is given back.
    while (auto ev = chStream_.TryReceive()) (*ev)->Refuse();
    logger().Debug().Printf("all closed");
    return core::Ok();
  }

 private:
  friend class parkedEvent;

  void abort(std::unique_ptr<Event> ev) {
    closingAborted()->Increment();
    if (ev) ev->Refuse();
  }

  // Waits for a slot, the end of the pipeline, or the closing signal; true
  // with a slot taken. Called under closeMu_, shared.
  bool acquireWaiting(const core::Context& ctx) {
    if (slots_.TryAcquire()) return true;
    core::Context wait = core::WithCancel(ctx);
    auto reg = closeCtx_.OnCancel([&wait] { wait.Cancel(); });
    return slots_.Acquire(wait);
  }

  void park(const core::Context& ctx, std::unique_ptr<Event> ev, core::Signal wake);

  // A parked event, once its task tries again: queued when a slot is free
  // now (true), refused once closing (true), else false with `wake` set to
  // a signal that closes when a slot is given back.
  bool tryHandOn(std::unique_ptr<Event>& ev, core::Signal& wake) {
    std::shared_lock lock(closeMu_);
    if (closing_ || closeCtx_.Done()) {
      abort(std::move(ev));
      return true;
    }
    if (!slots_.TryAcquire(wake)) return false;
    if (!chStream_.TrySend(std::move(ev))) abort(std::move(ev));
    return true;
  }

  // A parked event queued as Publish queues it, waiting for a slot; refused
  // when `ctx` ended or the output closes first.
  void handOn(const core::Context& ctx, std::unique_ptr<Event> ev) {
    std::shared_lock lock(closeMu_);
    if (closing_ || closeCtx_.Done() || !acquireWaiting(ctx)) return abort(std::move(ev));
    if (!chStream_.TrySend(std::move(ev))) abort(std::move(ev));
  }

  // An event taken from the queue and not yet acknowledged, with the offset
  // just past its line in the output's byte sequence (the lines of every
  // event taken, in order; a blank event's line is empty).
  struct held {
    std::unique_ptr<Event> ev;
    uint64_t end;
  };

  void closeConn() {
    if (conn_.fd < 0) return;
    if (::close(conn_.fd) != 0) logger().Warn().Printf("failed to close the connection. {}", errnoText(errno));
    conn_.fd = -1;
  }

  // Leaves the connection: what was written on it and not acknowledged is
  // written again on the next one (a duplicate rather than a loss).
  void dropConn() {
    acknowledge();
    closeConn();
    wpos_ = base_;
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

  uint64_t tail() const { return base_ + (bytes_.size() - head_); }
  // Something held is not yet written on the connection, or holds its
  // queue slot still (a blank event, or one no connection has taken yet).
  bool unwritten() const { return wpos_ < tail() || freed_ < held_.size(); }

  void take(std::unique_ptr<Event> ev) {
    if (!(ev->Metrics.empty() && blank(ev->Message.view()))) bytes_ += lines_.Expand(*ev);
    held_.push_back(held{std::move(ev), tail()});
  }

  // Gives back the queue slots of the events whose lines are now written
  // whole, for the first time: the kernel's send queue, not the output's,
  // holds them from here on.
  void advance() {
    int64_t n = 0;
    while (freed_ < held_.size() && held_[freed_].end <= wpos_) {
      ++freed_;
      ++n;
    }
    if (n > 0) slots_.Release(n);
  }

  // Acknowledges, in order, the events whose lines end at or before `upTo`
  // (the peer has them), and forgets their bytes.
  void ack(uint64_t upTo) {
    peer_ = std::max(peer_, std::min(upTo, wpos_));
    uint64_t to = base_;
    while (!held_.empty() && held_.front().end <= peer_ && held_.front().end <= wpos_) {
      to = held_.front().end;
      held_.front().ev->Ack();
      held_.pop_front();
      if (freed_ > 0) --freed_;
    }
    head_ += to - base_;
    base_ = to;
    if (held_.empty()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ > kCompactBytes && head_ > bytes_.size() / 2) {
      bytes_.erase(0, head_);
      head_ = 0;
    }
  }

  // Over a stream, acknowledges what the peer has acknowledged: everything
  // written on the connection but what the kernel still holds in its send
  // queue (unsent, or sent and not acknowledged by the receiving kernel).
  // Over unix stream sockets that queue counts buffer memory until the
  // receiver reads, which errs towards acknowledging late. The queue's
  // size, or -1 when unknown.
  int acknowledge() {
    if (conn_.fd < 0 || !conn_.stream) return -1;
    int queued = 0;
    if (::ioctl(conn_.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    // A unix receiver that closes with lines unread empties the queue as
    // if it had read them; it marks the connection shut first, so a queue
    // read before the mark is seen can be trusted. Over TCP only the
    // receiver's acknowledgements move the count, closed or not.
    if (!conn_.tcp) {
      pollfd p{conn_.fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 0) return -1;
    }
    const uint64_t onConn = wpos_ - connStart_;
    ack(wpos_ - std::min<uint64_t>(static_cast<uint64_t>(queued), onConn));
    return queued;
  }

  // Waits up to one poll slice for the socket to take more; false with
  // `abandoned` set when closing finds it still full.
  bool waitWritable(bool& abandoned) {
    pollfd p{conn_.fd, POLLOUT, 0};
    ::poll(&p, 1, kWritePollMillis);
    acknowledge();
    if (p.revents == 0 && closeCtx_.Done()) {
      abandoned = true;
      return false;
    }
    return true;
  }

  // Writes every held line the connection has not taken yet: over a stream
  // as one run of bytes, over a datagram network one datagram per line
  // (acknowledged once sent: that is all a datagram socket can tell). A
  // stalled receiver is waited for in slices, so that closing can abandon
  // the write: an error with `abandoned` set then.
  core::Result<void> write(bool& abandoned) {
    if (conn_.stream) {
      while (wpos_ < tail()) {
        const size_t at = head_ + static_cast<size_t>(wpos_ - base_);
        ssize_t n = ::send(conn_.fd, bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
          wpos_ += static_cast<uint64_t>(n);
          advance();
          acknowledge();
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail("write: " + errnoText(errno));
        if (!waitWritable(abandoned)) return core::Fail("abandoned while closing");
      }
      advance();
      return core::Ok();
    }
    while (!held_.empty()) {
      const uint64_t end = held_.front().end;
      while (base_ < end) {
        ssize_t n = ::send(conn_.fd, bytes_.data() + head_, static_cast<size_t>(end - base_), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail("write: " + errnoText(errno));
        if (!waitWritable(abandoned)) return core::Fail("abandoned while closing");
      }
      wpos_ = end;
      advance();
      ack(end);
    }
    return core::Ok();
  }

  // Writes what is held, dialling as needed; a failed dial or write leaves
  // the connection and retries after min(n, 50) x 100 ms, from the first
  // line the peer has not acknowledged. False when closing ended it.
  bool sendHeld() {
    for (int n = 1;; ++n) {
      if (n > 1) {
        dropConn();
        if (!closeCtx_.WaitFor(RetryWait(n))) return false;
      }
      if (conn_.fd >= 0 && conn_.stream && peerClosed()) dropConn();
      if (conn_.fd < 0) {
        bool abandoned = false;
        auto c = dial(network_, address_, closeCtx_, abandoned);
        if (!c) {
          if (abandoned) return false;
          logger().Warn().Printf("cannot open connection. {}", c.error().Message());
          continue;
        }
        conn_ = *c;
        wpos_ = base_;
        connStart_ = base_;
      }
      bool abandoned = false;
      if (auto r = write(abandoned); !r) {
        if (abandoned) return false;
        logger().Warn().Printf("failed to write. {}", r.error().Message());
        continue;
      }
      if (n > 1) logger().Info().Printf("posted after {} retries", n - 1);
      return true;
    }
  }

  // Everything held is written and some of it not yet acknowledged: waits
  // a slice for the peer's acknowledgement or the next event, and notices a
  // receiver that left (its unacknowledged lines then go out again on a new
  // connection). While closing, with the queue drained, it waits as long
  // as the peer keeps taking bytes: false when a slice passes without.
  bool awaitPeer() {
    if (peerClosed()) {
      dropConn();
      return true;
    }
    if (!chStream_.Closed()) {
      if (auto ev = chStream_.TryReceive()) {
        take(std::move(*ev));
        return true;
      }
      pollfd p{conn_.fd, POLLRDHUP, 0};
      ::poll(&p, 1, kAckPollMillis);
      acknowledge();
      return true;
    }
    const size_t heldBefore = held_.size();
    const int queuedBefore = acknowledge();
    pollfd p{conn_.fd, POLLRDHUP, 0};
    ::poll(&p, 1, kWritePollMillis);
    const int queued = acknowledge();
    return held_.size() < heldBefore || (queued >= 0 && queued < queuedBefore) || p.revents != 0;
  }

  // Closing ended the sending: the events in hand are given back, not
  // acknowledged (their inputs read them again on the next run), and the
  // connection is shut so that the receiver sees the end.
  void abandon() {
    if (conn_.fd >= 0) ::shutdown(conn_.fd, SHUT_RDWR);
    closeConn();
    for (auto& h : held_) h.ev->Refuse();
    held_.clear();
    bytes_.clear();
    head_ = 0;
  }

  void work() {
    for (;;) {
      if (held_.empty()) {
        auto next = chStream_.Receive();
        if (!next) break;
        take(std::move(*next));
      }
      // Whatever else is queued goes out with it, in one write on a
      // stream: a line at a time costs two system calls and a wake-up.
      while (held_.size() - freed_ < kBatchEvents && tail() - wpos_ < kBatchBytes) {
        auto more = chStream_.TryReceive();
        if (!more) break;
        take(std::move(*more));
      }
      advance();
      ack(peer_);  // blank events, which have no line to wait for
      if (unwritten()) {
        if (!sendHeld()) return abandon();
        continue;
      }
      if (held_.empty()) continue;
      if (!awaitPeer()) return abandon();
    }
    closeConn();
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
  std::mutex initMu_;  // guards starting worker_
  std::atomic<bool> closed_{false};
  // The worker's. Offsets count the bytes of every line taken since the
  // output started; bytes_[head_] is the byte at offset base_, the first of
  // the first event not acknowledged.
  dialed conn_;
  LineExpander lines_;
  std::deque<held> held_;   // taken, not yet acknowledged, in order
  size_t freed_ = 0;        // the first held events whose queue slot was given back
  std::string bytes_;       // the lines of held_
  size_t head_ = 0;
  uint64_t base_ = 0;       // where the first held event's line starts
  uint64_t wpos_ = 0;       // written on the current connection up to here
  uint64_t connStart_ = 0;  // where the current connection started
  uint64_t peer_ = 0;       // acknowledged by the peer up to here
  std::jthread worker_;
};

// An event kept on a task that must not wait for a slot (see
// pipeline::ParkPublish). It keeps its output alive; one never handed on is
// refused, so that its input reads it again.
class parkedEvent final : public ParkedPublish {
 public:
  parkedEvent(std::shared_ptr<output> out, core::Context ctx, std::unique_ptr<Event> ev)
      : out_(std::move(out)), ctx_(std::move(ctx)), ev_(std::move(ev)) {}
  ~parkedEvent() override {
    if (ev_) out_->abort(std::move(ev_));
  }

  bool TryHandOn(core::Signal& wake) override { return !ev_ || out_->tryHandOn(ev_, wake); }

  void HandOn() override {
    if (ev_) out_->handOn(ctx_, std::move(ev_));
  }

 private:
  std::shared_ptr<output> out_;
  core::Context ctx_;
  std::unique_ptr<Event> ev_;
};

void output::park(const core::Context& ctx, std::unique_ptr<Event> ev, core::Signal wake) {
  ParkPublish(std::make_shared<parkedEvent>(shared_from_this(), ctx, std::move(ev)), std::move(wake));
}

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
