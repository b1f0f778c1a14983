#include "core/httpx/secrets.h"
#include "core/text/numbers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cctype>
#include <deque>
#include <optional>
#include <unordered_map>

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

// HTML's named character references for the characters a secret is made
// of: every printable ASCII one that has a name, and every Latin-1 one
// (U+00A0 to U+00FF, the names HTML has had since its fourth version, in
// the order of their code points). Names are told apart by case.
std::optional<uint32_t> namedCharacter(std::string_view name) {
  static const std::unordered_map<std::string_view, uint32_t> table = [] {
    std::unordered_map<std::string_view, uint32_t> m{
        {"Tab", '\t'},     {"NewLine", '\n'},  {"excl", '!'},   {"quot", '"'},     {"QUOT", '"'},     {"num", '#'},
        {"dollar", '$'},   {"percnt", '%'},    {"amp", '&'},    {"AMP", '&'},      {"apos", '\''},    {"lpar", '('},
        {"rpar", ')'},     {"ast", '*'},       {"midast", '*'}, {"plus", '+'},     {"comma", ','},    {"period", '.'},
        {"sol", '/'},      {"colon", ':'},     {"semi", ';'},   {"lt", '<'},       {"LT", '<'},       {"equals", '='},
        {"gt", '>'},       {"GT", '>'},        {"quest", '?'},  {"commat", '@'},   {"lsqb", '['},     {"lbrack", '['},
        {"bsol", '\\'},   {"rsqb", ']'},      {"rbrack", ']'}, {"Hat", '^'},      {"lowbar", '_'},   {"UnderBar", '_'},
        {"grave", '`'},    {"DiacriticalGrave", '`'},           {"lcub", '{'},     {"lbrace", '{'},   {"verbar", '|'},
        {"vert", '|'},     {"VerticalLine", '|'},               {"rcub", '}'},     {"rbrace", '}'},   {"tilde", 0x2DC},
        {"hyphen", 0x2010}, {"dash", 0x2010}};
    static constexpr std::array<std::string_view, 96> kLatin1{
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
        "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
        "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
        "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
        "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
        "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
        "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
        "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
        "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    for (size_t k = 0; k < kLatin1.size(); ++k) m.emplace(kLatin1[k], static_cast<uint32_t>(0xA0 + k));
    return m;
  }();
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The escapes a peer may write a secret's bytes with: a URL's "%XX"
// (either case) and a form's "+" for a blank, JSON's "\/", "\n" and
// "\uXXXX" (pairs of surrogates joined), HTML's named and numeric
// references. When t[at] begins one,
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
    case '+':
      // A form's (or a query's) blank.
      b[0] = ' ';
      nb = 1;
      end = at + 1;
      return true;
    case '&': {
      const std::string_view rest = t.substr(at);
      if (rest.size() >= 3 && rest[1] != '#') {
        size_t k = 1;
        while (k < rest.size() && k < 34 && std::isalnum(static_cast<unsigned char>(rest[k]))) ++k;
        if (k == 1 || k >= rest.size() || rest[k] != ';') return false;
        const std::optional<uint32_t> cp = namedCharacter(rest.substr(1, k - 1));
        if (!cp) return false;
        nb = putUTF8(*cp, b);
        end = at + k + 1;
        return true;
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
      return rest.size() < 34 && allOf([](char c) {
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

// Whether t[from, to) stands as a value: the whole value after "key=", the
// whole value of a header line "Name: value", the whole of a quoted string
// ("value", 'value'), a JSON member's bare value ("key": 1234), or the user
// or password of a URL's user information (//user:password@).
bool standsAsValue(std::string_view t, size_t from, size_t to) {
  const bool atEnd = to == t.size();
  const char before = from > 0 ? t[from - 1] : '\0';
  const char after = atEnd ? '\0' : t[to];
  if (before == '=') return atEnd || endsValue(after);
  if ((before == '"' || before == '\'') && after == before) return true;
  if (before == ':' && after == '@') return true;
  if (from >= 2 && t.substr(from - 2, 2) == "//" && (after == ':' || after == '@')) return true;
  size_t k = from;
  while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
  if (k < 2 || t[k - 1] != ':') return false;
  if (t[k - 2] == '"') return atEnd || endsValue(after);
  if (!isNameByte(t[k - 2])) return false;
  return atEnd || after == '\r' || after == '\n';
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


// The text a scan reads: the answer as written, or the answer with one
// more layer of escapes undone, each byte remembering the range of the
// answer that spelled it.
struct level {
  std::string bytes;
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
};

// How many layers of escapes are undone: a JSON string inside a JSON string
// inside an HTML page is three.
constexpr int kLayers = 4;

// The bytes an escape may begin with.
constexpr auto kMayStart = [] {
  std::array<bool, 256> m{};
  for (unsigned char c : std::string_view("%&\\+")) m[c] = true;
  return m;
}();

// Undoes one layer of escapes of `in` (the answer itself when `in` is
// null, t). Returns false when it held none. A cut text stops before an
// escape the cut may have taken the end of (and then counts as changed).
bool undoLayer(std::string_view t, const level* in, bool cut, level& out) {
  const std::string_view src = in ? std::string_view(in->bytes) : t;
  if (src.find_first_of("%&\\+") == std::string_view::npos) return false;
  // No escape is shorter than the bytes it stands for: the layer fits in
  // the size of its source.
  out.bytes.resize(src.size());
  out.from.resize(src.size());
  out.to.resize(src.size());
  size_t n = 0;
  bool changed = false;
  unsigned char b[4];
  size_t i = 0;
  while (i < src.size()) {
    // A run of bytes that begin no escape, copied as a whole.
    size_t j = i;
    while (j < src.size() && !kMayStart[static_cast<unsigned char>(src[j])]) ++j;
    if (j > i) {
      const size_t run = j - i;
      std::memcpy(out.bytes.data() + n, src.data() + i, run);
      if (in) {
        std::memcpy(out.from.data() + n, in->from.data() + i, run * sizeof(uint32_t));
        std::memcpy(out.to.data() + n, in->to.data() + i, run * sizeof(uint32_t));
      } else {
        for (size_t k = 0; k < run; ++k) {
          out.from[n + k] = static_cast<uint32_t>(i + k);
          out.to[n + k] = static_cast<uint32_t>(i + k + 1);
        }
      }
      n += run;
      i = j;
      continue;
    }
    size_t nb = 1;
    size_t end = i + 1;
    if (decodeEscape(src, i, b, nb, end)) {
      changed = true;
    } else {
      if (cut && mayBeCutEscape(src.substr(i))) {
        // What the cut left of an escape goes, and a value the text ends
        // with is looked for without it.
        changed = true;
        break;
      }
      b[0] = static_cast<unsigned char>(src[i]);
      nb = 1;
      end = i + 1;
    }
    const auto from = static_cast<uint32_t>(in ? in->from[i] : i);
    const auto to = static_cast<uint32_t>(in ? in->to[end - 1] : end);
    for (size_t k = 0; k < nb; ++k) {
      out.bytes[n] = static_cast<char>(b[k]);
      out.from[n] = from;
      out.to[n] = to;
      ++n;
    }
    i = end;
  }
  out.bytes.resize(n);
  out.from.resize(n);
  out.to.resize(n);
  return changed;
}

// s with one layer of escapes undone, as undoLayer reads them.
std::string undone(std::string_view s) {
  level out;
  if (!undoLayer(s, nullptr, false, out)) return std::string(s);
  return out.bytes;
}

// s in Latin-1 when it is UTF-8 of characters up to U+00FF, at least one of
// them past ASCII (a peer that writes its answers in Latin-1 echoes it so,
// or escapes those bytes as "%E4"); empty otherwise.
std::string latin1(std::string_view s) {
  std::string out;
  bool wide = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= s.size()) return {};
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if ((d & 0xC0) != 0x80) return {};
    out.push_back(static_cast<char>(((c & 0x03) << 6) | (d & 0x3F)));
    wide = true;
    ++i;
  }
  return wide ? out : std::string();
}

}  // namespace

// Aho–Corasick over bytes. The trie's edges are kept sorted in one array
// (each node's edges side by side), so the memory is a few tens of bytes a
// byte of the values; a step follows failure links where no edge fits, at
// most as many as the bytes read before, so a scan is linear in the text.
// Each state knows the longest long value that ends there and the chain of
// short values that do.
struct Secrets::automaton {
  std::vector<uint32_t> first;        // node u's edges are [first[u], first[u + 1])
  std::vector<unsigned char> label;   // the byte of each edge
  std::vector<int32_t> target;        // the node each edge leads to
  std::vector<int32_t> fail;
  std::vector<uint32_t> depth;
  std::vector<uint32_t> longest;   // longest value >= kMinAnywhere ending here, or 0
  std::vector<uint32_t> shortLen;  // a short value ending exactly here, or 0
  std::vector<int32_t> shortLink;  // the nearest state on the fail chain (self included) with one, or -1
  size_t ring = 1;                 // a power of two >= the longest value
  // The root's moves as a table: a text is read mostly near the root, which
  // has the most edges.
  std::array<uint32_t, 256> rootNext{};

  int32_t child(size_t u, unsigned char c) const {
    const auto lo = label.begin() + first[u];
    const auto hi = label.begin() + first[u + 1];
    const auto it = std::lower_bound(lo, hi, c);
    if (it == hi || *it != c) return -1;
    return target[static_cast<size_t>(it - label.begin())];
  }

  size_t step(size_t s, unsigned char c) const {
    while (s != 0) {
      const int32_t v = child(s, c);
      if (v >= 0) return static_cast<size_t>(v);
      s = static_cast<size_t>(fail[s]);
    }
    return rootNext[c];
  }

  explicit automaton(const std::vector<std::string>& values) {
    // The trie, its edges first kept by (node, byte).
    std::unordered_map<uint64_t, int32_t> edges;
    struct edge {
      uint32_t from;
      unsigned char c;
      int32_t to;
    };
    std::vector<edge> list;
    depth.push_back(0);
    longest.push_back(0);
    shortLen.push_back(0);
    for (const auto& v : values) {
      size_t s = 0;
      for (unsigned char c : v) {
        const uint64_t key = (static_cast<uint64_t>(s) << 8) | c;
        auto [it, added] = edges.try_emplace(key, static_cast<int32_t>(depth.size()));
        if (added) {
          list.push_back({static_cast<uint32_t>(s), c, it->second});
          depth.push_back(depth[s] + 1);
          longest.push_back(0);
          shortLen.push_back(0);
        }
        s = static_cast<size_t>(it->second);
      }
      if (v.size() >= kMinAnywhere) {
        longest[s] = static_cast<uint32_t>(v.size());
      } else if (!v.empty()) {
        shortLen[s] = static_cast<uint32_t>(v.size());
      }
      while (ring < v.size()) ring *= 2;
    }
    edges = {};
    const size_t n = depth.size();
    std::sort(list.begin(), list.end(), [](const edge& x, const edge& y) {
      return x.from != y.from ? x.from < y.from : x.c < y.c;
    });
    first.assign(n + 1, 0);
    label.reserve(list.size());
    target.reserve(list.size());
    for (const edge& e : list) {
      ++first[e.from + 1];
      label.push_back(e.c);
      target.push_back(e.to);
    }
    list = {};
    for (size_t u = 0; u < n; ++u) first[u + 1] += first[u];
    for (uint32_t e = first[0]; e < first[1]; ++e) rootNext[label[e]] = static_cast<uint32_t>(target[e]);
    fail.assign(n, 0);
    shortLink.assign(n, -1);
    // Breadth first, so that a node's failure is known before its children's.
    std::deque<size_t> queue{0};
    while (!queue.empty()) {
      const size_t u = queue.front();
      queue.pop_front();
      const auto f = static_cast<size_t>(fail[u]);
      if (u != 0) {
        if (longest[u] == 0) longest[u] = longest[f];
        shortLink[u] = shortLen[u] != 0 ? static_cast<int32_t>(u) : shortLink[f];
      }
      for (uint32_t e = first[u]; e < first[u + 1]; ++e) {
        const auto v = static_cast<size_t>(target[e]);
        fail[v] = u == 0 ? 0 : static_cast<int32_t>(step(f, label[e]));
        queue.push_back(v);
      }
    }
  }

  // The text as written: long values anywhere, short ones where they stand
  // as a value, and a long value's start at a cut end.
  std::vector<span> scanRaw(std::string_view t, bool cut) const {
    std::vector<span> out;
    size_t s = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      s = step(s, static_cast<unsigned char>(t[i]));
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

  // The first layer of escapes undone, read as it is undone, each decoded
  // byte remembering (in a ring as long as the longest value, or the text)
  // where its escape began: a long value found there is replaced with the
  // escapes that spelled it. Long values only: a short one is a value where
  // it is written as one. `deeper` tells whether the layer may hold escapes
  // in turn: one of its escapes gave a byte that begins one, or a byte that
  // begins one stood before another escape.
  std::vector<span> scanFirstLayer(std::string_view t, bool cut, bool& deeper) const {
    std::vector<span> out;
    deeper = false;
    if (t.find_first_of("%&\\+") == std::string_view::npos) return out;
    size_t size = 1;
    while (size < ring && size <= t.size()) size *= 2;
    std::vector<size_t> starts(size);
    const size_t mask = size - 1;
    size_t count = 0;
    size_t s = 0;
    size_t i = 0;
    unsigned char bytes[4];
    while (i < t.size()) {
      size_t nb = 1;
      size_t end = i + 1;
      if (decodeEscape(t, i, bytes, nb, end)) {
        for (size_t k = 0; k < nb; ++k) deeper = deeper || kMayStart[bytes[k]];
      } else {
        if (cut && mayBeCutEscape(t.substr(i))) break;
        bytes[0] = static_cast<unsigned char>(t[i]);
        if (kMayStart[bytes[0]] && i + 1 < t.size() && kMayStart[static_cast<unsigned char>(t[i + 1])]) deeper = true;
      }
      for (size_t k = 0; k < nb; ++k) {
        starts[count & mask] = i;
        ++count;
        s = step(s, bytes[k]);
        if (longest[s] != 0) addSpan(out, starts[(count - longest[s]) & mask], end);
      }
      i = end;
    }
    if (cut && depth[s] >= kMinAnywhere) addSpan(out, starts[(count - depth[s]) & mask], t.size());
    return out;
  }

  // A deeper layer of the text with escapes undone, as scanFirstLayer.
  std::vector<span> scanLayer(const level& l, size_t textSize, bool cut) const {
    std::vector<span> out;
    size_t s = 0;
    for (size_t i = 0; i < l.bytes.size(); ++i) {
      s = step(s, static_cast<unsigned char>(l.bytes[i]));
      if (longest[s] != 0) addSpan(out, l.from[i + 1 - longest[s]], l.to[i]);
    }
    if (cut && depth[s] >= kMinAnywhere) addSpan(out, l.from[l.bytes.size() - depth[s]], textSize);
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
  // A peer may echo the user and password that a basic credential's Base64
  // stands for, or the "id:key" of an API key.
  const std::string_view scheme = headerValue.substr(0, blank);
  const bool basic = equalFold(scheme, "Basic");
  if (basic || equalFold(scheme, "ApiKey")) {
    const std::string plain = fromBase64(rest);
    if (const size_t colon = plain.find(':'); colon != std::string::npos) {
      if (!basic) Add(plain);
      Add(std::string_view(plain).substr(colon + 1));
    }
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

bool Secrets::SameValues(const Secrets& other) const { return values_ == other.values_; }

const Secrets::automaton& Secrets::matcher() const {
  std::call_once(built_, [this] {
    // Every form a value is matched in: as it is, with each layer of the
    // escapes it holds itself undone (a value holding "%41" that a peer
    // echoes with another escape is found once both are undone), and each
    // of those in Latin-1.
    std::vector<std::string> forms;
    const auto add = [&](std::string f) {
      if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
    };
    for (const auto& v : values_) {
      std::string form = v;
      for (int layer = 0;; ++layer) {
        add(latin1(form));
        add(form);
        if (layer == kLayers) break;
        std::string next = undone(form);
        if (next == form) break;
        form = std::move(next);
      }
    }
    automaton_ = std::make_unique<const automaton>(forms);
  });
  return *automaton_;
}

std::string Secrets::redact(std::string_view text, bool cut) const {
  if (values_.empty()) return std::string(text);
  const automaton& a = matcher();
  std::vector<span> spans = a.scanRaw(text, cut);
  bool deeper = false;
  spans = unite(spans, a.scanFirstLayer(text, cut, deeper));
  if (deeper) {
    // Layer after layer of escapes undone, until one holds none; these are
    // kept whole, as each is read from the one before.
    level layers[2];
    if (undoLayer(text, nullptr, cut, layers[0])) {
      const level* in = &layers[0];
      for (int k = 1; k < kLayers; ++k) {
        level& out = layers[k % 2];
        if (!undoLayer(text, in, cut, out)) break;
        spans = unite(spans, a.scanLayer(out, text.size(), cut));
        in = &out;
      }
    }
  }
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

std::shared_ptr<const Secrets> RecentSecrets::Share(std::shared_ptr<const Secrets> s) {
  std::lock_guard lock(mu_);
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (!(*it)->SameValues(*s)) continue;
    std::shared_ptr<const Secrets> found = *it;
    recent_.erase(it);
    recent_.push_front(found);
    return found;
  }
  recent_.push_front(s);
  if (recent_.size() > kKept) recent_.pop_back();
  return s;
}

}  // namespace quorvand::core::httpx
