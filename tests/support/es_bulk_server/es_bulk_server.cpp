#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "core/jsonx/parse.h"
#include "tests/support/gzip.h"
#include "tests/support/httplib_bulk_server.h"

#include <signal.h>
#include <openssl/evp.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvand::testsupport {

namespace {

// Takes the place of "Content-Encoding: gzip" on a request inside the server. With the real header
// gone, httplib hands over the body as it came, and handle() decodes it and restores the header in
// the record.
constexpr std::string_view kGzipMark = "X-Es-Bulk-Gzip";

std::string lower(std::string s) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and leaves other characters, "+" included, as they are. "%2e" gives 2 * 16 + 14 =
// 46, a dot. An escape that is cut short ("%4") or has a digit that is not hex makes the whole
// name nullopt.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes a null byte after the text, hence the extra one. Five bytes of input
  // need 4 * ((5 + 2) / 3) = 8 characters, so 9 are allocated and the resize drops the last.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

nlohmann::json errorObject(const std::string& type, const std::string& reason) {
  return {{"type", type}, {"reason", reason}};
}

// The status is written into the body too, as Elasticsearch does; callers pass the same number
// here and as the HTTP status.
std::string errorAnswer(const std::string& type, const std::string& reason, int status) {
  nlohmann::json e = errorObject(type, reason);
  return nlohmann::json{{"error", {{"root_cause", nlohmann::json::array({e})}, {"type", type}, {"reason", reason}}},
                        {"status", status}}
      .dump();
}

}  // namespace

