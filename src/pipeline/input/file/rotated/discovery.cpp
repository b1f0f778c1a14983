// The discovery pass: brings the generations of one input in line with its
// directory, and the rescan task that runs it every 2 s.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/natural/natural.h"
#include "core/syserr.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/listing.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/order.h"
#include "pipeline/input/file/rotated/rescan_ticker.h"

namespace quorvand::pipeline::input::file::rotated {


core::log::Logger& Input::log() const { return core::log::ForName("quorvand/pipeline/input/file"); }

// A failed close is logged and not returned, and the pointer is dropped either way, so the record
// cannot close the same file twice. A record without a file is left alone.
void Input::closeFile(fileWrapper& w, std::string_view what) {
  if (!w.file) return;
  if (auto r = w.file->Close(); !r) log().Warn().Printf("failed to close {} {}. {}", what, w.path, r.error().Message());
  w.file.reset();
}

// False has two meanings: with discoveryErr_ set by this call the refresh failed, without it the
// folder is simply not open now. sync relies on the difference to go on when the folder is absent.
bool Input::openFolder() {
  auto r = folder_->refresh();
  if (!r) {
    discoveryErr_ = r.error();
    return false;
  }
  return r->now == logFolder::state::open;
}

// Opens the folder on demand. The outcome of that is not checked here: a failed refresh is noted
// in discoveryErr_, and the caller gets whatever the folder's own open returns.
core::Result<std::shared_ptr<file::File>> Input::openInFolder(const std::string& path) {
  if (!folder_->isOpen()) openFolder();
  return folder_->open(path);
}

core::Result<compressedCopy> Input::lookAtCompressed(const std::string& path) {
  if (!folder_->isOpen()) openFolder();
  auto fd = folder_->openFd(path);
  if (!fd) {
    // A refused name is reported as a missing file, so callers need one check for both.
    if (core::Is(fd.error(), errRefused)) return core::Fail(core::SysError("open", path, ENOENT));
    return core::Fail(fd.error());
  }
  // The raw descriptor belongs to this function; the guard closes it once the copy has been read,
  // whether or not that succeeded.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeAtEnd{*fd};
  return readCompressedFd(*fd, path, checksumSize());
}

core::Result<std::vector<dirEntry>> Input::listFolder() {
  if (!folder_->isOpen()) openFolder();
  return folder_->list();
}

// Returns exactly n bytes from the start of the file, or nothing. pread leaves the file offset
// alone, so a reader on the same descriptor is not moved. If n is 1024 and the first call gives
// 1000, the next asks for 24 bytes at offset 1000.
std::optional<std::string> Input::prefixOf(const file::File& f, int64_t n) {
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(f.Fd(), buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;  // a short read is an error
    got += static_cast<size_t>(r);
  }
  return buf;
}

// Tells whether a generation read to its end now holds something else. Size and time decide
// without opening the file; when both match, the first bytes are compared, which catches a rewrite
// of equal size and time. When the file cannot be opened or read the answer is false, so the
// record is kept, and discoveryErr_ makes the next pass look again.
bool Input::notAsItWas(fileWrapper& w, const listed& l) {
  if (!w.processed) return false;
  if (w.seenSize != l.size || w.seenMod != l.mod) return true;
  // Without a remembered prefix there is no proof that the file is the same, so it counts as
  // changed. A remembered but empty prefix has nothing to compare and counts as unchanged.
  if (!w.seenPrefix) return true;
  if (w.seenPrefix->empty()) return false;
  auto opened = openForPrefix_ ? openForPrefix_(l.path) : openInFolder(l.path);
  if (!opened) {
    if (!core::IsNotExist(opened.error()) && !core::Is(opened.error(), errRefused)) {
      discoveryErr_ = core::Error::WrapPrefix(l.path + ": ", opened.error());
    }
    return false;
  }
  auto f = *opened;
  struct closer {
    std::shared_ptr<file::File>& f;
    ~closer() { (void)f->Close(); }
  } closeAtEnd{f};
  // The name passed to another file between the listing's look and this open, so the listing is
  // out of date and has to be repeated.
  if (f->ID != w.id) {
    pendingRelist_ = true;
    return true;
  }
  // prefixOf's failure becomes an empty string here. The remembered prefix is not empty at this
  // point, so the size check below still reports it as an error.
  auto prefix = readPrefix_ ? readPrefix_(*f, static_cast<int64_t>(w.seenPrefix->size()))
                            : core::Result<std::string>(prefixOf(*f, static_cast<int64_t>(w.seenPrefix->size()))
                                                            .value_or(std::string()));
  if (!prefix || prefix->size() != w.seenPrefix->size()) {
    discoveryErr_ = core::Error(l.path + ": its first bytes could not be read");
    return false;
  }
  return *prefix != *w.seenPrefix;
}

// True when the file is at least as long as when it was last seen and still begins with the same
// bytes. Seen at 500 and now 800 with an equal prefix, it grew; now 300, it is refused without
// reading.
bool Input::grew(const fileWrapper& w, const fileWrapper& nw, int64_t size) {
  if (!w.seenPrefix || w.seenSize > size || !nw.file) return false;
  auto p = prefixOf(*nw.file, static_cast<int64_t>(w.seenPrefix->size()));
  return p && *p == *w.seenPrefix;
}

// Recognises a grown file that an earlier pass already put off: size and time are those noted
// then, and its reader still has unacknowledged data. The loop in sync can then keep waiting
// without opening the file again.
bool Input::tailWaiting(const fileWrapper& w, int64_t size, core::WallTime mod) const {
  return w.tailMod != core::WallTime{} && w.tailSize == size && mod == w.tailMod && w.input &&
         w.input->ReadPos() > w.input->AckedPos();
}

// Opens the path and returns the record mapped for its identity, or a fresh one that owns the new
// descriptor. A null record is not an error: the name is gone or refused. A fresh record is not in
// filesMap_ yet, so a caller that turns it down has to close its file.
core::Result<Input::wrapper> Input::getWrapper(const std::string& path, const db::FileID& listedID, bool changed) {
  if (onOpen_) onOpen_(path);
  auto opened = openInFolder(path);
  if (!opened) {
    log().Debug().Printf("failed to open file {}. {}", path, opened.error().Message());
    // A refused name (said once, as a warning) is not read: for the
    // input it is not there.
    if (core::IsNotExist(opened.error()) || core::Is(opened.error(), errRefused)) return wrapper();
    return core::Fail(opened.error());
  }
  auto f = *opened;
  touch(f->ID);
  auto it = filesMap_.find(f->ID);
  // `changed` was judged for the file the listing saw. If another identity was opened, that
  // verdict does not apply to it, so the record is reused; an empty listedID, as passed for the
  // live path, skips this check.
  if (it != filesMap_.end() && it->second->processed && changed &&
      (listedID == db::FileID{} || listedID == f->ID)) {
    log().Debug().Printf("forcing as a new file for {}", path);
    if (it->second->file) {
      if (auto r = it->second->file->Close(); !r) {
        log().Warn().Printf("failed to close old file {}, {}", it->second->path, r.error().Message());
      }
      it->second->file.reset();
    }
    // Leads into the branch for unknown files below. The old record stays in filesMap_ until sync
    // builds the new map.
    it = filesMap_.end();
  }
  if (it == filesMap_.end()) {
    auto w = std::make_shared<fileWrapper>();
    w->id = f->ID;
    w->path = path;
    w->file = f;
    return w;
  }
  auto w = it->second;
  w->path = path;
  w->retained = false;
  // The mapped record keeps the descriptor it has, since its reader may be using it, and the one
  // just opened is closed to avoid holding two for one file.
  if (w->file != f) {
    if (auto r = f->Close(); !r) log().Warn().Printf("failed to close {}, {}", path, r.error().Message());
  }
  return w;
}

// Builds the new order beside the old one and returns whether they differ. False also covers
// passes cut short by an error, which leave discoveryErr_ set. Errors met on single entries do not
// end the pass; the steps that drop records or settle rows check for them first.
bool Input::sync(const pipeline::Context& ctx) {
  (void)ctx;
  // Runs on each way out. An error makes the pass incomplete, which keeps the next one from
  // skipping the listing, and the first pass of all sets the rescan going.
  struct atEnd {
    Input* in;
    ~atEnd() {
      in->incomplete_ = in->discoveryErr_.has_value();
      in->startRescan();
    }
  } finish{this};

  // 1. Owed readers whose acknowledgements caught up write them.
  discoveryErr_.reset();
  for (const auto& r : owed_) {
    if (r->AckedPos() >= r->ReadPos() && !r->Persisted()) r->persistAcked(false);
  }
  forgetSettledOwed();

  // 2. The directory's time before the look.
  const std::string& dir = liveDir_;
  // Has to be read before the live path and the listing: a change made during them then shows
  // against the time taken again in step 13.
  const auto [dirBefore, knownBefore] = dirModTime(dir);
  const core::WallTime look = now_->Now();

  // 3. The live path, looked up in the folder (opened first when no
  // handle is held), its identity made with the parent hash known already.
  const bool openedNow = !folder_->isOpen();
  // A folder that is merely absent does not end the pass. It goes on with no live file and an
  // empty listing, so that known generations are still dealt with.
  if (openedNow && !openFolder() && discoveryErr_) return false;
  core::Result<file::FileStat> live = folder_->stat(liveName_);
  bool liveExists = false;
  // A live name the folder refuses (a link) counts as absent; false with
  // discoveryErr_ set when the look-up failed or found a folder.
  auto lookedAtLive = [&] {
    if (!live && core::Is(live.error(), errRefused)) live = core::Fail(core::SysError("stat", cfg_.Path, ENOENT));
    liveExists = live.has_value();
    if (!live && !core::IsNotExist(live.error())) {
      discoveryErr_ = live.error();
      return false;
    }
    if (live && S_ISDIR(live->Info.st_mode)) {
      discoveryErr_ = core::Error::WrapPrefix(cfg_.Path + ": ", file::ErrDirectory);
      return false;
    }
    return true;
  };
  if (!lookedAtLive()) return false;

  // 4. Nothing looks changed: skip the listing (looked at in place: the
  // copy of the order below is for the passes that list).
  const bool copyDone = std::any_of(filesOrdered_.begin(), filesOrdered_.end(),
                                    [](const wrapper& w) { return w->copy && w->processed; });
  // Each flag stands for work an earlier pass left over that an unchanged directory time would
  // hide. For example, a generation that waited for a free slot set pendingRelist_, and it would
  // wait forever if the time alone decided.
  if (liveExists && !filesOrdered_.empty() && live->ID == filesOrdered_[0]->id && !pendingRelist_ && !pendingTail_ &&
      !dirChanged_ && !incomplete_ && !compressedUnsettled_ && !staleRetry_ && !copyDone &&
      laterListed_ == (last_ && ownEnded_) && !laterRetry_ && knownBefore && dirBefore == dirSeen_ && !tailGrew()) {
    fileWrapper& first = *filesOrdered_[0];
    first.retained = false;
    // This way out bypasses step 15, so the live file's hold is renewed here.
    holdID(first.id, first.path);
    touch(first.id);
    return false;
  }

  // The previous order, which the pass compares the new one with.
  const std::vector<wrapper> previous = filesOrdered_;

  // 5. The folder looked up again (another one may stand under its name
  // now, or none), the rows an earlier process left open here, then the
  // listing.
  bool folderGone = false;
  if (!openedNow) {
    auto again = folder_->refresh();
    if (!again) {
      discoveryErr_ = again.error();
      return false;
    }
    folderGone = again->now != logFolder::state::open;
    if (again->replaced || folderGone) {
      // The live file was looked up through the folder held before. It is looked up again so that
      // it and the listing come from the same folder.
      live = folder_->stat(liveName_);
      if (!lookedAtLive()) return false;
    }
  } else {
    folderGone = !folder_->isOpen();
  }
  askStale(std::nullopt);
  auto entries = folder_->list();
  if (!entries) {
    log().Debug().Printf("failed to list {}*. {}", dir + "/", entries.error().Message());
    // A missing folder counts as an empty one, so its records leave through step 16 instead of
    // failing each pass.
    if (!core::IsNotExist(entries.error())) {
      discoveryErr_ = entries.error();
      return false;
    }
    entries = std::vector<dirEntry>{};
  }

  // 6. The live record starts the new order.
  std::vector<wrapper> order;
  wrapper liveRec;
  if (liveExists) {
    // With changed set, a live file whose record is already processed gets a fresh record under
    // the same identity. The result can be null although liveExists is true, when the name
    // vanished in between, so later steps test liveRec.
    auto got = getWrapper(cfg_.Path, db::FileID{}, true);
    if (!got) {
      discoveryErr_ = got.error();
      return false;
    }
    liveRec = *got;
    if (liveRec) {
      log().Trace().Printf("wrapper for the {} - {} - {}", liveRec->path, liveRec->id, liveRec->processed);
      order.push_back(liveRec);
    }
  } else {
    log().Debug().Printf("{} is not there", cfg_.Path);
  }

  // 7. Classify the entries.
  const std::string liveBase = baseName(cfg_.Path);
  std::vector<std::string> plain;
  std::vector<std::string> laterPlain;
  std::vector<std::string> compressedNames;
  std::vector<std::string> laterCompressedNames;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    const std::string path = joinPath(dir, e.name);
    if (path == cfg_.Path) continue;
    // The compressed pattern is asked first, so a name that matches both is taken as compressed.
    const bool compressed = !cfg_.CompressedPattern.IsNull() && cfg_.CompressedPattern.Match(path);
    if (!compressed && !cfg_.Pattern.Match(path)) {
      log().Trace().Printf("skipping {}, not matching {} with pattern {}", path, cfg_.Path, cfg_.Pattern.String());
      continue;
    }
    // A name that sorts after the live file's own belongs to a later run. Such files are kept out
    // of this input's order until it is the last one and its own run has ended.
    const bool later = cfg_.EarlierLiveFiles && core::natural::compareNames(e.name, liveBase, true) > 0;
    if (compressed) {
      (later && !(last_ && ownEnded_) ? laterCompressedNames : compressedNames).push_back(path);
      continue;
    }
    if (later) {
      laterPlain.push_back(path);
      if (!(last_ && ownEnded_)) {
        log().Trace().Printf("holding {}, a later run than {}", path, cfg_.Path);
        continue;
      }
    }
    log().Debug().Printf("pattern match {} = {}", cfg_.Pattern.String(), path);
    plain.push_back(path);
  }

