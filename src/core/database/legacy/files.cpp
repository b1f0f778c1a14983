/*
 * Reads and writes the files of the older table store, each a version byte followed by encoded
 * cells. A Writer starts in newWriter, takes cells through writeValueToWriter and ends in
 * cleanWriter, while writeAll creates, fills, synchronises and closes a whole table file in one
 * call. Reading starts in readTableFiles, which goes through the directory in name order and has
 * readAll merge the table file and then its logs into one map, so a later record replaces an
 * earlier one with the same key. The counters and the logger are shared by the whole process.
 */
#include "core/database/legacy/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/metrics/metrics.h"
#include "core/syserr.h"

namespace quorvand::core::database::legacy::internal {

namespace {

// Buffered reads from a file descriptor for cell decoding.
class fileSource final : public ByteSource {
 public:
  // Borrows the descriptor: the class has no destructor to close it, so readAll keeps fd open
  // while reading and closes it afterwards.
  fileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    // The buffer is refilled only once it is used up, so a call can return less than n: with 10
    // bytes left and n = 100 it returns 10, and the next call goes to the file. For a nonzero n a
    // short count is therefore not the end of the file; 0 is.
    if (pos_ == len_) {
      ssize_t got;
      do {
        got = ::read(fd_, buf_, sizeof buf_);
      } while (got < 0 && errno == EINTR);
      // pos_ and len_ are still equal here, so a call after a failed read tries the file again
      // instead of handing out old bytes.
      if (got < 0) return Fail(SysError("read", path_, errno));
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      if (len_ == 0) return 0;
    }
    const std::size_t take = std::min(n, len_ - pos_);
    std::copy_n(buf_ + pos_, take, dst);
    pos_ += take;
    return take;
  }

 private:
  int fd_;
  std::string path_;
  char buf_[65536];
  // The unread bytes are those from pos_ up to len_, and pos_ never passes len_. Equal values mean
  // an empty buffer, which is also the starting state.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Loops because write may take only part of the data: if it takes 60 of 100 bytes, off becomes 60
// and the next call offers the other 40. The count is added to `written` as it goes and never
// reset here, so it is right after a failure too.
Result<void> writeAllBytes(int fd, std::string_view data, std::int64_t& written) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoText(errno));
    off += static_cast<std::size_t>(n);
    written += n;
  }
  return Ok();
}

Result<void> syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(SysError("sync", path, errno));
  return Ok();
}

// substr stops at the end of s, so a string shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // cleared again before each further call because the work in the loop may have changed it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved first, since closedir may set errno itself.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdir", dir, err));
  // readdir gives names in no set order. readTableFiles depends on this sort: "meta.tbl" comes
  // before "meta.tbl.l", so a table is read before the logs that change it.
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

log::Logger& logger() {
  static log::Logger& l = log::ForName("");
  return l;
}

// Not a namespace-scope initialiser: the registry lists families in the
// order they were registered, and static initialisers of different files run
// in no set order. The daemon registers it at start (RegisterMetrics).
metrics::Counter& bytesWritten() {
  static metrics::Counter* c = metrics::GetCounter(
      "db_writer_bytes_written", "Bytes appended to the legacy on-disk state-store file (cell headers + raw values).");
  return *c;
}

metrics::Counter& compactionFailures() {
  static metrics::Counter* c = metrics::GetCounter(
      "db_compaction_failure",
      "Failed legacy state-store table compactions; the partial output file is removed and the next attempt retries "
      "on the next compaction cycle.");
  return *c;
}

metrics::Counter& uncommittedLogs() {
  static metrics::Counter* c = metrics::GetCounter(
      "db_uncommitted_write_ahead_log_counter",
      "Uncommitted write-ahead-log files found and replayed at legacy state-store startup; non-zero values indicate "
      "an unclean prior shutdown.");
  return *c;
}

metrics::Counter& corruptedLogs() {
  static metrics::Counter* c = metrics::GetCounter(
      "db_corrupted_write_ahead_log_counter",
      "Corrupted write-ahead-log files found at legacy state-store startup; the file is preserved next to the "
      "database instead of being removed, and everything recorded after the first damaged record in it is not "
      "applied.");
  return *c;
}

metrics::Counter& uncommittedCompactions() {
  static metrics::Counter* c = metrics::GetCounter(
      "db_uncommitted_compacted_table_counter",
      "Uncommitted compacted-table files found and removed at legacy state-store startup; the file represents an "
      "in-flight compaction that didn't complete before shutdown.");
  return *c;
}

