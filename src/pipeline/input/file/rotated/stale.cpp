// Rows an earlier process left open: a process that stopped while reading a
// generation left its row open; if the runtime deleted the generation
// meanwhile, what was written past the row is lost. The rows are taken once
// per input, settled, and each such generation counted once as vanished
// unless a compressed copy on disk holds its content.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/syserr.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/listing.h"
#include "pipeline/input/file/rotated/loss_metrics.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

// The key under which the store finds the rows of the files of one
// directory: its device, no inode, and the parent hash of a name inside it.
std::optional<db::FileID> dirOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  db::FileID id = file::ID(joinPath(dir, "x"), st);
  id.Inode = 0;
  return id;
}

}  // namespace

void Input::askStale(const std::optional<db::FileID>& key) {
  if (states_ == nullptr || staleAsked_) return;
  const std::string dir = file::detail::DirOf(cfg_.Path);
  std::optional<db::FileID> k = key ? key : dirOf(dir);
  if (!k) return;
  auto rows = states_->LeftOpen(*k, initializedOutputName_);
  if (!rows) {
    log().Debug().Printf("({}) cannot look for the rows an earlier process left open in {}. {}", initializedOutputName_,
                         dir, rows.error().Message());
    staleRetry_ = true;
    return;
  }
  staleAsked_ = true;
  staleRetry_ = false;
  for (const auto& r : *rows) stale_[r.ID] = staleRow{.row = r, .looked = false};
}

void Input::settleStale(const std::unordered_set<db::FileID>& plain,
                        const std::unordered_set<db::FileID>& compressed) {
  if (stale_.empty()) return;
  staleRetry_ = false;
  // Their readers settle the rows of what the input holds.
  std::unordered_set<db::FileID> held;
  for (const auto& w : filesOrdered_) held.insert(w->id);
  for (const auto& [id, w] : later_) held.insert(id);
  for (const auto& r : owed_) {
    if (r->File()) held.insert(r->File()->ID);
  }
  const std::string dir = file::detail::DirOf(cfg_.Path);
  std::optional<copied> cp;
  for (auto it = stale_.begin(); it != stale_.end();) {
    staleRow& s = it->second;
    bool unlessHeld = true;
    if (compressed.contains(it->first)) {
      // The inode holds a compressed file now: the row's generation is gone
      // whatever holds the identity.
      unlessHeld = false;
    } else if (s.looked || plain.contains(it->first) || held.contains(it->first)) {
      ++it;
      continue;
    }
    if (!cp) {
      auto c = copiedContent();
      if (!c) {
        log().Debug().Printf("({}) cannot tell whether the generations an earlier process left open in {} went with a "
                             "compressed copy: {}",
                             initializedOutputName_, dir, c.error().Message());
        staleRetry_ = true;
        return;
      }
      cp = std::move(*c);
    }
    auto settled = settleVanished(*cp, false, s.row, unlessHeld);
    if (!settled) {
      staleRetry_ = true;
      ++it;
      continue;
    }
    if (!*settled) {
      s.looked = true;
      ++it;
      continue;
    }
    it = stale_.erase(it);
  }
}

core::Result<bool> Input::settleVanished(copied& cp, bool countAnyway, const db::Row& row, bool unlessHeld) {
  const std::string dir = file::detail::DirOf(cfg_.Path);
  auto changed = states_->Settle(row, initializedOutputName_, unlessHeld);
  if (!changed) {
    log().Debug().Printf("({}) cannot settle the row of inode {} in {}. {}", initializedOutputName_, row.ID.Inode, dir,
                         changed.error().Message());
    // A forced caller is about to write over the row: it counts now or never.
    if (!countAnyway) return core::Fail(changed.error());
  } else if (!*changed) {
    return false;
  }
  const uint64_t sum = row.Point.CheckSum;
  if (sum != 0 && (cp.sums.contains(sum) || cp.counted.contains(sum))) {
    log().Debug().Printf("({}) the generation of inode {} in {} is gone; a compressed copy on disk holds it, or another "
                         "of its rows was counted",
                         initializedOutputName_, row.ID.Inode, dir);
    return true;
  }
  if (sum == 0 && cp.any) {
    log().Debug().Printf("({}) the generation of inode {} in {} is gone; its row carries no checksum, and a compressed "
                         "copy on disk may hold it",
                         initializedOutputName_, row.ID.Inode, dir);
    return true;
  }
  if (sum != 0) cp.counted.insert(sum);
  log().Warn().Printf("({}) a generation of {} (inode {}) was deleted by the runtime before it was read to the end, "
                      "while quorvand was not reading it (stopped, or not reading this log): it had been read to byte "
                      "{}, and whatever was written to it after that is lost; how much is not known{}",
                      initializedOutputName_, cfg_.Path, row.ID.Inode, row.Point.Pos, countLoss("vanished", 0));
  return true;
}

