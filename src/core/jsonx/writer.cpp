/*
 * Appends JSON text straight to the caller's string, keeping one stack frame per open container to
 * decide where commas and line breaks go. Scalars, Raw and the Begin calls pass through
 * BeforeValue(), which writes whatever separator is due; Key() writes its own and sets after_key_
 * so that the following value adds none. Close() pops the frame and places the closing bracket.
 * The number helpers at the top keep no state and also work without a Writer.
 */
#include "core/jsonx/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "core/text/text.h"

namespace quorvand::core::jsonx {

bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  double abs = std::fabs(v);
  char form = 'f';
  // Zero is tested apart because it is below 1e-6 yet must print as plain "0". At the upper edge
  // 1e20 stays decimal and 1e21 takes the exponent form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) form = 'e';
  size_t start = out.size();
  text::AppendFloat(out, v, form);
  if (form == 'e') {
    // "1e-07" becomes "1e-7", as JavaScript writes it.
    size_t n = out.size();
    // Only a two-digit negative exponent with a leading zero matches: "1e-10" and "1e-100" are
    // left alone. Positive exponents start at 21 here and have no zero to drop. The length check
    // keeps the indexing inside this number, not in text already in out.
    if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Writer::Writer(std::string& out, Escaping escaping, std::string_view indent, std::string_view prefix)
    : out_(out), escaping_(escaping), indent_(indent), prefix_(prefix) {}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(prefix_);
  for (size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void Writer::BeforeValue() {
  // Key() has already written the comma, line break and colon, so the value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  assert(!f.object && "a value inside an object needs a Key first");
  if (f.has_items) out_.push_back(',');
  f.has_items = true;
  if (!indent_.empty()) NewLine(stack_.size());
}

Writer& Writer::Key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Frame& f = stack_.back();
  if (f.has_items) out_.push_back(',');
  f.has_items = true;
  if (!indent_.empty()) NewLine(stack_.size());
  AppendQuoted(out_, name, escaping_);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

void Writer::Open(char c, bool object) {
  // Must run before the push, since the separator depends on the enclosing container's frame.
  BeforeValue();
  out_.push_back(c);
  stack_.push_back(Frame{object, false});
}

void Writer::Close(char c) {
  assert(!stack_.empty() && !after_key_);
  bool had_items = stack_.back().has_items;
  // Popping first makes the stack size the parent's depth, which lines the bracket up with the
  // line that opened the container. An empty container skips the line break and stays "{}" or
  // "[]".
  stack_.pop_back();
  if (had_items && !indent_.empty()) NewLine(stack_.size());
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  Open('{', true);
  return *this;
}

Writer& Writer::EndObject() {
  assert(!stack_.empty() && stack_.back().object);
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[', false);
  return *this;
}

Writer& Writer::EndArray() {
  assert(!stack_.empty() && !stack_.back().object);
  Close(']');
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v, escaping_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendUint(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    // The first failure is kept, and "null" keeps the output well formed so that later calls can
    // go on.
    if (error_.empty()) error_ = "json: unsupported value: " + text::FormatFloat(v);
    out_.append("null");
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  // Raw text counts as one item for comma placement, so an empty json would leave a dangling comma
  // or colon.
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace quorvand::core::jsonx
