// lineRecord: what a line reader knows about the last lines it handed out
// before a position, and the one check that asks "is this still the file
// whose lines I handed out?".
//
// The read that hands out a line takes its checksum from the bytes it read
// (SumOf: every byte of the line with its newline, for a line of up to
// kWholeCompared bytes; a longer one by its first and last kLongPart bytes
// and its length); a record holds the start, length and checksum of the
// last lines. Nothing ever reads the file again to make one: the read task
// keeps the record of the lines it handed out (compared by the next read
// of new data), the checkpoint the record of the lines acknowledged
// (written with the position, and compared at the next start).
//
// How far back a record reaches: writers rewrite their last lines (a
// footer, a closing bracket, a partial line), and a rewritten end is told
// from a truncation only by unchanged lines before it. So a record keeps
// every line of the last kFooterLines lines and kFooterSpan bytes, and
// kEvidenceLines lines before those.
//
// Check compares a record with the file's bytes, wherever the reader is: at
// the end of the file, behind it, or at a start. Only evidence counts: an
// unchanged line is evidence that the file still holds what was handed out
// when it has content (not empty, not whitespace alone, ended by its
// newline; the rest of a line that a reader started inside is not: its
// last bytes end many lines alike) and its checksum is not repeated
// elsewhere in the record (a blank line or a heartbeat repeated matches
// whatever the writer puts there); one line alone can match by chance, so
// evidence takes two
// (kEvidenceNeeded). Where the bytes cannot tell a rewrite in place from a
// truncation followed by the same lines, the answer is a truncation: a
// line sent twice is the bounded cost, a line lost is not. The answer:
//   kSame       nothing changed in the compared window (only a window
//               byte-identical, at the same offsets, to what was handed
//               out can hide a truncation);
//   kRewritten  the changed lines all come after the last evidence line
//               (the writer rewrote its end), or, with too little evidence,
//               after unchanged first lines of the file: read again from
//               the first of them; also a file of one line, changed;
//   kTruncated  a changed line before or between evidence lines (a header
//               rewritten in place looks the same as a file truncated and
//               written again whose later lines came back alike), or
//               changes without any evidence: read from 0.
// Bytes the reader skipped between two lines (a run of NUL bytes) are
// compared too, by their first and last kComparedPart bytes: no longer
// NUL, or past the file's end, they are a change of the line after them
// (a hole written over, or the file cut inside them and written again).
// Zeros where handed-out lines stood are a change, unless every compared
// line reads as zeros and written bytes follow right after the record (a
// writer without O_APPEND going on at its own offset after a copy-truncate:
// nothing was handed out twice, and what it writes lies where the reader
// goes on).
//
// The compared window: a file that only grows has its newest evidence
// lines and the lines after them unchanged, and a read of new data
// compares those first (TailFrom tells where they start, so the read can
// start there); the rest of the record is read only when they changed. A
// record that reaches the file's start is compared whole, always (its
// lines before TailFrom read apart): its
// first lines are where a file truncated and written again differs,
// however alike its later lines come back (a crash loop writing the same
// trace). So is every record checked at a start or at a file found written
// again at the same size.
//
// Plain values, safe to copy; not shared between threads without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvand::pipeline::input::file::reader {

// The footers a record reaches past: this many last lines, and every line
// that begins within this many bytes of its end.
inline constexpr size_t kFooterLines = 64;
inline constexpr int64_t kFooterSpan = 64 * 1024;
// The lines kept before those, where the evidence of a footer's rewrite is.
inline constexpr size_t kEvidenceLines = 8;
inline constexpr size_t kRecordLines = kFooterLines + kEvidenceLines;
// The evidence lines a verdict other than truncation takes at the least.
inline constexpr size_t kEvidenceNeeded = 2;
// A line of up to this many bytes is compared by all of them (a JSON line
// whose message sits between long envelopes differs only in its middle);
// a longer one by its first and last kLongPart bytes and its length, so
// that a check never reads more than this of one line.
inline constexpr int64_t kWholeCompared = 1 << 20;
inline constexpr int64_t kLongPart = 64 * 1024;
// A run of skipped bytes (NUL) longer than twice this is compared by its
// first and last this many.
inline constexpr int64_t kComparedPart = 1024;

