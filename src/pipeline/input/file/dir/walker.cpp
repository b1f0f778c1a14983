#include "pipeline/input/file/dir/walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/file/dir/errors.h"

namespace quorvand::pipeline::input::file::dir {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/file");
  return l;
}

constexpr unsigned char kGzipMagic[2] = {0x1F, 0x8B};

bool isPermission(const core::Error& err) {
  const int e = core::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The agent's own files in a state folder, which no walk reads.
bool isStateName(const std::string& name) {
  return name == ".quorvand" || name == ".quorvand.db" || name.starts_with(".quorvand.db-");
}

bool endsWithFold(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

std::string modeString(unsigned mode, bool typeOnly) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (!typeOnly) {
    if (mode & S_ISUID) out += 'u';
    if (mode & S_ISGID) out += 'g';
  }
  if (S_ISCHR(mode)) out += 'c';
  if (!typeOnly && (mode & S_ISVTX)) out += 't';
  if (out.empty()) out += '-';
  static constexpr char rwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (!typeOnly && (mode & (1u << (8 - i)))) ? rwx[i] : '-';
  return out;
}

void watchedFile::seen(const std::string& path) {
  refreshed = true;
  if (known.insert(path).second) paths.push_back(path);
}

walker::walker(watcherReceiver& receiver, db::FileAckDB* store, const Config& cfg)
    : sel(compile(Selection{.Root = cfg.Root,
                            .Glob = cfg.Glob,
                            .Match = cfg.Match,
                            .Exclude = cfg.Exclude,
                            .Recursive = cfg.Recursive,
                            .MaxDepth = cfg.MaxDepth})),
      maxFiles(cfg.MaxFiles),
      autodetectGzip(cfg.AutodetectGzip),
      withLock(cfg.WithLock),
      followSymlinks(cfg.FollowSymlinks),
      confineLinks(cfg.FollowSymlinks && cfg.ConfineLinks),
      skip(cfg.Skip),
      readers(cfg.Readers),
      receiver(receiver),
      ackDB(store),
      linkWarnings(cfg.Clock ? *cfg.Clock : core::RealClock()) {
  if (sel.recursive && !cfg.Recursive) {
    if (sel.match) {
      logger().Debug().Printf("walking {} recursively, as the pattern {} contains {}", sel.root,
                              core::text::Quote(sel.match->pattern()), '/');
    } else {
      logger().Debug().Printf("walking {} recursively, as the glob {} contains {}", sel.root,
                              core::text::Quote(sel.glob), '/');
    }
  }
  vol = followSymlinks && !confineLinks ? newHostVolume(sel.root) : newConfinedVolume(sel.root);
  // The links whose status a walk asks: those its selection picks.
  vol->pick([this](const std::string& path) {
    auto rel = RelPath(sel.root, path);
    if (!rel) return false;
    auto picked = sel.picks(*rel);
    return picked && *picked;
  });
  if (!cfg.StateDir.empty()) stateDir = detail::CleanPath(cfg.StateDir);
  calls = std::make_unique<CallWatch>(cfg.Name.empty() ? std::string() : cfg.Name + " - ", "the walk of " + sel.root,
                                      "this input finds no new file");
}

int walker::openCount() { return static_cast<int>(watchedFiles.size()) + receiver.drainingCount(); }

void walker::walk() {
  incomplete = unlisted = deniedNow = false;
  for (auto& [id, wf] : watchedFiles) wf.refreshed = false;
  overCap = 0;
  overCapIn.clear();
  waitingSeen.clear();
  sameFile.clear();
  metInodes.clear();
  // Each name the walk comes to is a step: a walk of a large tree moves on,
  // a walk the file system holds does not.
  CallWatch::Call call(*calls, sel.root);

  auto r = vol->walk(sel.recursive, [this](const std::string& path, const DirEntry* entry,
                                           const std::optional<core::Error>& err) { return visit(path, entry, err); });
  if (!r) {
    if (notEntered(r.error())) {
    } else if (linkNotFollowed(sel.root, r.error())) {
    } else if (isPermission(r.error())) {
      denied(sel.root, r.error());
    } else {
      logger().Debug().Printf("walk of {} failed. {}", sel.root, r.error().Message());
    }
    incomplete = unlisted = true;
  }
  if (!deniedNow) deniedReported = false;
  if (overCap > 0) {
    incomplete = true;
    // The folder that holds most of them: where an account may have filled
    // the cap.
    auto most = std::max_element(overCapIn.begin(), overCapIn.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string where =
        most == overCapIn.end() ? std::string() : fmt::format(", {} of them in {}", most->second, most->first);
    if (capped) {
      logger().Debug().Printf("{}: {} matching files past the cap of {} are not read{}", sel.root, overCap, maxFiles,
                              where);
    } else {
      capped = true;
      logger().Warn().Printf(
          "{} holds more matching files than the {} this watcher reads at once; {} of them are not read{}", sel.root,
          maxFiles, overCap, where);
    }
  } else {
    capped = false;
  }
  if (unlisted) return;

  std::vector<db::FileID> gone;
  for (const auto& [id, wf] : watchedFiles) {
    if (!wf.refreshed) gone.push_back(id);
  }
  for (const auto& id : gone) {
    auto node = watchedFiles.extract(id);
    if (node.mapped().root) --rootWatched;
    const auto& f = node.mapped().file;
    byInode.erase({f->ID.Dev, f->ID.Inode});
    // Asked before the drain may close it.
    rememberHandOver(f);
    if (auto rm = receiver.onRemoved(f); !rm) {
      logger().Warn().Printf("failed to remove file {} from monitoring. {}", f->Path, rm.error().Message());
    }
    if (ackDB) ackDB->Release(id);
  }
  // A name deferred as the same file as a watched one elsewhere: when that
  // one was seen too, this walk met one file under two folders (one
  // exchanged with another meanwhile) and it keeps its one reader; when it
  // was not, the file moved and is found as new, now that its old reader
  // is gone.
  for (const auto& [path, id] : std::exchange(sameFile, {})) {
    if (auto it = watchedFiles.find(id); it != watchedFiles.end()) {
      it->second.seen(path);
    } else if (maxFiles > 0 && openCount() >= maxFiles) {
      cappedEntry(path);
    } else {
      visitFile(path);
    }
  }
  ageHandOvers();
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (waitingSeen.contains(it->first)) {
      ++it;
      continue;
    }
    if (ackDB) ackDB->Release(it->first);
    it = waiting.erase(it);
  }
}

core::Result<WalkAction> walker::visit(const std::string& path, const DirEntry* entry,
                                       const std::optional<core::Error>& err) {
  calls->Step(path);
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    return core::Fail(fmt::format("the walk of {} stopped at {}", sel.root, path));
  }
  if (err) {
    if (core::IsNotExist(*err) && path != sel.root) {
      vanished(path);
      return WalkAction::kContinue;
    }
    // Nothing there was ever read, so nothing there is found gone either.
    if (notEntered(*err)) return WalkAction::kContinue;
    if (linkNotFollowed(path, *err)) {
    } else if (isPermission(*err)) {
      denied(path, *err);
    } else {
      logger().Debug().Printf("error walking '{}'. {}", path, err->Message());
    }
    incomplete = unlisted = true;
    return WalkAction::kContinue;
  }
  auto rel = RelPath(sel.root, path);
  if (!rel) {
    logger().Warn().Printf("{} - failed to get the relative path of {}. {}", sel.root, path, rel.error().Message());
    return WalkAction::kSkipDir;
  }
  if (*rel == ".") return WalkAction::kContinue;
  const bool isDir = entry && entry->IsDir();
  const std::string name = baseName(detail::CleanPath(path));
  if (!stateDir.empty() && detail::DirOf(path) == stateDir && isStateName(name)) {
    return isDir ? WalkAction::kSkipDir : WalkAction::kContinue;
  }
  if (extension(name) == kLockSuffix && !isDir) return WalkAction::kContinue;
  if (isDir) return directory(path, *rel);
  const bool link = entry && entry->type == EntryType::kSymlink;
  if (link) {
    if (!followSymlinks) {
      logger().Trace().Printf("skipping symlink '{}'", path);
      return WalkAction::kContinue;
    }
  } else if (!entry || entry->type != EntryType::kRegular) {
    logger().Trace().Printf("not a file '{}'", path);
    return WalkAction::kContinue;
  }
  auto picked = sel.picks(*rel);
  if (!picked) logger().Warn().Printf("match failed for '{}'. {}", path, picked.error().Message());
  if (!picked || !*picked) {
    logger().Trace().Printf("not matched '{}'", path);
    return WalkAction::kContinue;
  }
  // A link in a confined root is read as the file it leads to, under that
  // file's own name: its identity then is the file's, so a file found both
  // by its name and through links is one file, read once.
  std::string target = path;
  if (link && confineLinks) {
    auto to = linkTarget(path);
    if (!to) return WalkAction::kContinue;
    target = std::move(*to);
  }
  if (skip && (skip(path) || (target != path && skip(target)))) {
    logger().Trace().Printf("left to another reader '{}'", path);
    return WalkAction::kContinue;
  }
  if (maxFiles > 0 && openCount() >= maxFiles) {
    cappedEntry(target);
  } else {
    visitFile(target);
  }
  return WalkAction::kContinue;
}

