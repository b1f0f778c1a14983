// Where a line reader starts: the stored row checked against the file's
// leading bytes, the in-process watermark, truncation restarts, and the
// ownership of the row among the readers of one file and output.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/syserr.h"
#include "core/fnv.h"
#include "pipeline/input/file/db/row_removal.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::file::reader {

namespace {

struct readCount {
  size_t n = 0;
  int errnum = 0;
};

// Reads up to `want` bytes at `offset` into out (appended), stopping early
// only at the end of the file or on an error.
readCount readFullAt(int fd, std::string& out, size_t want, int64_t offset) {
  readCount rc;
  const size_t base = out.size();
  out.resize(base + want);
  auto readAt = detail::Pread();
  while (rc.n < want) {
    ssize_t n = readAt(fd, out.data() + base + rc.n, want - rc.n, static_cast<off_t>(offset) + static_cast<off_t>(rc.n));
    if (n < 0) {
      if (errno == EINTR) continue;
      rc.errnum = errno;
      break;
    }
    if (n == 0) break;
    rc.n += static_cast<size_t>(n);
  }
  out.resize(base + rc.n);
  return rc;
}

}  // namespace

// ---- checksum functions ----------------------------------------------------------

core::Result<uint64_t> Reader::loadFileChecksum() {
  struct stat st {};
  if (::fstat(file_->Fd(), &st) != 0) {
    core::Error err = core::SysError("stat", file_->Path, errno);
    logger_.Debug().Printf("failed to get file stats: {}", err.Message());
    return std::unexpected(std::move(err));
  }
  const size_t size = static_cast<size_t>(cfg_.ChecksumSize);
  if (st.st_size < static_cast<off_t>(size)) {
    logger_.Debug().Printf("cannot calculate checksum for file smaller than {} bytes (size: {})", size,
                           static_cast<int64_t>(st.st_size));
    return 0;
  }
  std::string buf;
  readCount rc = readFullAt(file_->Fd(), buf, size, 0);
  if (rc.errnum != 0) {
    core::Error err = core::SysError("read", file_->Path, rc.errnum);
    logger_.Debug().Printf("failed to read {} bytes for checksum calculation: {}", size, err.Message());
    return std::unexpected(std::move(err));
  }
  if (rc.n < size) {
    logger_.Debug().Printf("partial read for checksum: expected {} bytes, got {}", size, rc.n);
    return 0;
  }
  return reader::Checksum(buf);
}

uint64_t Reader::prefixChecksum() {
  std::string buf;
  const size_t size = static_cast<size_t>(cfg_.ChecksumSize);
  // Nothing to read past the end; and a checksum size may be configured
  // far beyond what the file holds, so the buffer is not sized by it first.
  struct stat st {};
  if (::fstat(file_->Fd(), &st) != 0 || st.st_size < static_cast<off_t>(size)) return 0;
  readCount rc = readFullAt(file_->Fd(), buf, size, 0);
  if (rc.errnum != 0 || rc.n < size) return 0;
  return reader::Checksum(buf);
}

core::Result<uint64_t> Reader::checksumUpTo(int64_t p) {
  // In blocks: a row of another origin may carry a prefix far beyond the
  // checksum size.
  constexpr size_t kBlock = 64 * 1024;
  uint64_t h = core::kFnv1a64Offset;
  int64_t done = 0;
  std::string buf;
  while (done < p) {
    size_t want = static_cast<size_t>(std::min<int64_t>(p - done, kBlock));
    buf.clear();
    readCount rc = readFullAt(file_->Fd(), buf, want, done);
    if (rc.errnum != 0) return std::unexpected(core::SysError("read", file_->Path, rc.errnum));
    h = core::Fnv1a64Update(h, buf);
    done += static_cast<int64_t>(rc.n);
    if (rc.n < want) return core::Fail(fmt::format("read {} of {} bytes", done, p));
  }
  return h;
}

bool Reader::insideLine(int64_t p) const {
  char before = '\n';
  return p > 0 && detail::Pread()(file_->Fd(), &before, 1, static_cast<off_t>(p - 1)) == 1 && before != '\n';
}

core::Result<void> Reader::seek(int64_t p) {
  off_t got = ::lseek(file_->Fd(), static_cast<off_t>(p), SEEK_SET);
  if (got < 0) return std::unexpected(core::SysError("seek", file_->Path, errno));
  if (got != static_cast<off_t>(p)) return core::Fail(fmt::format("unexpected returned pos={}", static_cast<int64_t>(got)));
  startOffset_ = p;
  if (reader_) reader_->reset(p);
  return core::Ok();
}

