/*
 * Splits a stream of bytes into its top-level JSON values and checks their syntax on the way,
 * without decoding them. Next runs scan over the bytes in buf_ and, when these run out, shifts the
 * unfinished value to the front and reads more behind it. The parse state lives in members, so a
 * read may break off at any byte and scan resumes there without looking at earlier bytes again. In
 * the buffer start_ <= pos_ <= end_ holds: the value's first byte, the next byte to look at, and
 * the end of what was read.
 */
#include "core/jsonx/value_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quorvand::core::jsonx {

// Next reports ErrEOF when the input ends between values, which includes empty or blank input, and
// ErrUnexpectedEOF when it ends inside one.
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrSyntax = Error::Sentinel("json: syntax error");
const Error ErrValueTooLarge = Error::Sentinel("json: value exceeds the size limit");

// What the next byte may be. Enclosing containers are not part of the state: stack_ holds their
// opening brackets, innermost last.
enum class ValueStream::St : uint8_t {
  kBetween,        // top level, before a value
  kBeginValue,     // a value must start
  kBeginValueOrEnd,  // after '['
  kBeginKeyOrEnd,  // after '{'
  kBeginKey,       // after ',' in an object
  kString,
  kEscape,
  kEscapeHex,
  kAfterKey,       // expects ':'
  kAfterValue,     // inside a container: ',' or its end
  // Of the number states, kZero, kInt, kFrac and kExp are those in which the number may end; the
  // others still need a digit.
  kNeg,
  kZero,
  kInt,
  kDot,
  kFrac,
  kE,
  kESign,
  kExp,
  kLiteral,
};

namespace {

// The most bytes asked of read_ at once; near the size limit Next asks for fewer.
constexpr size_t kReadSize = 65536;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shows one byte, not one character, for error messages: a line feed becomes '\x0a', and a UTF-8
// sequence is shown by the byte that failed.
std::string quoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

}  // namespace

// A limit of 0 means no limit.
ValueStream::ValueStream(ReadFunc read, size_t maxValueBytes)
    : read_(std::move(read)), max_(maxValueBytes == 0 ? SIZE_MAX : maxValueBytes), st_(St::kBetween) {}

// Returns false so that scan can return it directly; Next tells an error from a need for more
// bytes by err_.
bool ValueStream::fail(char c, const char* context) {
  err_ = Error::Wrap(fmt::format("invalid character {} {}", quoteChar(c), context), ErrSyntax);
  return false;
}

// Closes the value that ends just before pos_. Callers must first have popped its bracket and
// moved pos_ past its last byte. Returns true only for a top-level value; inside a container
// scanning goes on.
bool ValueStream::endValue() {
  if (stack_.empty()) {
    valueEnd_ = pos_;
    st_ = St::kBetween;
    inValue_ = false;
    return true;
  }
  st_ = St::kAfterValue;
  return false;
}

