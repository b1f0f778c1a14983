// Test support: a fake Docker Engine API on a unix socket, for every test of
// the Docker clients and what is built on them.
//
//   testsupport::TempDir dir;
//   testsupport::FakeEngine engine(dir.path() / "docker.sock");
//   engine.SetMaxAPIVersion("1.43");                  // refuses v1.44 as Docker 24 does
//   engine.AddContainer(testsupport::FakeContainer{.ID = "abc", .Name = "web"});
//   engine.On("/containers/abc/json", [](const HTTPRequest&, int call) -> std::optional<HTTPAnswer> {
//     if (call == 1) return testsupport::FakeEngine::Status(500, "boom");
//     return std::nullopt;                              // the engine's own answer
//   });
//   auto client = http::NewClient(engine.URL(), ...);
//   auto events = engine.WaitEvents();                 // the stream of the next /events request
//   events->Write(R"({"status":"start","id":"abc"})" "\n");
//
// Paths carry an API version ("/v1.44/info"); the engine strips it, refuses
// a version above its maximum or below its minimum with status 400 and the
// engine's own text ("client version 1.44 is too new. Maximum supported API
// version is 1.43"), and answers 404 to a version written without "v".
// "/_ping" is served without version and carries "Api-Version". Scripts
// registered with On take precedence over everything for their path
// (version stripped), per call (1-based, counted per path); their answers
// carry only the headers they name. Every answer carries
// "Libpod-Api-Version" when SetPodman named one. Thread-safe.
#pragma once

#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/process.h"

namespace quorvand::testsupport {

struct FakeNetwork {
  std::string Name = "bridge";
  std::string NetworkID = "0123456789abcdef0123456789";
  std::string IPAddress = "172.17.0.2";
  std::string GlobalIPv6Address;
};

struct FakeMount {
  std::string Name, Source, Destination, Driver;
};

// One container as the fake describes it in its listing and inspect answers.
struct FakeContainer {
  std::string ID;
  std::string Name;  // without "/"
  std::string Image = "busybox:latest";
  std::string ImageID = "sha256:0000000000000000000000000000000000000000000000000000000000000001";
  std::string State = "running";  // listing state
  bool Running = true;
  int Pid = 4242;
  std::string Created = "2024-03-01T10:00:00.123456789Z";
  std::string StartedAt = "2024-03-01T10:00:01.5Z";
  std::map<std::string, std::string> Labels;
  std::vector<FakeNetwork> Networks = {FakeNetwork{}};
  std::vector<FakeMount> Mounts;
  std::string LogDriver = "json-file";
  // The log file the engine names ("LogPath"); empty: not in the answer.
  std::string LogPath;
  int64_t Memory = 0;
  int64_t NanoCpus = 0;
  // Appended to the inspect answer's object as it is (for oversize answers).
  std::string Padding;
  // The listing's status line; empty: worded from State and StartedAt as
  // an engine words it ("Up 2 years", "Exited (0) 5 seconds ago").
  std::string Status;

  // The inspect answer (GET /containers/<id>/json).
  std::string InspectJSON() const;
  // The listing row (one element of GET /containers/json).
  std::string ListingJSON() const;
};

// An age as the engine words it in status lines ("5 seconds", "About an
// hour", "3 days").
std::string HumanAge(int64_t seconds);
// The status line of a container in `state` that started at `startedAt`
// (RFC 3339), at `now`.
std::string StatusLine(const std::string& state, const std::string& startedAt, std::time_t now);

class FakeEngine {
 public:
  // An answer that the engine's script gives for one call: nullopt leaves
  // the call to the engine.
  using Script = std::function<std::optional<HTTPAnswer>(const HTTPRequest& req, int call)>;

  // keepRequests false: Requests() stays empty (benchmarks).
  explicit FakeEngine(std::filesystem::path socketPath, bool keepRequests = true);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix://<socket path>".
  std::string URL() const;
  const std::filesystem::path& SocketPath() const { return socket_; }
  LoopbackHTTPServer& Server() { return *server_; }

