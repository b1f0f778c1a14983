// The set of container engines the Docker backend follows: the primary
// engine (the configured URL) and any number of rootless Podman engines,
// each run by an ordinary user and reached through a unix socket that user
// owns.
//
//   auto set = endpoints::New(primary, "unix:///run/docker.sock",
//                             {"unix:///run/user/*/podman/podman.sock"}, newRootlessClient);
//   if (!set) return Fail(set.error());
//   (*set)->Scan();                              // once, at once
//   task = Run((*set)->Run(ctx));               // rescans every 15 s
//   auto snap = (*set)->Snapshot();              // primary first, then by uid and path
//   ... a request to snap.Endpoints[i] fails:
//   if (endpoints::IsGone(err)) (*set)->MarkGone(snap.Endpoints[i]);
//   WaitAny({snap.Changed}, ctx);                // the set changed since the snapshot
//
// Rootless engines are found by socket path patterns (shell patterns with
// '*', '?' and '[...]' classes in the path of unix:// URLs), expanded over
// the file system at each scan. A socket owned by root, the primary socket
// and any other name of it are never followed; two names of one socket give
// one endpoint under the name that is not a symbolic link. A socket whose
// engine refused connections (MarkGone) is not taken again until its file
// is removed or recreated. Scans build the clients of new endpoints with
// the constructor given, under the set's lock; a failed construction is
// retried at the next scan.
//
// A Set is safe for concurrent use: Snapshot, MarkGone and the reconciling
// part of Scan hold one mutex. The gauge "docker_rootless_endpoints"
// (process-wide) holds the number of rootless endpoints after every scan
// and MarkGone. Log lines go to the component logger
// "quorvand/pipeline/input/docker".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/text/text.h"
#include "pipeline/input/docker/client/client.h"

namespace quorvand::pipeline::input::docker::endpoints {

// The identity of a socket file: the same file when device and inode are
// equal; the modification time tells a socket recreated in place.
struct fileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch

  bool sameFile(const fileID& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const fileID&) const = default;
  auto operator<=>(const fileID&) const = default;
};

// One engine.
struct Endpoint {
  // The socket path of a rootless engine as the pattern matched it; empty
  // for the primary engine.
  std::string Key;
  // The uid owning the rootless engine's socket; 0 for the primary.
  int UID = 0;
  std::shared_ptr<client::Client> Client;
  // The socket file's identity when it was found (rootless only).
  fileID id;

  bool Rootless() const { return !Key.empty(); }
};

// The followed engines at one moment.
struct Snapshot {
  // The primary first, then the rootless ones by UID, then by Key.
  std::vector<Endpoint> Endpoints;
  // Closes once, the next time the set changes.
  core::Signal Changed;
};

// Builds the client of a rootless engine: (socket URL "unix://<path>",
// the uid owning the socket).
using NewClient = std::function<core::Result<std::shared_ptr<client::Client>>(const std::string& url, int uid)>;

class Set {
 public:
  // Use New.
  Set(std::shared_ptr<client::Client> primary, std::vector<std::string> patterns, NewClient newClient);
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // The primary, then the followed rootless endpoints, and the signal of
  // the next change.
  endpoints::Snapshot Snapshot() const;
  // One scan of the patterns: follows new sockets, drops those that went
  // away. Does nothing without patterns.
  void Scan();
  // Scans every 15 s (on ctx's clock) until ctx ends; returns at once when
  // there are no patterns.
  void Run(const core::Context& ctx);
  // Drops a rootless endpoint whose engine refused connections, when the
  // set still follows it with exactly that identity; otherwise (the
  // primary, an endpoint already dropped or one whose socket was
  // recreated since) does nothing.
  void MarkGone(const Endpoint& e);
  // The uid that owned the primary socket when the set was made; 0 when it
  // could not be read.
  int PrimaryOwner() const { return primaryOwner_; }
  // Whether at least one pattern is configured.
  bool Discovers() const { return !patterns_.empty(); }

