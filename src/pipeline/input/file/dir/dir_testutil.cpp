/*
 * Counts what is asked of a store and records what a receiver is told, so that a test can compare
 * the calls afterwards. The store keeps its state behind one mutex and its getters return copies,
 * while the receiver takes no lock, so its vectors must not be read while another thread still
 * calls it.
 */
#include "pipeline/input/file/dir/dir_testutil.h"

namespace quorvand::pipeline::input::file::dir::testing {

void CountingStore::Hold(const db::FileID& id) {
  std::lock_guard l(mu_);
  ++holds_[id];
}

void CountingStore::Release(const db::FileID& id) {
  std::lock_guard l(mu_);
  // A count stops at zero: one Hold and two Releases give 0, not -1, so a surplus release does not
  // show in Holds or TotalHolds.
  if (holds_[id] > 0) --holds_[id];
}

void CountingStore::Keep(const db::FileID& id, const std::vector<std::string>& names, db::GoneFunc gone) {
  std::lock_guard l(mu_);
  kept_[id] = names;
  keptTests_[id] = std::move(gone);
}

core::Result<void> CountingStore::Touch(const db::FileID&) {
  std::lock_guard l(mu_);
  ++touches_;
  return core::Ok();
}

int CountingStore::Holds(const db::FileID& id) const {
  std::lock_guard l(mu_);
  auto it = holds_.find(id);
  return it == holds_.end() ? 0 : it->second;
}

int CountingStore::TotalHolds() const {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& [id, c] : holds_) n += c;
  return n;
}

int CountingStore::Touches() const {
  std::lock_guard l(mu_);
  return touches_;
}

std::map<db::FileID, std::vector<std::string>> CountingStore::Kept() const {
  std::lock_guard l(mu_);
  return kept_;
}

std::map<db::FileID, db::GoneFunc> CountingStore::KeptTests() const {
  std::lock_guard l(mu_);
  return keptTests_;
}

// A file that answer refuses is not recorded, and its error goes back to the caller.
core::Result<void> RecordingReceiver::onAdded(const std::shared_ptr<file::File>& f) {
  if (answer) {
    auto r = answer(f);
    if (!r) return r;
  }
  added.push_back(f);
  return core::Ok();
}

core::Result<void> RecordingReceiver::onRemoved(const std::shared_ptr<file::File>& f) {
  removed.push_back(f);
  (void)f->Close();
  return core::Ok();
}

namespace { inline namespace QUORVAND_UNITY_ID {
std::vector<std::string> names(const std::vector<std::shared_ptr<file::File>>& files) {
  std::vector<std::string> out;
  // Without a slash rfind gives npos, which plus 1 wraps to 0 and keeps the whole path;
  // "/var/log/app.log" is cut at 8 + 1, leaving "app.log".
  for (const auto& f : files) out.push_back(f->Path.substr(f->Path.rfind('/') + 1));
  return out;
}
}}  // namespace

std::vector<std::string> RecordingReceiver::Added() const { return names(added); }
std::vector<std::string> RecordingReceiver::Removed() const { return names(removed); }

}  // namespace quorvand::pipeline::input::file::dir::testing
