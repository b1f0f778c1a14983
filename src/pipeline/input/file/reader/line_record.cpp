#include "pipeline/input/file/reader/line_record.h"

#include "pipeline/input/file/reader/line_buffer.h"

#define XXH_INLINE_ALL
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvand::pipeline::input::file::reader {

namespace {
bool allZero(std::string_view b) noexcept { return b.find_first_not_of('\0') == std::string_view::npos; }
// Whether bytes hold something a writer could not put there by chance
// alone: a byte other than whitespace (a CR of a CRLF newline included)
// and NUL.
bool hasContent(std::string_view b) noexcept {
  for (const char c : b) {
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case '\v': case '\f': case '\0': continue;
      default: return true;
    }
  }
  return false;
}
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
bool getVarint(std::string_view& in, uint64_t& v) noexcept {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}
// The version of the stored form. Version 1 (up to 8 lines, checksums
// without the newline) is read as no record: its rows keep the rules of
// rows without one until their next save. Version 2 took a line over 2 KiB
// by its first and last KiB: its records of shorter lines alone hold the
// same checksums and are read; the others are no record.
constexpr char kFormat = 3;
constexpr char kFormatEnds = 2;
constexpr uint64_t kFormatEndsWhole = 2048;
// The bytes a check reads at once from a file before the bytes it was
// given, when the record's end lies within them.
constexpr int64_t kViewBlock = 64 * 1024;

uint32_t partsSum(std::string_view head, std::string_view tail) noexcept {
  return static_cast<uint32_t>(XXH3_64bits_withSeed(tail.data(), tail.size(), XXH3_64bits(head.data(), head.size())));
}

// 1: the line is as it was handed out; 0: changed (or beyond the end of the
// file); -1: its bytes could not be read. `zeros` is cleared unless every
// byte compared reads as NUL.
int compareLine(const lineSum& l, fileView& file, bool& zeros) noexcept {
  const int64_t n = l.len();
  if (n <= kWholeCompared) {
    const auto b = file.bytes(l.start, static_cast<size_t>(n));
    if (!b) return -1;
    if (static_cast<int64_t>(b->size()) < n) {
      zeros = false;
      return 0;
    }
    if (zeros && !allZero(*b)) zeros = false;
    return static_cast<uint32_t>(XXH3_64bits(b->data(), b->size())) == l.sum ? 1 : 0;
  }
  constexpr auto part = static_cast<size_t>(kLongPart);
  const auto head = file.bytes(l.start, part);
  if (!head) return -1;
  if (head->size() < part) {
    zeros = false;
    return 0;
  }
  if (zeros && !allZero(*head)) zeros = false;
  const uint64_t seed = XXH3_64bits(head->data(), head->size());
  const auto tail = file.bytes(l.end() - kLongPart, part);
  if (!tail) return -1;
  if (tail->size() < part) {
    zeros = false;
    return 0;
  }
  if (zeros && !allZero(*tail)) zeros = false;
  return static_cast<uint32_t>(XXH3_64bits_withSeed(tail->data(), tail->size(), seed)) == l.sum ? 1 : 0;
}
// The bytes a reader skipped before a line (a run of NUL bytes, [from,
// to)) as the check compares them: 1 while they still read as NUL where
// compared, their first and last kComparedPart bytes (a hole written over
// where the reader stepped past it, or a truncation inside it and lines
// written again there); 0 when not, or the file ends before them; -1 when
// they cannot be read.
int compareSkipped(int64_t from, int64_t to, fileView& file) noexcept {
  auto zeros = [&](int64_t at, int64_t n) {
    const auto b = file.bytes(at, static_cast<size_t>(n));
    if (!b) return -1;
    return static_cast<int64_t>(b->size()) == n && allZero(*b) ? 1 : 0;
  };
  const int64_t n = to - from;
  if (n <= 2 * kComparedPart) return zeros(from, n);
  const int c = zeros(from, kComparedPart);
  return c != 1 ? c : zeros(to - kComparedPart, kComparedPart);
}
}  // namespace

// The checksum's code in line here: this is its one call per line.
[[gnu::flatten]] uint32_t WholeSum(const char* p, size_t n) noexcept {
  return static_cast<uint32_t>(XXH3_64bits(p, n));
}

