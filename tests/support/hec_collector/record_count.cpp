#include "tests/support/hec_collector/record_count.h"

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace quorvand::testsupport {

namespace {

std::string codeText(int64_t code) {
  switch (code) {
    case 5: return "No data";
    case 6: return "Invalid data format";
    case 7: return "Incorrect index";
    case 12: return "Event field is required";
    case 13: return "Event field cannot be blank";
    case 15: return "Error in handling indexed fields";
    default: return "Error";
  }
}

// Characters that may follow a literal or a number: the structural ones
// and blanks (simdjson's own rule).
constexpr std::array<bool, 256> kEndsAtom = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\r{}[]:,")) t[c] = true;
  return t;
}();

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool hexDigit(uint8_t c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A record's verdict from the walk: a code, or kDoubt for one the DOM
// must settle.
constexpr int kIndexed = 0;
constexpr int kDoubt = -1;

// Numbers that simdjson takes without question: an integer of at most 18
// digits, or a decimal of at most 18 before its point, 100 after and an
// exponent of at most two digits (finite and not subnormal). Others (a huge
// integer, an exponent out of range) are the DOM's to judge.
int number(const uint8_t* p) {
  if (*p == '-') ++p;
  int whole = 0;
  if (*p == '0') {
    ++p;
    whole = 1;
  } else if (digit(*p)) {
    while (digit(*p)) ++p, ++whole;
  } else {
    return 6;
  }
  int fraction = 0;
  if (*p == '.') {
    ++p;
    if (!digit(*p)) return 6;
    while (digit(*p)) ++p, ++fraction;
  }
  int exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!digit(*p)) return 6;
    while (digit(*p)) ++p, ++exponent;
  }
  if (!kEndsAtom[*p]) return 6;
  return whole > 18 || fraction > 100 || exponent > 2 ? kDoubt : kIndexed;
}

bool literal(const uint8_t* p, std::string_view word) {
  return std::memcmp(p, word.data(), word.size()) == 0 && kEndsAtom[p[word.size()]];
}

// The first stage's parser of each thread, grown to the largest input.
struct stage1 {
  std::unique_ptr<simdjson::internal::dom_parser_implementation> impl;
  size_t capacity = 0;

  bool fit(size_t size) {
    if (impl && capacity > size) return true;
    const size_t want = std::max(size + 1, capacity * 2);
    if (!impl) {
      if (simdjson::get_active_implementation()->create_dom_parser_implementation(want, simdjson::DEFAULT_MAX_DEPTH,
                                                                                 impl))
        return false;
    } else if (impl->allocate(want, simdjson::DEFAULT_MAX_DEPTH)) {
      return false;
    }
    capacity = want;
    return true;
  }
};

// The thread's parser of the first stage.
stage1& threadStage1() {
  thread_local stage1 parser;
  return parser;
}

// A bit per byte of the 64 at p that equals c: by AVX2 where the core has
// it (half the instructions of SSE2's, and then the masks find sparse
// escapes as fast as memchr does), else by SSE2, or one byte at a time.
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline uint64_t bytesEqualAVX2(const uint8_t* p, uint8_t c) {
  const __m256i want = _mm256_set1_epi8(static_cast<char>(c));
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, want)))} |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, want)))} << 32;
}
inline uint64_t bytesEqualSSE2(const uint8_t* p, uint8_t c) {
  const __m128i want = _mm_set1_epi8(static_cast<char>(c));
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want)))} << (16 * i);
  }
  return bits;
}
#else
inline uint64_t bytesEqualBytes(const uint8_t* p, uint8_t c) {
  uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) bits |= uint64_t{p[i] == c} << i;
  return bits;
}
#endif

// Whether the escape whose backslash is at p is one the walk can judge
// (not an invalid one, nor an escaped surrogate, whose pairing the DOM
// checks).
bool plainEscape(const uint8_t* p) {
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u':
      if (!hexDigit(p[2]) || !hexDigit(p[3]) || !hexDigit(p[4]) || !hexDigit(p[5])) return false;
      return !((p[2] | 0x20) == 'd' && !(p[3] >= '0' && p[3] <= '7'));  // D800-DFFF
    default:
      return false;
  }
}

