#include "pipeline/input/prometheus/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/log/logger.h"
#include "core/text/numbers.h"
#include "pipeline/input/prometheus/parse_metrics.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}

constexpr size_t kBufferSize = 4096;

constexpr size_t kMaxHeld = kMaxHeldSamples;
// Series of one family whose counts are kept for the samples that follow
// their "_count".
constexpr size_t kMaxSeries = 65536;

// The line patterns work on bytes (Latin-1) so that a byte that is not
// valid UTF-8 is one more character, as any other, and never stops a match.
const re2::RE2& compiled(const char* pattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto* re = new re2::RE2(pattern, o);
  if (!re->ok()) {
    logger().Fatal().Printf("internal: prometheus pattern {} does not compile: {}", pattern, re->error());
  }
  return *re;
}

const re2::RE2& sampleRegexp() {
  static const re2::RE2& re =
      compiled(R"re(^(?P<metric_name>[\w:]+)({(?P<labels>.+)})?\s+(?P<val>[^\s]+)(\s+(?P<timestamp>[^\s]+))?$)re");
  return re;
}
const re2::RE2& sampleLabelsRegexp() {
  static const re2::RE2& re =
      compiled(R"re((^|{|\s|,)(?P<label_name>[\w]+)="(?P<label_value>([^"\\\n]|\\\\|\\n|\\")+)")re");
  return re;
}
const re2::RE2& helpRegexp() {
  static const re2::RE2& re = compiled(R"re(^#\s+HELP\s+(?P<metric_name>[^\s]+)\s+(.+)$)re");
  return re;
}
const re2::RE2& typeRegexp() {
  static const re2::RE2& re = compiled(R"re(^#\s+TYPE\s+(?P<metric_name>[^\s]+)\s+(.+)$)re");
  return re;
}

bool matchCommentRegexp(const re2::RE2& re, std::string_view line, std::string_view& name, std::string_view& text) {
  re2::StringPiece g[3];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, g, 3)) return false;
  name = std::string_view(g[1].data(), g[1].size());
  text = std::string_view(g[2].data(), g[2].size());
  return true;
}

constexpr auto kNameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return t;
}();
// A metric name may also hold ":" (recording rules and federation write
// job:requests:rate5m); a label name may not.
constexpr auto kMetricNameChars = [] {
  std::array<bool, 256> t = kNameChars;
  t[':'] = true;
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = kOnes * 0x80;

// The first byte of s from i on that ends a run, or s.size(): eight bytes a
// word, `stops` giving a word's lanes (their high bits) whose bytes end it,
// exact at least for the lowest flagged lane; `goesOn` decides the bytes of
// the last part word one at a time.
template <typename Stops, typename GoesOn>
size_t skipWhile(std::string_view s, size_t i, Stops stops, GoesOn goesOn) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      if (const uint64_t flags = stops(x); flags != 0) return i + static_cast<size_t>(std::countr_zero(flags) >> 3);
    }
  }
  while (i < n && goesOn(p[i])) ++i;
  return i;
}

// The end of the name characters of s from i on: a lane is a name
// character when its byte is a letter (folded to lower case), a digit or
// "_" (or ":" in a metric name). Every lane stays below 0x80 in the sums
// (bytes from 0x80 up are tested apart and are never name characters), so
// no carry crosses into the next lane.
template <bool kMetricName>
size_t skipNameCharsOf(std::string_view s, size_t i) {
  // Lanes of b whose byte lies in [lo, hi], for bytes below 0x80.
  const auto inRange = [](uint64_t b, uint64_t lo, uint64_t hi) {
    return (b + kOnes * (0x80 - lo)) & ~(b + kOnes * (0x7F - hi)) & kHigh;
  };
  // Lanes of b whose byte is c.
  const auto equal = [](uint64_t b, uint64_t c) { return ~((b ^ (kOnes * c)) + kOnes * 0x7F) & kHigh; };
  return skipWhile(
      s, i,
      [&](uint64_t x) {
        const uint64_t ascii = ~x & kHigh;
        const uint64_t b = x & ~kHigh;
        uint64_t other = equal(b, '_');
        if constexpr (kMetricName) other |= equal(b, ':');
        const uint64_t name = (inRange(b | (kOnes * 0x20), 'a', 'z') | inRange(b, '0', '9') | other) & ascii;
        return ~name & kHigh;
      },
      [](unsigned char c) { return kMetricName ? kMetricNameChars[c] : kNameChars[c]; });
}
size_t skipNameChars(std::string_view s, size_t i) { return skipNameCharsOf<false>(s, i); }
size_t skipMetricNameChars(std::string_view s, size_t i) { return skipNameCharsOf<true>(s, i); }

