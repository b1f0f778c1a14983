// Value: one typed cell of the older table-file store, as read from its
// files or made to be written into them.
//
// A cell on disk is its type byte, for the variable-length types (bytes,
// string, array) a 4-byte big-endian length, then the value bytes; the
// fixed-size types have the sizes of CellType's table below. A Value keeps
// the type and the value bytes only. The accessors decode the bytes and
// report a length or type mismatch as an error; the 8-, 4- and 1-byte
// accessors take a value of the right length whatever its type:
//
//   auto id = row.Value.AsString();          // "abc", or an error
//   auto t = row.Value.AsTime();             // nanoseconds since 1970
//   Value k = Value::Array({Value::UInt64(2049), Value::UInt64(12345)});
//
// Values are plain data: copyable, comparable, safe to share between
// threads once made.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::database::legacy {

// The type of a cell, one byte on disk. The text form (CellTypeName) is
// the word after the k, lower case ("nil", "bytes", ..., "uint32").
enum class CellType : std::uint8_t {
  kNil = 0,      // no value (0 bytes)
  kBytes = 1,    // raw bytes (length-prefixed)
  kByte = 2,     // one unsigned byte
  kString = 3,   // UTF-8 text (length-prefixed)
  kInt64 = 4,    // signed 64-bit, big-endian
  kFloat64 = 5,  // IEEE 754 binary64 bits, big-endian
  kTime = 6,     // signed 64-bit nanoseconds since 1970-01-01 UTC, big-endian
  kBool = 7,     // one byte, 0 is false
  kInt32 = 8,    // signed 32-bit, big-endian
  kFloat32 = 9,  // IEEE 754 binary32 bits, big-endian
  kArray = 10,   // complete cells back to back (length-prefixed)
  kUInt64 = 11,  // unsigned 64-bit, big-endian
  kUInt32 = 12,  // unsigned 32-bit, big-endian
};

// The highest valid type byte.
inline constexpr std::uint8_t kMaxCellType = 12;
// The longest value of a variable-length cell (64 MiB, inclusive).
inline constexpr std::uint32_t kMaxValueLength = 67108864;

// "nil", "bytes", "byte", "string", "int64", "float64", "time", "bool",
// "int32", "float32", "array", "uint64", "uint32"; "CellType(N)" for a
// byte above 12.
std::string CellTypeName(CellType t);

// True for bytes, string and array, whose cells carry a length.
bool IsVariableLength(CellType t);

// The value size of a fixed-size type (0 for nil and the variable-length
// types).
std::size_t FixedSize(CellType t);

// An instant with nanoseconds, as the time cells hold it.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class Value {
 public:
  // A nil value.
  Value() = default;
  // A value of any type with any bytes (also of the wrong length, which
  // the accessors and the writer then refuse).
  Value(CellType type, std::string raw) : type_(type), raw_(std::move(raw)) {}

  static Value Nil() { return Value(); }
  static Value Bytes(std::string_view raw) { return Value(CellType::kBytes, std::string(raw)); }
  static Value Byte(std::uint8_t b) { return Value(CellType::kByte, std::string(1, static_cast<char>(b))); }
  static Value String(std::string_view s) { return Value(CellType::kString, std::string(s)); }
  static Value Int64(std::int64_t v);
  static Value Float64(double v);
  static Value TimeValue(Time t);
  static Value Bool(bool b) { return Value(CellType::kBool, std::string(1, b ? '\1' : '\0')); }
  static Value Int32(std::int32_t v);
  static Value Float32(float v);
  // The cells encoded back to back.
  static Value Array(const std::vector<Value>& cells);
  static Value UInt64(std::uint64_t v);
  static Value UInt32(std::uint32_t v);

  CellType Type() const { return type_; }
  // The value bytes, without type and length.
  const std::string& Raw() const { return raw_; }

  // Exactly 1 byte of any type. Errors: "cell value is corrupted, expected
  // len 1 for byte, has len = %d" for a byte value, "cannot convert value
  // to byte, has more than one byte stored" for another type.
  Result<std::uint8_t> AsByte() const;
  // As AsByte with "bool" in the messages; true unless the byte is 0.
  Result<bool> AsBool() const;
  // Exactly 8 bytes of any type. Errors: "cell value is corrupted, len
  // should be 8 for %s, but len is %d" when the value has the expected type,
  // else "cannot convert value with type %s to %s, expected len is 8,
  // current is %d".
  Result<std::int64_t> AsInt64() const;
  Result<std::uint64_t> AsUInt64() const;
  Result<double> AsFloat64() const;
  // The instant that many nanoseconds after the Unix epoch.
  Result<Time> AsTime() const;
  // Exactly 4 bytes of any type; the messages read "4" for "8".
  Result<std::int32_t> AsInt32() const;
  Result<std::uint32_t> AsUInt32() const;
  Result<float> AsFloat32() const;
  // The cells of an array value, decoded in order. Fails with "Value has a
  // type %s" for another type, or with the decoding error of a cell.
  Result<std::vector<Value>> AsArray() const;
  // Text by type: nil the empty text; bytes and string their bytes; byte,
  // int64, int32 in decimal; float64 and float32 with six digits after the
  // point; time as date, time with fraction, offset and zone name in the
  // local zone; bool "true" or "false". array, uint64 and uint32 fail with
  // "cannot preset type %d as string".
  Result<std::string> AsString() const;

  // The cell as written to a file: type byte, length for the
  // variable-length types, value bytes.
  std::string Encode() const;

  bool operator==(const Value&) const = default;

 private:
  CellType type_ = CellType::kNil;
  std::string raw_;
};

// One row of a table.
struct KeyValuePair {
  legacy::Value Key;
  legacy::Value Value;

  bool operator==(const KeyValuePair&) const = default;
};

// The end of the bytes where the next cell would begin: the clean end of a
// file. Recognised by identity.
extern const core::Error ErrEndOfCells;
// The bytes ended inside a cell ("unexpected EOF"). Recognised by identity.
extern const core::Error ErrUnexpectedEOF;

// A source of bytes for cell decoding. Read returns the count read, 0 only
// at the end, or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> Read(char* dst, std::size_t n) = 0;
};

// Decodes the next cell. Fails with ErrEndOfCells when the source ends
// before the type byte, "invalid cell type" for a type byte above 12,
// "cell value length %d for the type %s is above the maximum supported
// length %d, file is corrupted", ErrUnexpectedEOF when it ends inside the
// cell, or the source's own error.
Result<Value> ReadCell(ByteSource& src);

}  // namespace quorvand::core::database::legacy
