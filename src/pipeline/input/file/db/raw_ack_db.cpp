/*
 * Keeps acknowledged positions as one JSON file per inode, in which each output has its own entry.
 * A writer takes the record's lock file, reads the record, changes one entry and renames a
 * complete new file over the old one; readers take no lock and see either the old or the new
 * content. The file's modification time serves as the record's age: saves and touches renew it,
 * and a background task refreshes held records and deletes those older than the TTL. Close, which
 * the destructor also calls, stops that task and waits for it.
 */
#include "pipeline/input/file/db/raw_ack_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/filelock/filelock.h"
#include "core/jsonx/dump.h"
#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "core/thread_start.h"
#include "pipeline/input/file/db/internal.h"
#include "pipeline/input/file/db/options.h"

namespace quorvand::pipeline::input::file::db {

using internal::logger;
using namespace std::chrono_literals;

namespace {

// How long a save or a Forget waits for the record's lock before it fails.
constexpr core::Duration kSaveLockTimeout = 5s;
constexpr core::Duration kRefreshLockTimeout = 1s;
constexpr core::Duration kCleanupLockTimeout = 1s;
// Serves twice: as the pause between this instance's passes, and as the age below which a recorded
// pass makes cleanup() skip its own.
constexpr core::Duration kCleanupSpacing = 10min;
// Upper bound of the random delay added to the first pass, which therefore starts 10 to 12 minutes
// after the store.
constexpr std::int64_t kCleanupJitterSeconds = 120;
constexpr int kRefreshWorkers = 8;

// Both suffixes contain a dot, which no record name can, so lock and temporary files are never
// mistaken for records.
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kCleanupTimestamp = ".cleanup.timestamp";
constexpr std::string_view kCleanupLock = ".cleanup.lock";

// Records are a few hundred bytes; anything far larger in the directory was
// put there by someone else and is not read into memory.
constexpr off_t kMaxRecordSize = 16 << 20;

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A name the store itself gives a record: an inode in upper-case
// hexadecimal without leading zeros.
bool isRecordName(std::string_view name) {
  // Sixteen hexadecimal digits hold the largest 64-bit inode. Inode 255 is stored as "FF"; "ff"
  // and "0FF" are names the store never gives and are refused, while a lone "0" passes.
  if (name.empty() || name.size() > 16) return false;
  if (name.size() > 1 && name.front() == '0') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

timespec toTimespec(core::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Integer division truncates towards zero, so a time before 1970 leaves a negative remainder,
  // which futimens does not accept. For -1ns the split gives 0s and -1ns, corrected here to -1s
  // and 999999999ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

core::WallTime modTime(const struct stat& st) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

core::Result<std::int64_t> readInt64(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return 0;
  // is_number_integer is true for unsigned values as well, hence the second test. The parser keeps
  // non-negative numbers as unsigned: -5 is taken here, 5 by the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // A value above INT64_MAX falls through to the error instead of wrapping to a negative position.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return core::Fail(
      fmt::format("json: cannot unmarshal {} {} into {} of type int64", v.type_name(), core::jsonx::Dump(v), key));
}

core::Result<std::uint64_t> readUint64(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return 0;
  // Negative numbers and fractions are not unsigned and end in the error below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return core::Fail(
      fmt::format("json: cannot unmarshal {} {} into {} of type uint64", v.type_name(), core::jsonx::Dump(v), key));
}

// Reads a record's JSON. Keys other than Pos, CheckSum and Prefix are
// ignored; null stands for the zero value, as the encoder of other
// instances may write it.
core::Result<RawAckDB::Record> decodeRecord(std::string_view data) {
  auto parsed = core::jsonx::Parse(data);
  if (!parsed) return core::Fail(parsed.error());
  nlohmann::json& j = *parsed;
  RawAckDB::Record rec;
  if (j.is_null()) return rec;
  if (!j.is_object()) return core::Fail(fmt::format("json: cannot unmarshal {} into a record", j.type_name()));
  // One bad value fails the whole record, not just its output; read() then logs it and goes on
  // with an empty record.
  for (const auto& [output, point] : j.items()) {
    FileAckPoint p;
    // A null point still makes an entry, so GetPosForOutput reports it as found, with zero values.
    if (!point.is_null()) {
      if (!point.is_object())
        return core::Fail(fmt::format("json: cannot unmarshal {} into the point of {}", point.type_name(),
                                      core::text::Quote(output)));
      for (const auto& [key, v] : point.items()) {
        if (key == "Pos") {
          auto r = readInt64(v, key);
          if (!r) return core::Fail(r.error());
          p.Pos = *r;
        } else if (key == "CheckSum" || key == "Prefix") {
          auto r = readUint64(v, key);
          if (!r) return core::Fail(r.error());
          (key == "CheckSum" ? p.CheckSum : p.Prefix) = *r;
        }
      }
    }
    rec[output] = p;
  }
  return rec;
}

// State and Found are not written, so a state passed to a save does not survive in this store.
std::string encodeRecord(const RawAckDB::Record& rec) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject();
  for (const auto& [output, p] : rec) {
    w.Key(output).BeginObject().Key("Pos").Int(p.Pos).Key("CheckSum").Uint(p.CheckSum);
    // Left out when zero; decoding a record without the key gives zero again, so nothing is lost.
    if (p.Prefix != 0) w.Key("Prefix").Uint(p.Prefix);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// The record as the debug line shows it: map[out:{1 2 0 unknown false}].
std::string formatRecord(const RawAckDB::Record& rec) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [output, p] : rec) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{{{} {} {} {} {}}}", output, p.Pos, p.CheckSum, p.Prefix,
                   RowStateText(p.State), p.Found);
  }
  out += ']';
  return out;
}

