#include "pipeline/input/file/dir/reader_group.h"

namespace quorvand::pipeline::input::file::dir {

std::shared_ptr<ReaderSet> NewReaderSet() { return std::make_shared<ReaderSet>(); }

std::shared_ptr<ReaderGroup> ReaderSet::Group(std::string name) {
  return std::make_shared<ReaderGroup>(shared_from_this(), std::move(name));
}

bool ReaderGroup::take(const db::FileID& id) {
  std::lock_guard lock(set->mu);
  return set->held.insert(readerKey{name, id.Dev, id.Inode}).second;
}

void ReaderGroup::give(const db::FileID& id) {
  std::lock_guard lock(set->mu);
  set->held.erase(readerKey{name, id.Dev, id.Inode});
}

}  // namespace quorvand::pipeline::input::file::dir
