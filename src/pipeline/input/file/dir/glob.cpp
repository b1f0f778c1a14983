#include "pipeline/input/file/dir/glob.h"

#include <cstdint>

namespace quorvand::pipeline::input::file::dir {

const core::Error ErrBadPattern = core::Error::Sentinel("syntax error in pattern");

namespace {

// One code point of s at its front and its width; an invalid byte reads as
// U+FFFD of width 1, so any byte string can be matched.
struct Rune {
  char32_t r;
  size_t width;
};

Rune decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

// Splits the leading run of stars and the chunk up to the next unescaped
// star outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class ('\' escapes; '-' and ']' need escaping).
core::Result<char32_t> getEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::unexpected(ErrBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(ErrBadPattern);
  }
  Rune r = decode(chunk);
  chunk.remove_prefix(r.width);
  return r.r;
}

// Matches chunk against the beginning of s; returns the rest of s on a
// match. With `check` only, walks the chunk for its syntax (s empty).
// Sets ok false on a mismatch but keeps checking the syntax to the end.
core::Result<std::string_view> matchChunk(std::string_view chunk, std::string_view s, bool& ok) {
  ok = true;
  while (!chunk.empty()) {
    if (ok && s.empty()) ok = false;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (ok) {
          Rune n = decode(s);
          r = n.r;
          s.remove_prefix(n.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = getEsc(chunk);
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = *lo;
          if (!chunk.empty() && chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = getEsc(chunk);
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) matched = true;
          ++nrange;
        }
        if (matched == negated) ok = false;
        break;
      }
      case '?':
        if (ok) {
          if (s[0] == '/') ok = false;
          Rune n = decode(s);
          s.remove_prefix(n.width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(ErrBadPattern);
        [[fallthrough]];
      default:
        if (ok) {
          if (chunk[0] != s[0]) ok = false;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  return s;
}

// The syntax of the whole pattern, checked before any matching so that a
// malformed pattern fails whatever name it meets.
core::Result<void> validate(std::string_view pattern) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    bool ok = false;
    if (auto r = matchChunk(c.chunk, {}, ok); !r) return std::unexpected(r.error());
  }
  return core::Ok();
}

}  // namespace

core::Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  if (auto v = validate(pattern); !v) return std::unexpected(v.error());
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless it crosses a '/'.
      return name.find('/') == std::string_view::npos;
    }
    bool ok = false;
    auto t = matchChunk(c.chunk, name, ok);
    if (!t) return std::unexpected(t.error());
    // The last chunk must use up the name; otherwise a star before it may
    // still find a later place for it.
    if (ok && (t->empty() || !pattern.empty())) {
      name = *t;
      continue;
    }
    bool found = false;
    if (c.star) {
      // The chunk's leftmost place after the star, never past a '/'.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto u = matchChunk(c.chunk, name.substr(i + 1), ok);
        if (!u) return std::unexpected(u.error());
        if (ok) {
          if (pattern.empty() && !u->empty()) continue;
          name = *u;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace quorvand::pipeline::input::file::dir
