// Container records for the tests of the Docker network factories.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/input/docker/client/client.h"

namespace quorvand::pipeline::input::docker::watcher::factories::netstats::testing {

inline const std::string kID = "0123456789ab" + std::string(52, 'c');

// A running container "web" of pid 4242 on a bridge network.
struct spec {
  std::string id = kID;
  std::string name = "web";
  bool running = true;
  int32_t pid = 4242;
  std::vector<std::string> ips = {"172.17.0.2", "fd00::2"};
  std::map<std::string, std::string> labels;
  int rootless = 0;
  std::string startedAt = "2024-03-01T10:00:01Z";
};

// A cgroup file that names container id, as the engine's systemd driver
// places it.
inline std::string cgroupOf(const std::string& id) { return "0::/system.slice/docker-" + id + ".scope\n"; }

inline std::shared_ptr<client::ContainerInfo> container(const spec& s) {
  auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", s.startedAt, "", "_", s.labels, s.id,
                                    "sha256:01", "busybox:latest", s.name, {}, s.pid, s.running, s.ips, "", 0, 0, 0,
                                    0, 0);
  c->RootlessUID = s.rootless;
  return c;
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netstats::testing