// No errors means success, and a single error is returned as it is, without being wrapped in a
// joined one.
core::Result<void> joinErrors(std::vector<core::Error> errs) {
  if (errs.empty()) return core::Ok();
  if (errs.size() == 1) return core::Fail(errs.front());
  return core::Fail(core::Error::Join(std::move(errs)));
}

}  // namespace

// The store's directory, reached through a descriptor held for the store's
// life: names are resolved in it with openat and friends, never following a
// symbolic link, so that nothing planted in the directory redirects a write
// or a deletion elsewhere. Also the directory of the store's lock files.
class RawAckDB::Dir final : public core::filelock::Dir {
 public:
  // Takes over fd, which the destructor closes. Copying is disabled because a copy would close the
  // same descriptor a second time.
  Dir(int fd, std::string root) : fd_(fd), root_(std::move(root)) {}
  ~Dir() override { ::close(fd_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Used for messages and for inodePath; the operations themselves go through fd_ and still reach
  // the directory if it is renamed, when this path no longer would.
  std::string path(std::string_view name) const { return (std::filesystem::path(root_) / name).string(); }

  core::Error notRegular(std::string_view op, std::string_view name) const {
    return core::Error(fmt::format("{} {}: not a regular file", op, path(name)));
  }

  // Opens name; an existing name that is not a regular file is refused
  // before it is opened (no device or FIFO is ever opened), and a link in
  // its place fails the open.
  core::Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return core::Fail(notRegular("open", name));
    } else if (errno != ENOENT) {
      // Only a missing name goes on to the open, which may create it if the flags say so.
      return core::Fail(core::SysError("lstat", path(name), errno));
    }
    int fd;
    do {
      // The name may change between the check above and this call. O_NOFOLLOW makes a link fail
      // with ELOOP, and O_NONBLOCK keeps the open from hanging on a FIFO.
      fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) return core::Fail(notRegular("open", name));
      return core::Fail(core::SysError("open", path(name), errno));
    }
    return fd;
  }

  core::Result<void> Remove(const std::string& name) override {
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return core::Fail(core::SysError("remove", path(name), errno));
    return core::Ok();
  }

  core::Result<struct stat> Stat(const std::string& name) override {
    struct stat st {};
    // Does not follow links, so a link is described as a link and fails the S_ISREG checks of the
    // callers.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return core::Fail(core::SysError("lstat", path(name), errno));
    return st;
  }

  // Opens an existing regular file; the descriptor is checked again after
  // the open, so a name swapped in between is refused too.
  core::Result<int> openRegular(const std::string& name, int flags) {
    auto fd = OpenFile(name, flags, 0);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(*fd);
      return core::Fail(notRegular("open", name));
    }
    return fd;
  }

  // The whole content of a regular file; ENOENT passes through (IsNotExist).
  core::Result<std::string> readFile(const std::string& name) {
    auto fd = openRegular(name, O_RDONLY);
    if (!fd) return core::Fail(fd.error());
    struct stat st {};
    std::string data;
    // A placeholder: the size check and each way out of the loop below replace it.
    core::Result<std::string> result = core::Fail("unreachable");
    // Refuses an oversized file before reading it. The loop checks again because the file can grow
    // while it is read.
    if (::fstat(*fd, &st) == 0 && st.st_size > kMaxRecordSize) {
      result = core::Fail(fmt::format("read {}: the file holds {} bytes, more than a record can", path(name),
                                      static_cast<std::int64_t>(st.st_size)));
    } else {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(*fd, buf, sizeof buf);
        // A signal interrupted the read before any data arrived; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          result = core::Fail(core::SysError("read", path(name), errno));
          break;
        }
        if (n == 0) {
          result = std::move(data);
          break;
        }
        data.append(buf, static_cast<size_t>(n));
        if (static_cast<off_t>(data.size()) > kMaxRecordSize) {
          result = core::Fail(fmt::format("read {}: the file holds more than a record can", path(name)));
          break;
        }
      }
    }
    ::close(*fd);
    return result;
  }

  // Writes data to a new file `name` (mode 0644). A regular file left under
  // the name (by a writer that died) is replaced; anything else there is
  // refused. The caller holds the lock that serialises the writers of name.
  core::Result<void> writeNew(const std::string& name, std::string_view data) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return core::Fail(notRegular("open", name));
      // ENOENT is accepted here, since the leftover being gone already is what the removal is for.
      if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        return core::Fail(core::SysError("remove", path(name), errno));
    } else if (errno != ENOENT) {
      return core::Fail(core::SysError("lstat", path(name), errno));
    }
    int fd;
    do {
      // O_EXCL makes the open fail if the name has appeared again since the removal, so existing
      // content is never written into.
      fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) return core::Fail(notRegular("open", name));
      return core::Fail(core::SysError("open", path(name), errno));
    }
    std::optional<core::Error> err;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = core::SysError("write", path(name), errno);
        break;
      }
      // write may take fewer bytes than offered; the loop continues after those it took.
      off += static_cast<size_t>(n);
    }
    // Close can report a write error that was delayed until now, but an earlier error is kept.
    // EINTR is ignored and the call not repeated, as Linux has already released the descriptor by
    // then.
    if (::close(fd) != 0 && errno != EINTR && !err) err = core::SysError("close", path(name), errno);
    // An incomplete file is removed, so that a failed write leaves no partial temporary file
    // behind.
    if (err) {
      ::unlinkat(fd_, name.c_str(), 0);
      return core::Fail(*err);
    }
    return core::Ok();
  }

  // Replaces the content of the regular file `name` (created with mode 0644
  // when missing). A name with more than one link is refused: truncating it
  // would change the other name's file too.
  core::Result<void> overwrite(const std::string& name, std::string_view data) {
    // Works in place, without a temporary file, so a reader can meet empty or partial content. Its
    // one user is the cleanup timestamp, where text that is not a number counts as no timestamp.
    auto fd = OpenFile(name, O_WRONLY | O_CREAT, 0644);
    if (!fd) return core::Fail(fd.error());
    std::optional<core::Error> err;
    struct stat st {};
    // The checks run in order and stop at the first failure, so nothing is truncated before the
    // type and the link count have been verified.
    if (::fstat(*fd, &st) != 0) {
      err = core::SysError("fstat", path(name), errno);
    } else if (!S_ISREG(st.st_mode)) {
      err = notRegular("open", name);
    } else if (st.st_nlink != 1) {
      err = core::Error(fmt::format("open {}: the file has {} links", path(name), st.st_nlink));
    } else if (::ftruncate(*fd, 0) != 0) {
      err = core::SysError("truncate", path(name), errno);
    } else if (::pwrite(*fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
      err = core::SysError("write", path(name), errno == 0 ? EIO : errno);
    }
    ::close(*fd);
    if (err) return core::Fail(*err);
    return core::Ok();
  }

  core::Result<void> rename(const std::string& from, const std::string& to) {
    // Both names are resolved in the same directory, where a rename replaces the target in one
    // step.
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0)
      return core::Fail(core::Error::WithDetail<std::error_code>(
          fmt::format("rename {} {}: {}", path(from), path(to), core::ErrnoText(errno)),
          std::error_code(errno, std::generic_category())));
    return core::Ok();
  }

  // Sets both times of the regular file `name` to t.
  core::Result<void> setTimes(const std::string& name, core::WallTime t) {
    // Opens without O_CREAT: a missing record stays missing and gives a not-exist error, by which
    // refreshRecord recognises a deleted one.
    auto fd = openRegular(name, O_RDONLY);
    if (!fd) return core::Fail(fd.error());
    const timespec ts[2] = {toTimespec(t), toTimespec(t)};
    std::optional<core::Error> err;
    if (::futimens(*fd, ts) != 0) err = core::SysError("chtimes", path(name), errno);
    ::close(*fd);
    if (err) return core::Fail(*err);
    return core::Ok();
  }

  // The names in the directory, without "." and "..".
  core::Result<std::vector<std::string>> list() {
    // Opens the directory afresh because closedir closes the descriptor given to fdopendir; with
    // fd_ itself the store would lose its directory after one listing.
    int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::SysError("open", root_, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // Saved first, as close may change errno.
      const int e = errno;
      ::close(fd);
      return core::Fail(core::SysError("readdir", root_, e));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, since the work done in the loop body may set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) return core::Fail(core::SysError("readdir", root_, e));
    return names;
  }

 private:
  const int fd_;
  const std::string root_;
};

