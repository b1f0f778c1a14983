/*
 * Answers Docker Engine API requests on a unix socket from state held in memory, so that a test
 * can change what the engine says while a client talks to it. The setters write that state under
 * mu_, and the server hands its requests to answer(), which strips the version prefix, counts the
 * call, offers it to a script, checks the version range and then looks through huge bodies, fixed
 * objects and the built-in paths. Event streams are kept in streams_ with their requests in
 * events_, where a test waits for them and the destructor cuts them. FakeEngineProcess starts an
 * engine as a separate program under another uid instead.
 */
#include "tests/support/docker_engine/fake_engine.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace quorvand::testsupport {

namespace {

// A version text compared by its two numbers; nullopt when it is not one.
std::optional<std::pair<int, int>> versionOf(const std::string& v) {
  int major = 0, minor = 0;
  // The extra %c catches trailing text: "1.44" converts two fields and is accepted, "1.44x"
  // converts three and "1" only one, so both are refused.
  char tail = 0;
  if (std::sscanf(v.c_str(), "%d.%d%c", &major, &minor, &tail) != 2) return std::nullopt;
  return std::pair{major, minor};
}

HTTPAnswer jsonAnswer(std::string body) {
  HTTPAnswer a;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

// Whether path matches a pattern whose one "*" stands for one segment.
bool matchesPattern(const std::string& pattern, const std::string& path) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == path;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  if (path.size() < head.size() + tail.size() + 1 || !path.starts_with(head) || !path.ends_with(tail)) return false;
  const std::string middle = path.substr(head.size(), path.size() - head.size() - tail.size());
  return middle.find('/') == std::string::npos;
}

// A JSON text of `size` bytes made piece by piece: head, filler letters,
// tail.
HTTPAnswer hugeAnswer(const std::string& path, uint64_t size) {
  std::string head = "{\"Id\":\"", tail = "\"}";
  // The listing has to be an array and an event a line of its own, so these two paths get another
  // frame around the filler.
  if (path == "/containers/json") {
    head = "[" + head;
    tail += "]";
  } else if (path == "/events") {
    head = "{\"status\":\"start\",\"Type\":\"container\",\"id\":\"";
    tail = "\"}\n";
  }
  static const std::string filler(65536, 'a');
  HTTPAnswer a = jsonAnswer("");
  // A size smaller than the frame gives no filler and the whole frame, so the text still parses
  // but is longer than asked. For an inspect path the frame takes 9 bytes, so size 100 leaves 91
  // letters.
  const uint64_t fill = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  // Gives the piece that starts at offset `off`, at most 64 KiB of filler at a time, and an empty
  // string past the end. With 91 letters, offset 7 gives all of them and offset 98 gives the tail.
  // It depends on nothing but the offset, so the full text is never held in memory.
  a.body_source = [head, tail, fill](uint64_t off) -> std::string {
    if (off < head.size()) return head.substr(off);
    off -= head.size();
    if (off < fill) return filler.substr(0, static_cast<size_t>(std::min<uint64_t>(filler.size(), fill - off)));
    off -= fill;
    if (off < tail.size()) return tail.substr(off);
    return "";
  };
  return a;
}

}  // namespace

// Zero and negative ages, such as a start time in the future, fall into the first case.
std::string HumanAge(int64_t secs) {
  if (secs < 1) return "Less than a second";
  if (secs == 1) return "1 second";
  if (secs < 60) return fmt::format("{} seconds", secs);
  const int64_t minutes = secs / 60;
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return fmt::format("{} minutes", minutes);
  // Hours are rounded to the nearest while minutes are cut off: 5399 seconds is "About an hour",
  // 5400 is "2 hours". The days, weeks and months below are cut down from these rounded hours, and
  // each unit starts at two: 47 hours stays in hours, 48 becomes "2 days", 336 "2 weeks".
  const int64_t hours = (secs + 1800) / 3600;
  if (hours == 1) return "About an hour";
  if (hours < 48) return fmt::format("{} hours", hours);
  if (hours < 24 * 7 * 2) return fmt::format("{} days", hours / 24);
  if (hours < 24 * 30 * 2) return fmt::format("{} weeks", hours / 24 / 7);
  if (hours < 24 * 365 * 2) return fmt::format("{} months", hours / 24 / 30);
  return fmt::format("{} years", secs / 3600 / 24 / 365);
}

