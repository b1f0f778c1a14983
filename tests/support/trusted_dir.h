// Test support: a directory that the script input's trust check accepts
// wherever the checkout lives.
//
// The check refuses a script when any directory on the way to it, from the
// host's "/", is owned by neither root nor the agent's user or is writable
// by its group or by others; a checkout below /tmp (mode 1777) therefore
// cannot hold script fixtures. TrustedDir finds a parent whose every folder
// passes (the test executable's folder first, then the user's home, then a
// few root-owned system folders) and makes a fresh directory below it,
// searchable by every user so that a script run as another account (user =
// nobody) reaches it. Not safe to share between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvand::testsupport {

class TrustedDir {
 public:
  // Makes "<parent>/quorvand-<prefix>-XXXXXX" (mode 0755) below the first
  // parent that passes; on failure path() is empty and Why() says why.
  explicit TrustedDir(std::string_view prefix);
  // Removes the directory and everything in it.
  ~TrustedDir();
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Why no directory could be made: each parent tried and what refused it.
  const std::string& Why() const { return why_; }

  // Whether every folder from "/" to dir (resolved) is a directory owned by
  // root or the effective user, not writable by its group or by others, and
  // searchable by others; when not, *why names the first one that fails.
  static bool Passes(const std::filesystem::path& dir, std::string* why);

 private:
  std::filesystem::path path_;
  std::string why_;
};

}  // namespace quorvand::testsupport