void Reader::dropChecksumState() {
  checksumBuffer_.reset();
  std::shared_ptr<const std::string> head;
  std::lock_guard lock(headMu_);
  head_.swap(head);
}

core::Result<void> Reader::prepareChecksum(int64_t p) {
  auto c = loadFileChecksum();
  if (!c) return std::unexpected(c.error());
  if (*c != 0) {
    checksum_.store(*c, std::memory_order_release);
    checksumBuffer_.reset();
    return core::Ok();
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(p, cfg_.ChecksumSize));
  std::string buf;
  buf.reserve(want);
  readCount rc = readFullAt(file_->Fd(), buf, want, 0);
  if (rc.errnum != 0) return std::unexpected(core::SysError("read", file_->Path, rc.errnum));
  if (rc.n < want) return core::Fail(fmt::format("read {} of {} bytes", rc.n, want));
  checksumBuffer_ = std::make_unique<std::string>(std::move(buf));
  publishHead();
  return core::Ok();
}

// ---- content written again ------------------------------------------------------------

namespace {
// Rows of older versions: the first line's end is looked for in this many
// first bytes, the last newline before a position this far back, and the
// bytes they kept before it are at most kOlderBytes.
constexpr int64_t kHeadScan = 4096;
constexpr int64_t kAnchorScan = 4096;
constexpr int64_t kOlderBytes = 128;

// Bytes of a hole: a writer without O_APPEND goes on at its own offset
// after a copy-truncate, and the file reads as zeros up to there.
bool hole(std::string_view b) { return b.find_first_not_of('\0') == std::string_view::npos; }
}  // namespace

recordCheck Reader::checkInFile(const lineRecord& rec, bool whole) const {
  if (rec.empty()) return {};
  // The byte after the record's lines, and the lines as the check asks
  // for them.
  std::string after;
  readCount rc = readFullAt(file_->Fd(), after, 1, rec.end());
  if (rc.errnum != 0) return {};
  bytesView view(rec.end(), {}, file_->Fd(), rec.end());
  return Check(rec, view, !after.empty() && after[0] != '\0', /*lastIsPart=*/false, whole);
}

core::Result<void> Reader::readAgain(const recordCheck& c) {
  if (c.verdict == recordCheck::kRewritten) {
    // The last lines handed out were rewritten in place (a footer, a
    // partial line): they are read again, and nothing before them.
    logger_.Debug().Printf("the last lines read from {} changed from offset {} on; reading them again", file_->Path,
                           c.from);
    return restartAt(c.from, handed_.get().prefix(c.kept));
  }
  // Told once the restart is made: one that fails (its reset write) is
  // returned, and the next pull finds the file the same way again.
  auto r = restart();
  if (r && cfg_.Rewrites->Admit(file_->Path, "truncated and written again"))
    logger_.Warn().Printf("{} was truncated and written again; reading it from its start", file_->Path);
  return r;
}

int64_t Reader::findFloor() const {
  std::string buf;
  readCount rc = readFullAt(file_->Fd(), buf, static_cast<size_t>(kHeadScan), 0);
  if (rc.errnum != 0) return -1;
  if (size_t nl = buf.find('\n'); nl != std::string::npos) return static_cast<int64_t>(nl) + 1;
  return rc.n == static_cast<size_t>(kHeadScan) ? kHeadScan : -1;
}

Reader::olderSpan Reader::olderRowSpan(int64_t pos, int64_t floor) const {
  if (floor < 0 || pos < 2) return {};
  const int64_t lo = std::max<int64_t>(0, pos - 1 - kAnchorScan);
  std::string buf;
  readCount rc = readFullAt(file_->Fd(), buf, static_cast<size_t>(pos - 1 - lo), lo);
  if (rc.errnum != 0 || rc.n != static_cast<size_t>(pos - 1 - lo)) return {};
  const void* nl = ::memrchr(buf.data(), '\n', buf.size());
  if (nl == nullptr) return {};
  const int64_t to = lo + (static_cast<const char*>(nl) - buf.data());
  const int64_t from = std::max(floor, to - kOlderBytes);
  if (from >= to || from < lo) return {};
  const std::string_view bytes =
      std::string_view(buf).substr(static_cast<size_t>(from - lo), static_cast<size_t>(to - from));
  return {from, to, reader::Checksum(bytes)};
}