EsItemOutcome EsItemOutcome::MapperError(std::string reason) {
  return {400, "mapper_parsing_exception", std::move(reason)};
}
EsItemOutcome EsItemOutcome::Rejected() {
  return {429, "es_rejected_execution_exception", "rejected execution of coordinating operation"};
}
EsItemOutcome EsItemOutcome::Unavailable() {
  return {503, "unavailable_shards_exception", "primary shard is not active"};
}
EsFault EsFault::Status(int status, std::string body) {
  EsFault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

// The length limit counts bytes, not characters. Just ASCII capitals are refused as upper case;
// bytes of a multi-byte UTF-8 character pass.
bool ValidEsTargetName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name[0] == '-' || name[0] == '_' || name[0] == '+') return false;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
    if (std::string_view("\\/*?\"<>| ,#:").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// State shared by the handler threads and the public methods. mu guards the queue of faults, the
// scripts, the credentials and the records; the atomics are counters that are raised without it.
// options and port are set by the constructor and read without a lock afterwards.
struct EsBulkServer::impl {
  EsBulkServerOptions options;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  bool stopping = false;
  // Stays true once set, so delays that begin after ReleaseDelayed() end at once too.
  bool released = false;

  std::deque<EsFault> faults;
  std::function<std::optional<EsItemOutcome>(const std::string&, const nlohmann::json&)> script;
  std::map<std::string, std::pair<int, std::string>> putStatus;
  std::optional<std::pair<std::string, std::string>> auth;

  // Counts requests as they arrive, whereas answered counts them once they are handled. A delayed
  // request is in the first and not yet in the second.
  std::atomic<int> seq{0};
  std::vector<EsRequest> requests;
  int answered = 0;
  std::map<std::string, std::vector<std::string>> documents;
  std::atomic<uint64_t> ids{0};
  std::atomic<int64_t> totalDocuments{0};
  std::atomic<int64_t> wireBytes{0};

  void handle(const httplib::Request& req, httplib::Response& res);
  void countOnly(const httplib::Request& req, httplib::Response& res);
  void bulk(const std::string& target, const std::string& body, std::optional<EsFault> fault, EsRequest& rec,
            httplib::Response& res);
  // The documents and the request are published under one lock, so a waiter that sees the request
  // counted also finds its documents. The handler returns to httplib after this, so a waiter can
  // wake before the client has its answer.
  void finish(EsRequest&& rec, std::map<std::string, std::vector<std::string>>&& stored = {}) {
    std::lock_guard lock(mu);
    for (auto& [t, docs] : stored)
      for (auto& d : docs) documents[t].push_back(std::move(d));
    requests.push_back(std::move(rec));
    ++answered;
    cv.notify_all();
  }
};

// Outside the count-only mode each way out passes through finish() once, here or in bulk(). A new
// early return has to do the same, or WaitForRequests() would miss that request.
void EsBulkServer::impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Taken before decoding, so a gzip body counts with its compressed size.
  wireBytes.fetch_add(static_cast<int64_t>(req.body.size()));
  if (options.count_only && req.method == "POST") return countOnly(req, res);
  EsRequest rec;
  rec.number = seq.fetch_add(1) + 1;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [name, value] : req.headers) rec.headers[lower(name)] = value;
  const bool gzipped = rec.headers.erase(lower(std::string(kGzipMark))) > 0;
  // The record shows the header that the client sent, while rec.body holds the decoded text.
  if (gzipped) rec.headers["content-encoding"] = "gzip";
  auto answer = [&](int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
    rec.status = status;
  };
  if (gzipped) {
    if (!Gunzip(req.body, rec.body)) {
      answer(400, errorAnswer("parse_exception", "request body is not valid gzip", 400));
      finish(std::move(rec));
      return;
    }
  } else {
    rec.body = req.body;
  }
  std::optional<std::pair<std::string, std::string>> need;
  {
    std::lock_guard lock(mu);
    // Copied so that the comparison and the answer run without the lock; finish() takes mu itself
    // and would deadlock if it were still held.
    need = auth;
  }
  if (need) {
    // The whole header value is compared: for user "u" and password "p" it must be "Basic dTpw",
    // with that spelling of "Basic".
    const std::string want = "Basic " + base64(need->first + ":" + need->second);
    if (req.get_header_value("Authorization") != want) {
      res.set_header("WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\"");
      answer(401, errorAnswer("security_exception", "missing authentication credentials", 401));
      finish(std::move(rec));
      return;
    }
  }
  if (req.method == "PUT") {
    std::pair<int, std::string> st{200, R"({"acknowledged":true})"};
    {
      std::lock_guard lock(mu);
      if (auto it = putStatus.find(req.path); it != putStatus.end()) st = it->second;
      // Scripted statuses serve PUT requests too, in turn.
      if (!faults.empty() && faults.front().kind == EsFault::Kind::kStatus) {
        st = {faults.front().status, faults.front().body};
        faults.pop_front();
      }
    }
    answer(st.first, st.second);
    finish(std::move(rec));
    return;
  }
  // The target is the first of exactly two raw segments; the second must
  // be _bulk.
  std::string_view raw = req.target;
  // The undecoded target is split, so an escaped slash stays part of the name: "/a%2Fb/_bulk"
  // gives the name "a/b", refused with 400 below, while "/a/b/_bulk" has three segments and gets
  // 404.
  raw = raw.substr(0, raw.find('?'));
  std::optional<std::string> target;
  if (raw.size() > 1 && raw[0] == '/') {
    std::string_view rest = raw.substr(1);
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash + 1) == "_bulk") target = percentDecode(rest.substr(0, slash));
  }
  if (!target) {
    answer(404, errorAnswer("resource_not_found_exception", "no handler for " + req.path, 404));
    finish(std::move(rec));
    return;
  }
  if (!ValidEsTargetName(*target)) {
    answer(400, errorAnswer("invalid_index_name_exception", "Invalid index name [" + *target + "]", 400));
    finish(std::move(rec));
    return;
  }
  // Taken after the checks above, so a request refused for its gzip, credentials, path or name
  // uses up no fault.
  std::optional<EsFault> fault;
  {
    std::lock_guard lock(mu);
    if (!faults.empty()) {
      fault = faults.front();
      faults.pop_front();
    }
  }
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mu);
    // The wait gives up mu while it sleeps, so other requests and the test's calls go on. It ends
    // early on release or shutdown, and the request is then answered as its fault says.
    cv.wait_for(lock, fault->delay, [&] { return stopping || released; });
  }
  // A status fault answers for the whole request: no line is read and no document is stored.
  if (fault && fault->kind == EsFault::Kind::kStatus) {
    answer(fault->status, fault->body);
    finish(std::move(rec));
    return;
  }
  bulk(*target, rec.body, fault, rec, res);
}

