// A FUSE file system for tests, served from a thread of the test itself
// over /dev/fuse (no library). Every call passes through to a backing
// folder, made by the test's process whoever asks (so SQLite runs on it as
// on any disk), and faults are put in on the test's word: opens of one name
// held unanswered, or every write held as by a disk that stopped answering.
//
//   auto fs = tests::FuseServer::Mount(dir / "mnt", {.backing = dir / "backing"});
//   if (!fs) GTEST_SKIP() << fs.error();
//   (*fs)->HoldWrites();   // from now on no write, fsync or truncation returns
//   (*fs)->FailWrites();   // ... until now: they fail with EIO, as do later ones
//
// Root mounts with mount(2), as any account (the kernel's user_id=, which
// is what mountinfo shows of who mounted it); another account through
// fusermount3, as itself. The destructor ends the connection first (every
// request the server holds is answered with an error, so no thread or
// process of the test stays stuck) and then unmounts lazily: no hung mount
// is left behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvand::tests {

class FuseServer {
 public:
  struct Options {
    // The folder served; its root's mode and owner are the mount's.
    std::filesystem::path backing;
    // Who mounted it, as mountinfo tells: any account when root mounts,
    // only the test's own otherwise.
    uid_t userId = ::geteuid();
    // Whether accounts other than userId may enter (for an account other
    // than root: only where /etc/fuse.conf has user_allow_other).
    bool allowOther = false;
  };

  // Mounts at point (a folder made if missing). An error text when FUSE is
  // missing here or the mount is refused (no /dev/fuse, no fusermount3, a
  // container), for the test to skip with.
  static std::expected<std::unique_ptr<FuseServer>, std::string> Mount(const std::filesystem::path& point,
                                                                        const Options& options);
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Opens of the file `name` at the root are held unanswered from now on,
  // until the server ends (each name asked so, from its call on).
  void HoldOpensOf(const std::string& name);
  // Opens of the file `name` at the root are answered only after delay
  // from now on, as a loaded network file server answers (the server
  // answers nothing else meanwhile).
  void SlowOpensOf(const std::string& name, std::chrono::milliseconds delay);
  // Writes, fsyncs and truncations are held unanswered from now on, as a
  // dead network mount's are.
  void HoldWrites();
  // Those held fail with EIO now, and every later one at once.
  void FailWrites();

  // Requests that reached the server after its start (look-ups, status,
  // opens, listings...), INIT aside.
  int Requests() const { return requests_.load(); }
  // Opens of the held name that the server holds unanswered.
  int HeldOpens() const { return heldOpens_.load(); }
  // Writes, fsyncs and truncations the server holds unanswered.
  int HeldWrites() const { return heldWrites_.load(); }
  const std::filesystem::path& Point() const { return point_; }

 private:
  enum class WriteFault { kNone, kHold, kFail };
  struct Dir {
    std::vector<std::string> names;
    std::vector<uint64_t> inodes;
    std::vector<unsigned char> types;
  };

  FuseServer() = default;
  void serve();
  void handle(uint64_t unique, uint32_t opcode, uint64_t node, const char* body, size_t size);
  // Whether the write-like request was taken (held or failed) by the fault.
  bool writeFaulted(uint64_t unique);
  void reply(uint64_t unique, int error, const void* body, size_t size) const;
  void replyEntry(uint64_t unique, const std::string& rel);
  std::optional<std::string> pathOf(uint64_t node) const;
  uint64_t nodeOf(const std::string& rel);
  void forgetPath(const std::string& rel);
  void renamePaths(const std::string& from, const std::string& to);

  std::filesystem::path point_;
  bool unmountWithFusermount_ = false;
  int fd_ = -1;
  // The backing folder, opened once: every call is made below it.
  int backing_ = -1;
  // Polled by the server beside /dev/fuse: its stop.
  int stop_ = -1;
  std::atomic<int> requests_{0};
  std::atomic<int> heldOpens_{0};
  std::atomic<int> heldWrites_{0};

  // Only the server's thread touches these.
  std::unordered_map<uint64_t, std::string> paths_;
  std::unordered_map<std::string, uint64_t> nodes_;
  uint64_t nextNode_ = 2;
  std::map<uint64_t, Dir> dirs_;
  uint64_t nextDir_ = 1;
  // The files the server holds open for the kernel, and their nodes.
  std::map<int, uint64_t> files_;

  // Guards the faults and what they hold; the test's thread answers the
  // held writes when it fails them.
  mutable std::mutex faultsMu_;
  std::set<std::string> heldNames_;
  std::string slowName_;
  std::chrono::milliseconds slowBy_{0};
  WriteFault writes_ = WriteFault::kNone;
  std::vector<uint64_t> held_;

  std::thread thread_;
};

}  // namespace quorvand::tests
