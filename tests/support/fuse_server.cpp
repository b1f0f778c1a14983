/*
 * Speaks the kernel's FUSE protocol by hand: one thread polls /dev/fuse, reads a request and turns
 * it into system calls on a backing folder that was opened once. Mount fills in the state before
 * it starts that thread, which then alone touches the node, directory and file tables. These
 * tables map node numbers to relative paths and back, so that a request's node becomes a path
 * again. The fault settings are shared with the test's thread under faultsMu_, and held writes are
 * answered from whichever thread fails them. The destructor joins the thread before it closes the
 * device and unmounts.
 */
#include "tests/support/fuse_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorvand::tests {

namespace {
inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

constexpr uint64_t kRoot = FUSE_ROOT_ID;
constexpr const char* kName = "quorvand-test";

// The part of a request's body that holds T (zeroes past a short body).
template <typename T>
T take(const char* body, size_t size) {
  // Copied rather than cast, so the body's alignment does not matter.
  T t{};
  std::memcpy(&t, body, std::min(sizeof t, size));
  return t;
}

// The name that follows a request's fixed part, and what follows it.
std::string_view nameAt(const char* body, size_t size, size_t offset) {
  // Without this test, size - offset would wrap around for a body that ends before the name.
  if (offset >= size) return {};
  // strnlen keeps the scan inside the body even when no terminator is there.
  return {body + offset, ::strnlen(body + offset, size - offset)};
}

// The inode number shown is the backing file's own, apart from the node number by which the kernel
// addresses the file.
fuse_attr attrOf(const struct stat& st) {
  fuse_attr a{};
  a.ino = st.st_ino;
  a.size = static_cast<uint64_t>(st.st_size);
  a.blocks = static_cast<uint64_t>(st.st_blocks);
  a.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  a.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  a.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  a.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  a.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  a.mode = st.st_mode;
  a.nlink = static_cast<uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.rdev = static_cast<uint32_t>(st.st_rdev);
  a.blksize = static_cast<uint32_t>(st.st_blksize);
  return a;
}

// A path below the backing folder as the *at() calls take it.
const char* below(const std::string& rel) { return rel.empty() ? "." : rel.c_str(); }

// The root's path is empty, so its children get no leading slash: "" and "a" give "a", "a" and "b"
// give "a/b". With a leading slash the *at() calls would ignore the backing folder's descriptor.
std::string child(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// A file opened for writing only is opened for reading too: the kernel
// reads through it to fill its page cache around a partial write.
int openBacking(int dir, const std::string& rel, int flags, mode_t mode) {
  // On Linux a pwrite to an O_APPEND descriptor goes to the end of the file whatever its offset,
  // and requests carry offsets of their own.
  flags = (flags & ~(O_APPEND | O_NOCTTY | O_EXCL)) | O_CLOEXEC;
  if ((flags & O_ACCMODE) == O_WRONLY) {
    const int fd = ::openat(dir, below(rel), (flags & ~O_ACCMODE) | O_RDWR, mode);
    // Only a refusal of access leads to the second try, as asked: a file that may be written but
    // not read still opens for writing only.
    if (fd >= 0 || errno != EACCES) return fd;
  }
  return ::openat(dir, below(rel), flags, mode);
}

// Starts fusermount3 (from PATH) with args and the environment given: its
// pid, or the error of the start.
std::expected<pid_t, int> startFusermount(std::vector<std::string> args, char** envp) {
  args.insert(args.begin(), "fusermount3");
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number and does not promise to set errno.
  const int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp);
  if (err != 0) return std::unexpected(err);
  return pid;
}

// Reaps the child, trying again when a signal interrupts the wait; after any other failure the
// status stays 0.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// fusermount3 mounts for an account other than root and hands the
// connection back over a socket (as libfuse has it do).
std::expected<int, std::string> mountWithFusermount(const fs::path& point, const std::string& options) {
  // pair[0] goes to the child and pair[1] stays here. Both start close-on-exec, so no other
  // program started meanwhile inherits them by accident.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
  // The child's end alone outlives the exec.
  ::fcntl(pair[0], F_SETFD, 0);
  // The child gets a copy of the environment without inherited _FUSE_ variables, so the socket
  // number added below is the only one it can find.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("_FUSE_")) continue;
    env.emplace_back(*e);
  }
  env.push_back("_FUSE_COMMFD=" + std::to_string(pair[0]));
  // Pointers are taken only once env is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The "--" ends the options, so a mount point that starts with a dash is still read as a path.
  const auto pid = startFusermount({"-o", options, "--", point.string()}, envp.data());
  ::close(pair[0]);
  if (!pid) {
    ::close(pair[1]);
    return std::unexpected(std::string("fusermount3 could not be run: ") + std::strerror(pid.error()));
  }
  int fd = -1;
  // A stream socket passes a descriptor only along with real data, so one byte is received whose
  // value does not matter.
  char byte = 0;
  iovec iov{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // This process has closed its copy of the child's end, so a fusermount3 that exits without
  // sending makes recvmsg return 0 instead of waiting for good.
  ssize_t got = -1;
  do {
    got = ::recvmsg(pair[1], &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  ::close(pair[1]);
  // Waited for on success too, or the child would stay behind as a zombie.
  const int status = waitFor(*pid);
  // The descriptor decides, not the exit status: fd is still -1 when no SCM_RIGHTS message came.
  if (fd < 0)
    return std::unexpected("fusermount3 did not mount (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
  return fd;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Until the server object exists no destructor cleans up, so every early return after the backing
// folder is open closes what was opened before it.
std::expected<std::unique_ptr<FuseServer>, std::string> FuseServer::Mount(const std::filesystem::path& point,
                                                                           const Options& options) {
  const bool root = ::geteuid() == 0;
  if (!root && options.userId != ::geteuid())
    return std::unexpected("only root mounts a FUSE file system as another account");
  // The error is not looked at here: a point that could not be made shows up as a refused mount
  // below.
  std::error_code ec;
  fs::create_directories(point, ec);
  // O_PATH is enough, as the descriptor serves as the base of the *at() calls and for status, and
  // it needs no read permission on the folder.
  const int backing = ::open(options.backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0)
    return std::unexpected("the backing folder " + options.backing.string() + ": " + std::strerror(errno));
  struct stat st{};
  ::fstat(backing, &st);
  int fd = -1;
  if (root) {
    fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(backing);
      return std::unexpected(std::string("no /dev/fuse: ") + std::strerror(err));
    }
    char rootmode[16];
    // The kernel reads rootmode as octal with the file type included: a backing folder of mode
    // 0755 gives "40755".
    std::snprintf(rootmode, sizeof rootmode, "%o", static_cast<unsigned>(S_IFDIR | (st.st_mode & 07777)));
    const std::string opts = "fd=" + std::to_string(fd) + ",rootmode=" + rootmode +
                             ",user_id=" + std::to_string(options.userId) + ",group_id=0" +
                             (options.allowOther ? ",allow_other" : "");
    // The kernel takes the part of the type before the dot as the file system and the rest as its
    // subtype.
    if (::mount(kName, point.c_str(), (std::string("fuse.") + kName).c_str(), MS_NOSUID | MS_NODEV, opts.c_str()) !=
        0) {
      const int err = errno;
      ::close(fd);
      ::close(backing);
      return std::unexpected(std::string("the FUSE mount was refused: ") + std::strerror(err));
    }
  } else {
    auto mounted = mountWithFusermount(
        point, std::string("fsname=") + kName + ",subtype=" + kName + (options.allowOther ? ",allow_other" : ""));
    if (!mounted) {
      ::close(backing);
      return std::unexpected(mounted.error());
    }
    fd = *mounted;
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<FuseServer> s(new FuseServer);
  s->point_ = point;
  s->unmountWithFusermount_ = !root;
  s->fd_ = fd;
  s->backing_ = backing;
  // The root is entered in both tables by hand, because the kernel uses its number without a
  // look-up. nextNode_ starts at 2, just past it.
  s->paths_[kRoot] = "";
  s->nodes_[""] = kRoot;
  // An eventfd stays readable once written, so a stop sent while the thread is busy is still seen
  // at its next poll.
  s->stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread reads the fields set above without a lock. Requests that come
  // earlier wait in the device. The raw pointer stays valid because the destructor joins the
  // thread.
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

// The thread is joined before any descriptor is closed, so it can't poll or read a number that has
// been given to another file. The join waits for the request in hand, a slowed open's delay
// included.
FuseServer::~FuseServer() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The last close of the device ends the connection: every request still
  // held is answered with an error, and no thread waits on it any more.
  ::close(fd_);
  if (unmountWithFusermount_) {
    if (auto pid = startFusermount({"-u", "-z", "--", point_.string()}, environ)) waitFor(*pid);
  } else {
    ::umount2(point_.c_str(), MNT_DETACH);
  }
  // What is left here are files the kernel had not released; with the thread gone the table needs
  // no lock.
  for (const auto& [f, n] : files_) ::close(f);
  ::close(backing_);
  ::close(stop_);
}

// The name is compared with the whole path below the backing folder, so a file of the same name in
// a subfolder is not held.
void FuseServer::HoldOpensOf(const std::string& name) {
  std::lock_guard lock(faultsMu_);
  heldNames_.insert(name);
}

// One name is slow at a time: a second call replaces the first.
void FuseServer::SlowOpensOf(const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard lock(faultsMu_);
  slowName_ = name;
  slowBy_ = delay;
}

void FuseServer::HoldWrites() {
  std::lock_guard lock(faultsMu_);
  // Failing is final: once FailWrites has run, this call changes nothing.
  if (writes_ == WriteFault::kNone) writes_ = WriteFault::kHold;
}

void FuseServer::FailWrites() {
  std::lock_guard lock(faultsMu_);
  // The lock is kept over the switch and the replies, so the server's thread can't add a request
  // to held_ that would then be cleared without an answer.
  writes_ = WriteFault::kFail;
  for (const uint64_t unique : held_) {
    reply(unique, EIO, nullptr, 0);
    --heldWrites_;
  }
  held_.clear();
}

// True means the caller must neither carry out nor answer the request. The state is tested and the
// request recorded under one lock, so FailWrites finds it in held_ or it meets kFail here.
bool FuseServer::writeFaulted(uint64_t unique) {
  std::lock_guard lock(faultsMu_);
  switch (writes_) {
    case WriteFault::kNone:
      return false;
    case WriteFault::kHold:
      // Answered when the writes fail, or when the connection ends.
      held_.push_back(unique);
      ++heldWrites_;
      return true;
    case WriteFault::kFail:
      reply(unique, EIO, nullptr, 0);
      return true;
  }
  return false;
}

// Header and body leave in a single write, as the device takes one whole reply at a time. Errors
// are sent negative and without a body: EIO goes out as -5 in a reply of 16 bytes, the header
// alone. It uses no table, so both threads may call it.
void FuseServer::reply(uint64_t unique, int error, const void* body, size_t size) const {
  std::vector<char> out(sizeof(fuse_out_header) + (error == 0 ? size : 0));
  fuse_out_header h{};
  h.len = static_cast<uint32_t>(out.size());
  h.error = -error;
  h.unique = unique;
  std::memcpy(out.data(), &h, sizeof h);
  if (error == 0 && size > 0) std::memcpy(out.data() + sizeof h, body, size);
  (void)!::write(fd_, out.data(), out.size());
}

// Entries of paths_ are never erased, so this finds nothing only for a number that nodeOf did not
// hand out.
std::optional<std::string> FuseServer::pathOf(uint64_t node) const {
  auto it = paths_.find(node);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

// Gives the path's number, or the next free one on first sight: the first new path gets 2, another
// gets 3, and the first asked again still gets 2. Numbers are not reused.
uint64_t FuseServer::nodeOf(const std::string& rel) {
  auto [it, added] = nodes_.try_emplace(rel, nextNode_);
  if (added) paths_[nextNode_++] = rel;
  return it->second;
}

// A name unlinked or replaced: a file made there later is another node.
void FuseServer::forgetPath(const std::string& rel) { nodes_.erase(rel); }

// Renames the entry and, for a folder, all known paths under it, while each keeps its node number,
// which the kernel goes on using.
void FuseServer::renamePaths(const std::string& from, const std::string& to) {
  forgetPath(to);
  // The slash keeps neighbours out: renaming "a" to "b" turns "a/x" into "b/x" but leaves "ab"
  // alone.
  const std::string below = from + "/";
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == from || it->first.starts_with(below)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  // Put back only after the scan, since inserting into an unordered_map while walking it may
  // rehash it and invalidate the iterator.
  for (auto& [rel, node] : moved) {
    paths_[node] = rel;
    nodes_[rel] = node;
  }
}

void FuseServer::replyEntry(uint64_t unique, const std::string& rel) {
  struct stat st{};
  // Links are not followed: a symbolic link is reported as itself.
  if (::fstatat(backing_, below(rel), &st, AT_SYMLINK_NOFOLLOW) != 0) return reply(unique, errno, nullptr, 0);
  // The validity times stay zero, so the kernel does not rely on cached names or attributes and
  // asks again.
  fuse_entry_out e{};
  e.nodeid = nodeOf(rel);
  e.attr = attrOf(st);
  reply(unique, 0, &e, sizeof e);
}

void FuseServer::serve() {
  // One read returns one whole request, so the buffer must hold the largest write, 128 KiB by the
  // INIT reply, and its headers.
  std::vector<char> buf(1 << 20);
  const int stop = stop_;
  while (true) {
    struct pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the device, so a stop wins over requests that are still waiting.
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      // ENOENT here means that a request was interrupted before it could be read; the connection
      // itself goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;
    }
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    // INIT comes from the mount itself, not from a test's call. The count rises before the request
    // is handled, so held ones are in it.
    if (in.opcode != FUSE_INIT) ++requests_;
    handle(in.unique, in.opcode, in.nodeid, buf.data() + sizeof in, static_cast<size_t>(n) - sizeof in);
  }
}

// Carries out one request on the server's thread. Each one is answered once, save those that want
// no answer and those a fault holds back.
void FuseServer::handle(uint64_t unique, uint32_t opcode, uint64_t node, const char* body, size_t size) {
  switch (opcode) {
    // The protocol expects no reply to these. Since forgotten nodes are not dropped, the node
    // tables only grow while the server lives.
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;
    // Handled ahead of the node look-up, because it concerns the connection and names no file.
    case FUSE_INIT: {
      const auto init = take<fuse_init_in>(body, size);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      // Both sides speak the lower minor version: an offer of 31 against a header of 38 gives 31.
      out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      // Only large writes are accepted, and only if offered. Since file locking is not asked for,
      // the kernel keeps the locks itself and sends none here.
      out.flags = FUSE_BIG_WRITES & init.flags;
      out.max_write = 128 * 1024;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.time_gran = 1;
      return reply(unique, 0, &out, sizeof out);
    }
    default:
      break;
  }
  const auto path = pathOf(node);
  if (!path) return reply(unique, ENOENT, nullptr, 0);
  // Refers to this call's own copy, so changes to the tables below can't invalidate it.
  const std::string& rel = *path;
  // The node's status, through `fh` when one is given. A file removed
  // while open is asked after by its node alone (an fstat of its
  // descriptor): a handle open on it answers, as any disk would.
  auto statNode = [&](int fh, struct stat* st) {
    int r = fh >= 0 ? ::fstat(fh, st) : ::fstatat(backing_, below(rel), st, AT_SYMLINK_NOFOLLOW);
    if (r == 0 || errno != ENOENT) return r;
    for (const auto& [f, n] : files_)
      if (n == node && ::fstat(f, st) == 0) return 0;
    // The fstat calls of the loop may have changed errno, and the callers report it.
    errno = ENOENT;
    return r;
  };
  switch (opcode) {
    case FUSE_LOOKUP:
      return replyEntry(unique, child(rel, nameAt(body, size, 0)));
    case FUSE_GETATTR: {
      const auto in = take<fuse_getattr_in>(body, size);
      struct stat st{};
      if (statNode((in.getattr_flags & FUSE_GETATTR_FH) != 0 ? static_cast<int>(in.fh) : -1, &st) != 0)
        return reply(unique, errno, nullptr, 0);
      fuse_attr_out a{};
      a.attr = attrOf(st);
      return reply(unique, 0, &a, sizeof a);
    }
    case FUSE_SETATTR: {
      const auto in = take<fuse_setattr_in>(body, size);
      if ((in.valid & FATTR_SIZE) != 0) {
        // Comes before anything is applied, so a held or failed truncation leaves the other
        // attributes of the request unchanged too.
        if (writeFaulted(unique)) return;
        // Stays -1 when the openat below fails, so that its error is reported.
        int r = -1;
        if ((in.valid & FATTR_FH) != 0) {
          r = ::ftruncate(static_cast<int>(in.fh), static_cast<off_t>(in.size));
        } else if (const int f = ::openat(backing_, below(rel), O_WRONLY | O_CLOEXEC); f >= 0) {
          r = ::ftruncate(f, static_cast<off_t>(in.size));
          ::close(f);
        }
        if (r != 0) return reply(unique, errno, nullptr, 0);
      }
      if ((in.valid & FATTR_MODE) != 0 && ::fchmodat(backing_, below(rel), in.mode & 07777, 0) != 0)
        return reply(unique, errno, nullptr, 0);
      // An id of -1 tells fchownat to leave that one as it is, so a change of owner alone keeps
      // the group.
      if ((in.valid & (FATTR_UID | FATTR_GID)) != 0 &&
          ::fchownat(backing_, below(rel), (in.valid & FATTR_UID) != 0 ? in.uid : static_cast<uid_t>(-1),
                     (in.valid & FATTR_GID) != 0 ? in.gid : static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
        return reply(unique, errno, nullptr, 0);
      if ((in.valid & (FATTR_ATIME | FATTR_MTIME)) != 0) {
        // Each time is set to now, to the value given, or left alone by UTIME_OMIT, as utimensat
        // always takes both. "Now" is tested first, so it wins over a given value.
        auto time = [&](uint32_t set, uint32_t now, uint64_t sec, uint32_t nsec) {
          if ((in.valid & now) != 0) return timespec{.tv_sec = 0, .tv_nsec = UTIME_NOW};
          if ((in.valid & set) != 0) return timespec{.tv_sec = static_cast<time_t>(sec), .tv_nsec = nsec};
          return timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT};
        };
        const timespec ts[2] = {time(FATTR_ATIME, FATTR_ATIME_NOW, in.atime, in.atimensec),
                                time(FATTR_MTIME, FATTR_MTIME_NOW, in.mtime, in.mtimensec)};
        if (::utimensat(backing_, below(rel), ts, AT_SYMLINK_NOFOLLOW) != 0) return reply(unique, errno, nullptr, 0);
      }
      // Read again after the changes, as the reply must carry the attributes as they now are.
      struct stat st{};
      if (statNode((in.valid & FATTR_FH) != 0 ? static_cast<int>(in.fh) : -1, &st) != 0)
        return reply(unique, errno, nullptr, 0);
      fuse_attr_out a{};
      a.attr = attrOf(st);
      return reply(unique, 0, &a, sizeof a);
    }
    case FUSE_OPEN: {
      {
        std::lock_guard lock(faultsMu_);
        if (heldNames_.contains(rel)) {
          // Held: answered only when the connection ends.
          ++heldOpens_;
          return;
        }
      }
      std::chrono::milliseconds slow{0};
      {
        std::lock_guard lock(faultsMu_);
        if (!slowName_.empty() && rel == slowName_) slow = slowBy_;
      }
      // Slept outside the lock, so the test's thread can still change faults meanwhile.
      if (slow.count() > 0) std::this_thread::sleep_for(slow);
      const auto in = take<fuse_open_in>(body, size);
      // Truncation on open was not agreed to at INIT, so the kernel sends it as a SETATTR of its
      // own, where the write faults apply.
      const int f = openBacking(backing_, rel, static_cast<int>(in.flags) & ~(O_CREAT | O_TRUNC), 0);
      if (f < 0) return reply(unique, errno, nullptr, 0);
      // The descriptor itself is the handle given to the kernel, so later requests use fh
      // directly. The node is kept beside it for statNode.
      files_[f] = node;
      fuse_open_out o{};
      o.fh = static_cast<uint64_t>(f);
      return reply(unique, 0, &o, sizeof o);
    }
    case FUSE_CREATE: {
      const auto in = take<fuse_create_in>(body, size);
      const std::string made = child(rel, nameAt(body, size, sizeof in));
      const int f = openBacking(backing_, made, static_cast<int>(in.flags) | O_CREAT, in.mode & 07777);
      if (f < 0) return reply(unique, errno, nullptr, 0);
      struct stat st{};
      ::fstat(f, &st);
      // The reply to a create is the entry and the open handle back to back in one body.
      struct {
        fuse_entry_out e;
        fuse_open_out o;
      } out{};
      out.e.nodeid = nodeOf(made);
      files_[f] = out.e.nodeid;
      out.e.attr = attrOf(st);
      out.o.fh = static_cast<uint64_t>(f);
      return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
      const auto in = take<fuse_read_in>(body, size);
      std::vector<char> data(in.size);
      const ssize_t n = ::pread(static_cast<int>(in.fh), data.data(), data.size(), static_cast<off_t>(in.offset));
      if (n < 0) return reply(unique, errno, nullptr, 0);
      // A short count is passed on as it is: 4096 bytes asked of a 10-byte file give a body of 10,
      // and at the end of the file an empty one.
      return reply(unique, 0, data.data(), static_cast<size_t>(n));
    }
    case FUSE_WRITE: {
      const auto in = take<fuse_write_in>(body, size);
      if (writeFaulted(unique)) return;
      // Takes no more than the bytes that really follow the fixed part; the comparison keeps the
      // subtraction from wrapping on a short body.
      const size_t len = std::min<size_t>(in.size, size > sizeof in ? size - sizeof in : 0);
      const ssize_t n = ::pwrite(static_cast<int>(in.fh), body + sizeof in, len, static_cast<off_t>(in.offset));
      if (n < 0) return reply(unique, errno, nullptr, 0);
      fuse_write_out o{};
      o.size = static_cast<uint32_t>(n);
      return reply(unique, 0, &o, sizeof o);
    }
    case FUSE_FSYNC: {
      const auto in = take<fuse_fsync_in>(body, size);
      if (writeFaulted(unique)) return;
      const int f = static_cast<int>(in.fh);
      // The lowest flag bit asks for the data only, as fdatasync does.
      if (((in.fsync_flags & 1) != 0 ? ::fdatasync(f) : ::fsync(f)) != 0) return reply(unique, errno, nullptr, 0);
      return reply(unique, 0, nullptr, 0);
    }
    case FUSE_RELEASE: {
      const auto in = take<fuse_release_in>(body, size);
      // Closed only if it is in the table, so an unknown handle can't close some other descriptor
      // of the test's process.
      if (files_.erase(static_cast<int>(in.fh)) != 0) ::close(static_cast<int>(in.fh));
      return reply(unique, 0, nullptr, 0);
    }
    // A flush comes with each close of a file. It skips the write faults, and there is nothing to
    // push out, since writes went straight to pwrite.
    case FUSE_FLUSH:
    case FUSE_FSYNCDIR:
      return reply(unique, 0, nullptr, 0);
    case FUSE_MKDIR: {
      const auto in = take<fuse_mkdir_in>(body, size);
      const std::string made = child(rel, nameAt(body, size, sizeof in));
      if (::mkdirat(backing_, made.c_str(), in.mode & 07777) != 0) return reply(unique, errno, nullptr, 0);
      return replyEntry(unique, made);
    }
    case FUSE_UNLINK:
    case FUSE_RMDIR: {
      const std::string gone = child(rel, nameAt(body, size, 0));
      if (::unlinkat(backing_, gone.c_str(), opcode == FUSE_RMDIR ? AT_REMOVEDIR : 0) != 0)
        return reply(unique, errno, nullptr, 0);
      // Only after the removal worked: a failed one must leave the path with its node.
      forgetPath(gone);
      return reply(unique, 0, nullptr, 0);
    }
    case FUSE_RENAME:
    case FUSE_RENAME2: {
      uint64_t newdir = 0;
      unsigned flags = 0;
      size_t names = 0;
      // The two forms differ in the size of their fixed part, and so in where the names begin.
      if (opcode == FUSE_RENAME) {
        newdir = take<fuse_rename_in>(body, size).newdir;
        names = sizeof(fuse_rename_in);
      } else {
        const auto in = take<fuse_rename2_in>(body, size);
        newdir = in.newdir;
        flags = in.flags;
        names = sizeof in;
      }
      // Both names swapped is not served.
      if ((flags & RENAME_EXCHANGE) != 0) return reply(unique, EINVAL, nullptr, 0);
      const auto to = pathOf(newdir);
      if (!to) return reply(unique, ENOENT, nullptr, 0);
      const std::string_view oldName = nameAt(body, size, names);
      const std::string from = child(rel, oldName);
      // The new name starts after the old one and its terminator: with names at 16 and an old name
      // "a", it is read from 18.
      const std::string dest = child(*to, nameAt(body, size, names + oldName.size() + 1));
      if (::renameat2(backing_, from.c_str(), backing_, dest.c_str(), flags) != 0)
        return reply(unique, errno, nullptr, 0);
      // This records a move in one direction only, which is why an exchange is refused above.
      renamePaths(from, dest);
      return reply(unique, 0, nullptr, 0);
    }
    case FUSE_OPENDIR: {
      const int f = ::openat(backing_, below(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (f < 0) return reply(unique, errno, nullptr, 0);
      // On success the stream owns f and closedir closes it; on failure f is still ours to close.
      DIR* d = ::fdopendir(f);
      if (d == nullptr) {
        const int err = errno;
        ::close(f);
        return reply(unique, err, nullptr, 0);
      }
      // The whole listing is taken at open, so positions in it stay put when files come and go
      // between two reads.
      Dir listed;
      while (const dirent* e = ::readdir(d)) {
        listed.names.emplace_back(e->d_name);
        listed.inodes.push_back(e->d_ino);
        listed.types.push_back(e->d_type);
      }
      ::closedir(d);
      const uint64_t id = nextDir_++;
      dirs_[id] = std::move(listed);
      fuse_open_out o{};
      o.fh = id;
      return reply(unique, 0, &o, sizeof o);
    }
    case FUSE_READDIR: {
      const auto in = take<fuse_read_in>(body, size);
      auto it = dirs_.find(in.fh);
      if (it == dirs_.end()) return reply(unique, EBADF, nullptr, 0);
      const Dir& d = it->second;
      std::vector<char> out;
      // The offset is an index into the listing. Each entry carries the index after its own, which
      // the kernel sends back: if entries 0 to 2 fit, the next read starts at 3. Past the last
      // entry the reply is empty, which ends the listing.
      for (size_t i = in.offset; i < d.names.size(); ++i) {
        const std::string& name = d.names[i];
        // Records are padded to 8 bytes: a 4-byte name after the 24-byte head makes 28, so 32. The
        // resize below zeroes the padding.
        const size_t len = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        // Only whole records are sent; one that does not fit waits for the next read.
        if (out.size() + len > in.size) break;
        const size_t start = out.size();
        out.resize(start + len);
        fuse_dirent ent{};
        ent.ino = d.inodes[i];
        ent.off = i + 1;
        ent.namelen = static_cast<uint32_t>(name.size());
        ent.type = d.types[i];
        std::memcpy(out.data() + start, &ent, FUSE_NAME_OFFSET);
        std::memcpy(out.data() + start + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      return reply(unique, 0, out.data(), out.size());
    }
    case FUSE_RELEASEDIR: {
      dirs_.erase(take<fuse_release_in>(body, size).fh);
      return reply(unique, 0, nullptr, 0);
    }
    case FUSE_STATFS: {
      struct statvfs v{};
      if (::fstatvfs(backing_, &v) != 0) return reply(unique, errno, nullptr, 0);
      fuse_statfs_out o{};
      o.st.blocks = v.f_blocks;
      o.st.bfree = v.f_bfree;
      o.st.bavail = v.f_bavail;
      o.st.files = v.f_files;
      o.st.ffree = v.f_ffree;
      o.st.bsize = static_cast<uint32_t>(v.f_bsize);
      o.st.namelen = static_cast<uint32_t>(v.f_namemax);
      o.st.frsize = static_cast<uint32_t>(v.f_frsize);
      return reply(unique, 0, &o, sizeof o);
    }
    // After ENOSYS to an access check the kernel stops sending them on this mount.
    default:
      // access() and the rest: the kernel does without them.
      return reply(unique, ENOSYS, nullptr, 0);
  }
}

}  // namespace quorvand::tests
