// The connection-wait deadline and the connection trace of one request
// attempt (internal to core/httpx).
//
// A client that caps its connections per host sends without an overall
// timeout and gives each attempt a connDeadline instead: the request timeout
// once for the wait for a free connection, then once more from the moment a
// dial starts or a connection is obtained, for the headers and the body. A
// wait that runs out cancels the attempt with a connectionWaitError, which
// Do retries without failing over. One timer per attempt, on the request
// context's clock, re-armed by generation.
//
// connTrace records, for the on-request hook, when the attempt asked for a
// connection and when (and how) it got one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/httpx/message.h"

namespace quorvand::core::httpx {

// "context deadline exceeded (Client.Timeout exceeded while awaiting
// headers)" and "... (Client.Timeout or context cancellation while reading
// body)": timeouts that are also core::ErrDeadlineExceeded.
extern const Error errTimeoutAwaitingHeaders;
extern const Error errTimeoutReadingBody;

// "no connection came free: all <conns> connections stayed in use for
// <waited>", a timeout wrapping ErrConnectionWait.
Error connectionWaitError(int conns, Duration waited);

enum class deadlinePhase : int { kWaiting = 0, kAwaitingHeaders = 1, kReadingBody = 2, kDone = 3 };

class connDeadline : public std::enable_shared_from_this<connDeadline> {
 public:
  connDeadline(Duration timeout, int conns, Context ctx);
  ~connDeadline();
  // Arms the timer for the wait (once, after construction).
  void start();

  // A dial started (obtained false) or a connection was obtained (true).
  void begin(bool obtained);
  // The answer's headers arrived: the body is read under the time left.
  // A 101 answer or one without body stops the timer without cancelling.
  void watch(Response& resp, const std::string& method);
  // The error to report for a failed send (a late connection after the
  // wait ran out is reported as the awaiting-headers timeout).
  Error failed(Error err);
  // Stops the timer and cancels the attempt's context (plain cancel).
  void stop();
  deadlinePhase phase() const;

 private:
  void arm();       // mu_ held
  void schedule();  // mu_ held: a timer for deadline_
  void expire(uint64_t generation);
  void stopTimer();

  const Duration timeout_;
  const int conns_;
  Context ctx_;  // the derived, cancellable context of the attempt
  Clock& clock_;
  mutable std::mutex mu_;
  deadlinePhase phase_ = deadlinePhase::kWaiting;
  uint64_t timer_ = 0;
  uint64_t generation_ = 0;
  SteadyTime deadline_{};
  bool wait_ran_out_ = false;
  bool late_ = false;
};

// Derives the attempt's context from req's, stores it in req and arms the
// deadline.
std::shared_ptr<connDeadline> startConnDeadline(Request& req, Duration timeout, int conns);

// The connection trace of one attempt. Written on the I/O thread while the
// send is in progress, read by Do after it has returned.
class connTrace {
 public:
  explicit connTrace(Clock& clock) : clock_(clock) {}
  void asked();
  void got(bool reused);
  ConnInfo info() const;

 private:
  Clock& clock_;
  std::atomic<int64_t> asked_{0};  // steady nanoseconds; 0: not asked
  std::atomic<int64_t> got_{0};
  std::atomic<bool> reused_{false};
};

}  // namespace quorvand::core::httpx
