// The pipeline's side of the rotated input: choosing the generation to read,
// moving from one to the next, the drain rules and the close.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/syserr.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/order.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

// Bounds the listings a drain may count while the directory keeps changing: ten calls answer
// ErrWaiting, and the eleventh fails.
constexpr int kDrainRelists = 10;
// Time during which a too recent directory keeps the drain waiting without using up one of the
// counted listings.
constexpr core::Duration kTooRecentWait = std::chrono::milliseconds(2200);

core::Error readFailed(const std::string& why) {
  return core::Error::Wrap(pipeline::ErrReadFailed.Message() + ": " + why, pipeline::ErrReadFailed);
}

// "%w: %w": both causes are found by identity.
struct twoCauses {};
core::Error readFailedBy(const core::Error& cause) {
  return core::Error::WithDetail(pipeline::ErrReadFailed.Message() + ": " + cause.Message(), twoCauses{},
                                 {pipeline::ErrReadFailed, cause});
}

bool noDataOrExhausted(const core::Error& e) {
  return core::Is(e, pipeline::ErrNoData) || core::Is(e, pipeline::ErrExhausted);
}

}  // namespace

// A repeated call replaces the output name and the clock but keeps the first context in initCtx_.
// now_ points at the context's clock, which therefore has to outlive its use here. The polling cap
// is derived: 200 ms of polling gives a maximum of 1.6 s.
core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Input::Initialize(const pipeline::Context& ctx) {
  std::lock_guard lock(mu_);
  initializedOutputName_ = ctx.OutputName;
  if (!initCtx_) initCtx_ = ctx;
  now_ = &ctx.GetClock();
  auto conf = std::make_shared<pipeline::PipelineConfiguration>();
  conf->Polling = cfg_.Polling;
  conf->MaxPolling = 8 * cfg_.Polling;
  conf->Annotations = std::make_shared<const pipeline::EventAnnotations>(cfg_.Annotations);
  return conf;
}

// Takes a descriptor on the live path ahead of the first listing, so a rename or delete in between
// cannot take the content away. It does nothing once closed or once a file is tracked, and a
// failed open leaves the state unchanged.
void Input::OpenNow() {
  std::lock_guard lock(mu_);
  if (closed_ || !filesOrdered_.empty() || !filesMap_.empty()) return;
  auto f = openInFolder(cfg_.Path);
  if (!f) return;
  // The first listing finds it under its name, or, gone, reads it on.
  auto w = std::make_shared<fileWrapper>();
  w->id = (*f)->ID;
  w->path = cfg_.Path;
  w->file = *f;
  filesMap_[w->id] = w;
  filesOrdered_.push_back(std::move(w));
}

std::string Input::Name() const { return fmt::format("rotated-{}-{}", cfg_.Path, initializedOutputName_); }

// True when the current reader is on the configured path and no other run or retained file is
// involved. Next uses the answer to choose how a drain ends: such a file gets one bounded last
// pass, and everything else is read with ReadOn.
bool Input::isPlainLive(int index) {
  if (index < 0 || index >= static_cast<int>(filesOrdered_.size())) return false;
  const auto& w = filesOrdered_[static_cast<size_t>(index)];
  return currentInput_ && w->input == currentInput_ && !w->copy && w->path == cfg_.Path && !w->retained && !last_ &&
         leftFrom_.empty() && !laterSeen_ && later_.empty();
}