// The TTL is checked before the file system is looked at, so a bad TTL is reported even when the
// directory is missing too.
core::Result<std::unique_ptr<RawAckDB>> NewRawAckDB(const std::string& root, core::Duration ttl, core::Clock* clock) {
  if (auto r = CheckTTL(ttl); !r) return core::Fail(r.error());
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return core::Fail(core::Error::WrapPrefix("db: raw ack store root: ", core::SysError("stat", root, errno)));
  if (!S_ISDIR(st.st_mode)) return core::Fail(fmt::format("db: raw ack store root {} is not a directory", root));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return core::Fail(core::Error::WrapPrefix("db: raw ack store root: ", core::SysError("open", root, errno)));
  return NewRawAckDBAt(fd, root, ttl, clock);
}

// Owns dirFD from the call on: the early failures close it here, and later ones leave it to the
// destructor of Dir.
core::Result<std::unique_ptr<RawAckDB>> NewRawAckDBAt(int dirFD, const std::string& root, core::Duration ttl,
                                                      core::Clock* clock) {
  if (auto r = CheckTTL(ttl); !r) {
    ::close(dirFD);
    return core::Fail(r.error());
  }
  struct stat st {};
  if (::fstat(dirFD, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(dirFD);
    return core::Fail(fmt::format("db: raw ack store root {} is not a directory", root));
  }
  auto dir = std::make_shared<RawAckDB::Dir>(dirFD, root);
  std::unique_ptr<RawAckDB> s(new RawAckDB(root, std::move(dir), ttl, clock != nullptr ? *clock : core::RealClock()));
  // Must be set before the task starts, because refreshHeld reads ctx_ from that task.
  s->ctx_ = core::WithCancel(core::WithClock(core::Background(), s->clock_));
  // The task uses the store through a plain pointer. That holds because Close joins the task
  // before the destructor lets the members go.
  RawAckDB* raw = s.get();
  if (auto r = s->backgroundTask_.Start(s->ctx_, [raw](const core::Context& ctx) { raw->background(ctx); }); !r)
    return core::Fail(core::Error::WrapPrefix("db: ", r.error()));
  return s;
}

RawAckDB::RawAckDB(std::string root, std::shared_ptr<Dir> dir, core::Duration ttl, core::Clock& clock)
    : root_(std::move(root)),
      dir_(std::move(dir)),
      ttl_(ttl),
      clock_(clock),
      throttle_(kRefreshInterval, clock),
      holds_(kProbeSlots) {}

RawAckDB::~RawAckDB() { (void)Close(); }

// Inode 255 gives "FF". Only the inode enters the name, so ids that differ in device or directory
// alone share one record.
std::string RawAckDB::RecordName(std::uint64_t inode) { return fmt::format("{:X}", inode); }

std::string RawAckDB::inodePath(std::uint64_t inode) const { return dir_->path(RecordName(inode)); }

// A missing, empty or undecodable file gives an empty record; only a file that cannot be read is
// an error. `resetting` changes nothing but the log text: the save that passes true goes on to
// replace the damaged file, and the entries of other outputs in it are gone.
core::Result<RawAckDB::Record> RawAckDB::read(const std::string& name, bool resetting) {
  auto data = dir_->readFile(name);
  if (!data) {
    if (core::IsNotExist(data.error())) return Record{};
    return core::Fail(data.error());
  }
  if (data->empty()) return Record{};
  auto rec = decodeRecord(*data);
  if (!rec) {
    if (resetting)
      logger().Warn().Printf("failed to unmarshal ack file {}, resetting: {}", dir_->path(name), rec.error().Message());
    else
      logger().Warn().Printf("failed to unmarshal ack file {}: {}", dir_->path(name), rec.error().Message());
    return Record{};
  }
  return rec;
}

// The lock lies in a separate file because the record itself is replaced by each rename; a lock on
// it would stay with the old file.
core::Result<core::filelock::Lock> RawAckDB::lockRecord(const std::string& name) {
  const std::string lockName = name + std::string(kLockSuffix);
  auto lock = core::filelock::TryLockFileIn(dir_, lockName, kSaveLockTimeout, clock_);
  if (!lock)
    return core::Fail(core::Error::Wrap(
        fmt::format("failed to acquire inode lock {}: {}", dir_->path(lockName), lock.error().Message()), lock.error()));
  return lock;
}

// The caller must hold the record's lock: the temporary name is the same for each writer of a
// record, and two at once would remove each other's file.
core::Result<void> RawAckDB::writeRecord(const std::string& name, const Record& rec) {
  const std::string data = encodeRecord(rec);
  const std::string tmp = name + std::string(kTempSuffix);
  if (auto r = dir_->writeNew(tmp, data); !r) return r;
  if (auto r = dir_->rename(tmp, name); !r) {
    (void)dir_->Remove(tmp);
    return r;
  }
  return core::Ok();
}

core::Result<void> RawAckDB::SavePosForOutput(const FileID& id, std::string_view output, const FileAckPoint& point) {
  // The wall time may be written to the file below; the steady time measures the duration, which a
  // change of the system clock must not distort. Both are taken before the lock, so waiting for it
  // counts.
  const core::WallTime began = clock_.Now();
  const core::SteadyTime beganSteady = clock_.Steady();
  const std::string name = RecordName(id.Inode);
  auto lock = lockRecord(name);
  if (!lock) return core::Fail(lock.error());
  // The lock is released (its file closed, left on disk) on every path
  // from here on, when `lock` goes out of scope.

  auto rec = read(name, true);
  if (!rec) return core::Fail(rec.error());
  FileAckPoint stored = point;
  stored.State = RowState::kUnknown;
  stored.Found = false;
  (*rec)[std::string(output)] = stored;
  if (auto r = writeRecord(name, *rec); !r) return r;

  // A save that took very long would otherwise make the record look fresher
  // than the position it holds.
  if (ttl_ > core::Duration::zero() && clock_.Steady() - beganSteady > ttl_ / 2) {
    if (auto r = dir_->setTimes(name, began); !r)
      logger().Debug().Printf("failed to modify the timestamp of the pos file. {}", r.error().Message());
  }
  return core::Ok();
}

core::Result<void> RawAckDB::Forget(const FileID& id, std::string_view output) {
  const std::string name = RecordName(id.Inode);
  auto lock = lockRecord(name);
  if (!lock) return core::Fail(lock.error());
  auto rec = read(name, false);
  if (!rec) return core::Fail(rec.error());
  // Without an entry nothing is written and the record keeps its age. An undecodable record was
  // read as empty, so it ends here too and stays on disk.
  if (rec->erase(std::string(output)) == 0) return core::Ok();
  // The rewritten file gets a new modification time, so the entries of the remaining outputs count
  // as fresh again.
  if (!rec->empty()) return writeRecord(name, *rec);
  // Nobody's point is left: the record goes (its lock file stays, as after
  // every save, for the cleanup).
  if (auto r = dir_->Remove(name); !r && !core::IsNotExist(r.error())) return r;
  return core::Ok();
}

// Takes no lock, since a save renames a complete file into place. An output without an entry gives
// a default point rather than an error, and Found is set only on an entry that was read.
core::Result<FileAckPoint> RawAckDB::GetPosForOutput(const FileID& id, std::string_view output) {
  const std::string name = RecordName(id.Inode);
  auto rec = read(name, false);
  if (!rec) {
    logger().Debug().Printf("failed to read ack file {}: {}", dir_->path(name), rec.error().Message());
    return core::Fail(rec.error());
  }
  // The level is checked first to avoid building the text on each look-up when it would be
  // discarded.
  if (logger().DebugEnabled()) logger().Debug().Printf("{} - ack {}", dir_->path(name), formatRecord(*rec));
  auto it = rec->find(output);
  if (it == rec->end()) return FileAckPoint{};
  FileAckPoint p = it->second;
  p.Found = true;
  return p;
}

core::Result<void> RawAckDB::Touch(const FileID& id) {
  if (!throttle_.due(id)) return core::Ok();
  const std::string name = RecordName(id.Inode);
  auto st = dir_->Stat(name);
  // Looks for the record before taking its lock, so that touching a file that was never saved does
  // not leave a lock file behind.
  if (!st) {
    if (core::IsNotExist(st.error())) return core::Ok();
    return core::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) return core::Fail(dir_->notRegular("open", name));
  auto refreshed = refreshRecord(name);
  if (!refreshed) return core::Fail(refreshed.error());
  // Noted only after a refresh took place: after a failure, or for a record that does not exist
  // yet, the next call tries again.
  if (*refreshed) throttle_.touched(id);
  return core::Ok();
}

// Sets the record's times to now under its lock, so that it cannot interleave with remove(), which
// checks the age under the same lock. Returns false when the record no longer exists.
core::Result<bool> RawAckDB::refreshRecord(const std::string& name) {
  const std::string lockName = name + std::string(kLockSuffix);
  auto lock = core::filelock::TryLockFileIn(dir_, lockName, kRefreshLockTimeout, clock_);
  if (!lock)
    return core::Fail(core::Error::Wrap(
        fmt::format("failed to acquire inode lock {}: {}", dir_->path(lockName), lock.error().Message()), lock.error()));
  auto set = dir_->setTimes(name, clock_.Now());
  if (!set) {
    if (core::IsNotExist(set.error())) {
      // The cleanup deleted the record meanwhile: its lock file goes too.
      if (auto r = lock->Remove(); !r) return core::Fail(r.error());
      return false;
    }
    // The failed refresh must not hide a failed release, so both errors are reported.
    std::vector<core::Error> errs{set.error()};
    if (auto r = lock->Close(); !r) errs.push_back(r.error());
    return core::Fail(joinErrors(std::move(errs)).error());
  }
  // The times are already set by now, so trouble with the release is logged and the refresh still
  // counts.
  if (auto r = lock->Close(); !r)
    logger().Debug().Printf("failed to release the inode lock {} after refreshing its record. {}",
                            dir_->path(lockName), r.error().Message());
  return true;
}

void RawAckDB::Hold(const FileID& id) {
  // Registered before the touch: if the touch fails, the background refresh still covers the id.
  holds_.hold(id);
  if (auto r = Touch(id); !r) logger().Debug().Printf("failed to refresh the held {}. {}", id, r.error().Message());
}

void RawAckDB::Keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone) {
  holds_.keep(id, names, std::move(gone));
  if (auto r = Touch(id); !r) logger().Debug().Printf("failed to refresh the kept {}. {}", id, r.error().Message());
}

