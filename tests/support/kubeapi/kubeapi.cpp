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
#include "tests/support/process.h"

namespace quorvand::testsupport::kubeapi {

using json = nlohmann::json;

ResourceType Pods() {
  ResourceType t;
  t.kind = "Pod";
  t.plural = "pods";
  t.singular = "pod";
  t.shortNames = {"po"};
  t.subresources = {"status", "log"};
  return t;
}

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

std::optional<std::string> LoggedRequest::Param(const std::string& name) const {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    size_t eq = part.find('=');
    std::string key = httplib::detail::decode_url(part.substr(0, eq), true);
    if (key == name) return eq == std::string::npos ? "" : httplib::detail::decode_url(part.substr(eq + 1), true);
    pos = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr size_t kGzipThreshold = 128 * 1024;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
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
    default: return code >= 500 ? "InternalError" : "BadRequest";
  }
}

json statusObject(int code, const std::string& message) {
  return json{{"kind", "Status"},   {"apiVersion", "v1"},          {"metadata", json::object()},
              {"status", "Failure"}, {"message", message},         {"reason", reasonOf(code)},
              {"code", code}};
}

std::string hexEncode(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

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

// Splits at top-level commas (not inside parentheses).
std::vector<std::string> splitRequirements(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
  return out;
}

struct Requirement {
  enum Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists } op = kEq;
  std::string key;
  std::set<std::string> values;
};

