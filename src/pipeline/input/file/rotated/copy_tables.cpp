/*
 * Keeps per-copy state in maps shared by the whole process, each behind its own mutex that is held
 * for one table access at a time. A record or a row can be replaced between two calls, so dropIf
 * and failedIf compare path and position before they act, and a row waiting in the queue is
 * overwritten in place. Longer exclusion comes from the key's lock, which pruneGone takes for each
 * key after letting go of the table. The tables are made on first use and never destroyed.
 */
#include "pipeline/input/file/rotated/copy_tables.h"

#include <vector>

#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/watermark.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

bool inDir(std::string_view path, std::string_view dir) { return file::detail::DirOf(path) == dir; }

}  // namespace

keyUnlock keyedLocks::lock(const copyKey& key) {
  std::shared_ptr<keyedLock> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<keyedLock>();
    // Counted under mu_ before waiting: with a holder and one waiter refs is 2, so the holder's
    // release leaves the entry in place. Otherwise a third caller could get a fresh mutex for the
    // same key.
    slot->refs++;
    entry = slot;
  }
  // Outside the table's mutex: waiting for one key never blocks another.
  entry->mu.lock();
  // The captured entry keeps the mutex alive even after its slot is erased.
  return keyUnlock([this, key, entry] {
    entry->mu.unlock();
    std::lock_guard lock(mu_);
    if (--entry->refs == 0) entries_.erase(key);
  });
}

size_t keyedLocks::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<pendingRecord> pending::get(const copyKey& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void pending::put(const copyKey& key, const compressedCopy& copy, int64_t pos) {
  std::lock_guard lock(mu_);
  // The same record handed over again after its write failed stays failed
  // until a write succeeds: a store that refuses it does not make a drain
  // wait for it look after look.
  auto it = records_.find(key);
  const bool failed = it != records_.end() && it->second.failed && it->second.copy.path == copy.path && it->second.pos == pos;
  records_[key] = pendingRecord{.copy = copy, .pos = pos, .failed = failed};
}

void pending::drop(const copyKey& key) {
  std::lock_guard lock(mu_);
  records_.erase(key);
}

void pending::dropIf(const copyKey& key, const pendingRecord& rec) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it != records_.end() && it->second.copy.path == rec.copy.path && it->second.pos == rec.pos) records_.erase(it);
}

// On true, row has been moved from; on false it was copied, and the caller still has to queue a
// write.
bool queuedRows::replace(const copyKey& key, queuedRow& row) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(key);
  if (it != rows_.end()) {
    // The replaced row may have been due to settle a pending record; that duty passes to the new
    // row unless it brings its own.
    if (!row.settles) row.settles = std::move(it->second.settles);
    it->second = std::move(row);
    return true;
  }
  rows_.emplace(key, row);
  return false;
}

std::optional<queuedRow> queuedRows::take(const copyKey& key) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  queuedRow row = std::move(it->second);
  rows_.erase(it);
  return row;
}

void pending::failedIf(const copyKey& key, const pendingRecord& rec) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it != records_.end() && it->second.copy.path == rec.copy.path && it->second.pos == rec.pos) it->second.failed = true;
}

pending::owed pending::owedIn(std::string_view dir, std::string_view output) {
  std::lock_guard lock(mu_);
  owed o = owed::kNone;
  for (const auto& [key, rec] : records_) {
    if (key.output != output || !inDir(rec.copy.path, dir)) continue;
    // One failed record outranks those still being written, so the search ends here.
    if (rec.failed) return owed::kFailed;
    o = owed::kWriting;
  }
  return o;
}

void pending::pruneGone(std::string_view dir, std::string_view output,
                        const std::unordered_map<db::FileID, std::string>& listed) {
  std::vector<copyKey> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, rec] : records_) {
      if (key.output != output || !inDir(rec.copy.path, dir)) continue;
      auto it = listed.find(rec.copy.id);
      if (it != listed.end() && it->second == rec.copy.path) continue;
      keys.push_back(key);
    }
  }
  // mu_ is free by now because get and drop lock it themselves; the record is read again since it
  // may have changed before the key's lock was won.
  for (const auto& key : keys) {
    auto unlock = copyLocks().lock(key);
    auto rec = get(key);
    // A copy listed under another name is still there, though its old name
    // is gone; only one neither listed nor at its path has left.
    if (rec && !listed.contains(rec->copy.id) && file::GoneFrom(rec->copy.path, rec->copy.id)) drop(key);
  }
}

size_t pending::size() {
  std::lock_guard lock(mu_);
  return records_.size();
}

// The same content again changes nothing; after forget, the next start runs StartOverMark even for
// an equal sum.
void marks::start(const copyKey& key, uint64_t sum) {
  std::lock_guard lock(mu_);
  auto it = sums_.find(key);
  if (it != sums_.end() && it->second == sum) return;
  sums_[key] = sum;
  reader::StartOverMark(key.id, key.output);
}

void marks::forget(const copyKey& key) {
  std::lock_guard lock(mu_);
  sums_.erase(key);
}

keyedLocks& copyLocks() {
  static auto* t = new keyedLocks();
  return *t;
}

pending& pendingRecords() {
  static auto* t = new pending();
  return *t;
}

queuedRows& rowsQueued() {
  static auto* t = new queuedRows();
  return *t;
}

marks& markedCopies() {
  static auto* t = new marks();
  return *t;
}

}  // namespace quorvand::pipeline::input::file::rotated
