/*
 * Tries candidate parents in a fixed order, asks Passes about each one, and has mkdtemp create the
 * directory below the first that works. Refusals pile up in why_ and are cleared on success, so
 * after construction exactly one of path_ and why_ is non-empty. The destructor relies on that
 * empty path_ to skip removal.
 */
#include "tests/support/trusted_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorvand::testsupport {

namespace fs = std::filesystem;

bool TrustedDir::Passes(const fs::path& dir, std::string* why) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) {
    *why = dir.string() + ": " + ec.message();
    return false;
  }
  fs::path at = "/";
  std::vector<fs::path> chain{at};
  // Each push copies the growing prefix, so /a/b yields "/", "/a", "/a/b".
  for (const auto& part : real.relative_path()) chain.push_back(at /= part);
  for (const fs::path& p : chain) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
      *why = p.string() + ": " + std::generic_category().message(errno);
      return false;
    }
    // Mode 0775 fails on the group write bit (0775 & 022 = 020), and 0750 on the missing search
    // bit for others.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0 ||
        (st.st_mode & 01) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *why = p.string() + " (mode " + mode + ", owner uid " + std::to_string(st.st_uid) +
             ") is not a directory of root or this user that only its owner may write and everyone may search";
      return false;
    }
  }
  return true;
}

TrustedDir::TrustedDir(std::string_view prefix) {
  std::vector<fs::path> parents;
  std::error_code ec;
  if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) parents.push_back(exe.parent_path());
  if (const char* home = std::getenv("HOME"); home && *home) parents.emplace_back(home);
  for (const char* p : {"/run", "/var/lib", "/var/cache", "/"}) parents.emplace_back(p);
  for (const fs::path& parent : parents) {
    std::string refused;
    if (!Passes(parent, &refused)) {
      why_ += (why_.empty() ? "" : "; ") + refused;
      continue;
    }
    std::string tmpl = (parent / ("quorvand-" + std::string(prefix) + "-XXXXXX")).string();
    // A parent that passes may still be unwritable for this user, so failure moves on to the next.
    // mkdtemp fills in the X's in place and creates mode 0700, hence the chmod.
    if (!::mkdtemp(tmpl.data())) {
      why_ += (why_.empty() ? "" : "; ") + parent.string() + ": " + std::generic_category().message(errno);
      continue;
    }
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
    why_.clear();
    return;
  }
}

TrustedDir::~TrustedDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps filesystem errors from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

}  // namespace quorvand::testsupport
