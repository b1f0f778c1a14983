#include "tests/support/fuse_server.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorvand::tests {

namespace {

constexpr uint64_t kRoot = FUSE_ROOT_ID;
constexpr uint64_t kHeld = 2;
constexpr std::string_view kHeldName = "held.log";

void reply(int fd, uint64_t unique, int error, const void* body, size_t size) {
  std::vector<char> out(sizeof(fuse_out_header) + (error == 0 ? size : 0));
  fuse_out_header h{};
  h.len = static_cast<uint32_t>(out.size());
  h.error = -error;
  h.unique = unique;
  std::memcpy(out.data(), &h, sizeof h);
  if (error == 0 && size > 0) std::memcpy(out.data() + sizeof h, body, size);
  (void)!::write(fd, out.data(), out.size());
}

fuse_attr attrOf(uint64_t node, uid_t owner) {
  fuse_attr a{};
  a.ino = node;
  a.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  a.nlink = node == kRoot ? 2 : 1;
  a.uid = owner;
  a.gid = owner;
  a.size = node == kRoot ? 0 : 10;
  a.blksize = 4096;
  return a;
}

}  // namespace

std::expected<std::unique_ptr<FuseServer>, std::string> FuseServer::Mount(const std::filesystem::path& point, uid_t uid,
                                                                           uid_t owner) {
  if (::geteuid() != 0) return std::unexpected("mounting a FUSE file system here needs root");
  std::error_code ec;
  std::filesystem::create_directories(point, ec);
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("no /dev/fuse: ") + std::strerror(errno));
  const std::string opts = "fd=" + std::to_string(fd) + ",rootmode=40755,user_id=" + std::to_string(uid) +
                           ",group_id=0,allow_other";
  if (::mount("quorvand-test", point.c_str(), "fuse.quorvand-test", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string("the FUSE mount was refused: ") + std::strerror(err));
  }
  std::unique_ptr<FuseServer> s(new FuseServer);
  s->point_ = point;
  s->fd_ = fd;
  s->owner_ = owner;
  s->stop_ = ::eventfd(0, EFD_CLOEXEC);
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

FuseServer::~FuseServer() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The last close of the device ends the connection: every request still
  // held is answered with an error, and no thread waits on it any more.
  ::close(fd_);
  ::umount2(point_.c_str(), MNT_DETACH);
  ::close(stop_);
}

void FuseServer::serve() {
  std::vector<char> buf(1 << 20);
  const int stop = stop_;
  while (true) {
    struct pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;
    }
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    const char* body = buf.data() + sizeof in;
    if (in.opcode != FUSE_INIT) ++requests_;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, body, std::min(sizeof init, static_cast<size_t>(n) - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        reply(fd_, in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        const std::string_view name(body);
        if (in.nodeid != kRoot || name != kHeldName) {
          reply(fd_, in.unique, ENOENT, nullptr, 0);
          break;
        }
        fuse_entry_out e{};
        e.nodeid = kHeld;
        e.attr = attrOf(kHeld, owner_);
        reply(fd_, in.unique, 0, &e, sizeof e);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out a{};
        a.attr = attrOf(in.nodeid, owner_);
        reply(fd_, in.unique, 0, &a, sizeof a);
        break;
      }
      case FUSE_OPEN:
        if (in.nodeid == kHeld) {
          // Held: answered only when the connection ends.
          ++held_;
          break;
        }
        [[fallthrough]];
      case FUSE_OPENDIR: {
        fuse_open_out o{};
        reply(fd_, in.unique, 0, &o, sizeof o);
        break;
      }
      case FUSE_READDIR:
        reply(fd_, in.unique, 0, nullptr, 0);
        break;
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
        reply(fd_, in.unique, 0, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;
      default:
        reply(fd_, in.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace quorvand::tests
