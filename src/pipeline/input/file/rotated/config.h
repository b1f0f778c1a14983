// Config: how one rotated-generations input reads a container's log, its
// defaults and its validation.
//
//   rotated::Config cfg{.Path = dir + "/0.log", .Pattern = rotated::KubeletLogPattern(dir),
//                       .AscendingOrder = true, .EarlierLiveFiles = true,
//                       .AckDB = ackdb, .Reader = readerCfg};
//   auto in = rotated::New(std::move(cfg));       // applyDefaults, Validate, ...
//
// The generation patterns (patterns.h) match full paths. A plain value that
// New takes by value; the referenced store, inflater and field set must
// outlive the input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/config.h"

namespace quorvand::pipeline::input::file::rotated {

class Inflater;

// Free and total bytes of the filesystem that holds an open file.
struct Space {
  uint64_t Free = 0;
  uint64_t Total = 0;
};
// Measures the filesystem of an open descriptor; path names it in errors.
// Takes a bare descriptor so that a log handed to the next run, which no
// input owns any more, can be measured too.
using FreeSpaceFunc = std::function<core::Result<Space>(int fd, const std::string& path)>;

inline constexpr int kDefaultMaxFiles = 10;
inline constexpr int kDefaultMinFreeSpacePercent = 10;
inline constexpr core::Duration kDefaultPolling = std::chrono::seconds(1);

// A file that a name in the container's log folder may be a symbolic link
// to: Rel beneath Root, reached with no link on the way.
struct FollowedLink {
  std::string Root{};
  std::string Rel{};
};

struct Config {
  // The live log file. Every generation lies in its folder, which is read
  // through a handle on it: no name there is followed as a symbolic link
  // (but the one of FollowLink), only regular files are read, and a folder
  // that is itself a link is not read at all (folder.h).
  std::string Path{};
  // The folder that holds the containers' log folders (the kubelet's pod
  // log root): no element on the way from it to the live file's folder may
  // be a symbolic link either. Empty, or not above that folder: only the
  // folder itself is checked.
  std::string Root{};
  // The one link a name in the folder may be: to exactly this file (the
  // container's own json log under the Docker root, to which the kubelet
  // links a run's file when it runs Docker through a CRI shim). Empty
  // Rel: no link is followed.
  FollowedLink FollowLink{};
  // The uid every file read must belong to, and Root as well (a rootless
  // engine's user, whose own files are all its containers may name): a
  // file of another owner is not read, and a Root of another owner leads
  // to nothing read. Root must lie above the live file's folder then.
  // Nothing: any owner.
  std::optional<uid_t> Owner{};
  // Full paths of plain (uncompressed) generations.
  core::regexpx::Regexp Pattern{};
  // Full paths of compressed generations; null: the input knows none.
  core::regexpx::Regexp CompressedPattern{};
  // Read compressed generations from inflated copies; false: only count
  // them.
  bool ReadCompressed = false;
  // The process's shared inflater; needed when ReadCompressed is set with a
  // CompressedPattern.
  std::shared_ptr<rotated::Inflater> Inflater{};
  // Names of non-counter generations grow with the age of their content
  // (time stamps): newest first is descending natural order.
  bool AscendingOrder = false;
  // "<Path>.<digits>" names are counters where a smaller number is newer.
  bool NumericSuffixCounter = false;
  // The directory also holds the live files of the container's other runs.
  bool EarlierLiveFiles = false;
  // Open logs handed over by the input of the container's earlier run, lent
  // for New only: New opens descriptors of its own for them (read-only,
  // through /proc/self/fd) and forgets these, which stay with the giver
  // (who must keep them alive until New returns).
  std::span<const pipeline::OpenLog> Inherited{};
  // The polling interval reported to the pipeline.
  core::Duration Polling{0};
  // The most files held open at once (generations and held later-run logs).
  int MaxFiles = 0;
  // Free-space floor in percent of the logs' filesystem; negative: never
  // shed.
  int MinFreeSpacePercent = 0;
  // How free space is measured; null: freeSpace.
  FreeSpaceFunc FreeSpace{};
  // Fields added to every event; null: a new, empty set.
  std::shared_ptr<pipeline::EventFields> Fields{};
  pipeline::EventAnnotations Annotations{};
  db::FileAckDB* AckDB = nullptr;
  reader::Config Reader{};
};

// Fills the defaults in place: MaxFiles 0 -> 10, 1 -> 2 (with a warning
// naming the live path), MinFreeSpacePercent 0 -> 10, FreeSpace, Fields,
// Polling (Reader.Polling, else 1 s).
void applyDefaults(Config& cfg);

// The first failure among the input's own checks, in a fixed order, then
// the reader configuration's.
core::Result<void> Validate(const Config& cfg);

// fstatfs of the descriptor: free = available blocks x fragment size,
// total = blocks x fragment size. The fstatfs error (naming path) on
// failure.
core::Result<Space> freeSpace(int fd, const std::string& path);

}  // namespace quorvand::pipeline::input::file::rotated
