/*
 * Finds the journal directory to read by opening a reader on each candidate directory and
 * comparing the times of their newest entries. Both PickWorkingPath and the function made by
 * Repicker go through pickPath; they differ in the current directory they hand it, and the first
 * also logs the choice. pickPath relies on newestRecord to return errEmptyJournal for a journal
 * without entries, because such a candidate stays in the running while one that failed to read is
 * dropped.
 */
#include "pipeline/input/journald/picker.h"

#include <sys/stat.h>

#include "core/log/logger.h"
#include "core/timefmt/timefmt.h"

namespace quorvand::pipeline::input::journald {

const core::Error errEmptyJournal = core::Error::Sentinel("the journal has no entries");
const core::Error errNotLocated = core::Error::Sentinel("could not locate journald path");

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/journald");
  return l;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Seeks to the tail and steps back one entry, so one record is read however long the journal is.
// The lambda gathers the early returns, so Close runs after each outcome once the reader is open,
// and Close's own result can't replace the read's.
core::Result<uint64_t> newestRecord(const std::string& dir, const ReaderFactory& factory) {
  auto opened = factory(dir);
  if (!opened) return core::Fail(opened.error());
  std::unique_ptr<JournalReader> r = std::move(*opened);
  auto result = [&]() -> core::Result<uint64_t> {
    if (auto s = r->SeekTail(); !s) return core::Fail(s.error());
    auto n = r->Previous();
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(errEmptyJournal);
    auto e = r->GetEntry();
    if (!e) return core::Fail(e.error());
    if (!*e) return core::Fail(errEmptyJournal);
    return (*e)->RealtimeUsec;
  }();
  (void)r->Close();
  return result;
}

core::Result<Picked> pickPath(const std::string& path, const std::map<std::string, std::string>& candidates,
                              const std::string& current, const ReaderFactory& factory) {
  if (!path.empty()) {
    // Count 0 here also keeps PickWorkingPath from logging a choice between journals.
    if (isDir(path)) return Picked{path, 0, 0};
    logger().Debug().Printf("path {} does not exist or is not a dir", path);
  }
  std::optional<Picked> choice;
  int count = 0;
  // std::map visits the names in ascending byte order.
  for (const auto& [name, dir] : candidates) {
    if (!isDir(dir)) {
      logger().Debug().Printf("path {} does not exist or is not a dir", dir);
      continue;
    }
    // Stays 0 for an empty journal, which can thus still be chosen but loses to a candidate with a
    // later time.
    uint64_t newest = 0;
    auto n = newestRecord(dir, factory);
    if (!n) {
      if (core::Is(n.error(), errEmptyJournal)) {
        logger().Debug().Printf("the journal in {} has no entries", dir);
      } else {
        logger().Debug().Printf("could not read the newest record of the journal in {}: {}", dir,
                                n.error().Message());
        continue;
      }
    } else {
      newest = *n;
      count++;
    }
    // The strict comparison keeps the earlier name on a tie: with "1" and "2" both at 500, "2"
    // takes over just when its directory equals current as text.
    if (!choice || newest > choice->newestUsec || (newest == choice->newestUsec && dir == current))
      choice = Picked{dir, newest, 0};
  }
  if (!choice) return core::Fail(errNotLocated);
  choice->count = count;
  return *choice;
}

core::Result<std::string> PickWorkingPath(const std::string& path, const std::map<std::string, std::string>& candidates,
                                          const ReaderFactory& factory) {
  auto p = pickPath(path, candidates, "", factory);
  if (!p) return core::Fail(p.error());
  if (p->count > 1) {
    static const core::timefmt::Layout kLayout("2006-01-02 15:04:05.999999999 -0700 MST");
    auto t = core::timefmt::Time(std::chrono::microseconds(p->newestUsec));
    logger().Info().Printf("journald logs exist in multiple paths, using {} (newest record at {})", p->dir,
                           kLayout.Format(t, core::timefmt::UTCZone()));
  }
  return p->dir;
}

// The values are held by the returned function, so it can outlive the caller's arguments. The
// configured path is tested again on each call and wins as soon as it exists.
RepickFunc Repicker(std::string path, std::map<std::string, std::string> candidates, ReaderFactory factory) {
  return [path = std::move(path), candidates = std::move(candidates),
          factory = std::move(factory)](const std::string& current) -> core::Result<std::string> {
    auto p = pickPath(path, candidates, current, factory);
    if (!p) return core::Fail(p.error());
    return p->dir;
  };
}

}  // namespace quorvand::pipeline::input::journald