// Wall-clock time, which can step back when the clock is set. It suits stamps such as the name of
// a preserved log, not the measuring of elapsed time.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<Writer> newWriter(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));

  // The caller builds the error before this runs, so the close cannot overwrite the errno it
  // reports. A failing close is only logged, and the new file stays at path.
  auto fail = [&](core::Error err) -> Result<Writer> {
    if (::close(fd) != 0) logger().Error().Printf("failed to close file {}. {}", path, ErrnoText(errno));
    return Fail(std::move(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SysError("fstat", path, errno));
  // A file just created is empty and gets its version byte here; the second fstat then reports
  // size 1, so the byte is counted.
  if (st.st_size == 0) {
    std::int64_t n = 0;
    if (auto r = writeAllBytes(fd, std::string_view(&kFormatVersion, 1), n); !r)
      return fail(core::Error(fmt::format("failed to write file header. {}", r.error().Message())));
    if (auto r = syncFile(fd, path); !r) return fail(r.error());
    if (::fstat(fd, &st) != 0) return fail(SysError("fstat", path, errno));
  }
  return Writer{.fd = fd, .size = static_cast<std::int64_t>(st.st_size), .path = path};
}

Result<void> writeValueToWriter(Writer& w, const Value& v, std::int64_t& written) {
  written = 0;
  const auto type = static_cast<std::uint8_t>(v.Type());
  if (type > kMaxCellType) return Fail("invalid cell type");
  if (IsVariableLength(v.Type())) {
    if (v.Raw().size() > kMaxValueLength)
      return Fail(fmt::format("cell value length {} for the type {} is above the maximum supported length {}",
                              v.Raw().size(), CellTypeName(v.Type()), kMaxValueLength));
  } else if (v.Raw().size() != FixedSize(v.Type())) {
    return Fail(fmt::format("unexpected cell value length. expected is {}", FixedSize(v.Type())));
  }
  // Encoding into one buffer lets the whole cell go out in a single write call, unless the kernel
  // takes only part of it.
  const std::string cell = v.Encode();
  auto r = writeAllBytes(w.fd, cell, written);
  // Counted before the result is checked, because the bytes of a cell cut short are in the file as
  // well. The writer's size is not touched here; the caller adds `written` to it, as writeAll
  // does.
  bytesWritten().Add(written);
  if (!r) return Fail(fmt::format("failed to write cell. {}", r.error().Message()));
  return Ok();
}

Result<void> cleanWriter(Writer& w, bool remove) {
  std::optional<core::Error> err;
  if (w.fd >= 0) {
    // On Linux the descriptor is released even when close reports EINTR. Repeating the call could
    // close a descriptor that another thread has just been given.
    if (::close(w.fd) != 0 && errno != EINTR) err = SysError("close", w.path, errno);
    // Makes a second call skip the close.
    w.fd = -1;
  }
  // The removal is tried even when the close failed; its own error is kept only if there is no
  // earlier one.
  if (remove && ::unlink(w.path.c_str()) != 0 && errno != ENOENT && !err) err = SysError("remove", w.path, errno);
  if (err) return Fail(*err);
  return Ok();
}

Result<void> writeAll(const std::string& path, const std::vector<KeyValuePair>& rows) {
  auto w = newWriter(path);
  if (!w) return Fail(w.error());
  std::optional<core::Error> err;
  for (const KeyValuePair& row : rows) {
    // The key goes first and its value right after it, the order readAll expects with wal false.
    // Unlike a log, a table file has no operation cell between them.
    for (const Value* v : {&row.Key, &row.Value}) {
      std::int64_t n = 0;
      auto r = writeValueToWriter(*w, *v, n);
      w->size += n;
      if (!r) {
        err = r.error();
        break;
      }
    }
    if (err) break;
  }
  // Only a complete file is synchronised. After a failed cell the file is still closed below but
  // stays at path, and the first error is the one returned.
  if (!err) {
    if (auto r = syncFile(w->fd, path); !r) err = r.error();
  }
  if (::close(w->fd) != 0) {
    core::Error closeErr = SysError("close", path, errno);
    if (!err)
      err = closeErr;
    else
      logger().Error().Printf("Failed to close file {}. {}", path, closeErr.Message());
  }
  w->fd = -1;
  if (err) return Fail(*err);
  return Ok();
}

Result<void> readAll(const std::string& path, Rows& rows, bool wal) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SysError("open", path, errno));
  }
  // A file whose version cannot be read or does not match reports a
  // failure to close it louder: it is already suspect.
  auto closeFile = [&](bool suspect) {
    if (::close(fd) == 0) return;
    const std::string why = ErrnoText(errno);
    if (suspect)
      logger().Error().Printf("Failed to close file {}. {}", path, why);
    else
      logger().Debug().Printf("failed to close file {}. {}", path, why);
  };

  fileSource src(fd, path);
  char version = 0;
  auto n = src.Read(&version, 1);
  if (!n) {
    closeFile(true);
    return Fail(n.error());
  }
  if (*n == 0) {
    closeFile(false);
    return Ok();
  }
  if (version != kFormatVersion) {
    closeFile(true);
    return Fail("unexpected file format version");
  }

  Result<void> result = Ok();
  for (;;) {
    // The file may end only here, between records: running out of cells at the key leaves the
    // result Ok, while running out at the operation or the value means a record was cut short.
    auto key = ReadCell(src);
    if (!key) {
      if (!Is(key.error(), ErrEndOfCells)) {
        logger().Debug().Printf("failed to read next value. {}", key.error().Message());
        result = Fail(key.error());
      }
      break;
    }
    if (wal) {
      auto op = ReadCell(src);
      if (!op) {
        result = Is(op.error(), ErrEndOfCells) ? Fail("file corrupted, failed to read operation type") : Fail(op.error());
        break;
      }
      if (op->Type() != CellType::kByte) {
        result = Fail("file corrupted, missing operation");
        break;
      }
      auto code = op->AsByte();
      if (!code) {
        result = Fail(fmt::format("file corrupted, {}", code.error().Message()));
        break;
      }
      // Operation 2 deletes the key and has no value cell, so the loop must go on without reading
      // one. Operation 1 is followed by a value: the records (a, 1, x) and (a, 2) together leave
      // no row for a.
      if (*code == 2) {
        rows.erase(key->Raw());
        continue;
      }
      if (*code != 1) {
        result = Fail(fmt::format("file corrupted, unexpected operation {}", *code));
        break;
      }
    }
    auto value = ReadCell(src);
    if (!value) {
      result = Is(value.error(), ErrEndOfCells)
                   ? Fail("file corrupted, failed to read value")
                   : Fail(core::Error::WrapPrefix("file corrupted, failed to read value. ", value.error()));
      break;
    }
    // Copied out before the key is moved into the pair below. Rows are told apart by the raw bytes
    // of the key alone, and the last record for a key wins.
    std::string k = key->Raw();
    rows.insert_or_assign(std::move(k), KeyValuePair{std::move(*key), std::move(*value)});
  }
  closeFile(false);
  return result;
}

