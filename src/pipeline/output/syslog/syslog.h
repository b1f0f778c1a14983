// The syslog output: each event as one text line to a syslog receiver over
// a plain connection.
//
// A line is the event's source annotation expanded as a template (inputs
// set it with `syslog.format`; "{{level}} {{message}}"), placeholders that
// cannot be resolved written as "-", followed by "\n". No syslog header or
// framing is added. Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"
// to "host:port" ("[::1]:514" for IPv6), "unix" and "unixgram" to a socket
// path.
//
//   auto out = syslog::New("tcp", "127.0.0.1:514");
//   out->Initialize(ctx);                   // starts the worker
//   out->Publish(ctx, std::move(event));    // waits while 4096 are queued
//   closer->Close();                        // sends what the receiver takes
//
// Delivery: one worker per output sends the queued events in order, each
// line written whole (over a datagram network, one datagram per line; over
// a stream, what is queued goes out in one write). Over a datagram network
// an event is acknowledged once the local socket took its line, which is
// all a datagram socket can tell. Over a stream it is acknowledged only
// once the receiving kernel has acknowledged the line's last byte (the
// send queue's unsent and unacknowledged count, SIOCOUTQ, no longer covers
// it; over a unix socket, once the receiver has read it); the lines written
// and not yet acknowledged are kept, and when the connection fails or the
// receiver leaves they are written again on the next connection, so a
// reset costs duplicates, not lines. A receiver that acknowledged lines and
// then lost them itself cannot be told from one that kept them.
//
// A failed dial or write closes the connection and retries forever, after
// min(n, 50) x 100 ms for attempt n; a dial waits at most 10 s for the
// receiver to answer. Before each write on a stream connection the worker
// checks whether the receiver closed it and dials again. Events refused
// while closing are counted in "syslog_closing_aborted_events" and given
// back unacknowledged (their inputs read them again on the next run).
//
// A task that must not wait (a pooled read turn, pipeline::PublishMayPark)
// does not wait for a full queue: its event is parked on the task
// (pipeline::ParkPublish) with a signal that closes when the worker gives a
// slot back, and so is every later event of the task until what it parked
// is handed on; the events reach the queue in the order they were
// published. Parked events not handed on before Close are refused.
//
// Close never waits for a Publish blocked on a full queue, nor for a dial
// or a write to a receiver that does not answer or stopped reading: the
// dial or write is abandoned, the connection shut down, and the events in
// hand are refused (given back unacknowledged) with the rest of the queue.
//
// Threads: Publish may run on many read tasks at once; Close once, from
// any task.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::output::syslog {

inline constexpr size_t kQueueCapacity = 4096;

// An output named "syslog" that dials `network` and `address` when it first
// has a line to send; never fails. Retry waits run on `clock`, which must
// outlive the output.
std::shared_ptr<Output> New(std::string network, std::string address, core::Clock& clock = core::RealClock());

// The wait before attempt n (n >= 2): min(n, 50) x 100 ms.
core::Duration RetryWait(int n);

// Turns events into lines: the source annotation expanded as a template over
// [BaseFields, EventFields], the event and its message, "\n" appended. Keeps
// the template of the last source compiled and the line's buffer, so a run
// of events from one input costs one render and no allocation per line. One
// per worker; not for concurrent use.
class LineExpander {
 public:
  LineExpander();
  ~LineExpander();
  LineExpander(const LineExpander&) = delete;
  LineExpander& operator=(const LineExpander&) = delete;

  // The line of `ev`, valid until the next call.
  const std::string& Expand(const Event& ev);

 private:
  struct compiled;
  std::unique_ptr<compiled> tmpl_;
  std::string line_;
};

}  // namespace quorvand::pipeline::output::syslog
