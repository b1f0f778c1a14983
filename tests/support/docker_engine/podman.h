// Test support: a real Podman engine serving the Docker-compatible Engine
// API on a unix socket, everything it stores kept in a temp directory.
//
//   testsupport::PodmanEngine podman;
//   ASSERT_TRUE(podman.Ready()) << podman.Problem();
//   auto id = podman.RunContainer({"--name", "web", "--label", "a=b"}, {"sleep", "600"});
//   if (!id) GTEST_SKIP() << "podman cannot start a container here: " << id.error();
//   auto client = http::NewClient(podman.URL(), ...);
//
// The service is `podman --root <d>/root --runroot <d>/run --storage-driver
// vfs --cgroup-manager cgroupfs --runtime runc system service --time=0
// unix://<d>/p.sock`; the image is made offline with `podman import` from a
// tarball of a busybox-static root (the Debian package busybox-static), so
// nothing is fetched. Containers get `--ulimit nofile=1024:1024 --ulimit
// nproc=4096:4096`, since a container may not raise its limits above the
// test's own. StopService ends the service (its containers keep running,
// as with a stopped podman.service) and StartService starts it again on
// the same socket. The destructor removes every container and stops the
// service. Used by one test thread at a time.
//
// `wrapper`, when given, is put before every podman command line, the
// service's too: {"/usr/bin/nsenter", "-t", pid, "-m", "--"} runs the
// engine and the conmon of its containers in another mount namespace, where
// a journald of the test's own receives what the journald log driver sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::testsupport {

class PodmanEngine {
 public:
  explicit PodmanEngine(std::vector<std::string> wrapper = {});
  ~PodmanEngine();
  PodmanEngine(const PodmanEngine&) = delete;
  PodmanEngine& operator=(const PodmanEngine&) = delete;

  // True once the service answers on its socket and the image exists.
  bool Ready() const { return ready_; }
  // False when podman or busybox-static is missing.
  bool Installed() const { return installed_; }
  // Why it is not ready, with podman's own output.
  const std::string& Problem() const { return problem_; }
  // "unix://<socket>".
  std::string URL() const { return "unix://" + socket_; }
  const std::string& Image() const { return image_; }

  // Ends the service (SIGTERM, then SIGKILL after 30 s); true once it has
  // ended and its socket refuses connections. Nothing when it is stopped.
  bool StopService();
  // Starts the service again on the same socket; true once it accepts
  // connections (within 60 s), else false with Problem() saying why.
  // Nothing when it runs.
  bool StartService();

  // Runs `podman <global flags> args...`.
  RunResult Podman(const std::vector<std::string>& args) const;
  // `podman run -d` of the image with
  // the limits above, the given options and command. The container id, or
  // podman's error output when it refused.
  struct Started {
    bool ok = false;
    std::string id;     // when ok
    std::string error;  // podman's output, when not
  };
  Started RunContainer(const std::vector<std::string>& options, const std::vector<std::string>& command) const;
  // `podman rm -f -t 0 container`, for a container that may still run. On
  // a busy machine podman can give up on it ("given PIDs did not die within
  // timeout": the process it killed was not reaped within podman's own
  // short wait) and leave it behind; then this waits for the container to
  // have exited and removes it again. The last removal's result, with the
  // first one's error output before its own.
  RunResult RemoveContainer(const std::string& container) const;

 private:
  std::vector<std::string> global() const;

  std::vector<std::string> wrapper_;
  TempDir dir_;
  std::string socket_;
  std::string image_ = "localhost/quorvand-busybox:test";
  std::unique_ptr<Process> service_;
  bool installed_ = false;
  bool imported_ = false;  // the image exists: the service may start
  bool ready_ = false;
  std::string problem_;
};

}  // namespace quorvand::testsupport
