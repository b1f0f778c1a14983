// Generations the input listed and had not read yet when the runtime
// deleted them: nothing can read them any more, but the loss is told and
// counted rather than silent.
#include <algorithm>

#include <fmt/format.h>

#include "core/natural/natural.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/listing.h"
#include "pipeline/input/file/rotated/loss_metrics.h"

namespace quorvand::pipeline::input::file::rotated {

void Input::noteUnread(const std::vector<listed>& list, const std::unordered_set<db::FileID>& present,
                       const std::unordered_set<std::string>& compressedPaths, bool settled, bool folderGone) {
  // What left since the last listing. A listing that changed under the pass
  // may miss a name that moved meanwhile: only a settled one, or a folder
  // that is gone, tells.
  std::vector<listed> lost;
  if (settled || folderGone) {
    for (auto it = unread_.begin(); it != unread_.end();) {
      const listed& g = it->second;
      if (!folderGone && present.contains(it->first)) {
        ++it;
        continue;
      }
      // Compressed by the runtime: the compressed generation's own
      // accounting takes it over.
      if (!folderGone && compressedPaths.contains(g.path + ".gz")) {
        it = unread_.erase(it);
        continue;
      }
      lost.push_back(g);
      it = unread_.erase(it);
    }
  }

  // What this listing shows and the input neither holds open nor has read.
  std::unordered_map<db::FileID, const fileWrapper*> records;
  for (const auto& w : filesOrdered_) {
    if (!w->copy) records[w->id] = w.get();
  }
  for (const auto& l : list) {
    auto r = records.find(l.id);
    if (r != records.end() && (r->second->file || r->second->processed || r->second->input)) {
      unread_.erase(l.id);
      continue;
    }
    unread_[l.id] = l;
  }
  if (folderGone) unread_.clear();
  if (lost.empty()) return;

  std::sort(lost.begin(), lost.end(),
            [](const listed& a, const listed& b) { return core::natural::compareNames(a.path, b.path, true) > 0; });
  int64_t bytes = 0;
  std::string names;
  for (const auto& g : lost) {
    if (!names.empty()) names += ", ";
    names += fmt::format("{} ({} bytes)", baseName(g.path), g.size);
    bytes += std::max<int64_t>(g.size, 0);
  }
  const std::string tag = countLosses("deleted_unread", static_cast<int64_t>(lost.size()), bytes);
  if (folderGone) {
    log().Warn().Printf(
        "({}) the log folder {} of the container is gone, and with it {} generations of {} that were listed and not "
        "read yet: {}; {} bytes are lost{}",
        initializedOutputName_, liveDir_, lost.size(), baseName(cfg_.Path), names, bytes, tag);
  } else {
    log().Warn().Printf(
        "({}) {} generations of {} in the container's log folder {} were deleted by the runtime after they were "
        "listed and before they were read: {}; {} bytes are lost{}",
        initializedOutputName_, lost.size(), baseName(cfg_.Path), liveDir_, names, bytes, tag);
  }
}

}  // namespace quorvand::pipeline::input::file::rotated
