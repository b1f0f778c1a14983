/*
 * Decides whether a regular expression spells the word "mount" at its start and can go on with a
 * slash. The expression is decoded from UTF-8 to runes, parsed by recursive descent into a tree of
 * shared nodes, and rewritten into a simpler tree in which neighbouring literals are joined and
 * common prefixes of alternatives are pulled out. That tree is then flattened into a sequence,
 * which is compared with the word rune by rune. The order matters, because the final walk does not
 * understand counted repeats or one-rune classes until simplification has replaced them. Text that
 * cannot be decoded or parsed gives false.
 */
#include "pipeline/input/kube/watcher/factories/applogs/csi_match.h"

#include <algorithm>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// Upper limit for both counts of a {n,m} repeat. simplifyRepeat writes the repeat out as that many
// references to its operand, so the limit also bounds the size of one expansion.
constexpr int kMaxRepeat = 1000;

enum class Op {
  kLiteral,
  kCharClass,
  kAnyCharNotNL,
  kAnyChar,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
  kEmptyMatch,
  kNoMatch,
};

struct Node;
using NodeP = std::shared_ptr<Node>;

// One tree node; op decides which of the other fields have a meaning. Nodes are shared rather than
// copied: simplifyRepeat puts the same pointer in several places, and simplify may hand back nodes
// of the parsed tree. Once a node is reachable from a tree, build a new one instead of changing
// it.
struct Node {
  Op op = Op::kEmptyMatch;
  std::u32string runes;                               // kLiteral
  // Applies to the whole run of runes, so literals with different flags have to stay separate
  // nodes.
  bool fold = false;                                  // kLiteral
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kCharClass, sorted, merged
  std::vector<NodeP> subs;
  int min = 0, max = 0;  // kRepeat; max -1: unbounded
};

NodeP make(Op op) {
  auto n = std::make_shared<Node>();
  n->op = op;
  return n;
}

NodeP makeSub(Op op, NodeP sub) {
  auto n = make(op);
  n->subs.push_back(std::move(sub));
  return n;
}

// Maps a rune to lower case for comparison. ASCII is done by arithmetic and so does not depend on
// the C locale; towlower, used for the rest, does.
char32_t simpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(std::towlower(static_cast<wint_t>(r)));
}

// Both sides are folded, so it does not matter which case the pattern literal was stored in: a
// folded "M" equals "m".
bool runesEqual(char32_t a, char32_t b, bool fold) { return a == b || (fold && simpleFold(a) == simpleFold(b)); }

// The other case of r, or r.
char32_t otherCase(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
    if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
    return r;
  }
  auto l = static_cast<char32_t>(std::towlower(static_cast<wint_t>(r)));
  if (l != r) return l;
  return static_cast<char32_t>(std::towupper(static_cast<wint_t>(r)));
}

// Sorts the ranges and joins those that overlap or touch. The + 1 joins neighbours too: a-c and
// d-f become a-f. complement and classAsLiteral rely on this form.
void normalize(std::vector<std::pair<char32_t, char32_t>>& rs) {
  std::sort(rs.begin(), rs.end());
  std::vector<std::pair<char32_t, char32_t>> out;
  for (const auto& r : rs) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  rs = std::move(out);
}

