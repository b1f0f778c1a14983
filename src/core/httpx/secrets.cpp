#include "core/httpx/secrets.h"
#include "core/text/numbers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>

#include "core/httpx/url.h"

namespace quorvand::core::httpx {

namespace {

// A half-open range of the text that goes.
struct span {
  size_t from;
  size_t to;
};

// Adds [from, to) to spans found in the order of their ends (never
// decreasing), merging those it overlaps: the list stays sorted and
// disjoint at a constant cost per span over the whole pass.
void addSpan(std::vector<span>& out, size_t from, size_t to) {
  while (!out.empty() && out.back().to > from) {
    from = std::min(from, out.back().from);
    to = std::max(to, out.back().to);
    out.pop_back();
  }
  out.push_back({from, to});
}

// The union of two sorted disjoint lists.
std::vector<span> unite(const std::vector<span>& a, const std::vector<span>& b) {
  std::vector<span> out;
  out.reserve(a.size() + b.size());
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    const span next = (j == b.size() || (i < a.size() && a[i].from <= b[j].from)) ? a[i++] : b[j++];
    if (!out.empty() && out.back().to > next.from) {
      out.back().to = std::max(out.back().to, next.to);
    } else {
      out.push_back(next);
    }
  }
  return out;
}

bool isHex(char c) { return core::text::HexValue(c) >= 0; }

// The four hex digits at t[at], or -1.
int32_t hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return -1;
  int32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int h = core::text::HexValue(t[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

size_t putUTF8(uint32_t cp, unsigned char* b) {
  if (cp < 0x80) {
    b[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The escapes a peer may write a secret's bytes with: a URL's "%XX"
// (either case), JSON's "\/", "\n" and "\uXXXX" (pairs of surrogates
// joined), HTML's named and numeric references. When t[at] begins one,
// its bytes go to b (at most 4), their count to nb, the index after it to
// end, and the answer is true.
bool decodeEscape(std::string_view t, size_t at, unsigned char* b, size_t& nb, size_t& end) {
  const size_t n = t.size();
  switch (t[at]) {
    case '%': {
      if (at + 3 > n || !isHex(t[at + 1]) || !isHex(t[at + 2])) return false;
      b[0] = static_cast<unsigned char>(core::text::HexValue(t[at + 1]) * 16 + core::text::HexValue(t[at + 2]));
      nb = 1;
      end = at + 3;
      return true;
    }
    case '\\': {
      if (at + 2 > n) return false;
      if (t[at + 1] == 'u') {
        int32_t cp = hex4(t, at + 2);
        if (cp < 0) return false;
        end = at + 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end + 2 > n || t[end] != '\\' || t[end + 1] != 'u') return false;
          const int32_t low = hex4(t, end + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        } else if (isSurrogate(static_cast<uint32_t>(cp))) {
          return false;
        }
        nb = putUTF8(static_cast<uint32_t>(cp), b);
        return true;
      }
      // JSON's one-letter escapes, each followed by the byte it stands for.
      static constexpr std::string_view kLetters = "\"\"\\\\//b\bf\fn\nr\rt\t";
      for (size_t k = 0; k < kLetters.size(); k += 2) {
        if (kLetters[k] != t[at + 1]) continue;
        b[0] = static_cast<unsigned char>(kLetters[k + 1]);
        nb = 1;
        end = at + 2;
        return true;
      }
      return false;
    }
    case '&': {
      static constexpr std::array<std::pair<std::string_view, char>, 8> kNamed{{{"&amp;", '&'},
                                                                                {"&lt;", '<'},
                                                                                {"&gt;", '>'},
                                                                                {"&quot;", '"'},
                                                                                {"&apos;", '\''},
                                                                                {"&sol;", '/'},
                                                                                {"&plus;", '+'},
                                                                                {"&equals;", '='}}};
      const std::string_view rest = t.substr(at);
      for (const auto& [name, c] : kNamed) {
        if (rest.starts_with(name)) {
          b[0] = static_cast<unsigned char>(c);
          nb = 1;
          end = at + name.size();
          return true;
        }
      }
      if (rest.size() < 4 || rest[1] != '#') return false;
      size_t k = 2;
      const bool hex = rest[k] == 'x' || rest[k] == 'X';
      if (hex) ++k;
      uint32_t cp = 0;
      const size_t first = k;
      while (k < rest.size() && k - first < 8) {
        const int d = hex ? core::text::HexValue(rest[k]) : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++k;
      }
      if (k == first || k >= rest.size() || rest[k] != ';' || cp > 0x10FFFF || isSurrogate(cp)) return false;
      nb = putUTF8(cp, b);
      end = at + k + 1;
      return true;
    }
    default:
      return false;
  }
}

// Whether rest, the last bytes of a cut excerpt, may be the start of an
// escape that the cut took the end of.
bool mayBeCutEscape(std::string_view rest) {
  const auto allOf = [&](auto pred) { return std::all_of(rest.begin() + 1, rest.end(), pred); };
  switch (rest.front()) {
    case '%':
      return rest.size() < 3 && allOf(isHex);
    case '\\':
      return rest.size() < 12 && allOf([](char c) { return c == 'u' || c == '\\' || isHex(c); });
    case '&':
      return rest.size() < 10 && allOf([](char c) {
               return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
             });
    default:
      return false;
  }
}

bool endsValue(char c) {
  switch (c) {
    case '&':
    case ';':
    case ',':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '#':
    case '<':
    case '>':
    case ')':
    case ']':
    case '}':
      return true;
    default:
      return false;
  }
}

bool isNameByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Whether t[from, to) stands as a value: the whole value after "key=", or
// the whole value of a header line "Name: value".
bool standsAsValue(std::string_view t, size_t from, size_t to) {
  if (from > 0 && t[from - 1] == '=') return to == t.size() || endsValue(t[to]);
  size_t k = from;
  while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
  if (k < 2 || t[k - 1] != ':' || !isNameByte(t[k - 2])) return false;
  return to == t.size() || t[to] == '\r' || t[to] == '\n';
}

std::string fromBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return {};
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  // The decoder counts the padding as zero bytes.
  size_t pad = 0;
  for (size_t k = s.size(); k > 0 && s[k - 1] == '=' && pad < 2; --k) ++pad;
  out.resize(static_cast<size_t>(n) - std::min(pad, static_cast<size_t>(n)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Aho–Corasick over bytes with every transition resolved: one table step
// per byte of text, whatever the values. Each state knows the longest long
// value that ends there and the chain of short values that do.
struct Secrets::automaton {
  std::vector<std::array<int32_t, 256>> next;
  std::vector<int32_t> fail;
  std::vector<uint32_t> depth;
  std::vector<uint32_t> longest;     // longest value >= kMinAnywhere ending here, or 0
  std::vector<uint32_t> shortLen;    // a short value ending exactly here, or 0
  std::vector<int32_t> shortLink;    // the nearest state on the fail chain (self included) with one, or -1
  size_t ring = 1;                   // a power of two >= the longest value

  int32_t node(uint32_t d) {
    next.emplace_back();
    next.back().fill(-1);
    fail.push_back(0);
    depth.push_back(d);
    longest.push_back(0);
    shortLen.push_back(0);
    shortLink.push_back(-1);
    return static_cast<int32_t>(next.size() - 1);
  }

  explicit automaton(const std::vector<std::string>& values) {
    node(0);
    size_t maxLen = 1;
    for (const auto& v : values) {
      int32_t s = 0;
      for (unsigned char c : v) {
        if (next[static_cast<size_t>(s)][c] < 0) {
          const int32_t child = node(depth[static_cast<size_t>(s)] + 1);
          next[static_cast<size_t>(s)][c] = child;
        }
        s = next[static_cast<size_t>(s)][c];
      }
      const auto at = static_cast<size_t>(s);
      if (v.size() >= kMinAnywhere) {
        longest[at] = static_cast<uint32_t>(v.size());
      } else {
        shortLen[at] = static_cast<uint32_t>(v.size());
      }
      maxLen = std::max(maxLen, v.size());
    }
    while (ring < maxLen) ring *= 2;
    std::deque<int32_t> queue;
    for (auto& child : next[0]) {
      if (child < 0) {
        child = 0;
      } else {
        queue.push_back(child);
      }
    }
    while (!queue.empty()) {
      const auto u = static_cast<size_t>(queue.front());
      queue.pop_front();
      const auto f = static_cast<size_t>(fail[u]);
      if (longest[u] == 0) longest[u] = longest[f];
      shortLink[u] = shortLen[u] != 0 ? static_cast<int32_t>(u) : shortLink[f];
      for (size_t c = 0; c < 256; ++c) {
        const int32_t v = next[u][c];
        if (v < 0) {
          next[u][c] = next[f][c];
        } else {
          fail[static_cast<size_t>(v)] = next[f][c];
          queue.push_back(v);
        }
      }
    }
  }

  // The text as written: long values anywhere, short ones where they stand
  // as a value, and a long value's start at a cut end.
  std::vector<span> scanRaw(std::string_view t, bool cut) const {
    std::vector<span> out;
    size_t s = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      s = static_cast<size_t>(next[s][static_cast<unsigned char>(t[i])]);
      if (longest[s] != 0) addSpan(out, i + 1 - longest[s], i + 1);
      for (int32_t k = shortLink[s]; k >= 0; k = shortLink[static_cast<size_t>(fail[static_cast<size_t>(k)])]) {
        const size_t from = i + 1 - shortLen[static_cast<size_t>(k)];
        if (standsAsValue(t, from, i + 1)) {
          addSpan(out, from, i + 1);
          break;
        }
      }
    }
    if (cut && depth[s] >= kMinAnywhere) addSpan(out, t.size() - depth[s], t.size());
    return out;
  }

  // The text with its escapes undone, each decoded byte remembering where
  // its escape began, so that a value found there is replaced with the
  // escapes that spelled it. Long values only: a short one is a value where
  // it is written as one.
  std::vector<span> scanDecoded(std::string_view t, bool cut) const {
    std::vector<span> out;
    if (t.find_first_of("%&\\") == std::string_view::npos) return out;
    std::vector<size_t> starts(ring);
    const size_t mask = ring - 1;
    size_t count = 0;
    size_t s = 0;
    size_t i = 0;
    unsigned char bytes[4];
    while (i < t.size()) {
      size_t nb = 1;
      size_t end = i + 1;
      if (!decodeEscape(t, i, bytes, nb, end)) {
        if (cut && mayBeCutEscape(t.substr(i))) break;
        bytes[0] = static_cast<unsigned char>(t[i]);
        nb = 1;
        end = i + 1;
      }
      for (size_t k = 0; k < nb; ++k) {
        starts[count & mask] = i;
        ++count;
        s = static_cast<size_t>(next[s][bytes[k]]);
        if (longest[s] != 0) addSpan(out, starts[(count - longest[s]) & mask], end);
      }
      i = end;
    }
    if (cut && depth[s] >= kMinAnywhere) addSpan(out, starts[(count - depth[s]) & mask], t.size());
    return out;
  }
};

Secrets::Secrets() = default;
Secrets::~Secrets() = default;

void Secrets::Add(std::string_view value) {
  if (value.empty()) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.emplace_back(value);
}

void Secrets::AddCredential(std::string_view headerValue) {
  Add(headerValue);
  const size_t blank = headerValue.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view rest = headerValue.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  Add(rest);
  // A peer may echo the user and password that the Base64 stands for.
  if (equalFold(headerValue.substr(0, blank), "Basic")) {
    const std::string plain = fromBase64(rest);
    if (const size_t colon = plain.find(':'); colon != std::string::npos) Add(std::string_view(plain).substr(colon + 1));
  }
}

void Secrets::AddQueryValues(std::string_view rawQuery) {
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = pair.substr(eq + 1);
    Add(value);
    std::string plus(value);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    if (auto plain = PathUnescape(plus); plain) Add(*plain);
  }
}

const Secrets::automaton& Secrets::matcher() const {
  std::call_once(built_, [this] { automaton_ = std::make_unique<const automaton>(values_); });
  return *automaton_;
}

std::string Secrets::redact(std::string_view text, bool cut) const {
  if (values_.empty()) return std::string(text);
  const automaton& a = matcher();
  const std::vector<span> spans = unite(a.scanRaw(text, cut), a.scanDecoded(text, cut));
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const span& s : spans) {
    out.append(text.substr(at, s.from - at));
    out.append(kMarker);
    at = s.to;
  }
  out.append(text.substr(at));
  return out;
}

std::string Secrets::Redact(std::string_view text) const { return redact(text, false); }

std::string Secrets::RedactExcerpt(std::string_view excerpt) const { return redact(excerpt, true); }

}  // namespace quorvand::core::httpx
