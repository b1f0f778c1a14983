// Error texts for the report: every URL along an error's chain shown in
// its log form, so that no user name, password or token in a configured
// address reaches the report, and the body of a refused answer (a proxy's
// HTML page, up to 64 KiB of it in the error) cut short.
#include <re2/re2.h>

#include <algorithm>

#include "cmd/verify/report.h"
#include "core/httpx/response.h"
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

// Every refused answer along the chain, each once.
void collectAnswers(const core::Error& err, std::vector<const core::httpx::ResponseError*>& found) {
  if (const auto* re = err.Detail<core::httpx::ResponseError>()) {
    for (const auto* f : found)
      if (f == re) return;
    found.push_back(re);
  }
  for (const core::Error& c : err.Causes()) collectAnswers(c, found);
}

// The most lines of a body the report shows: a page of short lines would
// otherwise still fill a screen within its first bytes.
constexpr size_t kReportBodyLines = 10;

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

std::string bodyForReport(std::string_view body) {
  size_t keep = std::min(body.size(), kReportBodyBytes);
  // Not in the middle of a character: back to the first byte of the one
  // the cut would split.
  if (keep < body.size()) {
    size_t at = keep;
    while (at > 0 && at > keep - 3 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) --at;
    if ((static_cast<unsigned char>(body[at]) & 0xC0) != 0x80) keep = at;
  }
  size_t lines = 0;
  for (size_t i = 0; i < keep; ++i) {
    if (body[i] == '\n' && ++lines == kReportBodyLines && i + 1 < body.size()) {
      keep = i;
      break;
    }
  }
  if (keep == body.size()) return std::string(body);
  std::string out(body.substr(0, keep));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format("[... {} more bytes]", body.size() - keep);
  return out;
}

std::string errForReport(const std::optional<core::Error>& err) {
  if (!err) return {};
  std::string text = err->Message();
  for (const urlError& e : urlErrors(*err)) replaceAll(text, urlErrorText(e), urlErrorText(urlErrorForReport(e)));
  std::vector<const core::httpx::ResponseError*> answers;
  collectAnswers(*err, answers);
  for (const auto* re : answers) {
    const std::string shown = bodyForReport(re->RawBody);
    if (shown != re->RawBody) replaceAll(text, "response:\n" + re->RawBody, "response:\n" + shown);
  }
  return text;
}

}  // namespace quorvand::cmd::verify