// Each turn of the loop reads from the current file and returns events and real errors at once. At
// an end of data it finishes an older generation and moves to a newer one, or lists the directory
// again for the live file. Only when neither yields more does a closing call shut everything down.
core::Result<std::unique_ptr<pipeline::Event>> Input::Next(const pipeline::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) {
    log().Debug().Printf("pipeline closed {} ({})", cfg_.Path, initializedOutputName_);
    return core::Fail(pipeline::ErrNoData);
  }
  if (ctx.Closing && ctx.Draining) draining_ = true;
  for (;;) {
    if (closed_) return core::Fail(pipeline::ErrNoData);
    // A rescan may have moved the order under the current reader.
    if (currentInput_ && (currentIndex_ < 0 || currentIndex_ >= static_cast<int>(filesOrdered_.size()) ||
                          filesOrdered_[static_cast<size_t>(currentIndex_)]->input != currentInput_)) {
      currentInput_.reset();
    }
    if (!currentInput_) {
      sync(ctx);
      if (auto r = setupWaiting(lock, ctx); !r) {
        // atOwnEnd changes state when it answers true, so the retry chooses from a different set
        // of files and not from the one that just had nothing.
        if (core::Is(r.error(), pipeline::ErrNoData) && atOwnEnd()) continue;
        return core::Fail(drainError(ctx, r.error()));
      }
    }
    if (closed_) return core::Fail(pipeline::ErrNoData);
    if (!currentInput_) {
      if (atOwnEnd()) continue;
      return core::Fail(drainError(ctx, pipeline::ErrNoData));
    }

    // The context is copied only when a drain makes the reader read on, so
    // the line-by-line path copies nothing.
    const bool plainLive = isPlainLive(currentIndex_);
    const bool readOn = ctx.Draining && !plainLive;
    std::optional<pipeline::Context> readOnCtx;
    if (readOn) {
      readOnCtx = ctx;
      readOnCtx->ReadOn = true;
    }
    auto res = currentInput_->Next(readOn ? *readOnCtx : ctx);
    if (res || !noDataOrExhausted(res.error())) return res;
    const bool wasExhausted = core::Is(res.error(), pipeline::ErrExhausted);

    if (ctx.Closing && !ctx.Draining) {
      log().Debug().Printf("not draining, closing all {} ({})", cfg_.Path, initializedOutputName_);
      closeAll(false);
      return res;
    }

    auto& w = filesOrdered_[static_cast<size_t>(currentIndex_)];
    // Index 0 is the live file and higher indexes are older generations. A copy is finished here
    // at whatever index it has, because it cannot grow as a live file does.
    if (currentIndex_ > 0 || w->copy) {
      log().Debug().Printf("({}) generation {} read to its end: {} - {}", initializedOutputName_, currentIndex_, w->path,
                           w->id);
      // The snapshot goes through the open descriptor, so it has to precede closeFile. If it
      // fails, the file stays open and current, and a later call tries again.
      if (!w->copy && w->file && !snapshotEnd(*w, wasExhausted)) {
        return core::Fail(drainError(ctx, pipeline::ErrNoData));
      }
      auto r = w->input;
      currentInput_.reset();
      if (w->file) {
        // Only the generation next to the live file is watched for late writes. The live read
        // position is kept beside it, or -1 if the live file has no reader yet, so tailGrew can
        // tell when reading has moved on.
        if (currentIndex_ == 1 && !w->copy) {
          tailWatch_ = w;
          tailLiveThen_ = filesOrdered_[0]->input ? filesOrdered_[0]->input->ReadPos() : -1;
        }
        closeFile(*w, "file");
      }
      // setupCurrent skips processed entries, so this is what makes the setup below move on to a
      // newer file.
      w->processed = true;
      if (r) {
        r->MarkFinished();
      }
      if (w->copy) finishCopy(*w);
      if (auto s = setupWaiting(lock, ctx); !s) {
        log().Debug().Printf("failed to setup current rotated file. {}", s.error().Message());
        return core::Fail(drainError(ctx, s.error()));
      }
      continue;
    }

    // The live file.
    if (last_ && !ownEnded_) ownEnded_ = true;
    // Both calls are made before the test. Joined in one condition, a changed listing would skip
    // the adoption.
    const bool changed = sync(ctx);
    const bool adopted = adoptOrphans();
    if (changed || adopted) {
      if (auto s = setupWaiting(lock, ctx); !s) return core::Fail(drainError(ctx, s.error()));
      continue;
    }
    if (!ctx.Closing) return res;
    if (ctx.Draining && !readOn && currentInput_) {
      if (plainLive) {
        // lastPass_ allows this pass once, so a file that is still being written cannot hold the
        // drain open. If everything read is acknowledged already, no pass is made.
        if (!lastPass_ && !fullyAckedLocked()) {
          lastPass_ = true;
          currentInput_->ReadToCurrentEnd();
          continue;
        }
      } else {
        continue;
      }
    }
    // This return comes before closeAll because another listing needs the input open. Once closed_
    // is set, Next answers ErrNoData.
    if (listsAgainAtTheEnd(ctx)) return core::Fail(drainError(ctx, pipeline::ErrExhausted));
    // A loss record on its way to the store: the drain waits for it (within
    // its own bound) with the files still open, and ends at a later call.
    if (ctx.Draining && recordsOwed() == pending::owed::kWriting) return core::Fail(pipeline::ErrWaiting);
    closeAll(false);
    core::Error err = drainError(ctx, pipeline::ErrExhausted);
    // Only a drain that ends with plain ErrExhausted may mark the live reader finished. A failure
    // or a wait leaves it unmarked.
    if (err.SameAs(pipeline::ErrExhausted)) finishLive();
    return core::Fail(err);
  }
}

