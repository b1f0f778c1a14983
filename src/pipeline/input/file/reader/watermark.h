// Acknowledgement watermarks: per file and output, the highest position
// acknowledged in this process and a generation number, shared by every line
// reader of that pair.
//
// A watermark hands acknowledged progress from one reader to the next (a
// reader built later for the same file and output starts at the watermark's
// position when that lies beyond the stored row), tells a reader whether it
// still owns the stored row (its generation equals the watermark's), and
// serialises, through its mutex, every start-position decision, restart,
// retirement and position write of the pair across all its readers.
//
//   auto w = reader::WatermarkStore().Lookup(id, "splunk");
//   std::lock_guard lock(w->mu);
//   ...
//   reader::StartOverMark(id, "splunk");   // every current reader is superseded
//
// The process-wide store holds at most kMaxWatermarks entries; a Lookup of a
// new pair when it is full evicts one arbitrary entry. Readers keep their
// watermark alive through std::shared_ptr and put it back (restore) before
// their next write when it was evicted. All operations are safe from any
// thread. Lock order: a watermark's mutex, then the store's mutex; the store
// never takes a watermark's mutex while it holds its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/allocator.h"
#include "pipeline/input/file/db/file_id.h"
#include "pipeline/input/file/reader/line_record.h"

namespace quorvand::pipeline::input::file::reader {

// The bound of the process-wide store.
inline constexpr size_t kMaxWatermarks = 10000;

struct watermark {
  // The highest acknowledged position recorded under the current generation.
  std::atomic<int64_t> pos{0};
  // Raised by one on every start-over, truncation restart, retirement and
  // StartOverMark; never lowered.
  std::atomic<uint64_t> generation{0};
  // Serialises decisions and writes of this file and output.
  std::mutex mu;
  // Set by the store when it drops this watermark, cleared when it is put
  // back; lets the owner of a watermark that is still stored skip the
  // store's mutex.
  std::atomic<bool> evicted{false};

  // The record of the lines that end at pos (empty when unknown). Under mu.
  sharedRecord rec;

  // Raises pos to p, with the record of its lines, while the generation is
  // still `gen`; stops when pos is already at least p or the generation
  // moved on. Called under mu, like every change of the generation, so the
  // two cannot interleave.
  void raise(int64_t p, uint64_t gen, const sharedRecord& r) noexcept;
  // A new generation with position 0 when the generation is still `seen`;
  // otherwise nothing. Called under mu.
  void newGenerationFrom(uint64_t seen) noexcept;
};

// The store outlives the readers that fill it: its entries are kept apart
// from their work (core::KeptAllocator).
struct watermarkKey {
  db::FileID id;
  core::KeptString output;
};

// A key to look up with, without making one.
struct watermarkKeyView {
  const db::FileID& id;
  std::string_view output;
};

struct watermarkKeyHash {
  using is_transparent = void;
  size_t operator()(const watermarkKeyView& k) const noexcept {
    return std::hash<db::FileID>{}(k.id) ^ (std::hash<std::string_view>{}(k.output) * 31);
  }
  size_t operator()(const watermarkKey& k) const noexcept { return (*this)(watermarkKeyView{k.id, k.output}); }
};

struct watermarkKeyEqual {
  using is_transparent = void;
  static watermarkKeyView view(const watermarkKey& k) noexcept { return {k.id, k.output}; }
  static watermarkKeyView view(const watermarkKeyView& k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const watermarkKeyView x = view(a), y = view(b);
    return x.id == y.id && x.output == y.output;
  }
};

class ackWatermarkStore {
 public:
  // The watermark of the pair, made (position 0, generation 0) when missing;
  // a full store first evicts one entry.
  std::shared_ptr<watermark> Lookup(const db::FileID& id, std::string_view output);
  // Puts `w` back for its pair when the pair is missing (evicting as Lookup
  // does); true when the pair then holds `w`.
  bool restore(const db::FileID& id, std::string_view output, const std::shared_ptr<watermark>& w);
  // The watermark held for the pair, or null.
  std::shared_ptr<watermark> current(const db::FileID& id, std::string_view output);
  // The number of entries.
  size_t Size();

  // Empties the store (tests).
  void clearForTest();
  // Evicts the pair's entry as a full store would (tests).
  void evictForTest(const db::FileID& id, std::string_view output);

 private:
  void evictOneLocked();

  std::mutex mu_;
  std::unordered_map<watermarkKey, std::shared_ptr<watermark>, watermarkKeyHash, watermarkKeyEqual,
                     core::KeptAllocator<std::pair<const watermarkKey, std::shared_ptr<watermark>>>>
      entries_;
};

// The process-wide store every reader uses.
ackWatermarkStore& WatermarkStore();

// Gives the pair's watermark (made when missing) a new generation and
// position 0: every reader of that file and output that exists now is
// superseded, and the next reader built for the pair starts from the stored
// row.
void StartOverMark(const db::FileID& id, std::string_view output);

}  // namespace quorvand::pipeline::input::file::reader
