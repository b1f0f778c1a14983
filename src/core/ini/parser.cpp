/*
 * Builds a Content line by line, with one LineHandler behind both readers so that they agree on
 * every rule. The readers only cut the input at line feeds and enforce the length limit; the
 * handler decides whether a line is a comment, a header or a key, and remembers the section that
 * keys go to. Lines must be fed in order, since a header affects those after it, and Take ends the
 * handler's use.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ini/ini.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::ini {
namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

// The carriage return is included, so lines ending in CR LF lose it in trim.
constexpr std::string_view kWhite = " \t\r\n\v\f";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr size_t kInitialBuffer = 64 * 1024;
// One byte more than the longest line, so that such a line fits together with its line feed.
constexpr size_t kMaxBuffer = kMaxLineSize + 1;

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 text, stay as they are, whatever
// the locale.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isComment(std::string_view s) { return startsWith(s, ";") || startsWith(s, "#") || startsWith(s, "//"); }

Error tooLong() {
  return Error::WrapPrefix("ini: read failed: ",
                           Error(fmt::format("line longer than {} bytes", kMaxLineSize)));
}

// Applies lines one by one to the content being built.
class LineHandler {
 public:
  // Creating the default section here is what puts it in the result even for an empty text.
  // current_ points into content_, so a copied handler would still write to the original's map.
  LineHandler() : current_(&content_[""]) {}

  void Line(std::string_view raw) {
    // The mark must go before trimming and the tests below, or a first line such as "[a]" would
    // not be seen as a header.
    if (first_) {
      first_ = false;
      if (startsWith(raw, kBOM)) raw.remove_prefix(kBOM.size());
    }
    std::string_view line = trim(raw);
    if (line.empty() || isComment(line)) return;
    // A bracketed line that header refuses falls through: "[a] x = 1" becomes the key "[a] x" with
    // the value "1".
    if (line[0] == '[' && header(line)) return;
    // Only the first "=" splits, so "url = a=b" keeps "a=b" as its value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      (*current_)[lowered(line)] = "";
      return;
    }
    (*current_)[lowered(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }

  Content Take() { return std::move(content_); }

 private:
  // Returns false when the line is not a closed header and is to be read as
  // a key instead.
  bool header(std::string_view line) {
    size_t close = std::string_view::npos;
    // The first "]" is tried before the last. "[a] ; see [b]" closes at the first, as a comment
    // follows it, while "[a]b]" closes at the last and names the section "a]b".
    for (size_t candidate : {line.find(']'), line.rfind(']')}) {
      if (candidate == std::string_view::npos) continue;
      std::string_view after = trim(line.substr(candidate + 1));
      if (after.empty() || isComment(after)) {
        close = candidate;
        break;
      }
    }
    if (close == std::string_view::npos) {
      logger().Warn().Printf(
          "ini: line {} starts with `[` but is not a closed section header; treating as a key/value line",
          text::Quote(line));
      return false;
    }
    std::string name = lowered(trim(line.substr(1, close - 1)));
    if (name.empty()) {
      logger().Warn().Printf(
          "ini: empty section header `[]` encountered; default section is reset and any keys before it are "
          "dropped");
      content_[""] = Values{};
      // Another section may be current at this point, so later keys have to be pointed back to the
      // default one.
      current_ = &content_[""];
      return true;
    }
    auto it = content_.find(name);
    if (it != content_.end()) {
      logger().Debug().Printf(
          "ini: section [{}] repeated; merging its keys into the values already parsed for this section", name);
      current_ = &it->second;
      return true;
    }
    // Map nodes do not move on insertion, so the pointer stays valid while further sections are
    // added.
    current_ = &content_[name];
    return true;
  }

  Content content_;
  Values* current_;
  bool first_ = true;
};

}  // namespace

void Content::Override(const Content& other) {
  for (const auto& [name, values] : other) {
    // Creates the section even when it has no keys in the other map.
    Values& mine = (*this)[name];
    for (const auto& [key, value] : values) {
      auto it = mine.find(key);
      if (it != mine.end()) {
        if (it->second != value) {
          logger().Debug().Printf("ini: section [{}] key {} overridden", name, text::Quote(key));
          it->second = value;
        }
        continue;
      }
      mine.emplace(key, value);
    }
  }
}

Result<Content> Parse(std::string_view text) {
  LineHandler handler;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The last line may lack a line feed; a text that ends in one yields no extra empty line.
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (line.size() > kMaxLineSize) return Fail(tooLong());
    handler.Line(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return handler.Take();
}

Result<Content> Parse(std::istream& in) {
  LineHandler handler;
  std::vector<char> buf(kInitialBuffer);
  size_t start = 0;  // first byte of the pending line
  size_t end = 0;    // end of the bytes read
  for (;;) {
    // A full buffer must gain room before the read, since a read of zero bytes would make no
    // progress. One long line grows it from 64 KiB by doubling, reaching 1 MiB after four steps.
    if (end == buf.size()) {
      // Make room: drop the consumed lines, then grow if one line fills it.
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else if (buf.size() < kMaxBuffer) {
        buf.resize(std::min(buf.size() * 2, kMaxBuffer));
      } else {
        return Fail(tooLong());
      }
    }
    in.read(buf.data() + end, static_cast<std::streamsize>(buf.size() - end));
    const size_t got = static_cast<size_t>(in.gcount());
    if (in.bad()) return Fail(Error::WrapPrefix("ini: read failed: ", Error("input/output error")));
    // Bytes before this point were already searched without finding a line feed, so a long line is
    // not scanned again after each read.
    const size_t scan_from = end;
    end += got;
    size_t pos = scan_from;
    while (pos < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', end - pos));
      if (!nl) break;
      const size_t at = static_cast<size_t>(nl - buf.data());
      std::string_view line(buf.data() + start, at - start);
      if (line.size() > kMaxLineSize) return Fail(tooLong());
      handler.Line(line);
      start = at + 1;
      pos = start;
    }
    // Checked before the end-of-input test, so an over-long last line without a line feed fails
    // too.
    if (end - start > kMaxLineSize) return Fail(tooLong());
    // A short read at the end sets both eof and fail, so eof has to be tested first.
    if (in.eof()) break;
    if (in.fail()) return Fail(Error::WrapPrefix("ini: read failed: ", Error("input/output error")));
  }
  if (end > start) handler.Line(std::string_view(buf.data() + start, end - start));
  return handler.Take();
}

}  // namespace quorvand::core::ini
