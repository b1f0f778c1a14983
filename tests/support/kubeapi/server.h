// The loopback API server's state and what its two files share: kubeapi.cpp
// sets the server up and serves the test's calls, serve.cpp answers the
// client's requests. As one unit (httplib, nlohmann/json and the handlers
// at -O2) it took 12-16 s of compiler CPU, more than any other unit.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/kubeapi/pki.h"
#include "tests/support/process.h"

namespace quorvand::testsupport::kubeapi {

using json = nlohmann::json;

namespace detail {

inline constexpr size_t kGzipThreshold = 128 * 1024;

std::string lower(std::string s);
std::string reasonOf(int code);
json statusObject(int code, const std::string& message);
std::string hexEncode(const std::string& s);
std::optional<std::string> hexDecode(const std::string& s);

struct Requirement {
  enum Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists } op = kEq;
  std::string key;
  std::set<std::string> values;
};

std::optional<std::vector<Requirement>> parseLabelSelector(const std::string& s);
std::optional<std::vector<Requirement>> parseFieldSelector(const std::string& s, std::string& err);

struct Selection {
  std::string ns;  // empty: all namespaces
  std::vector<Requirement> labels;
  std::vector<Requirement> fields;

  bool Match(const json& obj) const;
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
  json previous = nullptr;  // a MODIFIED object as it was before
};

// The event a watch of sel sees of c, as the real server filters: an
// object that comes into the selection is ADDED, one that leaves it is
// DELETED (as it was, at the change's version); nullopt when neither the
// object nor what it was is selected.
std::optional<std::pair<std::string, json>> eventFor(const Selection& sel, const Change& c);

// What an Accept header asks for: whole objects, or only their metadata
// (one object, or a list of them).
enum class Form { kFull, kMetadata, kMetadataList };
Form formOf(const std::string& accept);
// The metadata-only form of an object.
json partialObject(const json& obj);

struct Watcher {
  std::string store;
  Selection sel;
  bool metadataOnly = false;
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

std::string storeKey(const std::string& api_version, const std::string& plural);
std::string eventLine(const std::string& type, const json& object);
std::vector<std::string> splitPath(const std::string& path);

}  // namespace detail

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
  std::map<std::string, detail::Store> stores;
  std::vector<std::string> order;  // store keys in the order added
  std::vector<detail::Change> history;
  int64_t rv = 1000;
  int64_t compacted = 0;
  int64_t endlessPages = 0;  // pages answered by endless_list faults
  std::atomic<uint64_t> uid_counter{0};
  std::vector<std::shared_ptr<detail::Watcher>> watchers;
  std::vector<detail::scriptedFault> faults;
  bool released = false;
  int held = 0;
  std::vector<LoggedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res);
  void answerStatus(httplib::Response& res, int code, const std::string& message) {
    res.status = code;
    res.set_content(detail::statusObject(code, message).dump(), "application/json");
  }
  std::optional<detail::scriptedFault> takeFault(const std::string& method, const std::string& path, const std::string& query);
  void serveDiscovery(const std::vector<std::string>& segs, httplib::Response& res, bool& done);
  void serveList(detail::Store& st, const detail::Selection& sel, const LoggedRequest& lr, httplib::Response& res,
                 detail::Form form);
  void serveWatch(detail::Store& st, detail::Selection sel, const LoggedRequest& lr, httplib::Response& res,
                  std::unique_lock<std::mutex>& lock, const std::optional<Fault>& fault,
                  std::shared_ptr<const std::string> raw, detail::Form form);
  void publish(const detail::Change& c);
  json resourceList(const std::string& group_version);
};

}  // namespace quorvand::testsupport::kubeapi