lineSum SumOf(int64_t start, std::string_view line) noexcept {
  const size_t n = line.size();
  bool content;
  uint32_t sum;
  if (static_cast<int64_t>(n) <= kWholeCompared) {
    content = hasContent(line);
    sum = WholeSum(line.data(), n);
  } else {
    constexpr auto part = static_cast<size_t>(kLongPart);
    const std::string_view head = line.substr(0, part), tail = line.substr(n - part);
    content = hasContent(head) || hasContent(tail);
    sum = partsSum(head, tail);
  }
  // A part of a line (no newline yet) proves nothing: a longer line
  // begins with the same bytes.
  if (n == 0 || line.back() != '\n') content = false;
  return {start, static_cast<uint32_t>(n) | (content ? lineSum::kContent : 0U), sum};
}

void lineRecord::settle() noexcept {
  tail_ = kRecordLines + 1;
  const int64_t last = end();
  for (;;) {
    if (n_ - f_ > kFooterLines) f_ = n_ - kFooterLines;
    if (f_ >= n_ || last - fStart_ <= kFooterSpan) break;
    fStart_ = (*this)[f_].start;
    if (last - fStart_ <= kFooterSpan) break;
    ++f_;
  }
  while (f_ > kEvidenceLines) dropOldest();
}

struct gatheredLine::hashState {
  XXH3_state_t s;
};

gatheredLine::gatheredLine() = default;
gatheredLine::~gatheredLine() = default;
gatheredLine::gatheredLine(gatheredLine&&) noexcept = default;
gatheredLine& gatheredLine::operator=(gatheredLine&&) noexcept = default;

lineSum gatheredLine::addPiece(int64_t start, std::string_view piece) {
  const bool whole = !piece.empty() && piece.back() == '\n';
  // A whole line after a line gathered apart: nothing to keep.
  if (whole && (start_ < 0 || start != start_ + len_)) {
    start_ = -1;
    return SumOf(start, piece);
  }
  if (start_ < 0 || start != start_ + len_) {
    start_ = start;
    len_ = 0;
    content_ = false;
    head_.clear();
    tail_.clear();
    if (!all_) all_ = std::make_unique<hashState>();
    XXH3_64bits_reset(&all_->s);
  }
  const int64_t lineStart = start_;
  len_ += static_cast<int64_t>(piece.size());
  if (len_ <= kWholeCompared) {
    XXH3_64bits_update(&all_->s, piece.data(), piece.size());
    if (!content_) content_ = hasContent(piece);
  }
  constexpr auto part = static_cast<size_t>(kLongPart);
  if (head_.size() < part) head_.append(piece.substr(0, part - head_.size()));
  if (piece.size() >= part) {
    tail_.assign(piece.substr(piece.size() - part));
  } else {
    tail_.append(piece);
    if (tail_.size() > part) tail_.erase(0, tail_.size() - part);
  }
  lineSum l;
  if (len_ <= kWholeCompared) {
    const bool content = whole && content_;
    l = {lineStart, static_cast<uint32_t>(len_) | (content ? lineSum::kContent : 0U),
         static_cast<uint32_t>(XXH3_64bits_digest(&all_->s))};
  } else {
    const bool content = whole && (hasContent(head_) || hasContent(tail_));
    l = {lineStart, static_cast<uint32_t>(len_) | (content ? lineSum::kContent : 0U), partsSum(head_, tail_)};
  }
  // A whole line ends the gathering: the next piece begins another.
  if (whole) start_ = -1;
  return l;
}

size_t NewestOf(const lineSum* e, size_t n) noexcept {
  size_t entries = 0;
  for (size_t i = n; i-- > 1;) {
    // A line that does not grow the one before it (as push tells) is an
    // entry of its own. The first is pushed with the rest whatever it is:
    // whether it grows the record's newest line is the record's to tell.
    if ((e[i].start != e[i - 1].start || e[i].len() < e[i - 1].len()) && ++entries == kRecordLines) return i;
  }
  return 0;
}

void lineRecord::place(const lineSum& l) noexcept {
  if (n_ > 0) {
    const size_t last = slot(n_ - 1);
    if (e_[last].start == l.start && l.len() >= e_[last].len()) {
      e_[last] = l;
      tag_[last] = tagOf(l);
      return;
    }
  }
  if (n_ == kRecordLines) dropOldest();
  const size_t s = slot(n_);
  e_[s] = l;
  tag_[s] = tagOf(l);
  ++n_;
}