std::optional<std::string> walker::linkTarget(const std::string& path) {
  auto to = vol->resolve(path);
  if (!to) {
    const int err = core::ErrnoOf(to.error());
    if (notEntered(to.error())) {
    } else if (isLinkRefused(to.error())) {
      linkOutOfRoot(path);
    } else if (err == ENOENT || err == ENOTDIR) {
      logger().Trace().Printf("skipping '{}': nothing at the end of the link", path);
    } else {
      didNotAnswer(path, to.error());
    }
    return std::nullopt;
  }
  if (ownFile(*to)) {
    logger().Trace().Printf("skipping '{}': it leads to a file of quorvand's own", path);
    return std::nullopt;
  }
  return std::move(*to);
}

bool walker::ownFile(const std::string& path) const {
  if (extension(baseName(path)) == kLockSuffix) return true;
  if (stateDir.empty()) return false;
  const std::string root = detail::CleanPath(sel.root);
  for (std::string p = detail::CleanPath(path); p.size() > root.size() && p.starts_with(root);) {
    std::string parent = detail::DirOf(p);
    if (parent == stateDir && isStateName(baseName(p))) return true;
    if (parent == p) break;
    p = std::move(parent);
  }
  return false;
}

WalkAction walker::directory(const std::string& path, const std::string& rel) {
  const auto parts = SplitPath(rel);
  if (auto reason = sel.offGlob(parts, parts.size()); !reason.empty()) {
    logger().Debug().Printf("skipping {}: {}", path, reason);
    return WalkAction::kSkipDir;
  }
  if (static_cast<int64_t>(parts.size()) > sel.maxDepth) {
    // Back at every walk, but an account decides how many such folders
    // there are: limited like the link warnings.
    linkWarnings.tooDeep(logger(), path, fmt::format("path {} over maximum depth {}", path, sel.maxDepth));
    return WalkAction::kSkipDir;
  }
  logger().Trace().Printf("entering '{}'", path);
  return WalkAction::kContinue;
}

