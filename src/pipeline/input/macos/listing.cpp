/*
 * Lists directories of the host up to a given number of entries and tells a full listing from one
 * that was cut or failed. listFS opens a path through a view and needs the result to be a
 * dirReader, while listPath opens the directory directly; both end in listDir, which draws batches
 * from readDir and so from readEntries. A directory object keeps its read position between calls,
 * so each batch continues where the last one stopped.
 */
#include "pipeline/input/macos/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/syserr.h"

namespace quorvand::pipeline::input::macos {
namespace {

constexpr size_t kBatch = 256;

// An open directory of the host, listed with readdir.
class hostDir final : public fsFile, public dirReader {
 public:
  // Takes the descriptor over.
  hostDir(int fd, std::string path) : path_(std::move(path)) {
    // On success the stream owns the descriptor and closedir closes it. On failure it is still
    // ours to close, and errno is saved first because close may change it.
    dir_ = fdopendir(fd);
    if (dir_ == nullptr) {
      openErr_ = errno;
      ::close(fd);
    }
  }
  ~hostDir() override {
    if (dir_ != nullptr) closedir(dir_);
  }

  core::Result<std::vector<dirEntry>> readDir(size_t n) override {
    // A constructor cannot return an error, so a failed fdopendir shows up here.
    if (dir_ == nullptr) return core::Fail(core::SysError("readdirent", path_, openErr_));
    return readEntries(dir_, path_, n);
  }

 private:
  std::string path_;
  DIR* dir_ = nullptr;
  int openErr_ = 0;
};

// Not a dirReader, which is how listFS recognises that it cannot be listed.
class hostFile final : public fsFile {
 public:
  explicit hostFile(int fd) : fd_(fd) {}
  ~hostFile() override { ::close(fd_); }

 private:
  int fd_;
};

class hostView final : public fsView {
 public:
  explicit hostView(std::string root) : root_(std::move(root)) {}

  core::Result<std::unique_ptr<fsFile>> open(std::string_view path) override {
    if (!validViewPath(path)) return core::Fail(core::SysError("open", path, EINVAL));
    const std::string full = path == "." ? root_ : root_ + "/" + std::string(path);
    // A link as the last name fails instead of being followed, and a fifo without a writer does
    // not block the open.
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::SysError("open", path, errno));
    struct stat st {};
    // The type is asked of the open descriptor, so it belongs to the very object that was opened.
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return core::Fail(core::SysError("stat", path, err));
    }
    if (S_ISDIR(st.st_mode)) return std::unique_ptr<fsFile>(std::make_unique<hostDir>(fd, std::string(path)));
    return std::unique_ptr<fsFile>(std::make_unique<hostFile>(fd));
  }

 private:
  std::string root_;
};

}  // namespace

// Accepts "." or relative names joined by single slashes: "a/b" passes, while "a//b" fails on its
// empty element and "a/../b" on "..".
bool validViewPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view el = p.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    start = end + 1;
  }
  return true;
}

// Returns up to n entries. The end is reported as ErrEndOfDirectory only by a call that found no
// entry, so the last entries arrive as a normal result first.
core::Result<std::vector<dirEntry>> readEntries(DIR* dir, std::string_view path, size_t n) {
  std::vector<dirEntry> out;
  while (out.size() < n) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const struct dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        if (!out.empty()) return out;  // the error comes again at the next call
        return core::Fail(core::SysError("readdirent", path, errno));
      }
      if (out.empty()) return core::Fail(ErrEndOfDirectory);
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(dirEntry{std::string(name), e->d_type});
  }
  return out;
}

std::shared_ptr<fsView> hostFS(std::string root) { return std::make_shared<hostView>(std::move(root)); }

// With max 4096, a folder of 5000 entries gives 4096 and complete false, while one of exactly 4096
// is complete, because the probe after the loop meets the end.
listing listDir(dirReader& d, size_t max) {
  listing l;
  while (l.entries.size() < max) {
    auto batch = d.readDir(std::min(max - l.entries.size(), kBatch));
    if (!batch) {
      if (core::Is(batch.error(), ErrEndOfDirectory)) {
        l.complete = true;
        return l;
      }
      // Entries of earlier batches stay in the result beside the error, so a caller can use a
      // partial listing.
      l.err = batch.error();
      return l;
    }
    // A reader that answers nothing without saying so has nothing more.
    if (batch->empty()) break;
    std::move(batch->begin(), batch->end(), std::back_inserter(l.entries));
  }
  auto probe = d.readDir(1);
  if (probe) {
    l.complete = false;  // an entry more (cut), or none without the end
  } else {
    l.complete = core::Is(probe.error(), ErrEndOfDirectory);
  }
  return l;
}

listing listFS(fsView& view, std::string_view path, size_t max) {
  auto f = view.open(path);
  if (!f) return listing{{}, false, f.error()};
  auto* d = dynamic_cast<dirReader*>(f->get());
  if (d == nullptr) return listing{{}, false, core::SysError("readdir", path, ENOTDIR)};
  return listDir(*d, max);
}

listing listPath(const std::string& path, size_t max) {
  // O_DIRECTORY makes anything but a directory fail here with an error. The descriptor then
  // belongs to hostDir.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return listing{{}, false, core::SysError("open", path, errno)};
  hostDir d(fd, path);
  return listDir(d, max);
}

}  // namespace quorvand::pipeline::input::macos