void lineRecord::push(const lineSum& l) noexcept {
  place(l);
  settle();
}

void lineRecord::pushAll(const lineSum* l, size_t n) noexcept {
  if (n == 0) return;
  // Lines with a whole record after them would only be pushed out again.
  const size_t from = n > kRecordLines ? NewestOf(l, n) : 0;
  for (size_t i = from; i < n; ++i) place(l[i]);
  settle();
}

lineRecord lineRecord::prefix(size_t k) const noexcept {
  lineRecord r = *this;
  r.n_ = std::min(k, n_);
  r.f_ = 0;
  r.fStart_ = 0;
  r.settle();
  return r;
}

bool lineRecord::noneLike(const lineSum& l, size_t p, size_t a, size_t b) const noexcept {
  const uint8_t t = tagOf(l);
  for (size_t j = a; j < b; ++j)
    if (tag_[j] == t && j != p && e_[j].sameAs(l)) return false;
  return true;
}

bool lineRecord::unique(size_t i) const noexcept {
  // The slots in use, in at most two runs of the ring.
  const size_t p = slot(i);
  const lineSum& l = e_[p];
  const size_t last = h_ + n_;
  if (last <= kRecordLines) return noneLike(l, p, h_, last);
  return noneLike(l, p, h_, kRecordLines) && noneLike(l, p, 0, last - kRecordLines);
}

size_t lineRecord::tail() const noexcept {
  if (tail_ <= kRecordLines) return tail_;
  size_t found = 0;
  tail_ = n_;
  for (size_t i = n_; i-- > 0;) {
    if ((*this)[i].content() && unique(i) && ++found == kEvidenceNeeded) {
      tail_ = i;
      break;
    }
  }
  return tail_;
}

int64_t lineRecord::TailFrom() const noexcept {
  const size_t t = tail();
  return t < n_ ? (*this)[t].start : from();
}

bool lineRecord::operator==(const lineRecord& o) const noexcept {
  if (n_ != o.n_) return false;
  for (size_t i = 0; i < n_; ++i) {
    const lineSum &a = (*this)[i], &b = o[i];
    if (a.start != b.start || !a.sameAs(b)) return false;
  }
  return true;
}

std::string lineRecord::encode() const {
  std::string out;
  if (n_ == 0) return out;
  out.reserve(1 + n_ * 8);
  out.push_back(kFormat);
  int64_t prev = end();
  for (size_t i = 0; i < n_; ++i) {
    const lineSum& l = (*this)[i];
    // The first line's distance back from the end; then each line's gap
    // after the one before (0 but for skipped bytes).
    putVarint(out, static_cast<uint64_t>(i == 0 ? prev - l.start : l.start - prev));
    putVarint(out, static_cast<uint64_t>(l.len()) << 1 | (l.content() ? 1 : 0));
    char sum[4];
    std::memcpy(sum, &l.sum, sizeof sum);
    out.append(sum, sizeof sum);
    prev = l.end();
  }
  return out;
}

lineRecord lineRecord::decode(std::string_view in, int64_t end) {
  lineRecord r;
  if (in.empty() || (in.front() != kFormat && in.front() != kFormatEnds) || end <= 0) return r;
  const bool ends = in.front() == kFormatEnds;
  in.remove_prefix(1);
  int64_t prev = end;
  bool first = true;
  while (!in.empty()) {
    uint64_t gap = 0, lenContent = 0;
    if (r.n_ == kRecordLines || !getVarint(in, gap) || !getVarint(in, lenContent) || in.size() < 4) return {};
    const uint64_t len = lenContent >> 1;
    if (ends && len > kFormatEndsWhole) return {};
    const uint64_t room = static_cast<uint64_t>(end - (first ? 0 : prev));
    if (gap > static_cast<uint64_t>(end) || len == 0 || len >= lineSum::kContent || (first ? gap : gap + len) > room) return {};
    const int64_t start = first ? end - static_cast<int64_t>(gap) : prev + static_cast<int64_t>(gap);
    if (start + static_cast<int64_t>(len) > end) return {};
    uint32_t sum;
    std::memcpy(&sum, in.data(), sizeof sum);
    in.remove_prefix(4);
    r.push({start, static_cast<uint32_t>(len) | ((lenContent & 1) != 0 ? lineSum::kContent : 0U), sum});
    prev = start + static_cast<int64_t>(len);
    first = false;
  }
  if (r.n_ == 0 || r.end() != end) return {};
  return r;
}

