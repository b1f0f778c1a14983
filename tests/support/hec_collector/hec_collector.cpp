#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/gzip.h"
#include "tests/support/httplib_bulk_server.h"
#include "tests/support/hec_collector/record_count.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvand::testsupport {

namespace {

// The collector's answers.
const std::string kSuccess = R"({"text":"Success","code":0})";
const std::string kHealthy = R"({"text":"HEC is healthy","code":17})";
const std::string kTokenRequired = R"({"text":"Token is required","code":2})";
const std::string kInvalidToken = R"({"text":"Invalid token","code":4})";
const std::string kNoData = R"({"text":"No data","code":5})";
const std::string kInvalidDataFormat = R"({"text":"Invalid data format","code":6})";
const std::string kBusy = R"({"text":"Server is busy","code":9})";
const std::string kTooLarge = R"({"text":"Content too large"})";
const std::string kChannelMissing = R"({"text":"Data channel is missing","code":10})";
const std::string kInvalidChannel = R"({"text":"Invalid data channel","code":11})";
const std::string kAckDisabled = R"({"text":"ACK is disabled","code":14})";
constexpr std::string_view kAckPath = "/services/collector/ack";
constexpr std::string_view kGzipMark = "X-Hec-Collector-Gzip";
constexpr std::string_view kTypeMark = "X-Hec-Collector-Content-Type";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Closes the connection behind `req` with a reset: the socket is swapped for
// an unconnected one (so that the server's later writes fail and its close
// hits only the stand-in) while the real one is closed with a zero linger.
void resetConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int target = -1;
  while (dirent* d = readdir(dir)) {
    int fd = std::atoi(d->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      target = fd;
      break;
    }
  }
  closedir(dir);
  if (target < 0) return;
  linger lg{1, 0};
  setsockopt(target, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int standIn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (standIn < 0) return;
  dup2(standIn, target);
  close(standIn);
}

std::string channelOf(const httplib::Request& req) {
  std::string ch = req.get_header_value("X-Splunk-Request-Channel");
  if (ch.empty() && req.has_param("channel")) ch = req.get_param_value("channel");
  return ch;
}

std::string successBody(std::optional<int64_t> ackID) {
  if (!ackID) return kSuccess;
  return R"({"text":"Success","code":0,"ackId":)" + std::to_string(*ackID) + "}";
}

// Bodies above this are read into a string that grows as they come.
constexpr uint64_t kReservedBodyBytes = uint64_t{256} << 20;

void reserveBody(std::string& body, uint64_t length) {
  if (length > 0 && length <= kReservedBodyBytes) body.reserve(length + simdjson::SIMDJSON_PADDING);
}

// A body's bytes, and whether room for the parser's padding follows them
// (then they are parsed where they are).
struct bodyText {
  std::string_view bytes;
  bool padded = false;

  static bodyText of(const std::string& s) {
    return {s, s.capacity() >= s.size() + simdjson::SIMDJSON_PADDING};
  }
};

// The records of an event post: those indexed, their count, and the error
// answer for the first one the collector refuses (empty when none).
struct scanned {
  std::vector<HECEvent> events;
  int64_t n = 0;
  std::string error;
};
scanned scanRecords(const bodyText& body, const std::string& channel, const HECRequest& rec,
                    const std::set<std::string, std::less<>>& rejected, bool countOnly);

// The paths whose bodies are concatenated JSON records.
constexpr std::array<const char*, 3> kEventPaths = {"/services/collector", "/services/collector/event",
                                                    "/services/collector/event/1.0"};
bool eventPath(std::string_view path) {
  return std::find(kEventPaths.begin(), kEventPaths.end(), path) != kEventPaths.end();
}

// A request thread's buffer for the bodies it counts, kept for its next
// body (a thread counts one body at a time, plain or inflated).
struct keptBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;

  // To `to` bytes, keeping the first `keep`. Not zero-filled: only the
  // pages a body fills are touched.
  void grow(size_t to, size_t keep) {
    auto bigger = std::make_unique_for_overwrite<char[]>(to);
    if (keep > 0) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    cap = to;
  }
};
keptBuffer& threadBuffer() {
  thread_local keptBuffer buf;
  return buf;
}

// Counts the records of a plain body while it arrives, a window of complete
// records at a time, so that the answer can go out as soon as the last bytes
// are read instead of after a scan of the whole body; only the bytes not yet
// counted are kept, and the body's bytes are read straight into them. The
// verdict is the one-piece count's (CountRecords): a window ends after a
// closing brace, so that it never ends inside a character, and a record
// that does not parse ends the count with its number, unless the text of
// the body from its window on is refused as a whole (the bytes after it are
// kept for that check). Each task reuses its buffer.
class recordCounter {
 public:
  recordCounter() : buf_(threadBuffer()) {
    if (buf_.cap < kRoom + simdjson::SIMDJSON_PADDING) buf_.grow(kRoom + simdjson::SIMDJSON_PADDING, 0);
  }
  recordCounter(const recordCounter&) = delete;
  recordCounter& operator=(const recordCounter&) = delete;

