/*
 * Decompresses gzip log generations into unlinked temporary files while keeping two totals under
 * one mutex: budget bytes held by copies, and disk bytes claimed but not yet written. A copy first
 * passes the free-space test, then reserves the size given in the request, and is written chunk by
 * chunk through a writer that claims disk ahead. At the end the reservation is corrected to the
 * real size, which the returned file record gives back when it closes. If a bound is hit midway,
 * the partial copy is dropped and its reservation and claims are returned, so a retry starts from
 * the beginning.
 */
#include "pipeline/input/file/rotated/inflater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/fsstat/fsstat.h"
#include "core/log/logger.h"
#include "core/syserr.h"

namespace quorvand::pipeline::input::file::rotated {

const core::Error errCopyGone = core::Error::Sentinel("the compressed generation is gone");
const core::Error errCopyWait = core::Error::Sentinel("waiting to inflate a compressed generation");

namespace {

core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/input/file"); }

constexpr size_t kInChunk = 128 * 1024;
constexpr size_t kOutChunk = 256 * 1024;
constexpr int64_t kLineEndWindow = 32768;

// Owns a descriptor until released.
class fdGuard {
 public:
  // A negative number means that nothing is owned, which makes the default guard and a released
  // one harmless to destroy.
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  // Passes ownership to the caller; inflate uses it to hand the finished copy to its file record
  // without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Creates the directory and its missing parents with mode 0700.
core::Result<void> makeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path acc;
  for (const auto& part : p) {
    acc /= part;
    // EEXIST is accepted at every level, the root included, so existing parents are passed over.
    // It is also reported when the name is not a directory, which is why the result is checked
    // with stat afterwards.
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(core::SysError("mkdir", acc.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::Fail(core::SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return core::Fail(core::SysError("mkdir", dir, ENOTDIR));
  return core::Ok();
}

// Reads as much as asked unless the file ends first.
ssize_t readFull(int fd, unsigned char* buf, size_t n) {
  // Repeats an interrupted read and hands back the count of the first one that completes. The
  // caller's loop takes a count above zero as input and 0 as the end of the file.
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The writer the decompressor writes into: claims disk ahead of what it
// writes, so the free-space test runs about once per claim step.
struct writeTracked {
  int w;
  const std::string& name;
  Inflater* in;
  // Bytes claimed from the Inflater and not yet written. The writer does not return them itself
  // when it stops; inflate gives the rest back after its loop.
  int64_t left = 0;
  int64_t written = 0;
  // When Write returns false, one of err and wait says why: a failed write or a refused claim.
  std::optional<core::Error> err{};
  std::optional<copyWait> wait{};

  bool Write(const unsigned char* p, size_t n) {
    // With output chunks of 256 KiB, the first one claims 4 MiB and the next 15 use it up; the
    // 17th finds left at 0 and claims again.
    while (left < static_cast<int64_t>(n)) {
      if (auto refused = in->takeSpace(kClaimStep)) {
        wait = std::move(refused);
        return false;
      }
      left += kClaimStep;
    }
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::write(w, p + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        // Part of the chunk may have reached the disk before the failure, so the totals are
        // settled for those done bytes and left still matches what is claimed.
        left -= static_cast<int64_t>(done);
        in->giveSpace(static_cast<int64_t>(done));
        written += static_cast<int64_t>(done);
        err = core::SysError("write", name, e);
        return false;
      }
      done += static_cast<size_t>(r);
    }
    left -= static_cast<int64_t>(n);
    // Written bytes already lower the free space the filesystem reports; keeping their claim as
    // well would count them twice in the floor test.
    in->giveSpace(static_cast<int64_t>(n));
    written += static_cast<int64_t>(n);
    return true;
  }
};

}  // namespace

core::Error copyWaitError(copyWait w) {
  // The text is built in a statement of its own because w is moved into the error on the next
  // line.
  std::string msg = "waiting to inflate a compressed generation: " + w.why;
  return core::Error::WithDetail(std::move(msg), std::move(w), {errCopyWait});
}

core::Result<void> copyWait::wait(const core::Context& ctx, const core::Signal& stop) const {
  // Checked first so that an ended context gives its error even if stop or freed is already
  // closed.
  if (ctx.Done()) return core::Fail(*ctx.Err());
  std::vector<core::Signal> signals{stop};
  if (freed) signals.push_back(*freed);
  // A closed stop, a closed freed and the elapsed timer all lead to success, so a caller that must
  // end on stop has to check it itself before trying again.
  if (core::WaitAny(signals, ctx, retry) == core::kWaitCanceled) return core::Fail(*ctx.Err());
  return core::Ok();
}

core::Result<Space> freeSpaceAt(const std::string& path) {
  auto st = core::fsstat::Stat(path);
  if (!st) return core::Fail(st.error());
  return Space{.Free = st->Avail, .Total = st->Total};
}

core::Result<int64_t> lastLineEnd(int fd, int64_t size) {
  // A size of zero or less gives an empty buffer, skips the loop and ends in offset 0.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kLineEndWindow, std::max<int64_t>(size, 0))));
  int64_t end = size;
  while (end > 0) {
    // For a size of 70000 the windows start at 37232, 4464 and 0; the last one is shorter, as it
    // ends at 4464.
    const int64_t start = std::max<int64_t>(end - kLineEndWindow, 0);
    const size_t want = static_cast<size_t>(end - start);
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, buf.data() + got, want - got, start + static_cast<int64_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::SysError("read", "the copy", errno));
      }
      if (r == 0) break;  // end of file: look at what is there
      got += static_cast<size_t>(r);
    }
    // Scans from the back, so the first line feed met is the last one in the file. With i counting
    // from 1, start + i is the offset just after it.
    for (size_t i = got; i > 0; i--) {
      if (buf[i - 1] == '\n') return start + static_cast<int64_t>(i);
    }
    end = start;
  }
  return 0;
}

Inflater::Inflater(std::string dir, int64_t budget, int minFree, PathSpaceFunc freeSpace)
    : dir_(std::move(dir)), budget_(budget), minFree_(minFree), freeSpace_(std::move(freeSpace)) {}

core::Result<std::shared_ptr<Inflater>> NewInflater(const std::string& directory, int64_t budget, int floor,
                                                    PathSpaceFunc freeSpace) {
  if (directory.empty()) return core::Fail("rotated: the inflater needs a directory");
  if (budget < 0) return core::Fail("rotated: the inflate budget must not be negative");
  // Zero selects the default for the budget and for the floor; a negative floor passes through
  // unchanged and switches the test off in room.
  if (budget == 0) budget = kDefaultInflateBudget;
  if (floor == 0) floor = 10;
  if (!freeSpace) freeSpace = freeSpaceAt;

  const std::string dir = (std::filesystem::path(directory) / "inflate").string();
  if (auto ok = makeDirs(dir); !ok) return core::Fail(core::Error::WrapPrefix("rotated: the inflate directory: ", ok.error()));

  std::error_code ec;
  // Leftovers are possible when an earlier process stopped between creating a copy and unlinking
  // it. An error while listing ends the clean-up without failing the start.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // Like a plain remove: a file, a link or an empty directory goes.
    if (::unlink(path.c_str()) == 0) continue;
    int e = errno;
    // Unlinking a directory fails with one of these two codes, depending on the system; rmdir then
    // removes it if it is empty.
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(path.c_str()) == 0) continue;
      e = errno;
    }
    if (e == ENOENT) continue;
    // A leftover that cannot be removed is reported, but the inflater is still made.
    logger().Warn().Printf("cannot remove {}, left by an earlier start. {}", path,
                           core::SysError("remove", path, e).Message());
  }

  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because inflate calls shared_from_this.
  return std::shared_ptr<Inflater>(new Inflater(dir, budget, floor, std::move(freeSpace)));
}