void RawAckDB::Release(const FileID& id) { holds_.release(id); }

core::Result<void> RawAckDB::refreshHeld() {
  const core::SteadyTime start = clock_.Steady();
  // Only ids that the holds still report as alive are refreshed; the rest are left to age until
  // the cleanup takes them.
  const std::vector<FileID> ids = holds_.alive(ctx_);
  if (ids.empty()) return core::Ok();

  std::mutex mu;  // guards next and failures
  size_t next = 0;
  std::vector<core::Error> failures;
  {
    // Declared inside the block so that the jthreads are joined at its end; after that `failures`
    // and `ids` can be read without the lock.
    std::vector<std::jthread> workers;
    const int n = std::min<int>(kRefreshWorkers, static_cast<int>(ids.size()));
    workers.reserve(n);
    // Each worker takes the next index until none is left. The lock covers only taking an id and
    // recording an error, not the touch, so that slow file operations run side by side. An error
    // does not stop the others.
    auto work = [&] {
        for (;;) {
          FileID id;
          {
            std::lock_guard lock(mu);
            if (next == ids.size()) return;
            id = ids[next++];
          }
          if (auto r = Touch(id); !r) {
            std::lock_guard lock(mu);
            failures.push_back(
                core::Error::Wrap(fmt::format("refresh the held {}: {}", id, r.error().Message()), r.error()));
          }
        }
    };
    for (int i = 0; i < n; ++i) {
      auto t = core::StartThread("the held records' refresh", work);
      // Fewer threads than planned are enough, since those already running share one index and
      // work through the whole list.
      if (!t) break;
      workers.push_back(std::move(*t));
    }
    // With no thread to be had, the refresh is made here.
    if (workers.empty()) work();
  }
  const core::Duration took = clock_.Steady() - start;
  if (took > kRefreshInterval)
    logger().Warn().Printf(
        "refreshing {} held records took {}, longer than the {} between refreshes; the volume is slow, and a TTL "
        "of {} leaves little room",
        ids.size(), core::text::FormatDuration(took), core::text::FormatDuration(kRefreshInterval),
        core::text::FormatDuration(ttl_));
  return joinErrors(std::move(failures));
}