// ---- the start position ------------------------------------------------------------

core::Result<Reader::startDecision> Reader::loadAndSeekPos(const std::optional<handedMark>& handedFrom) {
  watermark& w = *watermark_;
  const uint64_t g0 = w.generation.load(std::memory_order_acquire);
  auto startOver = [] {
    startDecision d;
    d.startOver = true;
    return d;
  };
  auto newGeneration = [&] { w.newGenerationFrom(g0); };
  auto warnTruncated = [&](int64_t pos) {
    if (cfg_.Rewrites->Admit(file_->Path, "truncated and written again while not read"))
      logger_.Warn().Printf("{} was truncated and written again since position {} was saved; reading it from its start",
                            file_->Path, pos);
  };

  auto row = cfg_.StartAt ? core::Result<db::FileAckPoint>(*cfg_.StartAt) : ackdb_->GetPosForOutput(file_->ID, outputName_);
  if (!row) {
    // The store cannot answer (a damaged database, a failing disk): unlike
    // "no row", the file was read before, and reading it from its start
    // sends its lines again. Said for every file, a few lines a minute.
    if (cfg_.LookUpFailures->Admit(file_->Path, row.error().Message()))
      logger_.Warn().Printf(
          "failed to look up the saved position of {} in the ack database: it is read from its start, and lines "
          "sent before are sent again. {}",
          file_->Path, row.error().Message());
    return startOver();
  }
  // The file read before under another name (a folder exchanged, a hard
  // link whose read name went): its last reader's position goes on here,
  // when it is further than this name's own; the checksums below still
  // prove the content is the same.
  bool handed = false;
  if (const auto& from = file_->HandedFrom(); from && *from != file_->ID) {
    auto prev = ackdb_->GetPosForOutput(*from, outputName_);
    if (prev && prev->Found && (!row->Found || prev->Pos >= row->Pos)) {
      logger_.Debug().Printf("taking over the position {} of {} read under another name", prev->Pos, *from);
      row = prev;
      handed = true;
      if (handedFrom) w.raise(handedFrom->pos, g0, handedFrom->rec);
    }
  }
  auto size = file_->Size();
  if (!size) {
    logger_.Warn().Printf("Failed to retrieve file information. {}", size.error().Message());
    return std::unexpected(size.error());
  }
  db::FileAckPoint stored = *row;
  logger_.Debug().Printf("output={} pos={} checksum={} size={}", outputName_, stored.Pos, stored.CheckSum, *size);
  if (!stored.Found) {
    logger_.Debug().Printf("no stored position, starting from 0");
    return startOver();
  }
  // The record of the lines handed out before the position, when the row
  // keeps it, decides alone (the same check as a read's): a file truncated
  // and written again while nobody read it is read from its start, lines
  // rewritten in place are read again from the first changed one, and the
  // first bytes' checksum only travels on with the row.
  lineRecord rec = lineRecord::decode(stored.Lines, stored.Pos);
  bool recordHeld = false, rewound = false;
  if (!rec.empty()) {
    const recordCheck c = checkInFile(rec, /*whole=*/true);
    if (c.verdict == recordCheck::kTruncated) {
      warnTruncated(stored.Pos);
      newGeneration();
      return startOver();
    }
    if (c.verdict == recordCheck::kRewritten) {
      logger_.Debug().Printf("the last lines before position {} of {} changed from offset {} on; reading them again",
                             stored.Pos, file_->Path, c.from);
      stored.Pos = c.from;
      rec = rec.prefix(c.kept);
      rewound = true;
    }
    recordHeld = true;
  }
  if (*size < stored.Pos) {
    logger_.Debug().Printf("file truncated - expected pos={}, actual size={}, resetting to start", stored.Pos, *size);
    // A record that held above saw only its last lines go (a footer cut).
    if (!recordHeld) warnTruncated(stored.Pos);
    newGeneration();
    return startOver();
  }
  // Rows of older versions: the bytes before the position as they were
  // read, when the row keeps them, else the first bytes' rule below.
  bool tailHeld = recordHeld;
  if (!recordHeld && stored.Tail != 0 && stored.Pos > 0) {
    const olderSpan a = olderRowSpan(stored.Pos, findFloor());
    if (a.valid() && a.sum != stored.Tail) {
      std::string bytes;
      readCount rc = readFullAt(file_->Fd(), bytes, static_cast<size_t>(a.to - a.from), a.from);
      if (rc.errnum == 0 && !hole(bytes)) {
        warnTruncated(stored.Pos);
        newGeneration();
        return startOver();
      }
    }
    tailHeld = a.valid() && a.sum == stored.Tail;
  }
  const int64_t checksumSize = cfg_.ChecksumSize;
  if (!recordHeld && stored.CheckSum == 0 && stored.Pos > 0 && (stored.Prefix != 0 || stored.Pos < checksumSize)) {
    auto sum = checksumUpTo(stored.Pos);
    if (!sum) {
      logger_.Debug().Printf("failed to read {} bytes: {}", stored.Pos, sum.error().Message());
      return startOver();
    }
    if (stored.Prefix == 0 || *sum != stored.Prefix) {
      logger_.Debug().Printf("prefix checksum mismatch at pos={} - stored={} calculated={}, treating as new file",
                             stored.Pos, stored.Prefix, *sum);
      // A row without a prefix (a file saved before its first bytes were
      // counted) proves nothing changed.
      if (stored.Prefix != 0) warnTruncated(stored.Pos);
      newGeneration();
      return startOver();
    }
  }
  if (stored.CheckSum != 0 || stored.Pos >= checksumSize) {
    auto computed = loadFileChecksum();
    if (!computed) {
      logger_.Warn().Printf("failed to calculate checksum: {}", computed.error().Message());
      return startOver();
    }
    if (stored.CheckSum != 0 && *computed != stored.CheckSum && !tailHeld) {
      logger_.Debug().Printf("checksum mismatch - stored={} calculated={}, treating as new file", stored.CheckSum,
                             *computed);
      warnTruncated(stored.Pos);
      newGeneration();
      return startOver();
    }
    if (stored.CheckSum == 0) stored.CheckSum = *computed;
  }
  if (stored.Pos < checksumSize) {
    if (auto s = seek(0); !s) {
      logger_.Debug().Printf("failed to seek to start: {}", s.error().Message());
      return startOver();
    }
    std::string lead;
    lead.reserve(static_cast<size_t>(checksumSize));
    const size_t want = static_cast<size_t>(stored.Pos);
    readCount rc = readFullAt(file_->Fd(), lead, want, 0);
    if (rc.errnum != 0) {
      logger_.Debug().Printf("failed to read {} bytes: {}", want, core::SysError("read", file_->Path, rc.errnum).Message());
      return startOver();
    }
    if (rc.n < want) {
      logger_.Debug().Printf("partial read: expected {} bytes, got {}", want, rc.n);
      return startOver();
    }
    checksumBuffer_ = std::make_unique<std::string>(std::move(lead));
    publishHead();
  }
  checksum_.store(stored.CheckSum, std::memory_order_release);

  startDecision d;
  d.start = stored.Pos;
  d.storedPos = stored.Pos;
  // The row as stored: a checksum taken over above still makes it differ,
  // so the row is written again with it; a position handed over from
  // another name is written under this one.
  d.storedChecksum = handed ? 0 : row->CheckSum;
  d.storedState = stored.State;
  d.rec = rec;
  d.rewound = rewound;

  const int64_t mark = w.pos.load(std::memory_order_acquire);
  if (mark > *size) {
    logger_.Debug().Printf("watermark={} above current file size={}: truncated since it was read, resetting (file={})",
                           mark, *size, file_->Path);
    const uint64_t sum = prefixChecksum();
    checksum_.store(sum, std::memory_order_release);
    dropChecksumState();
    const db::RowState st = openState();
    rows_.Reset(0, st, {});
    newGeneration();
    if (auto s = seek(0); !s) {
      logger_.Warn().Printf("failed to seek to pos=0: {}", s.error().Message());
      return startOver();
    }
    d.start = 0;
    d.storedPos = 0;
    d.storedChecksum = sum;
    d.storedState = st;
    d.rec.clear();
    d.reset = true;
    return d;
  }
  if (stored.Pos < mark) {
    logger_.Debug().Printf("watermark advances seek from {} to {} (file={})", stored.Pos, mark, file_->Path);
    d.start = mark;
    d.rec = w.rec.get();
    if (checksum_.load(std::memory_order_acquire) != 0) {
      checksumBuffer_.reset();
    } else if (auto c = prepareChecksum(mark); !c) {
      logger_.Warn().Printf("failed to calculate checksum: {}", c.error().Message());
      return startOver();
    }
  }
  if (auto s = seek(d.start); !s) {
    logger_.Warn().Printf("failed to seek to pos={}: {}", d.start, s.error().Message());
    return startOver();
  }
  return d;
}

