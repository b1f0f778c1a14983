/*
 * Answers HTTP requests the way a Kubernetes API server does: discovery documents, single objects,
 * paged lists and watch streams, with scripted faults in between. A request enters through handle,
 * which logs it, takes at most one matching fault, checks the token and then routes by path
 * segments. The stores, history, watchers and faults are shared under the mutex mu, which is not
 * recursive, so helpers either lock it themselves or rely on their caller holding it. A watch
 * outlives its handler: serveWatch registers a Watcher, publish fills its queue, and a chunked
 * content provider drains that queue on the connection.
 */
#include "tests/support/kubeapi/server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/jsonx/parse.h"

namespace quorvand::testsupport::kubeapi {

using namespace detail;

// Returns the first fault in list order that fits the request, so earlier entries win over later
// ones. It locks mu itself and must be called without it.
std::optional<scriptedFault> FakeAPIServer::impl::takeFault(const std::string& method, const std::string& path,
                                                    const std::string& query) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const Fault& f = it->fault;
    if (f.method != method) continue;
    // With path_prefix set, rfind from position 0 is a starts-with test; otherwise the whole path
    // must be equal.
    bool pathOK = f.path_prefix ? path.rfind(f.path, 0) == 0 : path == f.path;
    if (!pathOK) continue;
    if (!f.query_contains.empty() && query.find(f.query_contains) == std::string::npos) continue;
    // Copied before the count changes, because erase destroys the entry the iterator points to.
    scriptedFault taken = *it;
    // A positive count is used up: with times 2 the first match leaves 1 and the second erases the
    // entry. A fault that starts at zero or below is never counted down and keeps matching.
    if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Builds the resource list of one group version from the stores in the order they were added.
// Reads shared state without locking, so the caller holds mu.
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
      // A subresource is listed as "plural/sub" straight after its parent. Only scale has a kind
      // of its own, and log can only be read.
      resources.push_back({{"name", t.plural + "/" + sub},
                           {"singularName", ""},
                           {"namespaced", t.namespaced},
                           {"kind", sub == "scale" ? "Scale" : t.kind},
                           {"verbs", sub == "log" ? json::array({"get"}) : json::array({"get", "patch", "update"})}});
    }
  }
  return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", group_version}, {"resources", resources}};
}

// Sets done when the path was a discovery path, with a 404 counted as an answer. Needs at least
// one segment. When done comes back false, an "api" path has three or more segments and an "apis"
// path four or more, which handle relies on when it indexes them.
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
  // The map finds a group's versions; group_order keeps the groups in the order they were first
  // seen, which the sorted map would lose.
  std::map<std::string, std::vector<std::string>> groups;  // group -> versions
  std::vector<std::string> group_order;
  for (const auto& key : order) {
    const auto& t = stores[key].type;
    // The core group has an empty name and is served under /api, so it stays out of the group
    // list.
    if (t.group.empty()) continue;
    if (!groups.count(t.group)) group_order.push_back(t.group);
    auto& vs = groups[t.group];
    if (std::find(vs.begin(), vs.end(), t.version) == vs.end()) vs.push_back(t.version);
  }
  // Takes only names already in groups. Each of those has at least one version, so versions[0]
  // exists; the version added first is the preferred one.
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
  // Paths of discovery depth that matched nothing above end here with a 404, for example
  // /apis/unknown/v1. Longer paths name a resource and are left to handle.
  if ((segs[0] == "api" && segs.size() <= 2) || (segs[0] == "apis" && segs.size() <= 3)) {
    answerStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  done = false;
}

namespace detail {

// Walks the comma-separated parts in order and returns on the first one it knows; quality values
// play no role. An empty or wholly unknown header means full objects.
Form formOf(const std::string& accept) {
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t comma = accept.find(',', pos);
    if (comma == std::string::npos) comma = accept.size();
    std::string part = accept.substr(pos, comma - pos);
    // For an empty or all-blank part find_first_not_of gives npos, and min turns that into erasing
    // the whole part.
    part.erase(0, std::min(part.size(), part.find_first_not_of(' ')));
    pos = comma + 1;
    // Tested before the shorter name, which is a prefix of this one and would match lists as well.
    if (part.find("as=PartialObjectMetadataList") != std::string::npos) return Form::kMetadataList;
    if (part.find("as=PartialObjectMetadata") != std::string::npos) return Form::kMetadata;
    if (part.rfind("application/json", 0) == 0 || part.rfind("*/*", 0) == 0) return Form::kFull;
  }
  return Form::kFull;
}

