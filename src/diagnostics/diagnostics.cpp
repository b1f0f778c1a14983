/*
 * Turns small text files of the node into findings and reports them as alarm lines. Each check
 * reads its file or files anew in Do(), returning nothing when all is well and an error holding
 * the message text otherwise. The shared helpers read, trim and parse the files, and listFiles and
 * finding serve the two checks that take a pattern. An IntervalCheck owns one check and calls it
 * in a loop on its own task, where the only state carried from run to run is whether the alarm is
 * on and when the next tick falls.
 */
#include "diagnostics/diagnostics.h"

#include <glob.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/syserr.h"
#include "core/text/text.h"

namespace quorvand::diagnostics {

namespace {

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Keeps a text of several lines on one alarm line: "a\nb" becomes "a,b". Callers trim the file
// text first, otherwise its final newline would leave a trailing comma.
std::string linesJoined(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ',';
  }
  return s;
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

core::Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux, so it is refused here with a clear
  // error. A failure of this test itself is ignored, since the open below then reports the cause.
  if (std::filesystem::is_directory(path, ec)) return core::Fail(core::SysError("read", path, EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::SysError("open", path, errno));
  std::stringstream ss;
  // An empty file sets the fail bit on ss, not on the file stream, so it comes back as an empty
  // string and not as an error.
  ss << in.rdbuf();
  if (in.bad()) return core::Fail(core::SysError("read", path, EIO));
  return ss.str();
}

core::Result<int64_t> parseInt(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const char* begin = text.data();
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v, 10);
  if (ec == std::errc::result_out_of_range) return core::Fail("value out of range");
  // The whole text must be the number: "12x" stops at the x and is refused, as are an empty text
  // and a lone "+".
  if (ec != std::errc() || p != end || begin == end) return core::Fail("invalid syntax");
  return v;
}

// A pattern glob(3) would quietly take literally: an unclosed class or a
// trailing escape. Refused so that a typo reads as an error, not as "no file".
bool badPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return true;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      // A bracket straight after the opening, or after its negation sign, is a member of the class
      // and does not close it. So "[]a]" is complete, while "[]" and "[!]" are unclosed.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return true;
      // Continues after the closing bracket, as the loop's own increment steps past it.
      i = j;
    }
  }
  return false;
}

// The files matching `pattern`, sorted.
core::Result<std::vector<std::string>> listFiles(const std::string& pattern) {
  if (badPattern(pattern)) {
    return core::Fail(fmt::format("failed to list files {} - syntax error in pattern", pattern));
  }
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> files;
  // The paths belong to the glob_t, so they are copied before globfree releases them.
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // No match is a normal result and gives an empty list, which the checks read as nothing to
  // report.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return core::Fail(fmt::format("failed to list files {} - {}", pattern,
                                  rc == GLOB_NOSPACE ? "out of memory" : "a directory could not be read"));
  }
  return files;
}

// Joins the parts of a finding that are present with "; ".
std::optional<core::Error> finding(const std::string& label, const std::vector<std::string>& items,
                                   const std::string& itemSep, const std::vector<std::string>& readErrors) {
  // Read errors alone are enough for a finding, so an unreadable file raises the alarm too. With
  // both present the text reads like "reboot requested: a,b; read errors: c: ...".
  std::vector<std::string> parts;
  if (!items.empty()) parts.push_back(label + fmt::format("{}", fmt::join(items, itemSep)));
  if (!readErrors.empty()) parts.push_back("read errors: " + fmt::format("{}", fmt::join(readErrors, "; ")));
  if (parts.empty()) return std::nullopt;
  return core::Error(fmt::format("{}", fmt::join(parts, "; ")));
}

class entropy final : public Check {
 public:
  entropy(int64_t threshold, std::string path) : threshold_(threshold), path_(std::move(path)) {}
  std::string Name() const override { return "node-entropy"; }
  std::optional<core::Error> Do() override {
    auto text = readFile(path_);
    if (!text) return core::Error::Wrap(fmt::format("failed to read the file {} - {}", path_, text.error().Message()), text.error());
    const std::string trimmed = trim(*text);
    auto v = parseInt(trimmed);
    if (!v) return core::Error(fmt::format("failed to parse {} as int - {}", trimmed, v.error().Message()));
    // The threshold itself passes: with 800, a value of 799 is a finding and 800 is not.
    if (*v < threshold_) return core::Error(fmt::format("entropy value {} is below the threshold {}", *v, threshold_));
    return std::nullopt;
  }

 private:
  int64_t threshold_;
  std::string path_;
};

class rebootRequired final : public Check {
 public:
  explicit rebootRequired(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "node-reboot-required"; }
  std::optional<core::Error> Do() override {
    auto files = listFiles(path_);
    if (!files) return files.error();
    std::vector<std::string> requests, readErrors;
    for (const auto& f : *files) {
      auto text = readFile(f);
      if (!text) {
        readErrors.push_back(fmt::format("{}: {}", baseName(f), text.error().Message()));
        continue;
      }
      // The request is the file's text, but its existence is what counts: an empty file still adds
      // an empty item and so gives a finding.
      requests.push_back(linesJoined(trim(*text)));
    }
    return finding("reboot requested: ", requests, ",", readErrors);
  }

 private:
  std::string path_;
};