core::Result<void> Reader::setPos() {
  // Looked at before this file's own watermark is taken: with two folders
  // exchanged, the reader of the other name starts at the same time and
  // holds its own while it looks at ours.
  std::optional<handedMark> handed;
  if (const auto& from = file_->HandedFrom(); from && *from != file_->ID) {
    if (auto pw = WatermarkStore().current(*from, outputName_)) {
      std::lock_guard pl(pw->mu);
      handed = handedMark{.pos = pw->pos.load(std::memory_order_acquire), .rec = pw->rec};
    }
  }
  std::lock_guard wl(watermark_->mu);
  auto decided = loadAndSeekPos(handed);
  if (!decided) return std::unexpected(decided.error());
  const startDecision& d = *decided;
  int64_t start = 0;
  if (d.startOver) {
    if (auto s = seek(0); !s) return s;
    dropChecksumState();
    if (uint64_t sum = prefixChecksum(); sum != 0) checksum_.store(sum, std::memory_order_release);
    ackedRecord_.clear();
    // Written by the saver: reading starts at once, also while a write of
    // the store hangs. Until the row is written the stored one stays, whose
    // first bytes or lines did not match here (so a start after a crash
    // reads from 0 again), or no row at all.
    rows_.Reset(0, openState(), {});
  } else {
    start = d.start;
    if (checksum_.load(std::memory_order_acquire) == 0) checksum_.store(prefixChecksum(), std::memory_order_release);
    const uint64_t sum = checksum_.load(std::memory_order_acquire);
    // The record of the lines before the start: what the next read
    // compares, and what a write of the start carries.
    handed_ = d.rec.end() == start ? d.rec : lineRecord{};
    gathered_ = gatheredLine{};
    midLine_ = insideLine(start);
    ackedRecord_ = sharedRecord(handed_.get());
    const bool restamp = (sum != 0 && sum != d.storedChecksum) || d.rewound ||
                         (d.storedState == db::RowState::kSettled && !cfg_.NoRowState);
    // The stored row is the last written one until the saver writes the
    // restamp (a failure keeps it so); a reset's row is written by it too.
    if (!d.reset) rows_.NoteWritten(d.storedPos, sum, d.storedState);
    if (restamp) rows_.Post(d.storedPos, openState(), sharedRecord(d.rec), /*force=*/true);
  }
  pos_.store(start, std::memory_order_release);
  posAck_.store(start, std::memory_order_release);
  generation_.store(watermark_->generation.load(std::memory_order_acquire), std::memory_order_release);
  cp_.reset(generation_.load(std::memory_order_relaxed), ackedRecord_.get());
  logger_.Debug().Printf("setPos: starting at pos={}, file={}", start, file_->Path);
  return core::Ok();
}

