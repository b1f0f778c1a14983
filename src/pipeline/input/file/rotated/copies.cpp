// Copy records: a compressed generation read from an inflated copy — made,
// started, finished, dropped, carried from pass to pass and settled — and
// the other road into a copy: a plain generation let go of, or leaving the
// order, while its content lives on compressed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/syserr.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/listing.h"
#include "pipeline/input/file/rotated/loss_metrics.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

bool inFlight(const reader::Reader& r) { return r.ReadPos() > r.AckedPos(); }

// Keeps an acknowledged position within what was read: -1 becomes 0, and 700 with hi 600 becomes
// 600.
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

// Only queues the copy in newCopies_; inflating and opening it wait for startCopy, which refuses
// to begin while `after` has bytes in flight. After the close this does nothing.
void Input::readCopy(const compressedCopy& c, int64_t from, const std::string& evidence,
                     std::shared_ptr<reader::Reader> after) {
  if (closed_) return;
  auto w = std::make_shared<fileWrapper>();
  w->id = c.id;
  w->path = c.path;
  w->copy = std::make_shared<copyRead>(copyRead{.c = c, .evidence = evidence, .from = from, .after = std::move(after), .start = 0, .inflated = 0, .corrupt = std::nullopt});
  newCopies_.push_back(std::move(w));
  log().Info().Printf("({}) reading {} from {} ({})", initializedOutputName_, c.path, from, evidence);
  compressedSeen_[c.id] = c.path;
}

// Hands the rest of a generation over to its copy; false means the frontier could not be pinned
// and the copy was taken out of compressedSeen_. With size 1000, read 600 and acknowledged 400, it
// pins 400, owes the range up to 600 and queues the copy from 400 behind r; once r's
// acknowledgements reach 600, startCopy moves the start to 600.
bool Input::leaveReading(const std::shared_ptr<reader::Reader>& r, const compressedCopy& c) {
  const int64_t s = c.size;
  const int64_t read = std::min<int64_t>(r->ReadPos(), s);
  const int64_t acked = clampTo(r->AckedPos(), 0, read);
  if (!inFlight(*r) && s <= read) {
    recordIfThere(c);
    return true;
  }
  // A second call for the same reader must not reset the entry's frontier or queue the copy twice.
  if (owedCopies_.contains(r)) return true;
  if (!pin(c, acked)) {
    compressedSeen_.erase(c.id);
    unsettle();
    return false;
  }
  const bool flying = inFlight(*r);
  if (flying) owedCopies_[r] = owedCopy{.copy = c, .from = read, .frontier = acked};
  if (s > read) readCopy(c, acked, "the rest of a generation that left the order unfinished", flying ? r : nullptr);
  return true;
}

void Input::leaveCopyOf(fileWrapper& w, const compressedCopy& c) {
  if (w.input) {
    if (readingMode()) {
      (void)leaveReading(w.input, c);
    } else {
      // Only the low 32 bits of the acknowledged position are compared, so 4294967396 matches a
      // size of 100.
      const bool done = w.processed && !inFlight(*w.input) && static_cast<uint32_t>(w.input->AckedPos()) == c.size;
      leaveReader(w.input, c, done);
    }
    return;
  }
  if (w.processed) return;
  if (readingMode()) {
    compressedSeen_.erase(c.id);
    unsettle();
    return;
  }
  countLeft(c.path, c.size);
  markAccountedFrom(c, c.size);
}

// Counting mode: what was never read is lost at once, what is in flight stays owed until it is
// acknowledged or the close ends the wait. With size 1000, read 600 and acknowledged 400, 400
// bytes are counted here, and a close at that point makes settleOwedCopies count another 200.
void Input::leaveReader(const std::shared_ptr<reader::Reader>& r, const compressedCopy& c, bool done) {
  const int64_t s = c.size;
  if (done) {
    markAccountedFrom(c, s);
    return;
  }
  if (owedCopies_.contains(r)) return;
  const int64_t read = r->ReadPos();
  if (read < s) countLeft(c.path, s - read);
  if (!inFlight(*r)) {
    markAccountedFrom(c, s);
    return;
  }
  if (read < s && !file::GoneFrom(c.path, c.id)) markAccountedFrom(c, read);
  owedCopies_[r] = owedCopy{.copy = c, .from = std::min(read, s), .frontier = 0};
}

void Input::countLeft(const std::string& path, int64_t n) {
  // countLoss runs as an argument of the log call, so removing the message would remove the count
  // too.
  log().Warn().Printf("{} left before it was read to the end, and compressed generations are counted, not read "
                      "(readCompressed = false): {} unread bytes of it are lost{}",
                      path, n, countLoss("compressed_undelivered", n));
}