// Chooses the file to read, going from older to newer so that lines keep their order. With three
// entries, index 2 processed and index 1 unread, the walk from 2 passes over 2 and settles on 1;
// index 0 comes last.
core::Result<void> Input::setupCurrent(const pipeline::Context& ctx) {
  // The order in hand is reused only at the oldest entry with no flag raised. With three files,
  // index 1 lists again because 1 < 2.
  if (currentIndex_ < static_cast<int>(filesOrdered_.size()) - 1 || pendingRelist_ || pendingTail_ || dirChanged_ ||
      incomplete_) {
    sync(ctx);
  }
  if (filesOrdered_.empty()) {
    currentIndex_ = -1;
    currentInput_.reset();
    return core::Fail(pipeline::ErrNoData);
  }
  const int n = static_cast<int>(filesOrdered_.size());
  if (currentIndex_ < 0 || currentIndex_ >= n) currentIndex_ = n - 1;
  // A copy that is already open goes first wherever it stands, so it is not left half read. With a
  // reader it resumes at once; without one the walk below starts at it.
  for (int i = 0; i < n; i++) {
    const auto& w = filesOrdered_[static_cast<size_t>(i)];
    if (w->copy && w->file && !w->processed) {
      if (w->input) {
        currentInput_ = w->input;
        currentIndex_ = i;
        return core::Ok();
      }
      currentIndex_ = i;
      break;
    }
  }
  for (int i = currentIndex_; i >= 0; i--) {
    auto& w = *filesOrdered_[static_cast<size_t>(i)];
    if (w.processed) {
      log().Debug().Printf("file index={} already processed", i);
      continue;
    }
    if (w.copy && !w.input) {
      if (auto r = startCopy(ctx, w); !r) {
        // errCopyDone means this copy has nothing to deliver, so the walk goes on. Any other error
        // stops it with the index left here, so newer data does not overtake the copy.
        if (core::Is(r.error(), errCopyDone)) continue;
        currentInput_.reset();
        currentIndex_ = i;
        return r;
      }
    }
    if (!w.copy && !w.input && !w.file) {
      log().Debug().Printf("file index={} has no descriptor to read", i);
      continue;
    }
    log().Debug().Printf("({}) setting file {} {} - {}", initializedOutputName_, i, w.path, w.id);
    if (!w.input) {
      if (auto r = newReader(ctx, w); !r) {
        currentInput_.reset();
        currentIndex_ = i;
        return r;
      }
    }
    currentInput_ = w.input;
    currentIndex_ = i;
    return core::Ok();
  }
  return core::Fail(pipeline::ErrNoData);
}

// Runs setupCurrent until it gives a result other than a copyWait. mu_ is released during the wait
// so that other calls can proceed, and rescanStop_ lets a close end it. Callers must not rely on
// state read before the call, since the file order may have changed meanwhile.
core::Result<void> Input::setupWaiting(std::unique_lock<std::mutex>& lock, const pipeline::Context& ctx) {
  for (;;) {
    auto r = setupCurrent(ctx);
    if (r) return r;
    const auto* wait = core::As<copyWait>(r.error());
    if (wait == nullptr) return r;
    const copyWait w = *wait;
    lock.unlock();
    auto waited = w.wait(ctx, rescanStop_);
    lock.lock();
    if (!waited) return waited;
    // Close may have run while the lock was free.
    if (closed_) return core::Fail(pipeline::ErrNoData);
  }
}