std::optional<std::vector<Requirement>> parseLabelSelector(const std::string& s) {
  std::vector<Requirement> out;
  if (trim(s).empty()) return out;
  for (const auto& part : splitRequirements(s)) {
    if (part.empty()) return std::nullopt;
    Requirement r;
    size_t p;
    auto setForm = [&](size_t at, size_t oplen, Requirement::Op op) -> bool {
      r.op = op;
      r.key = trim(part.substr(0, at));
      std::string rest = trim(part.substr(at + oplen));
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
      r.op = Requirement::kNe;
      r.key = trim(part.substr(0, p));
      r.values.insert(trim(part.substr(p + 2)));
    } else if ((p = part.find("==")) != std::string::npos) {
      r.key = trim(part.substr(0, p));
      r.values.insert(trim(part.substr(p + 2)));
    } else if ((p = part.find('=')) != std::string::npos) {
      r.key = trim(part.substr(0, p));
      r.values.insert(trim(part.substr(p + 1)));
    } else {
      r.op = Requirement::kExists;
      r.key = part;
    }
    if (r.key.empty() || r.key.find_first_of(" ()=!") != std::string::npos) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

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
    if (r.key != "metadata.name" && r.key != "metadata.namespace" && r.key != "spec.nodeName") {
      err = "field label not supported: " + r.key;
      return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> fieldOf(const json& obj, const std::string& key) {
  const json* cur = &obj;
  size_t pos = 0;
  while (true) {
    size_t dot = key.find('.', pos);
    std::string part = key.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!cur->is_object() || !cur->contains(part)) return key == "spec.nodeName" ? std::optional<std::string>("") : std::nullopt;
    cur = &(*cur)[part];
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  return cur->dump();
}

std::optional<std::string> labelOf(const json& obj, const std::string& key) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return std::nullopt;
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return std::nullopt;
  auto v = l->find(key);
  if (v == l->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

struct Selection {
  std::string ns;  // empty: all namespaces
  std::vector<Requirement> labels;
  std::vector<Requirement> fields;

  bool Match(const json& obj) const {
    auto md = obj.find("metadata");
    std::string objNS = md != obj.end() && md->is_object() ? md->value("namespace", "") : "";
    if (!ns.empty() && objNS != ns) return false;
    if (!matches(labels, [&](const std::string& k) { return labelOf(obj, k); })) return false;
    return matches(fields, [&](const std::string& k) { return fieldOf(obj, k); });
  }
};

struct Store {
  ResourceType type;
  std::map<std::string, json> objects;  // "<namespace>/<name>"
};

struct Change {
  int64_t rv;
  std::string store;
  std::string type;  // ADDED, MODIFIED, DELETED
  json object;
};

struct Watcher {
  std::string store;
  Selection sel;
  bool bookmarks = false;
  std::deque<std::string> queue;
  bool closed = false;
  bool cut = false;
  // A scripted raw body sent before the queue, shared with the script (a
  // benchmark's body is large: never copied) and written in slices.
  std::shared_ptr<const std::string> raw;
  size_t rawAt = 0;
};

// A script with its raw body held apart: taking it for a request copies the
// small record only.
struct scriptedFault {
  Fault fault;
  std::shared_ptr<const std::string> raw;
};

std::string storeKey(const std::string& api_version, const std::string& plural) { return api_version + "|" + plural; }

std::string eventLine(const std::string& type, const json& object) {
  json ev = json::object();
  ev["type"] = type;
  ev["object"] = object;
  return ev.dump() + "\n";
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) out.push_back(httplib::detail::decode_url(path.substr(pos, slash - pos), false));
    pos = slash + 1;
  }
  return out;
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

struct FakeAPIServer::impl {
  Options options;
  TempDir dir;
  std::unique_ptr<CertificateAuthority> ca;
  std::unique_ptr<CertificateAuthority> other_ca;
  std::string ca_file, other_ca_file;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  int client_certs = 0;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  bool stop = false;
  std::string token = "kubeapi-token-1";
  std::map<std::string, Store> stores;
  std::vector<std::string> order;  // store keys in the order added
  std::vector<Change> history;
  int64_t rv = 1000;
  int64_t compacted = 0;
  std::atomic<uint64_t> uid_counter{0};
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<scriptedFault> faults;
  bool released = false;
  int held = 0;
  std::vector<LoggedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res);
  void answerStatus(httplib::Response& res, int code, const std::string& message) {
    res.status = code;
    res.set_content(statusObject(code, message).dump(), "application/json");
  }
  std::optional<scriptedFault> takeFault(const std::string& method, const std::string& path, const std::string& query);
  void serveDiscovery(const std::vector<std::string>& segs, httplib::Response& res, bool& done);
  void serveList(Store& st, const Selection& sel, const LoggedRequest& lr, httplib::Response& res);
  void serveWatch(Store& st, Selection sel, const LoggedRequest& lr, httplib::Response& res,
                  std::unique_lock<std::mutex>& lock, const std::optional<Fault>& fault,
                  std::shared_ptr<const std::string> raw);
  void publish(const Change& c);
  json resourceList(const std::string& group_version);
};

std::optional<scriptedFault> FakeAPIServer::impl::takeFault(const std::string& method, const std::string& path,
                                                    const std::string& query) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const Fault& f = it->fault;
    if (f.method != method) continue;
    bool pathOK = f.path_prefix ? path.rfind(f.path, 0) == 0 : path == f.path;
    if (!pathOK) continue;
    if (!f.query_contains.empty() && query.find(f.query_contains) == std::string::npos) continue;
    scriptedFault taken = *it;
    if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

json FakeAPIServer::impl::resourceList(const std::string& group_version) {
  json resources = json::array();
  for (const auto& key : order) {
    const auto& t = stores[key].type;
    if (t.APIVersion() != group_version) continue;
    json r = {{"name", t.plural}, {"singularName", t.singular}, {"namespaced", t.namespaced}, {"kind", t.kind},
              {"verbs", t.verbs}};
    if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
    resources.push_back(r);
    for (const auto& sub : t.subresources) {
      resources.push_back({{"name", t.plural + "/" + sub},
                           {"singularName", ""},
                           {"namespaced", t.namespaced},
                           {"kind", sub == "scale" ? "Scale" : t.kind},
                           {"verbs", sub == "log" ? json::array({"get"}) : json::array({"get", "patch", "update"})}});
    }
  }
  return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", group_version}, {"resources", resources}};
}

void FakeAPIServer::impl::serveDiscovery(const std::vector<std::string>& segs, httplib::Response& res, bool& done) {
  done = true;
  std::lock_guard lock(mu);
  if (segs.size() == 1 && segs[0] == "api") {
    json doc = {{"kind", "APIVersions"},
                {"versions", {"v1"}},
                {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}};
    res.set_content(doc.dump(), "application/json");
    return;
  }
  if (segs.size() == 2 && segs[0] == "api" && segs[1] == "v1") {
    res.set_content(resourceList("v1").dump(), "application/json");
    return;
  }
  std::map<std::string, std::vector<std::string>> groups;  // group -> versions
  std::vector<std::string> group_order;
  for (const auto& key : order) {
    const auto& t = stores[key].type;
    if (t.group.empty()) continue;
    if (!groups.count(t.group)) group_order.push_back(t.group);
    auto& vs = groups[t.group];
    if (std::find(vs.begin(), vs.end(), t.version) == vs.end()) vs.push_back(t.version);
  }
  auto groupDoc = [&](const std::string& g) {
    json versions = json::array();
    for (const auto& v : groups[g]) versions.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
    return json{{"name", g}, {"versions", versions}, {"preferredVersion", versions[0]}};
  };
  if (segs.size() == 1 && segs[0] == "apis") {
    json list = json::array();
    for (const auto& g : group_order) list.push_back(groupDoc(g));
    res.set_content(json({{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}}).dump(), "application/json");
    return;
  }
  if (segs.size() == 2 && segs[0] == "apis" && groups.count(segs[1])) {
    json doc = groupDoc(segs[1]);
    doc["kind"] = "APIGroup";
    doc["apiVersion"] = "v1";
    res.set_content(doc.dump(), "application/json");
    return;
  }
  if (segs.size() == 3 && segs[0] == "apis" && groups.count(segs[1])) {
    auto& vs = groups[segs[1]];
    if (std::find(vs.begin(), vs.end(), segs[2]) != vs.end()) {
      res.set_content(resourceList(segs[1] + "/" + segs[2]).dump(), "application/json");
      return;
    }
  }
  if ((segs[0] == "api" && segs.size() <= 2) || (segs[0] == "apis" && segs.size() <= 3)) {
    answerStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  done = false;
}

void FakeAPIServer::impl::serveList(Store& st, const Selection& sel, const LoggedRequest& lr, httplib::Response& res) {
  int64_t limit = 0;
  if (auto l = lr.Param("limit"); l && !l->empty()) limit = std::atoll(l->c_str());
  std::string start;
  int64_t list_rv = rv;
  if (auto c = lr.Param("continue"); c && !c->empty()) {
    auto raw = hexDecode(*c);
    json tok;
    if (raw) {
      if (auto parsed = core::jsonx::Parse(*raw)) tok = std::move(*parsed);
    }
    if (!raw || !tok.is_object() || !tok.contains("rv") || !tok.contains("start")) {
      answerStatus(res, 400, "continue key is not valid: illegal base64 data");
      return;
    }
    list_rv = tok["rv"].get<int64_t>();
    if (list_rv <= compacted) {
      answerStatus(res, 410,
                   "The provided continue parameter is too old to display a consistent list result. You can start a "
                   "new list without the continue parameter, or use the continue token in this response to retrieve "
                   "the remainder of the results.");
      return;
    }
    start = tok["start"].get<std::string>();
  }
  json items = json::array();
  std::string next;
  for (auto it = st.objects.lower_bound(start); it != st.objects.end(); ++it) {
    if (!sel.Match(it->second)) continue;
    if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
      next = it->first;
      break;
    }
    json item = it->second;
    item.erase("kind");
    item.erase("apiVersion");
    items.push_back(std::move(item));
  }
  json md = {{"resourceVersion", std::to_string(list_rv)}};
  if (!next.empty()) md["continue"] = hexEncode(json({{"rv", list_rv}, {"start", next}}).dump());
  json body = {{"kind", st.type.kind + "List"}, {"apiVersion", st.type.APIVersion()}, {"metadata", md}, {"items", items}};
  res.set_content(body.dump(), "application/json");
}

void FakeAPIServer::impl::serveWatch(Store& st, Selection sel, const LoggedRequest& lr, httplib::Response& res,
                                     std::unique_lock<std::mutex>& lock, const std::optional<Fault>& fault,
                                     std::shared_ptr<const std::string> raw) {
  auto w = std::make_shared<Watcher>();
  w->store = storeKey(st.type.APIVersion(), st.type.plural);
  w->sel = std::move(sel);
  w->bookmarks = lr.Param("allowWatchBookmarks").value_or("") == "true";
  std::string rvParam = lr.Param("resourceVersion").value_or("");
  bool initial = lr.Param("sendInitialEvents").value_or("") == "true";
  auto withKind = [&](json obj) {
    obj["kind"] = st.type.kind;
    obj["apiVersion"] = st.type.APIVersion();
    return obj;
  };
  if (initial) {
    if (!st.type.watchList) {
      answerStatus(res, 422, st.type.plural + " is forbidden: sendInitialEvents is not supported for this resource");
      return;
    }
    if (lr.Param("resourceVersionMatch").value_or("") != "NotOlderThan") {
      answerStatus(res, 422, "resourceVersionMatch: Forbidden: sendInitialEvents requires setting resourceVersionMatch "
                             "to NotOlderThan");
      return;
    }
  }
  bool replayAll = initial || rvParam.empty() || rvParam == "0";
  if (replayAll) {
    for (const auto& [k, obj] : st.objects)
      if (w->sel.Match(obj)) w->queue.push_back(eventLine("ADDED", withKind(obj)));
    if (initial) {
      json bm = {{"kind", st.type.kind},
                 {"apiVersion", st.type.APIVersion()},
                 {"metadata",
                  {{"resourceVersion", std::to_string(rv)}, {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
      w->queue.push_back(eventLine("BOOKMARK", bm));
    }
  } else {
    int64_t from = std::atoll(rvParam.c_str());
    if (from < compacted) {
      w->queue.push_back(eventLine(
          "ERROR", statusObject(410, "too old resource version: " + rvParam + " (" + std::to_string(compacted) + ")")));
      w->closed = true;
    } else {
      for (const auto& c : history)
        if (c.rv > from && c.store == w->store && w->sel.Match(c.object)) w->queue.push_back(eventLine(c.type, c.object));
    }
  }
  if (fault && fault->raw_only) {
    w->queue.clear();
    w->closed = true;
  }
  if (raw && !raw->empty()) w->raw = std::move(raw);
  if (fault && fault->cut_mid_frame) w->cut = true;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  if (auto t = lr.Param("timeoutSeconds"); t && !t->empty())
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(t->c_str()));
  watchers.push_back(w);
  cv.notify_all();
  lock.unlock();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache, private");
  res.set_chunked_content_provider(
      "application/json",
      [this, w, deadline](size_t, httplib::DataSink& sink) {
        std::unique_lock l(mu);
        while (true) {
          if (w->raw) {
            // Only this provider touches raw and rawAt once the watch is
            // listed; the slice bounds what httplib copies per write.
            constexpr size_t kSlice = 64 << 10;
            size_t end = w->cut ? w->raw->size() / 2 : w->raw->size();
            size_t n = std::min(kSlice, end - w->rawAt);
            bool last = w->rawAt + n >= end;
            const char* at = w->raw->data() + w->rawAt;
            bool cut = w->cut;
            l.unlock();
            if (n > 0 && !sink.write(at, n)) return false;
            if (last && cut) return false;
            l.lock();
            w->rawAt += n;
            if (last) w->raw.reset();
            continue;
          }
          if (!w->queue.empty()) {
            std::string frame = std::move(w->queue.front());
            w->queue.pop_front();
            bool cut = w->cut;
            l.unlock();
            if (cut) {
              sink.write(frame.data(), frame.size() / 2);
              return false;
            }
            if (!sink.write(frame.data(), frame.size())) return false;
            l.lock();
            continue;
          }
          if (w->cut) {
            std::string frame = eventLine("ADDED", json{{"kind", "Status"}, {"metadata", json::object()}});
            l.unlock();
            sink.write(frame.data(), frame.size() / 2);
            return false;
          }
          if (w->closed || stop || std::chrono::steady_clock::now() >= deadline) {
            l.unlock();
            sink.done();
            return true;
          }
          auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
          cv.wait_until(l, until);
          if (!sink.is_writable()) return false;
        }
      },
      [this, w](bool) {
        std::lock_guard l(mu);
        watchers.erase(std::remove(watchers.begin(), watchers.end(), w), watchers.end());
        cv.notify_all();
      });
}

void FakeAPIServer::impl::publish(const Change& c) {
  history.push_back(c);
  for (auto& w : watchers)
    if (!w->closed && w->store == c.store && w->sel.Match(c.object)) w->queue.push_back(eventLine(c.type, c.object));
  cv.notify_all();
}

void FakeAPIServer::impl::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest lr;
  lr.method = req.method;
  std::string target = req.target;
  size_t q = target.find('?');
  lr.path = target.substr(0, q);
  lr.query = q == std::string::npos ? "" : target.substr(q + 1);
  for (const auto& [k, v] : req.headers) lr.headers.emplace(lower(k), v);
  {
    std::lock_guard lock(mu);
    requests.push_back(lr);
    cv.notify_all();
  }
  // httplib compresses whenever the client accepts gzip; the API server
  // does so only for bodies over 128 KiB and never for watches.
  auto dropGzip = [&] { const_cast<httplib::Headers&>(req.headers).erase("Accept-Encoding"); };
  bool watch = lr.Param("watch").value_or("") == "true" || lr.Param("watch").value_or("") == "1";

  std::optional<Fault> fault;
  std::shared_ptr<const std::string> raw;
  if (auto taken = takeFault(lr.method, lr.path, lr.query)) {
    fault = std::move(taken->fault);
    raw = std::move(taken->raw);
  }
  if (fault) {
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
    if (fault->status != 0) {
      dropGzip();
      answerStatus(res, fault->status, fault->message.empty() ? reasonOf(fault->status) : fault->message);
      return;
    }
    if (fault->hold_headers) {
      std::unique_lock lock(mu);
      held++;
      cv.notify_all();
      cv.wait(lock, [&] { return released || stop; });
      held--;
    }
    if (fault->oversized_bytes > 0) {
      dropGzip();
      std::string head = R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[],"padding":")";
      std::string tail = "\"}";
      int64_t pad = std::max<int64_t>(0, fault->oversized_bytes - static_cast<int64_t>(head.size() + tail.size()));
      size_t total = head.size() + static_cast<size_t>(pad) + tail.size();
      res.set_content_provider(total, "application/json",
                               [head, tail, pad](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk;
                                 size_t end = offset + std::min<size_t>(length, 1 << 16);
                                 for (size_t i = offset; i < end; ++i) {
                                   if (i < head.size()) chunk += head[i];
                                   else if (i < head.size() + static_cast<size_t>(pad)) chunk += 'a';
                                   else chunk += tail[i - head.size() - static_cast<size_t>(pad)];
                                 }
                                 return sink.write(chunk.data(), chunk.size());
                               });
      return;
    }
    if (raw && !raw->empty() && !watch) {
      dropGzip();
      res.status = 200;
      res.set_content(*raw, "application/json");
      return;
    }
  }

  if (options.check_token && !options.require_client_cert) {
    std::string want;
    {
      std::lock_guard lock(mu);
      want = "Bearer " + token;
    }
    if (req.get_header_value("Authorization") != want) {
      dropGzip();
      answerStatus(res, 401, "Unauthorized");
      return;
    }
  }

  auto segs = splitPath(lr.path);
  if (segs.empty() || (segs[0] != "api" && segs[0] != "apis")) {
    dropGzip();
    answerStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  if (lr.method != "GET") {
    dropGzip();
    answerStatus(res, 405, "the server does not allow this method on the requested resource");
    return;
  }
  bool done = false;
  serveDiscovery(segs, res, done);
  if (!done) {
    std::string api_version;
    size_t at;
    if (segs[0] == "api") {
      api_version = segs[1];
      at = 2;
    } else {
      api_version = segs[1] + "/" + segs[2];
      at = 3;
    }
    std::vector<std::string> rest(segs.begin() + static_cast<long>(at), segs.end());
    std::string ns, plural, name, sub;
    if (rest.size() >= 3 && rest[0] == "namespaces") {
      ns = rest[1];
      plural = rest[2];
      if (rest.size() >= 4) name = rest[3];
      if (rest.size() >= 5) sub = rest[4];
    } else {
      plural = rest[0];
      if (rest.size() >= 2) name = rest[1];
      if (rest.size() >= 3) sub = rest[2];
    }
    std::unique_lock lock(mu);
    auto st = stores.find(storeKey(api_version, plural));
    if (st == stores.end() || (!ns.empty() && !st->second.type.namespaced)) {
      answerStatus(res, 404, "the server could not find the requested resource");
    } else if (!name.empty()) {
      auto obj = st->second.objects.find(ns + "/" + name);
      if (obj == st->second.objects.end() || (!sub.empty() && sub != "status")) {
        json s = statusObject(404, plural + " \"" + name + "\" not found");
        s["details"] = {{"name", name}, {"kind", plural}};
        res.status = 404;
        res.set_content(s.dump(), "application/json");
      } else {
        res.set_content(obj->second.dump(), "application/json");
      }
    } else {
      Selection sel;
      sel.ns = ns;
      auto labels = parseLabelSelector(lr.Param("labelSelector").value_or(""));
      std::string ferr;
      auto fields = parseFieldSelector(lr.Param("fieldSelector").value_or(""), ferr);
      if (!labels) {
        answerStatus(res, 400, "unable to parse requirement: invalid label selector");
      } else if (!fields) {
        answerStatus(res, 400, ferr);
      } else {
        sel.labels = std::move(*labels);
        sel.fields = std::move(*fields);
        if (watch) {
          dropGzip();
          serveWatch(st->second, std::move(sel), lr, res, lock, fault, std::move(raw));
          return;
        }
        serveList(st->second, sel, lr, res);
      }
    }
  }
  if (res.body.size() <= kGzipThreshold) dropGzip();
  if (fault && fault->cut_mid_frame && !res.body.empty()) {
    std::string body = std::move(res.body);
    res.body.clear();
    dropGzip();
    res.set_content_provider(body.size(), "application/json", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write(body.data(), body.size() / 2);
      return false;
    });
  }
}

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
    BIO* cb = BIO_new_mem_buf(kp.cert_pem.data(), static_cast<int>(kp.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    X509_STORE* store = nullptr;
    if (options.require_client_cert) {
      store = X509_STORE_new();
      BIO* ab = BIO_new_mem_buf(impl_->ca->CertPEM().data(), static_cast<int>(impl_->ca->CertPEM().size()));
      X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
      BIO_free(ab);
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    impl_->server = std::make_unique<httplib::SSLServer>(cert, key, store);
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto* srv = impl_->server.get();
  srv->new_task_queue = [] { return new httplib::ThreadPool(64); };
  srv->set_keep_alive_max_count(1000);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Delete(".*", handler);
  srv->Patch(".*", handler);
  impl_->port = srv->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "kubeapi: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  impl_->listener = std::thread([srv] { srv->listen_after_bind(); });
  while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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

ClientCert FakeAPIServer::ClientCertificate(const std::string& common_name) {
  KeyPair kp = impl_->ca->ClientCertificate(common_name);
  int n;
  {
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

void FakeAPIServer::AddResource(ResourceType type) {
  std::lock_guard lock(impl_->mu);
  std::string key = storeKey(type.APIVersion(), type.plural);
  if (!impl_->stores.count(key)) impl_->order.push_back(key);
  impl_->stores[key].type = std::move(type);
}

std::string FakeAPIServer::Apply(const std::string& object_json) {
  auto parsed = core::jsonx::Parse(object_json);
  json obj = parsed ? std::move(*parsed) : json();
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].contains("name")) {
    std::fprintf(stderr, "kubeapi: Apply needs an object with metadata.name: %s\n", object_json.c_str());
    std::abort();
  }
  std::lock_guard lock(impl_->mu);
  Store* st = nullptr;
  for (auto& [k, s] : impl_->stores)
    if (s.type.APIVersion() == obj.value("apiVersion", "") && s.type.kind == obj.value("kind", "")) st = &s;
  if (st == nullptr) {
    std::fprintf(stderr, "kubeapi: Apply of an unknown type: %s\n", object_json.c_str());
    std::abort();
  }
  json& md = obj["metadata"];
  std::string ns = st->type.namespaced ? md.value("namespace", "default") : "";
  if (st->type.namespaced) md["namespace"] = ns;
  std::string key = ns + "/" + md["name"].get<std::string>();
  auto old = st->objects.find(key);
  bool existed = old != st->objects.end();
  if (existed) {
    md["uid"] = old->second["metadata"]["uid"];
  } else if (!md.contains("uid")) {
    char buf[64];
    uint64_t n = ++impl_->uid_counter;
    std::snprintf(buf, sizeof buf, "6b7f0000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
    md["uid"] = buf;
  }
  md["resourceVersion"] = std::to_string(++impl_->rv);
  if (!md.contains("creationTimestamp")) md["creationTimestamp"] = "2026-01-02T03:04:05Z";
  st->objects[key] = obj;
  impl_->publish({impl_->rv, storeKey(st->type.APIVersion(), st->type.plural), existed ? "MODIFIED" : "ADDED", obj});
  return obj.dump();
}

bool FakeAPIServer::Delete(const std::string& api_version, const std::string& plural, const std::string& ns,
                           const std::string& name) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->stores.find(storeKey(api_version, plural));
  if (st == impl_->stores.end()) return false;
  auto it = st->second.objects.find((st->second.type.namespaced ? ns : "") + "/" + name);
  if (it == st->second.objects.end()) return false;
  json obj = it->second;
  st->second.objects.erase(it);
  obj["metadata"]["resourceVersion"] = std::to_string(++impl_->rv);
  impl_->publish({impl_->rv, st->first, "DELETED", obj});
  return true;
}

int64_t FakeAPIServer::ResourceVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rv;
}

void FakeAPIServer::Compact() {
  std::lock_guard lock(impl_->mu);
  impl_->compacted = impl_->rv;
  impl_->history.clear();
}

void FakeAPIServer::SendBookmark() {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watchers) {
    if (!w->bookmarks || w->closed) continue;
    const auto& t = impl_->stores[w->store].type;
    json bm = {{"kind", t.kind},
               {"apiVersion", t.APIVersion()},
               {"metadata", {{"resourceVersion", std::to_string(impl_->rv)}}}};
    w->queue.push_back(eventLine("BOOKMARK", bm));
  }
  impl_->cv.notify_all();
}

void FakeAPIServer::SendWatchError(int code, const std::string& message) {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watchers) {
    if (w->closed) continue;
    w->queue.push_back(eventLine("ERROR", statusObject(code, message)));
    w->closed = true;
  }
  impl_->cv.notify_all();
}

void FakeAPIServer::CloseWatches() {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watchers) w->closed = true;
  impl_->cv.notify_all();
}

int FakeAPIServer::OpenWatches() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (auto& w : impl_->watchers) n += w->closed ? 0 : 1;
  return n;
}

bool FakeAPIServer::WaitForWatches(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] {
    int open = 0;
    for (auto& w : impl_->watchers) open += w->closed ? 0 : 1;
    return open >= n;
  });
}