void Input::closeCopy(fileWrapper& w) {
  if (!w.file) return;
  if (auto r = w.file->Close(); !r) log().Debug().Printf("failed to close the inflated {}. {}", w.path, r.error().Message());
  w.file.reset();
}

// Can be called again until it succeeds or ends in errCopyDone: errCopyAfterInFlight and the
// inflater's errCopyWait leave w unprocessed, and a file already inflated stays in w.file for the
// next try. The order matters: wait for `after`, inflate, compare with the store, pin the
// frontier, then make the reader.
core::Result<void> Input::startCopy(const pipeline::Context& ctx, fileWrapper& w) {
  copyRead& cr = *w.copy;
  const compressedCopy c = cr.c;
  const int64_t s = c.size;
  if (cr.after) {
    if (inFlight(*cr.after)) return core::Fail(errCopyAfterInFlight);
    const int64_t frontier = std::min<int64_t>(cr.after->AckedPos(), s);
    if (cr.from < frontier) {
      auto oc = owedCopies_.find(cr.after);
      // The owed entry may show this point as pinned already. If not, a failed pin holds the copy
      // back only while its file is still there.
      const bool pinned = oc != owedCopies_.end() && oc->second.frontier >= frontier;
      if (!pinned && !pin(c, frontier) && !file::GoneFrom(c.path, c.id)) return core::Fail(errCopyAfterInFlight);
      cr.from = frontier;
    }
    owedCopies_.erase(cr.after);
    cr.after.reset();
  }
  if (!w.file) {
    auto got = cfg_.Inflater->inflate(c);
    if (!got) {
      if (core::Is(got.error(), errCopyWait)) return core::Fail(got.error());
      if (core::Is(got.error(), errCopyGone)) return core::Fail(dropCopy(w, "the runtime deleted it before its turn came"));
      return core::Fail(dropCopy(w, got.error().Message()));
    }
    w.file = got->f;
    cr.inflated = got->size;
    cr.corrupt = got->corrupt;
    if (cr.corrupt) {
      log().Warn().Printf("{} does not inflate past {} of its {} bytes: what inflated is read, and the rest is lost. {}",
                          c.path, cr.inflated, s, cr.corrupt->Message());
    }
  }
  auto own = cfg_.AckDB->GetPosForOutput(c.id, initializedOutputName_);
  if (!own) return core::Fail(own.error());
  // A row with another checksum describes other content under the same id, so its position is
  // ignored.
  const bool ownContent = own->Found && own->CheckSum == c.sum;
  int64_t from = cr.from;
  if (ownContent && own->Pos > from) from = own->Pos;
  // Nothing is left to deliver, or a corrupt copy resumed past 0 has fewer than checksumSize()
  // bytes. Storing from lets settleCopy count a corrupt tail correctly.
  if (from >= cr.inflated || (cr.corrupt && from > 0 && cr.inflated < checksumSize())) {
    cr.from = from;
    closeCopy(w);
    w.processed = true;
    return core::Fail(errCopyDone);
  }
  std::optional<db::FileAckPoint> handed;
  if (!ownContent || from > own->Pos) {
    if (!pin(c, from)) {
      if (file::GoneFrom(c.path, c.id)) {
        cr.from = from;
        return core::Fail(dropCopy(w, "the runtime deleted it as it was inflated"));
      }
      return core::Fail(core::Error(fmt::format("the frontier of {} at {} could not be written", c.path, from)));
    }
    // The frontier may wait for the disk behind other rows: the reader
    // starts from it, not from what the store holds now.
    handed = db::FileAckPoint{.Pos = from, .CheckSum = c.sum, .Found = true};
  }
  cr.from = from;
  // Comes before newReader so that the reader does not begin under a watermark left by other
  // content of the same key.
  markedCopies().start(copyKey{c.id, initializedOutputName_}, c.sum);
  if (auto r = newReader(ctx, w, handed); !r) return r;
  cr.start = w.input->ReadPos();
  return core::Ok();
}

void Input::finishCopy(fileWrapper& w) {
  const copyRead& cr = *w.copy;
  const int64_t bytes = w.input ? w.input->ReadPos() - cr.start : 0;
  counters().compressedRead->Increment();
  counters().compressedReadBytes->Add(bytes);
  log().Debug().Printf("({}) {} read to its end: {} bytes from {}", initializedOutputName_, w.path, bytes, cr.start);
}

// Gives up a copy for good and returns errCopyDone, whatever the reason. Loss is counted past
// cr.from, so the caller has to bring that up to date first; clearing corrupt keeps settleCopy
// from counting the same tail again.
core::Error Input::dropCopy(fileWrapper& w, const std::string& why) {
  copyRead& cr = *w.copy;
  const int64_t lost = static_cast<int64_t>(cr.c.size) - cr.from;
  if (lost > 0) {
    log().Warn().Printf("{} cannot be read ({}): {} bytes of it past {} were never delivered{}", w.path, why, lost,
                        cr.from, countLoss("compressed_undelivered", lost));
  }
  closeCopy(w);
  cr.corrupt.reset();
  w.processed = true;
  recordIfThere(cr.c);
  return errCopyDone;
}

