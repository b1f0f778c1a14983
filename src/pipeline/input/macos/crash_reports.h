// The "macos-crash-reports" input: every new diagnostic report that macOS
// writes (crashes, hangs, memory-pressure kills, kernel panics) becomes one
// event whose message is the report's JSON summary (crash_summary.h).
//
// Each scan lists "/Library/Logs/DiagnosticReports" and, when enabled, the
// "Library/Logs/DiagnosticReports" folder of every user home, each with its
// "Retired" subfolder, and reads the ".ips" and ".panic" files it has not
// sent yet. Delivery is at least once: a report counts as sent when the
// output acknowledges its event, and the reports sent are remembered under
// "macos.crash_reports" in the settings store, so that after a restart
// nothing acknowledged is sent again and nothing unacknowledged is lost:
//
//   CrashReportsOptions o{.Annotations = a, .ScanInterval = 60s, .UserDirectories = true,
//                         .MaxFileSize = 8 << 20, .StartFromRel = 24h, .State = state};
//   auto in = NewCrashReportsInput(std::move(o));
//
// One scan reads at most 64 reports and lists at most 10000 entries per
// folder; what is left waits for the next scan, ahead of newer reports.
// Remembered entries go once their files are gone.
//
// The pipeline's read task calls Initialize and Next; acknowledgements come
// from the output's tasks. A scan and an acknowledgement take one mutex,
// so they never overlap and every write of the state sees it whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/homes.h"
#include "pipeline/input/macos/state.h"

namespace quorvand::pipeline::input::macos {

using readDirFunc = std::function<listing(fileView& view, std::string_view path, size_t max)>;

struct CrashReportsOptions {
  EventAnnotations Annotations;
  // Base fields of every event; may be null. The input keeps a copy.
  std::shared_ptr<EventFields> Fields;
  // Time between two scans; must be positive.
  core::Duration ScanInterval{};
  // Also scan the users' report folders.
  bool UserDirectories = false;
  // The largest report that is read, in bytes.
  int64_t MaxFileSize = 0;
  // On a first start, reports older than this are not sent.
  core::Duration StartFromRel{};
  // Where the reports sent are remembered; required.
  std::shared_ptr<macos::State> State;
  // The system report folder; empty: "/Library/Logs/DiagnosticReports".
  std::string systemDir;
  // How files are reached; empty homes: the host's, its accounts read at
  // most every 300 s.
  hostFiles files;
  // Empty: listFS.
  readDirFunc readDir;
};

// Fails with "macos: the crash reports input needs a scan interval" or
// "macos: the crash reports input needs the state database".
core::Result<std::shared_ptr<Input>> NewCrashReportsInput(CrashReportsOptions o);
// The same on the given clock (null: the real clock, which must outlive
// the input).
core::Result<std::shared_ptr<Input>> newCrashReportsInput(CrashReportsOptions o, const core::Clock* clock);

// What is remembered, stored as compact JSON with sorted table keys.
struct crashState {
  // Reports modified before this (Unix seconds) are never sent.
  int64_t Since = 0;
  // Report key -> the modification time (Unix seconds) of the version
  // acknowledged or skipped for good.
  std::map<std::string, int64_t> Done;
  // A user report folder -> the uids owning it.
  std::map<std::string, std::vector<int64_t>> Owners;
};

std::string encodeCrashState(const crashState& s);
// Fails for bytes that are not such a document.
core::Result<crashState> decodeCrashState(std::string_view bytes);

// The acknowledgement data of one event.
struct crashAck {
  std::string path;
  int64_t modTime = 0;
};

}  // namespace quorvand::pipeline::input::macos