// Line feeds in `n` bytes, found by memchr: the library's vectorised scan,
// whatever this file is compiled with.
static int64_t countLines(const char* p, size_t n) {
  // Text after the last line feed is not counted as a line.
  int64_t lines = 0;
  const char* end = p + n;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

// Line feeds of a gzip stream (members may follow each other), inflated
// whole by libdeflate (GunzipKept): the counting mode keeps up with a sender
// that compresses on several cores, and zlib's streaming inflate took about
// twice as long, time the sender waited for the answer. Nullopt when the
// stream is corrupt or cut.
static std::optional<int64_t> countGzipLines(std::string_view in) {
  const std::optional<std::string_view> decoded = GunzipKept(in);
  if (!decoded) return std::nullopt;
  return countLines(decoded->data(), decoded->size());
}

// Answers from the number of lines alone: neither the actions nor the documents are looked at, and
// nothing is added to requests or documents. WaitForRequests() works in this mode, since answered
// is raised; WaitForDocuments() finds nothing to count.
void EsBulkServer::impl::countOnly(const httplib::Request& req, httplib::Response& res) {
  seq.fetch_add(1);
  int64_t lines = 0;
  if (req.has_header(std::string(kGzipMark))) {
    const std::optional<int64_t> n = countGzipLines(req.body);
    if (!n) {
      res.status = 400;
      res.set_content(errorAnswer("parse_exception", "request body is not valid gzip", 400), "application/json");
      return;
    }
    lines = *n;
  } else {
    lines = countLines(req.body.data(), req.body.size());
  }
  // An action line and a document line make one record, so 6 line feeds give 3 items. An odd line
  // at the end is dropped by the division.
  const int64_t records = lines / 2;
  static constexpr std::string_view kItem = "{\"create\":{\"status\":201}}";
  std::string text = "{\"took\":1,\"errors\":false,\"items\":[";
  // Room for one item and one comma per record and for the closing "]}", so the text does not grow
  // by reallocation in the loop.
  text.reserve(text.size() + static_cast<size_t>(records) * (kItem.size() + 1) + 2);
  for (int64_t i = 0; i < records; ++i) {
    if (i > 0) text += ',';
    text += kItem;
  }
  text += "]}";
  res.status = 200;
  res.set_content(text, "application/json");
  totalDocuments.fetch_add(records);
  std::lock_guard lock(mu);
  ++answered;
  cv.notify_all();
}

// What a document line is, as far as the answer goes.
enum class docKind { kUnreadable, kNoStamp, kStamped };

// The kind of `doc` read by simdjson (not an object counts as unreadable,
// as with the strict reader); nullopt when simdjson does not take it, and
// the strict reader then decides. Thousands of documents a request are
// checked this way when no script wants them parsed.
static std::optional<docKind> simdKind(std::string_view doc) {
  // One parser per thread, because a parser reuses its buffers and can't be shared between
  // handlers. The parsed elements live in it until its next parse, and just the kind leaves this
  // function.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element e;
  if (parser.parse(doc.data(), doc.size()).get(e) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return docKind::kUnreadable;
  for (const simdjson::dom::key_value_pair field : obj) {
    // Looks at the keys of the document itself; an "@timestamp" inside a nested object does not
    // count.
    if (field.key == "@timestamp") return docKind::kStamped;
  }
  return docKind::kNoStamp;
}

// `s` as a JSON string literal, written as the answer's serialiser writes it.
static std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

// Reads the body as pairs of an action line and a document line and writes one item for each pair.
// A request that is malformed as a whole gets status 400 and stores nothing, because accepted
// documents wait in `stored` until the final finish(). A refused document fails just its own item,
// and the answer remains 200 with "errors" true.
void EsBulkServer::impl::bulk(const std::string& target, const std::string& body, std::optional<EsFault> fault,
                              EsRequest& rec, httplib::Response& res) {
  std::function<std::optional<EsItemOutcome>(const std::string&, const nlohmann::json&)> fn;
  {
    std::lock_guard lock(mu);
    // The script is called through this copy without mu held, so it may call the server's own
    // methods, and SetItemScript() can replace it meanwhile.
    fn = script;
  }
  // The views point into body, which is the caller's rec.body. finish() moves rec away, so no line
  // may be read after it.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    // Empty lines are skipped, so the pairs and the line number in the error below count the lines
    // that have text.
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  auto bad = [&](const std::string& reason) {
    res.status = 400;
    res.set_content(errorAnswer("x_content_parse_exception", reason, 400), "application/json");
    rec.status = 400;
    finish(std::move(rec));
  };
  if (lines.empty()) return bad("request body is required");
  if (lines.size() % 2 != 0) return bad("The bulk request must be terminated by a newline [\\n]");
  // The answer is written as it goes, in the serialiser's form of the
  // object it stands for (members in name order, no blanks), rather than
  // built as a tree of thousands of items and serialised after.
  const std::string index = jsonText(target);
  std::string items;
  size_t lastItem = 0;
  bool errors = false;
  std::map<std::string, std::vector<std::string>> stored;
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::string op;
    // The plain create action is recognised by its text, which spares a parse per document. Other
    // spellings of it go through the parser and give the same op.
    if (lines[i] == R"({"create":{}})") {
      op = "create";
    } else {
      auto action = core::jsonx::Parse(lines[i]);
      if (!action || !action->is_object() || action->size() != 1) {
        return bad("Malformed action/metadata line [" + std::to_string(i + 1) + "]");
      }
      op = action->begin().key();
    }
    // Noted before the comma, so that cutting back to this point removes the last item together
    // with its separator. With a single item the list becomes empty.
    lastItem = items.size();
    if (i > 0) items += ',';
    items += '{';
    items += jsonText(op);
    items += ":{";
    auto fail = [&](int status, const std::string& type, const std::string& reason) {
      // The text ends with two braces: one closes the result, the other the item around it.
      items += R"("_index":)" + index + R"(,"error":{"reason":)" + jsonText(reason) + R"(,"type":)" + jsonText(type) +
               R"(},"status":)" + std::to_string(status) + "}}";
      errors = true;
    };
    const std::string_view line = lines[i + 1];
    std::optional<docKind> kind;
    nlohmann::json doc;
    // A script needs the parsed document, so the quick check is used just when there is none. If
    // simdjson refuses the line, kind stays empty and the strict reader decides.
    if (!fn) kind = simdKind(line);
    if (!kind) {
      auto parsed = core::jsonx::Parse(line);
      if (parsed) doc = std::move(*parsed);
      kind = !parsed || !doc.is_object() ? docKind::kUnreadable
             : doc.contains("@timestamp")          ? docKind::kStamped
                                                    : docKind::kNoStamp;
    }
    // The order decides which error is told: the operation first, then the form of the document,
    // then the timestamp. The script is asked last, for documents that would otherwise be
    // accepted, and a status below 300 from it counts as created with 201.
    if (op != "create") {
      fail(400, "illegal_argument_exception", "only write ops with an op_type of create are allowed in data streams");
    } else if (*kind == docKind::kUnreadable) {
      fail(400, "mapper_parsing_exception", "failed to parse");
    } else if (*kind == docKind::kNoStamp) {
      fail(400, "illegal_argument_exception", "data stream timestamp field [@timestamp] is missing");
    } else if (auto chosen = fn ? fn(target, doc) : std::nullopt; chosen && chosen->status >= 300) {
      fail(chosen->status, chosen->type, chosen->reason);
    } else {
      items += R"("_id":"id-)" + std::to_string(ids.fetch_add(1) + 1) + R"(","_index":)" + index +
               R"(,"_version":1,"result":"created","status":201}})";
      // Copies the line, since the view would not outlive the request's body.
      stored[target].emplace_back(line);
      totalDocuments.fetch_add(1);
    }
  }
  // Shortens the answer alone: the document of the missing item is still stored, and "errors"
  // still reflects it.
  if (fault && fault->kind == EsFault::Kind::kOneItemShort) items.resize(lastItem);
  std::string text = std::string(R"({"errors":)") + (errors ? "true" : "false") + R"(,"items":[)" + items +
                     R"(],"took":3})";
  res.status = 200;
  rec.status = 200;
  // These faults change what the client reads, not what happened: the documents were accepted and
  // are stored below. A client that sends them again leaves a second copy in Documents().
  if (fault && fault->kind == EsFault::Kind::kEmpty) {
    text.clear();
  } else if (fault && fault->kind == EsFault::Kind::kNull) {
    text = "null";
  } else if (fault && fault->kind == EsFault::Kind::kMalformed) {
    text = "{\"took\":3,\"errors\":tru";
  }
  if (fault && fault->kind == EsFault::Kind::kCut) {
    std::string half = text.substr(0, text.size() / 2);
    // Announces the full length but sends the first half, then returns false, which makes httplib
    // break off the connection. For a text of 100 bytes the client gets 50 and sees the body end
    // too soon.
    res.set_content_provider(text.size(), "application/json",
                             [half](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < half.size()) sink.write(half.data() + offset, half.size() - offset);
                               return false;
                             });
  } else {
    res.set_content(text, "application/json");
  }
  finish(std::move(rec), std::move(stored));
}

