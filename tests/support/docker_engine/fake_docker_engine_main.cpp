// fake_docker_engine: serves the fake Docker Engine API (fake_engine.h) on a
// unix socket as another user, for the tests of the socket's peer check and
// of rootless engines.
//
//   fake_docker_engine --socket PATH [--uid N] [--max-api 1.44] [--containers N]
//                      [--huge PATH]... [--huge-bytes N] [--podman V]
//                      [--log-container ID NAME LOGPATH]... [--started-within S]
//
// --containers N lists N running containers named c1 .. cN, whose ids are
// their numbers written as 64 hexadecimal digits (for benchmarks); with
// --started-within S container i started i*S/N seconds before the engine
// did (their status lines age as an engine's do), else in 2024.
// --podman V answers as Podman of libpod API version V. --log-container
// adds a running container of the k8s-file driver whose log file is
// LOGPATH.
// --huge PATH answers GET PATH (without version, "*" for one segment) with
// a JSON text of --huge-bytes bytes (1 GiB by default) made while it is
// sent (FakeEngine::SetHuge), until SIGUSR1, after which the engine
// answers as usual and prints "recovered".
//
// SIGUSR2 restarts container c1 of --containers without telling an event:
// same id, pid one more, started now; prints "restarted".
//
// Drops to uid N (and gid N) before it listens, so that the socket answers
// as that user; prints "listening on PATH" once it serves, then serves until
// SIGINT or SIGTERM.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/docker_engine/fake_engine.h"

namespace {

// A start time as the engine writes it.
std::string rfc3339(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket, maxAPI;
  int uid = -1;
  int containers = 0;
  long startedWithin = -1;
  std::vector<std::string> huge;
  uint64_t hugeBytes = uint64_t{1} << 30;
  std::string podman;
  std::vector<quorvand::testsupport::FakeContainer> logging;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (a == "--uid" && i + 1 < argc) {
      uid = std::atoi(argv[++i]);
    } else if (a == "--max-api" && i + 1 < argc) {
      maxAPI = argv[++i];
    } else if (a == "--containers" && i + 1 < argc) {
      containers = std::atoi(argv[++i]);
    } else if (a == "--started-within" && i + 1 < argc) {
      startedWithin = std::atol(argv[++i]);
    } else if (a == "--huge" && i + 1 < argc) {
      huge.push_back(argv[++i]);
    } else if (a == "--huge-bytes" && i + 1 < argc) {
      hugeBytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--podman" && i + 1 < argc) {
      podman = argv[++i];
    } else if (a == "--log-container" && i + 3 < argc) {
      quorvand::testsupport::FakeContainer c;
      c.ID = argv[++i];
      c.Name = argv[++i];
      c.LogPath = argv[++i];
      c.LogDriver = "k8s-file";
      logging.push_back(c);
    } else {
      std::fprintf(stderr,
                   "usage: fake_docker_engine --socket PATH [--uid N] [--max-api V] [--containers N] [--huge PATH]... "
                   "[--huge-bytes N] [--podman V] [--log-container ID NAME LOGPATH]... [--started-within S]\n");
      return 2;
    }
  }
  if (socket.empty()) return 2;
  if (uid >= 0 && static_cast<uid_t>(uid) != ::geteuid()) {
    gid_t gid = static_cast<gid_t>(uid);
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) {
      std::perror("fake_docker_engine: drop to uid");
      return 1;
    }
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGUSR1);
  sigaddset(&stops, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  quorvand::testsupport::FakeEngine engine(socket);
  quorvand::testsupport::FakeContainer first;
  if (!maxAPI.empty()) engine.SetMaxAPIVersion(maxAPI);
  if (!podman.empty()) engine.SetPodman(podman);
  for (const auto& c : logging) engine.AddContainer(c);
  for (int i = 1; i <= containers; ++i) {
    quorvand::testsupport::FakeContainer c;
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    c.ID = id;
    c.Name = "c" + std::to_string(i);
    if (startedWithin >= 0) {
      c.StartedAt = rfc3339(std::time(nullptr) - static_cast<std::time_t>(startedWithin * i / containers));
    }
    engine.AddContainer(c);
    if (i == 1) first = c;
  }
  for (const auto& path : huge) engine.SetHuge(path, hugeBytes);
  std::printf("listening on %s\n", socket.c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&stops, &sig);
    if (sig == SIGUSR2) {
      first.StartedAt = rfc3339(std::time(nullptr));
      ++first.Pid;
      engine.ReplaceContainer(first);
      std::printf("restarted\n");
      std::fflush(stdout);
      continue;
    }
    if (sig != SIGUSR1) return 0;
    for (const auto& path : huge) engine.SetHuge(path, std::nullopt);
    std::printf("recovered\n");
    std::fflush(stdout);
  }
}