// Returns true when a top-level value ended at valueEnd_; false when more
// bytes are needed or an error was set.
bool ValueStream::scan() {
  // Stays valid for the whole call, as only Next moves or resizes the buffer.
  const char* b = buf_.data();
  while (pos_ < end_) {
    char c = b[pos_];
    // In the cases below, break consumes c through the increment after the switch; continue does
    // not, because pos_ has already been moved or c must be looked at again in a new state.
    switch (st_) {
      case St::kBetween:
        if (isBlank(c)) {
          ++pos_;
          // Blanks between values are dropped here, so they are neither kept in the buffer nor
          // counted against the limit.
          start_ = pos_;
          continue;
        }
        start_ = pos_;
        inValue_ = true;
        st_ = St::kBeginValue;
        [[fallthrough]];
      case St::kBeginValue:
      begin_value:
        if (isBlank(c)) break;
        switch (c) {
          case '{':
            stack_.push_back('{');
            st_ = St::kBeginKeyOrEnd;
            break;
          case '[':
            stack_.push_back('[');
            st_ = St::kBeginValueOrEnd;
            break;
          case '"':
            key_ = false;
            st_ = St::kString;
            break;
          case '-':
            st_ = St::kNeg;
            break;
          case '0':
            st_ = St::kZero;
            break;
          case 't':
            // The letters still expected; the pointer advances with each match, so a literal may
            // be split between reads.
            literal_ = "rue";
            st_ = St::kLiteral;
            break;
          case 'f':
            literal_ = "alse";
            st_ = St::kLiteral;
            break;
          case 'n':
            literal_ = "ull";
            st_ = St::kLiteral;
            break;
          default:
            if (c >= '1' && c <= '9') {
              st_ = St::kInt;
              break;
            }
            return fail(c, "looking for beginning of value");
        }
        break;
      case St::kBeginValueOrEnd:
        if (isBlank(c)) break;
        if (c == ']') {
          stack_.pop_back();
          ++pos_;
          if (endValue()) return true;
          continue;
        }
        // Only the byte after '[' and blanks may be ']'. After a comma the state is kBeginValue,
        // which rejects it, so [1,] fails.
        st_ = St::kBeginValue;
        goto begin_value;
      case St::kBeginKeyOrEnd:
        if (isBlank(c)) break;
        if (c == '}') {
          stack_.pop_back();
          ++pos_;
          if (endValue()) return true;
          continue;
        }
        [[fallthrough]];
      case St::kBeginKey:
        if (isBlank(c)) break;
        if (c != '"') return fail(c, "looking for beginning of object key string");
        // Tells the closing quote whether a ':' must follow or a value has ended.
        key_ = true;
        st_ = St::kString;
        break;
      case St::kString: {
        // Most bytes of API objects are inside strings: skip plain runs at once.
        size_t i = pos_;
        // Eight bytes at a time while none is a quote, a backslash or a control byte.
        while (i + 8 <= end_) {
          uint64_t x;
          std::memcpy(&x, b + i, 8);
          constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
          uint64_t q = x ^ (ones * '"'), bs = x ^ (ones * '\\');
          // A byte's high bit in hit is set if it is a quote, a backslash or below 0x20: 0x0a -
          // 0x20 gives 0xea, while 'a' gives 0x41. Masking with ~x drops bytes from 0x80 up, which
          // are plain here. A borrow from a lower byte can flag a plain one, but only above a real
          // hit, and the byte loop below finds the exact place.
          uint64_t hit = ((q - ones) & ~q) | ((bs - ones) & ~bs) | (x - ones * 0x20);
          if ((hit & ~x & highs) != 0) break;
          i += 8;
        }
        while (i < end_) {
          unsigned char u = static_cast<unsigned char>(b[i]);
          if (u == '"' || u == '\\' || u < 0x20) break;
          ++i;
        }
        pos_ = i;
        // The string goes on in the next read; st_ stays kString.
        if (pos_ == end_) continue;
        c = b[pos_];
        if (c == '"') {
          ++pos_;
          if (key_) {
            key_ = false;
            st_ = St::kAfterKey;
            continue;
          }
          if (endValue()) return true;
          continue;
        }
        if (c == '\\') {
          st_ = St::kEscape;
          break;
        }
        return fail(c, "in string literal");
      }
      case St::kEscape:
        if (c == 'u') {
          hex_ = 0;
          st_ = St::kEscapeHex;
          break;
        }
        // strchr also finds the terminating zero, so a NUL byte needs its own test.
        if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') return fail(c, "in string escape code");
        st_ = St::kString;
        break;
      case St::kEscapeHex:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (++hex_ == 4) st_ = St::kString;
        break;
      case St::kAfterKey:
        if (isBlank(c)) break;
        if (c != ':') return fail(c, "after object key");
        st_ = St::kBeginValue;
        break;
      case St::kAfterValue:
        if (isBlank(c)) break;
        if (c == ',') {
          // stack_ is not empty here: endValue enters this state only inside a container.
          st_ = stack_.back() == '{' ? St::kBeginKey : St::kBeginValue;
          break;
        }
        if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
          stack_.pop_back();
          ++pos_;
          if (endValue()) return true;
          continue;
        }
        return fail(c, stack_.back() == '{' ? "after object key:value pair" : "after array element");
      case St::kNeg:
        if (c == '0') {
          st_ = St::kZero;
          break;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::kInt;
          break;
        }
        return fail(c, "in numeric literal");
      case St::kInt:
        if (isDigit(c)) break;
        // Only kInt takes further digits. In [01] the 0 ends as a value and the 1 then fails as a
        // byte after an array element.
        [[fallthrough]];
      case St::kZero:
        if (c == '.') {
          st_ = St::kDot;
          break;
        }
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          break;
        }
        // The number ended before c, which is looked at again.
        if (endValue()) return true;
        continue;
      case St::kDot:
        if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
        st_ = St::kFrac;
        break;
      case St::kFrac:
        if (isDigit(c)) break;
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          break;
        }
        if (endValue()) return true;
        continue;
      case St::kE:
        if (c == '+' || c == '-') {
          st_ = St::kESign;
          break;
        }
        [[fallthrough]];
      case St::kESign:
        if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
        st_ = St::kExp;
        break;
      case St::kExp:
        if (isDigit(c)) break;
        if (endValue()) return true;
        continue;
      case St::kLiteral:
        if (c != *literal_) return fail(c, "in literal (expecting a letter of true, false or null)");
        if (*++literal_ == '\0') {
          ++pos_;
          if (endValue()) return true;
          continue;
        }
        break;
    }
    ++pos_;
  }
  return false;
}