// ---- restarts and retirement ----------------------------------------------------------

core::Result<void> Reader::restartAt(int64_t at, const lineRecord& kept) {
  std::lock_guard wl(watermark_->mu);
  const uint64_t sum = at == 0 ? prefixChecksum() : checksum_.load(std::memory_order_acquire);
  // The acknowledged position stays where it is when the lines read again
  // start past it; the row goes back to `at` when it lies beyond.
  const int64_t acked = std::min(std::max<int64_t>(posAck_.load(std::memory_order_acquire), 0), at);
  lineRecord ackedRec = acked == at ? kept : (ackedRecord_.end() == acked ? ackedRecord_.get() : lineRecord{});
  if (acked == 0) ackedRec.clear();
  if (auto s = seek(at); !s) {
    logger_.Warn().Printf("Failed to seek to position {}: {}", at, s.error().Message());
    return s;
  }
  pos_.store(at, std::memory_order_release);
  posAck_.store(acked, std::memory_order_release);
  ackedRecord_ = sharedRecord(ackedRec);
  handed_ = at == 0 ? lineRecord{} : kept;
  gathered_ = gatheredLine{};
  midLine_ = insideLine(at);
  if (at == 0) {
    checksum_.store(sum, std::memory_order_release);
    dropChecksumState();
  }
  // The row goes back to `acked`, once the checksum it carries is the one
  // read now. Whatever was handed over before is older than that, even a
  // row in the saver's round in flight: the reset is written after it.
  rows_.Reset(acked, openState(), ackedRec);
  rest_.clear();
  restOff_ = 0;
  gathering_ = false;
  nulLen_ = 0;
  nulFreshAt_ = -1;
  holeAt_ = -1;
  // The size now is the last look's: a file that grows from here is read
  // on.
  lastSize_ = -1;
  if (auto sz = file_->Size(); sz) lastSize_ = *sz;
  gather_.reset();
  const uint64_t mine = generation_.load(std::memory_order_acquire);
  watermark_->newGenerationFrom(mine);
  const uint64_t gen = watermark_->generation.load(std::memory_order_acquire);
  generation_.store(gen, std::memory_order_release);
  watermark_->raise(acked, gen, ackedRecord_);
  // Acknowledgements of lines read before now carry the old generation and
  // are dropped from here on. The lines acknowledged next follow `at`: the
  // record they join is that of the lines before it, those read before now
  // and not yet acknowledged included (a record with lines missing between
  // two would take their place for bytes skipped).
  cp_.reset(gen, at == 0 ? lineRecord{} : kept);
  return core::Ok();
}