EsBulkServer::EsBulkServer(EsBulkServerOptions options) : impl_(std::make_unique<impl>()) {
  // Holds for the whole process. Without it, writing to a connection that the client has closed
  // could end the test program.
  signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  std::unique_ptr<httplib::Server> srv;
  if (impl_->options.tls) {
    srv = std::make_unique<httplib::SSLServer>(impl_->options.cert_path.c_str(), impl_->options.key_path.c_str());
  } else {
    srv = std::make_unique<BulkServer>();
  }
  if (!srv->is_valid()) throw std::runtime_error("es bulk server: server could not be made (TLS files?)");
  srv->set_tcp_nodelay(true);
  srv->set_keep_alive_max_count(1000000);
  // A connection occupies a worker while it is served, and a delayed request holds its worker for
  // the length of the delay.
  srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Bodies are decoded here so that the request records the encoding.
  srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // httplib hands the request over as const, but the header must go before httplib reads the
    // body, since it would decompress the body by it. Encodings other than gzip are left alone.
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    auto it = headers.find("Content-Encoding");
    if (it != headers.end() && lower(it->second) == "gzip") {
      headers.erase(it);
      headers.emplace(std::string(kGzipMark), "1");
    }
    ReserveRequestBody(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  const int at = impl_->options.port;
  // Port 0 lets the system choose, and the chosen port is stored while it is tested. A fixed port
  // is stored after the bind has succeeded.
  const bool bound =
      at == 0 ? (impl_->port = srv->bind_to_any_port("127.0.0.1")) > 0 : srv->bind_to_port("127.0.0.1", at);
  if (!bound) throw std::runtime_error("es bulk server: cannot listen on 127.0.0.1");
  if (at != 0) impl_->port = at;
  // srv is empty after the move, so the listener thread gets this pointer. It stays valid because
  // the destructor joins the thread before impl_ is destroyed.
  httplib::Server* raw = srv.get();
  impl_->server = std::move(srv);
  impl_->listener = std::thread([raw] { raw->listen_after_bind(); });
  // Waits up to about 30 s for the accept loop, so that a server destroyed right after its
  // construction has a running loop to stop.
  for (int i = 0; i < 30000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EsBulkServer::~EsBulkServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Comes before stop() and the join: handlers in a delay wake up now, where the join would
    // otherwise wait until their delays had passed.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

int EsBulkServer::Port() const { return impl_->port; }
std::string EsBulkServer::URL() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
void EsBulkServer::FailNext(EsFault fault, int count) {
  std::lock_guard lock(impl_->mu);
  // Adds to the end, so faults from earlier calls are used first; a count of zero or less adds
  // nothing.
  for (int i = 0; i < count; ++i) impl_->faults.push_back(fault);
}
void EsBulkServer::SetItemScript(
    std::function<std::optional<EsItemOutcome>(const std::string&, const nlohmann::json&)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}
void EsBulkServer::SetPutStatus(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->putStatus[path] = {status, std::move(body)};
}
void EsBulkServer::SetBasicAuth(std::optional<std::pair<std::string, std::string>> credentials) {
  std::lock_guard lock(impl_->mu);
  impl_->auth = std::move(credentials);
}
void EsBulkServer::ReleaseDelayed() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}
std::vector<EsRequest> EsBulkServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
int EsBulkServer::RequestCount() const { return impl_->seq.load(); }
std::vector<std::string> EsBulkServer::Documents(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->documents.find(target);
  // A target that has stored nothing gives an empty list, the same as an unknown one.
  return it == impl_->documents.end() ? std::vector<std::string>{} : it->second;
}
std::vector<std::string> EsBulkServer::Targets() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [t, _] : impl_->documents) out.push_back(t);
  return out;
}
bool EsBulkServer::WaitForDocuments(const std::string& target, size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // The condition is tested before waiting, so documents already stored return true at once; false
  // means that the bound has passed.
  return impl_->cv.wait_for(lock, bound, [&] {
    auto it = impl_->documents.find(target);
    return it != impl_->documents.end() && it->second.size() >= n;
  });
}
bool EsBulkServer::WaitForRequests(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // Waits for handled requests, so their records can be read from Requests() afterwards.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->answered >= n; });
}
EsTotals EsBulkServer::Totals() const {
  // The three counters are read one after another, not as one snapshot; while requests are running
  // they may belong to different moments.
  return EsTotals{.requests = impl_->seq.load(),
                  .documents = impl_->totalDocuments.load(),
                  .wire_bytes = impl_->wireBytes.load()};
}

// Starts the records afresh, so WaitForRequests(1) then waits for a new request. RequestCount(),
// Totals(), request numbers and document ids go on from where they were, and queued faults and
// scripts stay in force.
void EsBulkServer::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->documents.clear();
  impl_->answered = 0;
}

}  // namespace quorvand::testsupport