// Returns the gaps between the ranges, up to kMaxRune. The input must be sorted and free of
// overlaps. For 0-9 the result is 0 to '/' and ':' to kMaxRune; for the full range it is empty.
std::vector<std::pair<char32_t, char32_t>> complement(const std::vector<std::pair<char32_t, char32_t>>& rs) {
  std::vector<std::pair<char32_t, char32_t>> out;
  char32_t next = 0;
  for (const auto& [lo, hi] : rs) {
    // lo is greater than next here, hence at least 1, so lo - 1 cannot wrap around.
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  return out;
}

// Adds the other case of every rune of the (small) ranges.
void addFolded(std::vector<std::pair<char32_t, char32_t>>& rs) {
  // Collected apart, since inserting into rs while looping over it would invalidate the iterators.
  std::vector<std::pair<char32_t, char32_t>> extra;
  for (const auto& [lo, hi] : rs) {
    if (hi - lo > 0x3000) continue;  // a huge range is left as it is
    for (char32_t r = lo; r <= hi; ++r) {
      char32_t o = otherCase(r);
      if (o != r) extra.emplace_back(o, o);
    }
  }
  rs.insert(rs.end(), extra.begin(), extra.end());
  normalize(rs);
}

// Flags in force at one point of the pattern. alternation and concat take them by reference, so
// "(?i)" also covers later branches of the same group, as in (?i)a|b; group works on a copy, so a
// change ends at its closing parenthesis.
struct Flags {
  bool fold = false;
  bool dotNL = false;
  bool multiLine = false;
};

class Parser {
 public:
  explicit Parser(std::u32string s) : s_(std::move(s)) {}

  // Parses from pos_ and demands that the whole text is used. concat stops at ")", so an unmatched
  // one leaves pos_ short of the end and the pattern is refused.
  std::optional<NodeP> parse() {
    Flags f;
    auto n = alternation(f);
    if (!n || pos_ != s_.size()) return std::nullopt;
    return n;
  }

 private:
  bool more() const { return pos_ < s_.size(); }
  // Has no bounds check: call it after more() or an equivalent test of pos_.
  char32_t peek() const { return s_[pos_]; }

  // Reads branches separated by "|" and leaves pos_ at the end of the text or at a ")" for the
  // caller to judge. A lone branch is returned without a wrapper, and an empty branch becomes
  // kEmptyMatch.
  std::optional<NodeP> alternation(Flags& f) {
    std::vector<NodeP> alts;
    for (;;) {
      auto c = concat(f);
      if (!c) return std::nullopt;
      alts.push_back(*c);
      if (more() && peek() == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    if (alts.size() == 1) return alts[0];
    auto n = make(Op::kAlternate);
    n->subs = std::move(alts);
    return n;
  }

  // Reads quantified atoms up to "|", ")" or the end. The loop condition guarantees atom a current
  // rune that is neither of those two.
  std::optional<NodeP> concat(Flags& f) {
    auto n = make(Op::kConcat);
    while (more() && peek() != '|' && peek() != ')') {
      if (peek() == '(' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '?') {
        // A flag group without a body changes the flags of the rest.
        size_t save = pos_;
        // The flags are tried on a copy, because flagsOnly may already have changed some before it
        // finds out that the group has a body, as in "(?i:x)". In that case the copy is dropped,
        // the position is restored and group reads the text again.
        Flags nf = f;
        auto r = flagsOnly(nf);
        if (!r) return std::nullopt;
        if (*r) {
          f = nf;
          continue;
        }
        pos_ = save;
      }
      auto a = atom(f);
      if (!a) return std::nullopt;
      auto q = quantified(*a);
      if (!q) return std::nullopt;
      n->subs.push_back(*q);
    }
    if (n->subs.empty()) return make(Op::kEmptyMatch);
    if (n->subs.size() == 1) return n->subs[0];
    return n;
  }

  // At "(?": reads a flag list; true when it ended with ")" (flags for the
  // rest), false when it is a group of another kind (position unspecified),
  // nullopt on a syntax error.
  std::optional<bool> flagsOnly(Flags& f) {
    pos_ += 2;
    bool neg = false;
    bool any = false;
    while (more()) {
      char32_t c = peek();
      if (c == ')') {
        ++pos_;
        // "(?)" without a single flag is a syntax error.
        return any ? std::optional<bool>(true) : std::nullopt;
      }
      if (c == ':') return false;
      if (c == '-') {
        if (neg) return std::nullopt;
        neg = true;
      } else if (c == 'i') {
        f.fold = !neg;
      } else if (c == 's') {
        f.dotNL = !neg;
      } else if (c == 'm') {
        f.multiLine = !neg;
      } else if (c == 'U') {
        // Greediness changes nothing here.
      } else {
        return false;
      }
      any = true;
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<NodeP> group(const Flags& outer) {
    ++pos_;  // "("
    // A copy, so that flags set inside the group do not leak out to the text after it.
    Flags f = outer;
    bool capture = true;
    if (more() && peek() == '?') {
      ++pos_;
      if (!more()) return std::nullopt;
      // Named group, written (?P<name>...) or (?<name>...). The name is skipped, not stored; an
      // empty or unterminated one is refused.
      if (peek() == 'P' || peek() == '<') {
        if (peek() == 'P') ++pos_;
        if (!more() || peek() != '<') return std::nullopt;
        size_t end = s_.find(U'>', pos_);
        if (end == std::u32string::npos || end == pos_ + 1) return std::nullopt;
        pos_ = end + 1;
      } else {
        capture = false;
        bool neg = false;
        for (;;) {
          if (!more()) return std::nullopt;
          char32_t c = peek();
          ++pos_;
          if (c == ':') break;
          if (c == '-' && !neg) neg = true;
          else if (c == 'i') f.fold = !neg;
          else if (c == 's') f.dotNL = !neg;
          else if (c == 'm') f.multiLine = !neg;
          else if (c == 'U') {
          } else {
            return std::nullopt;
          }
        }
      }
    }
    // The body ends where concat meets ")" or the text runs out; the latter is an error.
    auto body = alternation(f);
    if (!body || !more() || peek() != ')') return std::nullopt;
    ++pos_;
    return capture ? makeSub(Op::kCapture, *body) : *body;
  }

  NodeP literal(char32_t r, const Flags& f) {
    auto n = make(Op::kLiteral);
    n->runes.push_back(r);
    // Set only when the rune has another case. Under "(?i)" the slash of "mount/" therefore stays
    // unfolded and ends up in a literal of its own after the folded "mount".
    n->fold = f.fold && otherCase(r) != r;
    return n;
  }

  NodeP classOf(std::vector<std::pair<char32_t, char32_t>> rs, const Flags& f) {
    if (f.fold) addFolded(rs);
    normalize(rs);
    auto n = make(Op::kCharClass);
    n->ranges = std::move(rs);
    return n;
  }

  // The Perl classes \d \s \w (upper case: negated); nullopt otherwise.
  static std::optional<std::vector<std::pair<char32_t, char32_t>>> perlClass(char32_t c) {
    std::vector<std::pair<char32_t, char32_t>> rs;
    switch (c) {
      case 'd':
      case 'D':
        // The lists in this switch are written in sorted order without overlaps, because
        // complement below gets them without a normalize call.
        rs = {{'0', '9'}};
        break;
      case 's':
      case 'S':
        // Two short ranges instead of one from tab to carriage return, which leaves out the
        // vertical tab between them.
        rs = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
        break;
      case 'w':
      case 'W':
        rs = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        break;
      default:
        return std::nullopt;
    }
    if (c == 'D' || c == 'S' || c == 'W') rs = complement(rs);
    return rs;
  }

  // After a backslash: a single escaped rune (\n, \x41, \.), nullopt when
  // the escape is not one.
  std::optional<char32_t> escapedRune() {
    // The caller has already consumed the backslash. The rune after it is consumed here even when
    // the escape turns out to be unsupported, which is harmless because callers then give up on
    // the pattern.
    if (!more()) return std::nullopt;
    char32_t c = peek();
    ++pos_;
    switch (c) {
      case 'n':
        return U'\n';
      case 't':
        return U'\t';
      case 'r':
        return U'\r';
      case 'f':
        return U'\f';
      case 'v':
        return U'\v';
      case 'a':
        return U'\a';
      case 'x': {
        if (!more()) return std::nullopt;
        char32_t v = 0;
        auto hex = [](char32_t h) -> int {
          if (h >= '0' && h <= '9') return static_cast<int>(h - '0');
          if (h >= 'a' && h <= 'f') return static_cast<int>(h - 'a' + 10);
          if (h >= 'A' && h <= 'F') return static_cast<int>(h - 'A' + 10);
          return -1;
        };
        if (peek() == '{') {
          ++pos_;
          int digits = 0;
          while (more() && peek() != '}') {
            int d = hex(peek());
            // Eight hex digits fill exactly 32 bits, so v cannot overflow before it is compared
            // with kMaxRune.
            if (d < 0 || ++digits > 8) return std::nullopt;
            v = v * 16 + static_cast<char32_t>(d);
            ++pos_;
          }
          if (!more() || digits == 0 || v > kMaxRune) return std::nullopt;
          ++pos_;
          return v;
        }
        // Without braces exactly two digits are needed: \x41 gives 4 * 16 + 1 = 65, the letter A.
        for (int i = 0; i < 2; ++i) {
          if (!more()) return std::nullopt;
          int d = hex(peek());
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(d);
          ++pos_;
        }
        return v;
      }
      default:
        // Punctuation escapes itself; letters and digits other than the
        // above are classes, assertions or unsupported.
        if (c < 0x80 && !std::iswalnum(static_cast<wint_t>(c))) return c;
        return std::nullopt;
    }
  }

  // Reads a bracket class at "[". Ranges are gathered as they come, possibly overlapping, and put
  // in order at the end.
  std::optional<NodeP> charClass(const Flags& f) {
    ++pos_;  // "["
    bool negated = false;
    if (more() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::vector<std::pair<char32_t, char32_t>> rs;
    bool first = true;
    for (;;) {
      if (!more()) return std::nullopt;
      char32_t c = peek();
      // A "]" in first place is an ordinary member, so "[]a]" holds "]" and "a".
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') return std::nullopt;  // POSIX classes: not read
      char32_t lo;
      if (c == '\\') {
        ++pos_;
        if (!more()) return std::nullopt;
        if (auto pc = perlClass(peek())) {
          ++pos_;
          rs.insert(rs.end(), pc->begin(), pc->end());
          continue;
        }
        auto r = escapedRune();
        if (!r) return std::nullopt;
        lo = *r;
      } else {
        lo = c;
        ++pos_;
      }
      char32_t hi = lo;
      // A hyphen makes a range only when something other than "]" follows; in "[a-]" it is a plain
      // member. The test also ensures that the peek after the hyphen is within the text.
      if (more() && peek() == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') {
        ++pos_;
        if (peek() == '\\') {
          ++pos_;
          auto r = escapedRune();
          if (!r) return std::nullopt;
          hi = *r;
        } else {
          hi = peek();
          ++pos_;
        }
        if (hi < lo) return std::nullopt;
      }
      rs.emplace_back(lo, hi);
    }
    // Folding has to come before the negation. With "(?i)[^m]" both m and M are excluded; in the
    // reverse order M would remain in the complement and folding would bring m back.
    if (f.fold) addFolded(rs);
    normalize(rs);
    if (negated) rs = complement(rs);
    auto n = make(Op::kCharClass);
    n->ranges = std::move(rs);
    return n;
  }

  // Reads one unit without its quantifier. A "{" arriving here falls to the default case and is a
  // literal.
  std::optional<NodeP> atom(const Flags& f) {
    char32_t c = peek();
    switch (c) {
      case '(':
        return group(f);
      case '[':
        return charClass(f);
      case '.':
        ++pos_;
        return make(f.dotNL ? Op::kAnyChar : Op::kAnyCharNotNL);
      case '^':
        ++pos_;
        return make(f.multiLine ? Op::kBeginLine : Op::kBeginText);
      case '$':
        ++pos_;
        return make(f.multiLine ? Op::kEndLine : Op::kEndText);
      case '*':
      case '+':
      case '?':
        return std::nullopt;  // missing argument
      case '\\': {
        ++pos_;
        if (!more()) return std::nullopt;
        char32_t e = peek();
        if (auto pc = perlClass(e)) {
          ++pos_;
          // Passes empty flags, so \d, \s and \w keep their plain ranges under "(?i)" as well.
          return classOf(*pc, Flags{});
        }
        // The assertion cases consume their letter themselves. The default case leaves it in
        // place, since escapedRune reads it again.
        switch (e) {
          case 'b':
            ++pos_;
            return make(Op::kWordBoundary);
          case 'B':
            ++pos_;
            return make(Op::kNoWordBoundary);
          case 'A':
            ++pos_;
            return make(Op::kBeginText);
          case 'z':
            ++pos_;
            return make(Op::kEndText);
          case 'Q': {
            ++pos_;
            auto n = make(Op::kConcat);
            // Takes runes literally up to \E, or to the end of the text if there is no \E.
            while (more()) {
              if (peek() == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == 'E') {
                pos_ += 2;
                break;
              }
              n->subs.push_back(literal(peek(), f));
              ++pos_;
            }
            if (n->subs.empty()) return make(Op::kEmptyMatch);
            return n;
          }
          default:
            break;
        }
        auto r = escapedRune();
        if (!r) return std::nullopt;
        return literal(*r, f);
      }
      default:
        ++pos_;
        return literal(c, f);
    }
  }

  // Reads a counted repeat at "{"; nullopt when the text is no repeat (it
  // is then a literal "{").
  std::optional<std::pair<int, int>> counted() {
    // Works on a local position and moves pos_ only on success, so a failed attempt leaves the "{"
    // to be read as a literal. "{,5}" fails this way because the lower count is missing.
    size_t p = pos_ + 1;
    auto number = [&](int& out) {
      size_t start = p;
      long v = 0;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        v = v * 10 + static_cast<long>(s_[p] - '0');
        // Caps the value to prevent overflow on long digit runs. The cap is above kMaxRepeat, so
        // quantified still refuses such a count.
        if (v > 100000) v = 100000;
        ++p;
      }
      out = static_cast<int>(v);
      return p > start;
    };
    int lo = 0, hi = 0;
    if (!number(lo)) return std::nullopt;
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      if (p < s_.size() && s_[p] == '}') {
        hi = -1;
      } else if (!number(hi)) {
        return std::nullopt;
      }
    } else {
      hi = lo;
    }
    if (p >= s_.size() || s_[p] != '}') return std::nullopt;
    pos_ = p + 1;
    return std::make_pair(lo, hi);
  }

  // Wraps the atom in its quantifiers, the innermost first. It returns the operand unchanged when
  // no quantifier follows and nullopt for a bad one.
  std::optional<NodeP> quantified(NodeP a) {
    for (;;) {
      if (!more()) return a;
      char32_t c = peek();
      NodeP n;
      if (c == '*' || c == '+' || c == '?') {
        ++pos_;
        n = makeSub(c == '*' ? Op::kStar : c == '+' ? Op::kPlus : Op::kQuest, a);
      } else if (c == '{') {
        auto r = counted();
        if (!r) return a;  // a literal "{" follows
        // Refuses counts above the limit and reversed ones such as {3,2}. An open upper bound is
        // -1, which the >= 0 test exempts from the comparison.
        if (r->first > kMaxRepeat || r->second > kMaxRepeat || (r->second >= 0 && r->second < r->first))
          return std::nullopt;
        n = makeSub(Op::kRepeat, a);
        n->min = r->first;
        n->max = r->second;
      } else {
        return a;
      }
      if (a->op == Op::kBeginText || a->op == Op::kEndText || a->op == Op::kBeginLine || a->op == Op::kEndLine ||
          a->op == Op::kEmptyMatch) {
        // RE2 repeats an empty-width assertion as it is; it still matches
        // the empty string only.
      }
      if (more() && peek() == '?') ++pos_;  // non-greedy
      // "a**" is refused by RE2 ("bad repetition operator").
      if (more() && (peek() == '*' || peek() == '+' || peek() == '?')) return std::nullopt;
      a = n;
    }
  }

  std::u32string s_;
  size_t pos_ = 0;
};

// Turns bytes into runes, or gives nullopt for a bad lead byte, a cut-off sequence or a wrong
// continuation byte. The lead byte gives the length and the top bits, and six bits come from each
// further byte: C3 A9 is 3 * 64 + 41 = 0xE9.
std::optional<std::u32string> decodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) return std::nullopt;
    char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cb >> 6) != 0x2) return std::nullopt;
      r = (r << 6) | (cb & 0x3F);
    }
    if (r > kMaxRune) return std::nullopt;
    out.push_back(r);
    i += static_cast<size_t>(len);
  }
  return out;
}

