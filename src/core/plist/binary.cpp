// The binary form: header "bplist00", object records, an offset table and a
// 32-byte trailer. Every number read from the input is checked before it is
// used as a size, an offset or a count, and two budgets, each the input's
// length, bound the objects visited and the string bytes decoded.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/plist/plist.h"
#include "core/text/text.h"

namespace quorvand::core::plist {
namespace {

constexpr size_t kTrailerSize = 32;
constexpr size_t kHeaderSize = 8;
// Seconds from the Unix epoch to 2001-01-01T00:00:00Z, the epoch of dates.
constexpr int64_t kDateEpoch = 978307200;

uint64_t readUint(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}


// Big-endian UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string decodeUTF16(const uint8_t* p, uint64_t units) {
  std::string out;
  out.reserve(units);
  for (uint64_t i = 0; i < units; ++i) {
    uint32_t u = (static_cast<uint32_t>(p[2 * i]) << 8) | p[2 * i + 1];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = (static_cast<uint32_t>(p[2 * i + 2]) << 8) | p[2 * i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        text::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    text::AppendRune(out, u);
  }
  return out;
}

class binaryParser {
 public:
  explicit binaryParser(std::string_view in)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), size_(in.size()), objEnd_(in.size() - kTrailerSize) {}

  Result<Value> parse() {
    const uint8_t* trailer = p_ + objEnd_;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      return Fail("plist: binary trailer has bad sizes");
    }
    numObjects_ = readUint(trailer + 8, 8);
    const uint64_t top = readUint(trailer + 16, 8);
    const uint64_t tableOffset = readUint(trailer + 24, 8);
    if (numObjects_ == 0 || top >= numObjects_ || tableOffset < kHeaderSize || tableOffset > objEnd_ ||
        numObjects_ > (objEnd_ - tableOffset) / offsetSize_) {
      return Fail("plist: binary trailer is out of range");
    }
    tableOffset_ = tableOffset;
    // Sized only now that the table is known to fit in the input.
    offsets_.resize(numObjects_);
    for (uint64_t i = 0; i < numObjects_; ++i) {
      uint64_t off = readUint(p_ + tableOffset_ + i * offsetSize_, offsetSize_);
      if (off < kHeaderSize || off >= tableOffset_) return Fail("plist: binary object offset out of range");
      offsets_[i] = off;
    }
    visitBudget_ = static_cast<int64_t>(size_);
    stringBudget_ = static_cast<int64_t>(size_);
    return object(top, 0);
  }

 private:
  // The length of a data, string, array or dict object with low nibble
  // `info` whose content would start at pos; moves pos past a length integer.
  Result<uint64_t> length(uint8_t info, uint64_t& pos) {
    if (info < 15) return info;
    if (pos >= objEnd_) return Fail("plist: object runs past the file");
    const uint8_t marker = p_[pos];
    if ((marker >> 4) != 0x1) return Fail("plist: bad length marker");
    if ((marker & 0xF) > 3) return Fail("plist: bad length size");
    const uint64_t width = uint64_t{1} << (marker & 0xF);
    if (width > objEnd_ - pos - 1) return Fail("plist: object runs past the file");
    const uint64_t len = readUint(p_ + pos + 1, width);
    if (len > objEnd_) return Fail("plist: length past the file");
    pos += 1 + width;
    return len;
  }

  // True when n bytes from pos lie inside the object area.
  bool fits(uint64_t pos, uint64_t n) const { return pos <= objEnd_ && n <= objEnd_ - pos; }

  Result<Value> object(uint64_t num, int depth) {
    if (depth > kMaxDepth) return Fail("plist: nested too deep (or a cycle)");
    if (--visitBudget_ < 0) return Fail("plist: references expand past the size of the file");
    if (num >= numObjects_) return Fail("plist: object reference out of range");
    const uint64_t off = offsets_[num];
    if (auto it = strings_.find(off); it != strings_.end()) return it->second;

    const uint8_t marker = p_[off];
    const uint8_t type = marker >> 4;
    const uint8_t info = marker & 0xF;
    uint64_t pos = off + 1;

    switch (type) {
      case 0x0:
        if (marker == 0x08) return Value::FromBoolean(false);
        if (marker == 0x09) return Value::FromBoolean(true);
        return Fail(fmt::format("plist: unsupported simple object 0x{:02x}", marker));

      case 0x1: {
        if (info > 3) return Fail("plist: integers wider than 64 bits are not read");
        const uint64_t width = uint64_t{1} << info;
        if (!fits(pos, width)) return Fail("plist: object runs past the file");
        const uint64_t v = readUint(p_ + pos, width);
        // Widths 1, 2 and 4 are unsigned; 8 is two's complement.
        return Value::FromInteger(static_cast<int64_t>(v));
      }

      case 0x2: {
        if (info == 2) {
          if (!fits(pos, 4)) return Fail("plist: object runs past the file");
          return Value::FromReal(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(readUint(p_ + pos, 4)))));
        }
        if (info == 3) {
          if (!fits(pos, 8)) return Fail("plist: object runs past the file");
          return Value::FromReal(std::bit_cast<double>(readUint(p_ + pos, 8)));
        }
        return Fail("plist: bad real size");
      }

