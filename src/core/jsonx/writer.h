// A streaming JSON writer for encodings fixed byte for byte.
//
// Members come out in the order they are written (no sorting, no
// de-duplication), strings with the escaping chosen at construction (see
// string.h), numbers the way a standard JSON encoder writes them. The writer
// appends to a caller-owned std::string, so a reused string makes encoding
// allocation-free. Commas, colons and (optionally) indentation are placed by
// the writer:
//
//   std::string out;
//   jsonx::Writer w(out);
//   w.BeginObject().Key("name").String("a<b").Key("n").Int(3).EndObject();
//   // out == {"name":"a\u003cb","n":3}
//
// A Writer is not safe for concurrent use; the string must outlive it.
// Calls in a wrong order (a value where a key is due, an unbalanced End) are
// programming errors; they are caught by assertions in debug builds only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsonx/string.h"

namespace quorvand::core::jsonx {

// Appends a float64 the way a standard JSON encoder writes it: the fewest
// digits that read back to the value, plain decimal when the magnitude is 0
// or in [1e-6, 1e21), else exponent form without leading zeros in the
// exponent ("1e-7", "1e+21", "1.5e-7"). Returns false and appends nothing
// for NaN and infinities, which JSON cannot hold.
bool AppendFloat(std::string& out, double v);
// Decimal integers.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

class Writer {
 public:
  // Compact JSON with the HTML-safe escaping of a standard encoder.
  explicit Writer(std::string& out) : Writer(out, Escaping::kHTMLSafe) {}
  // `indent` is written once per nesting level ("  "); empty writes compact
  // JSON. With indentation every member and element starts a new line that
  // begins with `prefix`, a colon is followed by one blank, and empty objects
  // and arrays stay "{}" and "[]".
  Writer(std::string& out, Escaping escaping, std::string_view indent = {}, std::string_view prefix = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next object member; a value call must follow.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // NaN and infinities cannot be encoded: "null" is written in their place
  // and the writer is marked failed with "json: unsupported value: NaN"
  // (or +Inf, -Inf); the caller must then discard the output.
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already-encoded JSON (one complete value) as it is: neither
  // checked nor re-escaped nor re-indented.
  Writer& Raw(std::string_view json);

  // False after a value could not be encoded; Error() says which.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The string written into.
  std::string& Out() { return out_; }

 private:
  struct Frame {
    bool object;
    bool has_items;
  };
  void BeforeValue();
  void Open(char c, bool object);
  void Close(char c);
  void NewLine(size_t depth);

  std::string& out_;
  Escaping escaping_;
  std::string indent_;
  std::string prefix_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::string error_;
};

}  // namespace quorvand::core::jsonx
