/*
 * Parses a replacement into an ordered list of literal and reference pieces and expands it for one
 * match at a time. The constructor resolves references to group numbers once, so expanding needs
 * neither the expression nor any parsing. Length and the two expanders walk the pieces alike and
 * share refText; they must go on agreeing byte for byte, because the processor sizes a buffer by
 * Length and lets ExpandTo fill it.
 */
#include "pipeline/pipes/replace/template.h"

#include <unicode/uchar.h>

#include <cstring>

#include "core/text/text.h"

namespace quorvand::pipeline::pipes::replace {

namespace {

// Letters, decimal digits and "_" make a name; letters and digits of any
// script count.
bool nameRune(char32_t r) {
  if (r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) return true;
  if (r < 0x80) return false;
  return u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}

struct Reference {
  std::string_view name;
  int64_t num = -1;
  size_t used = 0;  // bytes of the template after "$" that the reference takes
};

// Reads a reference from the text after a "$"; false when it is malformed
// (the "$" then stands for itself).
bool extract(std::string_view s, Reference& ref) {
  if (s.empty()) return false;
  size_t start = 0;
  bool brace = false;
  if (s[0] == '{') {
    brace = true;
    start = 1;
  }
  size_t i = start;
  while (i < s.size()) {
    auto d = core::text::DecodeRune(s.substr(i));
    if (!nameRune(d.rune)) break;
    i += d.width;
  }
  if (i == start) return false;
  ref.name = s.substr(start, i - start);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  int64_t num = 0;
  for (char c : ref.name) {
    // Tested before the next digit is added, so at most nine digits make a number, which fits an
    // int; a tenth turns it into a name.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (ref.name[0] == '0' && ref.name.size() > 1) num = -1;
  ref.num = num;
  ref.used = i;
  return true;
}

}  // namespace

Template::Template(std::string_view repl, const re2::RE2& re) {
  const int groups = re.NumberOfCapturingGroups();
  const auto& names = re.CapturingGroupNames();
  auto addLiteral = [&](std::string_view text) {
    if (text.empty()) return;
    // Text is added at the end of lits_, so a literal that follows a literal just lengthens it:
    // "a$$b" is one piece of 3 bytes.
    if (!pieces_.empty() && !pieces_.back().ref) {
      pieces_.back().len += static_cast<uint32_t>(text.size());
    } else {
      Piece p;
      p.off = static_cast<uint32_t>(lits_.size());
      p.len = static_cast<uint32_t>(text.size());
      pieces_.push_back(std::move(p));
    }
    lits_.append(text);
    literal_ += static_cast<int64_t>(text.size());
  };
  while (!repl.empty()) {
    size_t dollar = repl.find('$');
    if (dollar == std::string_view::npos) break;
    addLiteral(repl.substr(0, dollar));
    repl.remove_prefix(dollar + 1);
    if (!repl.empty() && repl[0] == '$') {
      addLiteral("$");
      repl.remove_prefix(1);
      continue;
    }
    Reference ref;
    if (!extract(repl, ref)) {
      // Only the "$" is used up and what follows is scanned again, so "[${1]" comes out whole.
      addLiteral("$");
      continue;
    }
    Piece p;
    p.ref = true;
    if (ref.num >= 0) {
      // A number past the last group leaves the piece without groups: it expands to nothing but
      // still counts in refs_.
      if (ref.num <= groups) p.groups.push_back(static_cast<int>(ref.num));
    } else {
      for (const auto& [index, name] : names) {
        if (name == ref.name) p.groups.push_back(index);
      }
    }
    pieces_.push_back(std::move(p));
    ++refs_;
    repl.remove_prefix(ref.used);
  }
  addLiteral(repl);
}

std::string_view Template::refText(const Piece& p, const re2::StringPiece* subs, int n) {
  for (int g : p.groups) {
    // A group that took part but matched the empty text has a non-null pointer, so it ends the
    // search.
    if (g < n && subs[g].data() != nullptr) return std::string_view(subs[g]);
  }
  return {};
}

int64_t Template::Length(const re2::StringPiece* subs, int n) const {
  int64_t len = literal_;
  for (const Piece& p : pieces_) {
    if (p.ref) len += static_cast<int64_t>(refText(p, subs, n).size());
  }
  return len;
}

void Template::Expand(MessageBytes& out, const re2::StringPiece* subs, int n) const {
  for (const Piece& p : pieces_) {
    out.append(p.ref ? refText(p, subs, n) : std::string_view(lits_).substr(p.off, p.len));
  }
}

char* Template::ExpandTo(char* dst, const re2::StringPiece* subs, int n) const {
  for (const Piece& p : pieces_) {
    std::string_view s = p.ref ? refText(p, subs, n) : std::string_view(lits_).substr(p.off, p.len);
    // The empty view from refText has a null pointer, which memcpy may not be given even for 0
    // bytes.
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    dst += s.size();
  }
  return dst;
}

}  // namespace quorvand::pipeline::pipes::replace