// The first byte of s from i on that is a blank or below (every \s byte
// is), or s.size(): a byte below 0x21 flags its lane; the lowest flag is
// exact, borrows only flag lanes above it.
size_t skipAboveBlank(std::string_view s, size_t i) {
  return skipWhile(
      s, i, [](uint64_t x) { return (x - kOnes * 0x21) & ~x & kHigh; }, [](unsigned char c) { return c > ' '; });
}

// The bytes that end a stretch of a label value: its closing quote, an
// escape, or a NUL (which becomes "-").
constexpr auto kValueStops = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\\'] = t[0] = true;
  return t;
}();

// value, cut to at most kMaxLabelValue bytes: never inside an escape
// sequence nor inside a UTF-8 character.
std::string_view cutValue(std::string_view value) {
  size_t k = kMaxLabelValue;
  while (k > 0 && (static_cast<unsigned char>(value[k]) & 0xC0) == 0x80) --k;
  size_t backslashes = 0;
  while (backslashes < k && value[k - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) --k;
  return value.substr(0, k);
}

// The identity of a sample whose labels were cut or left out: its name and
// the labels it kept, written as a block, then "#" and a hash of the whole
// block as written, so that series that differ only past the cut stay
// apart without their text being held.
void shortIdentity(Metric& m, std::string_view whole, size_t nameEnd) {
  m.uniqueName.assign(m.name);
  m.uniqueName.push_back('{');
  for (size_t k = 0; k < m.labels.size(); ++k) {
    if (k > 0) m.uniqueName.push_back(',');
    m.uniqueName.append(m.labels[k].label);
    m.uniqueName.append("=\"");
    m.uniqueName.append(m.labels[k].value);
    m.uniqueName.push_back('"');
  }
  m.uniqueName.append("}#");
  m.uniqueName.append(fmt::format("{:016x}", IdentityHash(whole)));
  m.cutLabelsHash = IdentityHash(whole.substr(nameEnd));
}

// Replaces s with v, keeping s's buffer (assign's general path costs more
// for the short texts of a sample).
void setText(std::string& s, std::string_view v) {
  s.clear();
  s.append(v.data(), v.size());
}

// The white space that trimming removes: ASCII \t \n \v \f \r and blank,
// U+0085, U+00A0 and the other Unicode space characters.
size_t spaceWidthAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;                                                  // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Width of a white-space character that ends at s[end-1], 0 when none.
size_t spaceWidthBefore(std::string_view s, size_t end) {
  for (size_t w = 1; w <= 3 && w <= end; ++w) {
    if (spaceWidthAt(s, end - w) == w) return w;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t w = spaceWidthAt(s, b);
    if (w == 0) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    // A byte below 0x80 is never the tail of a wider space character.
    const unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        --e;
        continue;
      }
      break;
    }
    size_t w = spaceWidthBefore(s, e);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Milliseconds since the epoch as a time; instants past what a time holds
// saturate.
pipeline::Time fromMillis(int64_t ms) {
  constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > lim) return pipeline::Time::max();
  if (ms < -lim) return pipeline::Time::min();
  return pipeline::Time(std::chrono::nanoseconds(ms * 1000000));
}