int64_t Inflater::used() {
  std::lock_guard lock(mu_);
  return used_;
}

int64_t Inflater::taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

std::optional<copyWait> Inflater::reserve(int64_t n) {
  std::lock_guard lock(mu_);
  // The used_ > 0 test lets a copy larger than the whole budget through when nothing else is held;
  // otherwise it would wait for ever. With a budget of 100, a request for 150 passes at used_ 0
  // but is refused at used_ 1.
  if (used_ > 0 && used_ + n > budget_) {
    // The signal is taken under the same lock as the refusal, so a release that comes before the
    // caller starts waiting has closed this very signal and is not missed.
    return copyWait{.freed = freed_, .retry = kCopyRetry,
                    .why = fmt::format("{} bytes of the {}-byte budget are inflated", used_, budget_)};
  }
  used_ += n;
  return std::nullopt;
}

void Inflater::release(int64_t n) {
  core::Signal old;
  {
    std::lock_guard lock(mu_);
    used_ -= n;
    // Waiters hold the old signal; later refusals must get a fresh one, or they would wake at
    // once. The swap is made under the lock and the closing outside it, so woken tasks do not run
    // into a held mutex.
    old = freed_;
    freed_ = core::Signal();
  }
  old.Close();
}

void Inflater::adjust(int64_t delta) {
  // Shrinking goes through release because it frees budget that others may be waiting for. Growing
  // is not refused, as those bytes are already on disk, so used_ may pass the budget.
  if (delta < 0) {
    release(-delta);
    return;
  }
  std::lock_guard lock(mu_);
  used_ += delta;
}