// One line handed out: where it starts, its length, whether it has content
// (a byte other than whitespace and NUL in what is compared, and its
// newline: a part of a line matches any line that begins alike) and the
// checksum of what is compared.
struct lineSum {
  int64_t start = 0;
  uint32_t lenc = 0;  // the length, and kContent
  uint32_t sum = 0;
  static constexpr uint32_t kContent = 1U << 31;
  int64_t len() const noexcept { return static_cast<int64_t>(lenc & ~kContent); }
  bool content() const noexcept { return (lenc & kContent) != 0; }
  int64_t end() const noexcept { return start + len(); }
  // The same line (length and checksum), wherever it starts.
  bool sameAs(const lineSum& o) const noexcept { return lenc == o.lenc && sum == o.sum; }
};

// Copied into raw room (recordBlock) and into unions (pendingLines).
static_assert(std::is_trivially_copyable_v<lineSum> && std::is_trivially_destructible_v<lineSum>);

// The lineSum of `line`, handed out from `start` (lines are at most
// fileInputLineMaxSize, below 2 GiB).
lineSum SumOf(int64_t start, std::string_view line) noexcept;

// The checksum of `n` bytes compared whole (SumOf's, for a line of up to
// kWholeCompared bytes).
uint32_t WholeSum(const char* p, size_t n) noexcept;

// SumOf of a whole line (ended by its newline), in line where a read hands
// out every line: most begin with content and are compared whole, which
// costs the checksum's one call and nothing else.
inline lineSum SumOfWhole(int64_t start, std::string_view line) noexcept {
  const size_t n = line.size();
  const auto first = static_cast<unsigned char>(line[0]);
  if (n <= static_cast<size_t>(kWholeCompared) && first > ' ') [[likely]]
    return {start, static_cast<uint32_t>(n) | lineSum::kContent, WholeSum(line.data(), n)};
  return SumOf(start, line);
}

// The lineSum of a line handed out in pieces (a long line gathered past
// what one read holds, a partial last line sent before its end): each
// piece's sum is that of the line from its first piece up to the piece's
// end, as SumOf would give for those bytes, so that the record holds the
// line once, whatever the number of pieces, rather than a piece per entry
// pushing the lines that are evidence out of it.
class gatheredLine {
 public:
  gatheredLine();
  ~gatheredLine();
  gatheredLine(gatheredLine&&) noexcept;
  gatheredLine& operator=(gatheredLine&&) noexcept;
  // The sum of the line from its first piece through `piece`, handed out
  // from `start`. A piece that does not follow the last one begins a line.
  lineSum add(int64_t start, std::string_view piece) {
    // Most lines come whole, after a whole line: nothing to keep.
    if (start_ < 0 && !piece.empty() && piece.back() == '\n') return SumOfWhole(start, piece);
    return addPiece(start, piece);
  }

 private:
  lineSum addPiece(int64_t start, std::string_view piece);
  struct hashState;
  int64_t start_ = -1;  // the line's start; -1 after a whole line
  int64_t len_ = 0;
  // Whether a piece so far held content.
  bool content_ = false;
  // The running checksum of the line's bytes, while they are at most
  // kWholeCompared (made at the first gathered line, kept after).
  std::unique_ptr<hashState> all_;
  std::string head_;  // the line's first bytes, up to kLongPart
  std::string tail_;  // its last kLongPart bytes
};