// ---- simplification (the shapes RE2's parser and simplifier leave) ----

NodeP simplify(const NodeP& n);

// A class of one rune, or of one rune and its other case, is a literal.
NodeP classAsLiteral(const NodeP& n) {
  // Needs normalized ranges, where upper case ASCII sorts before lower case: [mM] is {M},{m} and
  // becomes a folded literal "M". This is what lets "[mM]ount/" be recognised as the word.
  const auto& rs = n->ranges;
  if (rs.size() == 1 && rs[0].first == rs[0].second) {
    auto l = make(Op::kLiteral);
    l->runes.push_back(rs[0].first);
    return l;
  }
  if (rs.size() == 2 && rs[0].first == rs[0].second && rs[1].first == rs[1].second &&
      otherCase(rs[0].first) == rs[1].first) {
    auto l = make(Op::kLiteral);
    l->runes.push_back(rs[0].first);
    l->fold = true;
    return l;
  }
  return n;
}

// Builds a concatenation from simplified parts: splices in nested ones, joins neighbouring
// literals with equal fold, and returns a lone part without a wrapper.
NodeP concatOf(std::vector<NodeP> parts) {
  std::vector<NodeP> out;
  for (auto& p : parts) {
    if (p->op == Op::kConcat) {
      for (auto& s : p->subs) out.push_back(s);
      continue;
    }
    if (p->op == Op::kLiteral && !out.empty() && out.back()->op == Op::kLiteral && out.back()->fold == p->fold) {
      // A new node is needed, because out.back() may be shared with other places in the tree.
      auto merged = make(Op::kLiteral);
      merged->fold = p->fold;
      merged->runes = out.back()->runes + p->runes;
      out.back() = merged;
      continue;
    }
    out.push_back(p);
  }
  if (out.empty()) return make(Op::kEmptyMatch);
  if (out.size() == 1) return out[0];
  auto n = make(Op::kConcat);
  n->subs = std::move(out);
  return n;
}