std::string StatusLine(const std::string& state, const std::string& startedAt, std::time_t now) {
  std::tm tm{};
  std::time_t started = now;
  // Parsing stops after the seconds, so a fraction or the "Z" is ignored, and timegm reads the
  // fields as UTC whatever the local zone. Text that does not parse leaves the start at `now`,
  // which gives "Less than a second".
  if (::strptime(startedAt.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr) started = ::timegm(&tm);
  const std::string age = HumanAge(static_cast<int64_t>(now - started));
  if (state == "running") return "Up " + age;
  if (state == "paused") return "Up " + age + " (Paused)";
  if (state == "created") return "Created";
  // Any state not named above is shown as exited with code 0.
  return "Exited (0) " + age + " ago";
}

std::string FakeContainer::InspectJSON() const {
  // Made an object explicitly, since a default json value is null: a container without networks
  // then shows {} here, and one without mounts shows [] below.
  nlohmann::json networks = nlohmann::json::object();
  for (const auto& n : Networks)
    networks[n.Name] = {{"NetworkID", n.NetworkID},
                        {"IPAddress", n.IPAddress},
                        {"GlobalIPv6Address", n.GlobalIPv6Address},
                        {"Gateway", ""},
                        {"MacAddress", "02:42:ac:11:00:02"}};
  nlohmann::json mounts = nlohmann::json::array();
  for (const auto& m : Mounts)
    mounts.push_back({{"Name", m.Name}, {"Source", m.Source}, {"Destination", m.Destination}, {"Driver", m.Driver}});
  nlohmann::json j = {
      {"Id", ID},
      {"Created", Created},
      {"Path", "sh"},
      {"State",
       {{"Status", State}, {"Running", Running}, {"Pid", Pid}, {"StartedAt", StartedAt},
        {"FinishedAt", "0001-01-01T00:00:00Z"}}},
      {"Image", ImageID},
      {"Name", "/" + Name},
      {"Mounts", mounts},
      {"Config", {{"Image", Image}, {"Labels", Labels}, {"Hostname", ID.substr(0, 12)}}},
      {"HostConfig",
       {{"LogConfig", {{"Type", LogDriver}, {"Config", nlohmann::json::object()}}},
        {"Memory", Memory},
        {"MemoryReservation", 0},
        {"NanoCpus", NanoCpus},
        {"CpuShares", 0},
        {"CpuPeriod", 0},
        {"CpuQuota", 0},
        {"CpusetCpus", ""}}},
      {"NetworkSettings", {{"Networks", networks}}},
  };
  // Without a path the key is left out altogether rather than sent as an empty string.
  if (!LogPath.empty()) j["LogPath"] = LogPath;
  std::string out = j.dump();
  // Takes off the closing brace and appends the padding as raw text. It is not escaped, so a quote
  // or backslash in Padding would break the JSON.
  if (!Padding.empty()) {
    out.pop_back();
    out += ",\"Padding\":\"" + Padding + "\"}";
  }
  return out;
}

std::string FakeContainer::ListingJSON() const {
  // A Status set by hand wins; otherwise the line is worked out anew for each listing, so it ages
  // between two calls.
  nlohmann::json j = {{"Id", ID},         {"Names", {"/" + Name}}, {"Image", Image}, {"ImageID", ImageID},
                      {"State", State},   {"Labels", Labels},      {"Mounts", nlohmann::json::array()},
                      {"Status", Status.empty() ? StatusLine(State, StartedAt, std::time(nullptr)) : Status}};
  return j.dump();
}

FakeEngine::FakeEngine(std::filesystem::path socketPath, bool keepRequests) : socket_(std::move(socketPath)) {
  info_ = R"js({"ID":"FAKE:ENGINE","Name":"fakehost","ServerVersion":"25.0.3","KernelVersion":"6.1.0","OperatingSystem":"Debian GNU/Linux 12 (bookworm)","MemTotal":8589934592,"DockerRootDir":"/var/lib/docker","CgroupDriver":"systemd","CgroupVersion":"2","LoggingDriver":"json-file","Labels":["a=b"],"Swarm":{"LocalNodeState":"inactive"}})js";
  version_ =
      R"({"Version":"25.0.3","ApiVersion":"1.44","MinAPIVersion":"1.24","Os":"linux","Arch":"amd64","KernelVersion":"6.1.0"})";
  LoopbackHTTPServerOptions options;
  options.unix_path = socket_.string();
  options.keep_requests = keepRequests;
  // Created last, because its handler calls back into this object and reads the texts set above
  // without waiting for the constructor to end.
  server_ = std::make_unique<LoopbackHTTPServer>([this](const HTTPRequest& r) { return answer(r); }, options);
}

// The streams are copied under the lock and cut without it. The server goes while the mutex and
// the maps still exist, since its handler uses them.
FakeEngine::~FakeEngine() {
  std::vector<std::shared_ptr<HTTPStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  for (auto& s : streams) s->Cut();
  server_.reset();
}

std::string FakeEngine::URL() const { return "unix://" + socket_.string(); }

void FakeEngine::SetMaxAPIVersion(std::string v) {
  std::lock_guard lock(mu_);
  max_ = std::move(v);
}
void FakeEngine::SetMinAPIVersion(std::string v) {
  std::lock_guard lock(mu_);
  min_ = std::move(v);
}
void FakeEngine::SetPodman(std::string libpodVersion) {
  std::lock_guard lock(mu_);
  libpod_ = std::move(libpodVersion);
}
void FakeEngine::SetInfo(std::string json) {
  std::lock_guard lock(mu_);
  info_ = std::move(json);
}
void FakeEngine::SetVersion(std::string json) {
  std::lock_guard lock(mu_);
  version_ = std::move(json);
}
// Duplicates are not checked: the listing shows both, and an inspect finds the one added first.
// Adding, removing or replacing a container sends no event.
void FakeEngine::AddContainer(const FakeContainer& c) {
  std::lock_guard lock(mu_);
  containers_.push_back(c);
}
void FakeEngine::RemoveContainer(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(containers_, [&](const FakeContainer& c) { return c.ID == id; });
}
// Keeps the container's place in the listing; an unknown ID changes nothing.
void FakeEngine::ReplaceContainer(const FakeContainer& c) {
  std::lock_guard lock(mu_);
  for (auto& held : containers_)
    if (held.ID == c.ID) held = c;
}
void FakeEngine::SetListingBody(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  listing_ = std::move(body);
}
void FakeEngine::SetNetwork(const std::string& id, std::string json) {
  std::lock_guard lock(mu_);
  networks_[id] = std::move(json);
}
// The key is the path without its version prefix, and a later script for the same path replaces
// the earlier one.
void FakeEngine::On(const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

// An object goes before the built-in answer for its path but after a huge body; nullopt lets the
// built-in answer through again.
void FakeEngine::SetObject(const std::string& path, std::optional<std::string> json) {
  std::lock_guard lock(mu_);
  if (json) {
    objects_[path] = std::move(*json);
  } else {
    objects_.erase(path);
  }
}

std::string FakeEngine::SwarmInfo(const std::string& nodeID, const std::string& state, bool manager,
                                  const std::string& error) {
  return nlohmann::json{{"ID", "ENGINE"},
                        {"Name", "swarm-host"},
                        {"Swarm",
                         {{"NodeID", nodeID},
                          {"LocalNodeState", state},
                          {"ControlAvailable", manager},
                          {"Error", error}}}}
      .dump();
}

std::string FakeEngine::SwarmManagerNode(const std::string& id, bool leader, const std::string& availability,
                                         const std::string& state, const std::string& reachability) {
  return nlohmann::json{{"ID", id},
                        {"Spec", {{"Role", "manager"}, {"Availability", availability}}},
                        {"Status", {{"State", state}}},
                        {"ManagerStatus", {{"Leader", leader}, {"Reachability", reachability}}}}
      .dump();
}

void FakeEngine::SetHuge(const std::string& path, std::optional<uint64_t> bytes) {
  std::lock_guard lock(mu_);
  if (bytes) {
    huge_[path] = *bytes;
  } else {
    huge_.erase(path);
  }
}

HTTPAnswer FakeEngine::Never() {
  HTTPAnswer a;
  a.hold = true;
  return a;
}

// One counter serves all versions of a path, so "/info" and "/v1.44/info" add up. Calls refused
// for their version or answered by a script count too.
int FakeEngine::Calls(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(path);
  return it == calls_.end() ? 0 : it->second;
}

// `n` counts from 1 and must not be less. Streams stay in the list once opened, so the n-th is the
// same one at each call; null means that it did not come within 30 seconds.
std::shared_ptr<HTTPStream> FakeEngine::WaitEvents(int n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return static_cast<int>(streams_.size()) >= n; }))
    return nullptr;
  return streams_[n - 1];
}

