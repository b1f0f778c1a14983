/*
 * Answers container lookups from files on disk: GetContainer builds the path from root, namespace
 * and id, reads the file and hands its text to decodeState. Nothing is cached, so each call sees
 * the file as it is then. The root and namespace are const once set.
 */
#include "pipeline/input/containerd/client/disk/client.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/log/logger.h"
#include "core/readfile.h"

namespace quorvand::pipeline::input::containerd::client::disk {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/containerd");
  return l;
}

class diskClient final : public Client {
 public:
  diskClient(std::string root, std::string ns) : containerdRoot_(std::move(root)), namespace_(std::move(ns)) {}

  core::Result<ContainerInfo> GetContainer(std::string_view id) override {
    logger().Debug().Printf("getting pid for container {}", id);
    // Root /run/containerd, namespace k8s.io and id c1 give
    // /run/containerd/runc/k8s.io/c1/state.json. The runc part is added here, so the root is the
    // folder above it.
    std::string path = (std::filesystem::path(containerdRoot_) / "runc" / namespace_ / id / "state.json").string();
    auto text = core::ReadFile(path);
    if (!text) {
      logger().Debug().Printf("could not access file {}", path);
      return core::Fail(text.error());
    }
    // Local until decoding succeeds, so callers never get a half-filled record.
    ContainerInfo info;
    if (auto d = decodeState(*text, info); !d) {
      logger().Debug().Printf("could not unmarshal file {}", path);
      return core::Fail(d.error());
    }
    logger().Debug().Printf("got pid for container {} - {}", id, info.Pid);
    return info;
  }

  bool RootExists() override {
    struct stat st {};
    return ::stat((std::filesystem::path(containerdRoot_) / "runc" / namespace_).c_str(), &st) == 0;
  }

 private:
  const std::string containerdRoot_;
  const std::string namespace_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::string_view containerdRoot, std::string_view ns) {
  return std::make_shared<diskClient>(std::string(containerdRoot), std::string(ns));
}

}  // namespace quorvand::pipeline::input::containerd::client::disk