// The escapes of in[0, end), which starts outside strings: a bit per byte
// that starts one (the backslashes not escaped themselves, found 64 bytes
// at a time as simdjson's first stage finds them), and the position of the
// first the walk cannot judge, or `end`. Most escapes of the records are
// \" and \\, told apart from the rest without looking at each.
template <uint64_t (*bytesEqual)(const uint8_t*, uint8_t)>
[[gnu::always_inline]] inline size_t findEscapesWith(const char* in, size_t end, std::vector<uint64_t>& starts) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  const size_t words = (end + 63) / 64;
  starts.resize(words + 1);
  const auto* u = reinterpret_cast<const uint8_t*>(in);
  size_t doubt = end;
  uint64_t carry = 0;  // the first byte of the next word is escaped
  // The bytes after the last one are the padding: readable, and whatever
  // they hold the record is cut there.
  for (size_t w = 0; w < words; ++w) {
    const uint8_t* p = u + 64 * w;
    const uint64_t all = bytesEqual(p, '\\');
    uint64_t backslash = all;
    if (w + 1 == words && end % 64 != 0) backslash &= (uint64_t{1} << (end % 64)) - 1;
    uint64_t escaped = carry, escape = 0;
    if (backslash != 0) {
      // Runs of backslashes: every other one, from each run's first, starts
      // an escape.
      const uint64_t potential = backslash & ~carry;
      const uint64_t codes = (((potential << 1) | kOdd) - potential) ^ kOdd;
      escaped = codes ^ (backslash | carry);
      escape = codes & backslash;
    }
    carry = escape >> 63;
    starts[w] = escape;
    if (doubt != end || escaped == 0) continue;
    for (uint64_t rare = escaped & ~(all | bytesEqual(p, '"')); rare != 0; rare &= rare - 1) {
      const size_t at = 64 * w + static_cast<size_t>(std::countr_zero(rare)) - 1;
      if (!plainEscape(u + at)) {
        doubt = at;
        break;
      }
    }
  }
  starts[words] = 0;
  // An escape at the last byte escapes the first of the next word.
  if (carry != 0 && doubt == end && !plainEscape(u + 64 * words - 1)) doubt = 64 * words - 1;
  return doubt;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t findEscapesAVX2(const char* in, size_t end, std::vector<uint64_t>& starts) {
  return findEscapesWith<bytesEqualAVX2>(in, end, starts);
}
#endif

size_t findEscapes(const char* in, size_t end, std::vector<uint64_t>& starts) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? findEscapesAVX2(in, end, starts) : findEscapesWith<bytesEqualSSE2>(in, end, starts);
#else
  return findEscapesWith<bytesEqualBytes>(in, end, starts);
#endif
}

// Whether a bit of `bits` is set in [from, to).
bool anyBit(const std::vector<uint64_t>& bits, size_t from, size_t to) {
  if (from >= to) return false;
  const size_t first = from / 64, last = (to - 1) / 64;
  const uint64_t head = ~uint64_t{0} << (from % 64);
  const uint64_t tail = ~uint64_t{0} >> (63 - (to - 1) % 64);
  if (first == last) return (bits[first] & head & tail) != 0;
  if ((bits[first] & head) != 0 || (bits[last] & tail) != 0) return true;
  for (size_t w = first + 1; w < last; ++w)
    if (bits[w] != 0) return true;
  return false;
}

// Walks the records over the structural characters idx[0, n), one at a
// time: each record's verdict, or kDoubt. The escapes' starts (a bit per
// byte) tell whether a key might spell "event" with one.
class walker {
 public:
  walker(const uint8_t* buf, const uint32_t* idx, uint32_t n, const std::vector<uint64_t>& escapes)
      : buf_(buf), idx_(idx), at_(idx), end_(idx + n), escapes_(escapes) {}

  // The next record's first structural character.
  uint32_t at() const { return static_cast<uint32_t>(at_ - idx_); }

  int record() {
    const uint8_t* const buf = buf_;
    const uint32_t* ip = at_;
    const uint32_t* const end = end_;
    uint32_t pos = 0;
    // The next structural character (0 past the last).
    auto next = [&]() -> uint8_t {
      if (ip == end) return 0;
      pos = *ip++;
      return buf[pos];
    };
    auto fail = [&](uint8_t c) {
      at_ = ip;
      return c == 0 ? kDoubt : 6;
    };
    uint8_t c = next();
    if (c != '{') return fail(c);
    c = next();
    if (c == '}') {
      at_ = ip;
      return 12;  // no "event"
    }
    bool hasEvent = false;
    int event = kIndexed;  // the last "event" member's verdict
    // The record's members.
    for (;;) {
      if (c != '"') return fail(c);
      const uint32_t key = pos;
      const bool isEvent = std::memcmp(buf + key, "\"event\"", 7) == 0;
      c = next();
      if (c != ':') return fail(c);
      // A key may spell "event" with escapes, in at least 12 bytes
      // ("\u0065vent").
      if (!isEvent && pos - key >= 12 && escaped(key, pos)) {
        at_ = ip;
        return kDoubt;
      }
      c = next();
      if (isEvent) {
        hasEvent = true;
        event = eventValue(c, pos);
      }
      if (c != '"') {
        if (const int v = c == '{' || c == '[' ? nested(c, ip, pos) : scalar(c, pos); v != kIndexed) {
          at_ = ip;
          return v;
        }
      }
      c = next();
      if (c == ',') {
        c = next();
        continue;
      }
      if (c != '}') return fail(c);
      at_ = ip;
      return hasEvent ? event : 12;
    }
  }