// Entry i belongs to stream i, as both lists grow together under the lock.
std::vector<HTTPRequest> FakeEngine::EventsRequests() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Removes only the name: new clients cannot connect by the path, while connections already open go
// on.
void FakeEngine::RemoveSocket() { ::unlink(socket_.c_str()); }

HTTPAnswer FakeEngine::Status(int status, const std::string& message) {
  HTTPAnswer a = jsonAnswer(nlohmann::json{{"message", message}}.dump());
  a.status = status;
  return a;
}

HTTPAnswer FakeEngine::answer(const HTTPRequest& req) {
  // Split "/v1.44/rest" into its version and the rest.
  std::string path = req.path, version;
  bool unversioned = false;
  // A first segment that merely starts with "v" is no version: "/version" leaves "ersion", which
  // does not parse, so the path stays whole. "/v1.44/info" becomes version 1.44 and "/info";
  // "/1.44/info" is split too but marked unversioned, for the 404 below.
  if (path.size() > 2 && path[0] == '/' && (path[1] == 'v' || std::isdigit(static_cast<unsigned char>(path[1])))) {
    size_t slash = path.find('/', 1);
    std::string head = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string digits = head[0] == 'v' ? head.substr(1) : head;
    if (versionOf(digits)) {
      unversioned = head[0] != 'v';
      version = digits;
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
  }
  Script script;
  int call = 0;
  std::string libpod, max, min;
  {
    // Copies what is needed and lets go of the lock, so that a script can call the engine's own
    // setters without a deadlock.
    std::lock_guard lock(mu_);
    call = ++calls_[path];
    auto it = scripts_.find(path);
    if (it != scripts_.end()) script = it->second;
    libpod = libpod_;
    max = max_;
    min = min_;
  }
  auto finish = [&](HTTPAnswer a, bool scripted = false) {
    if (!libpod.empty()) a.headers.emplace_back("Libpod-Api-Version", libpod);
    // A script's answer carries only the headers it names (and the Podman one).
    if (!scripted) a.headers.emplace_back("Api-Version", max);
    return a;
  };
  if (script) {
    // A script that returns nothing passes the request on to the usual answers. A stream it
    // returns is recorded like a built-in one, so WaitEvents and the destructor find it.
    if (auto a = script(req, call)) {
      if (a->stream) {
        std::lock_guard lock(mu_);
        streams_.push_back(a->stream);
        events_.push_back(req);
        cv_.notify_all();
      }
      return finish(std::move(*a), true);
    }
  }
  // A ping without a version has no range to meet; one with a version is checked first and
  // answered further down.
  if (path == "/_ping" && version.empty()) {
    HTTPAnswer a;
    a.body = "OK";
    return finish(a);
  }
  if (unversioned) return finish(Status(404, "page not found"));
  if (!version.empty()) {
    // Compared as number pairs, so 1.9 is older than 1.44. `version` is set only after it parsed,
    // so *v holds a value; a limit that does not parse is not applied.
    auto v = versionOf(version), hi = versionOf(max), lo = versionOf(min);
    if (hi && *v > *hi)
      return finish(Status(400, fmt::format("client version {} is too new. Maximum supported API version is {}",
                                            version, max)));
    if (lo && *v < *lo)
      return finish(Status(400, fmt::format("client version {} is too old. Minimum supported API version is {}, "
                                            "please upgrade your client to a newer version",
                                            version, min)));
  }
  // Held until the return, so nothing below may call a method that takes mu_ again.
  std::lock_guard lock(mu_);
  for (const auto& [pattern, size] : huge_)
    if (matchesPattern(pattern, path)) return finish(hugeAnswer(path, size));
  if (auto it = objects_.find(path); it != objects_.end()) return finish(jsonAnswer(it->second));
  if (path == "/info") return finish(jsonAnswer(info_));
  if (path == "/version") return finish(jsonAnswer(version_));
  if (path == "/_ping") {
    HTTPAnswer a;
    a.body = "OK";
    return finish(a);
  }
  // Has to come before the inspect branch: "/containers/json" also fits that one's prefix and
  // suffix, and would be looked up as a container named "json".
  if (path == "/containers/json") {
    if (listing_) return finish(jsonAnswer(*listing_));
    std::string body = "[";
    for (size_t i = 0; i < containers_.size(); ++i) {
      if (i > 0) body += ",";
      body += containers_[i].ListingJSON();
    }
    return finish(jsonAnswer(body + "]"));
  }
  if (path.starts_with("/containers/") && path.ends_with("/json")) {
    // 12 and 5 are the lengths of "/containers/" and "/json": "/containers/c1/json" has 19
    // characters, which leaves the 2 of "c1".
    std::string id = path.substr(12, path.size() - 12 - 5);
    for (const auto& c : containers_)
      if (c.ID == id || c.Name == id) return finish(jsonAnswer(c.InspectJSON()));
    return finish(Status(404, "No such container: " + id));
  }
  if (path.starts_with("/networks/")) {
    auto it = networks_.find(path.substr(10));
    if (it != networks_.end()) return finish(jsonAnswer(it->second));
    return finish(Status(404, "network " + path.substr(10) + " not found"));
  }
  if (path == "/events") {
    HTTPAnswer a;
    a.headers.emplace_back("Content-Type", "application/json");
    // The stream is shared with the test, which gets it from WaitEvents.
    a.stream = std::make_shared<HTTPStream>();
    streams_.push_back(a.stream);
    events_.push_back(req);
    cv_.notify_all();
    return finish(a);
  }
  // The built-in engine is never a manager; a test of one supplies these paths through SetObject
  // or On.
  if (path == "/nodes" || path == "/tasks")
    return finish(Status(503, "This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" "
                              "to connect this node to swarm and try again."));
  return finish(Status(404, "page not found"));
}

FakeEngineProcess::FakeEngineProcess(const std::filesystem::path& socketPath, int uid) {
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{FakeEngineBinary(), "--socket", socketPath.string(), "--uid", std::to_string(uid)});
  // A program that fails to start does not throw here: ready_ stays false, and Output() holds what
  // it printed.
  ready_ = proc_->WaitForOutput("listening on ", std::chrono::seconds(30));
}

FakeEngineProcess::~FakeEngineProcess() = default;

std::string FakeEngineProcess::Output() const { return proc_->Out() + proc_->Err(); }

std::string FakeEngineBinary() {
  // The helper is looked for beside the daemon's binary: for /b/quorvand it is
  // /b/tests/fake_docker_engine.
  return (std::filesystem::path(QUORVAND_BINARY).parent_path() / "tests" / "fake_docker_engine").string();
}

}  // namespace quorvand::testsupport