void handedRecord::pushApart(const lineSum& l) {
  if (pending_) {
    pending_->moveTo(rec_);
    pending_->push(l);
    return;
  }
  rec_.push(l);
  if (++direct_ == kDirectLines) pending_ = std::make_unique<waiting>();
}

sharedRecord::sharedRecord(const lineRecord& r) {
  if (r.empty()) return;
  auto b = std::make_shared<recordBlock>(kRecordDelta);
  b->base = r;
  b_ = std::move(b);
}

lineRecord sharedRecord::get() const {
  if (!b_) return {};
  lineRecord r = b_->base;
  r.pushAll(b_->lines.get(), n_);
  return r;
}

void passedLines::reset(const lineRecord& r) {
  b_.reset();
  n_ = 0;
  if (r.empty()) return;
  b_ = std::make_shared<recordBlock>(kRecordDelta);
  b_->base = r;
}

void passedLines::pushAll(const lineSum* l, size_t n) {
  if (n == 0) return;
  // A run of a few lines is a quiet file's; more come from a file passed
  // a batch at a time. A file that went quiet after a burst (its backlog
  // read at a start) keeps a block of a few lines again, not the wide one:
  // a host of such files would each hold that room for nothing. A fast
  // file's burst often ends in a short run: only several in a row tell.
  const bool few = n < 8;
  smallRuns_ = few ? smallRuns_ + 1 : 0;
  const size_t cap = few ? kRecordDelta : kWideDelta;
  if (!b_) b_ = std::make_shared<recordBlock>(cap);
  if (b_->cap > cap && smallRuns_ >= kQuietRuns) renew(cap);
  while (n != 0) {
    if (n_ == b_->cap) renew(cap);
    const size_t k = std::min(n, b_->cap - n_);
    std::copy(l, l + k, b_->lines.get() + n_);
    n_ += k;
    l += k;
    n -= k;
  }
}

void passedLines::renew(size_t cap) {
  // A new block, as the records handed out read the old one: made from the
  // whole record so far.
  auto b = std::make_shared<recordBlock>(cap);
  b->base = b_->base;
  b->base.pushAll(b_->lines.get(), n_);
  b_ = std::move(b);
  n_ = 0;
}

