// Error texts for the report: every URL along an error's chain shown in
// its log form, so that no user name, password or token in a configured
// address reaches the report.
#include <re2/re2.h>

#include "cmd/verify/report.h"
#include "core/text/text.h"

namespace quorvand::cmd::verify {
namespace {

// Compiled once at start-up: the report's texts are few, and a pattern
// that fails to compile must show before any check runs.
const RE2 kWithheldURL("^(([A-Za-z][A-Za-z0-9+.-]*:)?//)?<host withheld>$|^<(url|path) withheld>$");

void collect(const core::Error& err, std::vector<urlError>& found) {
  if (const urlError* ue = err.Detail<urlError>()) {
    found.push_back(*ue);
    collect(ue->cause, found);
    return;
  }
  for (const core::Error& c : err.Causes()) collect(c, found);
}

std::string urlErrorText(const urlError& e) {
  return fmt::format("{} {}: {}", e.op, core::text::Quote(e.url), e.cause.Message());
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

bool withheldURL(std::string_view url) { return RE2::FullMatch(re2::StringPiece(url.data(), url.size()), kWithheldURL); }

std::vector<urlError> urlErrors(const core::Error& err) {
  std::vector<urlError> found;
  collect(err, found);
  return found;
}

urlError urlErrorForReport(const urlError& e) {
  const std::string safe = core::httpx::RawURLForLog(e.url);
  if (safe == e.url || withheldURL(e.url)) return e;
  if (e.op == "parse") {
    if (auto u = core::httpx::ParseURL(e.url); !u) {
      if (const urlError* pe = core::As<urlError>(u.error())) return *pe;
    }
  }
  return urlError{e.op, safe, e.cause};
}

std::string errForReport(const std::optional<core::Error>& err) {
  if (!err) return {};
  std::string text = err->Message();
  for (const urlError& e : urlErrors(*err)) replaceAll(text, urlErrorText(e), urlErrorText(urlErrorForReport(e)));
  return text;
}

}  // namespace quorvand::cmd::verify