json partialObject(const json& obj) {
  json md = obj.contains("metadata") ? obj["metadata"] : json::object();
  return {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", md}};
}

}  // namespace detail

// Serves one page of a list, in key order; the caller holds mu. The continue token is hex-encoded
// JSON with the list's version and the key to start from, so the server keeps no state between
// pages.
void FakeAPIServer::impl::serveList(Store& st, const Selection& sel, const LoggedRequest& lr, httplib::Response& res,
                                    Form form) {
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
    // Later pages report the version of the first page, not the current one. Once compaction has
    // reached that version the token is answered with 410, and the client has to list afresh.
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
  // The start key is the first one not yet sent, and lower_bound includes it. If that object has
  // since been deleted, the page begins at the next key.
  for (auto it = st.objects.lower_bound(start); it != st.objects.end(); ++it) {
    if (!sel.Match(it->second)) continue;
    // Checked only when a further match turns up, so a token is given only if something follows.
    // With limit 2 and matches a, b, c the page holds a and b and next is c; with just a and b
    // there is no token.
    if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
      next = it->first;
      break;
    }
    // Works on a copy, so the stored object keeps its kind and apiVersion while the list item goes
    // out without them.
    json item = form == Form::kMetadataList ? json{{"metadata", it->second["metadata"]}} : it->second;
    item.erase("kind");
    item.erase("apiVersion");
    items.push_back(std::move(item));
  }
  json md = {{"resourceVersion", std::to_string(list_rv)}};
  if (!next.empty()) {
    md["continue"] = hexEncode(json({{"rv", list_rv}, {"start", next}}).dump());
    // As the real server: how many follow, for lists without selectors.
    if (sel.labels.empty() && sel.fields.empty()) {
      // Counts from next onward, including next itself: five matches with limit 2 leave 3 after
      // the first page.
      int64_t remaining = 0;
      for (auto it = st.objects.lower_bound(next); it != st.objects.end(); ++it)
        if (sel.Match(it->second)) remaining++;
      md["remainingItemCount"] = remaining;
    }
  }
  json body = {{"kind", st.type.kind + "List"}, {"apiVersion", st.type.APIVersion()}, {"metadata", md}, {"items", items}};
  if (form == Form::kMetadataList) {
    body["kind"] = "PartialObjectMetadataList";
    body["apiVersion"] = "meta.k8s.io/v1";
  }
  res.set_content(body.dump(), "application/json");
}

