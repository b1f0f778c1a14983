// What a rotated input keeps open and holds: rows in the acknowledgement
// store, later runs' logs, the open-file cap and the free-space floor.
#include <sys/stat.h>

#include <algorithm>

#include "core/natural/natural.h"
#include "core/syserr.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/loss_metrics.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

// True once the acknowledged position has caught up with the read position, so no line handed out
// is still in flight. Bytes not yet read don't count: read to 500 and acknowledged to 500 is true
// even in a file of 900.
bool unreadAcked(const reader::Reader& r) { return r.AckedPos() >= r.ReadPos(); }

// Natural order with the longer name first.
bool laterName(const std::string& a, const std::string& b) { return core::natural::compareNames(a, b, true) > 0; }

}  // namespace

// Brings held_ in line with a listing. Rows are released only after a complete listing: with a
// discovery error or a directory changed meanwhile, an ID missing from listedIDs may still be
// there, and releasing it would give up the row of a live file.
void Input::hold(const std::unordered_map<db::FileID, std::string>& listedIDs) {
  if (!discoveryErr_ && !dirChanged_) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (listedIDs.contains(it->first)) {
        ++it;
        continue;
      }
      cfg_.AckDB->Release(it->first);
      it = held_.erase(it);
    }
  }
  for (const auto& [id, path] : listedIDs) holdID(id, path);
}

// Calls Hold once per ID, however often the ID is listed, so that the single Release in hold() or
// releaseAll() balances it. The path is refreshed each time because a rotation renames the file
// under the same ID.
void Input::holdID(const db::FileID& id, const std::string& path) {
  if (!held_.contains(id)) cfg_.AckDB->Hold(id);
  held_[id] = path;
  if (ownIDs_) ownIDs_->insert(id);
}

// Hands each row's last known path to Keep before the hold is released. Clearing held_ makes a
// second call do nothing.
void Input::releaseAll() {
  for (const auto& [id, path] : held_) {
    cfg_.AckDB->Keep(id, {path}, &file::GoneFrom);
    cfg_.AckDB->Release(id);
  }
  held_.clear();
}

void Input::touch(const db::FileID& id) {
  if (ownIDs_) ownIDs_->insert(id);
  if (auto r = cfg_.AckDB->Touch(id); !r) {
    log().Debug().Printf("failed to touch {} in the ack database. {}", id, r.error().Message());
  }
}

core::Result<std::shared_ptr<file::File>> Input::openLater(const std::string& path) {
  return openHeld_ ? openHeld_(path) : openInFolder(path);
}

// The file is reset even when Close fails, so openCount() stops counting it. The entry itself
// stays in later_; callers that are done with it erase it after this.
void Input::closeHeld(fileWrapper& w) {
  if (!w.file) return;
  if (auto r = w.file->Close(); !r) log().Warn().Printf("failed to close {}. {}", w.path, r.error().Message());
  w.file.reset();
}

