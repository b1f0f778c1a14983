// lineRecord: what a line reader knows about the last lines it handed out
// before a position, and the one check that asks "is this still the file
// whose lines I handed out?".
//
// The read that hands out a line takes its checksum from the bytes it read
// (LineSum over the whole line, from its first byte); a record holds the
// start, length and checksum of the last few lines (at most kRecordLines,
// and no more than kRecordSpan bytes before the last of them). Nothing ever
// reads the file again to make one: the read task keeps the record of the
// lines it handed out (compared by the next read of new data), the
// checkpoint the record of the lines acknowledged (written with the
// position, and compared at the next start).
//
// Check compares a record with the file's bytes from the record's first
// line on, wherever the reader is: at the end of the file, behind it, or at
// a start. Its answer:
//   kSame       every compared line is as it was handed out: read on;
//   kRewritten  the last lines changed and the ones before them did not (a
//               writer rewrote a footer, a partial line, a JSON array's
//               closing bracket), or only the last line, a part of a line
//               without its newline, changed: read again from the first
//               changed line;
//   kTruncated  anything else (the first compared line changed, or a
//               changed line lies before an unchanged one): the file was
//               truncated and written again, read it from 0.
// A line is compared without its final newline, which a writer that
// appends to a JSON array turns into a comma. The file's first line is left
// out of the comparison when later lines are in the record, as writers
// rewrite a header in place; alone in the record it counts as changed when
// its bytes changed and it no longer ends where it did. Zeros where a
// handed-out line stood are a change, unless every compared line reads as
// zeros and written bytes follow right after the record (a writer without
// O_APPEND going on at its own offset after a copy-truncate: nothing was
// handed out twice, and what it writes lies where the reader goes on). So
// only content byte-identical over the whole compared window can hide a
// truncation.
//
// Plain values, safe to copy; not shared between threads without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvand::pipeline::input::file::reader {

// The lines a record keeps, at the most.
inline constexpr size_t kRecordLines = 8;
// Older lines are dropped while the record spans more than this many bytes
// (the last line is always kept, whatever its length).
inline constexpr int64_t kRecordSpan = 4096;

// The checksum of bytes (XXH3 64).
uint64_t LineSum(std::string_view bytes) noexcept;

// One line handed out: where it starts, its length, and the checksum of its
// bytes without its final newline (nl: it has one).
struct lineSum {
  int64_t start = 0;
  int64_t len = 0;
  uint64_t sum = 0;
  bool nl = false;
  int64_t end() const noexcept { return start + len; }
};

// The lineSum of `line`, handed out from `start`.
lineSum SumOf(int64_t start, std::string_view line) noexcept;

class lineRecord {
 public:
  // Adds the line handed out next.
  void push(const lineSum& l) noexcept;
  void clear() noexcept { h_ = n_ = 0; }
  bool empty() const noexcept { return n_ == 0; }
  size_t size() const noexcept { return n_; }
  // The i-th line, oldest first.
  const lineSum& operator[](size_t i) const noexcept { return e_[(h_ + i) % kRecordLines]; }
  // The start of the first line and the end of the last (0 when empty).
  int64_t from() const noexcept { return n_ == 0 ? 0 : (*this)[0].start; }
  int64_t end() const noexcept { return n_ == 0 ? 0 : (*this)[n_ - 1].end(); }
  // The record of the first `k` lines.
  lineRecord prefix(size_t k) const noexcept;

  // The stored form (the ack table's linesums column): per line, oldest
  // first, its distance from the record's end, its length and its checksum.
  std::string encode() const;
  // The record of a stored form whose lines end at `end`; empty when the
  // form is malformed or does not end there.
  static lineRecord decode(std::string_view stored, int64_t end);

  bool operator==(const lineRecord& o) const noexcept;

 private:
  // A ring: the acknowledgement path adds a line per line acknowledged.
  std::array<lineSum, kRecordLines> e_{};
  size_t h_ = 0;
  size_t n_ = 0;
};

struct recordCheck {
  enum Verdict { kSame, kRewritten, kTruncated };
  Verdict verdict = kSame;
  // Where to read again (kRewritten: the first changed line; kTruncated: 0).
  int64_t from = 0;
  // The lines before `from` that are unchanged (kRewritten).
  size_t kept = 0;
};

// The one check. `bytes` are the file's bytes from rec.from() on, as many as
// were there (fewer than rec.end() - rec.from() when the file is shorter);
// `dataAfter` tells whether a byte other than NUL lies at rec.end().
recordCheck Check(const lineRecord& rec, std::string_view bytes, bool dataAfter) noexcept;

}  // namespace quorvand::pipeline::input::file::reader