// The leading literal of an alternative, if any.
const Node* leadingLiteral(const NodeP& n) {
  if (n->op == Op::kLiteral) return n.get();
  if (n->op == Op::kConcat && !n->subs.empty() && n->subs[0]->op == Op::kLiteral) return n->subs[0].get();
  return nullptr;
}

// n without its first k runes.
NodeP dropPrefix(const NodeP& n, size_t k) {
  auto cut = [k](const Node* lit) {
    if (lit->runes.size() == k) return make(Op::kEmptyMatch);
    auto l = make(Op::kLiteral);
    l->fold = lit->fold;
    l->runes = lit->runes.substr(k);
    return l;
  };
  if (n->op == Op::kLiteral) return cut(n.get());
  std::vector<NodeP> parts{cut(n->subs[0].get())};
  for (size_t i = 1; i < n->subs.size(); ++i) parts.push_back(n->subs[i]);
  // The used-up literal is removed so that the remaining parts come first and can be examined by
  // leadingLiteral in the next round.
  if (parts[0]->op == Op::kEmptyMatch) parts.erase(parts.begin());
  return concatOf(std::move(parts));
}

bool singleCharOrClass(const NodeP& n) {
  return n->op == Op::kCharClass || (n->op == Op::kLiteral && n->runes.size() == 1);
}

