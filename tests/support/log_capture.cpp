/*
 * Redirects the logger into a temporary file so that tests can read and count what was logged, and
 * sets environment variables for the length of a scope. Both classes change process-wide state in
 * the constructor and put it back in the destructor. The counting methods read the file afresh
 * through Text on each call.
 */
#include "tests/support/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/log/logger.h"

namespace quorvand::testsupport {
namespace {

// Calls fn(line) for every line of text.
template <typename F>
void eachLine(const std::string& text, F fn) {
  // A final newline adds no empty line, but blank lines in between are passed on.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    fn(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace

LogCapture::LogCapture(std::map<std::string, std::string> levels) : file_(std::tmpfile()) {
  core::log::SetOutput(file_);
  if (!levels.empty()) core::log::SetLevels(levels);
}

LogCapture::~LogCapture() {
  // The logger must let go of the file before it is closed below.
  core::log::ResetOutput();
  core::log::SetLevels({});
  std::fclose(file_);
}

std::string LogCapture::Text() const {
  // Read with pread so the write position stays where it is: a logger on
  // another thread may be writing at this very moment.
  std::fflush(file_);
  int fd = fileno(file_);
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    // End of file and a read error both stop here, returning what was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Counts lines, not occurrences.
int LogCapture::Count(std::string_view needle) const {
  int n = 0;
  eachLine(Text(), [&](std::string_view line) {
    if (line.find(needle) != std::string_view::npos) ++n;
  });
  return n;
}

int LogCapture::Count(std::string_view level, std::string_view message) const {
  int count = 0;
  std::string prefix = std::string(level) + " ";
  eachLine(Text(), [&](std::string_view line) {
    if (!line.starts_with(prefix)) return;
    // Header: LEVEL date time file:line: message
    size_t colon = line.find(": ");
    // The colon in file:line has no space after it, so the first ": " ends the header; the message
    // must match whole.
    if (colon != std::string_view::npos && line.substr(colon + 2) == message) ++count;
  });
  return count;
}

int LogCapture::CountLevel(std::string_view level) const {
  int count = 0;
  std::string prefix = std::string(level) + " ";
  eachLine(Text(), [&](std::string_view line) {
    if (line.starts_with(prefix)) ++count;
  });
  return count;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because setenv may invalidate the pointer. A variable set to "" is still restored as
  // set.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace quorvand::testsupport
