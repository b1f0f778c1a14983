#include "pipeline/input/file/reader/line_record.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace quorvand::pipeline::input::file::reader {

namespace {
bool allZero(std::string_view b) noexcept { return b.find_first_not_of('\0') == std::string_view::npos; }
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
// The version of the stored form.
constexpr char kFormat = 1;
}  // namespace

uint64_t LineSum(std::string_view line) noexcept { return XXH3_64bits(line.data(), line.size()); }

lineSum SumOf(int64_t start, std::string_view line) noexcept {
  const bool nl = !line.empty() && line.back() == '\n';
  return {start, static_cast<int64_t>(line.size()), LineSum(nl ? line.substr(0, line.size() - 1) : line), nl};
}

void lineRecord::push(const lineSum& l) noexcept {
  if (n_ == kRecordLines) {
    h_ = (h_ + 1) % kRecordLines;
    --n_;
  }
  e_[(h_ + n_) % kRecordLines] = l;
  ++n_;
  const int64_t end = l.end();
  while (n_ > 1 && end - e_[h_].start > kRecordSpan) {
    h_ = (h_ + 1) % kRecordLines;
    --n_;
  }
}

lineRecord lineRecord::prefix(size_t k) const noexcept {
  lineRecord r = *this;
  r.n_ = std::min(k, n_);
  return r;
}

bool lineRecord::operator==(const lineRecord& o) const noexcept {
  if (n_ != o.n_) return false;
  for (size_t i = 0; i < n_; ++i) {
    const lineSum &a = (*this)[i], &b = o[i];
    if (a.start != b.start || a.len != b.len || a.sum != b.sum || a.nl != b.nl) return false;
  }
  return true;
}

std::string lineRecord::encode() const {
  std::string out;
  if (n_ == 0) return out;
  out.push_back(kFormat);
  const int64_t last = end();
  for (size_t i = 0; i < n_; ++i) {
    const lineSum& l = (*this)[i];
    putVarint(out, static_cast<uint64_t>(last - l.start));
    putVarint(out, static_cast<uint64_t>(l.len) << 1 | (l.nl ? 1 : 0));
    char sum[8];
    std::memcpy(sum, &l.sum, sizeof sum);
    out.append(sum, sizeof sum);
  }
  return out;
}

lineRecord lineRecord::decode(std::string_view in, int64_t end) {
  lineRecord r;
  if (in.empty() || in.front() != kFormat || end <= 0) return r;
  in.remove_prefix(1);
  while (!in.empty()) {
    uint64_t back = 0, lenNl = 0;
    if (r.n_ == kRecordLines || !getVarint(in, back) || !getVarint(in, lenNl) || in.size() < 8 ||
        back > static_cast<uint64_t>(end) || (lenNl >> 1) > back || ((lenNl & 1) != 0 && lenNl < 2))
      return {};
    const uint64_t len = lenNl >> 1;
    uint64_t sum;
    std::memcpy(&sum, in.data(), sizeof sum);
    in.remove_prefix(8);
    const int64_t start = end - static_cast<int64_t>(back);
    if (r.n_ != 0 && start < r.end()) return {};
    r.push({start, static_cast<int64_t>(len), sum, (lenNl & 1) != 0});
  }
  if (r.n_ == 0 || r.end() != end) return {};
  return r;
}

recordCheck Check(const lineRecord& rec, std::string_view bytes, bool dataAfter) noexcept {
  recordCheck out;
  if (rec.empty()) return out;
  const int64_t base = rec.from();
  // The file's first line speaks only when it is alone in the record.
  const size_t first = rec.size() > 1 && rec[0].start == 0 ? 1 : 0;
  size_t firstChanged = rec.size();
  bool changedBeforeSame = false, allZeros = true;
  for (size_t i = first; i < rec.size(); ++i) {
    const lineSum& l = rec[i];
    const int64_t at = l.start - base;
    bool changed = true;
    if (at + l.len <= static_cast<int64_t>(bytes.size())) {
      const std::string_view now = bytes.substr(static_cast<size_t>(at), static_cast<size_t>(l.len));
      changed = LineSum(l.nl ? now.substr(0, now.size() - 1) : now) != l.sum;
      // Alone in the record, the file's first line rewritten in place to
      // its length (a header's counter).
      if (changed && rec.size() == 1 && l.start == 0 && l.nl && now.back() == '\n') changed = false;
      if (!allZero(now)) allZeros = false;
    } else {
      allZeros = false;
    }
    if (changed) {
      if (firstChanged == rec.size()) firstChanged = i;
    } else if (firstChanged != rec.size()) {
      changedBeforeSame = true;
    }
  }
  if (firstChanged == rec.size()) return out;
  if (allZeros && dataAfter) return out;
  // Only the last lines changed, or only the last one, a part of a line
  // (no newline): read again from the first changed one.
  const bool lastPiece = firstChanged == rec.size() - 1 && !rec[firstChanged].nl;
  if (!changedBeforeSame && (firstChanged > first || lastPiece)) {
    out.verdict = recordCheck::kRewritten;
    out.from = rec[firstChanged].start;
    out.kept = firstChanged;
    return out;
  }
  out.verdict = recordCheck::kTruncated;
  return out;
}

}  // namespace quorvand::pipeline::input::file::reader