NodeP alternationOf(std::vector<NodeP> alts);

// Adjacent alternatives with a common leading literal are factored:
// abc|abd -> ab(?:c|d).
std::vector<NodeP> factorPrefixes(const std::vector<NodeP>& alts) {
  std::vector<NodeP> out;
  for (size_t i = 0; i < alts.size();) {
    const Node* first = leadingLiteral(alts[i]);
    size_t j = i + 1;
    // Length of the prefix shared by the run so far; it can shrink as branches join. For
    // abc|abd|ax it goes 3, 2, 1, giving "a" followed by the rests bc, bd and x.
    size_t common = first ? first->runes.size() : 0;
    if (first) {
      while (j < alts.size()) {
        const Node* next = leadingLiteral(alts[j]);
        if (!next || next->fold != first->fold) break;
        size_t k = 0;
        while (k < common && k < next->runes.size() && next->runes[k] == first->runes[k]) ++k;
        // A shared prefix is at least one rune long, so the recursion through alternationOf works
        // on shorter literals each time and ends.
        if (k == 0) break;
        common = k;
        ++j;
      }
    }
    if (j - i < 2) {
      out.push_back(alts[i]);
      i = j;
      continue;
    }
    auto prefix = make(Op::kLiteral);
    prefix->fold = first->fold;
    prefix->runes = first->runes.substr(0, common);
    std::vector<NodeP> rests;
    for (size_t k = i; k < j; ++k) rests.push_back(dropPrefix(alts[k], common));
    // The rests go through alternationOf again, which factors bc and bd further into b[c-d].
    out.push_back(concatOf({prefix, alternationOf(std::move(rests))}));
    i = j;
  }
  return out;
}

