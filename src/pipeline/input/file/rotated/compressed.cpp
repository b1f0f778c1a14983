// Compressed generations: the look at a gzip file, the pass's decision of
// each compressed generation on its evidence (read again from an inflated
// copy, from which byte, or counted), and the checkpoint rows that record
// those decisions under the compressed file's own identity.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/listing.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/order.h"

namespace quorvand::pipeline::input::file::rotated {

// Marks a failure that looking again cannot mend: accountCompressed notes such a file as seen,
// while other failures leave the pass unsettled and the file is looked at again.
const core::Error errNotGzip = core::Error::Sentinel("not gzip");
const core::Error errCopyAfterInFlight =
    core::Error::Sentinel("a compressed generation waits for its generation's events in flight");
const core::Error errCopyDone = core::Error::Sentinel("a compressed generation has nothing left to read");

namespace {

// The smallest gzip member: a 10-byte header and an 8-byte trailer.
constexpr int64_t kGzipMinimum = 18;
constexpr size_t kLookChunk = 4096;

// "%w: %w": the look failed as gzip; both are found by identity.
struct notGzipCause {};
core::Error notGzip(const core::Error& cause) {
  return core::Error::WithDetail(errNotGzip.Message() + ": " + cause.Message(), notGzipCause{}, {errNotGzip, cause});
}

// The name the generation had before it was compressed: "0.log.1.gz" gives "0.log.1", and a path
// without the suffix comes back unchanged.
std::string plainName(const std::string& path) {
  constexpr std::string_view gz = ".gz";
  if (path.size() >= gz.size() && path.compare(path.size() - gz.size(), gz.size(), gz) == 0) {
    return path.substr(0, path.size() - gz.size());
  }
  return path;
}

// The time of the first line: the text before its first blank.
core::WallTime beganOf(std::string_view content) {
  // A zero time stands for "unknown": no blank in the inflated part, a blank as its first byte, or
  // text that is not an RFC 3339 time. decideCopy then cannot argue from when the content began.
  const size_t end = content.find_first_of(" \t\n");
  if (end == std::string_view::npos || end == 0) return {};
  auto t = core::text::ParseRFC3339(content.substr(0, end));
  if (!t) return {};
  return std::chrono::time_point_cast<core::WallTime::duration>(*t);
}

// Rounds down, so that two times within one second compare equal: 10:00:05.9 and 10:00:05.2 both
// give the second 5.
int64_t wholeSeconds(core::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

core::Result<compressedCopy> readCompressed(const std::string& path, int64_t checksumSize) {
  // Not blocking and never a controlling terminal, whatever is put under
  // the name; a regular file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeAtEnd{fd};
  return readCompressedFd(fd, path, checksumSize);
}

// Learns a copy's size from the gzip trailer and its checksum and first time from the first
// inflated bytes, without inflating the rest. The descriptor stays the caller's to close, and
// pread leaves its file offset where it was.
core::Result<compressedCopy> readCompressedFd(int fd, const std::string& path, int64_t checksumSize) {
  if (checksumSize <= 0) checksumSize = reader::kDefaultChecksumSize;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  if (st.st_size < kGzipMinimum) {
    return core::Fail(core::Error::Wrap(
        fmt::format("{}: {}: {} bytes are too few", errNotGzip.Message(), path, st.st_size), errNotGzip));
  }
  compressedCopy c;
  c.id = file::ID(path, st);
  c.path = path;
  c.mod = modTimeOf(st);
  unsigned char tail[4];
  if (::pread(fd, tail, 4, st.st_size - 4) != 4) return core::Fail(core::SysError("read", path, errno ? errno : EIO));
  // The trailer ends with the uncompressed length, least significant byte first and modulo 2^32:
  // the bytes 00 10 00 00 give 4096. Positions are therefore cut to 32 bits before they are
  // compared with it for equality.
  c.size = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 | uint32_t(tail[3]) << 24;

  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return core::Fail("rotated: cannot start the gzip decoder");
  struct ender {
    z_stream* zs;
    ~ender() { inflateEnd(zs); }
  } endAtEnd{&zs};
  // At least 64 bytes, so that the time of the first line fits even with a small checksum size:
  // "2024-01-02T03:04:05.123456789Z" alone takes 30.
  const size_t want = static_cast<size_t>(std::max<int64_t>(checksumSize, 64));
  std::string out(want, '\0');
  unsigned char in[kLookChunk];
  off_t off = 0;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(want);
  bool ended = false;
  // Ends when the wanted prefix is full or the stream is over, whichever comes first; content
  // shorter than the prefix is no error.
  while (zs.avail_out > 0 && !ended) {
    if (zs.avail_in == 0) {
      ssize_t r = ::pread(fd, in, sizeof in, off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return core::Fail(core::SysError("read", path, errno));
      if (r == 0) return core::Fail(notGzip(core::Error("unexpected end of file")));
      off += r;
      zs.next_in = in;
      zs.avail_in = static_cast<uInt>(r);
    }
    const int z = inflate(&zs, Z_NO_FLUSH);
    if (z == Z_STREAM_END) {
      // Z_BUF_ERROR, let through below, means that inflate could make no progress for now, not
      // that the data is bad; the next turn reads more input.
      ended = true;
    } else if (z != Z_OK && z != Z_BUF_ERROR) {
      return core::Fail(notGzip(core::Error(zs.msg != nullptr ? zs.msg : "invalid data")));
    }
  }
  const size_t got = want - zs.avail_out;
  out.resize(got);
  // The sum covers exactly checksumSize bytes, as the readers' sums do. Content of 400 bytes with
  // a checksum size of 1024 gets none, and matching by content is then ruled out, since a sum of 0
  // is taken as "unknown".
  if (got >= static_cast<size_t>(checksumSize)) {
    c.sum = reader::Checksum(std::string_view(out).substr(0, static_cast<size_t>(checksumSize)));
  }
  c.began = beganOf(out);
  return c;
}

// ---- the pass ---------------------------------------------------------------------------

bool Input::readingMode() const {
  return !cfg_.CompressedPattern.IsNull() && cfg_.ReadCompressed && cfg_.Inflater != nullptr;
}

// Falls back to the same default as readCompressedFd: sums of prefixes of different lengths would
// not match for the same content.
int64_t Input::checksumSize() const {
  return cfg_.Reader.ChecksumSize > 0 ? cfg_.Reader.ChecksumSize : reader::kDefaultChecksumSize;
}

// Sets both flags because accountCompressed overwrites compressedUnsettled_ from passUnsettled_ at
// its end: within a pass the first one carries the news, after it the second does.
void Input::unsettle() {
  passUnsettled_ = true;
  compressedUnsettled_ = true;
}

// True for a file noted before the first complete listing was done, under the path it had then.
// Such a file may have been compressed before this process ran; one that turned up later was not
// there at the start. The same identity under another path does not count.
bool Input::first(const compressedCopy& c) const {
  auto it = compressedFirst_.find(c.id);
  return it != compressedFirst_.end() && it->second == c.path;
}

// Tries the sources from the cheapest on: the reader's own sum, the remembered prefix, then a read
// of the file. A remembered prefix of another length than checksumSize is of no use, as its sum
// could not equal that of a copy. 0 when none of them gives a sum.
uint64_t Input::contentSum(const fileWrapper& w) {
  if (w.input && w.input->Checksum() != 0) return w.input->Checksum();
  const int64_t n = checksumSize();
  if (w.seenPrefix && static_cast<int64_t>(w.seenPrefix->size()) == n) return reader::Checksum(*w.seenPrefix);
  if (w.file) {
    if (auto p = prefixOf(*w.file, n)) return reader::Checksum(*p);
  }
  return 0;
}

bool Input::matches(const fileWrapper& w, const compressedCopy& c) {
  if (w.path == plainName(c.path)) return true;
  // Without the test for 0, a copy and a file whose sums are both unknown would pass for the same
  // content.
  return c.sum != 0 && contentSum(w) == c.sum;
}

Input::wrapper Input::heldGeneration(const compressedCopy& c) {
  for (const auto& w : filesOrdered_) {
    if (!w->copy && matches(*w, c)) return w;
  }
  return nullptr;
}

bool Input::laterHolds(const compressedCopy& c) {
  for (const auto& [id, w] : later_) {
    if (matches(*w, c)) return true;
  }
  return false;
}

std::shared_ptr<reader::Reader> Input::owedMatch(const compressedCopy& c) {
  const std::string plain = plainName(c.path);
  for (const auto& r : owed_) {
    if ((r->File() && r->File()->Path == plain) || (c.sum != 0 && r->Checksum() == c.sum)) return r;
  }
  return nullptr;
}

// One pass over the listed copies: hands failed records over again, looks at the files not yet
// seen, has them decided by accountReading or accountCopy, and notes the settled ones in
// compressedSeen_. A copy that is not settled is left out of that table, so the next pass looks at
// it again. The order matters: the listing has to be known complete before anything is pruned, and
// decisions come before the check whether the baseline is still needed.
void Input::accountCompressed(const std::vector<listedCopy>& own, const std::vector<listedCopy>& later,
                              const std::unordered_map<db::FileID, std::string>& listedIDs,
                              const std::unordered_set<std::string>& plainPaths, const std::vector<wrapper>& dropped) {
  compressedUnsettled_ = false;
  passUnsettled_ = false;
  baselineErr_.reset();
  const std::string& out = initializedOutputName_;
  // A listing that may lack entries must not prune: a file it missed would be forgotten though it
  // is still there.
  bool complete = !dirChanged_;
  std::unordered_map<db::FileID, std::string> seen;
  for (const auto* list : {&own, &later}) {
    for (const auto& l : *list) {
      if (l.err) {
        complete = false;
        continue;
      }
      seen[l.id] = l.path;
      // emplace keeps the first path noted for an identity while no listing has been complete yet.
      if (!compressedListed_) compressedFirst_.emplace(l.id, l.path);
    }
  }

  std::vector<compressedCopy> copies;
  for (const auto& l : own) {
    if (l.err) continue;
    // Comes before the check for seen files, since a settled copy can still have a record whose
    // write failed.
    retryRecord(copyKey{l.id, out}, l.path);
    // Identity and path both have to agree; a renamed file, or a new one that got a used identity,
    // is looked at afresh.
    if (auto s = compressedSeen_.find(l.id); s != compressedSeen_.end() && s->second == l.path) continue;
    auto c = lookAtCompressed(l.path);
    if (!c) {
      if (core::Is(c.error(), errNotGzip)) {
        log().Debug().Printf("({}) {} does not read as gzip, and is not looked at again. {}", out, l.path,
                             c.error().Message());
        compressedSeen_[l.id] = l.path;
        continue;
      }
      log().Debug().Printf("({}) the compressed generation {} could not be looked at. {}", out, l.path,
                           c.error().Message());
      // A file that vanished between the listing and the look says nothing about the checkpoints,
      // so it leaves the pass unsettled without breaking completeness.
      if (readingMode() && !core::IsNotExist(c.error())) breakCompleteness(l.path + " could not be looked at");
      passUnsettled_ = true;
      continue;
    }
    copies.push_back(std::move(*c));
  }

  if (complete) {
    compressedListed_ = true;
    pendingRecords().pruneGone(file::detail::DirOf(cfg_.Path), out, seen);
    for (auto* table : {&compressedSeen_, &compressedFirst_}) {
      // Drops entries whose file is gone or now has another path, which keeps the tables no larger
      // than what the folder holds and lets a reused identity start anew.
      std::erase_if(*table, [&](const auto& e) {
        auto s = seen.find(e.first);
        return s == seen.end() || s->second != e.second;
      });
    }
  }

  std::vector<bool> settled;
  if (readingMode()) {
    settled = accountReading(copies, listedIDs, plainPaths, dropped);
  } else {
    for (const auto& c : copies) settled.push_back(accountCopy(c, listedIDs, dropped));
  }
  for (size_t i = 0; i < copies.size(); i++) {
    if (settled[i]) {
      compressedSeen_[copies[i].id] = copies[i].path;
    } else {
      passUnsettled_ = true;
    }
  }

  if (complete && ownIDs_) {
    // With each own copy seen, no decision is left that needs the baseline, so it is closed
    // without a query and the identities gathered for it are released.
    const bool allSeen = std::all_of(own.begin(), own.end(), [&](const listedCopy& l) {
      auto s = compressedSeen_.find(l.id);
      return s != compressedSeen_.end() && s->second == l.path;
    });
    if (allSeen) {
      baselineDone_ = true;
      ownIDs_.reset();
    }
  }
  // A settled copy whose record is still waiting for its write keeps the pass unsettled, so that a
  // later pass comes back to it through retryRecord.
  for (const auto& l : own) {
    if (l.err) continue;
    if (auto p = pendingRecords().get(copyKey{l.id, out}); p && p->copy.path == l.path) passUnsettled_ = true;
  }
  compressedUnsettled_ = passUnsettled_ || !complete;
}

// Works in two rounds: the first gathers the evidence for all copies, the second acts on it.
// Acting writes rows, and a row written for one copy can replace the very checkpoint that another
// copy is found by, so the lookups have to be over before the first write.
std::vector<bool> Input::accountReading(const std::vector<compressedCopy>& copies,
                                        const std::unordered_map<db::FileID, std::string>& listedIDs,
                                        const std::unordered_set<std::string>& plainPaths,
                                        const std::vector<wrapper>& dropped) {
  const std::string& out = initializedOutputName_;
  struct decision {
    std::function<bool()> settle;
    db::FileAckPoint own;
    db::FileAckPoint original;
    bool fail = false;
    // Decided before the evidence: settled or not, nothing to look up.
    std::optional<bool> now;
  };
  std::vector<decision> ds(copies.size());
  for (size_t i = 0; i < copies.size(); i++) {
    const compressedCopy& c = copies[i];
    decision& d = ds[i];
    if (auto w = heldGeneration(c)) {
      d.settle = [this, w, c] {
        // Finished means processed, acknowledged up to what was read, and of the trailer's length:
        // an acknowledged position of 4294967396, cut to 32 bits, is 100 and matches a size of
        // 100. Otherwise the copy is attached to the generation that is still being read.
        if (w->processed && w->input && w->input->AckedPos() >= w->input->ReadPos() &&
            static_cast<uint32_t>(w->input->AckedPos()) == c.size) {
          markAccountedFrom(c, c.size);
        } else {
          w->compressed = std::make_shared<compressedCopy>(c);
        }
        return true;
      };
      continue;
    }
    wrapper gone;
    for (const auto& w : dropped) {
      if (w->input && matches(*w, c)) {
        gone = w;
        break;
      }
    }
    if (gone) {
      d.settle = [this, r = gone->input, c] { return leaveReading(r, c); };
      continue;
    }
    if (auto r = owedMatch(c)) {
      d.settle = [this, r, c] { return leaveReading(r, c); };
      continue;
    }
    // The generation waits in later_, or its plain file is still listed: nothing is decided from
    // the copy yet, and false brings it back in the next pass.
    if (laterHolds(c) || plainPaths.contains(plainName(c.path))) {
      d.now = false;
      continue;
    }
    // Without a checksum no checkpoint can be tied to the content, so the copy is settled with no
    // row written.
    if (c.sum == 0) {
      d.now = true;
      continue;
    }
    auto own = cfg_.AckDB->GetPosForOutput(c.id, out);
    if (!own) {
      log().Debug().Printf("({}) cannot look {} up in the ack database. {}", out, c.path, own.error().Message());
      d.fail = true;
      continue;
    }
    d.own = *own;
    // The copy's own row for this content outranks the one of the generation it was made of, so
    // that search is skipped.
    if (own->Found && own->CheckSum == c.sum) continue;
    auto original = lookup_->FindByContent(c.id, out, c.sum);
    if (!original) {
      log().Debug().Printf("({}) cannot look the generation {} was made of up in the ack database. {}", out, c.path,
                           original.error().Message());
      d.fail = true;
      continue;
    }
    d.original = *original;
  }
  std::vector<bool> settled(copies.size(), false);
  for (size_t i = 0; i < copies.size(); i++) {
    decision& d = ds[i];
    // A failed lookup is not the same as "no checkpoint": taking it for that could read the
    // content twice or skip it, so the copy stays unsettled.
    if (d.fail) continue;
    if (d.settle) {
      settled[i] = d.settle();
    } else if (d.now) {
      settled[i] = *d.now;
    } else {
      settled[i] = decideCopy(copies[i], d.own, d.original, listedIDs);
    }
  }
  return settled;
}

// Goes through the evidence from the strongest to the weakest: a pending record, the copy's own
// row, the checkpoint of the original, the time the content began, and last the baseline. For a
// copy of 1000 bytes whose original was acknowledged to 600, 600 is saved under the copy's
// identity and reading starts there; with the original at 1000, the copy is just recorded as done.
bool Input::decideCopy(const compressedCopy& c, const db::FileAckPoint& own, const db::FileAckPoint& original,
                       const std::unordered_map<db::FileID, std::string>& listedIDs) {
  const int64_t s = c.size;
  const copyKey key{c.id, initializedOutputName_};
  const bool ownFrontier = own.Found && own.CheckSum == c.sum;
  // Runs before this copy's lock is taken, because guardRow may take the lock of another copy in
  // pinOriginal.
  if (!ownFrontier) guardRow(c.id, c.sum, c.path);
  auto unlock = copyLocks().lock(key);
  if (auto p = pendingRecords().get(key)) {
    // The same file was decided before and its write is outstanding, so it is handed over again. A
    // record with another path belongs to a former name of this identity and is dropped.
    if (p->copy.path == c.path) return record(key, p->copy, p->pos);
    pendingRecords().drop(key);
  }
  if (ownFrontier) {
    if (own.Pos < s) readCopy(c, own.Pos, "E1: its own frontier", nullptr);
    return true;
  }
  if (original.Found) {
    if (original.Pos < s) {
      // The frontier is handed over before reading starts, so that a later run can find it under
      // the copy's own identity even when the original's row is gone.
      if (!save(c, original.Pos)) return false;
      readCopy(c, original.Pos, "E2: the checkpoint of the generation it was made of", nullptr);
      return true;
    }
    return record(key, c, s);
  }
  // Rows were complete from `since` on, so content that began after it and has no checkpoint was
  // not acknowledged: it is read from 0. An unknown beginning does not qualify.
  if (auto since = lookup_->CompleteSince(); since && c.began != core::WallTime{} && c.began > *since) {
    if (!save(c, 0)) return false;
    readCopy(c, 0,
             fmt::format("E3: no checkpoint, and it began at {}, after the ack database was complete from {}",
                         core::text::FormatRFC3339Nano(c.began),
                         core::text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*since))),
             nullptr);
    return true;
  }
  if (!first(c)) {
    countUnverified(c);
  } else {
    // No answer about the baseline leaves the copy unsettled, with nothing counted or recorded
    // yet.
    if (auto b = askBaseline(c.id, listedIDs); !b) return false;
    // Counted when the database was last heard of no later than the second the copy was modified.
    // With a later baseline, or none at all, the copy is recorded without being counted.
    if (baselineKnown_ && wholeSeconds(baselineAt_) <= wholeSeconds(c.mod)) countUnverified(c);
  }
  return record(key, c, s);
}

core::Result<void> Input::askBaseline(const db::FileID& id,
                                      const std::unordered_map<db::FileID, std::string>& listedIDs) {
  // A successful answer is kept for good, a failure for the rest of the pass: accountCompressed
  // clears baselineErr_ when it starts, so a failing database is asked once per pass and not once
  // per copy.
  if (baselineDone_) return core::Ok();
  if (baselineErr_) return core::Fail(*baselineErr_);
  std::unordered_set<db::FileID> known;
  for (const auto& [k, p] : listedIDs) known.insert(k);
  // Adds the identities postRow noted when this process handed over rows for them, which the
  // listing alone need not contain.
  if (ownIDs_) known.insert(ownIDs_->begin(), ownIDs_->end());
  auto last = lookup_->LastSaved(id, initializedOutputName_, known);
  if (!last) {
    log().Debug().Printf("({}) cannot tell when the ack database last heard of {}. {}", initializedOutputName_,
                         file::detail::DirOf(cfg_.Path), last.error().Message());
    baselineErr_ = last.error();
    return core::Fail(last.error());
  }
  baselineKnown_ = last->has_value();
  baselineAt_ = last->value_or(core::WallTime{});
  baselineDone_ = true;
  ownIDs_.reset();
  return core::Ok();
}

void Input::countUnverified(const compressedCopy& c) {
  counters().compressedUnverified->Increment();
  counters().compressedUnverifiedBytes->Add(c.size);
  // The first case is told at info level and later ones at debug level, while the counters take in
  // each of them; a folder full of old copies thus gives one visible line.
  if (!unverifiedSaid_) {
    unverifiedSaid_ = true;
    log().Info().Printf("{} is not read: nothing says whether it was delivered before this agent ran — an older "
                        "agent's rows, or none, where it began before the ack database was complete "
                        "(file_input_compressed_unverified); the others in {} are counted without saying so",
                        c.path, file::detail::DirOf(c.path));
    return;
  }
  log().Debug().Printf("{} is not read: nothing says whether it was delivered", c.path);
}

// The counterpart of decideCopy for when copies are not read: it looks for the generation in the
// same places, but what was not acknowledged is counted as lost instead of being read. It returns
// false, with nothing counted, when a lookup fails or the generation still waits in later_, so the
// next pass can decide it.
bool Input::accountCopy(const compressedCopy& c, const std::unordered_map<db::FileID, std::string>& listedIDs,
                        const std::vector<wrapper>& dropped) {
  const int64_t s = c.size;
  const std::string& out = initializedOutputName_;
  auto doneAt = [&](const reader::Reader& r) {
    return r.AckedPos() >= r.ReadPos() && static_cast<uint32_t>(r.AckedPos()) == c.size;
  };
  if (auto w = heldGeneration(c)) {
    if (w->processed && w->input && doneAt(*w->input)) {
      markAccountedFrom(c, s);
    } else {
      w->compressed = std::make_shared<compressedCopy>(c);
    }
    return true;
  }
  for (const auto& w : dropped) {
    if (matches(*w, c)) {
      leaveCopyOf(*w, c);
      return true;
    }
  }
  if (auto r = owedMatch(c)) {
    leaveReader(r, c, doneAt(*r));
    return true;
  }
  if (laterHolds(c)) return false;
  if (c.sum == 0) return true;
  const copyKey key{c.id, out};
  auto unlock = copyLocks().lock(key);
  // A pending record means that the loss was worked out earlier and just the write is outstanding.
  // Going on from here would count the same bytes a second time.
  if (auto p = pendingRecords().get(key)) {
    if (p->copy.path == c.path) return record(key, p->copy, p->pos);
    pendingRecords().drop(key);
  }
  auto own = cfg_.AckDB->GetPosForOutput(c.id, out);
  if (!own) {
    log().Debug().Printf("({}) cannot look {} up in the ack database. {}", out, c.path, own.error().Message());
    return false;
  }
  const bool ownFrontier = own->Found && own->CheckSum == c.sum;
  // This is how a copy counted in an earlier run is recognised: its row already stands at the full
  // size.
  if (ownFrontier && own->Pos == s) return true;
  if (beforeCount_) beforeCount_();
  auto original = lookup_->FindByContent(c.id, out, c.sum);
  if (!original) {
    log().Debug().Printf("({}) cannot look the generation {} was made of up in the ack database. {}", out, c.path,
                         original.error().Message());
    return false;
  }
  if (ownFrontier && own->Pos < s) {
    if (original->Found && original->Pos < own->Pos) {
      // With the copy's own row at 700 and the original's checkpoint at 500, 200 bytes are counted
      // here.
      const int64_t lost = own->Pos - original->Pos;
      log().Warn().Printf("{} was let go of before what was read of it was acknowledged, and compressed generations "
                          "are counted, not read (readCompressed = false): {} bytes of it the output never "
                          "acknowledged are lost{}",
                          c.path, lost, countLoss("compressed_undelivered", lost));
    }
  } else if (original->Found && original->Pos < s) {
    // A copy of 1000 bytes whose original was acknowledged to 600 loses 400.
    const int64_t lost = s - original->Pos;
    log().Warn().Printf("{} was compressed by the runtime before it was read to the end, and compressed generations "
                        "are counted, not read (readCompressed = false): {} bytes of it past what the output "
                        "acknowledged are lost{}",
                        c.path, lost, countLoss("compressed_undelivered", lost));
  } else if (!first(c)) {
    log().Warn().Printf("{} was compressed by the runtime before it was opened, and compressed generations are "
                        "counted, not read (readCompressed = false): its {} bytes are lost{}",
                        c.path, s, countLoss("compressed_undelivered", s));
  } else {
    // Asked before anything is counted, so a failure here cannot lead to the same loss being
    // counted again in the next pass.
    if (auto b = askBaseline(c.id, listedIDs); !b) return false;
    if (baselineKnown_ && wholeSeconds(baselineAt_) <= wholeSeconds(c.mod)) {
      log().Warn().Printf("{} was compressed by the runtime before it was read, and compressed generations are "
                          "counted, not read (readCompressed = false): its {} bytes are lost{}",
                          c.path, s, countLoss("compressed_undelivered", s));
    }
  }
  // Recorded at the full size whatever was counted, so that later looks find the row, or the
  // pending record, and stop early.
  return record(key, c, s);
}

// ---- rows -------------------------------------------------------------------------------

namespace {

// Writes a row taken from the queue; false when the store failed it (a
// record stays pending, and the next look hands it over again).
bool writeRow(db::FileAckDB& store, const copyKey& key, const queuedRow& row) {
  const compressedCopy& c = row.copy;
  auto r = store.SavePosForOutput(c.id, key.output, db::FileAckPoint{.Pos = row.pos, .CheckSum = c.sum});
  if (!r) {
    auto& log = core::log::ForName("quorvand/pipeline/input/file");
    if (row.record) {
      log.Warn().Printf("{}: its loss is counted, and the record that says so could not be written to the ack "
                        "database; written again on the next look. {}",
                        c.path, r.error().Message());
      // The record this row was made for is passed along, because postRow may have put a newer one
      // under the key since the row was queued.
      if (row.settles) pendingRecords().failedIf(key, *row.settles);
    } else {
      // Its reader was handed the frontier and reads on; until a later row
      // of it is written, a start after a crash reads from the stored one.
      log.Warn().Printf("the frontier of {} at {} could not be written to the ack database; read on from there, and "
                        "written with its next position. {}",
                        c.path, row.pos, r.error().Message());
    }
    return false;
  }
  if (row.settles) pendingRecords().dropIf(key, *row.settles);
  return true;
}

}  // namespace

// Hands a row to the saver of the database. True means handed over, not written; false comes back
// just when the row was written on this thread and the write failed. With `record` set, the row
// closes a copy and is tracked as pending until it is stored; without it, the row is a frontier
// that the copy's reader will follow with later ones.
bool Input::postRow(const compressedCopy& c, int64_t pos, bool record) {
  // The write replaces whatever row an earlier process left open here.
  decideUnder(c.id, c.sum, -1, true, true);
  if (ownIDs_) ownIDs_->insert(c.id);
  const copyKey key{c.id, initializedOutputName_};
  queuedRow row{.copy = c, .pos = pos, .record = record, .settles = std::nullopt};
  if (record) {
    // Pending until written: the pass stays unsettled and a drain waits
    // for it, and it is handed over again if the write fails.
    row.settles = pendingRecord{.copy = c, .pos = pos};
    // Has to precede the queueing: the saver may write the row at once, and a record put after
    // that would find nobody left to drop it.
    pendingRecords().put(key, c, pos);
  }
  // Written by the store's saver task, behind the rows its readers handed
  // over before: the pass, which reading waits on, never waits for the
  // disk.
  if (rowsQueued().replace(key, row)) return true;
  db::FileAckDB* store = cfg_.AckDB;
  // Captures the store and the key but not this object, since the save may run after the input is
  // gone. The row is taken when the save runs, so one that replaced it in the meantime is what
  // gets written.
  std::function<void()> write = [store, key] {
    if (auto r = rowsQueued().take(key)) (void)writeRow(*store, key, *r);
  };
  if (reader::saver::Post(store, write)) return true;
  // No saver task to be had: written here, as before there were saver tasks.
  auto taken = rowsQueued().take(key);
  // An empty queue here means that another task has taken the row and sees to its write, which
  // counts as handed over.
  return !taken || writeRow(*store, key, *taken);
}

bool Input::save(const compressedCopy& c, int64_t pos) { return postRow(c, pos, false); }

// Saves a frontier for a copy that is not being decided right now. Refused without a checksum, as
// the row could not be matched to its content later, and when the path no longer leads to this
// identity. As in decideCopy, guardRow comes before the lock.
bool Input::pin(const compressedCopy& c, int64_t pos) {
  if (c.sum == 0 || file::GoneFrom(c.path, c.id)) return false;
  guardRow(c.id, c.sum, c.path);
  auto unlock = copyLocks().lock(copyKey{c.id, initializedOutputName_});
  return save(c, pos);
}

bool Input::record(const copyKey& key, const compressedCopy& c, int64_t pos) {
  (void)key;
  return postRow(c, pos, true);
}

// Hands a still pending record over again if the file kept its path. Under another path the
// identity may stand for a different file, so the record is dropped and the copy is decided anew.
void Input::retryRecord(const copyKey& key, const std::string& path) {
  auto unlock = copyLocks().lock(key);
  auto p = pendingRecords().get(key);
  if (!p) return;
  if (p->copy.path == path) {
    (void)record(key, p->copy, p->pos);
  } else {
    pendingRecords().drop(key);
  }
}

// Records a copy as accounted for up to `pos`. It takes the copy's lock itself; decideCopy and
// accountCopy, which hold that lock already, call record instead.
void Input::markAccountedFrom(const compressedCopy& c, int64_t pos) {
  guardRow(c.id, c.sum, c.path);
  const copyKey key{c.id, initializedOutputName_};
  auto unlock = copyLocks().lock(key);
  if (!record(key, c, pos)) unsettle();
}

void Input::recordIfThere(const compressedCopy& c) {
  // A file that is gone gets no row: its identity may be given to a new file, which would then
  // find a checkpoint that is not its own.
  if (!file::GoneFrom(c.path, c.id)) markAccountedFrom(c, c.size);
}

// Called before the row under `id` is replaced. Identities get reused, so the old row may describe
// content that now lives on in a compressed copy, and that row may be all that tells how far it
// was delivered. The folder is searched for a copy with the old row's checksum; its frontier is
// then saved under its own identity, or, where that cannot be done, completeness is given up so
// that the missing checkpoint is not read as "never delivered".
void Input::guardRow(const db::FileID& id, uint64_t sum, const std::string& path) {
  if (cfg_.CompressedPattern.IsNull()) return;
  auto old = cfg_.AckDB->GetPosForOutput(id, initializedOutputName_);
  if (!old) {
    breakCompleteness(
        fmt::format("the checkpoint under {} could not be looked at before it is replaced. {}", path, old.error().Message()));
    return;
  }
  // Nothing is lost by replacing a row that is absent, has no checksum to find a copy by, or
  // describes the same content.
  if (!old->Found || old->CheckSum == 0 || old->CheckSum == sum) return;
  const std::string& dir = liveDir_;
  auto entries = listFolder();
  if (!entries) {
    breakCompleteness(fmt::format("{} could not be listed for the copy of what the checkpoint under {} describes. {}",
                                  dir, path, entries.error().Message()));
    return;
  }
  for (const auto& e : *entries) {
    const std::string p = joinPath(dir, e.name);
    if (!cfg_.CompressedPattern.Match(p)) continue;
    auto st = folder_->stat(e.name);
    if (!st) {
      // An entry that vanished or was refused is passed over; after another failure the copy
      // sought might be this very entry, so completeness cannot be upheld.
      if (!core::IsNotExist(st.error()) && !core::Is(st.error(), errRefused)) {
        breakCompleteness(fmt::format("{} could not be looked at. {}", p, st.error().Message()));
      }
      continue;
    }
    if (st->ID == id) continue;
    // A copy already settled under this path needs no further evidence.
    if (auto s = compressedSeen_.find(st->ID); s != compressedSeen_.end() && s->second == p) continue;
    auto c = lookAtCompressed(p);
    if (!c) {
      if (!core::Is(c.error(), errNotGzip) && !core::IsNotExist(c.error())) {
        breakCompleteness(fmt::format("{} could not be looked at. {}", p, c.error().Message()));
      }
      continue;
    }
    if (c->sum != old->CheckSum) continue;
    if (!readingMode()) {
      breakCompleteness(fmt::format("the checkpoint {} was found by is replaced by the one of {}", c->path, path));
    } else if (!pinOriginal(*c, *old)) {
      breakCompleteness(
          fmt::format("the frontier of {} could not be written before the checkpoint it is found by is replaced", c->path));
    } else {
      // The copy now has a frontier of its own but has not been read from there, so another pass
      // is asked for.
      unsettle();
    }
  }
}

// Carries the old row's position over to the copy's own identity, under that copy's lock. A row
// already there for the same content is left alone, as it may be further along.
bool Input::pinOriginal(const compressedCopy& c, const db::FileAckPoint& old) {
  auto unlock = copyLocks().lock(copyKey{c.id, initializedOutputName_});
  auto own = cfg_.AckDB->GetPosForOutput(c.id, initializedOutputName_);
  if (!own) return false;
  if (own->Found && own->CheckSum == c.sum) return true;
  if (own->Found && own->CheckSum != 0) {
    breakCompleteness(fmt::format("the frontier of {} replaces a checkpoint of another content under its identity", c.path));
  }
  // Held to the copy's size: an old position of 1200 for a copy of 1000 bytes is saved as 1000.
  return save(c, std::min<int64_t>(old.Pos, c.size));
}

void Input::keepEvidence(const fileWrapper& w) {
  if (cfg_.CompressedPattern.IsNull() || w.copy || !w.file) return;
  auto p = prefixOf(*w.file, checksumSize());
  // When the prefix cannot be had, 0 is passed as the sum. It differs from the checksum of any row
  // guardRow looks into, so the old row is treated as that of other content and its copy is
  // searched for.
  guardRow(w.id, p ? reader::Checksum(*p) : 0, w.path);
}

void Input::breakCompleteness(const std::string& reason) {
  if (lookup_ == nullptr) return;
  // Told to the lookup on each call, because the moment from which rows are complete moves with
  // it; the log line below is written once per distinct reason.
  lookup_->Incomplete(reason);
  if (incompleteSaid_.insert(reason).second) {
    log().Info().Printf("({}) compressed generations that began before now are read only where their checkpoint is "
                        "found: {}",
                        initializedOutputName_, reason);
  }
}

}  // namespace quorvand::pipeline::input::file::rotated