// The value and timestamp of a sample line, shared by both paths. False
// (after the warning) when either does not read as a number.
bool readValueAndTime(Metric& m, pipeline::Time now, std::string_view line, std::string_view val,
                      std::string_view ts, bool hasTs, bool fast) {
  double plain;
  std::optional<double> v;
  if (core::text::ParsePlainDecimal(val, plain)) {
    v = plain;
  } else {
    v = core::text::ParseFloat(val);
  }
  if (!v) {
    if (fast) {
      logger().Warn().Printf("failed to parse value as float from {} (val = {})", line, val);
    } else {
      logger().Warn().Printf("failed to parse value as float from {}", line);
    }
    return false;
  }
  m.val = *v;
  if (hasTs) {
    auto t = core::text::ParseInt64(ts);
    if (!t) {
      logger().Warn().Printf("failed to parse ts as int from {}", line);
      return false;
    }
    m.ts = fromMillis(*t);
  } else {
    m.ts = now;
  }
  return true;
}

// RE2's \s: space, tab, line feed, form feed and carriage return.
bool isRegexpSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// matchComment; a line cut at its line feed by the reader (checkLF false)
// cannot hold one, so it is not searched for.
bool matchCommentLine(std::string_view line, std::string_view keyword, std::string_view& name,
                      std::string_view& text, bool checkLF);

}  // namespace

uint64_t IdentityHash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

bool matchComment(std::string_view line, std::string_view keyword, std::string_view& name, std::string_view& text) {
  return matchCommentLine(line, keyword, name, text, true);
}

namespace {
bool matchCommentLine(std::string_view line, std::string_view keyword, std::string_view& name,
                      std::string_view& text, bool checkLF) {
  // "#", white space, the keyword, white space, a name of non-space bytes,
  // white space and at least one byte: helpRegexp and typeRegexp by hand.
  size_t i = 1;
  if (line.empty() || line[0] != '#') return false;
  size_t start = i;
  while (i < line.size() && isRegexpSpace(line[i])) ++i;
  if (i == start || line.substr(i, keyword.size()) != keyword) return false;
  i += keyword.size();
  start = i;
  while (i < line.size() && isRegexpSpace(line[i])) ++i;
  if (i == start) return false;
  const size_t nameStart = i;
  // Every \s byte is at most a blank: the name's bytes are passed with one
  // comparison each, and only a control byte is looked at more closely.
  for (;;) {
    i = skipAboveBlank(line, i);
    if (i < line.size() && !isRegexpSpace(line[i])) {
      ++i;
      continue;
    }
    break;
  }
  if (i == nameStart) return false;
  const size_t nameEnd = i;
  while (i < line.size() && isRegexpSpace(line[i])) ++i;
  if (i == nameEnd || i == line.size()) return false;
  // ".+" stops at a line feed.
  if (checkLF && line.find('\n', i) != std::string_view::npos) return false;
  name = line.substr(nameStart, nameEnd - nameStart);
  text = line.substr(i);
  return true;
}
}  // namespace

std::optional<Metric> parseSampleFast(pipeline::Time now, std::string_view line) {
  Metric m;
  if (!parseSampleFastInto(now, line, m)) return std::nullopt;
  return m;
}