void walker::visitFile(const std::string& path) {
  calls->Step(path);
  auto st = vol->stat(path);
  if (!st) {
    if (notEntered(st.error())) return;
    if (linkNotFollowed(path, st.error())) return;
    if (core::IsNotExist(st.error())) {
      auto l = vol->lstat(path);
      if (l && S_ISLNK(l->st_mode)) {
        logger().Trace().Printf("skipping '{}': nothing at the end of the link", path);
      } else {
        vanished(path);
      }
    } else if (isLinkRefused(st.error())) {
      linkOutOfRoot(path);
    } else {
      didNotAnswer(path, st.error());
    }
    return;
  }
  if (!S_ISREG(st->st_mode)) {
    logger().Trace().Printf("skipping '{}': not a regular file ({})", path, modeString(st->st_mode, true));
    return;
  }
  met(*st);
  const db::FileID id = file::ID(path, *st);
  if (auto it = watchedFiles.find(id); it != watchedFiles.end()) {
    logger().Trace().Printf("refreshed {}", id);
    it->second.seen(path);
    touch(id);
    return;
  }
  if (sameFileElsewhere(path, *st)) return;
  if (isGzip(path, *st)) return;
  logger().Trace().Printf("matched '{}'", path);
  auto fd = vol->open(path, &*st);
  if (!fd) {
    if (notEntered(fd.error())) return;
    if (linkNotFollowed(path, fd.error())) return;
    if (core::Is(fd.error(), errPseudoFile)) {
      // Back at every walk while the name is there: told once per name.
      linkWarnings.report(logger(), path + std::string(1, '\0') + "pseudo",
                          fmt::format("not reading '{}' - {}", path, fd.error().Message()));
      return;
    }
    if (core::Is(fd.error(), errNotRegular) || core::Is(fd.error(), errNotLookedAt)) {
      // Replaced since the look-up by another file or by what is not a
      // file to read; the open changed nothing and nothing was read.
      linkWarnings.changed(logger(), fmt::format("not reading '{}': it was replaced between the walk's look and its "
                                                 "open, and what the open reached was closed unread ({})",
                                                 path, fd.error().Message()));
      // Another regular file under the name was not read by this walk; a
      // FIFO or a terminal there was never a file to read.
      if (core::Is(fd.error(), errNotLookedAt)) incomplete = true;
    } else if (core::IsNotExist(fd.error())) {
      vanished(path);
    } else if (isLinkRefused(fd.error())) {
      linkOutOfRoot(path);
    } else if (isPermission(fd.error())) {
      denied(path, fd.error());
      incomplete = true;
    } else {
      // A socket (ENXIO) or a device node (EIO) met in a race: an account
      // decides how often, so limited like the other warnings of opens.
      linkWarnings.openFailed(logger(), fmt::format("failed to open file '{}'. {}", path, fd.error().Message()));
      incomplete = true;
    }
    return;
  }
  auto made = file::New(*fd, path);
  if (!made) {
    linkWarnings.openFailed(logger(), fmt::format("failed to open file '{}'. {}", path, made.error().Message()));
    incomplete = true;
    return;
  }
  std::shared_ptr<file::File> f = *made;
  if (auto it = watchedFiles.find(f->ID); it != watchedFiles.end()) {
    // The name was replaced between the look-up and the open by a file
    // already read.
    logger().Trace().Printf("refreshed {}", f->ID);
    it->second.seen(path);
    touch(f->ID);
    if (auto c = f->Close(); !c) logger().Debug().Printf("failed to close the file '{}'. {}", path, c.error().Message());
    return;
  }
  logger().Trace().Printf("new file {}", f->ID);
  const std::pair<uint64_t, uint64_t> inode{f->ID.Dev, f->ID.Inode};
  if (auto h = handOvers.find(inode); h != handOvers.end() && h->second.from != f->ID) {
    logger().Debug().Printf("{} was read before as {}: its reader goes on from there", path, h->second.from);
    f->HandOver(h->second.from);
  }
  if (readers) {
    if (!readers->take(f->ID)) {
      logger().Debug().Printf("not reading {} yet: another reader of it has it open", path);
      closeFile(f);
      return;
    }
    f->ReleaseOnClose([group = readers, id = f->ID] { group->give(id); });
  }
  if (withLock) {
    auto lock = vol->lock(path);
    if (!lock) {
      logger().Debug().Printf(
          "not reading {}: its lock could not be taken — another instance's, or a name that cannot be locked. {}", path,
          lock.error().Message());
      closeFile(f);
      return;
    }
    f->HoldLock(std::move(*lock));
  }
  touch(f->ID);
  struct stat opened {};
  const bool root = ::fstat(f->Fd(), &opened) == 0 && rootsFile(path, opened);
  watchedFile wf{f, false, {}, root};
  wf.seen(path);
  auto added = receiver.onAdded(f);
  if (added) {
    watchedFiles.emplace(f->ID, std::move(wf));
    byInode[inode] = f->ID;
    handOvers.erase(inode);
    if (root) ++rootWatched;
    if (ackDB) ackDB->Hold(f->ID);
    return;
  }
  const core::Error& e = added.error();
  if (core::Is(e, errTaken)) {
    logger().Debug().Printf("not adding file {}: {}", path, e.Message());
  } else if (core::Is(e, errClosing) || core::Is(e, errDraining)) {
    logger().Debug().Printf("not adding file {}: {}", path, e.Message());
    closeFile(f);
  } else {
    logger().Warn().Printf("failed to add file {} to monitoring. {}", path, e.Message());
    incomplete = true;
    closeFile(f);
  }
}

