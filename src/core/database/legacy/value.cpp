/*
 * Turns typed cells into the bytes of the older store's files and back. A value is a type and its
 * raw bytes; the factories store numbers big-endian, and the As accessors decode them. Encode puts
 * the type byte, and for variable-length types a 4-byte length, ahead of the raw bytes, and
 * ReadCell reverses this from a ByteSource. The raw bytes of an array are encoded cells
 * themselves, so AsArray runs ReadCell over them. Input that ends between cells gives a different
 * error from input that ends inside one, and callers rely on the difference.
 */
#include "core/database/legacy/value.h"

#include <time.h>

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/timefmt/timefmt.h"

namespace quorvand::core::database::legacy {

const core::Error ErrEndOfCells = core::Error::Sentinel("EOF");
const core::Error ErrUnexpectedEOF = core::Error::Sentinel("unexpected EOF");

namespace {

// Fills the buffer from its last byte, taking the low 8 bits each time: 258 in 4 bytes becomes 00
// 00 01 02. Bits beyond the requested width are dropped.
std::string bigEndian(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::uint64_t fromBigEndian(std::string_view b) {
  std::uint64_t v = 0;
  // Without the cast to an unsigned byte, a char of 0xff could be sign-extended and overwrite all
  // the higher bits gathered so far.
  for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

// The 8-byte accessors share this; `expected` names the type asked for.
Result<std::uint64_t> asUInt64(const Value& v, CellType expected) {
  // Only the length decides whether the bytes are accepted, so any 8-byte value can be read as any
  // 8-byte type. The type merely selects the error: a wrong length in the type asked for is
  // corruption, in another type a failed conversion.
  if (v.Raw().size() == 8) return fromBigEndian(v.Raw());
  if (v.Type() == expected)
    return Fail(fmt::format("cell value is corrupted, len should be 8 for {}, but len is {}", CellTypeName(expected),
                            v.Raw().size()));
  return Fail(fmt::format("cannot convert value with type {} to {}, expected len is 8, current is {}",
                          CellTypeName(v.Type()), CellTypeName(expected), v.Raw().size()));
}

Result<std::uint32_t> asUInt32(const Value& v, CellType expected) {
  if (v.Raw().size() == 4) return static_cast<std::uint32_t>(fromBigEndian(v.Raw()));
  if (v.Type() == expected)
    return Fail(fmt::format("cell value is corrupted, len should be 4 for {}, but len is {}", CellTypeName(expected),
                            v.Raw().size()));
  return Fail(fmt::format("cannot convert value with type {} to {}, expected len is 4, current is {}",
                          CellTypeName(v.Type()), CellTypeName(expected), v.Raw().size()));
}

Result<std::uint8_t> asOneByte(const Value& v, CellType own, std::string_view word) {
  if (v.Raw().size() == 1) return static_cast<std::uint8_t>(v.Raw()[0]);
  if (v.Type() == own)
    return Fail(fmt::format("cell value is corrupted, expected len 1 for {}, has len = {}", word, v.Raw().size()));
  return Fail(fmt::format("cannot convert value to {}, has more than one byte stored", word));
}

// Fixed six digits after the point, with the words a Go program prints
// for the values that have no digits.
std::string sixDigits(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", d);
}

// The instant in the local zone, as "2006-01-02 15:04:05.999999999 -0700 MST".
std::string timeText(Time t) {
  static const timefmt::Layout kLayout("2006-01-02 15:04:05.999999999 -0700 MST");
  // Rounding down matters before 1970: half a second before the epoch belongs to second -1, while
  // truncation would give 0.
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  // UTC remains in use when the local time cannot be determined. Otherwise the offset is the one
  // in force at that instant, so summer time is respected.
  timefmt::Zone zone = timefmt::UTCZone();
  if (::localtime_r(&secs, &local) != nullptr) {
    zone.Offset = static_cast<int>(local.tm_gmtoff);
    zone.Name = local.tm_zone != nullptr ? local.tm_zone : "";
  }
  return kLayout.Format(t, zone);
}

class spanSource final : public ByteSource {
 public:
  explicit spanSource(std::string_view b) : b_(b) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    // At the end of the bytes this returns 0, which ReadCell and readFull take as the end of
    // input. The source only views the bytes, so their owner must outlive it.
    n = std::min(n, b_.size());
    std::memcpy(dst, b_.data(), n);
    b_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view b_;
};

// Reads exactly n bytes; fewer is ErrUnexpectedEOF.
Result<void> readFull(ByteSource& src, char* dst, std::size_t n) {
  std::size_t got = 0;
  // A source may deliver less than was asked for, so reading goes on until n bytes have arrived or
  // a read returns 0.
  while (got < n) {
    auto r = src.Read(dst + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(ErrUnexpectedEOF);
    got += *r;
  }
  return Ok();
}

}  // namespace

std::string CellTypeName(CellType t) {
  // Indexed by the type's number, so the order must follow the CellType values; "array", for
  // example, is entry 10.
  static constexpr std::string_view kNames[] = {"nil",     "bytes", "byte",  "string",  "int64", "float64", "time",
                                                "bool",    "int32", "float32", "array", "uint64",  "uint32"};
  const auto i = static_cast<std::uint8_t>(t);
  if (i <= kMaxCellType) return std::string(kNames[i]);
  return fmt::format("CellType({})", i);
}

bool IsVariableLength(CellType t) {
  return t == CellType::kBytes || t == CellType::kString || t == CellType::kArray;
}

std::size_t FixedSize(CellType t) {
  switch (t) {
    case CellType::kByte:
    case CellType::kBool:
      return 1;
    case CellType::kInt32:
    case CellType::kFloat32:
    case CellType::kUInt32:
      return 4;
    case CellType::kInt64:
    case CellType::kFloat64:
    case CellType::kTime:
    case CellType::kUInt64:
      return 8;
    default:
      // Nil has no bytes at all. For the variable-length types 0 is only a placeholder, which
      // ReadCell replaces with the stored length.
      return 0;
  }
}

Value Value::Int64(std::int64_t v) { return Value(CellType::kInt64, bigEndian(static_cast<std::uint64_t>(v), 8)); }
Value Value::Float64(double v) { return Value(CellType::kFloat64, bigEndian(std::bit_cast<std::uint64_t>(v), 8)); }
Value Value::TimeValue(Time t) {
  // Times are stored as signed nanoseconds since the Unix epoch; the cast keeps the bits of a time
  // before 1970, and AsTime casts them back.
  return Value(CellType::kTime, bigEndian(static_cast<std::uint64_t>(t.time_since_epoch().count()), 8));
}
Value Value::Int32(std::int32_t v) {
  return Value(CellType::kInt32, bigEndian(static_cast<std::uint32_t>(v), 4));
}
Value Value::Float32(float v) { return Value(CellType::kFloat32, bigEndian(std::bit_cast<std::uint32_t>(v), 4)); }
Value Value::UInt64(std::uint64_t v) { return Value(CellType::kUInt64, bigEndian(v, 8)); }
Value Value::UInt32(std::uint32_t v) { return Value(CellType::kUInt32, bigEndian(v, 4)); }

Value Value::Array(const std::vector<Value>& cells) {
  std::string raw;
  // No cell count is stored; AsArray reads until the bytes run out. An array of one Int64 has 9
  // raw bytes and encodes to 14, with its own type byte and length.
  for (const Value& c : cells) raw += c.Encode();
  return Value(CellType::kArray, std::move(raw));
}

Result<std::uint8_t> Value::AsByte() const { return asOneByte(*this, CellType::kByte, "byte"); }

Result<bool> Value::AsBool() const {
  auto b = asOneByte(*this, CellType::kBool, "bool");
  if (!b) return Fail(b.error());
  return *b != 0;
}

Result<std::int64_t> Value::AsInt64() const {
  auto v = asUInt64(*this, CellType::kInt64);
  if (!v) return Fail(v.error());
  return static_cast<std::int64_t>(*v);
}

Result<std::uint64_t> Value::AsUInt64() const { return asUInt64(*this, CellType::kUInt64); }

Result<double> Value::AsFloat64() const {
  auto v = asUInt64(*this, CellType::kFloat64);
  if (!v) return Fail(v.error());
  return std::bit_cast<double>(*v);
}

Result<Time> Value::AsTime() const {
  auto v = asUInt64(*this, CellType::kTime);
  if (!v) return Fail(v.error());
  return Time(std::chrono::nanoseconds(static_cast<std::int64_t>(*v)));
}

Result<std::int32_t> Value::AsInt32() const {
  auto v = asUInt32(*this, CellType::kInt32);
  if (!v) return Fail(v.error());
  return static_cast<std::int32_t>(*v);
}

Result<std::uint32_t> Value::AsUInt32() const { return asUInt32(*this, CellType::kUInt32); }

Result<float> Value::AsFloat32() const {
  auto v = asUInt32(*this, CellType::kFloat32);
  if (!v) return Fail(v.error());
  return std::bit_cast<float>(*v);
}

Result<std::vector<Value>> Value::AsArray() const {
  // Unlike the numeric accessors this insists on the type, because the raw bytes of another type
  // could happen to parse as cells.
  if (type_ != CellType::kArray) return Fail(fmt::format("Value has a type {}", CellTypeName(type_)));
  spanSource src(raw_);
  std::vector<Value> cells;
  for (;;) {
    auto c = ReadCell(src);
    if (!c) {
      // Running out of bytes between two cells is the normal end, and an empty array gives no
      // cells. An end inside a cell is another error and fails the whole array.
      if (Is(c.error(), ErrEndOfCells)) return cells;
      return Fail(c.error());
    }
    cells.push_back(std::move(*c));
  }
}

Result<std::string> Value::AsString() const {
  // The text depends on the stored type. Strings and bytes are returned unchanged, nil becomes an
  // empty string, and arrays, uint64 and uint32 have no text form and reach the default.
  switch (type_) {
    case CellType::kNil:
      return std::string();
    case CellType::kBytes:
    case CellType::kString:
      return raw_;
    case CellType::kByte: {
      auto b = AsByte();
      if (!b) return Fail(b.error());
      return std::to_string(*b);
    }
    case CellType::kInt64: {
      auto v = AsInt64();
      if (!v) return Fail(v.error());
      return std::to_string(*v);
    }
    case CellType::kInt32: {
      auto v = AsInt32();
      if (!v) return Fail(v.error());
      return std::to_string(*v);
    }
    case CellType::kFloat64: {
      auto v = AsFloat64();
      if (!v) return Fail(v.error());
      return sixDigits(*v);
    }
    case CellType::kFloat32: {
      auto v = AsFloat32();
      if (!v) return Fail(v.error());
      return sixDigits(*v);
    }
    case CellType::kTime: {
      auto v = AsTime();
      if (!v) return Fail(v.error());
      return timeText(*v);
    }
    case CellType::kBool: {
      auto v = AsBool();
      if (!v) return Fail(v.error());
      return std::string(*v ? "true" : "false");
    }
    default:
      return Fail(fmt::format("cannot preset type {} as string", static_cast<int>(type_)));
  }
}

std::string Value::Encode() const {
  std::string out(1, static_cast<char>(type_));
  // Only variable-length types carry a length, since a reader knows the others from FixedSize:
  // String("ab") takes 1 + 4 + 2 = 7 bytes, Byte(1) takes 2.
  if (IsVariableLength(type_)) out += bigEndian(raw_.size(), 4);
  out += raw_;
  return out;
}

Result<Value> ReadCell(ByteSource& src) {
  char t = 0;
  auto n = src.Read(&t, 1);
  if (!n) return Fail(n.error());
  // Only an end before the type byte counts as the end of the cells; from here on readFull reports
  // a missing byte as ErrUnexpectedEOF.
  if (*n == 0) return Fail(ErrEndOfCells);
  const auto type = static_cast<std::uint8_t>(t);
  // Must precede the cast and the size lookup, as FixedSize would give an unknown type length 0
  // and the cell would pass as empty.
  if (type > kMaxCellType) return Fail("invalid cell type");
  const auto ct = static_cast<CellType>(type);

  std::size_t length = FixedSize(ct);
  if (IsVariableLength(ct)) {
    char len[4];
    if (auto r = readFull(src, len, 4); !r) return Fail(r.error());
    const std::uint64_t l = fromBigEndian(std::string_view(len, 4));
    if (l > kMaxValueLength)
      return Fail(fmt::format("cell value length {} for the type {} is above the maximum supported length {}, file is "
                              "corrupted",
                              l, CellTypeName(ct), kMaxValueLength));
    length = static_cast<std::size_t>(l);
  }

  // Grown as the bytes arrive, so that a damaged length does not allocate
  // 64 MiB for a file that ends a few bytes later.
  constexpr std::size_t kChunk = 1 << 20;
  std::string raw;
  while (raw.size() < length) {
    // A value of 2.5 MiB arrives in steps of 1, 1 and 0.5 MiB. For length 0 the loop does not run
    // and the value is empty.
    const std::size_t step = std::min(kChunk, length - raw.size());
    const std::size_t at = raw.size();
    raw.resize(at + step);
    if (auto r = readFull(src, raw.data() + at, step); !r) return Fail(r.error());
  }
  return Value(ct, std::move(raw));
}

}  // namespace quorvand::core::database::legacy
