/*
 * Keeps gzip-compressed entries as files beneath one directory, reached through a directory handle
 * that stays open until Close. Opening a root creates the directory if needed and then finds or
 * creates a sentinel file that marks it as a cache; reads, writes and removals check for the
 * sentinel again before they touch an entry. A write fills a temporary file beside the entry and
 * renames it into place. A read judges the age by the modification time, unpacks the content and
 * compares its leading version line. An entry that fails to unpack or has another version line is
 * deleted and reported as corrupt.
 */
#include "core/diskcache/diskcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/confined/confined.h"
#include "core/log/logger.h"
#include "core/syserr.h"

namespace quorvand::core::diskcache {

const Error ErrNoSentinel = Error::Sentinel("cache root sentinel missing or not a regular file");

namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

const std::string kSentinel(kSentinelName);

Error wrapf(const std::string& msg, const Error& cause) { return Error::Wrap(msg + cause.Message(), cause); }

// The lexically cleaned relative path ("a//b/./c" -> "a/b/c"); ".." is kept
// for the handle to refuse.
std::string cleanRel(const std::string& rel) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(pos, slash - pos);
    if (part == "..") {
      // A ".." cancels the name before it, so "a/../b" becomes "b", while a leading one has
      // nothing to cancel and stays. This works on the text alone and does not look at symbolic
      // links.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  // An empty result stands for the root itself, written as ".".
  return out.empty() ? "." : out;
}

// The directory of rel opened beneath the root (O_PATH), or -1 with errno.
int openParent(int rootFd, const std::string& dir) {
  // An O_PATH handle cannot read the directory but serves as the base for the *at calls. The
  // caller closes it.
  return confined::OpenBeneath(rootFd, dir, O_PATH | O_DIRECTORY);
}

Error unexpectedEOF() { return Error("unexpected EOF"); }

// Decompresses a whole gzip stream; the error says whether the header or the
// body failed.
Result<std::string> gunzip(const std::string& in, std::string& reason) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    reason = "gzip-header: inflateInit failed";
    return Fail(reason);
  }
  gz_header head{};
  // zlib sets head.done to 1 once the header has been read completely, which later tells a header
  // failure from a body failure.
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before rc is looked at, because the call that reports the end of the stream may
    // also deliver the last bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    // With the input used up and room left in the buffer, inflate has nothing more to give, so the
    // stream was cut short. A full buffer may still have output waiting, and the loop goes on.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? unexpectedEOF().Message() : "error");
  bool headerDone = head.done == 1;
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  // Empty input, for example, gives "gzip-header: unexpected EOF".
  reason = (headerDone ? "gzip-body: " : "gzip-header: ") + msg;
  return Fail(reason);
}

Result<void> writeAll(gzFile gz, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // gzwrite takes an unsigned length but returns an int, so pieces of at most 2^30 bytes keep
    // both in range.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30));
    int n = gzwrite(gz, data.data() + done, chunk);
    if (n <= 0) {
      int errnum = 0;
      const char* msg = gzerror(gz, &errnum);
      // Z_ERRNO means that a system call failed and the detail is in errno; otherwise zlib's own
      // message is used.
      return Fail(errnum == Z_ERRNO ? ErrnoText(errno) : std::string(msg ? msg : "gzip error"));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Root>> Root::Open(const std::string& dir, Clock& clock) {
  // Each missing level is made 0700.
  std::filesystem::path p(dir), built;
  // Builds the path level by level: "/a/b" tries "/", "/a" and "/a/b". A level that already exists
  // is no error.
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(wrapf(fmt::format("cache: mkdir {}: ", dir), SysError("mkdir", built.string(), errno)));
  }
  // Opened for reading, not with O_PATH, because ensureSentinel lists the directory through a
  // duplicate of this descriptor.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(wrapf(fmt::format("cache: openroot {}: ", dir), SysError("open", dir, errno)));
  // From here the Root owns fd, and its destructor closes it on an early return.
  std::unique_ptr<Root> root(new Root(fd, dir, clock));
  if (auto r = root->ensureSentinel(); !r) {
    (void)root->Close();
    return Fail(r.error());
  }
  return root;
}

Root::~Root() { (void)Close(); }

Result<void> Root::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before the close, so that a second Close or the destructor cannot close a number that
  // may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(SysError("close", dir_, errno));
  return Ok();
}

// Uses lstat, so a symbolic link in place of the sentinel does not count as a regular file.
Result<void> Root::requireSentinel() const {
  auto st = confined::LstatBeneath(fd_, kSentinel);
  if (!st) {
    if (IsNotExist(st.error())) return Fail(ErrNoSentinel);
    return Fail(wrapf("cache: lstat sentinel: ", st.error()));
  }
  if (!S_ISREG(st->st_mode)) return Fail(ErrNoSentinel);
  return Ok();
}

