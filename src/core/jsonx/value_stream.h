// jsonx::ValueStream: splits a byte stream (a watch body, an NDJSON feed)
// into complete top-level JSON values without building them, checking
// their syntax as the bytes arrive.
//
//   jsonx::ValueStream values([&](char* buf, size_t n) { return body->Read(buf, n); }, 64 << 20);
//   while (true) {
//     auto v = values.Next();
//     if (!v) {
//       if (core::Is(v.error(), jsonx::ErrEOF)) break;            // clean end between values
//       if (core::Is(v.error(), jsonx::ErrSyntax)) ...;           // malformed input
//       if (core::Is(v.error(), jsonx::ErrUnexpectedEOF)) ...;    // cut off mid-value
//       return v.error();                                         // a read error, as the reader gave it
//     }
//     use(*v);   // valid until the next call; copy to keep
//   }
//
// Blanks between values are skipped. A syntax error is reported as soon as
// the offending byte is read, so a malformed input is never mistaken for a
// cut-off one and the reverse; the values found never depend on how the
// input was split into reads. One value larger than the limit ends the
// stream with ErrValueTooLarge (memory stays within the limit plus one
// read). After an error every later call returns the same error. Used by
// one task at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::jsonx {

// "EOF": the input ended between values.
extern const Error ErrEOF;
// "unexpected EOF": the input ended inside a value.
extern const Error ErrUnexpectedEOF;
// "json: syntax error": wrapped by the message naming the offending byte,
// "invalid character 'x' looking for beginning of value".
extern const Error ErrSyntax;
// "json: value exceeds the size limit": wrapped as "<this> (limit N bytes)".
extern const Error ErrValueTooLarge;

class ValueStream {
 public:
  // Fills buf with up to n bytes: the count (0 at the end of the input) or an error.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

  ValueStream(ReadFunc read, size_t maxValueBytes);

  // The next complete value, or an error (see above).
  Result<std::string_view> Next();

 private:
  enum class St : uint8_t;
  // Scans buf_[pos_, end): true when a top-level value ended (valueEnd_ set).
  bool scan();
  bool fail(char c, const char* context);
  bool endValue();

  ReadFunc read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // where the current value begins (or the scan, between values)
  size_t pos_ = 0;    // next byte to scan
  size_t end_ = 0;    // bytes held
  size_t valueEnd_ = 0;
  bool inValue_ = false;
  bool eof_ = false;
  std::optional<Error> err_;
  St st_;
  std::vector<char> stack_;  // '{' or '[' per open container
  bool key_ = false;         // the string being scanned is a member name
  const char* literal_ = nullptr;
  uint8_t hex_ = 0;
};

}  // namespace quorvand::core::jsonx