  // 8.
  laterListed_ = last_ && ownEnded_;
  laterSeen_ = laterSeen_ || !laterPlain.empty();

  // 9. Newest first, one entry per identity.
  std::sort(plain.begin(), plain.end(),
            [&](const std::string& a, const std::string& b) { return compareNewestFirst(cfg_, a, b) < 0; });
  std::unordered_set<db::FileID> seen;
  if (liveRec) seen.insert(liveRec->id);
  std::vector<listed> list;
  for (const auto& p : plain) {
    auto st = folder_->stat(baseName(p));
    if (!st) {
      if (!core::IsNotExist(st.error()) && !core::Is(st.error(), errRefused)) discoveryErr_ = st.error();
      continue;
    }
    // The live identity was entered first and names come newest first, so an extra hard link to
    // the live file is skipped, and of two names for one file the newer one wins.
    if (S_ISDIR(st->Info.st_mode) || !seen.insert(st->ID).second) continue;
    list.push_back({.path = p, .id = st->ID, .size = st->Info.st_size, .mod = modTimeOf(st->Info)});
  }
  std::unordered_map<db::FileID, std::string> laterListed;
  for (const auto& p : laterPlain) {
    auto st = folder_->stat(baseName(p));
    if (!st) {
      if (!core::IsNotExist(st.error()) && !core::Is(st.error(), errRefused)) discoveryErr_ = st.error();
      continue;
    }
    if (S_ISDIR(st->Info.st_mode)) continue;
    laterListed.emplace(st->ID, p);
  }

