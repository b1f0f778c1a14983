#include "pipeline/pipes/internal/pattern/pattern.h"

#include <array>
#include <cstdint>

#include "pipeline/template.h"

namespace quorvand::pipeline::pipes::pattern {
namespace {

enum Class : uint8_t { kLetter = 0, kSeparator = 1, kBlank = 2, kJoiner = 3, kDigit = 4, kHexLetter = 5, kOther = 6 };

// Built once, in this order, each step overriding the one before.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  for (auto& v : c) v = kOther;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = kLetter;
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = kLetter;
  for (char b : std::string_view("abcdefABCDEF")) c[static_cast<unsigned char>(b)] = kHexLetter;
  for (int b = '0'; b <= '9'; ++b) c[b] = kDigit;
  for (char b : std::string_view("\r\n/=,:\"'()[]{}<>;|@&?")) c[static_cast<unsigned char>(b)] = kSeparator;
  c[' '] = kBlank;
  c['\t'] = kBlank;
  for (char b : std::string_view("-_.")) c[static_cast<unsigned char>(b)] = kJoiner;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

// The alphabet of generated name suffixes.
constexpr std::array<bool, 256> makeNameAlphabet() {
  std::array<bool, 256> a{};
  for (char b : std::string_view("bcdfghjklmnpqrstvwxz2456789")) a[static_cast<unsigned char>(b)] = true;
  return a;
}
constexpr std::array<bool, 256> kNameAlphabet = makeNameAlphabet();

inline uint8_t cls(char b) { return kClass[static_cast<unsigned char>(b)]; }

// Per-byte flags derived from the classes, so that the scans of words and
// parts accumulate what they need without a branch per byte.
enum Flag : uint8_t {
  kBreak = 1,
  kIsDigit = 2,
  kHexLike = 4,
  kIsJoiner = 8,
  kHexDigit = 16,
  kAddress = 32,
  kColon = 64,
  // A word starts after this byte: a blank, or a separator other than ':'.
  kStartsWord = 128,
};
constexpr std::array<uint8_t, 256> makeFlags() {
  std::array<uint8_t, 256> f{};
  for (int b = 0; b < 256; ++b) {
    uint8_t c = kClass[b], v = 0;
    if (c == kSeparator || c == kBlank) v |= kBreak;
    if (c == kDigit) v |= kIsDigit | kHexLike | kHexDigit;
    if (c == kHexLetter) v |= kHexLike | kHexDigit;
    if (c == kJoiner) v |= kHexLike | kIsJoiner;
    if (c == kDigit || c == kHexLetter || b == '.' || b == ':') v |= kAddress;
    if (b == ':') v |= kColon;
    if (c == kBlank || (c == kSeparator && b != ':')) v |= kStartsWord;
    f[b] = v;
  }
  return f;
}
constexpr std::array<uint8_t, 256> kFlags = makeFlags();
inline uint8_t flags(char b) { return kFlags[static_cast<unsigned char>(b)]; }

// The length of an address (IPv6, MAC with colons, clock time with
// seconds) at the front of `rest`, or 0.
size_t address(std::string_view rest) {
  size_t i = 0, colons = 0;
  uint8_t any = 0;
  bool adjacent = false;
  for (; i < rest.size(); ++i) {
    const uint8_t f = flags(rest[i]);
    if (!(f & kAddress)) break;
    any |= f;
    if (f & kColon) {
      if (i > 0 && rest[i - 1] == ':') adjacent = true;
      ++colons;
    }
  }
  if (colons < 2 || (!(any & kIsDigit) && !adjacent)) return 0;
  if (i < rest.size() && cls(rest[i]) == kLetter) return 0;
  return i;
}


// The bytes of dst after `from` are one or more joiners and nothing else.
bool joinedOnly(const std::string& dst, size_t from) {
  if (from >= dst.size()) return false;
  for (size_t k = from; k < dst.size(); ++k) {
    if (cls(dst[k]) != kJoiner) return false;
  }
  return true;
}

// The star state of one word: where its last merging star stands.
struct Stars {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t last = kNone;

