/*
 * Turns selector text into requirements, evaluates them against label sets and prints them back.
 * Parse checks the characters, cuts the text at top-level commas with splitTerms, and gives each
 * piece to parseRequirement, which picks the operator and validates key and values. Matches and
 * String then branch on the stored operator text, so a new operator has to be added in all three
 * places. The helpers work on views into the caller's text; strings are copied when a Requirement
 * is built.
 */
#include "core/kubernetes/labels/labels.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/text.h"

namespace quorvand::core::kubernetes::labels {

namespace {

using text::Quote;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Shared by key names and non-empty values. The ends are checked apart from the middle, so "a.b"
// passes while "b-" and "-1" fail.
bool validLabelName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Walks the dot-separated parts. "a..b" yields an empty part and fails, as does a leading or
// trailing dot. The length limit applies to the whole name, so one part may take up all 253
// characters.
bool validDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !lowerOrDigit(label.front()) || !lowerOrDigit(label.back())) return false;
    for (char c : label) {
      if (!lowerOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The whole text must be consumed: "12x" stops at "x" and gives nullopt, as do an empty text and a
// value outside int64_t. A leading "-" is accepted, a leading "+" is not.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits at the first slash. "a/b/c" becomes prefix "a" and name "b/c", which fails because a name
// cannot hold a slash; "a/" fails on its empty name.
std::optional<Error> validateKey(std::string_view key) {
  std::string_view name = key;
  if (size_t slash = key.find('/'); slash != std::string_view::npos) {
    if (!validDNSSubdomain(key.substr(0, slash))) {
      return Error(fmt::format(
          "invalid label key {}: the prefix must be a lowercase DNS subdomain of at most 253 characters", Quote(key)));
    }
    name = key.substr(slash + 1);
  }
  if (!validLabelName(name)) {
    return Error(fmt::format("invalid label key {}: the name must be at most 63 alphanumerics, '-', '_' or '.', "
                             "beginning and ending with an alphanumeric",
                             Quote(key)));
  }
  return std::nullopt;
}

std::optional<Error> validateValue(std::string_view value) {
  if (value.empty() || validLabelName(value)) return std::nullopt;
  return Error(fmt::format(
      "invalid label value {}: at most 63 alphanumerics, '-', '_' or '.', beginning and ending with an alphanumeric",
      Quote(value)));
}

// Commas inside parentheses belong to a value set, so "a in (x,y),b" gives "a in (x,y)" and "b".
// The returned views point into text and must not outlive it.
Result<std::vector<std::string_view>> splitTerms(std::string_view text) {
  std::vector<std::string_view> terms;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      if (++depth == 2) return Fail(fmt::format("label selector {}: nested parentheses", Quote(text)));
    } else if (c == ')') {
      // Testing at each ")" catches ")(", whose final depth of 0 would look balanced.
      if (--depth < 0) return Fail(fmt::format("label selector {}: unbalanced parentheses", Quote(text)));
    } else if (c == ',' && depth == 0) {
      terms.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  if (depth != 0) return Fail(fmt::format("label selector {}: unbalanced parentheses", Quote(text)));
  // The piece after the last comma is kept even when empty, so that "a," reaches parseRequirement
  // as an empty term and is refused.
  terms.push_back(text.substr(from));
  return terms;
}

Result<Requirement> parseRequirement(std::string_view term) {
  const std::string_view t = trim(term);
  if (t.empty()) return Fail("empty requirement");

  // A leading "!" is settled before the operator search, so "!=x" is read as a negation of the key
  // "=x" and fails on that key.
  if (t.front() == '!') {
    const std::string_view key = trim(t.substr(1));
    if (auto err = validateKey(key)) return Fail(*err);
    return Requirement{std::string(key), "!", {}};
  }

  if (size_t i = t.find_first_of("=!<>"); i != std::string_view::npos) {
    const std::string_view key = trim(t.substr(0, i));
    const std::string_view rest = t.substr(i);
    Operator op;
    size_t used = 1;
    // The two-character forms come first; otherwise "a==b" would be cut after one "=" and leave
    // "=b" as the value. ">=" has no such form: "rank>=1" becomes ">" with the value "=1", which
    // validateValue refuses.
    if (rest.starts_with("==")) {
      op = "=";
      used = 2;
    } else if (rest.starts_with("!=")) {
      op = "!=";
      used = 2;
    } else if (rest.front() == '=' || rest.front() == '>' || rest.front() == '<') {
      op = std::string(1, rest.front());
    } else {
      return Fail(fmt::format("unsupported operator in {} (use =, ==, !=, >, <, in, notin, or a bare key)", Quote(t)));
    }
    if (auto err = validateKey(key)) return Fail(*err);
    const std::string_view value = trim(rest.substr(used));
    if (auto err = validateValue(value)) return Fail(*err);
    // The value has already passed the label rules, so a negative bound such as "-1" was refused
    // above. What fails here is text like "abc", an empty value or a number too large for int64_t.
    if ((op == ">" || op == "<") && !parseInt(value)) {
      return Fail(fmt::format("{} compares with an integer, got {}", Quote(t), Quote(value)));
    }
    return Requirement{std::string(key), std::move(op), {std::string(value)}};
  }

  // No operator character: a bare key, or "key in (...)" / "key notin (...)".
  size_t keyEnd = 0;
  while (keyEnd < t.size() && !isSpace(t[keyEnd])) ++keyEnd;
  const std::string_view key = t.substr(0, keyEnd);
  if (keyEnd == t.size()) {
    if (auto err = validateKey(key)) return Fail(*err);
    return Requirement{std::string(key), "exists", {}};
  }
  const std::string_view rest = trim(t.substr(keyEnd));
  Operator op;
  std::string_view set;
  // No space is needed after the word, so "a in(b)" parses. "a inx (b)" also enters the "in"
  // branch, but leaves "x (b)", which does not start with a parenthesis and is refused below.
  if (rest.starts_with("notin")) {
    op = "notin";
    set = rest.substr(5);
  } else if (rest.starts_with("in")) {
    op = "in";
    set = rest.substr(2);
  } else {
    return Fail(fmt::format("unsupported requirement {}", Quote(t)));
  }
  if (auto err = validateKey(key)) return Fail(*err);
  set = trim(set);
  if (set.size() < 2 || set.front() != '(' || set.back() != ')') {
    return Fail(fmt::format("{} needs a parenthesized value set", Quote(t)));
  }
  const std::string_view inside = set.substr(1, set.size() - 2);
  std::vector<std::string> values;
  size_t from = 0;
  // Runs at least once, so "()" stores one empty value rather than none, and "(a,,b)" stores "a",
  // "" and "b". Order and duplicates are kept.
  for (;;) {
    const size_t comma = inside.find(',', from);
    const std::string_view piece =
        trim(inside.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (auto err = validateValue(piece)) return Fail(*err);
    values.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return Requirement{std::string(key), std::move(op), std::move(values)};
}

}  // namespace

bool Requirement::Matches(const LabelSet& labels) const {
  const auto it = labels.find(Key);
  const bool present = it != labels.end();
  // Dereferences the iterator, so it may run just when the key is present; the conditions below
  // test present first and rely on short-circuiting.
  auto oneOf = [&] {
    for (const auto& v : Values) {
      if (v == it->second) return true;
    }
    return false;
  };
  if (Op == "=" || Op == "in") return present && oneOf();
  // A missing key satisfies both negative operators.
  if (Op == "!=" || Op == "notin") return !present || !oneOf();
  if (Op == "exists") return present;
  if (Op == "!") return !present;
  if (Op == ">" || Op == "<") {
    if (!present || Values.size() != 1) return false;
    const auto have = parseInt(it->second);
    const auto want = parseInt(Values.front());
    // A label that is not an integer fails ">" and "<" alike, so one is not the negation of the
    // other.
    if (!have || !want) return false;
    return Op == ">" ? *have > *want : *have < *want;
  }
  // Reached for an operator text Parse does not produce, such as "==" in a requirement built by
  // hand.
  return false;
}

std::string Requirement::String() const {
  if (Op == "!") return "!" + Key;
  if (Op == "=" || Op == "!=" || Op == ">" || Op == "<") {
    return Key + Op + (Values.empty() ? std::string() : Values.front());
  }
  if (Op == "in" || Op == "notin") return fmt::format("{} {} ({})", Key, Op, fmt::join(Values, ","));
  return Key;
}

bool Selector::Matches(const LabelSet& labels) const {
  for (const auto& r : Requirements) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

std::string Selector::String() const {
  std::string out;
  for (const auto& r : Requirements) {
    if (!out.empty()) out += ',';
    out += r.String();
  }
  return out;
}

Result<Selector> Parse(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and slip
  // past the comparison.
  for (unsigned char c : text) {
    if (c >= 0x80 || c == 0x0B || c == 0x0C) {
      return Fail(fmt::format("label selector {}: only ASCII, with space, tab, CR or LF between tokens", Quote(text)));
    }
  }
  // Blank text has to return here, since splitTerms would give one empty term and parsing would
  // end in "empty requirement".
  if (trim(text).empty()) return Selector{};
  // Parentheses are checked over the whole text before a single term is parsed, so an unbalanced
  // one is reported ahead of a bad key to its left.
  auto terms = splitTerms(text);
  if (!terms) return Fail(terms.error());
  Selector sel;
  for (std::string_view term : *terms) {
    auto r = parseRequirement(term);
    if (!r) return Fail(Error::Wrap(fmt::format("label selector {}: {}", Quote(text), r.error().Message()), r.error()));
    sel.Requirements.push_back(std::move(*r));
  }
  return sel;
}

}  // namespace quorvand::core::kubernetes::labels