  std::vector<listedCopy> compressedList;
  std::vector<listedCopy> laterCompressed;
  for (auto [names, into] : {std::pair{&compressedNames, &compressedList}, std::pair{&laterCompressedNames, &laterCompressed}}) {
    for (const auto& p : *names) {
      auto st = folder_->stat(baseName(p));
      if (!st) {
        if (!core::IsNotExist(st.error()) && !core::Is(st.error(), errRefused)) {
          // A look-up that failed is kept with its error and no identity, so the accounting can
          // tell an unreadable copy from one that is gone.
          into->push_back({.path = p, .id = {}, .err = st.error()});
        }
        continue;
      }
      if (S_ISDIR(st->Info.st_mode)) continue;
      into->push_back({.path = p, .id = st->ID, .err = std::nullopt});
    }
  }

  // 10. Descriptors open before the decisions.
  if (afterListing_) afterListing_();
  // Counts descriptors against MaxFiles, one per identity. Compressed copies are left out.
  int count = 0;
  {
    std::unordered_set<db::FileID> counted;
    for (const auto& w : previous) {
      if (w->file && !w->copy && counted.insert(w->id).second) count++;
    }
    if (liveRec && liveRec->file && counted.insert(liveRec->id).second) count++;
    for (const auto& [id, w] : later_) {
      if (w->file && !left(w->path) && counted.insert(id).second) count++;
    }
  }