  // Where the next bytes go: room for at least `want` of them (and the
  // parser's padding behind), and how many fit.
  std::pair<char*, size_t> space(size_t want) {
    if (size_ + want + simdjson::SIMDJSON_PADDING > buf_.cap) makeRoom(want);
    return {buf_.data.get() + size_, buf_.cap - simdjson::SIMDJSON_PADDING - size_};
  }
  // `len` bytes were written at space().
  void commit(size_t len) {
    const char* data = buf_.data.get() + size_;
    if (!nonBlank_ && !BlankText(std::string_view(data, len))) nonBlank_ = true;
    size_ += len;
    // After an error the rest is only kept, for the check of the whole
    // body's text at the end.
    if (!verdict_.error.empty()) return;
    if (size_ - tried_ < need_) return;
    const size_t close = std::string_view(buf_.data.get(), size_).rfind('}');
    if (close == std::string::npos || close < begin_) return;
    const size_t before = begin_;
    const size_t used = CountRecords(std::string_view(buf_.data.get() + begin_, close + 1 - begin_), false, verdict_);
    if (!verdict_.error.empty()) return;  // begin_ stays at the window that refused a record
    begin_ += used;
    tried_ = size_;
    // A record longer than a window: wait for twice as much before trying
    // again, so that it is not scanned over and over while it arrives.
    need_ = begin_ == before ? need_ * 2 : kWindow;
  }
  void feed(const char* data, size_t len) {
    std::memcpy(space(len).first, data, len);
    commit(len);
  }

  // Whether the body held anything but blanks.
  bool nonBlank() const { return nonBlank_; }
  // After the last bytes: the records counted, and the error answer (empty
  // when every record parsed).
  int64_t finish() {
    const std::string_view rest(buf_.data.get() + begin_, size_ - begin_);
    if (verdict_.error.empty() && !BlankText(rest)) CountRecords(rest, true, verdict_);
    RefuseWholeIfText(rest, verdict_);
    return verdict_.n;
  }
  const std::string& error() const { return verdict_.error; }

 private:
  static constexpr size_t kWindow = kCountWindow;
  static constexpr size_t kRoom = 512 * 1024;

  // Room for `len` more bytes and the parser's padding: the counted bytes
  // are dropped first, and only a record longer than the room grows it.
  void makeRoom(size_t len) {
    if (begin_ > 0) {
      std::memmove(buf_.data.get(), buf_.data.get() + begin_, size_ - begin_);
      size_ -= begin_;
      tried_ -= std::min(tried_, begin_);
      begin_ = 0;
    }
    const size_t want = size_ + len + simdjson::SIMDJSON_PADDING;
    if (want > buf_.cap) buf_.grow(std::max(want, 2 * buf_.cap), size_);
  }

  keptBuffer& buf_;
  size_t size_ = 0;
  size_t begin_ = 0;  // the first byte not counted
  size_t tried_ = 0;  // the end of the last window tried
  size_t need_ = kWindow;
  bool nonBlank_ = false;
  RecordsVerdict verdict_;
};

// A gzip body inflated by one thread while another counts it: the inflate
// appends to one buffer (the counting thread's, kept for its next body)
// and the count takes its windows in place behind it, so that the answer
// waits for the longer of the two rather than for both. The buffer is
// grown, when a body outgrows the size its trailer told, only while the
// count is between windows.
class inflatingBody {
 public:
  // Bytes the count waits for beyond its next window: fewer wake-ups.
  static constexpr size_t kStep = 256 * 1024;

  explicit inflatingBody(size_t expected) : buf_(threadBuffer()) {
    const size_t want = expected + simdjson::SIMDJSON_PADDING;
    if (buf_.cap < want) buf_.grow(want, 0);
  }
  inflatingBody(const inflatingBody&) = delete;
  inflatingBody& operator=(const inflatingBody&) = delete;

  // The inflating thread's: room for at least `want` more bytes, then how
  // many were written there; finish() after the last, with the verdict.
  std::pair<char*, size_t> space(size_t want) {
    std::unique_lock lock(mu_);
    if (made_ + want + simdjson::SIMDJSON_PADDING > buf_.cap) {
      idle_.wait(lock, [&] { return !counting_; });
      buf_.grow(std::max(made_ + want + simdjson::SIMDJSON_PADDING, 2 * buf_.cap), made_);
    }
    return {buf_.data.get() + made_, buf_.cap - simdjson::SIMDJSON_PADDING - made_};
  }
  void done(size_t len) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      made_ += len;
      wake = made_ >= wanted_;
    }
    if (wake) more_.notify_one();
  }
  void finish(bool whole) {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      whole_ = whole;
    }
    more_.notify_one();
  }

  // The counting thread's: waits until the body holds `bytes` or is
  // whole, and returns its bytes so far (followed by readable padding)
  // and whether they are all; the bytes stay in place until idle().
  std::pair<std::string_view, bool> await(size_t bytes) {
    std::unique_lock lock(mu_);
    wanted_ = bytes;
    more_.wait(lock, [&] { return made_ >= bytes || finished_; });
    counting_ = true;
    return {{buf_.data.get(), made_}, finished_};
  }
  void idle() {
    {
      std::lock_guard lock(mu_);
      counting_ = false;
    }
    idle_.notify_one();
  }
  // The inflate's verdict, after the bytes are all.
  bool whole() const {
    std::lock_guard lock(mu_);
    return whole_;
  }

 private:
  keptBuffer& buf_;
  mutable std::mutex mu_;
  std::condition_variable more_, idle_;
  size_t made_ = 0;
  size_t wanted_ = 0;
  bool counting_ = false;
  bool finished_ = false, whole_ = false;
};