// Accepts an existing sentinel. Without one, the directory is claimed only if it holds nothing but
// directories named "discovery" and "responses"; anything else gives ErrNoSentinel, so a directory
// with unrelated files is not taken over.
Result<void> Root::ensureSentinel() {
  auto st = confined::LstatBeneath(fd_, kSentinel);
  if (st) return S_ISREG(st->st_mode) ? Result<void>(Ok()) : Result<void>(Fail(ErrNoSentinel));
  if (!IsNotExist(st.error())) return Fail(wrapf("cache: lstat sentinel: ", st.error()));

  // closedir closes the descriptor given to fdopendir, so a duplicate keeps fd_ open. The two
  // share one read position, hence the rewind.
  int dfd = ::dup(fd_);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    // Saved first, because close may change errno.
    int err = errno;
    if (dfd >= 0) ::close(dfd);
    return Fail(wrapf("cache: read root: ", SysError("readdirent", dir_, err)));
  }
  ::rewinddir(d);
  std::optional<Error> refused;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == kSentinel) continue;
    struct stat est {};
    // Links are not followed: a link named "responses" is not a directory here and causes a
    // refusal, as does an entry that cannot be examined.
    bool isDir = ::fstatat(fd_, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    if (isDir && (name == "discovery" || name == "responses")) continue;
    refused = ErrNoSentinel;
    break;
  }
  ::closedir(d);
  if (refused) return Fail(*refused);

  // O_EXCL lets just one process create the file; a loser gets EEXIST and checks what is there
  // now.
  int sfd = confined::OpenBeneath(fd_, kSentinel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (sfd >= 0) {
    ::close(sfd);
    return Ok();
  }
  if (errno != EEXIST) return Fail(wrapf("cache: create sentinel: ", SysError("open", kSentinel, errno)));
  // Another process claimed the root at the same moment.
  auto again = confined::LstatBeneath(fd_, kSentinel);
  if (!again) return Fail(wrapf("cache: lstat sentinel: ", again.error()));
  if (!S_ISREG(again->st_mode)) return Fail(ErrNoSentinel);
  return Ok();
}

Result<void> Root::MkdirAll(const std::string& rel) {
  std::string clean = cleanRel(rel);
  if (clean == ".") return Ok();
  size_t pos = 0;
  // Makes each prefix in turn, "a", "a/b" and "a/b/c", opening every parent afresh from the root
  // handle.
  while (pos <= clean.size()) {
    size_t slash = clean.find('/', pos);
    if (slash == std::string::npos) slash = clean.size();
    std::string prefix = clean.substr(0, slash);
    auto [parent, last] = confined::SplitBeneath(prefix);
    int pfd = openParent(fd_, parent);
    int err = 0;
    if (pfd < 0) {
      err = errno;
    } else {
      // An existing name is accepted whatever its type; if it is not a directory, opening it as
      // the next parent fails.
      if (::mkdirat(pfd, last.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
      ::close(pfd);
    }
    if (err != 0) return Fail(wrapf(fmt::format("cache: mkdir {}: ", prefix), SysError("mkdir", prefix, err)));
    pos = slash + 1;
  }
  return Ok();
}

Result<void> Root::WriteEntry(const std::string& rel, std::string_view body) {
  if (auto r = requireSentinel(); !r) return r;
  std::string clean = cleanRel(rel);
  auto [dir, name] = confined::SplitBeneath(clean);
  if (dir != ".") {
    if (auto r = MkdirAll(dir); !r) return r;
  }
  // The temporary file goes into the entry's own directory, so the final rename stays within one
  // directory.
  int dfd = openParent(fd_, dir);
  if (dfd < 0) return Fail(wrapf("cache: open temp: ", SysError("open", dir, errno)));
  std::string tmp;
  int tfd = -1;
  // A name already taken gives EEXIST, and the next attempt reads the clock again for a new one.
  // Other errors end the loop at once.
  for (int attempt = 0; attempt < 10 && tfd < 0; ++attempt) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
    tmp = fmt::format(".tmp-{}-{}", ::getpid(), ns);
    // Created beneath the root only: the directory handle is already confined,
    // and a plain name cannot leave it.
    tfd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tfd < 0 && errno != EEXIST) {
      int err = errno;
      ::close(dfd);
      return Fail(wrapf("cache: open temp: ", SysError("open", tmp, err)));
    }
  }
  if (tfd < 0) {
    ::close(dfd);
    return Fail("cache: openTemp: exhausted attempts");
  }
  // Whatever happens below, no temporary file stays behind.
  struct cleanup {
    int dfd;
    std::string tmp;
    // After a successful rename the temporary name is gone and this unlink finds nothing, so its
    // result is ignored.
    ~cleanup() {
      ::unlinkat(dfd, tmp.c_str(), 0);
      ::close(dfd);
    }
  } guard{dfd, tmp};

  // On success gz owns tfd and gzclose closes it; on failure tfd still has to be closed here.
  gzFile gz = gzdopen(tfd, "wb");
  if (gz == nullptr) {
    ::close(tfd);
    return Fail(fmt::format("cache: open for write {}: gzip init failed", tmp));
  }
  // The version line is compressed together with the body, and ReadEntry compares it after
  // unpacking.
  if (auto r = writeAll(gz, kHeaderLine); !r) {
    gzclose(gz);
    return Fail(wrapf("cache: gzip write version line: ", r.error()));
  }
  if (auto r = writeAll(gz, body); !r) {
    gzclose(gz);
    return Fail(wrapf("cache: gzip write body: ", r.error()));
  }
  // gzclose finishes the stream and closes the descriptor.
  if (int rc = gzclose(gz); rc != Z_OK)
    return Fail(rc == Z_ERRNO ? wrapf("cache: file close: ", SysError("close", tmp, errno))
                              : Error(fmt::format("cache: gzip close: zlib error {}", rc)));
  // Must follow gzclose, which writes out the rest of the stream. The rename replaces an older
  // entry in one step, so readers find either the old file or the new one.
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0)
    return Fail(wrapf(fmt::format("cache: rename {} -> {}: ", tmp, clean), SysError("rename", clean, errno)));
  return Ok();
}

