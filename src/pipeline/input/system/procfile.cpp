/*
 * Cleans paths, splits text and parses numbers for code that reads small system files. The
 * splitting helpers return views into the caller's text, so that text must outlive them. The
 * number parsers accept a string only if all of it is used, and report failure through their
 * result; numError then builds the matching message from the same string.
 */
#include "pipeline/input/system/procfile.h"

#include <charconv>
#include <limits>

#include "core/syserr.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::system {

// Works on the text alone and never touches the file system, so symbolic links are not followed.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous segment, but a leading ".." has nothing to remove. A relative
      // path keeps it and a rooted one drops it: "a/../../b" becomes "../b", while "/../a" becomes
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(const std::string& dir, const std::string& rel) {
  // Without this case the added slash would turn a relative path into a rooted one.
  if (dir.empty()) return cleanPath(rel);
  return cleanPath(dir + "/" + rel);
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  const char* ws = " \t\n\r\v\f";
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(ws, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A final newline does not produce an extra empty line, but blank lines in between are passed on.
// The callback returns false to stop early.
void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!fn(line)) return;
  }
}

bool parseUint(std::string_view s, uint64_t& v) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // For "12x" the conversion stores 12 and then fails here, so v must not be used after a false
  // result.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseInt(std::string_view s, int64_t& v) {
  // The library conversion does not accept a leading plus, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseHex(std::string_view s, uint64_t& v) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseFloat(std::string_view s, double& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string numError(std::string_view fn, std::string_view s) {
  std::string why = "invalid syntax";
  if (int64_t v; !s.empty()) {
    std::string_view t = s.front() == '+' ? s.substr(1) : s;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    // Twenty nines overflow and are out of range; with a letter after them they are a syntax
    // error, because the digits do not reach the end.
    if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) why = "value out of range";
  }
  return "strconv." + std::string(fn) + ": parsing " + core::text::Quote(s) + ": " + why;
}

}  // namespace quorvand::pipeline::input::system