Result<std::string_view> ValueStream::Next() {
  // Errors are final: each later call returns the same one, the end of input included.
  if (err_) return Fail(*err_);
  while (true) {
    bool done = scan();
    size_t size = (done ? valueEnd_ : pos_) - start_;
    // An unfinished value is measured too, so an oversized one fails before its end is seen. The
    // test on done is needed because endValue has already cleared inValue_.
    if ((done || inValue_) && size > max_) {
      err_ = Error::Wrap(fmt::format("{} (limit {} bytes)", ErrValueTooLarge.Message(), max_), ErrValueTooLarge);
      return Fail(*err_);
    }
    if (done) {
      // The view points into buf_, which the next call may shift or resize, so it must be used
      // before then.
      std::string_view v(buf_.data() + start_, valueEnd_ - start_);
      start_ = valueEnd_;
      return v;
    }
    if (err_) return Fail(*err_);
    if (eof_) {
      // A top-level number needs no delimiter at the very end.
      bool numberDone = stack_.empty() && (st_ == St::kZero || st_ == St::kInt || st_ == St::kFrac || st_ == St::kExp);
      if (numberDone) {
        // Sets valueEnd_ to the end of the input and clears inValue_, so the next call reports
        // ErrEOF.
        endValue();
        std::string_view v(buf_.data() + start_, valueEnd_ - start_);
        start_ = valueEnd_;
        return v;
      }
      err_ = inValue_ ? ErrUnexpectedEOF : ErrEOF;
      return Fail(*err_);
    }
    // Keep only the value in progress, then read more.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      pos_ -= start_;
      valueEnd_ = 0;
      start_ = 0;
    }
    size_t want = kReadSize;
    // Reads at most one byte past the limit, enough to see a delimiter or to prove the value too
    // long: with a limit of 100 and 30 bytes held, 71. The value starts at 0 here, so end_ is its
    // length so far.
    if (inValue_ && max_ != SIZE_MAX) want = std::min(want, max_ - std::min(max_, end_) + 1);
    // The buffer's size is room, not content; end_ marks the bytes in use.
    if (buf_.size() < end_ + want) buf_.resize(end_ + want);
    auto n = read_(buf_.data() + end_, want);
    if (!n) {
      err_ = n.error();
      return Fail(*err_);
    }
    // The loop scans once more before acting on this, and then finds no new bytes.
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace quorvand::core::jsonx