// Gives w a reader only after every step has succeeded. A failed Initialize or StartOver leaves
// w.input as it was, and startOver stays set, so the next attempt repeats the request.
core::Result<void> Input::newReader(const pipeline::Context& ctx, fileWrapper& w,
                                    std::optional<db::FileAckPoint> startAt) {
  reader::Config rc = cfg_.Reader;
  rc.StartAt = std::move(startAt);
  if (w.copy) {
    rc.NoRowState = true;
  } else {
    // Stale rows under this id are decided before the reader is created, because the reader works
    // with the same ack database.
    if (w.file && stale_.contains(w.id)) {
      if (auto c = contentOf(*w.file)) decideUnder(w.id, c->sum, c->size, false, false);
    }
    keepEvidence(w);
  }
  // Each reader gets its own copy of the fields, so a change made through one does not reach
  // another. cfg_.Fields must not be null.
  auto fields = std::make_shared<pipeline::EventFields>(*cfg_.Fields);
  auto r = reader::New(w.file, cfg_.AckDB, std::move(fields), cfg_.Annotations, rc);
  if (auto conf = r->Initialize(ctx); !conf) return core::Fail(conf.error());
  if (w.startOver) {
    if (auto ok = r->StartOver(); !ok) return ok;
    w.startOver = false;
  }
  w.input = std::move(r);
  return core::Ok();
}

pending::owed Input::recordsOwed() {
  if (dirChanged_ || cfg_.CompressedPattern.IsNull()) return pending::owed::kNone;
  return pendingRecords().owedIn(file::detail::DirOf(cfg_.Path), initializedOutputName_);
}

// Turns the reason for stopping into the drain's answer. Outside a drain the error passes through,
// apart from errCopyAfterInFlight. Within one, ErrReadFailed reports data left unread, ErrWaiting
// asks for another call, and the original error comes back only when nothing is outstanding. The
// checks are ordered: definite failures come before the waits.
core::Error Input::drainError(const pipeline::Context& ctx, const core::Error& err) {
  if (core::Is(err, errCopyAfterInFlight)) return ctx.Closing ? pipeline::ErrWaiting : pipeline::ErrNoData;
  if (!(ctx.Closing && ctx.Draining) || core::Is(err, pipeline::ErrWaiting)) return err;
  if (!noDataOrExhausted(err)) return readFailedBy(err);
  if (discoveryErr_) return readFailedBy(*discoveryErr_);
  if (pendingRelist_) {
    return readFailed(fmt::format("{} generations are open already (maxFiles), and one on disk is not read yet",
                                  cfg_.MaxFiles));
  }
  if (pendingTail_) return readFailed("a generation grew after it was read to its end, and the rest of it is not read yet");
  if (!dirChanged_) {
    for (const auto& w : filesOrdered_) {
      if (w->copy && !w->processed) return readFailed(fmt::format("the compressed generation {} is not read yet", w->path));
    }
    switch (recordsOwed()) {
      case pending::owed::kNone:
        break;
      case pending::owed::kWriting:
        // Handed to the saver, behind the rows before it: the drain waits
        // for it (within its own bound) rather than giving up.
        return pipeline::ErrWaiting;
      case pending::owed::kFailed:
        return readFailed(
            "a compressed generation's loss is counted, and its record in the ack database is not written yet");
    }
    return err;
  }
  // The first wait starts the clock. Until kTooRecentWait has passed, calls return here and leave
  // drainRelists_ untouched.
  if (waitsUncounted()) {
    if (tooRecentSince_ == core::WallTime{}) tooRecentSince_ = now_->Now();
    return pipeline::ErrWaiting;
  }
  if (drainRelists_ >= kDrainRelists) {
    return readFailed(fmt::format("the directory changed under the last discovery, after the drain listed it again {} "
                                  "times, and what it holds now is not read yet",
                                  kDrainRelists));
  }
  drainRelists_++;
  return pipeline::ErrWaiting;
}

// Reports whether anything changed, which callers take as a reason to choose a file again.
// ownEnded_ is set before adoptOrphans runs, and both steps run regardless of each other's result.
bool Input::atOwnEnd() {
  bool ended = false;
  if (last_ && !ownEnded_) {
    ownEnded_ = true;
    ended = true;
  }
  const bool adopted = adoptOrphans();
  return ended || adopted;
}