class cpuVulnerabilities final : public Check {
 public:
  explicit cpuVulnerabilities(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "cpu-vulnerabilities"; }
  std::optional<core::Error> Do() override {
    auto files = listFiles(path_);
    if (!files) return files.error();
    std::vector<std::string> findings, readErrors;
    for (const auto& f : *files) {
      auto text = readFile(f);
      if (!text) {
        readErrors.push_back(fmt::format("{}: {}", baseName(f), text.error().Message()));
        continue;
      }
      const std::string trimmed = trim(*text);
      // "vulnerable" has ten letters, so only the start of the text is compared, in any case.
      // "Vulnerable: no microcode" matches, "Not affected" and "Mitigation: ..." do not. A shorter
      // text gives a shorter head and cannot match.
      std::string head = trimmed.substr(0, 10);
      // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
      // char first.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == "vulnerable") findings.push_back(linesJoined(fmt::format("{}: {}", baseName(f), trimmed)));
    }
    return finding("cpu vulnerable: ", findings, "; ", readErrors);
  }

 private:
  std::string path_;
};

}  // namespace

core::Result<std::unique_ptr<Check>> NewEntropy(const Settings& settings) {
  auto path = settings.find("path");
  if (path == settings.end() || path->second.empty()) return core::Fail("path must be set");
  std::error_code ec;
  const auto st = std::filesystem::status(path->second, ec);
  if (ec || !std::filesystem::exists(st)) {
    // Makes sure the message has a cause even if the status call reports a missing file without
    // setting an error code.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    const core::Error err = core::SysError("stat", path->second, ec.value());
    return core::Fail(core::Error::Wrap(fmt::format("cannot read {}. {}", path->second, err.Message()), err));
  }
  int64_t threshold = 800;
  // An absent threshold keeps the default, but one that is present must parse. The text is not
  // trimmed here, so an empty value or " 800" is refused.
  if (auto t = settings.find("threshold"); t != settings.end()) {
    auto v = parseInt(t->second);
    if (!v) return core::Fail(fmt::format("failed to parse {} as int - {}", t->second, v.error().Message()));
    threshold = *v;
  }
  return std::make_unique<entropy>(threshold, path->second);
}

std::unique_ptr<Check> NewRebootRequired(std::string path) { return std::make_unique<rebootRequired>(std::move(path)); }

std::unique_ptr<Check> NewCPUVulnerabilities(std::string path) {
  return std::make_unique<cpuVulnerabilities>(std::move(path));
}

core::Result<std::unique_ptr<IntervalCheck>> NewIntervalCheck(std::unique_ptr<Check> check, const Settings& settings,
                                                              int out) {
  auto it = settings.find("interval");
  if (it == settings.end() || it->second.empty()) return core::Fail("interval must be set");
  auto d = core::text::ParseDuration(it->second);
  if (!d) return core::Fail(core::Error::Wrap("interval: " + d.error().Message(), d.error()));
  // A ticker needs a positive period; zero would spin.
  if (*d <= core::Duration::zero()) return core::Fail(fmt::format("interval must be greater than zero, got {}", it->second));
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  return std::unique_ptr<IntervalCheck>(new IntervalCheck(std::move(check), *d, out));
}

IntervalCheck::IntervalCheck(std::unique_ptr<Check> check, core::Duration interval, int out)
    : check_(std::move(check)), interval_(interval), out_(out) {}

// Cancelling comes before joining, because the loop in run ends only through its context. The join
// keeps the members alive until the task has stopped using them.
IntervalCheck::~IntervalCheck() {
  (void)Close();
  task_.Join();
}

// Call this before Close, which acts once and on the context held at that moment.
void IntervalCheck::Start(const core::Context& parent) {
  ctx_ = core::WithCancel(parent);
  task_.Start(ctx_, [this](const core::Context& ctx) { run(ctx); });
}

core::Result<void> IntervalCheck::Close() {
  std::call_once(closeOnce_, [this] { ctx_.Cancel(); });
  return core::Ok();
}

void IntervalCheck::write(const std::string& line) const {
  // One write per line, so lines of several checks never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(out_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Other errors drop the rest of the line, and the check goes on running. Stopping at zero also
    // avoids an endless loop.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void IntervalCheck::run(const core::Context& ctx) {
  core::Clock& clock = ctx.GetClock();
  bool alarm = false;
  core::SteadyTime next = clock.Steady();
  for (;;) {
    const std::string name = check_->Name();
    // A failing check writes ALARM-ON at every run, with the current message, while ALARM-OFF is
    // written once, at the first good run after a failure.
    if (auto err = check_->Do()) {
      alarm = true;
      write(fmt::format("ALARM-ON \"{}\" {}\n", name, err->Message()));
    } else if (alarm) {
      alarm = false;
      write(fmt::format("ALARM-OFF \"{}\"\n", name));
    }
    // Ticks stay on the grid of the first run; ticks missed by a slow run
    // are dropped, one is kept, as a ticker does.
    const core::SteadyTime now = clock.Steady();
    // With an interval of 10 s and a first run that ends at 35 s, next moves from 10 to 30: the
    // ticks at 10 and 20 are dropped, the one at 30 runs at once, and the following one is due at
    // 40.
    next += interval_;
    while (next + interval_ <= now) next += interval_;
    if (!ctx.WaitFor(next > now ? next - now : core::Duration::zero())) return;
  }
}

}  // namespace quorvand::diagnostics
