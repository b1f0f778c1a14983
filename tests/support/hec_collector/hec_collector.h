// Test support: a loopback HTTP Event Collector that the Splunk output tests
// and benchmarks post to.
//
// It speaks the collector's protocol on 127.0.0.1, plain or TLS, on a free
// port: POST /services/collector, /services/collector/event and
// /services/collector/event/1.0 take a concatenation of JSON records
// (gzip bodies decoded); POST /services/collector/raw takes lines; GET
// /services/collector/health answers {"text":"HEC is healthy","code":17};
// OPTIONS on the event and raw paths answers 200 without a body, whatever
// the token (a scripted fault's status replaces it).
// "Authorization: Splunk <token>" is checked (none: 401 code 2, another
// token: 403 code 4); a record that does not parse is 400 code 6, a record
// without "event" 400 code 12, a blank "event" 400 code 13, each with its
// "invalid-event-number" (counted from 0; the records before it are
// indexed). Success is {"text":"Success","code":0}.
//
//   HECCollector hec({.token = "t"});
//   // ... point the output at hec.URL() ...
//   ASSERT_TRUE(hec.WaitForEvents(3));
//   EXPECT_EQ(hec.Events()[0].Member("index"), "main");
//   hec.ForEachEvent([&](const HECEvent& e) { ... });  // no copies
//
// Tests script faults per request (FailNext, FailRequest), over a window of
// the collector's clock (FailDuring) or through a function of the request
// (SetScript): any status, body and headers, a delay before the headers, a
// cut or empty body, a reset instead of an answer. RejectIndex makes the
// collector answer code 7 for the first record of that index, as a
// collector whose token may not write there. Refuse closes the listener
// (connections are refused) and Resume opens it again on the same port.
//
// Indexer acknowledgement (option `ack`): posts must name a channel
// ("X-Splunk-Request-Channel" or the "channel" parameter: missing is 400
// code 10 "Data channel is missing", not a UUID 400 code 11 "Invalid data
// channel"); an accepted post is answered {"text":"Success","code":0,
// "ackId":N} with ids counted per channel from 0; POST
// /services/collector/ack takes {"acks":[...]} and answers
// {"acks":{"N":true,...}} for every id asked (400 code 14 "ACK is disabled"
// without the option). An id turns true once its delay (SetAckDelay) has
// passed on the collector's clock; ForgetAcks forgets every id of a
// channel, as a restarted collector does, and ids start over; ack polls get
// only the faults of FailAcksDuring, and SetAckAnswerBytes pads their
// answers to any size. Each event records the id of its batch and when the
// id was first answered true.
//
// Every accepted event is recorded with its members, its channel and the
// number of its request; in counting mode only the records are counted,
// for throughput runs, with the same answers and counts (CountRecords in
// record_count.h): a plain body of an event path while it arrives, read
// straight into the count's buffer, so that its answer leaves right after
// its last bytes, and a gzip body counted a piece at a time as ISA-L
// inflates it (a large one on a thread of its own beside the count), so
// that the collector decodes faster than one output thread compresses.
// Requests are served on the server's own threads; every method is safe to
// call from any thread. The destructor stops the server and waits for its
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace quorvand::testsupport {

struct HECCollectorOptions {
  // The token that "Authorization: Splunk <token>" must carry.
  std::string token = "00000000-0000-0000-0000-000000000000";
  // Serve TLS with this certificate (chain) and key (PEM files).
  bool tls = false;
  std::string cert_path = {};
  std::string key_path = {};
  // Port on 127.0.0.1; 0 picks a free one.
  int port = 0;
  // Count records without keeping them (Events() stays empty).
  bool count_only = false;
  // Wire bodies (as sent, before gzip decoding) above this size are
  // answered 413; 0: no limit.
  int64_t max_body_bytes = 0;
  // Clock of the time windows of FailDuring and of the acknowledgement
  // delays.
  core::Clock* clock = nullptr;
  // Indexer acknowledgement on.
  bool ack = false;
};

// One fault: what to answer instead of the normal answer.
struct HECFault {
  // The status and body to answer (status 0: answer normally, after the
  // delay).
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (ends early when the collector stops
  // or ReleaseDelayed is called).
  std::chrono::milliseconds delay{0};
  // Announce a body longer than the one sent, then close: the client sees
  // the body cut.
  bool cut_body = false;
  // Close the connection with a reset instead of answering.
  bool reset = false;
  // Index the records before the rejected one (faults with an event
  // number): code 7 counts from 1, the other codes from 0.
  std::optional<int64_t> code;
  std::optional<int64_t> invalid_event_number;

  // 503 {"text":"Server is busy","code":9} with "Retry-After: <seconds>".
  static HECFault Busy(int retry_after_seconds);
  // 400 with this code and event number (and the collector's text for the
  // code); the records before the named one are indexed.
  static HECFault BadEvent(int64_t code, int64_t invalid_event_number);
  // Any status with a body.
  static HECFault Status(int status, std::string body = {});
};

// One accepted event.
struct HECEvent {
  // The record as received (for raw posts: the line).
  std::string raw;
  // Top-level members: strings decoded, other values as JSON text. Raw
  // lines have only "event".
  std::map<std::string, std::string> members;
  // The request's channel ("X-Splunk-Request-Channel" or the "channel"
  // query parameter).
  std::string channel;
  // 1-based number of the request that carried it.
  int request = 0;
  std::string path;
  // With acknowledgement: the id of its batch, and when (the collector's
  // steady clock) a poll first got that id answered true.
  std::optional<int64_t> ack_id;
  std::optional<core::SteadyTime> acked_at;

  // The member's value, empty when absent.
  std::string Member(const std::string& name) const;
  bool Has(const std::string& name) const { return members.count(name) != 0; }
};

// What one request looked like (for assertions on headers and bodies).
struct HECRequest {
  int number = 0;  // 1-based
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  int64_t wire_bytes = 0;                       // body as sent
  std::string body;                             // decoded body
  int status = 0;                               // what was answered (0: reset)
};

class HECCollector {
 public:
  explicit HECCollector(HECCollectorOptions options = {});
  ~HECCollector();
  HECCollector(const HECCollector&) = delete;
  HECCollector& operator=(const HECCollector&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  const std::string& Token() const;

  // ---- faults ----
  // The next `count` requests (after those already scripted) get `fault`.
  void FailNext(HECFault fault, int count = 1);
  // Request number `number` (1-based) gets `fault`.
  void FailRequest(int number, HECFault fault);
  // Requests that arrive while the collector's clock (steady) is in
  // [from, to) get `fault`.
  void FailDuring(core::SteadyTime from, core::SteadyTime to, HECFault fault);
  // A function of the request number and path that may choose a fault;
  // asked after the faults above. nullptr removes it.
  void SetScript(std::function<std::optional<HECFault>(int number, const std::string& path)> script);
  // The first record of one of these indexes in a request is answered
  // 400 {"text":"Incorrect index","code":7,"invalid-event-number":<n+1>}.
  void RejectIndex(const std::string& index);
  void AcceptIndex(const std::string& index);
  // Ends every delay now (and makes later delays end at once until
  // HoldDelays).
  void ReleaseDelayed();
  void HoldDelays();
  // Closes the listener: new connections are refused until Resume, which
  // listens again on the same port.
  void Refuse();
  void Resume();

  // ---- indexer acknowledgement ----
  // Ids issued from now on turn true after a delay drawn uniformly from
  // [min, max] (max below min: exactly min) with a generator of `seed`.
  void SetAckDelay(std::chrono::milliseconds min, std::chrono::milliseconds max = std::chrono::milliseconds(-1),
                   uint64_t seed = 1);
  // Forgets every id of the channel (all channels when empty): a restart.
  void ForgetAcks(const std::string& channel = {});
  // Ack polls that arrive while the collector's clock is in [from, to) get
  // `fault` (a reset stands for a refused poll).
  void FailAcksDuring(core::SteadyTime from, core::SteadyTime to, HECFault fault);
  // Pads every ack answer with blanks to at least this many bytes (0: off).
  void SetAckAnswerBytes(size_t bytes);
  // Ack polls answered so far.
  int AckPolls() const;

  // ---- what arrived ----
  std::vector<HECEvent> Events() const;
  // Calls `visit` on every event in arrival order under the collector's
  // lock, without copying them: for tests that look at many events many
  // times. `visit` must not call the collector (the lock is held), and
  // holds up the requests being served while it runs. Returns how many
  // events it visited.
  size_t ForEachEvent(const std::function<void(const HECEvent&)>& visit) const;
  std::vector<HECRequest> Requests() const;
  int64_t EventCount() const;
  int RequestCount() const;
  int64_t WireBytes() const;
  // Blocks (at most `bound`) until at least n events (or requests) arrived.
  bool WaitForEvents(int64_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  bool WaitForRequests(int n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Requests waiting in a delay right now.
  int Delayed() const;
  bool WaitForDelayed(int n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Forgets what arrived (events, requests, counts); faults stay.
  void Clear();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace quorvand::testsupport