class lineRecord {
 public:
  // Adds the line handed out next. A line that begins where the newest
  // one does is that line grown (handed out in pieces) and takes its
  // place.
  void push(const lineSum& l) noexcept;
  // The same for `n` lines, the record settled once after the last: its
  // footer and oldest lines only move forward as lines come, so one settle
  // keeps the lines that one after each push would.
  void pushAll(const lineSum* l, size_t n) noexcept;
  void clear() noexcept {
    h_ = n_ = f_ = 0;
    fStart_ = 0;
    tail_ = kRecordLines + 1;
  }
  bool empty() const noexcept { return n_ == 0; }
  size_t size() const noexcept { return n_; }
  // The i-th line, oldest first.
  const lineSum& operator[](size_t i) const noexcept { return e_[slot(i)]; }
  // The start of the first line and the end of the last (0 when empty).
  int64_t from() const noexcept { return n_ == 0 ? 0 : (*this)[0].start; }
  int64_t end() const noexcept { return n_ == 0 ? 0 : (*this)[n_ - 1].end(); }
  // The record of the first `k` lines.
  lineRecord prefix(size_t k) const noexcept;
  // Whether the i-th line's checksum is met nowhere else in the record.
  bool unique(size_t i) const noexcept;
  // The newest lines: from the kEvidenceNeeded-th newest line with content
  // met once in the record (size() when there is none).
  size_t tail() const noexcept;
  // Where tail() begins (from() when there is none): where a read of new
  // data starts, so that it brings the lines its check compares first.
  int64_t TailFrom() const noexcept;
  // The first of the lines a check compares first: tail(), or 0 when the
  // record reaches the file's start (compared whole; the lines before
  // TailFrom are read apart, which a read of new data from the file's
  // start would risk on a file that gives short reads: the lines alone,
  // and nothing new, at every look).
  size_t firstCompared() const noexcept { return n_ != 0 && e_[h_].start == 0 ? 0 : tail(); }

  // The stored form (the ack table's linesums column): a format byte, then
  // per line, oldest first, the gap from the previous line's end (from 0
  // for the first: its distance from the record's end), its length with
  // the content bit, and its checksum.
  std::string encode() const;
  // The record of a stored form whose lines end at `end`; empty when the
  // form is malformed, of an older format, or does not end there.
  static lineRecord decode(std::string_view stored, int64_t end);

  bool operator==(const lineRecord& o) const noexcept;

 private:
  // The slot of e_ of the i-th line (i below kRecordLines): no division,
  // as every look at a line asks it.
  size_t slot(size_t i) const noexcept {
    const size_t s = h_ + i;
    return s < kRecordLines ? s : s - kRecordLines;
  }
  void dropOldest() noexcept {
    h_ = slot(1);
    --n_;
    if (f_ > 0) --f_;
  }
  void settle() noexcept;
  // push without the settle.
  void place(const lineSum& l) noexcept;

  // The one byte of each line's checksum that unique() compares first:
  // a line's look for its like reads these, not every entry.
  static uint8_t tagOf(const lineSum& l) noexcept { return static_cast<uint8_t>(l.sum); }
  // Whether no line of the physical slots [a, b) but slot `p` is `l`.
  bool noneLike(const lineSum& l, size_t p, size_t a, size_t b) const noexcept;

  // What a line's push and a look for the tail touch sits together at the
  // start (the counts, then the tags): a host of quiet files finds each
  // file's record out of every cache at each line.
  size_t h_ = 0;
  size_t n_ = 0;
  // The first of the footer lines (the last kFooterLines lines within
  // kFooterSpan bytes of the end), counted from the oldest.
  size_t f_ = 0;
  // At most the start of line f_ (starts only grow with the index): the
  // span of the footer lines is told without reading that line, 64 lines
  // away from the newest, as long as it is well within kFooterSpan.
  int64_t fStart_ = 0;
  // tail() as last found, kRecordLines + 1 when not known (each push and
  // clear forgets it): a growth's read and its check both ask. A record
  // that holders share (sharedRecord) is only copied, never asked.
  mutable size_t tail_ = kRecordLines + 1;
  // tagOf of each slot of e_.
  std::array<uint8_t, kRecordLines> tag_{};
  // A ring: the acknowledgement path adds a line per line acknowledged.
  std::array<lineSum, kRecordLines> e_{};
};