core::Result<Input::copied> Input::copiedContent() {
  copied c;
  if (cfg_.CompressedPattern.IsNull()) return c;
  const std::string& dir = liveDir_;
  auto entries = listFolder();
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string p = joinPath(dir, e.name);
    if (e.isDir || !cfg_.CompressedPattern.Match(p)) continue;
    auto look = lookAtCompressed(p);
    if (!look) {
      if (core::Is(look.error(), errNotGzip) || core::IsNotExist(look.error())) continue;
      return core::Fail(core::Error::WrapPrefix(p + " could not be looked at: ", look.error()));
    }
    c.any = true;
    if (look->sum != 0) c.sums.insert(look->sum);
  }
  return c;
}

std::optional<Input::content> Input::contentOf(const file::File& f) {
  auto size = f.Size();
  if (!size) return std::nullopt;
  const int64_t n = checksumSize();
  if (*size < n) return content{.sum = 0, .size = *size};
  std::optional<std::string> prefix;
  if (readPrefix_) {
    if (auto p = readPrefix_(f, n)) prefix = std::move(*p);
  } else {
    prefix = prefixOf(f, n);
  }
  if (!prefix || prefix->empty()) return std::nullopt;
  return content{.sum = reader::Checksum(*prefix), .size = *size};
}

bool Input::continues(const db::Row& row, uint64_t sum, int64_t size) {
  return row.Point.Pos <= size && (row.Point.CheckSum == 0 || row.Point.CheckSum == sum);
}

void Input::decideUnder(const db::FileID& id, uint64_t sum, int64_t size, bool forced, bool countAnyway) {
  auto it = stale_.find(id);
  if (it == stale_.end()) return;
  const db::Row row = it->second.row;
  if (!forced && continues(row, sum, size)) {
    // The file under id is the row's own content grown on: its reader
    // continues the row.
    stale_.erase(it);
    return;
  }
  copied cp;
  if (auto c = copiedContent(); c) {
    cp = std::move(*c);
  } else {
    log().Debug().Printf("({}) cannot tell whether the generation whose inode {} holds now went with a compressed "
                         "copy: {}",
                         initializedOutputName_, file::detail::DirOf(cfg_.Path), c.error().Message());
    if (!countAnyway) return;
  }
  if (settleVanished(cp, countAnyway, row, false)) stale_.erase(id);
}

void Input::settleHeld(const fileWrapper& w) {
  if (!stale_.contains(w.id) || !w.file) return;
  auto c = contentOf(*w.file);
  if (!c) return;
  if (continues(stale_.at(w.id).row, c->sum, c->size)) {
    // The let-go step counts what is lost of it.
    settleCounted(w.id);
    return;
  }
  decideUnder(w.id, c->sum, c->size, false, false);
}

std::function<void()> Input::settleOnShed(const fileWrapper& w) {
  if (!stale_.contains(w.id) || !w.file) return nullptr;
  auto c = contentOf(*w.file);
  if (!c) return nullptr;
  const db::Row row = stale_.at(w.id).row;
  if (!continues(row, c->sum, c->size)) {
    decideUnder(w.id, c->sum, c->size, false, false);
    return nullptr;
  }
  // The log's row is settled only if the log is shed: whoever reads it
  // next continues the row.
  stale_.erase(w.id);
  return [states = states_, row, out = initializedOutputName_] {
    if (auto r = states->Settle(row, out, false); !r) {
      core::log::ForName("quorvand/pipeline/input/file")
          .Debug()
          .Printf("({}) cannot settle the row of inode {}. {}", out, row.ID.Inode, r.error().Message());
    }
  };
}

void Input::settleCounted(const db::FileID& id) {
  auto it = stale_.find(id);
  if (it == stale_.end()) return;
  if (auto r = states_->Settle(it->second.row, initializedOutputName_, false); !r) {
    log().Debug().Printf("({}) cannot settle the row of inode {} in {}. {}", initializedOutputName_, id.Inode,
                         file::detail::DirOf(cfg_.Path), r.error().Message());
    return;
  }
  stale_.erase(it);
}

}  // namespace quorvand::pipeline::input::file::rotated