ReadResult Root::ReadEntry(const std::string& rel, Duration maxAge) {
  ReadResult out;
  // A missing sentinel, a failed open and anything but a regular file all return the result with
  // its initial status, without an error.
  if (!requireSentinel()) return out;
  std::string clean = cleanRel(rel);
  int fd = confined::OpenBeneath(fd_, clean, O_RDONLY);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  WallTime mod = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // An age equal to maxAge still counts as fresh. A stale entry stays on disk and its time is
  // reported, but its content is not read.
  if (clock_.Now() - mod > maxAge) {
    ::close(fd);
    out.status = ReadStatus::ReadStale;
    out.modTime = mod;
    return out;
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string reason;
  auto content = gunzip(raw, reason);
  if (!content) {
    deleteCorrupt(clean, reason);
    out.status = ReadStatus::ReadCorrupt;
    return out;
  }
  // Content shorter than the version line cannot match either. Changing kHeaderLine therefore
  // discards older entries as they are read.
  if (content->size() < kHeaderLine.size() || content->compare(0, kHeaderLine.size(), kHeaderLine) != 0) {
    deleteCorrupt(clean, "version-mismatch");
    out.status = ReadStatus::ReadCorrupt;
    return out;
  }
  // The caller gets the body as it was passed to WriteEntry, without the version line.
  out.body = content->substr(kHeaderLine.size());
  out.modTime = mod;
  out.status = ReadStatus::ReadFresh;
  return out;
}

void Root::deleteCorrupt(const std::string& rel, const std::string& reason) {
  logger().Warn().Printf("cache: deleting corrupt entry {}/{} ({})", dir_, rel, reason);
  auto [dir, name] = confined::SplitBeneath(rel);
  int dfd = openParent(fd_, dir);
  int err = 0;
  if (dfd < 0) {
    err = errno;
  } else {
    if (::unlinkat(dfd, name.c_str(), 0) != 0) err = errno;
    ::close(dfd);
  }
  // A failed deletion is only logged, as the caller learns that the entry is corrupt either way.
  // An entry that has already gone is not worth a warning.
  if (err != 0 && err != ENOENT)
    logger().Warn().Printf("cache: cannot delete corrupt entry {}/{}: {}", dir_, rel, SysError("remove", rel, err).Message());
}

Result<void> Root::Remove(const std::string& rel) {
  std::string clean = cleanRel(rel);
  auto [dir, name] = confined::SplitBeneath(clean);
  // Compares only the last path part, so the sentinel's name is refused in subdirectories too.
  if (name == kSentinel) return Fail("cache: refusing to remove sentinel");
  if (auto r = requireSentinel(); !r) return r;
  int dfd = openParent(fd_, dir);
  if (dfd < 0) {
    // Without the parent directory the entry cannot exist, so removal counts as done, as it does
    // for a missing file below.
    if (errno == ENOENT) return Ok();
    return Fail(SysError("remove", clean, errno));
  }
  int rc = ::unlinkat(dfd, name.c_str(), 0);
  // Read before the close, which may overwrite errno; it matters only when rc is not 0.
  int err = errno;
  ::close(dfd);
  if (rc != 0 && err != ENOENT) return Fail(SysError("remove", clean, err));
  return Ok();
}

}  // namespace quorvand::core::diskcache
