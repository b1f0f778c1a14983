#include "pipeline/input/file/dir/selection.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text/text.h"
#include "pipeline/input/file/dir/glob.h"
#include "pipeline/input/file/file.h"

namespace quorvand::pipeline::input::file::dir {

std::string PatternText(const Pattern& p) { return p ? p->pattern() : std::string(); }

namespace {

bool found(const Pattern& p, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p);
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool LeavesBase(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

core::Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = detail::CleanPath(basepath);
  std::string targ = detail::CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return core::Fail(fmt::format("Rel: can't make {} relative to {}", targpath, basepath));
  };
  if (baseSlashed != targSlashed) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    // Both used up: equal paths were handled above, so this only happens
    // for "/" against "/"; stop rather than loop.
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

selector compile(const Selection& sel) {
  selector s;
  s.root = sel.Root;
  s.match = sel.Match && !sel.Match->pattern().empty() ? sel.Match : nullptr;
  s.exclude = sel.Exclude && !sel.Exclude->pattern().empty() ? sel.Exclude : nullptr;
  size_t lead = 0;
  while (lead < sel.Glob.size() && sel.Glob[lead] == '/') ++lead;
  s.glob = sel.Glob.substr(lead);
  if (sel.Recursive) {
    s.recursive = true;
  } else if (s.match) {
    s.recursive = s.match->pattern().find('/') != std::string::npos;
  } else {
    s.recursive = s.glob.find('/') != std::string::npos;
  }
  if (!s.match && !s.glob.empty()) s.globList = SplitPath(s.glob);
  s.maxDepth = sel.MaxDepth;
  return s;
}

Selector Selection::Selector() const { return dir::Selector(compile(*this)); }

std::string selector::offGlob(const std::vector<std::string>& parts, size_t depth) const {
  if (globList.empty()) return {};
  if (depth > globList.size()) return fmt::format("deeper than the glob {}", core::text::Quote(glob));
  for (size_t i = 0; i < depth && i < parts.size(); ++i) {
    auto m = GlobMatch(globList[i], parts[i]);
    if (!m) {
      return fmt::format("{} does not match {}. {}", core::text::Quote(globList[i]), core::text::Quote(parts[i]),
                         m.error().Message());
    }
    if (!*m) return fmt::format("{} does not match {}", core::text::Quote(globList[i]), core::text::Quote(parts[i]));
  }
  return {};
}

core::Result<bool> selector::picks(std::string_view rel) const {
  if (exclude && found(exclude, rel)) return false;
  if (match) return found(match, rel);
  if (glob.empty()) return true;
  return GlobMatch(glob, rel);
}

bool selector::selects(std::string_view path) const {
  auto rel = RelPath(root, path);
  if (!rel || LeavesBase(*rel) || *rel == ".") return false;
  const auto parts = SplitPath(*rel);
  if (parts.size() > 1 && !recursive) return false;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (static_cast<int64_t>(i) > maxDepth) return false;
    if (!offGlob(parts, i).empty()) return false;
  }
  auto p = picks(*rel);
  return p && *p;
}

}  // namespace quorvand::pipeline::input::file::dir
