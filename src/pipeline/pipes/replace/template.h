// The "$" template of the replace processor, parsed once into literal and
// reference pieces (see replace.h for the syntax). Immutable once parsed;
// safe to share between threads.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/message_bytes.h"

namespace quorvand::pipeline::pipes::replace {

class Template {
 public:
  // Parses `repl` against the groups of `re`.
  Template(std::string_view repl, const re2::RE2& re);

  // Total bytes of the literal pieces.
  int64_t literal() const { return literal_; }
  // Number of reference pieces.
  int64_t refs() const { return refs_; }

  // Bytes the template gives for one match (subs: its groups, n entries).
  int64_t Length(const re2::StringPiece* subs, int n) const;
  // Appends the expansion for one match.
  void Expand(MessageBytes& out, const re2::StringPiece* subs, int n) const;
  // The same, written at `dst` (Length bytes); returns the end.
  char* ExpandTo(char* dst, const re2::StringPiece* subs, int n) const;

 private:
  struct Piece {
    // A literal run of lits_, or a reference to the first participating
    // group of groups.
    bool ref = false;
    uint32_t off = 0;
    uint32_t len = 0;
    std::vector<int> groups;
  };
  // The group a reference piece gives for one match; empty when none.
  static std::string_view refText(const Piece& p, const re2::StringPiece* subs, int n);

  std::string lits_;
  std::vector<Piece> pieces_;
  int64_t literal_ = 0;
  int64_t refs_ = 0;
};

}  // namespace quorvand::pipeline::pipes::replace