bool parseSampleFastInto(pipeline::Time now, std::string_view line, Metric& m) {
  // One pass, stretch by stretch: the name, the label block, the value and
  // the timestamp, each separated by blanks only. A line that ends early
  // still reads its value and timestamp (and warns when they do not read as
  // numbers); a byte out of place drops the line silently.
  const size_t n = line.size();
  size_t i = 0;
  size_t nameEnd = 0;
  size_t idEnd = std::string_view::npos;  // end of the identity (exclusive)
  size_t valStart = 0, valEnd = 0;
  size_t tsStart = 0, tsEnd = 0;
  bool hasVal = false;
  bool hasTs = false;
  // Labels are written over the slots already there, so their strings keep
  // their buffers; the count is settled at the end.
  size_t nLabels = 0;
  size_t labelBytes = 0;
  m.valuesCut = 0;
  m.labelsLeftOut = 0;
  m.cutLabelsHash = 0;

  i = skipMetricNameChars(line, 0);
  nameEnd = i;
  if (i == n) goto numbers;
  if (line[i] == ' ') {
    idEnd = i;
    goto value;
  }
  if (line[i] != '{') return false;
  ++i;
  for (;;) {
    while (i < n && line[i] == ' ') ++i;
    if (i == n) goto numbers;
    if (line[i] == '}') {
      idEnd = ++i;
      goto value;
    }
    {
      const size_t labelStart = i;
      i = skipNameChars(line, i);
      if (i == labelStart) return false;
      if (i == n) goto numbers;
      if (line[i] != '=') return false;
      const std::string_view labelName = line.substr(labelStart, i - labelStart);
      // A label cut short by the end of the line is kept, with no value.
      const auto keepEmpty = [&] {
        if (nLabels == m.labels.size()) m.labels.emplace_back();
        metricLabel& lb = m.labels[nLabels++];
        setText(lb.label, labelName);
        lb.value.clear();
      };
      if (++i == n) {
        keepEmpty();
        goto numbers;
      }
      if (line[i] != '"') return false;
      // The value is taken as written, escapes included, in one piece.
      const size_t vs = ++i;
      bool nul = false;
      for (;;) {
        while (i < n && !kValueStops[static_cast<unsigned char>(line[i])]) ++i;
        if (i >= n) {
          keepEmpty();
          goto numbers;
        }
        if (line[i] == '"') break;
        if (line[i] == '\0') {
          nul = true;
          ++i;
          continue;
        }
        if (i + 1 < n && line[i + 1] == '\0') nul = true;
        i += 2;  // the escaped byte, whatever it is
      }
      std::string_view value = line.substr(vs, i - vs);
      ++i;
      labelBytes += labelName.size() + std::min(value.size(), kMaxLabelValue) + kLabelOverhead;
      if (labelBytes > kMaxLabelBytes) {
        // Past what one record may carry: the label is left out, and the
        // sample still counts as the series it is (its identity below).
        ++m.labelsLeftOut;
      } else {
        if (value.size() > kMaxLabelValue) {
          value = cutValue(value);
          ++m.valuesCut;
        }
        if (nLabels == m.labels.size()) m.labels.emplace_back();
        metricLabel& lb = m.labels[nLabels++];
        setText(lb.label, labelName);
        setText(lb.value, value);
        if (nul) std::replace(lb.value.begin(), lb.value.end(), '\0', '-');
      }
    }
    if (i == n) goto numbers;
    if (line[i] == ',') {
      ++i;
      continue;
    }
    if (line[i] == '}') {
      idEnd = ++i;
      goto value;
    }
    return false;
  }

value:
  while (i < n && line[i] == ' ') ++i;
  if (i == n) goto numbers;
  valStart = i;
  while (i < n && line[i] != ' ') ++i;
  valEnd = i;
  hasVal = true;
  while (i < n && line[i] == ' ') ++i;
  if (i == n) goto numbers;
  tsStart = i;
  while (i < n && line[i] != ' ') ++i;  // the rest of the line is ignored
  tsEnd = i;
  hasTs = true;

numbers:
  if (nameEnd == 0) return false;
  {
    const std::string_view name = line.substr(0, nameEnd);
    const std::string_view val = hasVal ? line.substr(valStart, valEnd - valStart) : std::string_view();
    const std::string_view ts = hasTs ? line.substr(tsStart, tsEnd - tsStart) : std::string_view();
    if (!readValueAndTime(m, now, line, val, ts, hasTs, true)) return false;
    m.labels.resize(nLabels);
    m.counter = 0;
    m.counterSet = false;
    setText(m.name, name);
    if (idEnd == std::string_view::npos || idEnd == nameEnd) {
      setText(m.uniqueName, name);
    } else if (m.valuesCut == 0 && m.labelsLeftOut == 0) {
      setText(m.uniqueName, line.substr(0, idEnd));
    } else {
      shortIdentity(m, line.substr(0, idEnd), nameEnd);
    }
  }
  return true;
}

