// Gzip of batch bodies. A body is compressed whole by libdeflate (about two
// and a half times zlib's speed at levels 1 and 6 on the workload, with a
// smaller result); a very large one on several cores at once, as one
// standard gzip member: the input is cut into chunks that are deflated in parallel, each
// primed with the 32 KiB before it as its dictionary and ended on a byte
// boundary (a sync flush), so that the chunks' streams join into one deflate
// stream; the CRC-32s of the chunks are combined for the trailer. Any gzip
// reader reads the result; its bytes differ slightly from a one-pass Gzip of
// the same input.
//
// The calling thread compresses chunks too, so a call finishes even when the
// shared workers are busy. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout {

// Bodies from this size on are compressed in parallel chunks.
inline constexpr size_t kParallelGzipMin = size_t{8} << 20;
// Input bytes of one chunk.
inline constexpr size_t kParallelGzipChunk = size_t{256} << 10;

// The gzip stream of the payloads' concatenation at `level` (as Gzip:
// outside -2..9 reads as -1), in parallel chunks. Levels 0 and -2, and
// inputs of one chunk or less, go through Gzip.
core::Result<std::string> gzipParallel(int level, std::span<const std::string_view> payloads);

// One gzip member of `input` made in one pass: by igzip at level 1 (when
// available), by libdeflate otherwise (levels outside 1..9 read as 6).
core::Result<std::string> gzipWhole(int level, std::string_view input);

// A batch body at `level` (as Gzip: outside -2..9 reads as -1): levels 0
// and -2 through Gzip, bodies from kParallelGzipMin on through gzipParallel,
// the others through gzipWhole.
core::Result<std::string> gzipBody(int level, std::span<const std::string_view> payloads);

// A batch body compressed as pieces that the batch's halvings share. The
// records are cut where a split cuts them (the first n/2 records, then the
// same in each half) until a part holds at most `target` payload bytes;
// each part ("piece") is deflated on its own, on several cores at once. The
// body of the batch, and of every half down to a single piece, is then one
// standard gzip member put together from its pieces: a header, the pieces,
// and a trailer whose CRC-32 combines the pieces'. So a batch that is split
// before it is sent is compressed once, not once more for every level of
// halves.
//
// A piece deflated by libdeflate is a whole stream that ends in a final
// block ("closed"); one deflated by igzip or zlib is open. A body ends with its last piece as it is; only pieces
// that another one follows in a body are reopened (see reopenDeflate),
// which takes a walk over their stream, and only once a body that needs
// them is asked for: bodies of single pieces walk nothing. Pieces deflated
// by zlib end on a sync flush and are open from the start; a body ending in
// one gets an empty final block.
//
// The pieces are immutable once made; their reopened forms are made once
// each, under a once per piece. Safe to share.
struct pieceSet {
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Gives piece i's input (its records' payloads, concatenated) into out:
  // needed only when a closed piece cannot be reopened, and is deflated
  // again by zlib.
  using inputFn = std::function<void(size_t i, std::string& out)>;

  int level = 0;
  // Wire index of each piece's first record, and the wire count last.
  std::vector<size_t> starts;
  std::vector<std::string> deflated;
  // Piece i ends in a final block (libdeflate's); else it ends on a sync
  // flush.
  std::vector<char> closed;
  std::vector<uint32_t> crc;
  std::vector<uint64_t> inBytes;
  std::optional<core::Error> err;  // the first piece that failed

  size_t count() const { return deflated.size(); }
  // The piece that starts at wire index w, or npos.
  size_t pieceAt(size_t w) const;
  // Bounds of the length of the gzip member of pieces [from, to), known
  // without reopening anything: a reopened piece is 4 or 5 bytes longer
  // than the closed one.
  std::pair<int64_t, int64_t> gzipSizeBounds(size_t from, size_t to) const;
  // Length of the gzip member of pieces [from, to); reopens the pieces
  // before the last as needed.
  core::Result<int64_t> gzipSize(size_t from, size_t to, const inputFn& input = {}) const;
  // The gzip member of pieces [from, to).
  core::Result<std::string> gzip(size_t from, size_t to, const inputFn& input = {}) const;
  // Sizes every per-piece vector and the reopening state for `pieces`.
  void resize(size_t pieces);
  // Moves a made piece into slot i (sized by resize), with its reopened
  // form when it was made with one. Slots may be filled from several
  // threads at once; a failed piece's code is the caller's to keep in err.
  void place(size_t i, struct madePiece&& p);

 private:
  // Piece i as it joins a later piece: the reopened form of a closed one,
  // the piece itself otherwise. An error when it cannot be reopened or
  // deflated again.
  core::Result<const std::string*> open(size_t i, const inputFn& input) const;

  std::unique_ptr<std::once_flag[]> reopenOnce_;
  mutable std::vector<std::string> reopened_;
  mutable std::vector<int> reopenErr_;
};