// The first of the lines e[0, n) that can still be in a record once they
// are all pushed onto it: a record holds its newest kRecordLines entries at
// most (a line pushed in pieces is one entry), so lines with that many
// entries after them need not be pushed at all.
size_t NewestOf(const lineSum* e, size_t n) noexcept;

// Lines on their way to a record, pushed onto it together (pushAll) from
// the newest that can be in it (NewestOf): the record is settled once for
// them rather than at each line. A fast file hands out hundreds of lines
// between two looks at its record, and an acknowledgement run passes up to
// a batch of them at once. The entries are left unset until written (one
// made per run writes a few). Not safe for concurrent use.
template <size_t N>
class pendingLines {
 public:
  pendingLines() noexcept {}
  // The caller moves the lines first when full.
  void push(const lineSum& l) noexcept { s_.e[n_++] = l; }
  bool full() const noexcept { return n_ == N; }
  bool empty() const noexcept { return n_ == 0; }
  // Pushes the lines onto `to` (a lineRecord, passedLines: its pushAll),
  // oldest first, and forgets them.
  template <class To>
  void moveTo(To& to) {
    const size_t from = NewestOf(s_.e, n_);
    to.pushAll(s_.e + from, n_ - from);
    n_ = 0;
  }

 private:
  size_t n_ = 0;
  union slots {
    slots() noexcept {}
    lineSum e[N];
  } s_;
};

// The record of the lines a reader handed out. A file that hands out many
// lines between two looks at it (a read of new data, the end of the file,
// a restart) has them wait apart and brought onto the record at the look,
// rather than settled at each line; the room for them is made only then
// (a small writer's line or two between looks go onto the record as they
// come) and let go when the file is quiet (trim). Not safe for concurrent
// use.
class handedRecord {
 public:
  void push(const lineSum& l) {
    // In line in a read's hot loop: the rest out of the way.
    if (pending_ && !pending_->full()) [[likely]] {
      pending_->push(l);
      return;
    }
    pushApart(l);
  }
  // The record of every line pushed.
  const lineRecord& get() noexcept {
    direct_ = 0;
    if (pending_ && !pending_->empty()) pending_->moveTo(rec_);
    return rec_;
  }
  handedRecord& operator=(const lineRecord& r) noexcept {
    rec_ = r;
    direct_ = 0;
    pending_.reset();
    return *this;
  }
  // Brings the record up to date and lets the room for pending lines go.
  void trim() noexcept {
    get();
    pending_.reset();
  }
  // The record as it was last brought up to date, which get() updates in
  // place (the line buffer holds it by address).
  const lineRecord& held() const noexcept { return rec_; }

 private:
  // push with no room for the line waiting.
  void pushApart(const lineSum& l);
  // A few reads' lines: most never go onto the record.
  using waiting = pendingLines<4 * kRecordLines>;
  // The lines between two looks from which they wait.
  static constexpr size_t kDirectLines = 16;
  lineRecord rec_;
  size_t direct_ = 0;
  std::unique_ptr<waiting> pending_;
};

// The lines passed after a record that a block holds (see passedLines): a
// quiet file's few, a fast file's many, as it passes them a batch at a time
// (a renewal then brings only the newest of them onto the record).
inline constexpr size_t kRecordDelta = 32;
inline constexpr size_t kWideDelta = 8 * kRecordLines;

// A record and lines passed after it (see passedLines); room for `cap`
// lines, never moved once made (holders read the first lines while more
// are written after them).
struct recordBlock {
  // The room is left unset: a line is written before anyone reads it.
  explicit recordBlock(size_t c) : cap(c), lines(static_cast<lineSum*>(std::malloc(c * sizeof(lineSum)))) {
    if (lines == nullptr) throw std::bad_alloc();
  }
  lineRecord base;
  size_t cap;
  struct freed {
    void operator()(lineSum* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<lineSum[], freed> lines;
};

// A record as the acknowledgement path hands it on: the record of the
// lines that end at an acknowledged position, shared, unchanged, by every
// holder (the acknowledged position, the watermark, the row handed to the
// saver) rather than copied into each. A position moves by a line or two
// at a time on a quiet file, and a copy of the whole record at each move
// read a thousand bytes that no longer sat in any cache: a holder shares a
// block and knows how many of its lines are its own, and the record is
// made from the two when it is asked for (a save, a start).
class sharedRecord {
 public:
  sharedRecord() = default;
  explicit sharedRecord(const lineRecord& r);
  // The record (an empty one when there is none).
  lineRecord get() const;
  int64_t end() const noexcept {
    return n_ != 0 ? b_->lines[n_ - 1].end() : b_ ? b_->base.end() : 0;
  }
  void clear() noexcept {
    b_.reset();
    n_ = 0;
  }