std::optional<copyWait> Inflater::room(uint64_t need) {
  if (minFree_ < 0) return std::nullopt;
  // Runs with mu_ held, so the free-space function must not call back into this Inflater.
  auto sp = freeSpace_(dir_);
  if (!sp || sp->Total == 0) return std::nullopt;  // the space cannot be told
  const uint64_t free = sp->Free;
  const uint64_t total = sp->Total;
  // The first comparison keeps the unsigned subtraction from wrapping. With 1000 bytes in total,
  // 150 free and a floor of 10, a need of 40 leaves 110 and passes (11000 >= 10000), while a need
  // of 60 leaves 90 and is refused.
  if (free >= need && (free - need) * 100 >= static_cast<uint64_t>(minFree_) * total) return std::nullopt;
  return copyWait{.freed = std::nullopt, .retry = kCopyRetry,
                  .why = fmt::format("the data volume has {} of {} bytes free, and the copy needs {} above the {}% floor",
                                     free, total, need, minFree_)};
}

std::optional<copyWait> Inflater::takeSpace(int64_t n) {
  std::lock_guard lock(mu_);
  // The test covers the open claims of the other copies as well, and test and claim share one
  // lock, so two copies cannot both count on the same free bytes.
  if (auto refused = room(static_cast<uint64_t>(taken_ + n))) return refused;
  taken_ += n;
  return std::nullopt;
}

void Inflater::giveSpace(int64_t n) {
  std::lock_guard lock(mu_);
  taken_ -= n;
}

std::optional<copyWait> Inflater::fits(int64_t n) {
  std::lock_guard lock(mu_);
  return room(static_cast<uint64_t>(taken_ + n));
}