// Marks the live reader finished unless the input only ever followed one run at the configured
// path. The test repeats isPlainLive's conditions without needing a current reader, so a change to
// one belongs in the other.
void Input::finishLive() {
  if (filesOrdered_.empty()) return;
  auto& w = *filesOrdered_[0];
  if (!w.input || w.copy) return;
  const bool singleRun =
      !w.retained && w.path == cfg_.Path && !last_ && leftFrom_.empty() && !laterSeen_ && later_.empty();
  if (singleRun) return;
  w.input->MarkFinished();
}

// True exactly when drainError would answer an exhausted drain with ErrWaiting because of the
// changed directory. The conditions must stay in step with it, or Next closes files that a further
// listing needs.
bool Input::listsAgainAtTheEnd(const pipeline::Context& ctx) {
  return ctx.Closing && ctx.Draining && dirChanged_ && !discoveryErr_ && !pendingRelist_ && !pendingTail_ &&
         (waitsUncounted() || drainRelists_ < kDrainRelists);
}

bool Input::waitsUncounted() {
  // A zero start time means the wait has not begun and still counts as waiting. After that, 1 s
  // gives true and 2.2 s gives false.
  return dirTooRecent_ && (tooRecentSince_ == core::WallTime{} || now_->Now() - tooRecentSince_ < kTooRecentWait);
}

// Needs mu_ held. Next calls this form because IsFullyAcked would lock the same non-recursive
// mutex again. Readers in owed_ count too, so input that has left the order still holds back the
// answer.
bool Input::fullyAckedLocked() {
  for (auto it = filesOrdered_.rbegin(); it != filesOrdered_.rend(); ++it) {
    const auto& r = (*it)->input;
    if (r && r->AckedPos() < r->ReadPos()) return false;
  }
  for (const auto& r : owed_) {
    if (r->AckedPos() < r->ReadPos()) return false;
  }
  return true;
}

bool Input::IsFullyAcked() {
  std::lock_guard lock(mu_);
  return fullyAckedLocked();
}

// Saves positions from the oldest generation to the newest, then those in owed_. Settled entries
// are forgotten only after they have been saved.
void Input::PersistAckState() {
  std::lock_guard lock(mu_);
  for (auto it = filesOrdered_.rbegin(); it != filesOrdered_.rend(); ++it) {
    if ((*it)->input) (*it)->input->persistAcked();
  }
  for (const auto& r : owed_) r->persistAcked();
  persistedAtClose_ = true;
  forgetSettledOwed();
}

void Input::ReadAsLast() {
  std::lock_guard lock(mu_);
  if (cfg_.EarlierLiveFiles) last_ = true;
}