std::optional<Metric> parseSample(pipeline::Time now, std::string_view line) {
  const re2::RE2& re = sampleRegexp();
  re2::StringPiece g[7];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, g, 7)) {
    logger().Debug().Printf("failed to parse {}", line);
    return std::nullopt;
  }
  Metric m;
  std::string_view name(g[1].data(), g[1].size());
  std::string_view block = g[2].data() ? std::string_view(g[2].data(), g[2].size()) : std::string_view();
  if (!block.empty()) {
    const re2::RE2& lre = sampleLabelsRegexp();
    re2::StringPiece lg[4];
    size_t pos = 0;
    re2::StringPiece text(block.data(), block.size());
    while (pos <= block.size() && lre.Match(text, pos, block.size(), re2::RE2::UNANCHORED, lg, 4)) {
      m.labels.push_back(metricLabel{std::string(lg[2].data(), lg[2].size()), std::string(lg[3].data(), lg[3].size())});
      size_t end = static_cast<size_t>(lg[0].data() - block.data()) + lg[0].size();
      pos = end > pos ? end : pos + 1;
    }
  }
  std::string_view val(g[4].data(), g[4].size());
  bool hasTs = g[6].data() != nullptr;
  std::string_view ts = hasTs ? std::string_view(g[6].data(), g[6].size()) : std::string_view();
  if (!readValueAndTime(m, now, line, val, ts, hasTs, false)) return std::nullopt;
  m.name.assign(name);
  m.uniqueName.assign(name);
  m.uniqueName.append(block);
  return m;
}

std::unique_ptr<Parser> Parser::New(std::string urlString, bool fastParser, std::unique_ptr<core::httpx::Reader> r) {
  core::httpx::Reader* raw = r.get();
  return std::unique_ptr<Parser>(new Parser(std::move(urlString), fastParser, raw, std::move(r)));
}

std::unique_ptr<Parser> Parser::New(std::string urlString, bool fastParser, core::httpx::Reader& r) {
  return std::unique_ptr<Parser>(new Parser(std::move(urlString), fastParser, &r, nullptr));
}

std::unique_ptr<Parser> Parser::NewInMemory(std::string urlString, bool fastParser, std::string_view text) {
  auto p = std::unique_ptr<Parser>(new Parser(std::move(urlString), fastParser, nullptr, nullptr));
  p->readInPlace_ = true;
  p->memory_ = text;
  return p;
}

