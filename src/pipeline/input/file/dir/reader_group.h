// ReaderSet and ReaderGroup: at most one reader per file within a group.
//
// Several watchers may see one file (the volumes of two pods that share a
// directory, say). Watchers that share a ReaderGroup read each file only
// once: the walker takes the file's identity in the group before it reads
// and gives it back when the file is closed.
//
//   auto set = dir::NewReaderSet();                 // one per factory
//   cfg.Readers = set->Group("app-logs");            // for each watcher
//
// take and give run under the set's mutex; a set and its groups are safe to
// share between threads.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <cstdint>
#include <tuple>

#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::dir {

// A file is held by its device and inode alone: the folder that names it
// (the third part of a FileID) does not make it another file to read.
struct readerKey {
  std::string group;
  uint64_t dev = 0;
  uint64_t inode = 0;
  auto operator<=>(const readerKey&) const = default;
};

class ReaderGroup;

class ReaderSet : public std::enable_shared_from_this<ReaderSet> {
 public:
  // A group of this set named `name`.
  std::shared_ptr<ReaderGroup> Group(std::string name);

 private:
  friend class ReaderGroup;
  std::mutex mu;  // guards held
  std::set<readerKey> held;
};

// An empty set.
std::shared_ptr<ReaderSet> NewReaderSet();

class ReaderGroup {
 public:
  ReaderGroup(std::shared_ptr<ReaderSet> set, std::string name) : set(std::move(set)), name(std::move(name)) {}

  // True, recording the file, when no reader of the group holds it yet
  // (under any name: the same device and inode); false otherwise.
  bool take(const db::FileID& id);
  // Lets the file go.
  void give(const db::FileID& id);

  const std::string& Name() const { return name; }

 private:
  std::shared_ptr<ReaderSet> set;
  std::string name;
};

}  // namespace quorvand::pipeline::input::file::dir
