// Helpers of the endpoint set's tests: sockets of a given owner in a temp
// tree, and a client constructor that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "pipeline/input/docker/endpoints/endpoints.h"

namespace quorvand::pipeline::input::docker::endpoints::testing {

// A bound (not listening) unix socket at path, owned by uid when the test
// runs as root, else by the user running it. Returns the owner.
inline int makeSocket(const std::filesystem::path& path, int uid) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  EXPECT_LT(p.size(), sizeof addr.sun_path);
  std::copy(p.begin(), p.end(), addr.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p << ": " << errno;
  ::close(fd);
  if (::geteuid() != 0) return static_cast<int>(::getuid());
  EXPECT_EQ(::chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
  return uid;
}

// Builds nothing that talks: every rootless endpoint gets a null client.
struct Constructor {
  std::atomic<int> calls{0};
  std::atomic<int> failFirst{0};

  NewClient fn() {
    return [this](const std::string& url, int) -> core::Result<std::shared_ptr<client::Client>> {
      int n = ++calls;
      if (n <= failFirst) return core::Fail("engine not ready: " + url);
      return std::shared_ptr<client::Client>();
    };
  }
};

inline std::vector<std::string> keysOf(const Snapshot& s) {
  std::vector<std::string> keys;
  for (const auto& e : s.Endpoints) keys.push_back(e.Key);
  return keys;
}

}  // namespace quorvand::pipeline::input::docker::endpoints::testing
