/*
 * Collects a snapshot of the process into a compressed tar file, on a background task or on the
 * calling thread. Both ways in claim diagInProgress_ and go on to runDiag, which chooses the data
 * folder, has writeDiag fill a file named without an extension, and renames it last. writeDiag
 * gathers each member in memory and hands it to a TarWriter. A member that cannot be collected is
 * merely left out, but a failed write spoils the whole archive. A stop token, checked between
 * members and passed to the CPU profile, ends the work early.
 */
#include "internal/diag/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "core/health/health.h"
#include "core/log/logger.h"
#include "core/thread_start.h"
#include "core/metrics/exposition.h"
#include "core/syserr.h"
#include "core/timefmt/timefmt.h"
#include "internal/diag/cpu_profile.h"
#include "internal/diag/heap_profile.h"
#include "internal/diag/info.h"
#include "internal/diag/redact.h"

namespace quorvand::internal::diag {
namespace {

auto& logger = core::log::ForPackage();

// Reads the rest of an open file; nothing when it cannot be read.
std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      // A signal can interrupt the read before a byte has arrived; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Zero means end of file, so an empty file gives an empty string, which callers can tell from
    // a failed read.
    if (r == 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

// Reads a whole small file of /proc; nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  // O_NOFOLLOW refuses a link only as the last part of the path, so the way through /proc/self,
  // itself a link, still works.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto out = readAll(fd);
  ::close(fd);
  return out;
}

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// One archive being written: the tar writer over gzip over the file.
class TarWriter {
 public:
  // Format, filter and block size must be set before the open; the first call that fails skips the
  // rest. A last block size of 1 keeps the end of the file from being padded. The descriptor is
  // only borrowed: writeDiag closes it.
  explicit TarWriter(int fd) : a_(archive_write_new()) {
    if (archive_write_set_format_ustar(a_) != ARCHIVE_OK || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK || archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
      failed_ = archiveError(a_);
    }
  }
  // Freeing also closes an archive that is still open, which may write to the descriptor, so the
  // writer must be gone before writeDiag closes that.
  ~TarWriter() { archive_write_free(a_); }