Parser::Parser(std::string urlString, bool fastParser, core::httpx::Reader* r,
               std::unique_ptr<core::httpx::Reader> owned)
    : now(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
      urlString_(std::move(urlString)),
      r_(r),
      owned_(std::move(owned)),
      fastParser_(fastParser),
      buf_(kBufferSize),
      timer_(parserTimerVec().WithLabels({std::string_view(urlString_)})->Start()) {
  // A body already in memory (a buffered scrape) is read in place.
  if (auto* bytes = dynamic_cast<core::httpx::BytesReader*>(r_)) {
    const std::string_view all = bytes->Bytes();
    const size_t at = static_cast<size_t>(std::clamp<int64_t>(bytes->Position(), 0, static_cast<int64_t>(all.size())));
    inMemory_ = bytes;
    readInPlace_ = true;
    memory_ = all.substr(at);
  }
}

bool Parser::readLine(std::string_view& line) {
  if (readInPlace_) {
    if (eof_) return false;
    const void* nl = std::memchr(memory_.data() + memoryPos_, '\n', memory_.size() - memoryPos_);
    if (nl == nullptr) {
      // The end; a last line without a line feed is not a line.
      unfinished_ = static_cast<int64_t>(memory_.size() - memoryPos_);
      errReader_ = ErrEndOfStream;
      eof_ = true;
      if (inMemory_ != nullptr) (void)inMemory_->Seek(0, core::httpx::Whence::kEnd);
      return false;
    }
    const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - (memory_.data() + memoryPos_)) + 1;
    line = memory_.substr(memoryPos_, len);
    memoryPos_ += len;
    return true;
  }
  longLine_.clear();
  bool usingLong = false;
  for (;;) {
    if (start_ < end_) {
      const char* base = buf_.data() + start_;
      const void* nl = std::memchr(base, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        start_ += len;
        if (usingLong) {
          longLine_.append(base, len);
          line = longLine_;
        } else {
          line = std::string_view(base, len);
        }
        return true;
      }
      // No line feed in what is buffered: keep it and read more.
      if (start_ == 0 && end_ == buf_.size()) {
        longLine_.append(buf_.data(), end_);
        usingLong = true;
        start_ = end_ = 0;
      } else if (usingLong) {
        longLine_.append(base, end_ - start_);
        start_ = end_ = 0;
      } else {
        std::memmove(buf_.data(), base, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
    } else {
      start_ = end_ = 0;
    }
    if (eof_) return false;
    auto n = r_->Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      errReader_ = n.error();
      eof_ = true;
      return false;
    }
    if (*n == 0) {
      unfinished_ = static_cast<int64_t>(longLine_.size() + (end_ - start_));
      errReader_ = ErrEndOfStream;
      eof_ = true;
      return false;
    }
    end_ += *n;
  }
}

std::string_view Parser::reservedLabel() const {
  return kind_ == Kind::kSummary ? std::string_view("quantile") : std::string_view("le");
}

bool Parser::countable(const Metric& m) const {
  if (kind_ != Kind::kHistogram && kind_ != Kind::kSummary) return false;
  return hasPrefix(m.name, mTypeName_);
}

namespace {
// The usual TYPE words, shared by every parser: a family's type then costs
// no allocation.
const std::shared_ptr<const std::string>* knownType(std::string_view word) {
  static const std::shared_ptr<const std::string> words[] = {
      std::make_shared<const std::string>("counter"), std::make_shared<const std::string>("gauge"),
      std::make_shared<const std::string>("histogram"), std::make_shared<const std::string>("summary"),
      std::make_shared<const std::string>("untyped")};
  for (const auto& w : words) {
    if (*w == word) return &w;
  }
  return nullptr;
}
}  // namespace

void Parser::setType(std::string_view name, std::string_view word) {
  mTypeName_.assign(name);
  if (const auto* known = knownType(word)) {
    mType_ = *known;
  } else {
    mType_ = std::make_shared<const std::string>(word);
  }
  kind_ = word == "histogram" ? Kind::kHistogram : word == "summary" ? Kind::kSummary : Kind::kOther;
}

void Parser::resetType() {
  mType_.reset();
  kind_ = Kind::kNone;
}

Metric& Parser::freeSlot() {
  if (batchSize_ == ring_.size()) {
    // Full (or not yet made): double, keeping the order from the front.
    std::vector<Metric> grown(ring_.empty() ? 8 : ring_.size() * 2);
    for (size_t k = 0; k < batchSize_; ++k) grown[k] = std::move(slot(k));
    ring_ = std::move(grown);
    head_ = 0;
  }
  return slot(batchSize_);
}

namespace {
void appendSize(std::string& out, size_t n) {
  if (n < 10) {  // most label names and many values
    out.push_back(static_cast<char>('0' + n));
    return;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));  // (pointer, length): the iterator form goes the long way
}
}  // namespace

std::string Parser::labelSetKey(const std::vector<metricLabel>& labels) {
  sortedCountLabels(labels);
  std::string key;
  for (const metricLabel* lb : countLabels_) {
    appendSize(key, lb->label.size());
    key.push_back(':');
    key.append(lb->label);
    appendSize(key, lb->value.size());
    key.push_back(':');
    key.append(lb->value);
  }
  return key;
}

namespace {
// Member by member: std::swap's three moves of a whole sample cost more
// than the swap of each part, and this runs for every sample handed out.
void swapSamples(Metric& a, Metric& b) noexcept {
  a.uniqueName.swap(b.uniqueName);
  a.name.swap(b.name);
  a.labels.swap(b.labels);
  std::swap(a.val, b.val);
  std::swap(a.ts, b.ts);
  std::swap(a.counter, b.counter);
  std::swap(a.counterSet, b.counterSet);
  std::swap(a.valuesCut, b.valuesCut);
  std::swap(a.labelsLeftOut, b.labelsLeftOut);
  std::swap(a.cutLabelsHash, b.cutLabelsHash);
  a.mType.swap(b.mType);
  a.mHelp.swap(b.mHelp);
}

// a < b for label names, the first bytes compared in line: names of one
// set mostly differ there, and the library compare is a call.
bool nameLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

bool sameText(const std::string& a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}
}  // namespace