  // 11.
  std::unordered_set<db::FileID> claimed;
  // Identities that already have a place in the new order; each may take one.
  if (liveRec) claimed.insert(liveRec->id);
  // Cleared only now, after step 4 has read them; the loop below sets them again for whatever
  // still has to wait.
  pendingRelist_ = false;
  pendingTail_ = false;
  std::unordered_map<db::FileID, std::string> listedIDs;
  for (const auto& l : list) listedIDs.emplace(l.id, l.path);

  // 12. Decide every entry, oldest first.
  std::vector<wrapper> toStartOver;
  bool saidCap = false;
  auto keep = [&](const wrapper& w, const listed& l) {
    w->path = l.path;
    w->seenSize = l.size;
    w->seenMod = l.mod;
    w->retained = false;
    order.push_back(w);
    claimed.insert(w->id);
  };
  // Going from the oldest gives it the first free slot. With MaxFiles 10 and 9 open, the oldest
  // unopened generation takes the last slot and the newer ones wait, so data is not read out of
  // turn.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    listed l = *it;
    auto mapped = filesMap_.find(l.id);
    wrapper w = mapped == filesMap_.end() ? nullptr : mapped->second;
    if (w && !notAsItWas(*w, l)) {
      if (!claimed.contains(w->id)) keep(w, l);
      continue;
    }
    // Checked before opening, so the limit is not exceeded even briefly. Each of the two ways to
    // free a slot gives back one at most.
    if (count >= cfg_.MaxFiles) {
      if (releaseHeldOnDisk()) count--;
      if (count >= cfg_.MaxFiles && surrenderSlot(previous, claimed, listedIDs)) count--;
      if (count >= cfg_.MaxFiles) {
        pendingRelist_ = true;
        if (!saidCap) {
          log().Debug().Printf("max files ({}) reached, {} and the generations newer than it wait", cfg_.MaxFiles,
                               l.path);
          saidCap = true;
        }
        continue;
      }
    }
    if (w && tailWaiting(*w, l.size, l.mod)) {
      if (!claimed.contains(w->id)) {
        w->path = l.path;
        w->retained = false;
        order.push_back(w);
        claimed.insert(w->id);
      }
      pendingTail_ = true;
      continue;
    }
    // A mapped record that gets this far was found to differ from what was read, so having one
    // means changed.
    bool changed = w != nullptr;
    auto got = getWrapper(l.path, l.id, changed);
    if (!got) {
      discoveryErr_ = got.error();
      continue;
    }
    wrapper nw = *got;
    if (!nw) continue;
    // A record that the map still holds keeps its file, since closing it here would take the
    // descriptor away from its reader.
    auto closeUnlessMapped = [&](bool duplicate) {
      auto m = filesMap_.find(nw->id);
      if (m != filesMap_.end() && m->second == nw) return;
      if (nw->file) {
        if (auto r = nw->file->Close(); !r) {
          if (duplicate) {
            log().Warn().Printf("failed to close a duplicate of {}. {}", l.path, r.error().Message());
          } else {
            log().Warn().Printf("failed to close {}, opened under a name that changed hands. {}", l.path,
                                r.error().Message());
          }
        }
        nw->file.reset();
      }
    };
    // The name changed hands after the listing's look. A file known elsewhere is left to the next
    // listing, while an unknown one is taken as it is, with size and time read from the descriptor
    // because the name may move again.
    if (nw->id != l.id) {
      pendingRelist_ = true;
      if (filesMap_.contains(nw->id) || claimed.contains(nw->id)) {
        closeUnlessMapped(false);
        continue;
      }
      struct stat st {};
      if (::fstat(nw->file->Fd(), &st) != 0) {
        discoveryErr_ = core::Error::WrapPrefix(l.path + ": ", core::SysError("stat", l.path, errno));
        closeUnlessMapped(false);
        continue;
      }
      l = listed{.path = l.path, .id = nw->id, .size = st.st_size, .mod = modTimeOf(st)};
      changed = false;
    }
    if (changed && grew(*w, *nw, l.size)) {
      // Read on from its row once everything read of it is acknowledged
      // and the row written (the disk may hang: the rest waits for it
      // rather than being read again from the start).
      if (w->input && (w->input->ReadPos() > w->input->AckedPos() || !w->input->Persisted())) {
        // The old record goes on waiting under its own reader, so the fresh descriptor is not
        // needed.
        if (nw != w && nw->file) {
          if (auto r = nw->file->Close(); !r) log().Warn().Printf("failed to close {}. {}", l.path, r.error().Message());
          nw->file.reset();
        }
        if (!claimed.contains(w->id)) {
          w->path = l.path;
          w->retained = false;
          order.push_back(w);
          claimed.insert(w->id);
        }
        // Noted for tailWaiting, which recognises the file on the next pass as long as it has not
        // grown further.
        w->tailSize = l.size;
        w->tailMod = l.mod;
        pendingTail_ = true;
        continue;
      }
      log().Info().Printf("{} grew after it was read to its end; reading on from where it was read to", l.path);
      changed = false;
    }
    if (claimed.contains(nw->id)) {
      closeUnlessMapped(true);
      continue;
    }
    nw->seenSize = l.size;
    nw->seenMod = l.mod;
    // Makes step 20 give the record a new reader from the start. A file that merely grew had
    // changed cleared above and is not started over.
    nw->startOver = changed;
    if (changed) {
      if (w) retire(*w);
      toStartOver.push_back(nw);
    }
    // A mapped record that came back was counted in step 10 or holds no new descriptor; just a
    // fresh one takes another slot.
    if (nw != w) count++;
    order.push_back(nw);
    claimed.insert(nw->id);
  }
  // The loop appended oldest first. With a live record L, the order L, c, b, a becomes L, a, b, c,
  // and L stays in front.
  std::reverse(order.begin() + (liveRec ? 1 : 0), order.end());

  // 13. Did the directory stand still?
  {
    const auto [dirAfter, knownAfter] = dirModTime(dir);
    // Unsettled means the listing may have missed a change. dirChanged_ then forces another
    // listing and keeps the steps below from treating a missing name as a deleted file.
    const auto b = settledBracket(dirBefore, dirAfter, knownBefore, knownAfter, look);
    dirChanged_ = !b.settled;
    dirTooRecent_ = b.tooRecent;
    if (!b.tooRecent) {
      tooRecentSince_ = core::WallTime{};
      if (dirChanged_) {
        log().Debug().Printf("{} changed under the discovery, or could not be looked at; listing it again on the next",
                             dir);
      }
    } else {
      log().Debug().Printf(
          "{} was changed within a tick of the filesystem clock of the discovery's look, too recently to tell "
          "whether it changed since; listing it again on the next",
          dir);
    }
    dirSeen_ = dirAfter;
  }

  // 14. The baseline of compressed generations, on the first listing that
  // shows one.
  const bool knowsCompressed = !cfg_.CompressedPattern.IsNull();
  // One identity is enough for the question, so the loop stops after the first entry that could be
  // looked up; an entry with an error has no identity to ask about.
  if (knowsCompressed && !baselineDone_) {
    for (const auto& l : compressedList) {
      if (l.err) continue;
      (void)askBaseline(l.id, listedIDs);
      break;
    }
  }

  // 15. Hold every identity of this listing.
  {
    std::unordered_map<db::FileID, std::string> holding = listedIDs;
    if (liveRec) holding.emplace(liveRec->id, liveRec->path);
    for (const auto* list : {&compressedList, &laterCompressed}) {
      for (const auto& l : *list) {
        if (!l.err) holding.emplace(l.id, l.path);
      }
    }
    hold(holding);
  }

  // 16. Records that left the listing.
  std::vector<wrapper> dropped;
  for (const auto& w : previous) {
    // Copies are skipped here because step 19 carries them over.
    if (std::find(order.begin(), order.end(), w) != order.end() || w->copy) continue;
    // An unlinked or moved file can still be read through its open descriptor, so an unread record
    // stays in the order until it is exhausted.
    if (!w->processed && w->file && !exhausted(*w) && !claimed.contains(w->id)) {
      claimed.insert(w->id);
      // Counted and logged once, when there is something left to read. A record retained at its
      // end is looked at again on each pass, because a writer may still append to the file.
      if (!w->retained || w->retainedAtEnd) {
        w->retained = true;
        w->retainedAtEnd = !leftToRead(*w);
        if (!w->retainedAtEnd) {
          counters().retained->Increment();
          log().Info().Printf("{} is gone from the directory before it was read to the end; reading on from its "
                              "descriptor",
                              w->path);
        }
      }
      order.push_back(w);
      continue;
    }
    // After an error or a directory that moved under the look, a missing name proves nothing.
    // Dropping the record would lose the knowledge that the file was read, and it would be read
    // again.
    if (w->processed && !claimed.contains(w->id) && (discoveryErr_ || dirChanged_)) {
      claimed.insert(w->id);
      order.push_back(w);
      continue;
    }
    // The file can be closed, but the reader still has acknowledgements to come or a row to write.
    // It moves to owed_, where step 1 of later passes finishes it.
    if (w->input && (w->input->ReadPos() > w->input->AckedPos() || !w->input->Persisted())) {
      closeFile(*w, "file");
      if (currentInput_ == w->input) currentInput_.reset();
      owed_.push_back(w->input);
    }
    dropped.push_back(w);
    if (w->compressed) {
      const compressedCopy c = *w->compressed;
      w->compressed.reset();
      leaveCopyOf(*w, c);
    }
  }

  // 17. Later runs' logs; an adopted orphan joins the new order.
  filesOrdered_ = std::move(order);
  holdLater(laterListed, claimed);

  // 18. Rows left open, against the identities this listing saw.
  if (!discoveryErr_ && !dirChanged_ && staleAsked_ && !stale_.empty()) {
    std::unordered_set<db::FileID> plainIDs;
    if (liveRec) plainIDs.insert(liveRec->id);
    for (const auto& l : list) plainIDs.insert(l.id);
    for (const auto& [id, p] : laterListed) plainIDs.insert(id);
    std::unordered_set<db::FileID> compressedIDs;
    for (const auto* cl : {&compressedList, &laterCompressed}) {
      for (const auto& l : *cl) {
        if (!l.err) compressedIDs.insert(l.id);
      }
    }
    settleStale(plainIDs, compressedIDs);
  }

  // 19. Compressed generations: the copies carried over, then this pass's
  // decisions, all in name order.
  if (knowsCompressed) {
    std::vector<wrapper> carried;
    carryCopies(previous, carried);
    filesOrdered_.insert(filesOrdered_.end(), carried.begin(), carried.end());
    std::unordered_set<std::string> plainPaths;
    for (const auto& l : list) plainPaths.insert(l.path);
    accountCompressed(compressedList, laterCompressed, listedIDs, plainPaths, dropped);
    filesOrdered_.insert(filesOrdered_.end(), newCopies_.begin(), newCopies_.end());
    newCopies_.clear();
    const auto from = filesOrdered_.begin() + (liveRec ? 1 : 0);
    placeFormerLive(cfg_, std::vector<wrapper>(from, filesOrdered_.end()), previous);
    // The live record stays out of the sort and in front. The sort is stable, so records that
    // compare equal keep their relative places.
    std::stable_sort(from, filesOrdered_.end(),
                     [&](const wrapper& a, const wrapper& b) { return compareOrderNewestFirst(cfg_, *a, *b) < 0; });
  }

  // 20. Readers of identities that hold another file now start over.
  if (beforeReaders_) beforeReaders_();
  if (initCtx_) {
    for (const auto& w : toStartOver) {
      // Tested again because the steps in between may have closed the file.
      if (!w->startOver || !w->file) continue;
      if (auto r = newReader(*initCtx_, *w); !r) {
        log().Warn().Printf("{} holds another file under a generation's identity and could not be started over yet. {}",
                            w->path, r.error().Message());
        // Marks the pass incomplete, so the next one lists again instead of taking the short way
        // out.
        discoveryErr_ = r.error();
      }
    }
  }

  // 21.
  enforceCap();

  // Generations listed and still unread, and those of them that left.
  {
    std::unordered_set<db::FileID> present;
    if (liveRec) present.insert(liveRec->id);
    for (const auto& l : list) present.insert(l.id);
    for (const auto& [id, p] : laterListed) present.insert(id);
    std::unordered_set<std::string> compressedPaths;
    for (const auto* cl : {&compressedList, &laterCompressed}) {
      for (const auto& l : *cl) {
        present.insert(l.id);
        compressedPaths.insert(l.path);
      }
    }
    noteUnread(list, present, compressedPaths, !discoveryErr_ && !dirChanged_, folderGone);
  }

  // 22. The new map; files no longer mapped are closed.
  const bool changed = filesOrdered_ != previous;
  std::unordered_map<db::FileID, wrapper> map;
  for (const auto& w : filesOrdered_) {
    // Copies stay out of the map, so a look-up by identity does not return a copy's record.
    if (!w->copy) map[w->id] = w;
  }
  for (const auto& [id, w] : filesMap_) {
    auto m = map.find(id);
    // A file survives only if the very same record is mapped again; one replaced under its
    // identity is closed here. The current reader is let go first, so that it is not used on a
    // closed file.
    if ((m != map.end() && m->second == w) || !w->file) continue;
    if (w->input && currentInput_ == w->input) currentInput_.reset();
    log().Debug().Printf("closing an old file {} - {}", id, w->path);
    closeFile(*w, "file");
  }
  filesMap_ = std::move(map);

  // 23.
  if (changed) currentIndex_ = -1;
  return changed;
}