bool walker::roomForRoot() {
  return rootWatched + receiver.drainingCount() < maxFiles;
}

bool walker::rootsFile(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (st.st_nlink <= 1) return true;
  auto folder = vol->lstat(detail::DirOf(path));
  return folder && folder->st_uid == 0;
}

void walker::cappedEntry(const std::string& path) {
  calls->Step(path);
  auto st = vol->stat(path);
  if (st) {
    if (!S_ISREG(st->st_mode)) return;
    met(*st);
    const db::FileID id = file::ID(path, *st);
    if (auto it = watchedFiles.find(id); it != watchedFiles.end()) {
      it->second.seen(path);
      touch(id);
      return;
    }
    if (rootsFile(path, *st) && roomForRoot()) {
      // Root's file is read whatever other accounts' files fill the cap.
      if (auto w = waiting.find(id); w != waiting.end()) {
        waiting.erase(w);
        if (ackDB) ackDB->Release(id);
      }
      visitFile(path);
      return;
    }
    if (isGzip(path, *st)) return;
    auto [it, inserted] = waiting.try_emplace(id);
    if (inserted && ackDB) ackDB->Hold(id);
    if (std::find(it->second.begin(), it->second.end(), path) == it->second.end()) it->second.push_back(path);
    waitingSeen.insert(id);
    ++overCap;
    ++overCapIn[detail::DirOf(path)];
    return;
  }
  if (notEntered(st.error())) return;
  if (linkNotFollowed(path, st.error())) return;
  if (isLinkRefused(st.error())) {
    linkOutOfRoot(path);
  } else if (core::IsNotExist(st.error())) {
    auto l = vol->lstat(path);
    if (!(l && S_ISLNK(l->st_mode))) vanished(path);
  } else {
    didNotAnswer(path, st.error());
  }
}