// Builds the copies' part of the new order from the previous one. A copy that is not pushed ends
// here: either settled, or deleted before it was opened.
void Input::carryCopies(const std::vector<wrapper>& previous, std::vector<wrapper>& order) {
  for (const auto& w : previous) {
    if (!w->copy) continue;
    copyRead& cr = *w->copy;
    const compressedCopy& c = cr.c;
    const bool gone = file::GoneFrom(c.path, c.id);
    if (w->input && !w->input->Retired() && gone) w->input->Retire();
    if (w->processed) {
      // A processed copy stays while acknowledgements are due or its position is neither persisted
      // nor orphaned; settling it earlier would retire the reader too soon.
      if (w->input && (inFlight(*w->input) || !(w->input->Persisted() || w->input->Orphaned()))) {
        order.push_back(w);
      } else {
        settleCopy(*w);
      }
      continue;
    }
    if (w->input || w->file || !gone) {
      order.push_back(w);
      continue;
    }
    // The loss is not known until the earlier reader's acknowledgements are in, since they may
    // cover part of it.
    if (cr.after && inFlight(*cr.after) && !closed_) {
      order.push_back(w);
      continue;
    }
    const int64_t s = c.size;
    const int64_t from = std::max(cr.from, cr.after ? clampTo(cr.after->AckedPos(), 0, s) : int64_t{0});
    const int64_t lost = s - from;
    if (lost > 0) {
      log().Warn().Printf("{} was deleted by the runtime before its turn to be read came: {} bytes of it past {} were "
                          "never delivered{}",
                          c.path, lost, from, countLoss("compressed_undelivered", lost));
    }
  }
}

// Ends a processed copy. A corrupt one loses what lies past both the inflated bytes and the start:
// size 1000, inflated 700 and from 400 lose 300. Clearing corrupt makes a second call count
// nothing.
void Input::settleCopy(fileWrapper& w) {
  copyRead& cr = *w.copy;
  if (w.input) w.input->Retire();
  markedCopies().forget(copyKey{cr.c.id, initializedOutputName_});
  if (!cr.corrupt) return;
  const int64_t past = std::max(cr.from, cr.inflated);
  const int64_t lost = static_cast<int64_t>(cr.c.size) - past;
  if (lost > 0) {
    log().Warn().Printf("{} was compressed by the runtime before it was read, and its copy is corrupt: {} bytes of it "
                        "past {} are lost{}",
                        w.path, lost, past, countLoss("compressed_undelivered", lost));
  }
  cr.corrupt.reset();
  recordIfThere(cr.c);
}

// Finds the compressed copy of an open plain file by content: the checksum of its prefix must
// equal the copy's. The name with .gz added is tried first, then, in reading mode, other matching
// names in the folder. A checksum of 0 stands for none.
std::optional<compressedCopy> Input::copyOnDisk(const fileWrapper& w) {
  if (cfg_.CompressedPattern.IsNull()) return std::nullopt;
  uint64_t sum = 0;
  if (w.file) {
    if (auto p = prefixOf(*w.file, checksumSize())) sum = reader::Checksum(*p);
  }
  if (sum == 0) return std::nullopt;
  std::vector<std::string> candidates;
  if (cfg_.CompressedPattern.Match(w.path + ".gz")) candidates.push_back(w.path + ".gz");
  if (readingMode()) {
    const std::string& dir = liveDir_;
    if (auto entries = listFolder()) {
      for (const auto& e : *entries) {
        const std::string p = joinPath(dir, e.name);
        if (p != w.path + ".gz" && cfg_.CompressedPattern.Match(p)) candidates.push_back(p);
      }
    }
  }
  for (const auto& p : candidates) {
    auto c = lookAtCompressed(p);
    if (c && c->sum == sum) return *c;
  }
  return std::nullopt;
}

