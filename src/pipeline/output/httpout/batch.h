// Batch: what the delivery engine posts in one request. The batcher of a
// partition seals a root batch from the records it cut (NewBatch); delivery
// derives further batches from it by splitting (SplitHalves) or by editing
// (WithEdits). All batches of one tree share the root's records: nothing is
// copied but replaced payloads.
//
// Outputs receive batches in their transport and hooks and read them:
//
//   for (int i = 0; i < b.WireCount(); ++i) use(b.WireRecord(i).Payload);
//   auto body = b.Compressed();   // made once, same bytes on every call
//
// A batch is safe to read from several threads at once; its body is made
// under a once, so concurrent first calls of Compressed make it once and all
// see the same bytes (or the same error). Batches are held by shared_ptr;
// references a batch hands out (records, body) live as long as it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline::output::httpout {

class Batch;
struct pieceSet;
class pieceStream;

// Makes the root batch of a partition's sealed records (the batcher's job):
// `sealed` in order, cohort records (empty payload) included; the wire
// records are those with a payload. `gzipLevel` 0 sends the payloads as they
// are; any other level gzips them (see Gzip).
// When given, `recycle` receives the sealed vector, emptied of its records
// but with its memory, once the last batch of the tree is gone (on whichever
// thread drops it), so that the next batch is cut into warm memory.
// When given, `early` holds pieces of the records compressed while the
// batch was open (openPieces): the root's body is made from them.
using RecordRecycler = std::function<void(std::vector<Record>&&)>;
std::shared_ptr<Batch> NewBatch(std::string partition, uint64_t seq, std::vector<Record> sealed,
                                int gzipLevel, RecordRecycler recycle = {},
                                std::shared_ptr<pieceStream> early = {});

// Compresses an open batch's records while the batcher still cuts it, so
// that by the seal only the last records are left to compress (see
// pieceStream): the batcher calls appended after every record it adds to
// the open batch, and hands take() to NewBatch at the seal. A piece is cut
// at every eighth of rawBatchSize of payload (256 KiB to 1 MiB), and at
// every quarter of that once the open batch is within two pieces of its
// size cut, so that the piece a worker still makes at the seal, and the
// records after it, take little time. Only for roots expected to be
// posted whole (from the bodies made before: at most 7/8 of maxCompressed
// for a batch of rawBatchSize, or no limit), at levels that compress, and
// for batches of at least two pieces.
//
// The records given to appended must stay in that vector, their payloads
// unchanged, until the seal moves the vector into the root: the pieces
// read the payloads where they are (a payload kept inside its record, too
// short for memory of its own, is copied, since a growing vector moves it).
class openPieces {
 public:
  openPieces(int gzipLevel, int64_t rawBatchSize, int64_t maxCompressed);
  void appended(const std::vector<Record>& open);
  std::shared_ptr<pieceStream> take();

 private:
  void cut(const std::vector<Record>& open);

  const int level_;
  const int64_t rawBatchSize_;
  const int64_t maxCompressed_;
  const size_t pieceBytes_;
  bool on_ = false;    // this open batch is compressed as it comes
  size_t from_ = 0;    // first record of the open batch not in a piece
  size_t bytes_ = 0;   // payload bytes from there
  size_t total_ = 0;   // payload bytes of the open batch
  std::shared_ptr<pieceStream> stream_;
};

class Batch {
 public:
  // State shared by a sealed batch and every batch derived from it.
  struct rootState {
    std::string partition;
    uint64_t seq = 0;
    std::vector<Record> sealed;
    std::vector<const Record*> allWire;
    int gzipLevel = 0;
    // The earliest non-zero event time of the sealed records (the root's
    // MinTime), found in the seal's pass over them.
    core::WallTime minTime{};
    RecordRecycler recycle;
    std::shared_ptr<pieceStream> early;

    rootState() = default;
    rootState(const rootState&) = delete;
    rootState& operator=(const rootState&) = delete;
    ~rootState();
  };

  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The partition key.
  const std::string& Partition() const { return state_->partition; }
  // The sealed batch's sequence number within its partition, from 0.
  uint64_t Seq() const { return state_->seq; }
  // True for the batch the batcher sealed.
  bool IsRoot() const { return isRoot_; }

  // Number of records this batch sends.
  int WireCount() const { return static_cast<int>(wire_.size()); }
  // Wire record i, 0 <= i < WireCount().
  const Record& WireRecord(int i) const { return *wire_[static_cast<size_t>(i)]; }
  // Frees the wire records' payloads of a batch derived from the sealed one
  // once the destination took all of it, before the rest of the tree is
  // delivered: at level 0 nothing reads them again (the sums, the sizes and
  // the records' metadata stay). Does nothing for the sealed batch itself,
  // which is freed as a whole when completed, and at any other level, whose
  // body pieces may still be deflated again from the payloads.
  void ReleasePayloads();
  // Sum of the wire records' payload lengths.
  int64_t PayloadBytes() const { return payloadBytes_; }
  // Sum of the wire records' RawBytes.
  int64_t RawBytes() const { return rawBytes_; }
  // The wire payloads concatenated, in a buffer of exactly PayloadBytes().
  std::string Payload() const;
  // Cohort records (no payload) of the sealed batch.
  int CohortCount() const;
  // The earliest non-zero event time among the wire records and the sealed
  // batch's cohort records; the zero time when there is none.
  core::WallTime MinTime() const;