// Gzip bodies that inflate (as their last trailer tells) to at least this
// many bytes are inflated on a thread of their own while they are counted:
// a level-1 post of 1 MB is answered in 2.05 ms instead of 2.28, one of 2 MB
// in 3.65 instead of 4.47, at 10-15 % more CPU (the bytes cross cores);
// at 0.5 MB starting the thread costs as much as the overlap saves.
constexpr uint64_t kInflateBesideBytes = 1024 * 1024;

// The most bytes of an arriving body read at once.
constexpr size_t kArrivingRead = kCountWindow;

struct window {
  core::SteadyTime from, to;
  HECFault fault;
};

// A channel id in the collector's form: 8-4-4-4-12 hexadecimal digits.
bool validChannel(std::string_view ch) {
  if (ch.size() != 36) return false;
  for (size_t i = 0; i < ch.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? ch[i] != '-' : !std::isxdigit(static_cast<unsigned char>(ch[i]))) return false;
  }
  return true;
}

// One acknowledgement id: when it turns true, and the events it covers
// (indexes into the recorded events).
struct ackEntry {
  core::SteadyTime due;
  std::vector<size_t> events;
  bool answered = false;
};
struct ackChannelState {
  int64_t next = 0;
  std::map<int64_t, ackEntry> ids;
};

}  // namespace

HECFault HECFault::Busy(int retry_after_seconds) {
  HECFault f;
  f.status = 503;
  f.body = kBusy;
  f.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return f;
}

HECFault HECFault::BadEvent(int64_t code, int64_t invalid_event_number) {
  HECFault f;
  f.status = 400;
  f.body = EventError(code, invalid_event_number);
  f.code = code;
  f.invalid_event_number = invalid_event_number;
  return f;
}

