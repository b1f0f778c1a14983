/*
 * Keeps, per file and output, how far acknowledgements have come, and lets a reader find out that
 * it was superseded. The store hands out shared watermarks by pair and caps their number by
 * evicting; a holder whose entry was evicted puts it back through restore. Positions rise within
 * one generation, and a new generation sets the position back to 0, after which raises made for
 * the former one have no effect.
 */
#include "pipeline/input/file/reader/watermark.h"

namespace quorvand::pipeline::input::file::reader {

void watermark::raise(int64_t p, uint64_t gen, const sharedRecord& r) noexcept {
  // Every raise and every change of the generation happens under mu, so a
  // plain check-and-store is the compare-and-swap loop without its cost.
  if (generation.load(std::memory_order_acquire) != gen) return;
  if (pos.load(std::memory_order_relaxed) < p) {
    pos.store(p, std::memory_order_release);
    // rec has to describe the lines that end at pos, so a record ending elsewhere is dropped:
    // raised to 500 with a record that ends at 480, rec becomes empty.
    rec = r.end() == p ? r : sharedRecord{};
  }
}

void watermark::newGenerationFrom(uint64_t seen) noexcept {
  if (generation.load(std::memory_order_acquire) != seen) return;
  // Position first, generation last: whoever loads the new number with acquire no longer sees the
  // old generation's position.
  pos.store(0, std::memory_order_release);
  rec.clear();
  generation.store(seen + 1, std::memory_order_release);
}

void ackWatermarkStore::evictOneLocked() {
  auto it = entries_.begin();
  if (it == entries_.end()) return;
  // Holders keep the object alive through their shared_ptr; this flag tells them that the store
  // has let go of it.
  it->second->evicted.store(true, std::memory_order_release);
  entries_.erase(it);
}

std::shared_ptr<watermark> ackWatermarkStore::Lookup(const db::FileID& id, std::string_view output) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(watermarkKeyView{id, output}); it != entries_.end()) return it->second;
  if (entries_.size() >= kMaxWatermarks) evictOneLocked();
  auto w = std::allocate_shared<watermark>(core::KeptAllocator<watermark>());
  entries_.emplace(watermarkKey{id, core::KeptString(output)}, w);
  return w;
}

bool ackWatermarkStore::restore(const db::FileID& id, std::string_view output, const std::shared_ptr<watermark>& w) {
  std::lock_guard lock(mu_);
  // False when the pair has another watermark by now, which is not replaced by `w`.
  if (auto it = entries_.find(watermarkKeyView{id, output}); it != entries_.end()) return it->second == w;
  if (entries_.size() >= kMaxWatermarks) evictOneLocked();
  w->evicted.store(false, std::memory_order_release);
  entries_.emplace(watermarkKey{id, core::KeptString(output)}, w);
  return true;
}

std::shared_ptr<watermark> ackWatermarkStore::current(const db::FileID& id, std::string_view output) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(watermarkKeyView{id, output});
  return it == entries_.end() ? nullptr : it->second;
}

size_t ackWatermarkStore::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ackWatermarkStore::clearForTest() {
  std::lock_guard lock(mu_);
  for (auto& [k, w] : entries_) w->evicted.store(true, std::memory_order_release);
  entries_.clear();
}

void ackWatermarkStore::evictForTest(const db::FileID& id, std::string_view output) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(watermarkKeyView{id, output});
  if (it == entries_.end()) return;
  it->second->evicted.store(true, std::memory_order_release);
  entries_.erase(it);
}

ackWatermarkStore& WatermarkStore() {
  // Never deleted, so threads still running while statics are destroyed can go on using it.
  static ackWatermarkStore* store = new ackWatermarkStore();
  return *store;
}

void StartOverMark(const db::FileID& id, std::string_view output) {
  // The store's mutex is released by Lookup before the watermark's is taken.
  auto w = WatermarkStore().Lookup(id, output);
  std::lock_guard lock(w->mu);
  w->newGenerationFrom(w->generation.load(std::memory_order_acquire));
}

}  // namespace quorvand::pipeline::input::file::reader