  // The highest and lowest API versions served ("1.44", "1.24").
  void SetMaxAPIVersion(std::string v);
  void SetMinAPIVersion(std::string v);
  // Sends "Libpod-Api-Version: <v>" with every answer; "" sends none.
  void SetPodman(std::string libpodVersion);
  // The /info and /version bodies.
  void SetInfo(std::string json);
  void SetVersion(std::string json);
  // Containers, listed in the order added.
  void AddContainer(const FakeContainer& c);
  void RemoveContainer(const std::string& id);
  // Puts c in the place of the container of its id (listed where that one
  // was), telling no event: a restart the engine's events stream missed
  // (same id, new pid, StartedAt and status line).
  void ReplaceContainer(const FakeContainer& c);
  // Replaces the listing's body (for repeated ids, bad JSON, ...).
  void SetListingBody(std::optional<std::string> body);
  // The answer of GET /networks/<id>; without one, 404.
  void SetNetwork(const std::string& id, std::string json);
  // A script for a path without version ("/containers/abc/json").
  void On(const std::string& path, Script script);
  // A fixed JSON answer for a path without version, whatever the query
  // ("/tasks", "/tasks/abc", "/services", "/nodes"), served before the
  // engine's own answer; nullopt removes it. Without one, /nodes and /tasks
  // answer 503 as an engine outside a Swarm does.
  void SetObject(const std::string& path, std::optional<std::string> json);
  // An /info body of a Swarm node: its id, local node state ("active",
  // "inactive", "pending", "error", "locked"), whether it is a manager,
  // and the Swarm's error text.
  static std::string SwarmInfo(const std::string& nodeID, const std::string& state, bool manager,
                               const std::string& error = "");
  // One /nodes element of a manager.
  static std::string SwarmManagerNode(const std::string& id, bool leader, const std::string& availability = "active",
                                      const std::string& state = "ready", const std::string& reachability = "reachable");

  // Answers GET path (without version; one "*" stands for one segment, as
  // in "/containers/*/json") with a JSON text of `bytes` bytes made while
  // it is sent, nearly all of it one string member: a listing of one row,
  // an inspect answer, or for "/events" one event line. nullopt answers as
  // before. Scripts still come first.
  void SetHuge(const std::string& path, std::optional<uint64_t> bytes);
  // An answer that never comes (the request is held until the engine ends).
  static HTTPAnswer Never();

  // The open stream of the n-th /events request (1-based), waiting for that
  // request (at most 30 s); null on timeout.
  std::shared_ptr<HTTPStream> WaitEvents(int n = 1);
  // The /events requests so far.
  std::vector<HTTPRequest> EventsRequests() const;

  // Calls of a path without version so far.
  int Calls(const std::string& path) const;
  std::vector<HTTPRequest> Requests() const { return server_->Requests(); }

  // Removes the socket file; the server keeps its open connections.
  void RemoveSocket();

  // An answer with a status and a body of the engine's error form
  // ({"message": text}).
  static HTTPAnswer Status(int status, const std::string& message);

 private:
  HTTPAnswer answer(const HTTPRequest& req);

  std::filesystem::path socket_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string max_ = "1.44";
  std::string min_ = "1.24";
  std::string libpod_;
  std::string info_;
  std::string version_;
  std::vector<FakeContainer> containers_;
  std::optional<std::string> listing_;
  std::map<std::string, std::string> networks_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, uint64_t> huge_;
  std::map<std::string, int> calls_;
  std::vector<std::shared_ptr<HTTPStream>> streams_;
  std::vector<HTTPRequest> events_;
  std::unique_ptr<LoopbackHTTPServer> server_;
};

// The fake engine run by the fake_docker_engine program as another user:
// the child drops to `uid` (and its group) before it listens, so the socket
// answers as that user. `dir` must let that user create the socket.
class FakeEngineProcess {
 public:
  FakeEngineProcess(const std::filesystem::path& socketPath, int uid);
  ~FakeEngineProcess();
  // True once the child listens.
  bool Ready() const { return ready_; }
  std::string Output() const;

 private:
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// The path of the fake_docker_engine program.
std::string FakeEngineBinary();

}  // namespace quorvand::testsupport
