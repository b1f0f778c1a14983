#include "core/confined/refused_files.h"

#include "core/confined/confined.h"
#include "core/confined/file_stamp.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace quorvand::core::confined {

namespace { inline namespace QUORVAND_UNITY_ID {

using key = std::pair<uint64_t, uint64_t>;

struct memory {
  std::mutex mu;  // guards files, changed and keeping
  std::map<key, RefusedFile> files;
  // Numbers whose refusal was made or dropped since the last take, while
  // someone keeps them (a hook is set).
  std::set<key> changed;
  bool keeping = false;

  void change(const key& k) {
    if (keeping) changed.insert(k);
  }

  std::mutex hookMu;  // guards hook
  std::function<void()> hook;
};

memory& refused() {
  static memory* m = new memory();  // asked by walks until exit
  return *m;
}

void told() {
  std::function<void()> hook;
  {
    std::lock_guard lock(refused().hookMu);
    hook = refused().hook;
  }
  if (hook) hook();
}

// Whether the file open as fd is the one known: by birth time where both
// have one, else by handle where both have one, else by number alone.
bool sameFile(const RefusedFile& known, int fd) {
  if (known.Born) {
    if (auto born = BirthOf(fd)) return *born == *known.Born;
  }
  if (!known.Handle.empty()) {
    if (auto h = HandleOf(fd)) return h->first == known.HandleType && h->second == known.Handle;
  }
  return true;
}

std::string folderOf(int dirFd) {
  std::array<char, 4096> buf{};
  const std::string proc = "/proc/self/fd/" + std::to_string(dirFd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// A descriptor of a folder on the file system of device dev: folder, or
// the nearest folder above it there. Never through a link, nor into or
// through a file system an account mounted.
UniqueFd folderOn(uint64_t dev, std::string folder) {
  const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return UniqueFd();
  while (!folder.empty() && folder.front() == '/') {
    {
      const std::string rel = folder.size() == 1 ? std::string(".") : folder.substr(1);
      // Not O_PATH: open_by_handle_at takes no such descriptor. Never onto
      // an account's mount (OpenBeneath refuses it before a look).
      UniqueFd fd(OpenBeneath(root.Get(), rel, O_RDONLY | O_DIRECTORY, 0, Links::kRefuse));
      struct stat st {};
      if (fd.Get() >= 0 && ::fstat(fd.Get(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev) return fd;
    }
    if (folder == "/") break;
    const size_t slash = folder.rfind('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
  }
  return UniqueFd();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

void RestoreRefusedFiles(const std::vector<RefusedFile>& files) {
  std::lock_guard lock(refused().mu);
  for (const auto& f : files) refused().files.try_emplace({f.Dev, f.Inode}, f);
}

RefusalChanges TakeRefusalChanges() {
  memory& m = refused();
  std::lock_guard lock(m.mu);
  RefusalChanges out;
  for (const key& k : m.changed) {
    if (auto it = m.files.find(k); it != m.files.end())
      out.Kept.push_back(it->second);
    else
      out.Dropped.push_back(k);
  }
  m.changed.clear();
  return out;
}

void GiveBackRefusalChanges(const RefusalChanges& changes) {
  memory& m = refused();
  std::lock_guard lock(m.mu);
  for (const auto& f : changes.Kept) m.change({f.Dev, f.Inode});
  for (const auto& k : changes.Dropped) m.change(k);
}

void OnRefusalsChanged(std::function<void()> hook) {
  memory& m = refused();
  {
    std::lock_guard lock(m.mu);
    m.keeping = static_cast<bool>(hook);
    if (!m.keeping) m.changed.clear();
  }
  std::lock_guard lock(m.hookMu);
  m.hook = std::move(hook);
}

Presence PresenceOf(const RefusedFile& file) {
  if (file.Handle.empty() || file.Handle.size() > MAX_HANDLE_SZ) return Presence::kUnknown;
  const UniqueFd on = folderOn(file.Dev, file.Folder);
  if (on.Get() < 0) return Presence::kUnknown;
  FileHandleBuf h{};
  h.Head.handle_bytes = static_cast<unsigned int>(file.Handle.size());
  h.Head.handle_type = file.HandleType;
  std::copy(file.Handle.begin(), file.Handle.end(), reinterpret_cast<char*>(h.Head.f_handle));
  int fd;
  do {
    fd = ::open_by_handle_at(on.Get(), &h.Head, O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ESTALE ? Presence::kGone : Presence::kUnknown;
  const UniqueFd found(fd);
  struct stat st {};
  if (::fstat(found.Get(), &st) != 0) return Presence::kUnknown;
  // No name left leads to it: no walk can meet it again.
  if (st.st_nlink == 0) return Presence::kGone;
  if (static_cast<uint64_t>(st.st_dev) != file.Dev || static_cast<uint64_t>(st.st_ino) != file.Inode)
    return Presence::kGone;
  if (file.Born) {
    if (auto born = BirthOf(found.Get()); born && *born != *file.Born) return Presence::kGone;
  }
  return Presence::kThere;
}

std::vector<RefusedFile> RefusedFiles() {
  std::lock_guard lock(refused().mu);
  std::vector<RefusedFile> out;
  out.reserve(refused().files.size());
  for (const auto& [k, f] : refused().files) out.push_back(f);
  return out;
}

size_t RefusedFileCount() {
  std::lock_guard lock(refused().mu);
  return refused().files.size();
}

void ForgetRefusedFiles(const std::vector<RefusedFile>& files) {
  bool any = false;
  {
    memory& m = refused();
    std::lock_guard lock(m.mu);
    for (const auto& f : files) {
      auto it = m.files.find({f.Dev, f.Inode});
      if (it == m.files.end() || it->second.Born != f.Born || it->second.Handle != f.Handle) continue;
      m.files.erase(it);
      m.change({f.Dev, f.Inode});
      any = true;
    }
  }
  if (any) told();
}

void ForgetAllRefusalsForTest() {
  std::lock_guard lock(refused().mu);
  refused().files.clear();
  refused().changed.clear();
}

bool RefusedBefore(int fd, const struct stat& st) {
  memory& m = refused();
  const key k{st.st_dev, st.st_ino};
  RefusedFile known;
  {
    std::lock_guard lock(m.mu);
    auto it = m.files.find(k);
    if (it == m.files.end()) return false;
    known = it->second;
  }
  if (sameFile(known, fd)) return true;
  // Another file under the number of a refused one, gone since: judged on
  // its own.
  {
    std::lock_guard lock(m.mu);
    auto it = m.files.find(k);
    if (it == m.files.end() || it->second != known) return false;
    m.files.erase(it);
    m.change(k);
  }
  told();
  return false;
}

void RememberRefused(int fd, const struct stat& st, int dirFd) {
  memory& m = refused();
  const key k{st.st_dev, st.st_ino};
  std::optional<RefusedFile> known;
  {
    std::lock_guard lock(m.mu);
    if (auto it = m.files.find(k); it != m.files.end()) known = it->second;
  }
  // Met again, as it was (a walk meets it at every pass): nothing to save.
  if (known && sameFile(*known, fd)) return;
  RefusedFile f{.Dev = k.first, .Inode = k.second, .Born = BirthOf(fd), .HandleType = 0, .Handle = {},
                .Folder = folderOf(dirFd)};
  if (auto h = HandleOf(fd)) std::tie(f.HandleType, f.Handle) = *h;
  {
    std::lock_guard lock(m.mu);
    m.files.insert_or_assign(k, std::move(f));
    m.change(k);
  }
  told();
}

}  // namespace quorvand::core::confined
