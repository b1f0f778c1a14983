/*
 * Decodes one json-file line in a single pass from left to right, by recursive descent and without
 * building a document tree. All parsing steps share one cursor: Run takes the outer object, member
 * stores the known members in the caller's Record, and everything else goes through skipValue,
 * which checks syntax and keeps nothing. A syntax error ends the pass at once with its text in
 * error_. A value of the wrong kind is only noted in typeError_ and reported after the whole line
 * has proved well formed.
 */
#include "pipeline/pipes/docker_json_parser/record.h"
#include "core/text/numbers.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "core/text/text.h"

namespace quorvand::pipeline::pipes::docker_json_parser {
namespace {

// Nesting deeper than this inside a skipped member is refused rather than
// followed, so that a hostile line cannot exhaust the stack.
constexpr int kMaxDepth = 10000;

// U+FFFD in UTF-8, written in place of each byte that belongs to no valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that a string's fast loop copies as they are: printable ASCII other
// than the quote and the backslash.
struct PlainTable {
  // Indexed by the byte as unsigned. Entries from 0x80 up stay false, which sends those bytes to
  // the UTF-8 check; 0x7F is true, since JSON forbids only control characters below 0x20.
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Renders a byte for an error message so that the text stays printable: a control byte of value 1
// becomes '\x01'. The cast to unsigned comes first because a plain char of 0x80 or above may be
// negative.
std::string describe(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}


// Good for one line only, as the cursor and the errors are never reset. It holds a view and a
// reference, so the line and the Record must outlive it.
class Decoder {
 public:
  Decoder(std::string_view s, Record& out) : s_(s), out_(out) {}

  core::Result<void> Run() {
    skipSpace();
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    if (s_[i_] != '{') {
      // Not an object: still tell a malformed line from a value of the
      // wrong kind.
      std::string_view kind = kindAt();
      // kindAt only looks at the first character and does not move the cursor, so skipValue checks
      // the same value from its start. Thus ["log"] reports an array, while an unclosed [1 reports
      // the unexpected end.
      if (kind.empty() || !skipValue(0)) return failed();
      skipSpace();
      if (i_ < s_.size()) return invalid("after top-level value");
      return core::Fail(fmt::format("cannot decode a JSON {} as a json-file record", kind));
    }
    ++i_;
    skipSpace();
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (!member()) return failed();
        skipSpace();
        if (i_ >= s_.size()) return fail("unexpected end of JSON input");
        if (s_[i_] == ',') {
          ++i_;
          skipSpace();
          // The next round goes straight to member, which insists on a quote; that is how a comma
          // before the closing brace is refused.
          continue;
        }
        if (s_[i_] == '}') {
          ++i_;
          break;
        }
        return invalid("after object key:value pair");
      }
    }
    skipSpace();
    if (i_ < s_.size()) return invalid("after top-level value");
    // Checked last so that a syntax error anywhere wins over a wrong kind: {"log":1,"x":} reports
    // the missing value, not the number.
    if (typeError_) return core::Fail(*typeError_);
    return core::Ok();
  }

 private:
  // Gives NUL at the end of the line, so callers can compare without a bounds check. A real NUL
  // byte looks the same here; setInvalid tells the two apart by the cursor.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void skipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  core::Result<void> fail(std::string message) {
    error_ = std::move(message);
    return failed();
  }
  core::Result<void> failed() { return core::Fail(error_); }
  // Reads the byte at the cursor, so the caller must have checked that the line has not ended;
  // setInvalid makes that check itself.
  core::Result<void> invalid(std::string_view context) {
    error_ = fmt::format("invalid character {} {} at offset {}", describe(s_[i_]), context, i_);
    return failed();
  }
  // Returns false in every case, so that a parsing step can report and leave in one statement.
  bool setInvalid(std::string_view context) {
    if (i_ >= s_.size()) {
      error_ = "unexpected end of JSON input";
    } else {
      error_ = fmt::format("invalid character {} {} at offset {}", describe(s_[i_]), context, i_);
    }
    return false;
  }