 private:
  // A literal or a number at pos (c its first character), or neither.
  int scalar(uint8_t c, uint32_t pos) const {
    const uint8_t* p = buf_ + pos;
    switch (c) {
      case 't': return literal(p, "true") ? kIndexed : 6;
      case 'f': return literal(p, "false") ? kIndexed : 6;
      case 'n': return literal(p, "null") ? kIndexed : 6;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return number(p);
      default:
        return c == 0 ? kDoubt : 6;
    }
  }

  // A member's value that opens an object or array (c), walked to its end.
  int nested(uint8_t c, const uint32_t*& ip, uint32_t& pos) {
    auto next = [&]() -> uint8_t {
      if (ip == end_) return 0;
      pos = *ip++;
      return buf_[pos];
    };
    size_t depth = 0;
    for (;;) {
      // c opens a value.
      if (c == '{' || c == '[') {
        // The record's own object is one level more.
        if (depth + 2 >= simdjson::DEFAULT_MAX_DEPTH) return kDoubt;
        containers_[depth++] = c;
        const uint8_t close = c == '{' ? '}' : ']';
        c = next();
        if (c != close) {
          if (containers_[depth - 1] == '[') continue;
          if (c != '"') return c == 0 ? kDoubt : 6;
          c = next();
          if (c != ':') return c == 0 ? kDoubt : 6;
          c = next();
          continue;
        }
        --depth;
      } else if (c != '"') {
        if (const int v = scalar(c, pos); v != kIndexed) return v;
      }
      // After a value: the next member or element, or the ends of the
      // containers it closes.
      for (;;) {
        if (depth == 0) return kIndexed;
        const bool object = containers_[depth - 1] == '{';
        c = next();
        if (c == ',') {
          c = next();
          if (object) {
            if (c != '"') return c == 0 ? kDoubt : 6;
            c = next();
            if (c != ':') return c == 0 ? kDoubt : 6;
            c = next();
          }
          break;
        }
        if (c != (object ? '}' : ']')) return c == 0 ? kDoubt : 6;
        --depth;
      }
    }
  }

  // Whether an escape starts in [from, to).
  bool escaped(uint32_t from, uint32_t to) const { return anyBit(escapes_, from, to); }

  // The verdict on an "event" member's value: blank (null, or a string
  // of blanks, escaped or not) or not. An invalid escape is left to the
  // escapes' check.
  int eventValue(uint8_t c, uint32_t pos) const {
    if (c == 'n') return 13;  // a literal other than null fails later
    if (c != '"') return kIndexed;
    for (const uint8_t* p = buf_ + pos + 1;;) {
      if (*p == ' ') {
        ++p;
        continue;
      }
      if (*p == '"') return 13;
      if (*p != '\\') return kIndexed;
      if (p[1] == 't' || p[1] == 'n' || p[1] == 'r') {
        p += 2;
        continue;
      }
      // \u0009, \u000a, \u000d and \u0020.
      if (p[1] != 'u' || p[2] != '0' || p[3] != '0') return kIndexed;
      const uint8_t a = p[4], b = static_cast<uint8_t>(p[5] | 0x20);
      if (!((a == '0' && (b == '9' || b == 'a' || b == 'd')) || (a == '2' && b == '0'))) return kIndexed;
      p += 6;
    }
  }

  const uint8_t* buf_;
  const uint32_t* idx_;
  const uint32_t* at_;
  const uint32_t* end_;
  const std::vector<uint64_t>& escapes_;
  std::array<uint8_t, simdjson::DEFAULT_MAX_DEPTH> containers_;
};

}  // namespace