// Decides who answers for what a plain generation still has unread or in flight. In reading mode a
// copy takes it over through letGoToCopy; otherwise the unread count goes back to the caller, and
// bytes in flight are owed if a copy is known. The reader is settled last.
Input::letGoResult Input::letGo(fileWrapper& w) {
  letGoResult res;
  const int64_t read = w.input ? w.input->ReadPos() : 0;
  if (w.file) {
    if (auto size = w.file->Size(); size && *size > read) res.unread = *size - read;
  }
  const bool flying = w.input && inFlight(*w.input);
  if (res.unread > 0 || flying) {
    std::optional<compressedCopy> c;
    if (w.compressed && !file::GoneFrom(w.compressed->path, w.compressed->id)) {
      c = *w.compressed;
    } else {
      c = copyOnDisk(w);
    }
    if (readingMode() && c) {
      res = letGoToCopy(w, *c, read);
    } else {
      if (res.unread > 0 && c) markAccountedFrom(*c, read);
      if (flying && (c || w.compressed)) {
        const compressedCopy owedTo = c ? *c : *w.compressed;
        auto it = owedCopies_.find(w.input);
        // An earlier entry may stop short of read; keeping the smaller end means a close does not
        // count bytes past it.
        const int64_t from = it == owedCopies_.end() ? read : std::min(read, it->second.from);
        owedCopies_[w.input] = owedCopy{.copy = owedTo, .from = from, .frontier = 0};
      }
    }
  }
  if (w.input) {
    w.input->Settle();
  } else {
    settleHeld(w);
  }
  return res;
}

// A failed pin returns handed = false with the unread bytes, so the caller can still account for
// them. The successor is returned in replacement, not queued in newCopies_ as readCopy does.
Input::letGoResult Input::letGoToCopy(fileWrapper& w, const compressedCopy& c, int64_t read) {
  const int64_t s = c.size;
  if (!w.input) {
    compressedSeen_.erase(c.id);
    unsettle();
    log().Info().Printf("{} is let go of; its compressed copy {} is read in its place, from what the ack database "
                        "holds of it",
                        w.path, c.path);
    return letGoResult{.unread = 0, .handed = true, .replacement = nullptr};
  }
  const int64_t readC = std::min(read, s);
  const int64_t acked = clampTo(w.input->AckedPos(), 0, readC);
  if (!pin(c, acked)) {
    compressedSeen_.erase(c.id);
    unsettle();
    return letGoResult{.unread = std::max<int64_t>(s - readC, 0), .handed = false, .replacement = nullptr};
  }
  const bool flying = inFlight(*w.input);
  if (flying) owedCopies_[w.input] = owedCopy{.copy = c, .from = readC, .frontier = acked};
  log().Info().Printf("{} is let go of; what it has left is read from {}, the copy the runtime compressed it into",
                      w.path, c.path);
  if (s <= readC || closed_) return letGoResult{.unread = 0, .handed = true, .replacement = nullptr};
  compressedSeen_[c.id] = c.path;
  const std::string evidence = "the rest of a retained generation let go of";
  log().Info().Printf("({}) reading {} from {} ({})", initializedOutputName_, c.path, acked, evidence);
  auto rec = std::make_shared<fileWrapper>();
  rec->id = c.id;
  rec->path = c.path;
  rec->copy = std::make_shared<copyRead>(
      copyRead{.c = c,
               .evidence = evidence,
               .from = acked,
               .after = flying ? w.input : nullptr,
               .start = 0,
               .inflated = 0,
               .corrupt = std::nullopt});
  return letGoResult{.unread = 0, .handed = true, .replacement = rec};
}

// Follows readers that were left until their acknowledgements arrive or the close ends the wait.
// Reading mode pushes each frontier forward; counting mode accounts for the whole copy at the end.
void Input::settleOwedCopies() {
  const bool closing = closed_ && persistedAtClose_;
  for (auto it = owedCopies_.begin(); it != owedCopies_.end();) {
    const auto& r = it->first;
    owedCopy& oc = it->second;
    bool remove = false;
    if (readingMode()) {
      const int64_t acked = clampTo(r->AckedPos(), 0, oc.from);
      // With from 600, frontier 400 and acknowledged 500, 500 is pinned. A failed pin leaves the
      // frontier behind, so the entry stays for another call; for a deleted copy it moves without
      // a pin, or the entry would linger until the close.
      if (oc.frontier < acked && (pin(oc.copy, acked) || file::GoneFrom(oc.copy.path, oc.copy.id))) {
        oc.frontier = acked;
      }
      remove = (!inFlight(*r) && oc.frontier >= acked) || closing;
    } else if (!inFlight(*r)) {
      markAccountedFrom(oc.copy, oc.copy.size);
      remove = true;
    } else if (closing) {
      const int64_t acked = std::max<int64_t>(r->AckedPos(), 0);
      // The part past from was dealt with when the reader left, so only the unacknowledged range
      // is added: from 600 and acknowledged 400 give 200.
      if (oc.from > acked) {
        const int64_t lost = oc.from - acked;
        log().Warn().Printf("{}: {} bytes of it read and not acknowledged by the output by the close are lost; the "
                            "runtime compressed it, and compressed generations are counted, not read (readCompressed "
                            "= false){}",
                            oc.copy.path, lost, countLoss("compressed_undelivered", lost));
      }
      markAccountedFrom(oc.copy, oc.copy.size);
      remove = true;
    }
    it = remove ? owedCopies_.erase(it) : std::next(it);
  }
}

}  // namespace quorvand::pipeline::input::file::rotated