      case 0x3: {
        if (!fits(pos, 8)) return Fail("plist: object runs past the file");
        const double secs = std::bit_cast<double>(readUint(p_ + pos, 8));
        return date(secs);
      }

      case 0x4:
      case 0x5:
      case 0x6: {
        auto len = length(info, pos);
        if (!len) return Fail(len.error());
        const uint64_t bytes = type == 0x6 ? *len * 2 : *len;
        if (!fits(pos, bytes)) return Fail("plist: object runs past the file");
        stringBudget_ -= static_cast<int64_t>(bytes);
        if (stringBudget_ < 0) return Fail("plist: strings and data overlap past the size of the file");
        Value v;
        if (type == 0x4) {
          v = Value::FromData(Bytes(p_ + pos, p_ + pos + bytes));
        } else if (type == 0x5) {
          v = Value::FromString(std::string(reinterpret_cast<const char*>(p_ + pos), bytes));
        } else {
          v = Value::FromString(decodeUTF16(p_ + pos, *len));
        }
        strings_.emplace(off, v);
        return v;
      }

      case 0xA: {
        auto len = length(info, pos);
        if (!len) return Fail(len.error());
        if (*len > objEnd_ / refSize_ || !fits(pos, *len * refSize_)) return Fail("plist: object runs past the file");
        Array items;
        items.reserve(*len);
        for (uint64_t i = 0; i < *len; ++i) {
          auto item = object(readUint(p_ + pos + i * refSize_, refSize_), depth + 1);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        return Value::FromArray(std::move(items));
      }

      case 0xD: {
        auto len = length(info, pos);
        if (!len) return Fail(len.error());
        if (*len > objEnd_ / (2 * refSize_) || !fits(pos, *len * 2 * refSize_)) {
          return Fail("plist: object runs past the file");
        }
        Dict entries;
        for (uint64_t i = 0; i < *len; ++i) {
          auto key = object(readUint(p_ + pos + i * refSize_, refSize_), depth + 1);
          if (!key) return key;
          const auto* shared = key->SharedString();
          if (shared == nullptr) return Fail("plist: a dict key is not a string");
          auto value = object(readUint(p_ + pos + (*len + i) * refSize_, refSize_), depth + 1);
          if (!value) return value;
          entries.insert_or_assign(Key(*shared), std::move(*value));
        }
        return Value::FromDict(std::move(entries));
      }

      default:
        return Fail(fmt::format("plist: unsupported object type 0x{:x}", type));
    }
  }

  // Seconds since 2001-01-01 to a time with nanoseconds (truncated). Like
  // every parsed time of the agent, instants beyond what int64 nanoseconds
  // hold (years 1677 to 2262) saturate at the ends of that range.
  static Result<Value> date(double secs) {
    if (!std::isfinite(secs)) return Fail("plist: bad date");
    double whole;
    const double frac = std::modf(secs, &whole);
    constexpr double kFar = 1e15;  // far beyond the range, still exact in __int128 arithmetic
    if (whole >= kFar) return Value::FromDate(Time::max());
    if (whole <= -kFar) return Value::FromDate(Time::min());
    const __int128 ns = (static_cast<__int128>(static_cast<int64_t>(whole)) + kDateEpoch) * 1'000'000'000 +
                        static_cast<int64_t>(frac * 1e9);
    if (ns > std::numeric_limits<int64_t>::max()) return Value::FromDate(Time::max());
    if (ns < std::numeric_limits<int64_t>::min()) return Value::FromDate(Time::min());
    return Value::FromDate(Time(std::chrono::nanoseconds(static_cast<int64_t>(ns))));
  }

  const uint8_t* p_;
  const size_t size_;
  const uint64_t objEnd_;  // the object area is [0, objEnd_)
  uint64_t offsetSize_ = 0;
  uint64_t refSize_ = 0;
  uint64_t numObjects_ = 0;
  uint64_t tableOffset_ = 0;
  std::vector<uint64_t> offsets_;
  int64_t visitBudget_ = 0;
  int64_t stringBudget_ = 0;
  // Strings and data by offset: read once, shared by every reference.
  std::unordered_map<uint64_t, Value> strings_;
};

}  // namespace

Result<Value> parseBinary(std::string_view input) {
  if (input.size() < kHeaderSize + kTrailerSize) return Fail("plist: binary file too short");
  return binaryParser(input).parse();
}

}  // namespace quorvand::core::plist
