// Inflater: turns gzip-compressed generations of container logs into plain,
// temporary copies on the data volume, so that an ordinary line reader can
// read them from where delivery stopped.
//
// One Inflater is shared by every rotated input of the process. It bounds
// two things: the inflated bytes held at once (the budget: reserved by a
// copy being made, kept while its file is open) and the free space left on
// the volume of the work directory (the floor). Reaching either bound is
// not a failure: inflate answers with an error carrying a copyWait, which
// says what to wait for, and the caller tries again.
//
//   auto inf = rotated::NewInflater(dataPath, 0, 10, nullptr);   // <dataPath>/inflate
//   auto got = (*inf)->inflate(c);
//   if (!got) {
//     if (const auto* w = core::As<rotated::copyWait>(got.error())) {
//       w->wait(ctx, stop);                       // then call inflate again
//     } else if (core::Is(got.error(), rotated::errCopyGone)) { ... }
//   }
//   ... read got->f (a file record that has no name on disk) ...
//   got->f->Close();                              // gives the budget back
//
// Copies are created in the work directory ("copy-" and a random suffix)
// and unlinked at once: their space returns to the filesystem when their
// descriptor closes. The work directory is emptied at every start.
//
// All operations are safe from any task; decompression runs outside the
// lock, which guards only the budget and the claims.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/compressed_copy.h"
#include "pipeline/input/file/rotated/config.h"

namespace quorvand::pipeline::input::file::rotated {

inline constexpr int64_t kDefaultInflateBudget = 268435456;
inline constexpr core::Duration kCopyRetry = std::chrono::seconds(5);
// Disk is claimed for a copy being written in steps of this many bytes.
inline constexpr int64_t kClaimStep = 4194304;

// "the compressed generation is gone": the compressed file is no longer
// there, or its name holds another file.
extern const core::Error errCopyGone;
// The identity of every copyWait error.
extern const core::Error errCopyWait;

// The detail of an error that says "wait, then try again"; its message is
// "waiting to inflate a compressed generation: " and why.
struct copyWait {
  // The inflater's freed signal at the time of a budget refusal; nullopt
  // for a free-space refusal (retried by the timer alone).
  std::optional<core::Signal> freed;
  core::Duration retry = kCopyRetry;
  std::string why;

  // Blocks until the first of: ctx ends (its error is returned), stop
  // closes, retry passes on ctx's clock, freed closes. Success means "try
  // again".
  core::Result<void> wait(const core::Context& ctx, const core::Signal& stop) const;
};

// The error value carrying w.
core::Error copyWaitError(copyWait w);

// One inflated copy.
struct inflated {
  // Path and ID of the compressed generation over the copy's descriptor;
  // counted as an open file; closing it gives the copy's size back to the
  // budget.
  std::shared_ptr<file::File> f;
  // Bytes in the copy.
  int64_t size = 0;
  // Why the compressed stream did not end cleanly; the copy then ends at
  // its last complete line.
  std::optional<core::Error> corrupt;
};

// Free and total bytes of the filesystem holding a path.
using PathSpaceFunc = std::function<core::Result<Space>(const std::string& path)>;

// statfs of path: free = available blocks x fragment size, total = blocks
// x fragment size.
core::Result<Space> freeSpaceAt(const std::string& path);

// The offset just after the last line feed within the first size bytes of
// fd (0 when there is none), read backwards in 32 KiB windows.
core::Result<int64_t> lastLineEnd(int fd, int64_t size);

class Inflater : public std::enable_shared_from_this<Inflater> {
 public:
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Makes one copy of c; see the file comment for the answers. The budget
  // taken stays held until the copy's file record is closed.
  core::Result<inflated> inflate(const compressedCopy& c);

  // Takes n of the budget; refused (with the budget's copyWait) when
  // something is held and n would pass the budget.
  std::optional<copyWait> reserve(int64_t n);
  // Gives n back and wakes every waiter.
  void release(int64_t n);
  // A negative delta is a release of its size; a positive one is added
  // without any check.
  void adjust(int64_t delta);
  // Claims n bytes of disk for a copy being written.
  std::optional<copyWait> takeSpace(int64_t n);
  // Gives a claim back (wakes nobody).
  void giveSpace(int64_t n);
  // Whether n more bytes would keep the volume above the floor, claiming
  // nothing.
  std::optional<copyWait> fits(int64_t n);

  const std::string& dir() const { return dir_; }
  int64_t budget() const { return budget_; }
  int minFree() const { return minFree_; }
  // The budget held now.
  int64_t used();
  // The disk claimed now.
  int64_t taken();

 private:
  friend core::Result<std::shared_ptr<Inflater>> NewInflater(const std::string& directory, int64_t budget,
                                                               int floor, PathSpaceFunc freeSpace);
  Inflater(std::string dir, int64_t budget, int minFree, PathSpaceFunc freeSpace);

  // The free-space test for `need` more bytes; under mu_.
  std::optional<copyWait> room(uint64_t need);

  const std::string dir_;
  const int64_t budget_;
  const int minFree_;
  const PathSpaceFunc freeSpace_;

  std::mutex mu_;  // guards used_, taken_ and freed_
  int64_t used_ = 0;
  int64_t taken_ = 0;
  core::Signal freed_;
};

// Makes the inflater of directory/inflate (created with its parents, mode
// 0700, and emptied of an earlier start's copies). Budget 0 means 256 MiB,
// floor 0 means 10 (a negative floor: no floor), a null freeSpace means
// freeSpaceAt. Fails for an empty directory, a negative budget, or a work
// directory that cannot be made.
core::Result<std::shared_ptr<Inflater>> NewInflater(const std::string& directory, int64_t budget, int floor,
                                                    PathSpaceFunc freeSpace);

}  // namespace quorvand::pipeline::input::file::rotated