// Works in two passes over later runs' logs: first it updates the entries already held (dropped
// when claimed, renamed, or marked retained when gone), then it opens newly listed ones while
// slots remain.
void Input::holdLater(const std::unordered_map<db::FileID, std::string>& laterListed,
                      const std::unordered_set<db::FileID>& claimed) {
  const bool settled = !discoveryErr_ && !dirChanged_;
  laterRetry_ = false;
  for (auto it = later_.begin(); it != later_.end();) {
    auto& w = *it->second;
    // Retained is final here: such an entry is neither closed for a claim nor renamed by a later
    // listing.
    if (w.retained) {
      ++it;
      continue;
    }
    if (claimed.contains(it->first)) {
      closeHeld(w);
      it = later_.erase(it);
      continue;
    }
    if (auto l = laterListed.find(it->first); l != laterListed.end()) {
      // Absence from the listing proves a file gone only when the listing is complete; otherwise
      // the open descriptor must itself report the file unlinked.
      w.path = l->second;
    } else if (settled || (w.file && w.file->Unlinked())) {
      w.retained = true;
      counters().retained->Increment();
      log().Info().Printf("{}, a later run's log, is gone from the directory before its own input read it; its "
                          "descriptor is kept, for that run's reader, or to be read under {} when that is drained",
                          w.path, cfg_.Path);
    }
    ++it;
  }
  if (last_ && ownEnded_) {
    adoptOrphans();
    return;
  }
  std::vector<std::pair<db::FileID, std::string>> sorted(laterListed.begin(), laterListed.end());
  // Earliest name first, so when the cap stops the loop it is the latest names that stay unopened,
  // and laterRetry_ records that some are left.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return laterName(b.second, a.second); });
  for (const auto& [id, path] : sorted) {
    if (later_.contains(id) || claimed.contains(id) || left(path)) continue;
    if (openCount() >= cfg_.MaxFiles) {
      laterRetry_ = true;
      return;
    }
    auto f = openLater(path);
    if (!f) {
      // A file that vanished or was refused is passed over. Another failure is recorded in
      // discoveryErr_, and while that is set hold() releases nothing.
      if (!core::IsNotExist(f.error()) && !core::Is(f.error(), errRefused)) {
        log().Debug().Printf("({}) {}, a later run's log, could not be opened to be held. {}", initializedOutputName_,
                             path, f.error().Message());
        discoveryErr_ = core::Error::WrapPrefix(path + ": ", f.error());
      }
      continue;
    }
    if ((*f)->ID != id) {
      (void)(*f)->Close();  // the name changed hands
      continue;
    }
    auto w = std::make_shared<fileWrapper>();
    w->id = id;
    w->path = path;
    w->file = *f;
    later_[id] = w;
  }
}

// Moves retained later logs into the reading order, once this input is draining or is the last one
// and its own run has ended. They are appended latest name first, and currentIndex_ is reset
// because the order has changed. Returns false when nothing moved.
bool Input::adoptOrphans() {
  if (!(draining_ || (last_ && ownEnded_))) return false;
  std::vector<wrapper> orphans;
  for (auto it = later_.begin(); it != later_.end();) {
    if (it->second->retained && !left(it->second->path)) {
      orphans.push_back(it->second);
      it = later_.erase(it);
    } else {
      ++it;
    }
  }
  if (orphans.empty()) return false;
  std::sort(orphans.begin(), orphans.end(), [](const wrapper& a, const wrapper& b) { return laterName(a->path, b->path); });
  for (const auto& w : orphans) {
    filesOrdered_.push_back(w);
    filesMap_[w->id] = w;
  }
  currentIndex_ = -1;
  return true;
}

// Unlinked files are left out even if not yet marked retained: their content lives only as long as
// a descriptor does, so they are no candidates for a lossless close.
Input::wrapper Input::newestHeldOnDisk() {
  wrapper best;
  for (const auto& [id, w] : later_) {
    if (w->retained || !w->file || w->file->Unlinked() || left(w->path)) continue;
    if (!best || laterName(w->path, best->path)) best = w;
  }
  return best;
}

// Frees a slot without losing data, since the file still has its name and can be opened again;
// laterRetry_ notes that this is due.
bool Input::releaseHeldOnDisk() {
  auto w = newestHeldOnDisk();
  if (!w) return false;
  closeHeld(*w);
  later_.erase(w->id);
  laterRetry_ = true;
  return true;
}

// With anyOrphan false, paths for which left() is true are skipped. enforceCap() needs that, as
// openCount() doesn't count them and closing one would bring it no nearer the cap.
// shedUnderPressure() passes true, because such a file takes up disk space all the same.
Input::wrapper Input::oldestOrphan(bool anyOrphan) {
  wrapper best;
  for (const auto& [id, w] : later_) {
    if (!w->retained || !w->file) continue;
    if (!anyOrphan && left(w->path)) continue;
    if (!best || laterName(best->path, w->path)) best = w;
  }
  return best;
}

// Counts what the cap applies to, not every descriptor: inflated copies and later logs for which
// left() is true are excluded.
int Input::openCount() {
  int n = 0;
  for (const auto& w : filesOrdered_) {
    if (w->file && !w->copy) n++;
  }
  for (const auto& [id, w] : later_) {
    if (w->file && !left(w->path)) n++;
  }
  return n;
}

