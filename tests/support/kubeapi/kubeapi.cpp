/*
 * Runs an HTTP or HTTPS server on a loopback port that behaves like a small Kubernetes API server,
 * and lets a test steer it. Objects live in one store per resource type; each Apply and each
 * successful Delete raises a shared revision counter and publishes a Change, from which eventFor
 * works out what a watch with a given selection sees. Test calls and server threads share this
 * state under impl_->mu, and changes that waiters depend on are signalled through impl_->cv.
 * InClusterFixture copies a running server's CA and token into files and points the service
 * environment variables at a server, as a pod would find them.
 */
#include "tests/support/kubeapi/kubeapi.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/jsonx/parse.h"
#include "tests/support/kubeapi/pki.h"
#include "tests/support/kubeapi/server.h"
#include "tests/support/process.h"

namespace quorvand::testsupport::kubeapi {

using namespace detail;

// Leaves group and namespaced at the defaults of ResourceType, where Deployments sets a group and
// Nodes turns namespaced off.
ResourceType Pods() {
  ResourceType t;
  t.kind = "Pod";
  t.plural = "pods";
  t.singular = "pod";
  t.shortNames = {"po"};
  t.subresources = {"status", "log"};
  return t;
}

// With namespaced false, Apply and Delete ignore a namespace and key the object as "/name".
ResourceType Nodes() {
  ResourceType t;
  t.kind = "Node";
  t.plural = "nodes";
  t.singular = "node";
  t.namespaced = false;
  t.shortNames = {"no"};
  t.subresources = {"status"};
  return t;
}

ResourceType Namespaces() {
  ResourceType t;
  t.kind = "Namespace";
  t.plural = "namespaces";
  t.singular = "namespace";
  t.namespaced = false;
  t.shortNames = {"ns"};
  return t;
}

ResourceType Deployments() {
  ResourceType t;
  t.group = "apps";
  t.kind = "Deployment";
  t.plural = "deployments";
  t.singular = "deployment";
  t.shortNames = {"deploy"};
  t.subresources = {"status", "scale"};
  return t;
}

// The first value wins when a parameter is repeated. An absent parameter gives nullopt, a present
// one without a value gives an empty string.
std::optional<std::string> LoggedRequest::Param(const std::string& name) const {
  auto all = Params(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Collects the values in query order. For "a=1&b&a=2", the name a gives "1" and "2", and b gives
// one empty string.
std::vector<std::string> LoggedRequest::Params(const std::string& name) const {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    size_t eq = part.find('=');
    // The name is decoded before it is compared, so an escaped spelling matches too; the true
    // argument also turns '+' into a space.
    if (httplib::detail::decode_url(part.substr(0, eq), true) == name)
      out.push_back(eq == std::string::npos ? "" : httplib::detail::decode_url(part.substr(eq + 1), true));
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> LoggedRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}
namespace {

// Strips spaces only, so tabs and line breaks stay; a string of nothing but spaces becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Splits at top-level commas (not inside parentheses).
std::vector<std::string> splitRequirements(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    // The depth test keeps a value list whole: "env in (a,b),tier=x" splits into "env in (a,b)"
    // and "tier=x".
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // Blank input gives no pieces, but an empty piece after a comma is kept, so "a," gives "a" and
  // "". The parsers can then refuse it instead of overlooking it.
  if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
  return out;
}

// All requirements must hold, so an empty list matches every object. get returns nullopt for a key
// the object lacks, which each operator treats in its own way.
bool matches(const std::vector<Requirement>& reqs, const std::function<std::optional<std::string>(const std::string&)>& get) {
  for (const auto& r : reqs) {
    auto v = get(r.key);
    switch (r.op) {
      case Requirement::kEq:
      case Requirement::kIn:
        if (!v || !r.values.count(*v)) return false;
        break;
      case Requirement::kNe:
      case Requirement::kNotIn:
        // A missing key satisfies != and notin, as in Kubernetes label selectors: "env!=prod" also
        // selects objects without an env label.
        if (v && r.values.count(*v)) return false;
        break;
      case Requirement::kExists:
        if (!v) return false;
        break;
      case Requirement::kNotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

// Follows a dotted path down through nested objects. A leaf that is not a string is compared by
// its JSON text, so the boolean true reads as "true".
std::optional<std::string> fieldOf(const json& obj, const std::string& key) {
  const json* cur = &obj;
  size_t pos = 0;
  while (true) {
    size_t dot = key.find('.', pos);
    std::string part = key.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // These two fields read as empty when unset, so "spec.nodeName=" selects pods that have no
    // node yet. Any other missing field counts as absent.
    if (!cur->is_object() || !cur->contains(part)) return key == "spec.nodeName" || key == "status.phase" ? std::optional<std::string>("") : std::nullopt;
    cur = &(*cur)[part];
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  return cur->dump();
}

// Each level is checked for presence and type, since metadata or labels may be missing or null. A
// label whose value is not a string counts as absent.
std::optional<std::string> labelOf(const json& obj, const std::string& key) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return std::nullopt;
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return std::nullopt;
  auto v = l->find(key);
  if (v == l->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) {
    std::fprintf(stderr, "kubeapi: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace

namespace detail {

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reasonOf(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "AlreadyExists";
    case 410: return "Expired";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    // Codes not listed fall back by class: 502 gives InternalError and 418 gives BadRequest.
    default: return code >= 500 ? "InternalError" : "BadRequest";
  }
}

// Also serves as the object of the ERROR event that SendWatchError queues.
json statusObject(int code, const std::string& message) {
  return json{{"kind", "Status"},   {"apiVersion", "v1"},          {"metadata", json::object()},
              {"status", "Failure"}, {"message", message},         {"reason", reasonOf(code)},
              {"code", code}};
}

std::string hexEncode(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps both table indexes within 0 to 15 for bytes above 127. "a/"
  // becomes "612f".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Inverse of hexEncode and just as strict: an odd length, an upper-case digit or any other
// character gives nullopt. An empty string decodes to an empty string.
std::optional<std::string> hexDecode(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[i + k];
      int n = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (n < 0) return std::nullopt;
      v = v * 16 + n;
    }
    out += static_cast<char>(v);
  }
  return out;
}

// Returns nullopt for a malformed selector and an empty list for a blank one, which matches
// everything. The forms are tried in a fixed order, because the text of one operator can contain
// another.
std::optional<std::vector<Requirement>> parseLabelSelector(const std::string& s) {
  std::vector<Requirement> out;
  if (trim(s).empty()) return out;
  for (const auto& part : splitRequirements(s)) {
    // Comes from input such as "a,,b" or a trailing comma. Refusing it here also makes part[0]
    // below valid.
    if (part.empty()) return std::nullopt;
    Requirement r;
    size_t p;
    // Parses "key in (v1, v2)" and its notin form. The operator length includes the spaces around
    // it: for "env in (a, b)" at is 3 and oplen 4, which leaves key "env" and the values "a" and
    // "b".
    auto setForm = [&](size_t at, size_t oplen, Requirement::Op op) -> bool {
      r.op = op;
      r.key = trim(part.substr(0, at));
      std::string rest = trim(part.substr(at + oplen));
      // The size test comes first because front and back need a string that is not empty.
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
      for (auto& v : splitRequirements(rest.substr(1, rest.size() - 2))) r.values.insert(v);
      return !r.key.empty();
    };
    if (part[0] == '!') {
      r.op = Requirement::kNotExists;
      r.key = trim(part.substr(1));
    } else if ((p = part.find(" notin ")) != std::string::npos) {
      if (!setForm(p, 7, Requirement::kNotIn)) return std::nullopt;
    } else if ((p = part.find(" in ")) != std::string::npos) {
      if (!setForm(p, 4, Requirement::kIn)) return std::nullopt;
    } else if ((p = part.find("!=")) != std::string::npos) {
      // Must be tried before the single '=', which would split "a!=b" into the key "a!" and the
      // value "b".
      r.op = Requirement::kNe;
      r.key = trim(part.substr(0, p));
      r.values.insert(trim(part.substr(p + 2)));
    } else if ((p = part.find("==")) != std::string::npos) {
      // Also ahead of the single '=', which would read "a==b" as the value "=b".
      r.key = trim(part.substr(0, p));
      r.values.insert(trim(part.substr(p + 2)));
    } else if ((p = part.find('=')) != std::string::npos) {
      r.key = trim(part.substr(0, p));
      r.values.insert(trim(part.substr(p + 1)));
    } else {
      r.op = Requirement::kExists;
      r.key = part;
    }
    // Catches what the branches above let through: "!a=b" ends up with the key "a=b", and "a b"
    // with a space in its key.
    if (r.key.empty() || r.key.find_first_of(" ()=!") != std::string::npos) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

// Accepts only the equality forms, with no sets or existence tests. err is written just when the
// result is nullopt. Text around the operator is not trimmed, so "metadata.name = x" is refused
// for its key "metadata.name " with the space.
std::optional<std::vector<Requirement>> parseFieldSelector(const std::string& s, std::string& err) {
  std::vector<Requirement> out;
  if (trim(s).empty()) return out;
  for (const auto& part : splitRequirements(s)) {
    Requirement r;
    size_t p;
    if ((p = part.find("!=")) != std::string::npos) {
      r.op = Requirement::kNe;
      r.key = part.substr(0, p);
      r.values.insert(part.substr(p + 2));
    } else if ((p = part.find("==")) != std::string::npos) {
      r.key = part.substr(0, p);
      r.values.insert(part.substr(p + 2));
    } else if ((p = part.find('=')) != std::string::npos) {
      r.key = part.substr(0, p);
      r.values.insert(part.substr(p + 1));
    } else {
      err = "invalid selector: '" + s + "'; can't understand '" + part + "'";
      return std::nullopt;
    }
    // Other fields are refused with an error instead of silently matching nothing.
    if (r.key != "metadata.name" && r.key != "metadata.namespace" && r.key != "spec.nodeName" &&
        r.key != "status.phase") {
      err = "field label not supported: " + r.key;
      return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An empty ns selects across all namespaces. An object without a namespace compares as "", so a
// selection with a namespace never matches it.
bool Selection::Match(const json& obj) const {
  auto md = obj.find("metadata");
  std::string objNS = md != obj.end() && md->is_object() ? md->value("namespace", "") : "";
  if (!ns.empty() && objNS != ns) return false;
  if (!matches(labels, [&](const std::string& k) { return labelOf(obj, k); })) return false;
  return matches(fields, [&](const std::string& k) { return fieldOf(obj, k); });
}

// Translates a change into the event a watch with this selection should see, or nullopt for none.
// With the selector app=web, a pod relabelled from web to db leaves the selection and gives
// DELETED; the reverse gives ADDED; a change that stays inside gives MODIFIED.
std::optional<std::pair<std::string, json>> eventFor(const Selection& sel, const Change& c) {
  const bool now = sel.Match(c.object);
  const bool before = c.type == "MODIFIED" && !c.previous.is_null() && sel.Match(c.previous);
  // Additions and deletions have no earlier state to compare with, so they keep their type and are
  // only filtered.
  if (c.type != "MODIFIED" || c.previous.is_null()) {
    if (!now) return std::nullopt;
    return std::make_pair(c.type, c.object);
  }
  if (now) return std::make_pair(std::string(before ? "MODIFIED" : "ADDED"), c.object);
  if (!before) return std::nullopt;
  // The watcher last saw the object in its previous state, so that is what it gets back, but
  // stamped with the revision of this change so that its position in the stream moves forward.
  json gone = c.previous;
  gone["metadata"]["resourceVersion"] = std::to_string(c.rv);
  return std::make_pair(std::string("DELETED"), std::move(gone));
}

// '|' separates the parts because an API version may itself contain a slash: "apps/v1" and
// "deployments" give "apps/v1|deployments".
std::string storeKey(const std::string& api_version, const std::string& plural) { return api_version + "|" + plural; }

std::string eventLine(const std::string& type, const json& object) {
  json ev = json::object();
  ev["type"] = type;
  ev["object"] = object;
  // dump without indentation escapes line breaks inside strings, so the final newline is the only
  // one and marks the end of the event.
  return ev.dump() + "\n";
}

// Skips the leading slash and drops empty segments, so "/api/v1//pods/" gives api, v1 and pods.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    // Decoding after the split keeps an escaped slash inside its segment. The false argument
    // leaves '+' as it is, since it means a space only in queries.
    if (slash > pos) out.push_back(httplib::detail::decode_url(path.substr(pos, slash - pos), false));
    pos = slash + 1;
  }
  return out;
}

}  // namespace detail

// Returns only once the server accepts requests, with its port known. Both authorities and their
// files are made even without TLS, so CAFile and OtherCAFile can be used in either mode.
FakeAPIServer::FakeAPIServer(Options options) : impl_(std::make_unique<impl>()) {
  impl_->options = options;
  impl_->ca = std::make_unique<CertificateAuthority>("kubeapi-test-ca");
  impl_->other_ca = std::make_unique<CertificateAuthority>("kubeapi-other-ca");
  impl_->ca_file = (impl_->dir.path() / "ca.crt").string();
  impl_->other_ca_file = (impl_->dir.path() / "other-ca.crt").string();
  writeFile(impl_->ca_file, impl_->ca->CertPEM());
  writeFile(impl_->other_ca_file, impl_->other_ca->CertPEM());

  if (options.tls) {
    KeyPair kp = impl_->ca->ServerCertificate();
    // The memory BIO reads straight from the string's buffer without copying, so kp must stay
    // alive until the BIO has been read.
    BIO* cb = BIO_new_mem_buf(kp.cert_pem.data(), static_cast<int>(kp.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    X509_STORE* store = nullptr;
    // A store makes the server demand a client certificate signed by this CA; with a null store
    // none is asked for.
    if (options.require_client_cert) {
      store = X509_STORE_new();
      BIO* ab = BIO_new_mem_buf(impl_->ca->CertPEM().data(), static_cast<int>(impl_->ca->CertPEM().size()));
      X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
      BIO_free(ab);
      X509_STORE_add_cert(store, ca);
      // The store holds its own reference to the certificate, so this one can be dropped.
      X509_free(ca);
    }
    impl_->server = std::make_unique<httplib::SSLServer>(cert, key, store);
    // The server's TLS context keeps its own references to certificate and key. The store is not
    // freed here, because the context takes it over.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto* srv = impl_->server.get();
  // httplib keeps a pool thread busy for as long as a connection lasts, so each open watch or held
  // request occupies one. A small pool would leave later requests waiting behind them.
  srv->new_task_queue = [] { return new httplib::ThreadPool(64); };
  srv->set_keep_alive_max_count(1000);
  // As the API server does: without it a reply written in two parts waits
  // out the client's delayed acknowledgement, 40 ms a request.
  srv->set_tcp_nodelay(true);
  // One handler takes every path for the five methods registered below, so what a path means is
  // decided in impl::handle.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Delete(".*", handler);
  srv->Patch(".*", handler);
  // The system picks a free port, which lets several servers run side by side.
  impl_->port = srv->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "kubeapi: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  // The wait after this line matters to the destructor as well: stop() acts on a server that is
  // already running.
  impl_->listener = std::thread([srv] { srv->listen_after_bind(); });
  while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. Watches are closed and waiters woken first, because listening ends only when
// the pool's threads have finished. The lock is released before stop() and join(), as those
// threads need it to get out.
FakeAPIServer::~FakeAPIServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    for (auto& w : impl_->watchers) w->closed = true;
    impl_->cv.notify_all();
  }
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeAPIServer::URL() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
int FakeAPIServer::Port() const { return impl_->port; }
std::string FakeAPIServer::CAFile() const { return impl_->ca_file; }
std::string FakeAPIServer::OtherCAFile() const { return impl_->other_ca_file; }

// Each call writes its own numbered pair, such as client-1.crt and client-1.key, so asking twice
// for the same common name does not overwrite the earlier files.
ClientCert FakeAPIServer::ClientCertificate(const std::string& common_name) {
  KeyPair kp = impl_->ca->ClientCertificate(common_name);
  int n;
  {
    // Only the number needs the lock; the files written afterwards belong to this call alone.
    std::lock_guard lock(impl_->mu);
    n = ++impl_->client_certs;
  }
  ClientCert out{(impl_->dir.path() / ("client-" + std::to_string(n) + ".crt")).string(),
                 (impl_->dir.path() / ("client-" + std::to_string(n) + ".key")).string()};
  writeFile(out.cert_path, kp.cert_pem);
  writeFile(out.key_path, kp.key_pem);
  return out;
}

std::string FakeAPIServer::Token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token;
}

void FakeAPIServer::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

// Registering a known type again replaces its description but keeps its objects and its place in
// the order.
void FakeAPIServer::AddResource(ResourceType type) {
  std::lock_guard lock(impl_->mu);
  // The key is taken before type is moved into the store below.
  std::string key = storeKey(type.APIVersion(), type.plural);
  if (!impl_->stores.count(key)) impl_->order.push_back(key);
  impl_->stores[key].type = std::move(type);
}

// Creates the object or replaces it whole, without merging, and returns it as stored, with uid,
// resourceVersion and creationTimestamp filled in. Bad input or an unregistered type aborts the
// test program.
std::string FakeAPIServer::Apply(const std::string& object_json) {
  auto parsed = core::jsonx::Parse(object_json);
  json obj = parsed ? std::move(*parsed) : json();
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].contains("name")) {
    std::fprintf(stderr, "kubeapi: Apply needs an object with metadata.name: %s\n", object_json.c_str());
    std::abort();
  }
  std::lock_guard lock(impl_->mu);
  Store* st = nullptr;
  // The stores are keyed by plural, which an object does not carry, so the type is found by
  // comparing apiVersion and kind.
  for (auto& [k, s] : impl_->stores)
    if (s.type.APIVersion() == obj.value("apiVersion", "") && s.type.kind == obj.value("kind", "")) st = &s;
  if (st == nullptr) {
    std::fprintf(stderr, "kubeapi: Apply of an unknown type: %s\n", object_json.c_str());
    std::abort();
  }
  json& md = obj["metadata"];
  // A namespaced object without a namespace goes to "default", so a pod web is keyed "default/web"
  // while a node n1 is keyed "/n1".
  std::string ns = st->type.namespaced ? md.value("namespace", "default") : "";
  if (st->type.namespaced) md["namespace"] = ns;
  std::string key = ns + "/" + md["name"].get<std::string>();
  auto old = st->objects.find(key);
  bool existed = old != st->objects.end();
  if (existed) {
    // An update keeps the stored uid whatever the input says, since the uid identifies one object
    // for its whole life.
    md["uid"] = old->second["metadata"]["uid"];
  } else if (!md.contains("uid")) {
    char buf[64];
    uint64_t n = ++impl_->uid_counter;
    // The counter fills the last twelve hex digits, so uids are unique and repeat from run to run:
    // the tenth ends in 00000000000a.
    std::snprintf(buf, sizeof buf, "6b7f0000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
    md["uid"] = buf;
  }
  // One counter serves all types, so versions give a single order of changes across the stores.
  md["resourceVersion"] = std::to_string(++impl_->rv);
  // A constant time keeps stored objects independent of the clock.
  if (!md.contains("creationTimestamp")) md["creationTimestamp"] = "2026-01-02T03:04:05Z";
  // Must be copied before the next line overwrites the entry; eventFor needs the old state to tell
  // whether an object entered or left a selection.
  json previous = existed ? old->second : json(nullptr);
  st->objects[key] = obj;
  impl_->publish({impl_->rv, storeKey(st->type.APIVersion(), st->type.plural), existed ? "MODIFIED" : "ADDED", obj,
                  std::move(previous)});
  return obj.dump();
}

// Returns false when the type or the object is unknown, and then neither the revision nor any
// watch is touched.
bool FakeAPIServer::Delete(const std::string& api_version, const std::string& plural, const std::string& ns,
                           const std::string& name) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->stores.find(storeKey(api_version, plural));
  if (st == impl_->stores.end()) return false;
  auto it = st->second.objects.find((st->second.type.namespaced ? ns : "") + "/" + name);
  if (it == st->second.objects.end()) return false;
  // Copied first, because erase destroys the stored object and the event still needs its last
  // state.
  json obj = it->second;
  st->second.objects.erase(it);
  // A deletion gets a revision of its own, so the event carries a newer version than the object
  // had in the store.
  obj["metadata"]["resourceVersion"] = std::to_string(++impl_->rv);
  impl_->publish({impl_->rv, st->first, "DELETED", obj});
  return true;
}

int64_t FakeAPIServer::ResourceVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rv;
}

// Records the current revision as compacted and drops the change history up to it. Stored objects
// stay, so only replay of older changes is lost.
void FakeAPIServer::Compact() {
  std::lock_guard lock(impl_->mu);
  impl_->compacted = impl_->rv;
  impl_->history.clear();
}

void FakeAPIServer::SendBookmark() {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watchers) {
    // Only watches with bookmarks set get one.
    if (!w->bookmarks || w->closed) continue;
    const auto& t = impl_->stores[w->store].type;
    // Carries just the type and the current revision, enough for a client to resume from there.
    json bm = {{"kind", t.kind},
               {"apiVersion", t.APIVersion()},
               {"metadata", {{"resourceVersion", std::to_string(impl_->rv)}}}};
    w->queue.push_back(eventLine("BOOKMARK", bm));
  }
  impl_->cv.notify_all();
}

// Ends every open watch with an ERROR event holding a Status object. The event is queued before
// closed is set, and SendBookmark adds nothing to a closed watch, so it stays the last of the two
// kinds.
void FakeAPIServer::SendWatchError(int code, const std::string& message) {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watchers) {
    if (w->closed) continue;
    w->queue.push_back(eventLine("ERROR", statusObject(code, message)));
    w->closed = true;
  }
  impl_->cv.notify_all();
}

// Ends the watches without queuing an event, unlike SendWatchError.
void FakeAPIServer::CloseWatches() {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watchers) w->closed = true;
  impl_->cv.notify_all();
}

int FakeAPIServer::OpenWatches() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // A closed watch can still be in the list, so its size would count too many.
  for (auto& w : impl_->watchers) n += w->closed ? 0 : 1;
  return n;
}

// True as soon as at least n watches are open, false when the bound passes first. The count is
// repeated here because OpenWatches would lock mu a second time.
bool FakeAPIServer::WaitForWatches(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] {
    int open = 0;
    for (auto& w : impl_->watchers) open += w->closed ? 0 : 1;
    return open >= n;
  });
}

// Moves the raw body into a shared, immutable string, so a large one can be used by several
// holders without being copied.
void FakeAPIServer::Script(Fault fault) {
  std::lock_guard lock(impl_->mu);
  auto raw = std::make_shared<const std::string>(std::move(fault.raw_body));
  // A moved-from string has an unspecified value; clearing it makes the queued fault's own body
  // definitely empty.
  fault.raw_body.clear();
  impl_->faults.push_back({std::move(fault), std::move(raw)});
}

void FakeAPIServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeAPIServer::ReleaseHeld() {
  std::lock_guard lock(impl_->mu);
  // Set under mu, so a waiter cannot miss it between testing its condition and going to sleep.
  impl_->released = true;
  impl_->cv.notify_all();
}

int FakeAPIServer::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

// n is a minimum, and false means the bound passed first.
bool FakeAPIServer::WaitForHeld(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->held >= n; });
}

// Returns a copy, so a test can go through it without the lock while the server keeps logging.
std::vector<LoggedRequest> FakeAPIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeAPIServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts the requests in the log now, so ClearRequests starts the count again.
bool FakeAPIServer::WaitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

struct InClusterFixture::state {
  TempDir dir;
  std::string port;
  // The value each variable had before SetEnv, with nullopt for one that was not set.
  std::map<std::string, std::optional<std::string>> saved;
};

// Fills the directory but leaves the environment alone until SetEnv is called. state_ is created
// first because the path methods read from it.
InClusterFixture::InClusterFixture(const FakeAPIServer& server, std::string ns) : state_(std::make_unique<state>()) {
  state_->port = std::to_string(server.Port());
  std::ifstream ca(server.CAFile(), std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  writeFile(CAPath(), pem);
  writeFile(NamespacePath(), ns);
  WriteToken(server.Token());
}

// Puts back only what SetEnv saved. A variable that was unset is removed again rather than left
// empty.
InClusterFixture::~InClusterFixture() {
  for (const auto& [k, v] : state_->saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

std::string InClusterFixture::Dir() const { return state_->dir.path().string(); }
std::string InClusterFixture::TokenPath() const { return (state_->dir.path() / "token").string(); }
std::string InClusterFixture::CAPath() const { return (state_->dir.path() / "ca.crt").string(); }
std::string InClusterFixture::NamespacePath() const { return (state_->dir.path() / "namespace").string(); }
std::string InClusterFixture::Port() const { return state_->port; }

void InClusterFixture::WriteToken(const std::string& token) const {
  // Written beside and renamed, as the kubelet swaps projected tokens.
  std::string tmp = TokenPath() + ".new";
  // The temporary file is in the same directory, so the rename replaces the token in one step and
  // a reader sees either the old token or the whole new one.
  writeFile(tmp, token);
  std::filesystem::rename(tmp, TokenPath());
}

void InClusterFixture::SetEnv() {
  for (const char* k : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
    // A second call must not save again, or it would record the fixture's own values and the
    // destructor would restore those.
    if (state_->saved.count(k)) continue;
    const char* v = std::getenv(k);
    state_->saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("KUBERNETES_SERVICE_HOST", Host().c_str(), 1);
  ::setenv("KUBERNETES_SERVICE_PORT", Port().c_str(), 1);
}

}  // namespace quorvand::testsupport::kubeapi