// Starts a watch. The caller passes lock held on mu; past the parameter checks it is released
// here, after the watcher is listed. Replay and registration happen under that one hold, so a
// change published under mu is either replayed from history or queued by publish, not lost between
// the two.
void FakeAPIServer::impl::serveWatch(Store& st, Selection sel, const LoggedRequest& lr, httplib::Response& res,
                                     std::unique_lock<std::mutex>& lock, const std::optional<Fault>& fault,
                                     std::shared_ptr<const std::string> raw, Form form) {
  auto w = std::make_shared<Watcher>();
  w->metadataOnly = form == Form::kMetadata;
  w->store = storeKey(st.type.APIVersion(), st.type.plural);
  w->sel = std::move(sel);
  w->bookmarks = lr.Param("allowWatchBookmarks").value_or("") == "true";
  std::string rvParam = lr.Param("resourceVersion").value_or("");
  bool initial = lr.Param("sendInitialEvents").value_or("") == "true";
  auto withKind = [&](json obj) {
    if (w->metadataOnly) return partialObject(obj);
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
  // Without a version, or with "0", the watch starts from the present objects, sent as ADDED
  // events. Any other version replays the recorded changes that came after it.
  bool replayAll = initial || rvParam.empty() || rvParam == "0";
  if (replayAll) {
    for (const auto& [k, obj] : st.objects)
      if (w->sel.Match(obj)) w->queue.push_back(eventLine("ADDED", withKind(obj)));
    if (initial) {
      // Marks the end of the initial events, so that the client knows it has seen the whole state
      // as of this version.
      json bm = {{"kind", st.type.kind},
                 {"apiVersion", st.type.APIVersion()},
                 {"metadata",
                  {{"resourceVersion", std::to_string(rv)}, {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
      w->queue.push_back(eventLine("BOOKMARK", bm));
    }
  } else {
    int64_t from = std::atoll(rvParam.c_str());
    // Only changes after from are needed, so from equal to compacted still works. With compacted
    // at 1010, version 1009 gets the 410 event and 1010 replays from 1011. The error travels as an
    // event inside a 200 stream, and closed ends the stream once it is sent.
    if (from < compacted) {
      w->queue.push_back(eventLine(
          "ERROR", statusObject(410, "too old resource version: " + rvParam + " (" + std::to_string(compacted) + ")")));
      w->closed = true;
    } else {
      for (const auto& c : history) {
        if (c.rv <= from || c.store != w->store) continue;
        if (auto ev = eventFor(w->sel, c))
          w->queue.push_back(eventLine(ev->first, w->metadataOnly ? partialObject(ev->second) : ev->second));
      }
    }
  }
  // Drops the replayed events and closes the watcher, so the stream carries the scripted raw body
  // and then ends.
  if (fault && fault->raw_only) {
    w->queue.clear();
    w->closed = true;
  }
  if (raw && !raw->empty()) w->raw = std::move(raw);
  if (fault && fault->cut_mid_frame) w->cut = true;
  // No timeoutSeconds means no deadline. A timeout of 0 ends the stream as soon as what is already
  // queued has been sent.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  if (auto t = lr.Param("timeoutSeconds"); t && !t->empty())
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(t->c_str()));
  watchers.push_back(w);
  cv.notify_all();
  // Released before the response is set up. The provider runs after the handler has returned and
  // takes mu for itself.
  lock.unlock();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache, private");
  res.set_chunked_content_provider(
      "application/json",
      [this, w, deadline](size_t, httplib::DataSink& sink) {
        // Each round sends the raw body first, then queued frames, and only then looks at closing.
        // Writes are made with mu released, so a slow client does not hold up publish or other
        // requests; state is read again after relocking.
        std::unique_lock l(mu);
        while (true) {
          if (w->raw) {
            // Only this provider touches raw and rawAt once the watch is
            // listed; the slice bounds what httplib copies per write.
            constexpr size_t kSlice = 64 << 10;
            // A cut stops at half the body. 150000 bytes go out as 65536, 65536 and 18928; when
            // cut, the end is 75000 and the slices are 65536 and 9464.
            size_t end = w->cut ? w->raw->size() / 2 : w->raw->size();
            size_t n = std::min(kSlice, end - w->rawAt);
            bool last = w->rawAt + n >= end;
            const char* at = w->raw->data() + w->rawAt;
            bool cut = w->cut;
            l.unlock();
            if (n > 0 && !sink.write(at, n)) return false;
            // Returning false makes httplib drop the connection without the closing chunk, so the
            // client sees a broken stream and not a normal end.
            if (last && cut) return false;
            l.lock();
            w->rawAt += n;
            if (last) w->raw.reset();
            continue;
          }
          if (!w->queue.empty()) {
            // Taken off the queue while mu is held, since publish may append to it during the
            // write.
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
          // Nothing was queued to cut, so half of a made-up event is sent and the client still
          // meets a broken frame.
          if (w->cut) {
            std::string frame = eventLine("ADDED", json{{"kind", "Status"}, {"metadata", json::object()}});
            l.unlock();
            sink.write(frame.data(), frame.size() / 2);
            return false;
          }
          // Reached only with the queue empty, so events queued before a close or the deadline are
          // still delivered. done() ends the chunked body properly.
          if (w->closed || stop || std::chrono::steady_clock::now() >= deadline) {
            l.unlock();
            sink.done();
            return true;
          }
          // Wakes at least every 200 ms even without events, so a client that has gone away is
          // noticed by is_writable.
          auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
          cv.wait_until(l, until);
          if (!sink.is_writable()) return false;
        }
      },
      [this, w](bool) {
        // Runs when httplib is finished with the response, however it ended. Until then the
        // watcher stays listed and publish may still queue events for it.
        std::lock_guard l(mu);
        watchers.erase(std::remove(watchers.begin(), watchers.end(), w), watchers.end());
        cv.notify_all();
      });
}

// Records a change and queues it for the open watchers of its store. It takes no lock, so the
// caller holds mu. History comes first because later watches replay from it.
void FakeAPIServer::impl::publish(const Change& c) {
  history.push_back(c);
  for (auto& w : watchers) {
    if (w->closed || w->store != c.store) continue;
    if (auto ev = eventFor(w->sel, c))
      w->queue.push_back(eventLine(ev->first, w->metadataOnly ? partialObject(ev->second) : ev->second));
  }
  cv.notify_all();
}

// Handles one request from start to finish. Faults come before the token check, path checks and
// method check, so a scripted answer does not depend on them. Some faults answer and return;
// others only alter the normal answer further down.
void FakeAPIServer::impl::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest lr;
  lr.method = req.method;
  std::string target = req.target;
  size_t q = target.find('?');
  lr.path = target.substr(0, q);
  lr.query = q == std::string::npos ? "" : target.substr(q + 1);
  for (const auto& [k, v] : req.headers) lr.headers.emplace(lower(k), v);
  {
    // Logged before anything can answer, so requests that meet a fault or a refusal are recorded
    // too. The lock ends with this block because takeFault locks mu again.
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
    // These headers are set even when the fault then falls through to a normal answer.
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
      // Holds the request back until the test releases it or the server stops. released is not
      // reset here, so while it stays set later holds pass straight through.
      cv.wait(lock, [&] { return released || stop; });
      held--;
    }
    if (fault->oversized_bytes > 0) {
      dropGzip();
      std::string head = R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[],"padding":")";
      std::string tail = "\"}";
      // The padding fills the body up to the size asked for. Head and tail take 90 and 2 bytes, so
      // 1000 gives 908 bytes of padding; a size below 92 gives no padding and a body of 92.
      int64_t pad = std::max<int64_t>(0, fault->oversized_bytes - static_cast<int64_t>(head.size() + tail.size()));
      size_t total = head.size() + static_cast<size_t>(pad) + tail.size();
      res.set_content_provider(total, "application/json",
                               [head, tail, pad](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk;
                                 // Produces at most 64 KiB per call, whatever length is asked for,
                                 // so the whole body is never held in memory.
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
    if (fault->endless_list >= 0 && !watch) {
      dropGzip();
      int64_t page = 0, at = 0;
      {
        std::lock_guard lock(mu);
        // The page number comes from a server-wide counter and the client's token is not read.
        // Each page carries a new token, so the list has no end.
        page = ++endlessPages;
        at = rv;
      }
      json items = json::array();
      // The page number in the name makes objects differ between pages: page 3 starts with
      // endless-3-0. With endless_same_objects the number is fixed at 0 and the same names come
      // back.
      const std::string named = "endless-" + std::to_string(fault->endless_same_objects ? 0 : page) + "-";
      for (int i = 0; i < fault->endless_list; ++i)
        items.push_back({{"metadata",
                          {{"name", named + std::to_string(i)},
                           {"namespace", "default"},
                           {"uid", named + std::to_string(i)}}}});
      json body = {{"kind", "List"},
                   {"apiVersion", "v1"},
                   {"metadata", {{"resourceVersion", std::to_string(at)}, {"continue", "endless-" + std::to_string(page)}}},
                   {"items", items}};
      if (fault->endless_remaining >= 0) body["metadata"]["remainingItemCount"] = fault->endless_remaining;
      res.set_content(body.dump(), "application/json");
      return;
    }
    if (fault->synthetic_list >= 0 && !watch) {
      dropGzip();
      int64_t at = 0;
      {
        std::lock_guard lock(mu);
        at = rv;
      }
      int64_t start = 0, limit = fault->synthetic_list;
      // The token is "synthetic-" and the index to go on from; 10 is the length of that prefix.
      // Five objects with limit 2 give indexes 0-1, 2-3 and 4, with tokens synthetic-2 and
      // synthetic-4, and the first page reports 3 remaining.
      if (auto c = lr.Param("continue"); c && c->rfind("synthetic-", 0) == 0) start = std::atoll(c->c_str() + 10);
      if (auto l = lr.Param("limit"); l && std::atoll(l->c_str()) > 0) limit = std::atoll(l->c_str());
      int64_t end = std::min(fault->synthetic_list, start + limit);
      std::string body = R"({"kind":"List","apiVersion":"v1","metadata":{"resourceVersion":")" + std::to_string(at) + "\"";
      if (end < fault->synthetic_list) {
        body += R"(,"continue":"synthetic-)" + std::to_string(end) + '"';
        // As the real server: how many follow, for lists without selectors.
        if (!lr.Param("fieldSelector") && !lr.Param("labelSelector") && !fault->synthetic_uncounted)
          body += R"(,"remainingItemCount":)" + std::to_string(fault->synthetic_list - end);
      }
      body += R"(},"items":[)";
      for (int64_t i = start; i < end; ++i) {
        if (i > start) body += ',';
        std::string n = std::to_string(i);
        body += R"({"metadata":{"name":"synthetic-)" + n + R"(","namespace":"default","uid":"synthetic-)" + n +
                R"(","resourceVersion":")" + std::to_string(at) + R"("}})";
      }
      body += "]}";
      res.set_content(body, "application/json");
      return;
    }
    // Answers a plain request with the scripted body as it is. For a watch, raw is kept and handed
    // to serveWatch.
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
      // Copied under mu, which guards the token, so the comparison can run without the lock.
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
    // Discovery left this path alone, so the segments indexed here exist and rest holds at least
    // one element.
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
    // /api/v1/namespaces/default/pods/web gives ns default, plural pods, name web. With only two
    // elements, as in /api/v1/namespaces/default, the else branch reads it as the object default
    // of the resource namespaces.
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
    Form form = formOf(req.get_header_value("Accept"));
    // Held while the answer is built from the stores. It is a unique_lock because serveWatch has
    // to release it early.
    std::unique_lock lock(mu);
    auto st = stores.find(storeKey(api_version, plural));
    if (st == stores.end() || (!ns.empty() && !st->second.type.namespaced)) {
      answerStatus(res, 404, "the server could not find the requested resource");
    } else if (!name.empty()) {
      // Without a namespace the key begins with the slash, for example "/node-1".
      auto obj = st->second.objects.find(ns + "/" + name);
      // status is the one subresource served, and it returns the whole object.
      if (obj == st->second.objects.end() || (!sub.empty() && sub != "status")) {
        json s = statusObject(404, plural + " \"" + name + "\" not found");
        s["details"] = {{"name", name}, {"kind", plural}};
        res.status = 404;
        res.set_content(s.dump(), "application/json");
      } else if (form == Form::kMetadataList) {
        answerStatus(res, 406, "only the following media types are accepted: application/json");
      } else {
        res.set_content((form == Form::kMetadata ? partialObject(obj->second) : obj->second).dump(), "application/json");
      }
    } else {
      Selection sel;
      sel.ns = ns;
      auto labels = parseLabelSelector(lr.Param("labelSelector").value_or(""));
      std::string ferr;
      // A repeated selector counts with its first value only, as the real
      // API server reads it: the other values are dropped.
      auto fields = parseFieldSelector(lr.Param("fieldSelector").value_or(""), ferr);
      if (!labels) {
        answerStatus(res, 400, "unable to parse requirement: invalid label selector");
      } else if (!fields) {
        answerStatus(res, 400, ferr);
      } else {
        sel.labels = std::move(*labels);
        sel.fields = std::move(*fields);
        // Compression is off for watches. The early return skips the size and cut steps below,
        // since the watch's provider does its own cutting.
        if (watch) {
          dropGzip();
          serveWatch(st->second, std::move(sel), lr, res, lock, fault, std::move(raw), form);
          return;
        }
        // The single-object form does not fit a list. A watch accepts it, as each event carries
        // one object.
        if (form == Form::kMetadata)
          answerStatus(res, 406, "only the following media types are accepted: application/json");
        else
          serveList(st->second, sel, lr, res, form);
      }
    }
  }
  if (res.body.size() <= kGzipThreshold) dropGzip();
  // Cuts an ordinary answer short: the full size is declared, half the bytes are written and false
  // ends the connection. The body has to be emptied, because httplib uses the provider only when
  // there is none.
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

}  // namespace quorvand::testsupport::kubeapi
