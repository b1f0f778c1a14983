// The order of generation names and records, newest first, and the check
// that a directory stood still while it was listed.
//
//   std::sort(names.begin(), names.end(),
//             [&](auto& a, auto& b) { return compareNewestFirst(cfg, a, b) < 0; });
//   auto before = dirModTime(dir);  ... list ...  auto after = dirModTime(dir);
//   auto [settled, tooRecent] = settledBracket(before, after, look);
//
// Docker json-file logs count rotations with a numeric suffix (smaller is
// newer); kubelet logs carry a date-time stamp that grows with age, and the
// directory holds the live files of the container's other runs too. Pure
// functions of their arguments (dirModTime reads the filesystem); safe from
// any task.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "pipeline/input/file/rotated/config.h"
#include "pipeline/input/file/rotated/generation.h"

namespace quorvand::pipeline::input::file::rotated {

// True when name is base, ".", and one or more ASCII digits.
bool isCounterName(std::string_view base, std::string_view name);

// Negative when a is newer than b, positive when older, 0 when equal, by
// the naming rules of cfg (Path, AscendingOrder, NumericSuffixCounter,
// EarlierLiveFiles).
int compareNewestFirst(const Config& cfg, std::string_view a, std::string_view b);

// The key a record sorts by and whether it is live-marked: a copy record's
// path without ".gz"; else its attached compressed generation's path
// without ".gz"; else, for the record at the live path, its newerThan with
// the live mark; else its path.
std::pair<std::string, bool> orderKey(const Config& cfg, const fileWrapper& w);

// compareNewestFirst over order keys: equal keys put the live-marked record
// first, an empty key sorts last, a tie of the names puts the live-marked
// one first.
int compareOrderNewestFirst(const Config& cfg, const fileWrapper& a, const fileWrapper& b);

// Places every former live file of `records` (path equal to the live path,
// not a copy, not placed yet) just before the newest generation of
// `previous` that is not live-marked (last when there is none).
void placeFormerLive(const Config& cfg, const std::vector<std::shared_ptr<fileWrapper>>& records,
                     const std::vector<std::shared_ptr<fileWrapper>>& previous);

// Whether name belongs to run `run` or to a later one: it begins with run,
// or sorts after it in natural order with the longer name first.
bool fromRun(std::string_view run, std::string_view name);

// The modification time of a status, with nanoseconds.
core::WallTime modTimeOf(const struct stat& st);

// The modification time of dir and whether it is known: a missing
// directory gives (zero time, known); another stat error (zero, not known).
std::pair<core::WallTime, bool> dirModTime(const std::string& dir);

// Whether a directory modified at `mod` and looked at at `look` may still
// change within the tick of its filesystem clock (1.1 s for a time without
// a sub-second part, else 100 ms). False for the zero time.
bool tooRecentToTell(core::WallTime mod, core::WallTime look);

struct bracket {
  bool settled = false;
  bool tooRecent = false;
};

// Both looks known and equal: tooRecent = tooRecentToTell(before, look) and
// settled = !tooRecent; otherwise neither.
bracket settledBracket(core::WallTime before, core::WallTime after, bool knownBefore, bool knownAfter,
                       core::WallTime look);

}  // namespace quorvand::pipeline::input::file::rotated
