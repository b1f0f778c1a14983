// Crash report reading and summary: how one diagnostic report of macOS is
// read (safely, up to a size) and what of it becomes the event body of the
// crash reports input.
//
// Two forms are read: ".ips", a first line holding a JSON header followed
// by a JSON body, and ".panic", whose body after the header line is plain
// text. Only the fields below are read; every text and list of the summary
// is bounded, so one event body stays small whatever the report holds:
//
//   auto bytes = readReport(*view, "Foo-2024-03-01-102030.ips", maxSize);
//   if (!bytes) ...errReportTooLarge / errReportNotRegular / the view's error...
//   auto s = summarizeReport(*bytes, rep);   // fails: "the header is not JSON: ..."
//   std::string body = encodeSummary(s->summary);
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/macos/homes.h"

namespace quorvand::pipeline::input::macos {

inline const core::Error errReportTooLarge = core::Error::Sentinel("it is over maxFileSize");
inline const core::Error errReportNotRegular = core::Error::Sentinel("it is not a regular file");

// The JSON object on the first line of a report.
struct reportHeader {
  std::string BugType;
  std::string Name;
  std::string AppName;
  std::string AppVersion;
  std::string BundleID;
  std::string Timestamp;
  std::string OSVersion;
  std::string IncidentID;
  int64_t IsSimulated = 0;
};

struct reportFrame {
  int64_t ImageIndex = 0;
  uint64_t ImageOffset = 0;
  std::string Symbol;
};

struct reportThread {
  bool Triggered = false;
  std::vector<reportFrame> Frames;
};

struct reportProcess {
  std::string Name;
  std::string Reason;
};

// The JSON object after the first line.
struct reportBody {
  std::string ProcName;
  struct {
    std::string Version;
    std::string BundleID;
  } BundleInfo;
  struct {
    std::string Type;
    std::string Signal;
  } Exception;
  struct termination {
    std::string Namespace;
    // The raw JSON text of "code".
    std::string Code;
  };
  std::optional<termination> Termination;
  std::optional<int64_t> FaultingThread;
  std::vector<reportThread> Threads;
  std::vector<std::string> UsedImages;
  std::string LargestProcess;
  std::vector<reportProcess> Processes;
  std::string PanicString;
};

// The event body.
struct crashSummary {
  std::string Kind;
  std::string BugType;
  std::string Process;
  std::string BundleID;
  std::string Version;
  std::string OSVersion;
  std::string IncidentID;
  std::string ExceptionType;
  std::string Signal;
  std::string Termination;
  std::optional<int64_t> CrashedThread;
  std::vector<std::string> Frames;
  std::string LargestProcess;
  std::vector<std::string> Killed;
  std::string Panic;
  bool Simulated = false;
  bool VM = false;
  std::string Scope = "system";
  std::string File;
};

// What summarizeReport needs of the report found.
struct reportRef {
  // The reported path.
  std::string path;
  core::WallTime modTime{};
  // Found in a user's folder.
  bool user = false;
};

// The report's bytes: errReportNotRegular for a link in the last element
// or a file that is not regular, errReportTooLarge past max bytes, else
// the view's error.
core::Result<std::string> readReport(fileView& view, std::string_view name, int64_t max);

struct summarized {
  core::WallTime time{};
  crashSummary summary;
};
core::Result<summarized> summarizeReport(std::string_view bytes, const reportRef& r);

// The two halves decoded on their own (keys matched without regard to case,
// an exact match first; a wrong JSON type fails the whole decode).
core::Result<reportHeader> decodeReportHeader(std::string_view json);
core::Result<reportBody> decodeReportBody(std::string_view json);

std::string reportKind(std::string_view bugType);
std::vector<std::string> crashedFrames(const reportBody& b);
std::vector<std::string> killedProcesses(const std::vector<reportProcess>& ps);
bool isGuest(std::string_view process);

// Compact JSON, keys in the order of crashSummary, HTML-safe escapes.
std::string encodeSummary(const crashSummary& s);

}  // namespace quorvand::pipeline::input::macos