  // The request body: at level 0 the concatenated payloads, else their gzip
  // stream. Made on the first call and kept, with its error, for every later
  // call. The view lives as long as the batch.
  core::Result<std::string_view> Compressed() const;
  // Length of the body without making it when the level is 0 (then it is
  // PayloadBytes()); otherwise makes it. Empty on a compression error.
  std::optional<int64_t> CompressedSize() const;
  // Whether the body is longer than `limit`, as CompressedSize would tell,
  // but for a body made of pieces mostly without putting it together or
  // reopening its pieces. Empty on a compression error.
  std::optional<bool> CompressedOver(int64_t limit) const;

  // A new batch of the wire records not in `drop`, in order, those in
  // `replace` with their new payload. Errors (plain messages, nothing made):
  //   "drop index %d out of range (%d wire records)"
  //   "replace index %d out of range (%d wire records)"
  //   "record %d both dropped and replaced"
  //   "replace index %d with an empty payload (use drop)"
  //   "record %d replaced twice"
  core::Result<std::shared_ptr<Batch>> WithEdits(std::span<const int> drop,
                                                  std::span<const Replacement> replace) const;
  // The first n/2 wire records and the rest, as two new batches.
  std::pair<std::shared_ptr<Batch>, std::shared_ptr<Batch>> SplitHalves() const;
  // The acknowledgement callbacks of the sealed batch in record order: one
  // per non-empty AckID (at its first position, holding the callback given
  // last) and one per record without AckID; records without callback skip.
  std::vector<std::function<void()>> Callbacks() const;

  // The root state (engine use).
  const rootState& State() const { return *state_; }

  // Makes the body now if no call made it yet (engine use: compression ahead
  // of the post on another thread).
  void Precompress() const { (void)Compressed(); }
  // Engine use: makes the halves that SplitHalves will give, once, and keeps
  // them until a SplitHalves call takes them (later calls make new ones),
  // so that their bodies can be made ahead too. Returns them on the call
  // that made them; empty pointers otherwise or with fewer than two wire
  // records.
  std::pair<std::shared_ptr<Batch>, std::shared_ptr<Batch>> PrepareHalves() const;
  // True once the body was made.
  bool HasBody() const { return bodyMade_.load(std::memory_order_acquire); }
  // Engine use, on a root batch before its body is asked for: the body is
  // to be made as pieces of about `target` payload bytes that its halves
  // share (see pieceSet), because it is expected to be split. Its size is
  // then known without putting the body together, and the halves' bodies
  // are put together from the same pieces instead of being compressed
  // again. No effect on other batches or at levels 0 and -2. `bodyBytes`
  // (0: none): the payload of the bodies expected to be posted; the pieces
  // such a body joins to a later one are reopened as they are made, on the
  // cores that make them, rather than once every piece is made.
  void PlanPieces(size_t target, size_t bodyBytes = 0) const;

  // Only NewBatch and the derivations make batches.
  struct token {};
  // Sums over a batch's wire records.
  struct wireSums {
    int64_t payloadBytes = 0;
    int64_t rawBytes = 0;
  };
  // With the sums over `wire`, which the maker finds as it gathers the
  // records or derives from its own (so the records are not walked again).
  Batch(token, std::shared_ptr<const rootState> state, bool isRoot, std::vector<const Record*> wire,
        std::vector<std::shared_ptr<const Record>> owned, wireSums sums);

 private:
  std::shared_ptr<const rootState> state_;
  bool isRoot_ = false;
  std::vector<const Record*> wire_;
  // Replacement records this batch (or the batch it came from) made.
  std::vector<std::shared_ptr<const Record>> owned_;
  // Sums over wire_, fixed with it: read for every split, post, metric and
  // budget return, they are not walked again over thousands of records.
  int64_t payloadBytes_ = 0;
  int64_t rawBytes_ = 0;

  std::pair<std::shared_ptr<Batch>, std::shared_ptr<Batch>> makeHalves() const;
  // The pieces this batch's body is made of, made now when planned; null
  // when the body is not made of pieces (or they failed).
  const pieceSet* pieces() const;
  // Piece inputs from the root's wire records, for a piece that has to be
  // deflated again.
  std::function<void(size_t, std::string&)> pieceInput() const;
  // Halves of a batch made of pieces share them when the split falls
  // between two pieces.
  void sharePieces(std::shared_ptr<const pieceSet> set, size_t from, size_t to, size_t wireLo);

  // Pieces: planned (roots, PlanPieces) or given at construction (halves);
  // made under piecesOnce_, read after it.
  mutable std::atomic<size_t> pieceTarget_{0};
  mutable std::atomic<size_t> pieceBody_{0};
  mutable std::once_flag piecesOnce_;
  mutable std::shared_ptr<const pieceSet> pieces_;
  mutable std::atomic<bool> piecesMade_{false};
  mutable size_t pieceFrom_ = 0;
  mutable size_t pieceTo_ = 0;
  // Root wire index of this batch's first wire record (halves of a root).
  size_t wireLo_ = 0;

  mutable std::mutex halvesMu_;  // guards the three below
  mutable bool halvesMade_ = false;
  mutable std::shared_ptr<Batch> preparedLeft_;
  mutable std::shared_ptr<Batch> preparedRight_;

  mutable std::once_flag compressOnce_;
  mutable std::string compressed_;
  mutable std::optional<core::Error> compressErr_;
  mutable std::atomic<bool> bodyMade_{false};
};

}  // namespace quorvand::pipeline::output::httpout
