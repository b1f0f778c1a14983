// diskcache::Root: cache entries kept as gzip files below one directory,
// the cache root. Nothing outside the root is read, written or removed
// (every name is resolved beneath the root's handle); a directory is used
// only when it carries the sentinel file or is empty enough to be claimed;
// an entry is replaced by renaming a finished temporary file over it, so a
// reader sees the old or the new entry, never half of one.
//
//   auto root = diskcache::Root::Open(dir);
//   if (!root) return;                                    // ErrNoSentinel: not a cache root
//   (*root)->WriteEntry("discovery/ab12/v1.json.gz", body);
//   auto got = (*root)->ReadEntry("discovery/ab12/v1.json.gz", 5min);
//   if (got.status == diskcache::ReadStatus::ReadFresh) use(got.body);
//   (*root)->Close();
//
// A Root is used by one task at a time; separate Roots (also in other
// processes) may share one directory.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace quorvand::core::diskcache {

// "cache root sentinel missing or not a regular file".
extern const Error ErrNoSentinel;

inline constexpr std::string_view kSentinelName = ".brindlecove_cache_root";
inline constexpr std::string_view kHeaderLine = "brindlecove/cache v1\n";

enum class ReadStatus { ReadFresh = 0, ReadMissing = 1, ReadStale = 2, ReadCorrupt = 3 };

struct ReadResult {
  std::string body;    // only with ReadFresh
  WallTime modTime{};  // with ReadFresh and ReadStale
  ReadStatus status = ReadStatus::ReadMissing;
};

class Root {
 public:
  // Creates dir (0700) when missing, opens it and makes sure it is a cache
  // root (claiming an empty one). Errors: "cache: mkdir %s: %w",
  // "cache: openroot %s: %w", ErrNoSentinel and the sentinel errors.
  static Result<std::unique_ptr<Root>> Open(const std::string& dir, Clock& clock = RealClock());
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Closes the handle; a second call does nothing.
  Result<void> Close();
  // Writes body as the entry at rel (directories made as needed).
  Result<void> WriteEntry(const std::string& rel, std::string_view body);
  // The entry at rel if not older than maxAge; an unreadable entry is
  // deleted (with a warning) and reported ReadCorrupt. Never fails.
  ReadResult ReadEntry(const std::string& rel, Duration maxAge);
  // Creates every missing directory of rel (0700).
  Result<void> MkdirAll(const std::string& rel);
  // Removes the entry at rel; a missing one is no error; the sentinel is refused.
  Result<void> Remove(const std::string& rel);

 private:
  Root(int fd, std::string dir, Clock& clock) : fd_(fd), dir_(std::move(dir)), clock_(clock) {}
  Result<void> requireSentinel() const;
  Result<void> ensureSentinel();
  void deleteCorrupt(const std::string& rel, const std::string& reason);

  int fd_;
  std::string dir_;
  Clock& clock_;
};

}  // namespace quorvand::core::diskcache
