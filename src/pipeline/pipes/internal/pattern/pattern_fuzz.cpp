// libFuzzer target of Mask and AppendRoute: any line masks without a crash
// or undefined behaviour into a pattern of at most 1024 bytes with no tab
// and no two blanks in a row, the same on a second pass; any six texts
// (with or without templates) give a route key that reads back as those
// texts when taken as written; the hand-written default keep rule agrees
// with its regular expression on every input.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/pattern_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/regexpx/regexpx.h"
#include "pipeline/pipes/internal/pattern/keep.h"
#include "pipeline/pipes/internal/pattern/pattern.h"

namespace {

// Reads one varint-prefixed text at `at`; false when the key ends early.
bool readText(std::string_view key, size_t& at, std::string_view& out) {
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (at >= key.size() || shift > 63) return false;
    auto b = static_cast<unsigned char>(key[at++]);
    n |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  if (n > key.size() - at) return false;
  out = key.substr(at, n);
  at += n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvand::pipeline;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string pattern;
  pipes::pattern::Mask(pattern, in);
  if (pattern.size() > pipes::pattern::kMaxLine) std::abort();
  if (pattern.find('\t') != std::string::npos || pattern.find("  ") != std::string::npos) std::abort();
  std::string again;
  pipes::pattern::Mask(again, in);
  if (again != pattern) std::abort();

  static const quorvand::core::regexpx::Regexp keep = *quorvand::core::regexpx::Compile(pipes::pattern::kDefaultKeep);
  if (pipes::pattern::DefaultKeepMatch(in) != keep.Match(in)) std::abort();

  // Six texts cut from the input at NUL bytes.
  Event ev;
  std::string* texts[] = {&ev.Writer,           &ev.Annotations.Source, &ev.Annotations.Type,
                          &ev.Annotations.Index, &ev.Annotations.Host,   &ev.Annotations.Output};
  std::string_view rest = in;
  for (std::string* t : texts) {
    size_t cut = rest.find('\0');
    *t = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  std::string key;
  pipes::pattern::AppendRoute(key, ev, true);
  size_t at = 0;
  for (std::string* t : texts) {
    std::string_view got;
    if (!readText(key, at, got) || got != *t) std::abort();
  }
  if (at != key.size()) std::abort();
  std::string resolved;
  pipes::pattern::AppendRoute(resolved, ev, false);
  return 0;
}