void Input::startRescan() {
  std::call_once(rescanOnce_, [this] {
    rescanRunning_ = true;
    pipeline::Context ctx = initCtx_ ? *initCtx_ : pipeline::Context(core::Background(), initializedOutputName_);
    // The ticker's passes outlive the call that started them, so their context begins with the
    // shutdown flags cleared.
    ctx.Closing = ctx.Draining = ctx.Stopping = ctx.ReadOn = false;
    rescanCtx_ = std::move(ctx);
    // Taken after the context was moved into its member, so the pointer comes from the context
    // that is kept. leaveTicker needs the same clock to remove the entry.
    rescanClock_ = &rescanCtx_->GetClock();
    rescanToken_ = rescanTicker::add(*rescanClock_, rescanEvery_, [this] { rescanTick(); });
  });
}

void Input::rescanTick() {
  // An input busy with a pass or a read of its own needs no rescan now, and
  // waiting for it would hold up the other inputs on the ticker.
  std::unique_lock lock(mu_, std::try_to_lock);
  // These are checked under the lock, because closing may have begun after the ticker chose this
  // input. A skipped tick loses nothing, as the next one tries again.
  if (!lock.owns_lock() || closed_ || rescanStop_.Closed() || rescanCtx_->Done()) return;
  if (auto r = rescan(*rescanCtx_); !r) {
    log().Debug().Printf("({}) rescan of {}: {}", initializedOutputName_, cfg_.Path, r.error().Message());
  }
}

// Swapping the token for 0 makes a second call do nothing. The removal runs after mu_ is released,
// so the ticker is not entered with the input's lock held.
void Input::leaveTicker() {
  uint64_t token = 0;
  core::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    std::swap(token, rescanToken_);
    clock = rescanClock_;
  }
  if (token != 0) rescanTicker::remove(*clock, token);
}

// Needs mu_ held, as rescanTick does. Memory pressure is dealt with first, then the directory, and
// a reader is set up if the order changed or none is current.
core::Result<void> Input::rescan(const pipeline::Context& ctx) {
  shedUnderPressure();
  const bool changed = sync(ctx);
  if (!changed && currentInput_) return core::Ok();
  auto r = setupCurrent(ctx);
  // These three mean there is nothing to read yet or a copy has to wait. That is normal for a
  // rescan, so they count as success; other errors go back to the caller.
  if (!r && (core::Is(r.error(), pipeline::ErrNoData) || core::Is(r.error(), errCopyWait) ||
             core::Is(r.error(), errCopyAfterInFlight))) {
    return core::Ok();
  }
  return r;
}

}  // namespace quorvand::pipeline::input::file::rotated
