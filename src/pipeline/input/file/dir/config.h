// Config: the configuration of a directory watcher (watcher.h).
//
//   dir::Config cfg{.Name = "syslog", .PipelineBuilder = template_, .Root = "/var/log",
//                   .Glob = "*.log", .WalkPolling = 5s, .AckDB = ackdb};
//   if (auto r = cfg.Validate(); !r) ...            // "dir: root is required"
//   auto w = dir::NewWatcher(cfg);                   // applies the defaults first
//
// A zero field means its default where one is given below. A plain value;
// copy it freely (the pointers it holds are shared).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/dir/reader_group.h"
#include "pipeline/input/file/dir/selection.h"
#include "pipeline/input/file/reader/config.h"

namespace quorvand::pipeline::input::file::dir {

inline constexpr int64_t kDefaultMaxDepth = 16;
inline constexpr int64_t kDefaultMaxFiles = 1000;
inline constexpr core::Duration kDefaultHardCloseMonitorGrace = std::chrono::seconds(10);

struct Config {
  // Every message of the watcher itself starts with Name + " - ".
  std::string Name;
  // The template of every file's pipeline; the watcher adds the input and
  // the name. Required, and it must have no input.
  std::optional<pipeline::PipelineBuilder> PipelineBuilder;
  // The watched directory. Required.
  std::string Root;
  // The directory of the agent's own state files, which are never read.
  std::string StateDir;
  // Shell pattern per path component (selection.h).
  std::string Glob;
  // The relative path must contain a match (replaces Glob).
  Pattern Match;
  // A relative path that contains a match is not read.
  Pattern Exclude;
  // Walk below the root.
  bool Recursive = false;
  // Deepest directory level entered (0: 16).
  int64_t MaxDepth = 0;
  // Paths for which it answers true are left to another reader.
  std::function<bool(const std::string& path)> Skip;
  // Only one reader of the group reads a file.
  std::shared_ptr<ReaderGroup> Readers;
  // Files read at once (0: 1000).
  int64_t MaxFiles = 0;
  // Leave gzip-compressed files alone.
  bool AutodetectGzip = false;
  // Take a lock file beside each file before reading it.
  bool WithLock = false;
  // True: links followed anywhere (host volume); false: names confined to
  // the root.
  bool FollowSymlinks = false;
  // With FollowSymlinks: the root stays the root-confined volume and a link
  // is followed only while it leads to a file beneath the root, which is
  // then read under its own name (once, however many links name it). For a
  // tree whose links name paths of another file system, such as a pod's
  // volume. Without FollowSymlinks it changes nothing.
  bool ConfineLinks = false;
  // Interval between walks; must be positive.
  core::Duration WalkPolling{0};
  // Add "file_path" relative to the root (when Reader.VerboseLevel > 0).
  bool RelativeFilePath = false;
  // Caps the deadline of a draining close at the close time plus this.
  std::optional<core::Duration> MaxHoldAfterClose;
  // How long a close without drain waits for the monitor, files being added
  // and pending drains (0: 10 s).
  core::Duration HardCloseMonitorGrace{0};
  // Fields copied into every file's events (null: none).
  std::shared_ptr<pipeline::EventFields> Fields;
  pipeline::EventAnnotations Annotations;
  // The store of the read positions. Required (or SharedAckDB); must
  // outlive the watcher's done signal.
  db::FileAckDB* AckDB = nullptr;
  // The same store, held by the watcher and by every reader it makes for as
  // long as they live: a close that outlives its caller (a shutdown cut
  // short by its time-out) then never writes through a store that is gone.
  // When set, AckDB may be left null (it is taken from here).
  std::shared_ptr<db::FileAckDB> SharedAckDB;
  reader::Config Reader;
  // The clock of the walks, drains and close waits; the real clock when
  // null. Tests hand a core::FakeClock that outlives the watcher.
  core::Clock* Clock = nullptr;

  // The first failure among: "dir: root is required", "dir: pipeline
  // builder is required", "dir: ack database is required", "dir: walk
  // polling must be positive", "dir: max depth must not be negative", "dir:
  // max files must not be negative", "dir: hard close monitor grace must not
  // be negative", "dir: max hold after close must not be negative", then
  // the reader configuration's own error. Applies no defaults.
  core::Result<void> Validate() const;
};

}  // namespace quorvand::pipeline::input::file::dir