void RawAckDB::background(const core::Context& ctx) {
  core::SteadyTime nextRefresh = core::SteadyAfter(clock_.Steady(), kRefreshInterval);
  // With a TTL of 0 this stays in the unreachable future, and the loop below only refreshes.
  core::SteadyTime nextCleanup = core::kForever;
  if (ttl_ > core::Duration::zero()) {
    // Spreads the first passes of instances that started together.
    std::mt19937_64 rng{std::random_device{}()};
    const core::Duration jitter{std::uniform_int_distribution<std::int64_t>(
        0, std::chrono::nanoseconds(std::chrono::seconds(kCleanupJitterSeconds)).count() - 1)(rng)};
    nextCleanup = core::SteadyAfter(clock_.Steady(), kCleanupSpacing + jitter);
  }
  for (;;) {
    // Wakes for whichever is due first; a false result means the context was cancelled, which is
    // how Close ends the loop.
    if (!clock_.SleepUntil(std::min(nextRefresh, nextCleanup), ctx)) {
      logger().Debug().Printf("got a signal to close the background job");
      return;
    }
    const core::SteadyTime now = clock_.Steady();
    if (now >= nextRefresh) {
      if (auto r = refreshHeld(); !r) logger().Debug().Printf("{}", r.error().Message());
      // Ticks missed while refreshing are dropped, not caught up.
      while (nextRefresh <= now) nextRefresh = core::SteadyAfter(nextRefresh, kRefreshInterval);
    }
    if (now >= nextCleanup) {
      cleanup();
      // Counted from the end of the pass, so a long cleanup is not followed directly by the next
      // one.
      nextCleanup = core::SteadyAfter(clock_.Steady(), kCleanupSpacing);
    }
  }
}