bool BlankText(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string EventError(int64_t code, int64_t number) {
  return "{\"text\":\"" + codeText(code) + "\",\"code\":" + std::to_string(code) +
         ",\"invalid-event-number\":" + std::to_string(number) + "}";
}

void ParseRecords(std::string_view in, const std::set<std::string, std::less<>>& rejected, RecordsVerdict& v,
                  std::vector<HECEvent>* keep) {
  simdjson::dom::parser parser;
  simdjson::dom::document_stream docs;
  const size_t batch = std::max<size_t>(in.size(), 1 << 20);
  if (parser.parse_many(in.data(), in.size(), batch).get(docs)) {
    v.error = EventError(6, v.n);
    return;
  }
  for (auto it = docs.begin(); it != docs.end(); ++it) {
    simdjson::dom::element doc;
    simdjson::dom::object obj;
    if ((*it).get(doc) || doc.get(obj)) {
      v.error = EventError(6, v.n);
      return;
    }
    HECEvent e;
    if (keep != nullptr) e.raw = std::string(it.source());
    bool hasEvent = false;
    bool blank = false;
    std::optional<std::string> index;
    for (auto field : obj) {
      const std::string_view key = field.key;
      std::string_view text;
      const bool isText = field.value.get(text) == simdjson::SUCCESS;
      if (key == "event") {
        hasEvent = true;
        blank = isText ? BlankText(text) : field.value.is_null();
      }
      if (keep == nullptr && (key != "index" || rejected.empty())) continue;
      std::string value = isText ? std::string(text) : simdjson::minify(field.value);
      if (key == "index") index = value;
      if (keep != nullptr) e.members[std::string(key)] = std::move(value);
    }
    if (!hasEvent) {
      v.error = EventError(12, v.n);
      return;
    }
    if (blank) {
      v.error = EventError(13, v.n);
      return;
    }
    if (index && rejected.count(*index) != 0) {
      v.error = EventError(7, v.n + 1);  // code 7 counts its events from 1
      return;
    }
    if (keep != nullptr) keep->push_back(std::move(e));
    ++v.n;
  }
  if (docs.truncated_bytes() > 0) v.error = EventError(6, v.n);
}

size_t CountRecords(std::string_view in, bool last, RecordsVerdict& v) {
  stage1& parser = threadStage1();
  thread_local std::vector<uint64_t> escapes;
  const auto* buf = reinterpret_cast<const uint8_t*>(in.data());
  if (in.size() >= std::numeric_limits<uint32_t>::max() || !parser.fit(in.size())) {
    v.error = EventError(6, v.n);
    return in.size();
  }
  // As the DOM's stream does: the structural characters of the complete
  // records, those of a cut one at the end left out.
  const simdjson::error_code err = parser.impl->stage1(buf, in.size(), simdjson::stage1_mode::streaming_partial);
  uint32_t n = parser.impl->n_structural_indexes;
  const uint32_t* idx = parser.impl->structural_indexes.get();
  if (err == simdjson::EMPTY || err == simdjson::CAPACITY) {
    // No complete record yet (or one longer than the bytes so far).
    n = 0;
  } else if (err) {
    // Bytes that are no JSON text at all (invalid UTF-8, a raw control
    // character in a string): the DOM's stream runs this stage over the
    // whole body before any record, and refuses them all.
    v.n = 0;
    v.error = EventError(6, 0);
    return in.size();
  }
  const size_t complete = n == 0 ? 0 : idx[n];
  const size_t doubtAt = findEscapes(in.data(), complete, escapes);
  walker w(buf, idx, n, escapes);
  while (w.at() < n) {
    const uint32_t k = w.at();
    const int verdict = w.record();
    const size_t end = w.at() < n ? idx[w.at()] : complete;
    if (verdict == kDoubt || doubtAt < end) {
      // The DOM judges from this record on.
      const size_t to = last ? in.size() : complete;
      ParseRecords(in.substr(idx[k], to - idx[k]), {}, v, nullptr);
      return to;
    }
    if (verdict != kIndexed) {
      v.error = EventError(verdict, v.n);
      return in.size();
    }
    ++v.n;
  }
  if (!last) return complete;
  if (!BlankText(in.substr(complete))) v.error = EventError(6, v.n);
  return in.size();
}

namespace {

// Whether the first stage, run over all of `in` as over a body's last
// bytes, finds no JSON text in them.
bool refusedText(std::string_view in) {
  stage1& parser = threadStage1();
  if (in.size() >= std::numeric_limits<uint32_t>::max() || !parser.fit(in.size())) return true;
  const simdjson::error_code err = parser.impl->stage1(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                                       simdjson::stage1_mode::streaming_final);
  return err != simdjson::SUCCESS && err != simdjson::EMPTY;
}

}  // namespace

void RefuseWholeIfText(std::string_view rest, RecordsVerdict& v) {
  if (v.error.empty() || !refusedText(rest)) return;
  v.n = 0;
  v.error = EventError(6, 0);
}

size_t CountWindows(std::string_view in, size_t& window, RecordsVerdict& v) {
  size_t at = 0;
  while (v.error.empty() && in.size() - at > window) {
    // Windows end after a closing brace, never inside a character; a
    // record longer than one is counted in a window twice as long.
    const size_t close = in.substr(at, window).rfind('}');
    const size_t used = close == std::string_view::npos ? 0 : CountRecords(in.substr(at, close + 1), false, v);
    if (!v.error.empty()) return at;
    at += used;
    window = used == 0 ? 2 * window : kCountWindow;
  }
  return at;
}

void CountBody(std::string_view in, RecordsVerdict& v) {
  size_t window = kCountWindow;
  const size_t at = CountWindows(in, window, v);
  if (v.error.empty()) CountRecords(in.substr(at), true, v);
  RefuseWholeIfText(in.substr(at), v);
}

}  // namespace quorvand::testsupport