  void appendStar(std::string& dst) {
    if (last != kNone && joinedOnly(dst, last + 1)) {
      // A star, joiners and a star collapse into one star.
      dst.resize(last + 1);
      return;
    }
    last = dst.size();
    dst.push_back('*');
  }
};

bool generated(std::string_view line, size_t start, size_t end) {
  if (start == 0 || line[start - 1] != '-') return false;
  size_t n = end - start;
  if (n != 5 && n != 8 && n != 9 && n != 10) return false;
  for (size_t k = start; k < end; ++k) {
    if (!kNameAlphabet[static_cast<unsigned char>(line[k])]) return false;
  }
  return true;
}

// Appends the masked form of line[start, end), a word.
void maskWord(std::string& dst, std::string_view line, size_t start, size_t end) {
  Stars stars;
  size_t i = start;
  while (i < end) {
    if (cls(line[i]) == kJoiner) {
      dst.push_back(line[i++]);
      continue;
    }
    size_t partEnd = i;
    uint8_t any = 0, all = 0xFF;
    for (; partEnd < end; ++partEnd) {
      const uint8_t f = flags(line[partEnd]);
      if (f & kIsJoiner) break;
      any |= f;
      all &= f;
    }
    const bool digit = (any & kIsDigit) != 0;
    const bool allDigits = (all & kIsDigit) != 0;
    const bool allHexLike = (all & kHexDigit) != 0;
    const size_t n = partEnd - i;
    if (allDigits || (allHexLike && digit && n >= 8) || (allHexLike && !digit && n >= 16) ||
        generated(line, i, partEnd)) {
      stars.appendStar(dst);
      i = partEnd;
      continue;
    }
    const size_t partStart = i;
    while (i < partEnd) {
      if (cls(line[i]) != kDigit) {
        const size_t from = i;
        while (i < partEnd && cls(line[i]) != kDigit) ++i;
        dst.append(line.data() + from, i - from);
        continue;
      }
      const size_t run = i;
      while (i < partEnd && cls(line[i]) == kDigit) ++i;
      // A run that opens the part may merge with the star before it; one
      // inside the part is a plain star.
      if (run == partStart) {
        stars.appendStar(dst);
      } else {
        dst.push_back('*');
      }
    }
  }
}

void appendString(std::string& dst, std::string_view s) {
  uint64_t n = s.size();
  while (n >= 0x80) {
    dst.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  dst.push_back(static_cast<char>(n));
  dst.append(s);
}

}  // namespace

void Mask(std::string& dst, std::string_view line) {
  if (line.size() > kMaxLine) {
    size_t cut = kMaxLine;
    for (size_t k = kMaxLine; k-- > 0;) {
      uint8_t c = cls(line[k]);
      if (c == kSeparator || c == kBlank) {
        cut = k + 1;
        break;
      }
    }
    line = line.substr(0, cut);
  }
  const size_t n = line.size();
  // Bytes that come out as they are (separators, single spaces, plain
  // words) are not copied one token at a time: `run` marks where the
  // verbatim stretch began, and it goes out in one append when something
  // else has to be written, or at the end.
  size_t run = 0;
  const auto flush = [&](size_t upto) { dst.append(line.data() + run, upto - run); };
  size_t i = 0;
  while (i < n) {
    const char b = line[i];
    const uint8_t c = cls(b);
    if (c == kSeparator && b != ':') {
      ++i;
      continue;
    }
    if (c == kBlank) {
      size_t j = i + 1;
      while (j < n && cls(line[j]) == kBlank) ++j;
      if (b != ' ' || j != i + 1) {
        flush(i);
        dst.push_back(' ');
        run = j;
      }
      i = j;
      continue;
    }
    const bool wordStart = i == 0 || (flags(line[i - 1]) & kStartsWord);
    if (b == ':') {
      if (size_t a = wordStart ? address(line.substr(i)) : 0; a > 0) {
        flush(i);
        dst.push_back('*');
        i += a;
        run = i;
      } else {
        ++i;
      }
      continue;
    }
    size_t end = i;
    uint8_t any = 0, all = 0xFF;
    for (; end < n; ++end) {
      const uint8_t f = flags(line[end]);
      if (f & kBreak) break;
      any |= f;
      all &= f;
    }
    // An address reaches its second colon only through address bytes, and
    // the word stops at its first colon: unless the word is all address
    // bytes up to a colon, there is no address here, without a second scan.
    if (wordStart && (c == kDigit || c == kHexLetter) && (all & kAddress) && end < n && line[end] == ':') {
      if (size_t a = address(line.substr(i)); a > 0) {
        flush(i);
        dst.push_back('*');
        i += a;
        run = i;
        continue;
      }
    }
    const bool digit = (any & kIsDigit) != 0;
    const bool hexLike = (all & kHexLike) != 0;
    const size_t len = end - i;
    if (digit && hexLike && len >= 8) {
      flush(i);
      dst.push_back('*');
      run = end;
    } else if (digit || len >= 16) {
      flush(i);
      maskWord(dst, line, i, end);
      run = end;
    }
    i = end;
  }
  flush(n);
}

std::string routed(const Event& ev, std::string_view text) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
  return TemplateString(text, sets, &ev, std::nullopt, ev.Annotations, false);
}

void AppendRoute(std::string& dst, const Event& ev, bool resolved) {
  appendString(dst, ev.Writer);
  for (const std::string* text : {&ev.Annotations.Source, &ev.Annotations.Type, &ev.Annotations.Index}) {
    if (resolved || text->find("{{") == std::string::npos) {
      appendString(dst, *text);
    } else {
      appendString(dst, routed(ev, *text));
    }
  }
  appendString(dst, ev.Annotations.Host);
  appendString(dst, ev.Annotations.Output);
}

EventAnnotations Resolved(const Event& ev) {
  EventAnnotations out = ev.Annotations;
  out.Source = routed(ev, ev.Annotations.Source);
  out.Type = routed(ev, ev.Annotations.Type);
  out.Index = routed(ev, ev.Annotations.Index);
  return out;
}

}  // namespace quorvand::pipeline::pipes::pattern