void Parser::sortedCountLabels(const std::vector<metricLabel>& labels) {
  const std::string_view reserved = reservedLabel();
  countLabels_.clear();
  bool sorted = true;
  for (const auto& lb : labels) {
    if (sameText(lb.label, reserved)) continue;
    if (!countLabels_.empty() && nameLess(lb.label, countLabels_.back()->label)) sorted = false;
    countLabels_.push_back(&lb);
  }
  if (!sorted) {
    std::stable_sort(countLabels_.begin(), countLabels_.end(),
                     [](const metricLabel* a, const metricLabel* b) { return nameLess(a->label, b->label); });
  }
}

const std::string& Parser::buildKey(const std::vector<metricLabel>& labels) {
  sortedCountLabels(labels);
  // Names hold no "=" on either path, and the value's length is written
  // as raw bytes: no number formatting per label.
  size_t size = 0;
  for (const metricLabel* lb : countLabels_) size += lb->label.size() + 5 + lb->value.size();
  countKey_.resize(size);
  char* out = countKey_.data();
  for (const metricLabel* lb : countLabels_) {
    std::memcpy(out, lb->label.data(), lb->label.size());
    out += lb->label.size();
    *out++ = '=';
    const uint32_t n = static_cast<uint32_t>(lb->value.size());
    std::memcpy(out, &n, sizeof n);
    out += sizeof n;
    std::memcpy(out, lb->value.data(), lb->value.size());
    out += lb->value.size();
  }
  return countKey_;
}

void Parser::clearFamily() {
  series_.clear();
  pendingSeries_ = 0;
  lastSeries_ = nullptr;
}

bool Parser::sameSeries(const std::vector<metricLabel>& a, const std::vector<metricLabel>& b) const {
  const std::string_view reserved = reservedLabel();
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && sameText(a[i].label, reserved)) ++i;
    while (j < b.size() && sameText(b[j].label, reserved)) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (!sameText(a[i].label, b[j].label) || !sameText(a[i].value, b[j].value)) return false;
    ++i;
    ++j;
  }
}

void Parser::finish() {
  if (finished_) return;
  finished_ = true;
  timer_.Done();
  parserBytesVec().WithLabels({std::string_view(urlString_)})->Value(static_cast<double>(totalRead_));
  parserLinesVec().WithLabels({std::string_view(urlString_)})->Value(static_cast<double>(count_));
}

core::Result<Metric> Parser::Next() {
  Metric m;
  auto r = NextInto(m);
  if (!r) return std::unexpected(r.error());
  return m;
}