// Adjacent single-rune literals and classes are merged into one class.
std::vector<NodeP> mergeClasses(const std::vector<NodeP>& alts) {
  std::vector<NodeP> out;
  for (size_t i = 0; i < alts.size();) {
    size_t j = i;
    while (j < alts.size() && singleCharOrClass(alts[j])) ++j;
    if (j - i < 2) {
      out.push_back(alts[i]);
      // j equals i when this alternative is no single rune or class; the max still moves past it.
      i = std::max(j, i + 1);
      continue;
    }
    std::vector<std::pair<char32_t, char32_t>> rs;
    for (size_t k = i; k < j; ++k) {
      if (alts[k]->op == Op::kCharClass) {
        rs.insert(rs.end(), alts[k]->ranges.begin(), alts[k]->ranges.end());
      } else {
        char32_t r = alts[k]->runes[0];
        rs.emplace_back(r, r);
        // A folded literal stands for two runes, and a class has no fold flag, so both are added.
        if (alts[k]->fold) rs.emplace_back(otherCase(r), otherCase(r));
      }
    }
    normalize(rs);
    auto c = make(Op::kCharClass);
    c->ranges = std::move(rs);
    out.push_back(classAsLiteral(c));
    i = j;
  }
  return out;
}

// Expects simplified alternatives. Prefixes are factored before classes are merged, and a single
// result is returned bare: "mounts|mount/" becomes the literal "mount" followed by a class of "/"
// and "s".
NodeP alternationOf(std::vector<NodeP> alts) {
  std::vector<NodeP> flat;
  for (auto& a : alts) {
    if (a->op == Op::kAlternate) {
      for (auto& s : a->subs) flat.push_back(s);
    } else {
      flat.push_back(a);
    }
  }
  flat = mergeClasses(factorPrefixes(flat));
  if (flat.size() == 1) return flat[0];
  auto n = make(Op::kAlternate);
  n->subs = std::move(flat);
  return n;
}