 private:
  friend core::Result<std::shared_ptr<Set>> New(std::shared_ptr<client::Client> primary,
                                                std::string_view primaryURL, const std::vector<std::string>& patterns,
                                                NewClient newClient);
  struct candidate {
    int uid = 0;
    fileID id;
  };
  std::map<std::string, candidate> candidates() const;
  void setGauge() const;
  // Puts a fresh change signal in place (mu_ held) and returns the one to
  // close once mu_ is released: whoever waits on it may take a snapshot.
  core::Signal nextChange();

  Endpoint primary_;
  std::vector<std::string> patterns_;
  NewClient newClient_;
  std::string primaryPath_;
  int primaryOwner_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Endpoint> rootless_;
  std::map<fileID, bool> gone_;
  core::Signal changed_;
};

// Makes a set. Patterns are unix:// URLs whose paths may hold wildcards;
// empty ones are skipped. Fails with the URL's parse error, "<url> is not
// a unix:// socket URL", "rootless URL <url>: <syntax error>" (the cause
// is file::dir::ErrBadPattern) or, with patterns but no constructor,
// "rootless URLs need a client constructor". primaryURL may be any URL;
// when it is a unix:// one, its socket is never taken as a rootless
// engine.
core::Result<std::shared_ptr<Set>> New(std::shared_ptr<client::Client> primary, std::string_view primaryURL,
                                       const std::vector<std::string>& patterns, NewClient newClient);

// True when err is or wraps a refused connection (ECONNREFUSED), a missing
// socket (ENOENT) or client::ErrWrongPeer: the engine behind the endpoint
// is gone, and the caller MarkGones it.
bool IsGone(const core::Error& err);

// An open directory of one process below the proc path. Reads through it
// (core::confined::OpenBeneath(Fd(), "net/dev", ...)) stay on that process
// even when its pid is reused. Move-only; closes on destruction.
class ProcessRoot {
 public:
  ProcessRoot() = default;
  explicit ProcessRoot(int fd) : fd_(fd) {}
  ProcessRoot(ProcessRoot&& o) noexcept;
  ProcessRoot& operator=(ProcessRoot&& o) noexcept;
  ProcessRoot(const ProcessRoot&) = delete;
  ProcessRoot& operator=(const ProcessRoot&) = delete;
  ~ProcessRoot();

  // The directory descriptor, -1 once closed.
  int Fd() const { return fd_; }
  // The whole file rel below the directory (never leaving it):
  // core::SysError("open" or "read", rel, errno) on failure.
  core::Result<std::string> ReadFile(const std::string& rel) const;
  void Close();

 private:
  int fd_ = -1;
};

// Opens <procPath>/<pid> as a directory, then calls check(pid). Success:
// the open directory, owned by the caller. When check fails, the directory
// is closed and check's error returned; an open error is returned
// unchanged (core::SysError("open", path, errno)).
core::Result<ProcessRoot> PinProcess(const std::string& procPath, int pid,
                                     const std::function<core::Result<void>(int pid)>& check);

// Whether the process open at root (pid in messages) is container id's
// current process. Evidence that cannot match by chance only: its cgroup
// file names the id (some element of a cgroup path holds it, as engines
// name a container's cgroup "docker-<id>.scope", "libpod-<id>.scope" or
// "<id>"; ids shorter than 12 characters are not looked for), or the
// process began no later than the container's run did (startedAt, the
// engine's wall time of the start; nullopt when not known): whoever holds
// the pid after that run's process ended began after the run did. Reads go
// through root, so the answer is about the process later reads through root
// reach, whatever the pid names by then. Fails with the read error of
// "stat", or "process <pid> is not container <id>'s: its cgroup does not
// name it, and it began <duration> after the container's run" (or "..., and
// the container's start is not known").
core::Result<void> CheckContainerProcess(const ProcessRoot& root, int pid, std::string_view id,
                                         std::optional<core::text::Time> startedAt);

// ---- Internals, exposed for tests -------------------------------------------

// The cleaned socket path of a unix:// URL.
core::Result<std::string> socketPath(std::string_view url);
// The paths that match a (cleaned, absolute) path pattern, in name order,
// like a shell's expansion; unreadable folders give no match. Fails only
// with file::dir::ErrBadPattern.
core::Result<std::vector<std::string>> expand(const std::string& pattern);

}  // namespace quorvand::pipeline::input::docker::endpoints