  // The JSON kind of the value starting at the cursor; empty when no value
  // can start there (the error is then set).
  std::string_view kindAt() {
    switch (peek()) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return "number";
        setInvalid("looking for beginning of value");
        return {};
    }
  }

  void typeMismatch(std::string_view what, std::string_view kind, std::string_view want) {
    // Only the first mismatch is kept; later ones do not overwrite it.
    if (!typeError_) typeError_ = fmt::format("{} is a {}, not {}", what, kind, want);
  }

  // One member of the record: name, colon, value.
  bool member() {
    if (peek() != '"') return setInvalid("looking for beginning of object key string");
    if (!readString(&key_)) return false;
    skipSpace();
    if (peek() != ':') return setInvalid("after object key");
    ++i_;
    skipSpace();
    std::string* target = nullptr;
    if (key_ == "log") {
      target = &out_.log;
    } else if (key_ == "stream") {
      target = &out_.stream;
    } else if (key_ == "time") {
      target = &out_.time;
    } else if (key_ == "attrs") {
      return attrs();
    } else {
      return skipValue(0);
    }
    if (peek() == '"') {
      target->clear();
      return readString(target);
    }
    std::string_view kind = kindAt();
    if (kind.empty()) return false;
    if (kind != "null") typeMismatch(fmt::format("member \"{}\"", key_), kind, "a string");
    // The value is passed over even when its kind is wrong, because the cursor must get beyond it
    // for the rest of the line to be checked.
    return skipValue(0);
  }

  bool attrs() {
    if (peek() != '{') {
      std::string_view kind = kindAt();
      if (kind.empty()) return false;
      if (kind == "null") {
        out_.attrs.clear();
      } else {
        typeMismatch("member \"attrs\"", kind, "an object");
      }
      return skipValue(0);
    }
    // A later "attrs" replaces an earlier one as a whole.
    out_.attrs.clear();
    ++i_;
    skipSpace();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return setInvalid("looking for beginning of object key string");
      if (!readString(&key_)) return false;
      skipSpace();
      if (peek() != ':') return setInvalid("after object key");
      ++i_;
      skipSpace();
      std::string* value = nullptr;
      for (auto& [name, v] : out_.attrs) {
        if (name == key_) {
          value = &v;
          break;
        }
      }
      // The pointer leads into the vector and could dangle after the next emplace_back, so it is
      // used only within this round. The entry is added before its value is read; if the value
      // then fails, the record keeps the name with whatever was decoded.
      if (value == nullptr) value = &out_.attrs.emplace_back(key_, std::string()).second;
      if (peek() == '"') {
        value->clear();
        if (!readString(value)) return false;
      } else {
        std::string_view kind = kindAt();
        if (kind.empty()) return false;
        if (kind == "null") {
          value->clear();
        } else {
          typeMismatch(fmt::format("attribute \"{}\"", key_), kind, "a string");
        }
        if (!skipValue(0)) return false;
      }
      skipSpace();
      if (peek() == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return setInvalid("after object key:value pair");
    }
  }

  // Reads the string literal at the cursor (which is at its opening quote),
  // appending its decoded text to *out, or only checking it when out is
  // null.
  bool readString(std::string* out) {
    // Clearing here means the target ends up with this literal alone, which is how a repeated
    // member takes its later value.
    if (out) out->clear();
    ++i_;
    const size_t n = s_.size();
    for (;;) {
      size_t run = i_;
      while (i_ < n && kPlain.plain[static_cast<unsigned char>(s_[i_])]) ++i_;
      // The whole stretch of plain bytes is appended at once; the slower branches below see only
      // the byte that ended it.
      if (out && i_ > run) out->append(s_.data() + run, i_ - run);
      if (i_ >= n) {
        error_ = "unexpected end of JSON input";
        return false;
      }
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return setInvalid("in string literal");
      // A byte of 0x80 or above: a valid sequence is kept as it is, each
      // byte that starts none reads as U+FFFD.
      auto r = core::text::DecodeRune(s_.substr(i_));
      if (out) {
        // The width matters: a U+FFFD properly written in the line is three bytes wide and is
        // copied, while width 1 marks an invalid byte.
        if (r.rune == 0xFFFD && r.width == 1) {
          out->append(kReplacement);
        } else {
          out->append(s_.data() + i_, r.width);
        }
      }
      i_ += r.width;
    }
  }

  // Four hex digits at `at`, or -1.
  int32_t hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = core::text::HexValue(s_[at + k]);
      if (h < 0) return -1;
      // For "00e9" v goes 0, 0, 14, 14 * 16 + 9 = 233, which is 0xE9.
      v = v * 16 + h;
    }
    return v;
  }

  // Entered with the cursor on the backslash and left just past the escape. With a null `out` it
  // makes the same checks and stores nothing.
  bool escape(std::string* out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) {
      error_ = "unexpected end of JSON input";
      return false;
    }
    char c = s_[i_];
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        int32_t r = hex4(i_ + 1);
        if (r < 0) {
          // Point at the first byte that is not a hex digit.
          size_t k = i_ + 1;
          while (k < s_.size() && k < i_ + 5 && core::text::HexValue(s_[k]) >= 0) ++k;
          i_ = k;
          return setInvalid("in \\u hexadecimal character escape");
        }
        // Steps over the u and its four digits, so the cursor stands where the backslash of a
        // second escape would be.
        i_ += 5;
        char32_t rune = static_cast<char32_t>(r);
        if (rune >= 0xD800 && rune < 0xE000) {
          // A high surrogate followed by an escaped low one is one
          // character; any other surrogate reads as U+FFFD.
          rune = 0xFFFD;
          if (r < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            int32_t low = hex4(i_ + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i_ += 6;
            }
          }
        }
        if (out) core::text::AppendRune(*out, rune);
        return true;
      }
      default:
        return setInvalid("in string escape code");
    }
    if (out) out->push_back(plain);
    ++i_;
    return true;
  }

  // Compares byte by byte so that the error points at the first wrong one: for nul} that is the
  // brace, where an l was expected.
  bool literal(std::string_view word) {
    for (char w : word) {
      if (i_ >= s_.size() || s_[i_] != w) return setInvalid(fmt::format("in literal {} (expecting '{}')", word, w));
      ++i_;
    }
    return true;
  }

  // Takes as many digits as there are and is false when there is none. It sets no error, because
  // the caller knows which part of the number is at fault.
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (peek() == '-') ++i_;
    // A leading zero stands alone, so 01 ends after the 0 and the caller rejects the 1. The value
    // is never computed, so a number of any length passes without overflow.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return setInvalid("in numeric literal");
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return setInvalid("after decimal point in numeric literal");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return setInvalid("in exponent of numeric literal");
    }
    return true;
  }

  // Checks and passes over one value of any kind.
  bool skipValue(int depth) {
    // Each array or object adds one level of recursion, and of depth, for the values inside it;
    // strings and numbers add none.
    if (depth > kMaxDepth) {
      error_ = fmt::format("exceeded max depth at offset {}", i_);
      return false;
    }
    switch (peek()) {
      case '"':
        return readString(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '{': {
        ++i_;
        skipSpace();
        if (peek() == '}') {
          ++i_;
          return true;
        }
        for (;;) {
          if (peek() != '"') return setInvalid("looking for beginning of object key string");
          if (!readString(nullptr)) return false;
          skipSpace();
          if (peek() != ':') return setInvalid("after object key");
          ++i_;
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (peek() == ',') {
            ++i_;
            skipSpace();
            continue;
          }
          if (peek() == '}') {
            ++i_;
            return true;
          }
          return setInvalid("after object key:value pair");
        }
      }
      case '[': {
        ++i_;
        skipSpace();
        if (peek() == ']') {
          ++i_;
          return true;
        }
        for (;;) {
          // After a comma this call meets the next element or fails, so [1,] is refused at the
          // bracket.
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (peek() == ',') {
            ++i_;
            skipSpace();
            continue;
          }
          if (peek() == ']') {
            ++i_;
            return true;
          }
          return setInvalid("after array element");
        }
      }
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return setInvalid("looking for beginning of value");
    }
  }

  std::string_view s_;
  Record& out_;
  // Offset of the next unread byte, and the position that error messages give.
  size_t i_ = 0;
  // Holds the latest member or attribute name. attrs overwrites it, which is harmless because
  // member returns straight after calling attrs.
  std::string key_;
  std::string error_;
  std::optional<std::string> typeError_;
};

}  // namespace

core::Result<void> DecodeRecord(std::string_view line, Record& out) {
  // Only the Record's buffers carry over from line to line; the Decoder is new each time.
  out.clear();
  return Decoder(line, out).Run();
}

}  // namespace quorvand::pipeline::pipes::docker_json_parser