// Rewrites a counted repeat with the simpler operators: x{2,} becomes xx+, and x{2,4} becomes
// xx(xx?)?. A repeat of exactly one is x itself, so in "mo{1}unt" the runes join into one literal
// again.
NodeP simplifyRepeat(const NodeP& x, int min, int max) {
  if (max == -1) {
    if (min == 0) return makeSub(Op::kStar, x);
    if (min == 1) return makeSub(Op::kPlus, x);
    std::vector<NodeP> parts(static_cast<size_t>(min - 1), x);
    parts.push_back(makeSub(Op::kPlus, x));
    return concatOf(std::move(parts));
  }
  if (min == 0 && max == 0) return make(Op::kEmptyMatch);
  if (min == 1 && max == 1) return x;
  std::vector<NodeP> parts(static_cast<size_t>(min), x);
  if (max > min) {
    // (x(x(x)?)?)?
    NodeP suffix = makeSub(Op::kQuest, x);
    for (int i = min + 1; i < max; ++i) suffix = makeSub(Op::kQuest, concatOf({x, suffix}));
    parts.push_back(suffix);
  }
  return concatOf(std::move(parts));
}

// Works bottom-up: children are simplified before the parent combines them. The result contains no
// kRepeat, which startsWith and canBeEmpty depend on, as they have no case for it.
NodeP simplify(const NodeP& n) {
  switch (n->op) {
    case Op::kCharClass:
      // An empty class, such as the negation of the full range, can match nothing; that differs
      // from matching the empty string.
      if (n->ranges.empty()) return make(Op::kNoMatch);
      return classAsLiteral(n);
    case Op::kConcat: {
      std::vector<NodeP> parts;
      for (const auto& s : n->subs) parts.push_back(simplify(s));
      return concatOf(std::move(parts));
    }
    case Op::kAlternate: {
      std::vector<NodeP> alts;
      for (const auto& s : n->subs) alts.push_back(simplify(s));
      return alternationOf(std::move(alts));
    }
    case Op::kCapture:
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
      return makeSub(n->op, simplify(n->subs[0]));
    case Op::kRepeat:
      return simplifyRepeat(simplify(n->subs[0]), n->min, n->max);
    default:
      return n;
  }
}

// ---- the rule ----