  // Header then body of one member; false (logged) on failure. After a
  // failure every later member fails too, as the stream is broken.
  bool writeMember(std::string_view name, std::string_view data, bool namedMessages) {
    if (!failed_.empty()) {
      logHeader(name, failed_, namedMessages);
      return false;
    }
    archive_entry* e = archive_entry_new();
    // A view need not end in a null byte, so the C call gets a terminated copy.
    archive_entry_set_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // The tar header precedes the body and states its length, which is why callers pass the whole
    // body at once. Time and owner are left unset and read back as zero.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    // Anything but ARCHIVE_OK counts as failure, even a libarchive warning.
    if (rc != ARCHIVE_OK) {
      failed_ = archiveError(a_);
      logHeader(name, failed_, namedMessages);
      return false;
    }
    size_t off = 0;
    // One call may take only part of the data, so the rest is offered again. A result of 0 is an
    // error too, as the loop would not advance; an empty body skips the loop and gives a member of
    // length 0.
    while (off < data.size()) {
      la_ssize_t w = archive_write_data(a_, data.data() + off, data.size() - off);
      if (w <= 0) {
        failed_ = archiveError(a_);
        if (namedMessages)
          logger.Warn().Printf("failed to write {} body. {}", name, failed_);
        else
          logger.Warn().Printf("failed to write body. {}", failed_);
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  }

  // Writes the end blocks and flushes the compressor.
  bool close(std::string& err) {
    // err is filled only when closing itself fails. After a failed member the result can be false
    // with err empty, and the caller reports failure() instead.
    if (archive_write_close(a_) != ARCHIVE_OK) {
      err = archiveError(a_);
      return false;
    }
    return failed_.empty();
  }
  bool ok() const { return failed_.empty(); }
  const std::string& failure() const { return failed_; }

 private:
  static void logHeader(std::string_view name, const std::string& err, bool named) {
    if (named)
      logger.Warn().Printf("failed to write {} header. {}", name, err);
    else
      logger.Warn().Printf("failed to write header. {}", err);
  }

  struct archive* a_;
  std::string failed_;
};

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Evaluates both kinds at the moment of the call. Each gives a line such as "liveness = ok",
// followed by its detail lines indented by two spaces.
std::string healthSummary(const core::health::Registry& registry) {
  std::string out = "health.evaluatedAt = ";
  out += formatLocalTime(std::chrono::system_clock::now(), core::timefmt::kRFC3339Nano);
  out += "\n";
  for (auto [word, kind] : {std::pair{"liveness", core::health::kLiveness}, std::pair{"readiness", core::health::kReadiness}}) {
    auto e = registry.Evaluate(kind);
    out += fmt::format("{} = {}\n", word, e.healthy ? "ok" : "UNHEALTHY");
    for (const auto& line : e.lines) out += fmt::format("  {}\n", line);
  }
  return out;
}

std::string threadListing() {
  std::vector<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    return "threads: not available\n";
  }
  // Shorter ids first, then by text, gives numeric order without parsing: 99 comes before 100,
  // which a plain text comparison would reverse.
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string out = fmt::format("threads: {}\n", ids.size());
  for (const auto& id : ids) {
    std::string base = "/proc/self/task/" + id;
    // A thread may end between the listing and this read; its line is then kept, with "?" and "-"
    // for what could not be read.
    std::string stat = readFile(base + "/stat").value_or("");
    // The name stands in parentheses and may contain some itself, hence the first "(" and the last
    // ")". From "42 (a) b) S 1" come the name "a) b" and, two characters past the last ")", the
    // state "S".
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    std::string name = (open != std::string::npos && close != std::string::npos && close > open)
                           ? stat.substr(open + 1, close - open - 1)
                           : "?";
    std::string state = (close != std::string::npos && close + 2 < stat.size()) ? stat.substr(close + 2, 1) : "?";
    std::string wchan = readFile(base + "/wchan").value_or("");
    if (wchan.empty() || wchan == "0") wchan = "-";
    out += fmt::format("{} {} {} {}\n", id, name, state, wchan);
  }
  out += "(stacks of other threads cannot be taken safely in this runtime; the kernel wait channel is shown instead)\n";
  return out;
}

Collector::Collector(CollectorOptions opts) : opts_(std::move(opts)) {}

Collector::~Collector() { Close(); }

// Joining under taskMu_ cannot deadlock, as the task does not take that mutex. Only an archive
// started by Request is stopped; collectDiag on another thread follows its own token. A later
// Request may start a new task.
void Collector::Close() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void Collector::Request(bool withProfiles) {
  if (!opts_.StartupDataPath || !opts_.StartupDataPath()) {
    logger.Warn().Printf("diag requested before daemon finished initializing; ignoring");
    return;
  }
  // The flag goes from 0 to 1 on the caller's thread, before the task exists, so a second request
  // right behind this one is already refused.
  int expected = 0;
  if (!diagInProgress_.compare_exchange_strong(expected, 1)) {
    logger.Warn().Printf("diag already in progress; ignoring this signal");
    return;
  }
  std::lock_guard lock(taskMu_);
  // The earlier archive has ended (the flag was free): reap its task.
  if (task_.joinable()) task_.join();
  auto t = core::StartThread("the diagnostics archive", [this, withProfiles](std::stop_token stop) {
    // The running task owns the flag and clears it on leaving, whatever runDiag returned.
    struct Release {
      std::atomic<int>& flag;
      ~Release() { flag.store(0); }
    } release{diagInProgress_};
    runDiag(withProfiles, stop);
  });
  // The task body did not run, so nothing else would clear the flag and later requests would be
  // refused.
  if (!t) {
    // Warned where it was asked for; the next signal tries again.
    diagInProgress_.store(0);
    return;
  }
  task_ = std::move(*t);
}

// Claims the same flag as Request, so the two exclude each other, but blocks the caller until the
// archive is done. The default token can never be stopped.
std::optional<std::string> Collector::collectDiag(bool withProfiles, std::stop_token stop) {
  if (!opts_.StartupDataPath || !opts_.StartupDataPath()) {
    logger.Warn().Printf("diag requested before daemon finished initializing; ignoring");
    return std::nullopt;
  }
  int expected = 0;
  if (!diagInProgress_.compare_exchange_strong(expected, 1)) {
    logger.Warn().Printf("diag already in progress; ignoring this signal");
    return std::nullopt;
  }
  struct Release {
    std::atomic<int>& flag;
    ~Release() { flag.store(0); }
  } release{diagInProgress_};
  return runDiag(withProfiles, stop);
}

std::optional<std::string> Collector::runDiag(bool withProfiles, const std::stop_token& stop) {
  const std::string dir = getDiagLocation();
  const std::string name = fmt::format("diag-{}", unixNanos());
  const std::string shown = (std::filesystem::path(dir) / name).string();
  logger.Info().Printf("creating diag file {}.tar.gz", shown);
  // The daemon's own folder while the configuration still names it.
  std::shared_ptr<const core::confined::DataFolder> folder;
  // The paths are compared as text, so another spelling of the same directory takes the other
  // branch and is opened anew.
  if (opts_.Folder && opts_.StartupDataPath && opts_.StartupDataPath() == dir) {
    folder = opts_.Folder;
  } else {
    auto opened = core::confined::DataFolder::Open(dir);
    if (!opened) {
      logger.Error().Printf("failed to create diag file {}. {}", shown, opened.error().Message());
      return std::nullopt;
    }
    folder = std::move(*opened);
  }
  // writeDiag has already logged the reason and removed its partial file.
  if (!writeDiag(*folder, name, withProfiles, stop)) return std::nullopt;
  const std::string final = name + ".tar.gz";
  // The final name must not exist: a planted file or link there is not
  // replaced.
  if (auto r = folder->Rename(name, final, RENAME_NOREPLACE); !r) {
    logger.Warn().Printf("failed to rename diag file. {}", r.error().Message());
    (void)folder->Remove(name);
    return std::nullopt;
  }
  logger.Info().Printf("created diag file {}.tar.gz", shown);
  return shown + ".tar.gz";
}

// Loads the configuration on each call, so a changed data path takes effect without a restart. A
// file that loads but has no general section falls back like one that does not load.
std::string Collector::getDiagLocation() {
  auto c = configuration::Load(opts_.ConfOptions);
  if (c && (*c)->General) return (*c)->General->DataPath;
  std::string err = c ? std::string("configuration has no [general] section") : c.error().Message();
  logger.Warn().Printf("failed to read conf, falling back to startup data path. {}", err);
  return opts_.StartupDataPath ? opts_.StartupDataPath().value_or("") : "";
}

// Returns true only if the file is complete and closed under its temporary name; later failures
// and a cancel remove it.
bool Collector::writeDiag(const core::confined::DataFolder& folder, const std::string& name, bool withProfiles,
                          const std::stop_token& stop) {
  const std::string path = folder.PathOf(name);
  // Never over an existing file and never through a link: the archive holds
  // the configuration and crash traces.
  auto opened = folder.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!opened) {
    logger.Error().Printf("failed to create diag file {}. {}", path, opened.error().Message());
    return false;
  }
  // From here the descriptor belongs to this function, so that the result of its one close can be
  // checked.
  const int fd = opened->Release();
  bool ok = true;
  bool canceled = false;
  {
    TarWriter tw(fd);
    // Once a stop has been seen, canceled stays set and the remaining members are skipped. A stop
    // after the last check goes unnoticed and the archive is kept.
    auto next = [&] {
      if (stop.stop_requested()) canceled = true;
      return !canceled;
    };
    core::health::Registry& health = opts_.Health ? *opts_.Health : core::health::Default();
    // The results of writeMember can be ignored: the writer remembers its first failure, and close
    // returns false for it.
    if (next()) tw.writeMember("tasks.txt", healthSummary(health) + "\n" + threadListing(), true);
    if (withProfiles && next()) {
      // Sampling starts with the CPU profile, so that the heap profile
      // holds what the process allocated and kept over that window.
      auto heap = StartHeapProfile();
      auto prof = CPUProfile(opts_.ProfileDuration, stop);
      if (!prof)
        logger.Warn().Printf("failed to collect profile.pprof. {}", prof.error().Message());
      else
        tw.writeMember("profile.pprof", *prof, false);
      // No execution tracer in this runtime.
      if (next()) logger.Warn().Printf("failed to collect trace.pprof. {}", "this build has no execution tracer");
      // The allocator's one profile, after its forced collection.
      core::Result<std::string> dump = heap ? HeapProfile() : core::Result<std::string>(std::unexpected(heap.error()));
      if (next()) {
        if (!dump)
          logger.Warn().Printf("failed to collect heap.pprof. {}", dump.error().Message());
        else
          tw.writeMember("heap.pprof", *dump, false);
      }
    }
    if (next()) {
      // Buffered first because the member's size must be known before its header is written.
      std::ostringstream metrics;
      if (auto r = core::metrics::WritePrometheus(metrics); !r)
        logger.Warn().Printf("failed to collect metrics.txt. {}", r.error().Message());
      else
        tw.writeMember("metrics.txt", metrics.view(), false);
    }
    if (next()) {
      DaemonFacts facts = opts_.Facts ? opts_.Facts() : DaemonFacts{};
      tw.writeMember("info.txt", InfoReport(facts, health, opts_.Descriptors), false);
    }
    if (next()) tw.writeMember("dns.txt", DNSReport(opts_.Resolver), true);
    if (next()) {
      auto conf = RedactedConfigurationJSON(opts_.ConfOptions);
      if (!conf)
        logger.Warn().Printf("{}", conf.error().Message());
      else
        tw.writeMember("conf.json", *conf, false);
    }
    if (next()) {
      for (auto crash : kCrashFiles) {
        // Reached beneath the folder and never waited on: a FIFO planted
        // under the name would hold the archive, and the stop, for ever.
        auto crashFd = folder.OpenFile(crash, O_RDONLY);
        if (!crashFd) {
          // A crash file that does not exist is the normal case and is passed over without a
          // warning.
          if (!core::IsNotExist(crashFd.error()))
            logger.Warn().Printf("{} is left out of the diag file. {}", crash, crashFd.error().Message());
          continue;
        }
        auto data = readAll(crashFd->Get());
        if (!data || data->empty()) continue;
        tw.writeMember(crash, *data, true);
      }
    }
    std::string err;
    if (!tw.close(err)) {
      ok = false;
      if (!err.empty()) logger.Error().Printf("failed to close tar writer for diag file {}. {}", path, err);
    }
    if (!tw.ok()) logger.Error().Printf("failed to write diag file {}. {}", path, tw.failure());
  }
  // Some file systems report a failed write only at close, so an error here also rejects the
  // archive.
  if (::close(fd) != 0) {
    ok = false;
    logger.Error().Printf("failed to close diag file {}. {}", path, core::SysError("close", path, errno).Message());
  }
  if (canceled) {
    ok = false;
    logger.Warn().Printf("diag file {} canceled: the daemon is stopping", path);
  }
  if (!ok) (void)folder.Remove(name);
  return ok;
}

}  // namespace quorvand::internal::diag