std::optional<std::string_view> bytesView::bytes(int64_t at, size_t len) {
  if (at >= base_) {
    const auto off = static_cast<size_t>(at - base_);
    if (off >= bytes_.size()) return std::string_view();
    return bytes_.substr(off, len);
  }
  if (readAt_ >= 0 && at >= readAt_ && at + static_cast<int64_t>(len) <= readAt_ + static_cast<int64_t>(read_.size()))
    return std::string_view(read_).substr(static_cast<size_t>(at - readAt_), len);
  if (fd_ < 0) return std::nullopt;
  // The rest of the record with it, when that is near: the lines of a
  // record are asked for one after another.
  int64_t to = at + static_cast<int64_t>(len);
  if (recordEnd_ > to && recordEnd_ - at <= kViewBlock) to = recordEnd_;
  read_.resize(static_cast<size_t>(to - at));
  size_t got = 0;
  while (got < read_.size()) {
    const ssize_t r = detail::Pread()(fd_, read_.data() + got, read_.size() - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      readAt_ = -1;
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  read_.resize(got);
  readAt_ = at;
  return std::string_view(read_).substr(0, std::min(len, got));
}

recordCheck Check(const lineRecord& rec, fileView& file, bool dataAfter, bool lastIsPart, bool whole) noexcept {
  recordCheck out;
  const size_t n = rec.size();
  if (n == 0) return out;
  // 1: unchanged, 0: changed.
  std::array<int8_t, kRecordLines> same{};
  bool zeros = true;
  // The i-th line, and with it the bytes skipped before it when `gap`: a
  // skipped run no longer all NUL is a change of the line after it (read
  // again, it is read from the end of the line before).
  auto skippedBefore = [&](size_t i) { return i > 0 && rec[i].start > rec[i - 1].end() && !(lastIsPart && i == n - 1); };
  auto compare = [&](size_t i, bool gap) {
    if (gap && skippedBefore(i)) {
      const int g = compareSkipped(rec[i - 1].end(), rec[i].start, file);
      if (g <= 0) {
        if (g == 0) zeros = false;
        return g;
      }
    }
    return compareLine(rec[i], file, zeros);
  };
  // The newest evidence lines and the lines after them first: unchanged,
  // the file only grew. A record that reaches the file's start is compared
  // whole (t is 0).
  const size_t t = whole ? 0 : rec.firstCompared();
  size_t looked = n;
  if (t < n) {
    bool all = true;
    for (size_t i = t; i < n; ++i) {
      // What was skipped before the newest evidence line lies before the
      // bytes a read of new data brings: looked at with the rest.
      const int c = compare(i, i > t);
      if (c < 0) return out;
      same[i] = static_cast<int8_t>(c);
      if (c == 0) all = false;
    }
    if (all) return out;
    looked = t;
    if (same[t] == 1 && skippedBefore(t)) {
      const int g = compareSkipped(rec[t - 1].end(), rec[t].start, file);
      if (g < 0) return out;
      if (g == 0) {
        same[t] = 0;
        zeros = false;
      }
    }
  }
  for (size_t i = 0; i < looked; ++i) {
    const int c = compare(i, true);
    if (c < 0) return out;
    same[i] = static_cast<int8_t>(c);
  }
  if (std::all_of(same.begin(), same.begin() + static_cast<ptrdiff_t>(n), [](int8_t s) { return s == 1; }))
    return out;
  if (zeros && dataAfter) {
    // A copy-truncate under a writer at its own offset leaves zeros from
    // the file's start up to what it writes; bytes written at the start
    // are a file truncated, preallocated and written again.
    if (rec.from() == 0) return out;
    const auto head = file.bytes(0, 1);
    if (!head) return out;
    if (head->empty() || (*head)[0] == '\0') return out;
  }
  // The evidence: unchanged lines with content, met once in the record;
  // one such line alone can match by chance (a closing tag that a file
  // written again holds at the same offset), so it takes two.
  size_t first = n, last = n, evidence = 0;
  for (size_t i = 0; i < n; ++i) {
    if (same[i] == 1 && rec[i].content() && rec.unique(i)) {
      if (first == n) first = i;
      last = i;
      ++evidence;
    }
  }
  if (evidence < kEvidenceNeeded) first = last = n;
  auto truncated = [&] {
    out.verdict = recordCheck::kTruncated;
    return out;
  };
  // From the end of the unchanged line before (bytes skipped between the
  // two, a run of NUL bytes, may hold lines now).
  auto readAgainFrom = [&](size_t i) {
    out.verdict = recordCheck::kRewritten;
    out.from = i > 0 ? rec[i - 1].end() : rec[i].start;
    out.kept = i;
    return out;
  };
  if (first == n) {
    // Too little evidence. Where the record reaches the file's start and
    // its first whole lines are unchanged, what stands before the first
    // changed line is, byte for byte, what was handed out: reading again
    // from there loses nothing, and sends again only what a read from 0
    // would (a file of one line, a status line rewritten in place, the first
    // entries of a JSON array, a partial last line completed).
    if (rec[0].start == 0) {
      size_t i = 0;
      while (i < n && same[i] == 1 && rec[i].content()) ++i;
      if (i < n && same[i] == 0 && (i > 0 || n == 1)) return readAgainFrom(i);
    }
    return truncated();
  }
  // Changed lines before or between evidence lines: a header rewritten in
  // place, or a file truncated and written again whose later lines came
  // back alike (a crash loop's trace, a cron job's output). The bytes
  // cannot tell the two apart: the file is read again from its start.
  for (size_t i = 0; i < last; ++i)
    if (same[i] == 0) return truncated();
  for (size_t i = last + 1; i < n; ++i)
    if (same[i] == 0) return readAgainFrom(i);
  return out;
}

recordCheck Check(const lineRecord& rec, std::string_view bytes, bool dataAfter) noexcept {
  bytesView view(rec.from(), bytes);
  return Check(rec, view, dataAfter);
}

}  // namespace quorvand::pipeline::input::file::reader