void sequence(const NodeP& n, std::vector<NodeP>& out) {
  if (n->op == Op::kCapture) return sequence(n->subs[0], out);
  if (n->op == Op::kConcat) {
    for (const auto& s : n->subs) sequence(s, out);
    return;
  }
  out.push_back(n);
}

bool canBeEmpty(const NodeP& n);
bool startsWith(const NodeP& n, char32_t r);

// Tells whether the elements from index from on can begin with r. Elements that may be empty are
// stepped over, so \b before a slash does not hinder it; running out of elements gives false.
bool canStartWith(const std::vector<NodeP>& seq, size_t from, char32_t r) {
  for (size_t i = from; i < seq.size(); ++i) {
    if (startsWith(seq[i], r)) return true;
    if (!canBeEmpty(seq[i])) return false;
  }
  return false;
}

// Tells whether some text matched by n can begin with r. Assertions and the empty match consume
// nothing and give false; canStartWith gets past them through canBeEmpty.
bool startsWith(const NodeP& n, char32_t r) {
  switch (n->op) {
    case Op::kLiteral:
      return !n->runes.empty() && runesEqual(n->runes[0], r, n->fold);
    case Op::kCharClass:
      return std::any_of(n->ranges.begin(), n->ranges.end(),
                         [r](const auto& range) { return r >= range.first && r <= range.second; });
    case Op::kAnyCharNotNL:
      return r != '\n';
    case Op::kAnyChar:
      return true;
    case Op::kCapture:
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
      return startsWith(n->subs[0], r);
    case Op::kConcat:
      return canStartWith(n->subs, 0, r);
    case Op::kAlternate:
      return std::any_of(n->subs.begin(), n->subs.end(), [r](const NodeP& s) { return startsWith(s, r); });
    default:
      return false;
  }
}

// A plus is empty only if its operand can be, a concatenation needs that of all parts, an
// alternation of one. kNoMatch gives false, since it matches no text, not even the empty one.
bool canBeEmpty(const NodeP& n) {
  switch (n->op) {
    case Op::kEmptyMatch:
    case Op::kBeginLine:
    case Op::kEndLine:
    case Op::kBeginText:
    case Op::kEndText:
    case Op::kWordBoundary:
    case Op::kNoWordBoundary:
    case Op::kStar:
    case Op::kQuest:
      return true;
    case Op::kCapture:
    case Op::kPlus:
      return canBeEmpty(n->subs[0]);
    case Op::kConcat:
      return std::all_of(n->subs.begin(), n->subs.end(), canBeEmpty);
    case Op::kAlternate:
      return std::any_of(n->subs.begin(), n->subs.end(), canBeEmpty);
    default:
      return false;
  }
}

}  // namespace

bool matchNamesMount(std::string_view expr) {
  auto runes = decodeUTF8(expr);
  if (!runes) return false;
  auto parsed = Parser(std::move(*runes)).parse();
  if (!parsed) return false;
  std::vector<NodeP> seq;
  sequence(simplify(*parsed), seq);
  // Leading begin anchors are optional and skipped; captures around them were already unwrapped by
  // sequence.
  size_t i = 0;
  while (i < seq.size() && (seq[i]->op == Op::kBeginText || seq[i]->op == Op::kBeginLine)) ++i;
  static constexpr std::u32string_view kWord = U"mount";
  size_t w = 0;
  // The word may be spread over several literals, for example a folded "M" and a plain "ount/", so
  // w runs on across elements. Something other than a literal before the word is complete, such as
  // the plus in "m+ount", gives false.
  while (w < kWord.size()) {
    if (i >= seq.size() || seq[i]->op != Op::kLiteral) return false;
    const Node& lit = *seq[i];
    size_t j = 0;
    for (; j < lit.runes.size() && w < kWord.size(); ++j, ++w)
      if (!runesEqual(lit.runes[j], kWord[w], lit.fold)) return false;
    // The word ended inside this literal, so its next rune decides: "mount/" gives true and
    // "mounts" gives false.
    if (w == kWord.size() && j < lit.runes.size()) return lit.runes[j] == '/';
    ++i;
  }
  // The word ended together with its literal, so the following elements decide. "mount.*" gives
  // true because the dot accepts a slash; plain "mount" gives false because nothing follows.
  return canStartWith(seq, i, '/');
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