// Who deflates a piece: libdeflate (in one pass; its final block is then
// found by the deflate walker and reopened), zlib (ended by a sync flush),
// or at level 1 ISA-L's igzip (in one pass, ended by a full flush: open
// from the start). libdeflate takes about half zlib's CPU at levels 1 and 6
// and makes smaller pieces; igzip at level 1 takes about a third of
// libdeflate's CPU with the walk, for pieces some 5 % larger. A piece a
// coder fails on goes to zlib; igzip at another level, or without its
// library (igzipAvailable), reads as libdeflate.
enum class pieceCoder { libdeflate, zlib, isal };

// The coder that makes the pieces of bodies at `level`: igzip at level 1,
// where the speed of a core bounds the output's rate, libdeflate at the
// others.
pieceCoder piecesCoder(int level);

// Whether igzip is there: its library (libisal.so.2, Debian's libisal2) is
// opened on the first use, and without it (or its header at build time)
// level 1 is made by libdeflate.
bool igzipAvailable();

// One piece as compressPieces makes it, from its records' payloads.
struct madePiece {
  std::string deflated;
  // Made when asked for and the piece is closed: the piece as it joins a
  // later one (reopened, or deflated again by zlib); empty otherwise.
  std::string reopened;
  bool closed = false;
  uint32_t crc = 0;
  uint64_t inBytes = 0;
  int err = 0;        // zlib's code for the piece (0: made)
  int reopenErr = 0;  // zlib's code for its reopened form
};

// Makes the piece of the payloads' concatenation at `level` (1..9, -1) by
// `coder`; with `reopen` (a body will join it to a later piece), also its
// reopened form, at once, on this thread.
void makePiece(int level, std::span<const std::string_view> payloads, pieceCoder coder, bool reopen,
               madePiece& out);

// Tasks of the shared compression workers (see runParallel in the source).
struct parallelJob;

// A task handed to the shared compression workers while the caller goes
// on. join() runs it on the calling thread when no worker has taken it
// yet, and waits for it otherwise; cancel() drops it when no worker has
// taken it. The destructor cancels. Either is called by one thread.
class backgroundTask {
 public:
  explicit backgroundTask(std::function<void()> task);
  ~backgroundTask() { cancel(); }
  backgroundTask(const backgroundTask&) = delete;
  backgroundTask& operator=(const backgroundTask&) = delete;
  void join() { finish(true); }
  void cancel() { finish(false); }

 private:
  void finish(bool run);
  std::shared_ptr<parallelJob> job_;
};

// The pieces of a root compressed while its batch is still open (see
// openPieces in batch.h): each run of records is handed to the shared
// workers as soon as it is in the open batch, so that by the seal only the
// records after the last run are left and the sender finds the body
// (nearly) made instead of waiting for the whole root's compression. For
// roots expected to be posted whole: the pieces fall where the records
// came, not where a split would halve them (the halves of a root that is
// split after all compress their own bodies).
//
// add is called by one thread (the batcher), then finish once by the
// root's maker; the workers run beside them. The payloads a piece was
// given must stay where they are until finish returns or the stream is
// dropped; dropping it drops the pieces no worker started and waits for
// the others.
class pieceStream {
 public:
  // level as compressPieces; restBytes: the payload bytes at which finish
  // cuts the records after the added pieces.
  pieceStream(int level, size_t restBytes);
  ~pieceStream();
  pieceStream(const pieceStream&) = delete;
  pieceStream& operator=(const pieceStream&) = delete;