// Closes at most one file per call, the first in previous that can be had back: still listed,
// unclaimed, without a reader and not yet processed. The live path is never chosen. pendingRelist_
// records that the closed one has to be found again.
bool Input::surrenderSlot(const std::vector<wrapper>& previous, const std::unordered_set<db::FileID>& claimed,
                          const std::unordered_map<db::FileID, std::string>& listedIDs) {
  for (const auto& w : previous) {
    if (w->path == cfg_.Path || w->copy || w->retained || w->processed || w->input || !w->file ||
        claimed.contains(w->id) || !listedIDs.contains(w->id)) {
      continue;
    }
    log().Debug().Printf("{} gives its slot up to an older generation found after it; it is listed again by the next "
                         "discovery",
                         w->path);
    closeFile(*w, "file");
    filesMap_.erase(w->id);
    pendingRelist_ = true;
    return true;
  }
  return false;
}

// Closes one file per round and counts again, cheapest loss first: later logs still on disk, then
// own generations without a reader, then retained generations, then retained later logs. With a
// cap of 3 and 5 open, one file from each of the first two groups brings it to 3 and nothing is
// lost. If no candidate is left it returns, even above the cap.
void Input::enforceCap() {
  while (openCount() > cfg_.MaxFiles) {
    if (releaseHeldOnDisk()) continue;
    bool dropped = false;
    // Starts at 1, so the first generation in the order is not given up in this step.
    for (size_t i = 1; i < filesOrdered_.size(); i++) {
      auto& w = *filesOrdered_[i];
      if (w.retained || w.processed || w.input || !w.file || w.copy) continue;
      pendingRelist_ = true;
      log().Debug().Printf("{} is not opened for reading: {} generations are open already (maxFiles); it is listed "
                           "again by the next discovery",
                           w.path, cfg_.MaxFiles);
      // A compressed copy attached to it is decided again by the next pass:
      // the record that would have carried it is gone from the order.
      if (w.compressed) {
        compressedSeen_.erase(w.compressed->id);
        compressedUnsettled_ = true;
        w.compressed.reset();
      }
      dropGeneration(i);
      dropped = true;
      break;
    }
    if (dropped) continue;
    // From here on unread bytes can be lost, since a retained file can't be reopened by name. The
    // search runs from the end of the order; testing before decrementing lets the unsigned index
    // reach 0 without wrapping.
    for (size_t i = filesOrdered_.size(); i-- > 0;) {
      auto& w = *filesOrdered_[i];
      if (!w.retained || !w.file) continue;
      auto g = letGo(w);
      if (!g.handed && g.unread > 0) {
        log().Warn().Printf("{} is gone from the directory and cannot be read on: {} generations are open already "
                            "(maxFiles); {} unread bytes of it are lost{}",
                            w.path, cfg_.MaxFiles, g.unread, countLoss("retained_evicted", g.unread));
      } else if (!g.handed) {
        // Read to its end: what it handed out is acknowledged or owed as any
        // line in flight; nothing is lost.
        log().Debug().Printf("{} is gone from the directory and let go of (maxFiles): it was read to its end", w.path);
      }
      dropGeneration(i);
      // dropGeneration() has just erased position i, so inserting there puts the replacement
      // exactly where the old generation stood.
      if (g.replacement) filesOrdered_.insert(filesOrdered_.begin() + static_cast<std::ptrdiff_t>(i), g.replacement);
      dropped = true;
      break;
    }
    if (dropped) continue;
    auto o = oldestOrphan(false);
    if (!o) return;
    auto g = letGo(*o);
    if (g.unread > 0) {
      log().Warn().Printf("{}, a later run's log, is gone from the directory and cannot be read on: {} files are open "
                          "already (maxFiles); {} unread bytes of it are lost{}",
                          o->path, cfg_.MaxFiles, g.unread, countLoss("retained_evicted", g.unread));
    } else {
      log().Debug().Printf("{}, a later run's log, is gone from the directory and let go of (maxFiles): it was read "
                           "to its end",
                           o->path);
    }
    closeHeld(*o);
    later_.erase(o->id);
  }
}

