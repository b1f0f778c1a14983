// Fixtures of the homes, applications and crash-report tests (included by
// *_test.cpp only): a temporary tree with a blank in its path, made of real
// folders, files, links and named pipes, and a homes source over it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/input/macos/homes.h"

namespace quorvand::pipeline::input::macos::testing {

class tempTree {
 public:
  tempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand homes-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = tmpl;
  }
  ~tempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  tempTree(const tempTree&) = delete;
  tempTree& operator=(const tempTree&) = delete;

  const std::string& root() const { return root_; }
  // The real path of a host path ("/Users/ann" -> <root>/Users/ann).
  std::string at(const std::string& p) const { return root_ + (p.starts_with("/") ? p : "/" + p); }

  void dir(const std::string& p) const { std::filesystem::create_directories(at(p)); }
  void file(const std::string& p, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(at(p)).parent_path());
    std::ofstream out(at(p), std::ios::binary | std::ios::trunc);
    out << content;
  }
  void copy(const std::string& from, const std::string& p) const {
    std::filesystem::create_directories(std::filesystem::path(at(p)).parent_path());
    std::filesystem::copy_file(from, at(p), std::filesystem::copy_options::overwrite_existing);
  }
  // A link at p whose target is written as given.
  void link(const std::string& target, const std::string& p) const {
    std::filesystem::create_directories(std::filesystem::path(at(p)).parent_path());
    std::filesystem::create_symlink(target, at(p));
  }
  void fifo(const std::string& p) const {
    std::filesystem::create_directories(std::filesystem::path(at(p)).parent_path());
    if (::mkfifo(at(p).c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << p;
  }
  void remove(const std::string& p) const {
    std::error_code ec;
    std::filesystem::remove_all(at(p), ec);
  }
  // Sets the modification time of p to t (seconds since the epoch).
  void touch(const std::string& p, int64_t t) const {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    if (::utimensat(AT_FDCWD, at(p).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << p;
  }

  // A source over the tree: the given accounts, and a mount table that
  // holds the given points (paths below the tree).
  homesSource source(std::vector<homeAccount> accounts = {}, std::vector<mountPoint> mounts = {}) const {
    homesSource s;
    s.root = root_;
    s.accounts = [accounts](const core::Context&) { return accountList{accounts, std::nullopt}; };
    s.mounts = [mounts]() -> core::Result<mountTable> { return mountTable{mounts}; };
    s.warned = std::make_shared<homesWarned>();
    return s;
  }

 private:
  std::string root_;
};

}  // namespace quorvand::pipeline::input::macos::testing