  // Queues the piece of the next `payloads.size()` wire records, after
  // those of the pieces added before. `owned`, when given, holds the bytes
  // the views point into.
  void add(std::vector<std::string_view> payloads, std::unique_ptr<char[]> owned = {});
  // Wire records the added pieces hold.
  size_t records() const { return records_; }

  // The pieces of the root whose wire payloads are `payloads` (the added
  // pieces' records first): the records after the added pieces are cut
  // into pieces, each the first run of records to reach restBytes (the
  // last one what is left), made on the workers and this thread, while the
  // added pieces end (those no worker took are made here). Every piece but
  // the last is reopened. Call once.
  std::shared_ptr<const pieceSet> finish(std::span<const std::string_view> payloads);

 private:
  struct queued {
    std::vector<std::string_view> payloads;
    std::unique_ptr<char[]> owned;
    madePiece out;
    std::unique_ptr<backgroundTask> task;
  };
  const int level_;
  const size_t restBytes_;
  size_t records_ = 0;
  std::vector<std::unique_ptr<queued>> pieces_;
};

// Deflates one piece at `level` (1..9, -1; others read as -1): a raw
// deflate stream that ends on a byte boundary without ending the stream.
// Returns zlib's code (Z_OK, 0, on success).
int deflatePiece(int level, std::string_view in, std::string& out, pieceCoder coder = pieceCoder::libdeflate);

// Compresses the payloads as pieces (see pieceSet) at `level` (1..9, -1;
// others read as -1) on the shared workers and this thread. Errors of zlib
// are kept in the set's err. With `bodyBytes` above 0, every part of the
// plan of at most that many payload bytes is taken for a body to be posted:
// its pieces but the last are reopened as soon as each is made, by the
// thread that made it, since that body will join them.
std::shared_ptr<const pieceSet> compressPieces(int level, std::span<const std::string_view> payloads,
                                               size_t target, pieceCoder coder = pieceCoder::libdeflate,
                                               size_t bodyBytes = 0);

// Piece payload bytes for bodies limited to maxCompressed: a piece that
// does not shrink still fits, within 4 KiB to 256 KiB.
size_t pieceTarget(int64_t maxCompressed);

// Smallest piece of a root that is expected to be posted whole.
inline constexpr size_t kWholeBodyPieceMin = size_t{256} << 10;

// Piece payload bytes for a root of `payloadBytes` expected to compress to
// `expectBody` (-1: not known), with bodies limited to maxCompressed (0 or
// less: no limit). A root expected to be split: half the payload of the
// bodies expected to be posted (the root halved until its expected body
// fits), so that each posted body joins two pieces and reopens one, never
// below pieceTarget(maxCompressed). A root expected to be posted whole: a
// quarter of it, so that its body is made on four cores, never below
// kWholeBodyPieceMin. A root of less than two pieces is not worth cutting.
size_t planTarget(int64_t payloadBytes, int64_t expectBody, int64_t maxCompressed);

// Payload bytes of the bodies a root of `payloadBytes`, expected to
// compress to `expectBody`, is expected to be posted as (the root halved
// until its expected body fits maxCompressed), with room for uneven
// records: the bodyBytes of compressPieces for the plan of planTarget.
size_t planBody(int64_t payloadBytes, int64_t expectBody, int64_t maxCompressed);

// Sizes of root bodies compressed whole at each level: the size a body of
// `payloadBytes` is expected to compress to (-1 before any was seen), and
// the report of one made.
int64_t predictBodySize(int level, int64_t payloadBytes);
void noteBodySize(int level, int64_t payloadBytes, int64_t bodyBytes);

// Threads of each shared compression pool: the CPUs this process may run
// on (its affinity mask, which a container's CPU set or taskset narrows),
// at least 2. More would only take turns on the same CPUs.
size_t compressThreads();

}  // namespace quorvand::pipeline::output::httpout
