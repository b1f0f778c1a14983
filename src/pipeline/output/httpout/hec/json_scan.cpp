/*
 * Walks JSON text in place, checking its grammar, and hands out strings as undecoded views that
 * decode turns into text when needed. The methods share one cursor, pos_, which moves only
 * forward: a successful call leaves it just past what was read, and a grammar error leaves it on
 * the offending byte or at the end, where syntax picks it up for the message. Values nest through
 * skipValue, which calls itself for members and elements. String bodies are crossed by plainRun,
 * in blocks of 16 bytes where SSE2 is available.
 */
#include "pipeline/output/httpout/hec/json_scan.h"
#include "core/text/numbers.h"

#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text/text.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads four hexadecimal digits at raw[i]; -1 when they are not.
int32_t hex4(std::string_view raw, size_t i) {
  // Also covers input that ends within the escape, so the loop below never reads past the text.
  if (i + 4 > raw.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = core::text::HexValue(raw[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Position of the first byte at or after i that ends a run of plain string
// bytes: a quotation mark, a reverse solidus or a control byte (or n).
size_t plainRun(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  // Loads whole blocks only, so no byte at or past n is read. The remaining 15 bytes or fewer go
  // through the loop below.
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned v <= 0x1f exactly when max(v, 0x1f) == 0x1f.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    // Bit k stands for byte k of the block, so the lowest set bit is the first hit: a quotation
    // mark at byte 3 gives mask 8 and the result i + 3. The count is undefined for 0, hence the
    // test before it.
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    // As a plain signed char, UTF-8 bytes from 0x80 up would be negative and pass for control
    // bytes.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return n;
}

}  // namespace

void jsonScan::skipSpace() noexcept {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// The result '\0' stands for the end of input, but a NUL byte in the text gives it too, so callers
// tell the two apart by pos_.
char jsonScan::peek() noexcept {
  skipSpace();
  return pos_ < in_.size() ? in_[pos_] : '\0';
}

// Describes the byte under the cursor, so callers must place pos_ on the culprit before calling,
// or at the end to report truncated input.
core::Error jsonScan::syntax(std::string_view context) const {
  if (pos_ >= in_.size()) return core::Error("unexpected end of JSON input");
  std::string msg = "invalid character ";
  char c = in_[pos_];
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
    msg.push_back('\'');
    msg.push_back(c);
    msg.push_back('\'');
  } else {
    // Control and non-ASCII bytes are quoted so that the message stays printable.
    msg += core::text::Quote(std::string_view(&in_[pos_], 1));
  }
  msg.push_back(' ');
  msg.append(context);
  return core::Error(std::move(msg));
}

std::optional<core::Error> jsonScan::expect(char c, std::string_view context) {
  if (peek() != c || pos_ >= in_.size()) return syntax(context);
  ++pos_;
  return std::nullopt;
}

// Returns the bytes between the quotation marks with escapes checked but not decoded. The view
// points into the input and lives no longer than it.
core::Result<std::string_view> jsonScan::rawString() {
  if (peek() != '"') return std::unexpected(syntax("looking for beginning of value"));
  const size_t start = ++pos_;
  while (pos_ < in_.size()) {
    pos_ = plainRun(in_.data(), pos_, in_.size());
    if (pos_ >= in_.size()) break;
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      std::string_view raw = in_.substr(start, pos_ - start);
      ++pos_;
      return raw;
    }
    if (c < 0x20) return std::unexpected(syntax("in string literal"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (++pos_ >= in_.size()) break;
    switch (in_[pos_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        // Steps over the escaped character as well, so that an escaped quotation mark does not end
        // the string.
        ++pos_;
        break;
      case 'u':
        if (hex4(in_, pos_ + 1) < 0) {
          // Point at the first byte that is not a hexadecimal digit.
          size_t k = pos_ + 1;
          while (k < in_.size() && k < pos_ + 5 && core::text::HexValue(in_[k]) >= 0) ++k;
          pos_ = k;
          return std::unexpected(syntax("in \\u hexadecimal character escape"));
        }
        // Passes the u and its four digits. Surrogates are not paired here; decode deals with
        // them.
        pos_ += 5;
        break;
      default:
        return std::unexpected(syntax("in string escape code"));
    }
  }
  // The input ended inside the string; with the cursor at the end, syntax reports that and not a
  // character.
  pos_ = in_.size();
  return std::unexpected(syntax("in string literal"));
}

// Stops right after the word without looking further. In an array, [truex] fails at the x, where
// the caller wants a comma or a bracket.
std::optional<core::Error> jsonScan::skipLiteral(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size() || in_[pos_] != c) return syntax("in literal " + std::string(word) + " (expecting '" + c + "')");
    ++pos_;
  }
  return std::nullopt;
}

// Expects the cursor on the first byte, as it skips no space itself.
std::optional<core::Error> jsonScan::skipNumber() {
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (pos_ >= in_.size()) return syntax("in numeric literal");
  // A leading 0 stands alone: for 01 the number ends after the 0, and the 1 is left for the caller
  // to reject.
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(in_[pos_])) {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  } else {
    return syntax("in numeric literal");
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    // At least one digit has to follow the point, so 1. is an error; the exponent has the same
    // rule.
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return syntax("after decimal point in numeric literal");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return syntax("in exponent of numeric literal");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  return std::nullopt;
}

// Each nested object or array adds one to depth, so the limit bounds the recursion and with it the
// stack that hostile or broken input can use up.
std::optional<core::Error> jsonScan::skipValue(int depth) {
  if (depth > kMaxDepth) return core::Error("exceeded max depth");
  switch (peek()) {
    case '"': {
      auto s = rawString();
      if (!s) return s.error();
      return std::nullopt;
    }
    case '{': {
      ++pos_;
      // The empty object is settled before the loop, because inside it a name is required. That is
      // also why {"a":1,} fails: after the comma a closing brace is no name.
      if (peek() == '}') {
        ++pos_;
        return std::nullopt;
      }
      for (;;) {
        auto name = rawString();
        if (!name) {
          if (pos_ < in_.size() && in_[pos_] != '"') return syntax("looking for beginning of object key string");
          return name.error();
        }
        if (auto err = expect(':', "after object key")) return err;
        if (auto err = skipValue(depth + 1)) return err;
        char c = peek();
        if (c == ',') {
          ++pos_;
          continue;
        }
        if (c == '}' && pos_ < in_.size()) {
          ++pos_;
          return std::nullopt;
        }
        return syntax("after object key:value pair");
      }
    }
    case '[': {
      ++pos_;
      // As with objects, an empty array is handled apart, so a closing bracket after a comma is an
      // error.
      if (peek() == ']') {
        ++pos_;
        return std::nullopt;
      }
      for (;;) {
        if (auto err = skipValue(depth + 1)) return err;
        char c = peek();
        if (c == ',') {
          ++pos_;
          continue;
        }
        if (c == ']' && pos_ < in_.size()) {
          ++pos_;
          return std::nullopt;
        }
        return syntax("after array element");
      }
    }
    case 't':
      return skipLiteral("true");
    case 'f':
      return skipLiteral("false");
    case 'n':
      return skipLiteral("null");
    default:
      // Reached for any other byte and at the end of input, where syntax reports the end.
      if (pos_ < in_.size() && (in_[pos_] == '-' || isDigit(in_[pos_]))) return skipNumber();
      return syntax("looking for beginning of value");
  }
}

core::Result<int64_t> jsonScan::integer() {
  skipSpace();
  const size_t start = pos_;
  if (auto err = skipNumber()) return std::unexpected(*err);
  std::string_view text = in_.substr(start, pos_ - start);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The grammar check lets 1.5 and 1e3 through, but from_chars stops at the point or the e, short
  // of the end, and they are refused. A number too large for 64 bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(core::Error("json: cannot unmarshal number " + std::string(text) + " into an integer"));
  return v;
}

std::string jsonScan::decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A lone backslash at the very end is kept as it is.
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int32_t r = hex4(raw, i + 1);
        if (r < 0) {
          out.push_back('\\');
          out.push_back('u');
          break;
        }
        // Leaves i on the last digit; the loop's own increment moves to the byte after it.
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate needs its low half right after it.
          if (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
            int32_t lo = hex4(raw, i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              core::text::AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
              break;
            }
          }
          // i stays on the first escape, so whatever follows the unpaired half is still decoded by
          // itself.
          core::text::AppendRune(out, U'\uFFFD');
          break;
        }
        if (r >= 0xDC00 && r < 0xE000) {
          core::text::AppendRune(out, U'\uFFFD');
          break;
        }
        core::text::AppendRune(out, static_cast<char32_t>(r));
        break;
      }
      // The quotation mark, the reverse solidus and the solidus stand for themselves, and so does
      // an unknown escape.
      default: out.push_back(e); break;
    }
  }
  return out;
}

bool jsonScan::rawEquals(std::string_view raw, std::string_view want) {
  if (raw.find('\\') == std::string_view::npos) return raw == want;
  return decode(raw) == want;
}

}  // namespace quorvand::pipeline::output::httpout::hec