core::Result<void> Parser::NextInto(Metric& out) {
  for (;;) {
    // 1. Hand out what the batch holds: the caller's old sample takes the
    // slot, its buffers to be written over by a later line.
    if (batchSize_ > 0) {
      swapSamples(out, slot(0));
      head_ = (head_ + 1) & (ring_.size() - 1);
      --batchSize_;
      ++handedOut_;
      return core::Ok();
    }
    // 2. The end.
    if (errReader_) {
      finish();
      return std::unexpected(*errReader_);
    }
    // 3 to 12: read lines until something can be handed out.
    bool handOut = false;
    while (!handOut) {
      std::string_view raw;
      if (!readLine(raw)) break;
      totalRead_ += static_cast<int64_t>(raw.size());
      std::string_view line = trimSpace(raw);
      if (line.empty()) {
        resetType();
        mHelp_.reset();
        clearFamily();
        handOut = true;
        break;
      }
      if (line[0] == '#') {
        std::string_view name, word;
        // The reader cut the line at its line feed: none is left inside.
        if (fastParser_ ? matchCommentLine(line, "HELP", name, word, false)
                        : matchCommentRegexp(helpRegexp(), line, name, word)) {
          mHelpName_.assign(name);
          if (word.size() > kMaxLabelValue) {
            // As long as a body: it would make every event of its family
            // too large for a collector to take.
            word = cutValue(word);
            ++helpsCut_;
          }
          mHelp_ = std::make_shared<const std::string>(word);
        } else if (fastParser_ ? matchCommentLine(line, "TYPE", name, word, false)
                               : matchCommentRegexp(typeRegexp(), line, name, word)) {
          setType(name, word);
          clearFamily();
        }
        handOut = true;
        break;
      }
      Metric& m = freeSlot();
      bool parsedOK = false;
      if (fastParser_) {
        parsedOK = parseSampleFastInto(now, line, m);
      } else if (std::optional<Metric> parsed = parseSample(now, line)) {
        m = std::move(*parsed);
        parsedOK = true;
      }
      if (!parsedOK) {
        if (!countBeforeMalformed_) countBeforeMalformed_ = count_;
        continue;
      }
      if (logger().TraceEnabled()) logger().Trace().Printf("{} parsed {}", count_, line);
      ++count_;
      if (m.valuesCut != 0 || m.labelsLeftOut != 0) ++samplesCut_;
      // The slot mostly holds a sample of the same family already: no
      // reference count to move then.
      if (hasPrefix(m.name, mHelpName_)) {
        if (m.mHelp != mHelp_) m.mHelp = mHelp_;
      } else {
        mHelpName_.clear();
        mHelp_.reset();
        m.mHelp.reset();
      }
      if (hasPrefix(m.name, mTypeName_)) {
        if (m.mType != mType_) m.mType = mType_;
      } else {
        mTypeName_.clear();
        resetType();
        m.mType.reset();
      }
      const bool isCountable = countable(m);
      const uint64_t seq = handedOut_ + batchSize_;
      seriesState* series = nullptr;
      if (isCountable) {
        // The lines of one series mostly follow each other: when the
        // sample before, still in the batch, has the same labels but the
        // reserved one, its series is this one's.
        if (lastSeries_ != nullptr && lastSeq_ + 1 == seq && batchSize_ > 0 &&
            sameSeries(m.labels, slot(batchSize_ - 1).labels)) {
          series = lastSeries_;
        } else {
          auto [at, made] = series_.try_emplace(buildKey(m.labels));
          if (made && series_.size() > kMaxSeries && pendingSeries_ == 0) {
            // A family of very many series would keep a count for each:
            // with none waiting, the counts read so far are forgotten when
            // another series comes (a later sample of a forgotten series
            // waits for its count again, or goes without).
            clearFamily();
            at = series_.try_emplace(countKey_).first;
          }
          series = &at->second;
        }
        lastSeries_ = series;
        lastSeq_ = seq;
      }
      ++batchSize_;
      if (!isCountable) {
        // Nothing waits for a count: the sample goes at once, so a body
        // that never ends a family (millions of names, no comment or blank
        // line) is never held whole as samples.
        handOut = pendingSeries_ == 0 || batchSize_ >= kMaxHeld;
        continue;
      }
      Metric& added = m;
      seriesState& st = *series;
      if (endsWith(added.name, "_count")) {
        const double v = added.val;
        st.count = v;
        st.hasCount = true;
        added.counter = v;
        added.counterSet = true;
        if (!st.pending.empty()) {
          for (uint64_t s : st.pending) {
            // Samples already handed out belong to their caller.
            if (s < handedOut_) continue;
            Metric& waiting = slot(s - handedOut_);
            waiting.counter = v;
            waiting.counterSet = true;
          }
          st.pending.clear();
          --pendingSeries_;
        }
        if (pendingSeries_ == 0) handOut = true;
      } else if (st.hasCount) {
        added.counter = st.count;
        added.counterSet = true;
        if (pendingSeries_ == 0) handOut = true;
      } else {
        if (st.pending.empty()) ++pendingSeries_;
        st.pending.push_back(seq);
      }
      if (batchSize_ >= kMaxHeld) handOut = true;
    }
  }
}

}  // namespace quorvand::pipeline::input::prometheus