core::Result<void> Reader::StartOver() {
  if (!watermark_) return core::Fail("reader: not initialized");
  return restart();
}

void Reader::Retire() {
  if (!watermark_) {
    retired_.store(true, std::memory_order_release);
    return;
  }
  std::lock_guard wl(watermark_->mu);
  watermark_->newGenerationFrom(generation_.load(std::memory_order_acquire));
  retired_.store(true, std::memory_order_release);
}

core::Result<void> Reader::Forget() {
  Retire();
  auto* removal = dynamic_cast<db::RowRemoval*>(ackdb_);
  if (removal == nullptr || !watermark_) return core::Ok();
  // Every row of a reader, its start's and its resets' included, is
  // written by the saver under no watermark's mutex (a round writes them
  // together while each is marked joined): a row handed over before this
  // may still be written after it.
  std::lock_guard wl(watermark_->mu);
  return removal->Forget(file_->ID, outputName_);
}

// ---- ownership ------------------------------------------------------------------------------

core::Result<bool> Reader::rowNotAsLastWritten() {
  const auto [last, lastSum] = rows_.LastWritten();
  auto row = cfg_.StartAt ? core::Result<db::FileAckPoint>(*cfg_.StartAt) : ackdb_->GetPosForOutput(file_->ID, outputName_);
  if (!row) {
    logger_.Debug().Printf("cannot look at the checkpoint of {} to reclaim its watermark: {}", file_->Path,
                           row.error().Message());
    return std::unexpected(row.error());
  }
  if (!row->Found) return false;
  if (row->Pos != last) return true;
  return row->CheckSum != 0 && lastSum != 0 && row->CheckSum != lastSum;
}

bool Reader::reclaim() {
  if (retired_.load(std::memory_order_acquire)) return false;
  // Still in the store: the key holds this very watermark.
  if (!watermark_->evicted.load(std::memory_order_acquire)) return true;
  auto& store = WatermarkStore();
  if (!store.current(file_->ID, outputName_)) {
    auto changed = rowNotAsLastWritten();
    if (!changed || *changed) return false;
  }
  return store.restore(file_->ID, outputName_, watermark_);
}

bool Reader::Orphaned() {
  if (!watermark_) return retired_.load(std::memory_order_acquire);
  if (generation_.load(std::memory_order_acquire) != watermark_->generation.load(std::memory_order_acquire) ||
      retired_.load(std::memory_order_acquire))
    return true;
  if (!watermark_->evicted.load(std::memory_order_acquire)) return false;
  auto& store = WatermarkStore();
  if (!store.current(file_->ID, outputName_)) {
    auto changed = rowNotAsLastWritten();
    if (!changed) return false;
    if (*changed) return true;
  }
  return !store.restore(file_->ID, outputName_, watermark_);
}

bool Reader::StoppedShort() {
  if (!drainEnd_.load(std::memory_order_acquire)) return false;
  auto size = file_->Size();
  if (!size) return true;
  return *size != pos_.load(std::memory_order_acquire);
}

}  // namespace quorvand::pipeline::input::file::reader