 private:
  friend class passedLines;
  sharedRecord(std::shared_ptr<const recordBlock> b, size_t n) noexcept : b_(std::move(b)), n_(n) {}
  std::shared_ptr<const recordBlock> b_;
  size_t n_ = 0;  // the lines of b_ after its record
};

// The record of the lines passed so far (the acknowledgement path's), kept
// so that a line passed costs one entry written in place: the lines are
// appended to the block the records handed out share, each record reading
// only the lines that were there when it was made (never written again),
// and the record is made whole again in a new block once the block is
// full. A fast file passes a batch of lines at a time and has its block
// made wide: most of its lines are never placed on a record at all, as
// the renewal brings only the newest of them. Not safe for concurrent use;
// the records it hands out are.
class passedLines {
 public:
  void reset(const lineRecord& r);
  void push(const lineSum& l) { pushAll(&l, 1); }
  void pushAll(const lineSum* l, size_t n);
  sharedRecord share() const noexcept { return sharedRecord(b_, n_); }

 private:
  // A block of room for `cap` lines, from the record so far.
  void renew(size_t cap);
  // The short runs in a row that tell a file gone quiet.
  static constexpr size_t kQuietRuns = 8;
  std::shared_ptr<recordBlock> b_;
  size_t n_ = 0;
  size_t smallRuns_ = 0;
};

struct recordCheck {
  enum Verdict { kSame, kRewritten, kTruncated };
  Verdict verdict = kSame;
  // Where to read again (kRewritten: the first changed line; kTruncated: 0).
  int64_t from = 0;
  // The lines before `from` that are unchanged (kRewritten).
  size_t kept = 0;
};

// The file's bytes, as a check asks for them.
class fileView {
 public:
  virtual ~fileView() = default;
  // The bytes [at, at + len) as the file holds them now (fewer at its
  // end), valid until the next call; nothing when they cannot be read.
  virtual std::optional<std::string_view> bytes(int64_t at, size_t len) = 0;
};

// A view of bytes read from `base` on, which reach the file's end or past
// the record's; earlier bytes are read from `fd` (none when it is -1).
class bytesView final : public fileView {
 public:
  bytesView(int64_t base, std::string_view bytes, int fd = -1, int64_t recordEnd = 0) noexcept
      : base_(base), bytes_(bytes), fd_(fd), recordEnd_(recordEnd) {}
  std::optional<std::string_view> bytes(int64_t at, size_t len) override;

 private:
  int64_t base_;
  std::string_view bytes_;
  int fd_;
  int64_t recordEnd_;
  // Read from fd: the bytes from readAt_.
  std::string read_;
  int64_t readAt_ = -1;
};

// The one check. `dataAfter` tells whether a byte other than NUL lies at
// rec.end(). Bytes between two lines of a record were skipped as NUL and
// are compared as such, but for `lastIsPart`: the newest line is the last
// bytes of a line being gathered, and what lies before it is that line's.
// `whole` compares every line of the record, not the newest first (a
// start, a file written again at the same size: no read of new data pays
// for it).
recordCheck Check(const lineRecord& rec, fileView& file, bool dataAfter, bool lastIsPart = false,
                  bool whole = false) noexcept;
// The same over the file's bytes from rec.from() on (as many as there are).
recordCheck Check(const lineRecord& rec, std::string_view bytes, bool dataAfter) noexcept;

}  // namespace quorvand::pipeline::input::file::reader