HECFault HECFault::Status(int status, std::string body) {
  HECFault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

std::string HECEvent::Member(const std::string& name) const {
  auto it = members.find(name);
  return it == members.end() ? std::string() : it->second;
}

struct HECCollector::impl {
  HECCollectorOptions options;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  bool stopping = false;
  bool released = false;
  int delayed = 0;

  std::deque<HECFault> next;
  std::map<int, HECFault> byNumber;
  std::vector<window> windows;
  std::function<std::optional<HECFault>(int, const std::string&)> script;
  std::set<std::string, std::less<>> rejectedIndexes;

  std::atomic<int> seq{0};
  std::vector<HECEvent> events;
  std::vector<HECRequest> requests;
  int64_t eventCount = 0;
  int64_t wireBytes = 0;
  int answered = 0;

  std::map<std::string, ackChannelState> ackChannels;
  std::vector<window> ackWindows;
  std::chrono::milliseconds ackMin{0}, ackMax{0};
  std::mt19937_64 ackRng{1};
  size_t ackAnswerBytes = 0;
  int ackPolls = 0;

  void start(int atPort);
  void stop();
  // `reader` is set for the event paths of counting mode, whose bodies are
  // not read before the handler: plain ones are counted as they arrive.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader = nullptr);
  std::optional<HECFault> chooseFault(int number, const std::string& path);
  // Waits up to d unless released or stopping.
  void delay(std::chrono::milliseconds d);
  // Parses the records of an event post; answers and records what was
  // indexed.
  void events_(const httplib::Request& req, const bodyText& body, HECRequest& rec, httplib::Response& res);
  void raw(const httplib::Request& req, std::string_view body, HECRequest& rec, httplib::Response& res);
  // Counting mode, a plain body of records the library left unread: counted
  // while it arrives, answered as events_ answers.
  void countArriving(const httplib::Request& req, const httplib::ContentReader& reader, HECRequest& rec,
                     httplib::Response& res);
  // Counting mode, a gzip body of records: counted while it is inflated,
  // answered as events_ answers.
  void countGzip(const httplib::Request& req, std::string_view wire, HECRequest& rec, httplib::Response& res);
  // The answer to a body counted by `counter` (or with n records indexed
  // and the error answer, empty for none), recorded.
  void answerCount(const httplib::Request& req, recordCounter& counter, HECRequest& rec, httplib::Response& res);
  void answerCount(const httplib::Request& req, int64_t n, const std::string& error, HECRequest& rec,
                   httplib::Response& res);
  // Records what arrived; with `ackChannel` also issues the batch's
  // acknowledgement id and returns it.
  std::optional<int64_t> record(std::vector<HECEvent>&& got, int64_t counted, HECRequest&& rec,
                                const std::string* ackChannel = nullptr);
  core::SteadyTime now() const { return (options.clock != nullptr ? *options.clock : core::RealClock()).Steady(); }
  void ack(const httplib::Request& req, HECRequest& rec, httplib::Response& res);
};

void HECCollector::impl::start(int atPort) {
  std::unique_ptr<httplib::Server> srv;
  if (options.tls) {
    srv = std::make_unique<httplib::SSLServer>(options.cert_path.c_str(), options.key_path.c_str());
  } else {
    srv = std::make_unique<testsupport::BulkServer>();
  }
  if (!srv->is_valid()) throw std::runtime_error("hec collector: server could not be made (TLS files?)");
  // Answers go out at once: a held small segment would add a delayed-ACK
  // wait to every request of a keep-alive connection.
  srv->set_tcp_nodelay(true);
  srv->set_keep_alive_max_count(1000000);
  srv->set_keep_alive_timeout(30);
  srv->set_read_timeout(30);
  srv->set_write_timeout(30);
  srv->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The body is decoded here, not by the server library, so that a cut or
  // corrupt gzip stream is seen and answered the way the collector does.
  // The collector reads any content type as records, as the real one does;
  // the server library would cap and parse a form-encoded body (the type an
  // HTTP client sends by default), so the type is hidden from it too.
  srv->set_pre_routing_handler([countOnly = options.count_only](const httplib::Request& req, httplib::Response&) {
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    auto it = headers.find("Content-Encoding");
    if (it != headers.end() && lower(it->second) == "gzip") {
      headers.erase(it);
      headers.emplace(std::string(kGzipMark), "1");
    }
    auto type = headers.find("Content-Type");
    if (type != headers.end()) {
      std::string original = type->second;
      headers.erase(type);
      headers.emplace(std::string(kTypeMark), std::move(original));
    }
    // The body is read after this: room for all of it, and for the parser's
    // padding behind it, spares the growing string's copies and the copy
    // into a padded one.
    if (!(countOnly && eventPath(req.path))) {
      reserveBody(const_cast<std::string&>(req.body), req.get_header_value<uint64_t>("Content-Length"));
      if (BulkStream* s = BulkStream::Serving()) s->BodyFollows();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  for (const char* path : kEventPaths) srv->Post(path, handler);
  for (const char* path : {"/services/collector/raw", "/services/collector/raw/1.0"}) srv->Post(path, handler);
  if (options.count_only) {
    // The library takes a body of these paths to the handler unread (an
    // empty body still goes to the handler above).
    for (const char* path : kEventPaths)
      srv->Post(path, [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        handle(req, res, &reader);
      });
  }
  srv->Post(std::string(kAckPath), handler);
  for (const char* path : kEventPaths) srv->Options(path, handler);
  for (const char* path : {"/services/collector/raw", "/services/collector/raw/1.0"}) srv->Options(path, handler);
  for (const char* path : {"/services/collector/health", "/services/collector/health/1.0"})
    srv->Get(path, handler);
  bool bound = atPort == 0 ? (port = srv->bind_to_any_port("127.0.0.1")) > 0 : srv->bind_to_port("127.0.0.1", atPort);
  if (!bound) throw std::runtime_error("hec collector: cannot listen on 127.0.0.1:" + std::to_string(atPort));
  if (atPort != 0) port = atPort;
  httplib::Server* raw = srv.get();
  {
    std::lock_guard lock(mu);
    server = std::move(srv);
  }
  listener = std::thread([raw] { raw->listen_after_bind(); });
  // A stop before the accept loop runs would be lost (the server ignores it
  // then), so the collector is handed out only once it runs.
  for (int i = 0; i < 30000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HECCollector::impl::stop() {
  std::unique_ptr<httplib::Server> srv;
  {
    std::lock_guard lock(mu);
    srv = std::move(server);
  }
  if (srv) srv->stop();
  if (listener.joinable()) listener.join();
}

std::optional<HECFault> HECCollector::impl::chooseFault(int number, const std::string& path) {
  std::function<std::optional<HECFault>(int, const std::string&)> fn;
  {
    std::lock_guard lock(mu);
    if (auto it = byNumber.find(number); it != byNumber.end()) {
      HECFault f = it->second;
      byNumber.erase(it);
      return f;
    }
    if (!next.empty()) {
      HECFault f = next.front();
      next.pop_front();
      return f;
    }
    if (!windows.empty()) {
      core::SteadyTime now = (options.clock != nullptr ? *options.clock : core::RealClock()).Steady();
      for (const window& w : windows)
        if (now >= w.from && now < w.to) return w.fault;
    }
    fn = script;
  }
  if (fn) return fn(number, path);
  return std::nullopt;
}

void HECCollector::impl::delay(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu);
  ++delayed;
  cv.notify_all();
  cv.wait_for(lock, d, [&] { return stopping || released; });
  --delayed;
}

std::optional<int64_t> HECCollector::impl::record(std::vector<HECEvent>&& got, int64_t counted, HECRequest&& rec,
                                                  const std::string* ackChannel) {
  std::lock_guard lock(mu);
  std::optional<int64_t> id;
  ackEntry* entry = nullptr;
  if (ackChannel != nullptr) {
    ackChannelState& ch = ackChannels[*ackChannel];
    id = ch.next++;
    std::chrono::milliseconds d = ackMin;
    if (ackMax > ackMin) d = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(ackMin.count(), ackMax.count())(ackRng));
    entry = &ch.ids[*id];
    entry->due = now() + d;
  }
  eventCount += counted;
  wireBytes += rec.wire_bytes;
  ++answered;
  if (!options.count_only) {
    for (auto& e : got) {
      if (entry != nullptr) {
        e.ack_id = id;
        entry->events.push_back(events.size());
      }
      events.push_back(std::move(e));
    }
    requests.push_back(std::move(rec));
  }
  cv.notify_all();
  return id;
}

void HECCollector::impl::ack(const httplib::Request& req, HECRequest& rec, httplib::Response& res) {
  auto answer = [&](int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=UTF-8");
    rec.status = status;
  };
  std::optional<HECFault> fault;
  size_t pad = 0;
  {
    std::lock_guard lock(mu);
    ++ackPolls;
    const core::SteadyTime t = now();
    for (const window& w : ackWindows)
      if (t >= w.from && t < w.to) fault = w.fault;
    pad = ackAnswerBytes;
  }
  if (fault) {
    delay(fault->delay);
    if (fault->reset) {
      resetConnection(req);
      res.status = 500;
      rec.status = 0;
      record({}, 0, std::move(rec));
      return;
    }
    answer(fault->status, fault->body);
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
    record({}, 0, std::move(rec));
    return;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.empty() || auth != "Splunk " + options.token) {
    answer(auth.empty() ? 401 : 403, auth.empty() ? kTokenRequired : kInvalidToken);
    record({}, 0, std::move(rec));
    return;
  }
  if (!options.ack) {
    answer(400, kAckDisabled);
    record({}, 0, std::move(rec));
    return;
  }
  const std::string channel = channelOf(req);
  if (channel.empty() || !validChannel(channel)) {
    answer(400, channel.empty() ? kChannelMissing : kInvalidChannel);
    record({}, 0, std::move(rec));
    return;
  }
  rec.body = req.body;
  std::vector<int64_t> asked;
  {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    simdjson::dom::array arr;
    if (parser.parse(req.body).get(doc) || doc["acks"].get(arr)) {
      answer(400, kInvalidDataFormat);
      record({}, 0, std::move(rec));
      return;
    }
    for (auto v : arr) {
      int64_t id = 0;
      if (v.get(id)) {
        answer(400, kInvalidDataFormat);
        record({}, 0, std::move(rec));
        return;
      }
      asked.push_back(id);
    }
  }
  std::string body = R"({"acks":{)";
  {
    std::lock_guard lock(mu);
    ackChannelState& ch = ackChannels[channel];
    const core::SteadyTime t = now();
    bool first = true;
    for (int64_t id : asked) {
      bool ok = false;
      if (auto it = ch.ids.find(id); it != ch.ids.end() && t >= it->second.due) {
        ok = true;
        if (!it->second.answered) {
          it->second.answered = true;
          for (size_t i : it->second.events)
            if (i < events.size()) events[i].acked_at = t;
        }
      }
      if (!first) body += ',';
      first = false;
      body += '"' + std::to_string(id) + "\":" + (ok ? "true" : "false");
    }
  }
  body += "}";
  if (body.size() + 1 < pad) body.append(pad - body.size() - 1, ' ');
  body += "}";
  answer(200, body);
  record({}, 0, std::move(rec));
}

void HECCollector::impl::handle(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  HECRequest rec;
  rec.number = seq.fetch_add(1) + 1;
  rec.method = req.method;
  rec.path = req.path;
  for (const auto& [name, value] : req.headers) rec.headers[lower(name)] = value;
  const bool gzipped = rec.headers.erase(lower(std::string(kGzipMark))) > 0;
  if (gzipped) rec.headers["content-encoding"] = "gzip";
  if (auto type = rec.headers.find(lower(std::string(kTypeMark))); type != rec.headers.end()) {
    rec.headers["content-type"] = type->second;
    rec.headers.erase(type);
  }
  // A body the library left unread: read here whole, unless it is counted
  // as it arrives.
  std::string unread;
  const std::string& wire = reader != nullptr ? unread : req.body;
  auto readWhole = [&] {
    reserveBody(unread, req.get_header_value<uint64_t>("Content-Length"));
    if (BulkStream* s = BulkStream::Serving()) s->BodyFollows();
    return (*reader)([&](const char* data, size_t len) {
      unread.append(data, len);
      return true;
    });
  };
  rec.wire_bytes = static_cast<int64_t>(wire.size());

  auto answer = [&](int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=UTF-8");
    rec.status = status;
  };

  if (req.path == kAckPath) {
    ack(req, rec, res);
    return;
  }
  std::optional<HECFault> fault = chooseFault(rec.number, rec.path);
  if (reader != nullptr) {
    bool rejecting = false;
    {
      std::lock_guard lock(mu);
      rejecting = !rejectedIndexes.empty();
    }
    // Rejected indexes are judged from each record's members, which only
    // the DOM's parse keeps.
    const bool counted = !gzipped && !fault && !rejecting && req.get_header_value("Authorization") == "Splunk " + options.token &&
                         (!options.ack || validChannel(channelOf(req))) &&
                         (options.max_body_bytes <= 0 ||
                          req.get_header_value<int64_t>("Content-Length") <= options.max_body_bytes);
    if (counted) {
      countArriving(req, *reader, rec, res);
      return;
    }
    if (!readWhole()) return;  // the connection failed; nothing was answered
    rec.wire_bytes = static_cast<int64_t>(wire.size());
  }
  if (fault) {
    delay(fault->delay);
    if (fault->reset) {
      resetConnection(req);
      res.status = 500;  // written to the stand-in socket, never seen
      rec.status = 0;
      record({}, 0, std::move(rec));
      return;
    }
  }
  if (req.method == "OPTIONS") {
    // A probe of the address: the collector answers it as a preflight, with
    // no body and whatever the token; a scripted status replaces the 200.
    res.status = fault && fault->status != 0 ? fault->status : 200;
    if (fault) {
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      if (!fault->body.empty()) res.set_content(fault->body, "application/json; charset=UTF-8");
    }
    res.set_header("Allow", "OPTIONS, POST");
    rec.status = res.status;
    record({}, 0, std::move(rec));
    return;
  }
  if (req.path.starts_with("/services/collector/health")) {
    answer(200, kHealthy);
    record({}, 0, std::move(rec));
    return;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) {
    answer(401, kTokenRequired);
    record({}, 0, std::move(rec));
    return;
  }
  if (auth != "Splunk " + options.token) {
    answer(403, kInvalidToken);
    record({}, 0, std::move(rec));
    return;
  }

  if (options.ack) {
    const std::string channel = channelOf(req);
    if (channel.empty() || !validChannel(channel)) {
      answer(400, channel.empty() ? kChannelMissing : kInvalidChannel);
      record({}, 0, std::move(rec));
      return;
    }
  }

  if (gzipped && options.count_only && eventPath(req.path) && !(fault && fault->status != 0) &&
      !(options.max_body_bytes > 0 && rec.wire_bytes > options.max_body_bytes)) {
    bool rejecting = false;
    {
      std::lock_guard lock(mu);
      rejecting = !rejectedIndexes.empty();
    }
    if (!rejecting) {
      countGzip(req, wire, rec, res);
      return;
    }
  }
  std::string decoded;
  bodyText body = bodyText::of(wire);
  if (gzipped && options.count_only) {
    // Counted, never kept (a scripted answer, a rejected index, a raw
    // path): inflated whole into the thread's kept buffer.
    const std::optional<std::string_view> kept = GunzipKept(wire, simdjson::SIMDJSON_PADDING);
    if (!kept) {
      answer(400, kInvalidDataFormat);
      record({}, 0, std::move(rec));
      return;
    }
    body = {*kept, true};
  } else if (gzipped) {
    // The trailer's size of the (last) member is room enough for the usual
    // one-member body.
    if (wire.size() >= 18) {
      const auto* t = reinterpret_cast<const unsigned char*>(wire.data() + wire.size() - 4);
      reserveBody(decoded, uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24);
    }
    if (!Gunzip(wire, decoded)) {
      answer(400, kInvalidDataFormat);
      record({}, 0, std::move(rec));
      return;
    }
    body = bodyText::of(decoded);
  }
  if (!options.count_only) rec.body = std::string(body.bytes);

  if (fault && fault->status != 0) {
    // A scripted answer; with an event number the records before it were
    // indexed.
    if (fault->invalid_event_number && *fault->invalid_event_number > 0 && !req.path.starts_with("/services/collector/raw")) {
      const int64_t indexed = *fault->invalid_event_number - (fault->code == 7 ? 1 : 0);
      scanned sc = scanRecords(body, channelOf(req), rec, {}, options.count_only);
      if (static_cast<int64_t>(sc.events.size()) > indexed) sc.events.resize(static_cast<size_t>(indexed));
      const int64_t n = std::min(sc.n, indexed);
      res.status = fault->status;
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      res.set_content(fault->body, "application/json; charset=UTF-8");
      rec.status = fault->status;
      std::vector<HECEvent> got = std::move(sc.events);
      record(std::move(got), n, std::move(rec));
      return;
    }
    res.status = fault->status;
    rec.status = fault->status;
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
    if (fault->cut_body) {
      std::string whole = fault->body;
      size_t announced = whole.size() + 64;
      res.set_content_provider(announced, "application/json",
                               [whole](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < whole.size()) sink.write(whole.data() + offset, whole.size() - offset);
                                 return false;  // the rest never comes
                               });
    } else if (!fault->body.empty()) {
      // A fault's own content type (a proxy's HTML page) stays.
      std::string type = "application/json; charset=UTF-8";
      for (const auto& [k, v] : fault->headers)
        if (lower(k) == "content-type") type = v;
      res.set_content(fault->body, type);
    }
    record({}, 0, std::move(rec));
    return;
  }
  if (options.max_body_bytes > 0 && rec.wire_bytes > options.max_body_bytes) {
    answer(413, kTooLarge);
    record({}, 0, std::move(rec));
    return;
  }
  if (req.path.starts_with("/services/collector/raw")) {
    raw(req, body.bytes, rec, res);
    return;
  }
  events_(req, body, rec, res);
}

void HECCollector::impl::raw(const httplib::Request& req, std::string_view body, HECRequest& rec,
                             httplib::Response& res) {
  std::vector<HECEvent> got;
  int64_t n = 0;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line(body.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (BlankText(line)) continue;
    ++n;
    if (options.count_only) continue;
    HECEvent e;
    e.raw = line;
    e.members["event"] = line;
    e.channel = channelOf(req);
    e.request = rec.number;
    e.path = rec.path;
    got.push_back(std::move(e));
  }
  if (n == 0) {
    res.status = 400;
    res.set_content(kNoData, "application/json; charset=UTF-8");
    rec.status = 400;
    record(std::move(got), n, std::move(rec));
    return;
  }
  res.status = 200;
  rec.status = 200;
  const std::string channel = channelOf(req);
  std::optional<int64_t> id = record(std::move(got), n, std::move(rec), options.ack ? &channel : nullptr);
  res.set_content(successBody(id), "application/json; charset=UTF-8");
}

namespace {

scanned scanRecords(const bodyText& body, const std::string& channel, const HECRequest& rec,
                    const std::set<std::string, std::less<>>& rejected, bool countOnly) {
  scanned out;
  if (BlankText(body.bytes)) {
    out.error = kNoData;
    return out;
  }
  simdjson::padded_string copy;
  std::string_view in = body.bytes;
  if (!body.padded) {
    copy = simdjson::padded_string(in);
    in = std::string_view(copy.data(), copy.size());
  }
  RecordsVerdict v;
  if (countOnly && rejected.empty()) {
    CountBody(in, v);
  } else {
    ParseRecords(in, rejected, v, countOnly ? nullptr : &out.events);
    for (HECEvent& e : out.events) {
      e.channel = channel;
      e.request = rec.number;
      e.path = rec.path;
    }
  }
  out.n = v.n;
  out.error = std::move(v.error);
  return out;
}

}  // namespace

void HECCollector::impl::events_(const httplib::Request& req, const bodyText& body, HECRequest& rec,
                                 httplib::Response& res) {
  std::set<std::string, std::less<>> rejected;
  {
    std::lock_guard lock(mu);
    rejected = rejectedIndexes;
  }
  const std::string channel = channelOf(req);
  scanned sc = scanRecords(body, channel, rec, rejected, options.count_only);
  // The records before a rejected one were indexed.
  res.status = sc.error.empty() ? 200 : 400;
  rec.status = res.status;
  if (!sc.error.empty()) {
    res.set_content(sc.error, "application/json; charset=UTF-8");
    record(std::move(sc.events), sc.n, std::move(rec));
    return;
  }
  std::optional<int64_t> id = record(std::move(sc.events), sc.n, std::move(rec), options.ack ? &channel : nullptr);
  res.set_content(successBody(id), "application/json; charset=UTF-8");
}

void HECCollector::impl::countArriving(const httplib::Request& req, const httplib::ContentReader& reader,
                                       HECRequest& rec, httplib::Response& res) {
  recordCounter counter;
  int64_t wire = 0;
  BulkStream* strm = BulkStream::Serving();
  if (strm != nullptr && req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    // Read straight into the counter's buffer, as much as the socket
    // holds, rather than through the library's 4 KiB chunks and a copy.
    for (uint64_t left = req.get_header_value<uint64_t>("Content-Length"); left > 0;) {
      const auto [at, room] = counter.space(static_cast<size_t>(std::min<uint64_t>(left, kArrivingRead)));
      const ssize_t got = strm->ReadBody(at, static_cast<size_t>(std::min<uint64_t>(left, room)));
      if (got <= 0) return;  // the connection failed; nothing was answered
      counter.commit(static_cast<size_t>(got));
      wire += got;
      left -= static_cast<uint64_t>(got);
    }
  } else {
    if (strm != nullptr) strm->BodyFollows();
    const bool read = reader([&](const char* data, size_t len) {
      wire += static_cast<int64_t>(len);
      counter.feed(data, len);
      return true;
    });
    if (!read) return;  // the connection failed; nothing was answered
  }
  rec.wire_bytes = wire;
  answerCount(req, counter, rec, res);
}

void HECCollector::impl::countGzip(const httplib::Request& req, std::string_view wire, HECRequest& rec,
                                   httplib::Response& res) {
  // A stream found corrupt or cut after records were counted is refused
  // whole, as one inflated first.
  auto refuse = [&] {
    res.status = 400;
    rec.status = 400;
    res.set_content(kInvalidDataFormat, "application/json; charset=UTF-8");
    record({}, 0, std::move(rec));
  };
  uint32_t size = 0;
  if (wire.size() >= 4) std::memcpy(&size, wire.data() + wire.size() - 4, 4);
  if (size < kInflateBesideBytes) {
    // Each piece counted as soon as it is inflated, while it is in the
    // core's caches.
    recordCounter counter;
    if (!GunzipPieces(
            wire, [&](size_t want) { return counter.space(want); }, [&](size_t len) { counter.commit(len); })) {
      refuse();
      return;
    }
    answerCount(req, counter, rec, res);
    return;
  }
  // Room bounded as GunzipKept bounds it: a cut body's trailer is any number.
  inflatingBody body(std::clamp<size_t>(size, 1 << 16, std::max<size_t>(1100 * wire.size(), 1 << 16)));
  std::thread inflater([&] {
    body.finish(GunzipPieces(
        wire, [&](size_t want) { return body.space(want); }, [&](size_t len) { body.done(len); }));
  });
  // CountBody's windows, taken as the bytes come; the padding behind each
  // holds the body's next bytes, as in a body inflated whole.
  constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
  RecordsVerdict v;
  size_t at = 0, window = kCountWindow;
  for (;;) {
    const auto [bytes, all] = body.await(at + window + kPadding + inflatingBody::kStep);
    if (all) break;  // the rest is counted once the inflate's verdict is known
    if (v.error.empty()) at += CountWindows(bytes.substr(at, bytes.size() - kPadding - at), window, v);
    body.idle();
  }
  inflater.join();
  if (!body.whole()) {
    refuse();
    return;
  }
  const std::string_view bytes = body.await(0).first;
  const std::string_view rest = bytes.substr(at);
  if (v.error.empty()) CountRecords(rest, true, v);
  RefuseWholeIfText(rest, v);
  // Only a blank body has no record and no error.
  if (v.error.empty() && v.n == 0 && BlankText(bytes)) v.error = kNoData;
  answerCount(req, v.n, v.error, rec, res);
}

void HECCollector::impl::answerCount(const httplib::Request& req, recordCounter& counter, HECRequest& rec,
                                     httplib::Response& res) {
  if (!counter.nonBlank()) {
    answerCount(req, 0, kNoData, rec, res);
    return;
  }
  const int64_t n = counter.finish();
  answerCount(req, n, counter.error(), rec, res);
}

void HECCollector::impl::answerCount(const httplib::Request& req, int64_t n, const std::string& error, HECRequest& rec,
                                     httplib::Response& res) {
  // The records before a rejected one were indexed.
  res.status = error.empty() ? 200 : 400;
  rec.status = res.status;
  if (!error.empty()) {
    res.set_content(error, "application/json; charset=UTF-8");
    record({}, n, std::move(rec));
    return;
  }
  const std::string channel = options.ack ? channelOf(req) : std::string();
  std::optional<int64_t> id = record({}, n, std::move(rec), options.ack ? &channel : nullptr);
  res.set_content(successBody(id), "application/json; charset=UTF-8");
}

HECCollector::HECCollector(HECCollectorOptions options) : impl_(std::make_unique<impl>()) {
  // A client that goes away mid-answer must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  impl_->start(impl_->options.port);
}

HECCollector::~HECCollector() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->stop();
}

int HECCollector::Port() const { return impl_->port; }
std::string HECCollector::URL() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
const std::string& HECCollector::Token() const { return impl_->options.token; }

void HECCollector::FailNext(HECFault fault, int count) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) impl_->next.push_back(fault);
}
void HECCollector::FailRequest(int number, HECFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->byNumber[number] = std::move(fault);
}
void HECCollector::FailDuring(core::SteadyTime from, core::SteadyTime to, HECFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->windows.push_back({from, to, std::move(fault)});
}
void HECCollector::SetScript(std::function<std::optional<HECFault>(int, const std::string&)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}
void HECCollector::RejectIndex(const std::string& index) {
  std::lock_guard lock(impl_->mu);
  impl_->rejectedIndexes.insert(index);
}
void HECCollector::AcceptIndex(const std::string& index) {
  std::lock_guard lock(impl_->mu);
  impl_->rejectedIndexes.erase(index);
}
void HECCollector::ReleaseDelayed() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}
void HECCollector::HoldDelays() {
  std::lock_guard lock(impl_->mu);
  impl_->released = false;
}
void HECCollector::SetAckDelay(std::chrono::milliseconds min, std::chrono::milliseconds max, uint64_t seed) {
  std::lock_guard lock(impl_->mu);
  impl_->ackMin = min;
  impl_->ackMax = max < min ? min : max;
  impl_->ackRng.seed(seed);
}
void HECCollector::ForgetAcks(const std::string& channel) {
  std::lock_guard lock(impl_->mu);
  if (channel.empty()) {
    impl_->ackChannels.clear();
  } else {
    impl_->ackChannels.erase(channel);
  }
}
void HECCollector::FailAcksDuring(core::SteadyTime from, core::SteadyTime to, HECFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->ackWindows.push_back({from, to, std::move(fault)});
}
void HECCollector::SetAckAnswerBytes(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->ackAnswerBytes = bytes;
}
int HECCollector::AckPolls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ackPolls;
}
void HECCollector::Refuse() { impl_->stop(); }
void HECCollector::Resume() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->server) return;
  }
  impl_->start(impl_->port);
}

std::vector<HECEvent> HECCollector::Events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}
size_t HECCollector::ForEachEvent(const std::function<void(const HECEvent&)>& visit) const {
  std::lock_guard lock(impl_->mu);
  for (const HECEvent& e : impl_->events) visit(e);
  return impl_->events.size();
}
std::vector<HECRequest> HECCollector::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
int64_t HECCollector::EventCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->eventCount;
}
int HECCollector::RequestCount() const { return impl_->seq.load(); }
int64_t HECCollector::WireBytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wireBytes;
}
bool HECCollector::WaitForEvents(int64_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->eventCount >= n; });
}
bool HECCollector::WaitForRequests(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->answered >= n; });
}
int HECCollector::Delayed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->delayed;
}
bool HECCollector::WaitForDelayed(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->delayed >= n; });
}
void HECCollector::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
  impl_->requests.clear();
  for (auto& [name, ch] : impl_->ackChannels)
    for (auto& [id, e] : ch.ids) e.events.clear();
  impl_->eventCount = 0;
  impl_->wireBytes = 0;
  impl_->answered = 0;
}

}  // namespace quorvand::testsupport