// Lets go of retained files one at a time, own generations before orphans, and measures again
// after each, so it stops as soon as the floor is met. A negative floor turns this off.
void Input::shedUnderPressure() {
  if (cfg_.MinFreeSpacePercent < 0) return;
  for (;;) {
    wrapper w;
    bool orphan = false;
    size_t index = 0;
    for (size_t i = filesOrdered_.size(); i-- > 0;) {
      if (filesOrdered_[i]->retained && filesOrdered_[i]->file) {
        w = filesOrdered_[i];
        index = i;
        break;
      }
    }
    if (!w) {
      w = oldestOrphan(true);
      orphan = true;
    }
    if (!w) return;
    // Asks about the filesystem of the very file about to go. If the answer fails, the file is
    // kept rather than dropped blindly.
    auto sp = cfg_.FreeSpace(w->file->Fd(), w->path);
    if (!sp) {
      log().Debug().Printf("({}) cannot tell the free space of the filesystem holding {}: {}", initializedOutputName_,
                           w->path, sp.error().Message());
      return;
    }
    // Cross-multiplied to avoid rounding: with a floor of 5 and a total of 1000, 50 free gives
    // 5000 >= 5000 and stops, while 49 gives 4900 and sheds. The zero test also protects the
    // division in the message below.
    if (sp->Total == 0 || sp->Free * 100 >= static_cast<uint64_t>(cfg_.MinFreeSpacePercent) * sp->Total) return;
    auto g = letGo(*w);
    if (!g.handed) {
      log().Warn().Printf("{} was deleted by the runtime before it was read to the end and is let go of: the filesystem "
                          "has {}% free, under the {}% floor (retainedLogsMinFreeSpacePercent); {} unread bytes of it "
                          "are lost{}",
                          w->path, sp->Free * 100 / sp->Total, cfg_.MinFreeSpacePercent, g.unread,
                          countLoss("retained_shed", g.unread));
    }
    if (orphan) {
      closeHeld(*w);
      later_.erase(w->id);
      continue;
    }
    // Removing an entry can shift the one being read, say from index 2 to 1, so its index is
    // looked up again by reader. If the dropped generation was the current one, dropGeneration()
    // has cleared currentInput_ and the index stays -1.
    auto current = currentInput_;
    dropGeneration(index);
    if (g.replacement) filesOrdered_.insert(filesOrdered_.begin() + static_cast<std::ptrdiff_t>(index), g.replacement);
    currentIndex_ = -1;
    if (current && currentInput_ == current) {
      for (size_t i = 0; i < filesOrdered_.size(); i++) {
        if (filesOrdered_[i]->input == current) currentIndex_ = static_cast<int>(i);
      }
    }
  }
}

// Takes a generation out of the order but not out of the accounts: a reader with unacknowledged
// lines or an unpersisted position moves to owed_, so it outlives its entry. An index past the end
// is ignored.
void Input::dropGeneration(size_t index) {
  if (index >= filesOrdered_.size()) return;
  auto w = filesOrdered_[index];
  if (w->input && currentInput_ == w->input) currentInput_.reset();
  closeFile(*w, "file");
  if (w->input && (!unreadAcked(*w->input) || !w->input->Persisted())) owed_.push_back(w->input);
  w->input.reset();
  // The map may already point to another wrapper with the same ID, which must stay.
  if (auto m = filesMap_.find(w->id); m != filesMap_.end() && m->second == w) filesMap_.erase(m);
  filesOrdered_.erase(filesOrdered_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Readers in owed_ are matched by file ID, because a generation dropped earlier may have left one
// there for the same file.
void Input::retire(const fileWrapper& w) {
  if (w.input) w.input->Retire();
  for (const auto& r : owed_) {
    if (r->File() && r->File()->ID == w.id) r->Retire();
  }
}

// A reader is forgotten only when everything it read is acknowledged and its position is persisted
// or it is orphaned. Copies are settled first, so the test sees their final state.
void Input::forgetSettledOwed() {
  settleOwedCopies();
  std::erase_if(owed_, [](const std::shared_ptr<reader::Reader>& r) {
    return unreadAcked(*r) && (r->Persisted() || r->Orphaned());
  });
}

}  // namespace quorvand::pipeline::input::file::rotated
