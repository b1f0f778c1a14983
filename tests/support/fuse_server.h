// A FUSE file system for tests, served from a thread of the test itself
// over /dev/fuse (no library): a root folder holding one regular file,
// "held.log", whose open the server never answers while it runs. Mounted
// as root with allow_other, and as the account given (the kernel's
// user_id=, which is what mountinfo shows of who mounted it).
//
//   auto fs = tests::FuseServer::Mount(dir / "mnt", 65534);
//   if (!fs) GTEST_SKIP() << fs.error();
//   ... (*fs)->Requests() counts what reached the server after its start
//
// The destructor ends the connection first (every request the server
// holds is answered with an error, so no thread of the test stays stuck)
// and then unmounts lazily: no hung mount is left behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace quorvand::tests {

class FuseServer {
 public:
  // Mounts at point (a folder made if missing) with user_id=uid, the root
  // folder and its file owned by owner. An error text when FUSE is missing
  // here or the mount is refused (not root, no /dev/fuse, a container).
  static std::expected<std::unique_ptr<FuseServer>, std::string> Mount(const std::filesystem::path& point, uid_t uid,
                                                                        uid_t owner);
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Requests that reached the server after its start (look-ups, status,
  // opens, listings...), INIT aside.
  int Requests() const { return requests_.load(); }
  // Opens of held.log that the server holds unanswered.
  int HeldOpens() const { return held_.load(); }
  const std::filesystem::path& Point() const { return point_; }

 private:
  FuseServer() = default;
  void serve();

  std::filesystem::path point_;
  int fd_ = -1;
  // Polled by the server beside /dev/fuse: its stop.
  int stop_ = -1;
  uid_t owner_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> held_{0};
  std::thread thread_;
};

}  // namespace quorvand::tests