// Refreshes the held records, gives way to another instance that cleaned recently or is cleaning
// now, then deletes old records and notes the time of the pass.
void RawAckDB::cleanup() {
  logger().Debug().Printf("starting cleanup");
  const core::WallTime now = clock_.Now();
  // Fixed before the refresh, so that a record touched from here on is newer than the cutoff.
  const core::WallTime cutoff = now - ttl_;

  // If a held record could not be refreshed, its file may look expired although it is in use;
  // deleting nothing this time avoids losing its position.
  if (auto r = refreshHeld(); !r) {
    logger().Warn().Printf("skipping the cleanup: {}", r.error().Message());
    return;
  }

  const std::string timestampName(kCleanupTimestamp);
  if (auto data = dir_->readFile(timestampName)) {
    std::int64_t last = 0;
    const char* b = data->data();
    const char* e = b + data->size();
    auto [ptr, ec] = std::from_chars(b, e, last);
    // The whole file must be one number. Empty or partly written text is ignored and the pass goes
    // on.
    if (ec == std::errc() && ptr == e && !data->empty()) {
      const core::WallTime lastPass{std::chrono::seconds(last)};
      if (now - lastPass < kCleanupSpacing) {
        logger().Debug().Printf("cleanup was done recently by another instance, skipping");
        return;
      }
    }
  }

  auto lock = core::filelock::TryLockFileIn(dir_, std::string(kCleanupLock), kCleanupLockTimeout, clock_);
  if (!lock) {
    logger().Debug().Printf("could not acquire cleanup lock, another instance is likely cleaning: {}",
                            lock.error().Message());
    return;
  }

  auto names = dir_->list();
  if (!names) {
    logger().Debug().Printf("failed to read dir. {}", names.error().Message());
    return;
  }
  for (const std::string& name : *names) {
    // Only the store's own records: hidden files, lock and temporary files,
    // and whatever else shares the directory are never deleted.
    if (name.front() == '.' || hasSuffix(name, kLockSuffix) || hasSuffix(name, kTempSuffix)) continue;
    if (!isRecordName(name)) continue;
    auto st = dir_->Stat(name);
    if (!st) {
      logger().Debug().Printf("failed to get file info. {}", st.error().Message());
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    // A record exactly as old as the TTL is kept. The age seen here only picks candidates;
    // remove() decides under the record's lock.
    if (modTime(*st) < cutoff) remove(name, cutoff);
  }

  // Rounded down, so the noted time is never later than the pass and this instance's next one, ten
  // minutes on, does not find it too recent.
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  (void)dir_->overwrite(timestampName, std::to_string(seconds));
}

void RawAckDB::remove(const std::string& name, core::WallTime cutoff) {
  const std::string path = dir_->path(name);
  // Does not wait: a held lock means that someone is saving or refreshing the record, which is
  // then no longer due for deletion.
  auto lock = core::filelock::TryLockFileIn(dir_, name + std::string(kLockSuffix), core::Duration::zero(), clock_);
  if (!lock) {
    logger().Debug().Printf("skipping {}: its lock is held. {}", path, lock.error().Message());
    return;
  }
  // The record may have been saved or touched between the listing and the lock, so its age is read
  // again; while the lock is held, no save or touch can change it.
  auto st = dir_->Stat(name);
  if (st && modTime(*st) >= cutoff) {
    logger().Debug().Printf("keeping {}: refreshed since the listing", path);
    return;
  }
  // An unknown age keeps the record. A record that is already gone goes on, so that its lock file
  // is removed below.
  if (!st && !core::IsNotExist(st.error())) {
    logger().Debug().Printf("keeping {}: could not look at it again. {}", path, st.error().Message());
    return;
  }
  logger().Debug().Printf("deleting {}", path);
  if (auto r = dir_->Remove(name); !r && !core::IsNotExist(r.error()))
    logger().Debug().Printf("failed to remove file. {}", r.error().Message());
  // The lock file goes last, so the record is deleted while the lock is still held.
  if (auto r = lock->Remove(); !r) logger().Debug().Printf("failed to remove lock file. {}", r.error().Message());
}

core::Result<void> RawAckDB::Close() {
  // Further calls do nothing, and one made during the first waits until the task has ended.
  // Cancelling must come before Join, which would otherwise wait for a loop that has no other way
  // out.
  std::call_once(closeOnce_, [this] {
    logger().Debug().Printf("closing ackdb background job");
    ctx_.Cancel();
    backgroundTask_.Join();
    logger().Debug().Printf("ackdb background job closed");
  });
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::file::db
