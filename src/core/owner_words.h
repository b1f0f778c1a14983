// How messages that refuse a file or folder for its owner or mode name
// them: "alice (uid 1000)" (or "uid 1000" for an account without a name)
// and "0755".
//
//   fmt::format("owned by {} (mode {})", core::AccountName(st.st_uid), core::ModeOctal(st.st_mode));
//
// Pure functions, safe from any thread.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <fmt/format.h>

#include <string>

namespace quorvand::core {

inline std::string AccountName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// The permission bits in four octal digits.
inline std::string ModeOctal(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace quorvand::core