void FakeAPIServer::Script(Fault fault) {
  std::lock_guard lock(impl_->mu);
  auto raw = std::make_shared<const std::string>(std::move(fault.raw_body));
  fault.raw_body.clear();
  impl_->faults.push_back({std::move(fault), std::move(raw)});
}

void FakeAPIServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeAPIServer::ReleaseHeld() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

int FakeAPIServer::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

bool FakeAPIServer::WaitForHeld(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->held >= n; });
}

std::vector<LoggedRequest> FakeAPIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeAPIServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeAPIServer::WaitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

struct InClusterFixture::state {
  TempDir dir;
  std::string port;
  std::map<std::string, std::optional<std::string>> saved;
};

InClusterFixture::InClusterFixture(const FakeAPIServer& server, std::string ns) : state_(std::make_unique<state>()) {
  state_->port = std::to_string(server.Port());
  std::ifstream ca(server.CAFile(), std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  writeFile(CAPath(), pem);
  writeFile(NamespacePath(), ns);
  WriteToken(server.Token());
}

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
  writeFile(tmp, token);
  std::filesystem::rename(tmp, TokenPath());
}

void InClusterFixture::SetEnv() {
  for (const char* k : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
    if (state_->saved.count(k)) continue;
    const char* v = std::getenv(k);
    state_->saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("KUBERNETES_SERVICE_HOST", Host().c_str(), 1);
  ::setenv("KUBERNETES_SERVICE_PORT", Port().c_str(), 1);
}

}  // namespace quorvand::testsupport::kubeapi