Result<TableFiles> readTableFiles(const std::string& dir, const std::string& tableFile, bool readOnly) {
  auto names = listDir(dir);
  if (!names) return Fail(names.error());
  TableFiles out;
  const std::string logPrefix = tableFile + ".l";
  for (const std::string& name : *names) {
    if (!startsWith(name, tableFile)) continue;
    const std::string path = join(dir, name);
    if (name == tableFile) {
      // A damaged table file does not stop the open: the rows read before the damage stay, and the
      // logs are applied on top of them.
      if (auto r = readAll(path, out.rows, false); !r)
        logger().Warn().Printf("failed to read all values from table file {} - {}, relying on write-ahead-log",
                               tableFile, r.error().Message());
    } else if (startsWith(name, logPrefix)) {
      logger().Debug().Printf("Found uncommitted write ahead log {}.", path);
      uncommittedLogs().Increment();
      // Either way the records read so far are already in out.rows; only a log read to its end is
      // listed in replayed.
      if (auto r = readAll(path, out.rows, true); r) {
        out.replayed.push_back(path);
      } else {
        logger().Error().Printf("failed to read all values from write-ahead-log file {} - {}", path,
                                r.error().Message());
        corruptedLogs().Increment();
        ++out.corrupted;
        if (!readOnly) {
          // The new name no longer starts with the table file's name, so the next open passes it
          // over instead of replaying it. With a stamp of 5, "meta.tbl.l" becomes
          // "corrupted-meta.tbl.l.5".
          const std::string to = join(dir, fmt::format("corrupted-{}.{}", name, nowNanos()));
          if (::rename(path.c_str(), to.c_str()) == 0)
            logger().Error().Printf(
                "preserved corrupted write-ahead-log {} as {}, the records after the damaged one are not applied",
                path, to);
          else
            logger().Error().Printf("failed to preserve corrupted write-ahead-log {} as {}. {}", path, to,
                                    ErrnoText(errno));
        }
      }
    } else if (!readOnly) {
      // Whatever else starts with the table file's name lands here and is deleted, so no other
      // kind of file may be given such a name. A read-only open neither removes nor counts it.
      logger().Debug().Printf("Found uncommitted compacted Table {}.", path);
      uncommittedCompactions().Increment();
      if (::unlink(path.c_str()) != 0) logger().Warn().Printf("Failed to remove {}. {}", path, ErrnoText(errno));
    }
  }
  return out;
}

std::string getTableNameFromFile(std::string_view name) {
  // "meta.tbl.l" has 10 characters and keeps 4, giving "meta"; "meta.tbl" has 8 and also keeps 4.
  // The lengths are checked first because the unsigned subtraction would wrap for a shorter name.
  if (name.ends_with(".l") && name.size() >= 6) return std::string(name.substr(0, name.size() - 6));
  if (name.size() >= 4) return std::string(name.substr(0, name.size() - 4));
  return std::string(name);
}

}  // namespace quorvand::core::database::legacy::internal