core::Result<inflated> Inflater::inflate(const compressedCopy& c) {
  const int64_t n = static_cast<int64_t>(c.size);
  // Tested before the budget is touched, so a volume already under the floor refuses without a
  // reservation having to be undone.
  if (auto refused = fits(0)) return core::Fail(copyWaitError(std::move(*refused)));
  if (auto refused = reserve(n)) return core::Fail(copyWaitError(std::move(*refused)));
  // Until this becomes true, every return below gives the reservation back through the guard.
  bool kept = false;
  struct releaseGuard {
    Inflater* in;
    int64_t n;
    bool& kept;
    ~releaseGuard() {
      if (!kept) in->release(n);
    }
  } reservation{this, n, kept};

  // The file must still be the one looked at (its identity): a link or
  // another file put under its name since is not it. Non-blocking, so that
  // a named pipe put there cannot hold the inflater up at its open.
  fdGuard src(::open(c.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (src.get() < 0) {
    // A missing name and a symbolic link (ELOOP, from O_NOFOLLOW) both mean that the generation
    // looked at is no longer there under that name.
    if (errno == ENOENT || errno == ELOOP) return core::Fail(errCopyGone);
    return core::Fail(core::SysError("open", c.path, errno));
  }
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return core::Fail(core::SysError("stat", c.path, errno));
  // The identity is taken from the open descriptor, not from the path, so the file checked is the
  // file that gets read.
  if (file::ID(c.path, st) != c.id) return core::Fail(errCopyGone);
  // Non-blocking mode was needed just for the open; the reads below expect ordinary blocking
  // behaviour.
  if (const int fl = ::fcntl(src.get(), F_GETFL); fl >= 0) (void)::fcntl(src.get(), F_SETFL, fl & ~O_NONBLOCK);
  (void)::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::string name = dir_ + "/copy-XXXXXX";
  // mkostemp writes the random suffix into name, so name has to be a writable string and is
  // complete before the writer below refers to it.
  fdGuard dst(::mkostemp(name.data(), O_CLOEXEC));
  if (dst.get() < 0) return core::Fail(core::SysError("open", name, errno));
  // A failed unlink does not stop the copy; the name then stays until the next start empties the
  // directory.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    logger().Debug().Printf("cannot unlink {}. {}", name, core::SysError("remove", name, errno).Message());
  }

  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip format alone, not zlib or raw streams.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return core::Fail("rotated: cannot start the gzip decoder");
  struct zGuard {
    z_stream* zs;
    ~zGuard() { inflateEnd(zs); }
  } zguard{&zs};

  std::vector<unsigned char> in(kInChunk);
  std::vector<unsigned char> out(kOutChunk);
  writeTracked w{.w = dst.get(), .name = name, .in = this};
  std::optional<core::Error> readErr;
  std::optional<core::Error> corrupt;
  bool eof = false;
  bool inMember = false;
  bool anyMember = false;
  for (;;) {
    // New input is read once the decoder has used up the last piece, because next_in is reset to
    // the start of the buffer.
    if (zs.avail_in == 0 && !eof) {
      ssize_t r = readFull(src.get(), in.data(), in.size());
      if (r < 0) {
        readErr = core::SysError("read", c.path, errno);
        break;
      }
      if (r == 0) eof = true;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(r);
    }
    if (zs.avail_in == 0 && eof) {
      // A stream that ends between members ends cleanly; anything else
      // (nothing at all, or a member cut short) is damage.
      if (inMember || !anyMember) corrupt = core::Error("unexpected EOF");
      break;
    }
    inMember = true;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&zs, Z_NO_FLUSH);
    const size_t produced = out.size() - zs.avail_out;
    if (produced > 0 && !w.Write(out.data(), produced)) break;
    // A gzip file may hold several members one after another. The reset keeps the unread input, so
    // decoding goes on with the next member in the same buffer.
    if (rc == Z_STREAM_END) {
      inMember = false;
      anyMember = true;
      inflateReset(&zs);
      continue;
    }
    // Z_BUF_ERROR means no progress was possible with the present input, not damage; the next
    // round reads more or finds the end.
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    corrupt = core::Error(fmt::format("gzip: {}", zs.msg != nullptr ? zs.msg : "invalid data"));
    break;
  }
  // The loop is left by break alone, so this line is reached on each way out. After 5 MiB written,
  // two steps of 4 MiB were claimed and 3 MiB are returned here.
  giveSpace(w.left);
  w.left = 0;
  // These failures are of the machine and not of the data, so they drop the copy and are looked at
  // before the damage is.
  if (w.wait) return core::Fail(copyWaitError(std::move(*w.wait)));
  if (w.err) {
    return core::Fail(core::Error::Wrap(fmt::format("inflate {} into {}: {}", c.path, dir_, w.err->Message()), *w.err));
  }
  if (readErr) return core::Fail(*readErr);

  int64_t size = w.written;
  // Damage still yields a usable copy, cut after its last complete line: of 1000 bytes with the
  // last line feed at offset 899, 900 remain; with no line feed the copy is empty.
  if (corrupt) {
    auto end = lastLineEnd(dst.get(), size);
    if (!end) return core::Fail(end.error());
    if (::ftruncate(dst.get(), *end) != 0) return core::Fail(core::SysError("truncate", name, errno));
    size = *end;
  }
  // Writing left the offset at the end of the copy, and whoever reads through this descriptor has
  // to start at byte 0.
  if (::lseek(dst.get(), 0, SEEK_SET) < 0) return core::Fail(core::SysError("seek", name, errno));

  // Turns the estimate into the real size: 10 MiB reserved and 80 MiB written adds 70 MiB, while a
  // smaller copy releases the difference and wakes waiters.
  adjust(size - n);
  kept = true;
  auto f = file::Adopt(c.path, c.id, dst.release());
  // The callback holds a shared pointer, so the Inflater lives until its last copy is closed, and
  // it returns size, the amount now held, not the n reserved at first.
  f->ReleaseOnClose([self = shared_from_this(), size] { self->release(size); });
  return inflated{.f = std::move(f), .size = size, .corrupt = std::move(corrupt)};
}

}  // namespace quorvand::pipeline::input::file::rotated