bool walker::isGzip(const std::string& path, const struct stat& looked) {
  if (!autodetectGzip) return false;
  return sniffGzip(path, looked);
}

bool walker::sniffGzip(const std::string& path, const struct stat& looked) {
  const int64_t size = looked.st_size;
  if (endsWithFold(path, ".gz") || endsWithFold(path, ".tgz")) {
    logger().Trace().Printf("detected gzip file '{}'", path);
    return true;
  }
  if (size < 2) return false;
  auto fd = vol->open(path, &looked);
  if (!fd) {
    logger().Debug().Printf("failed to autodetect gzip file '{}'. {}", path, fd.error().Message());
    return false;
  }
  unsigned char buf[2] = {};
  ssize_t n;
  do {
    n = ::read(*fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int readErr = errno;
  if (::close(*fd) != 0) logger().Debug().Printf("failed to close file {}. {}", path, core::ErrnoText(errno));
  if (n < 0) {
    logger().Debug().Printf("failed to autodetect gzip file '{}'. {}", path, core::SysError("read", path, readErr).Message());
    return false;
  }
  // One read, as the sniffing has always done: a short read is not gzip.
  if (n == 2 && buf[0] == kGzipMagic[0] && buf[1] == kGzipMagic[1]) {
    logger().Trace().Printf("detected gzip file '{}'", path);
    return true;
  }
  return false;
}

void walker::vanished(const std::string& path) {
  logger().Trace().Printf("vanished while walking: '{}'", path);
  incomplete = true;
}

bool walker::sameFileElsewhere(const std::string& path, const struct stat& looked) {
  auto other = byInode.find({static_cast<uint64_t>(looked.st_dev), static_cast<uint64_t>(looked.st_ino)});
  if (other == byInode.end()) return false;
  auto it = watchedFiles.find(other->second);
  if (it == watchedFiles.end()) return false;
  if (it->second.refreshed) {
    // Seen under its own name in this walk already: one file, one reader.
    logger().Trace().Printf("refreshed {}", it->first);
    it->second.seen(path);
    touch(it->first);
    return true;
  }
  // Decided once the walk is over, by whether the other name is seen too.
  sameFile.emplace_back(path, it->first);
  return true;
}

void walker::met(const struct stat& st) {
  metInodes.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

void walker::rememberHandOver(const std::shared_ptr<file::File>& f) {
  // A deleted file is read by no other name; a freed inode given to a new
  // file must not take its position.
  if (f->Fd() < 0 || f->Unlinked()) return;
  const std::pair<uint64_t, uint64_t> inode{f->ID.Dev, f->ID.Inode};
  if (!handOvers.contains(inode) && handOvers.size() >= kHandOversKept) {
    // The longest missed goes first.
    auto most = std::max_element(handOvers.begin(), handOvers.end(),
                                 [](const auto& a, const auto& b) { return a.second.missed < b.second.missed; });
    handOvers.erase(most);
  }
  handOvers.insert_or_assign(inode, handOver{f->ID, 0});
}

void walker::ageHandOvers() {
  for (auto it = handOvers.begin(); it != handOvers.end();) {
    if (metInodes.contains(it->first)) {
      it->second.missed = 0;
    } else if (++it->second.missed > kHandOverWalks) {
      it = handOvers.erase(it);
      continue;
    }
    ++it;
  }
}

void walker::linkOutOfRoot(const std::string& path) {
  // An operator whose volume relied on such a link hears of it once.
  linkWarnings.report(logger(), path + std::string(1, '\0') + "out",
                      fmt::format("refusing '{}': a link out of the root on the way to it", path));
}

bool walker::linkNotFollowed(const std::string& path, const core::Error& err) {
  if (core::Is(err, errNoAnswer) || core::Is(err, errNoActor)) {
    // Put off, not refused: tried again by a later walk, and told (within
    // the limit) with the account and the bound, once per name and words.
    linkWarnings.notNow(logger(), path + '\0' + err.Message(), fmt::format("not reading '{}' for now - {}", path, err.Message()));
    incomplete = true;
    return true;
  }
  if (!core::Is(err, errLinkNotOwned)) return false;
  // The message names the link's text, its target and both owners: one
  // warning per link and target, however many walks meet it.
  linkWarnings.report(logger(), path + '\0' + err.Message(), fmt::format("not reading '{}' - {}", path, err.Message()));
  return true;
}

bool walker::notEntered(const core::Error& err) {
  if (!core::Is(err, errAccountMount)) return false;
  // The message names the mount, whatever name led there: one warning per
  // mount.
  linkWarnings.report(logger(), std::string(1, '\0') + err.Message(), err.Message());
  return true;
}

void walker::didNotAnswer(const std::string& path, const core::Error& err) {
  if (isPermission(err)) {
    denied(path, err);
  } else {
    logger().Debug().Printf("failed to stat '{}'. {}", path, err.Message());
  }
  incomplete = unlisted = true;
}

void walker::denied(const std::string& path, const core::Error& err) {
  deniedNow = true;
  if (deniedReported) {
    logger().Debug().Printf("permission denied on '{}'. {}", path, err.Message());
    return;
  }
  deniedReported = true;
  logger().Warn().Printf(
      "permission denied on '{}', which is not read: {}, and quorvand reads as uid {} - a container that is not "
      "privileged may not read past file permissions, and a filesystem that judges root by more than the mode refuses "
      "root what it grants the owner (NFS with root_squash, a FUSE mount without allow_other). {}",
      path, accessOf(path), ::geteuid(), err.Message());
}

std::string walker::accessOf(const std::string& path) {
  const std::string root = detail::CleanPath(sel.root);
  const std::string start = detail::CleanPath(path);
  std::string p = start;
  while (true) {
    std::optional<struct stat> st;
    if (p == root) {
      struct stat s {};
      if (::lstat(p.c_str(), &s) == 0) st = s;
    } else if (auto s = vol->lstat(p)) {
      st = *s;
    }
    if (st) {
      std::string who = p == start ? "it" : p + " above it";
      return fmt::format("{} is owned by uid {} gid {} with mode {}", who, st->st_uid, st->st_gid,
                         modeString(st->st_mode));
    }
    if (p == root) break;
    std::string parent = detail::DirOf(p);
    if (parent == p || !parent.starts_with(root)) break;
    p = parent;
  }
  return "its owner and mode cannot be read either";
}

void walker::touch(const db::FileID& id) {
  if (!ackDB) return;
  if (auto r = ackDB->Touch(id); !r) {
    logger().Debug().Printf("failed to touch {} in the ack database. {}", id, r.error().Message());
  }
}

void walker::closeFile(const std::shared_ptr<file::File>& f) {
  if (auto c = f->Close(); !c) logger().Debug().Printf("failed to close the file '{}'. {}", f->Path, c.error().Message());
}

void walker::closeAll(const std::function<bool(const db::FileID&)>& leave) {
  logger().Debug().Printf("closing all files");
  if (ackDB) {
    std::map<db::FileID, std::vector<std::string>> names;
    auto add = [&](const db::FileID& id, const std::vector<std::string>& paths) {
      auto& list = names[id];
      for (const auto& p : paths) {
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      }
    };
    for (const auto& [id, paths] : waiting) add(id, paths);
    for (const auto& [id, wf] : watchedFiles) add(id, wf.paths);
    for (const auto& [id, paths] : names) {
      ackDB->Keep(id, paths, &file::GoneFrom);
    }
    for (const auto& [id, paths] : waiting) ackDB->Release(id);
  }
  waiting.clear();
  for (auto& [id, wf] : watchedFiles) {
    if (ackDB) ackDB->Release(id);
    if (leave && leave(id)) {
      logger().Trace().Printf("leaving {} to its drain", wf.file->Path);
      continue;
    }
    // A file handed to a drain that has finished was closed by that drain.
    // Closing it again would not just warn: by now its descriptor number
    // may belong to another open file, which a second close would cut off.
    if (wf.file->Fd() < 0) continue;
    logger().Trace().Printf("closing {}", wf.file->Path);
    if (auto c = wf.file->Close(); !c) {
      logger().Warn().Printf("failed to close the file '{}'. {}", wf.file->Path, c.error().Message());
    }
  }
  watchedFiles.clear();
  byInode.clear();
  handOvers.clear();
  rootWatched = 0;
  if (auto c = vol->close(); !c) {
    logger().Debug().Printf("failed to release the volume {}. {}", sel.root, c.error().Message());
  }
  logger().Debug().Printf("all files closed");
}

}  // namespace quorvand::pipeline::input::file::dir