// Tells whether the last finished generation was written to after its end, at the cost of one
// stat. True asks for a listing.
bool Input::tailGrew() {
  if (!tailWatch_) return false;
  // The watch holds only while the same wrapper stands at index 1. Another rotation moves it to
  // index 2 and ends the watch.
  if (filesOrdered_.size() < 2 || filesOrdered_[1] != tailWatch_ || !tailWatch_->processed || tailWatch_->retained) {
    tailWatch_.reset();
    return false;
  }
  if (!filesOrdered_.empty() && filesOrdered_[0]->input) {
    const auto& live = filesOrdered_[0]->input;
    // The live file had no reader when the watch began, so its first known position becomes the
    // baseline. Reading beyond the baseline ends the watch.
    if (tailLiveThen_ == -1) tailLiveThen_ = live->ReadPos();
    if (live->ReadPos() > tailLiveThen_) {
      tailWatch_.reset();
      return false;
    }
  }
  struct stat st {};
  if (tailStat_) {
    auto r = tailStat_(tailWatch_->path);
    if (!r) {
      // A missing file has no growth to find here. Any other error answers true, leaving the
      // listing to decide.
      if (core::IsNotExist(r.error())) return false;
      log().Debug().Printf("{} could not be looked at for growth after its end; listing. {}", tailWatch_->path,
                           r.error().Message());
      return true;
    }
    st = *r;
  } else if (::stat(tailWatch_->path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    log().Debug().Printf("{} could not be looked at for growth after its end; listing. {}", tailWatch_->path,
                         core::ErrnoText(errno));
    return true;
  }
  return st.st_size != tailWatch_->seenSize || modTimeOf(st) != tailWatch_->seenMod;
}

// Records the size, modification time and leading bytes that later checks compare against. It
// fails only if the prefix is missing and the reader was not exhausted; an exhausted reader may
// finish without one.
bool Input::snapshotEnd(fileWrapper& w, bool wasExhausted) {
  w.seenPrefix.reset();
  struct stat st {};
  if (w.file && ::fstat(w.file->Fd(), &st) == 0) {
    w.seenSize = st.st_size;
    w.seenMod = modTimeOf(st);
    int64_t n = cfg_.Reader.ChecksumSize > 0 ? cfg_.Reader.ChecksumSize : reader::kDefaultChecksumSize;
    // A file shorter than the checksum span gives only what it has: 300 bytes under a span of 1024
    // make n 300.
    n = std::min<int64_t>(n, st.st_size);
    if (readPrefix_) {
      if (auto p = readPrefix_(*w.file, n)) w.seenPrefix = *p;
    } else {
      w.seenPrefix = prefixOf(*w.file, n);
    }
  }
  if (!w.seenPrefix && !wasExhausted) {
    log().Warn().Printf("{} was read to its end, but what it looks like there could not be taken down; it is looked "
                        "at again",
                        w.path);
    return false;
  }
  return true;
}

bool Input::exhausted(const fileWrapper& w) {
  if (isExhausted_) return isExhausted_(w);
  return w.input && w.input->IsExhausted();
}

// Doubt counts as unread: without a descriptor or a size the answer is true. Without a reader the
// position is 0, so an empty file gives false and any other gives true.
bool Input::leftToRead(const fileWrapper& w) {
  if (!w.file) return true;
  auto size = w.file->Size();
  if (!size) return true;
  return (w.input ? w.input->ReadPos() : 0) < *size;
}

void Input::stopRescan() {
  // closeAll and Close both come here, and the signal is closed only once.
  std::call_once(stopOnce_, [this] { rescanStop_.Close(); });
}

// Needs mu_ held. Unread bytes are settled first, then positions are saved, then descriptors
// closed, because letGo works on a file that is still open. Next passes false and Close passes
// true for wait, which goes on to persistAcked.
void Input::closeAll(bool wait) {
  closed_ = true;
  stopRescan();
  log().Debug().Printf("({}) closeAll called (files={})", initializedOutputName_, filesOrdered_.size());
  releaseAll();
  for (auto it = filesOrdered_.rbegin(); it != filesOrdered_.rend(); ++it) {
    auto& w = **it;
    if (w.processed && w.compressed) {
      const compressedCopy c = *w.compressed;
      w.compressed.reset();
      leaveCopyOf(w, c);
    }
    // Such a file cannot be found under its name later, so its unread bytes are handed on or
    // counted as lost now. With 500 bytes unread and no taker, 500 are counted.
    if (w.file && !w.processed && !w.copy && (w.retained || w.file->Unlinked())) {
      auto g = letGo(w);
      if (!g.handed && g.unread > 0) {
        log().Warn().Printf("{} was deleted by the runtime before it was read to the end and is let go of with the "
                            "close; {} unread bytes of it are lost{}",
                            w.path, g.unread, countLoss("retained_closed", g.unread));
      }
    }
    if (w.input) w.input->persistAcked(wait);
    if (w.file) {
      log().Debug().Printf("({}) closing {}", initializedOutputName_, w.path);
      closeFile(w, "file");
    }
  }
  handOver();
  // later_ is walked after handOver, so only what is still held then is let go of here.
  for (auto it = later_.begin(); it != later_.end();) {
    auto& w = *it->second;
    if (w.file && (w.retained || w.file->Unlinked())) {
      auto g = letGo(w);
      if (g.unread > 0) {
        log().Warn().Printf("{}, a later run's log, was deleted by the runtime before its own input read it and is let "
                            "go of with the close; {} unread bytes of it are lost{}",
                            w.path, g.unread, countLoss("retained_closed", g.unread));
      }
    }
    closeHeld(w);
    it = later_.erase(it);
  }
  for (const auto& r : owed_) r->persistAcked(wait);
  settleOwedCopies();
  log().Debug().Printf("({}) closed files", initializedOutputName_);
}

// May be called again, or after Next has closed the files; closeAll is then skipped.
core::Result<void> Input::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) closeAll(true);
    stopRescan();
  }
  // mu_ is released first. Removing a tick waits for one under way, and a tick that needs mu_
  // could never end if it were held here.
  leaveTicker();
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::file::rotated
