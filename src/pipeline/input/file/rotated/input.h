// Input: the pipeline input that reads one container's log as a whole —
// the live file the runtime writes now, the rotated generations it moved
// aside, and (for kubelet logs) the gzip-compressed ones — every
// generation to its end, oldest first, each with its own position in the
// acknowledgement store.
//
//   rotated::Config cfg{.Path = dir + "/0.log", .Pattern = rotated::KubeletLogPattern(dir),
//                       .AscendingOrder = true, .EarlierLiveFiles = true, .AckDB = ackdb};
//   auto in = rotated::New(std::move(cfg));
//   if (!in) return in.error();                   // a validation error; nothing was opened
//
// New lists no directory and starts no task. The record below is shared by
// the discovery pass, the reading and retention logic and the compressed
// generation machinery; every field is guarded by mu_ unless it says
// otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/signal.h"
#include "pipeline/input/file/db/content_lookup.h"
#include "pipeline/input/file/db/row_states.h"
#include "pipeline/input/file/rotated/compressed_copy.h"
#include "pipeline/input/file/rotated/config.h"
#include "pipeline/input/file/rotated/generation.h"

namespace quorvand::pipeline::input::file::rotated {

inline constexpr core::Duration kRescanEvery = std::chrono::seconds(2);

class Input;

// Builds an input: applyDefaults, Validate (its error is returned and no file
// is opened), the optional roles of the store (content look-ups only when
// it keeps directories — a CompressedPattern is dropped otherwise, said once
// per process at INFO — and row states), then takes the inherited logs.
core::Result<std::shared_ptr<Input>> New(Config cfg);

class Input {
 public:
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // The configuration after defaults (immutable after New).
  const Config& config() const { return cfg_; }
  // The store's content look-ups; null when the store has none, or when a
  // CompressedPattern was dropped because the store keeps no directories.
  db::ContentLookup* lookup() const { return lookup_; }
  // The store's row states, null when not offered in full.
  db::RowStates* states() const { return states_; }

 private:
  friend core::Result<std::shared_ptr<Input>> New(Config cfg);
  explicit Input(Config cfg);

  // Takes over the logs an earlier run's input handed over.
  core::Result<void> inherit(std::vector<pipeline::OpenLog>& logs);

  Config cfg_;
  std::mutex mu_;
  bool closed_ = false;

  // ---- generations and their order ------------------------------------------
  std::unordered_map<db::FileID, std::shared_ptr<fileWrapper>> filesMap_;
  // Index 0 is the live file when it exists, then generations newest first;
  // reading goes from the last index down to 0.
  std::vector<std::shared_ptr<fileWrapper>> filesOrdered_;
  std::shared_ptr<reader::Reader> currentInput_;
  int currentIndex_ = -1;
  std::string initializedOutputName_;

  // ---- discovery -----------------------------------------------------------
  std::optional<core::Error> discoveryErr_;
  bool pendingRelist_ = false;
  std::function<void(const std::string& path)> onOpen_;
  std::shared_ptr<fileWrapper> tailWatch_;
  int64_t tailLiveThen_ = -1;
  std::function<core::Result<struct stat>(const std::string&)> tailStat_;
  std::function<core::Result<std::shared_ptr<file::File>>(const std::string&)> openForPrefix_;
  std::function<core::Result<std::string>(const file::File&, int64_t n)> readPrefix_;
  bool pendingTail_ = false;
  core::WallTime dirSeen_{};
  bool incomplete_ = false;
  bool dirChanged_ = false;
  bool dirTooRecent_ = false;
  core::Clock* now_ = nullptr;
  std::function<bool(const fileWrapper&)> isExhausted_;
  std::function<void()> afterListing_;
  std::function<void()> beforeReaders_;

  // ---- runs, drains and hand-over ------------------------------------------------
  bool last_ = false;
  bool ownEnded_ = false;
  bool laterListed_ = false;
  bool draining_ = false;
  bool lastPass_ = false;
  std::string leftFrom_;
  std::function<void(std::vector<pipeline::OpenLog>)> leftTo_;
  core::WallTime tooRecentSince_{};
  int drainRelists_ = 0;
  bool persistedAtClose_ = false;

  // ---- retention ---------------------------------------------------------------
  std::unordered_map<db::FileID, std::shared_ptr<fileWrapper>> later_;
  bool laterRetry_ = false;
  bool laterSeen_ = false;
  std::function<core::Result<std::shared_ptr<file::File>>(const std::string&)> openHeld_;
  std::vector<std::shared_ptr<reader::Reader>> owed_;
  std::unordered_map<db::FileID, std::string> held_;

  // ---- the rescan task ---------------------------------------------------------
  core::Duration rescanEvery_ = kRescanEvery;
  core::Signal rescanStop_;
  std::jthread rescan_;
  std::once_flag rescanOnce_;
  std::once_flag stopOnce_;
  std::atomic<bool> rescanRunning_{false};

  // ---- compressed generations ------------------------------------------------------
  db::ContentLookup* lookup_ = nullptr;
  std::unordered_map<db::FileID, std::string> compressedSeen_;
  std::unordered_map<db::FileID, std::string> compressedFirst_;
  bool compressedListed_ = false;
  bool compressedUnsettled_ = false;
  // Present only while the input knows compressed generations.
  std::optional<std::unordered_set<db::FileID>> ownIDs_;
  core::WallTime baselineAt_{};
  bool baselineKnown_ = false;
  bool baselineDone_ = false;
  std::function<void()> beforeCount_;
  std::vector<std::shared_ptr<fileWrapper>> newCopies_;
  bool unverifiedSaid_ = false;
  bool incompleteSaid_ = false;

  // ---- rows an earlier process left open ------------------------------------------
  db::RowStates* states_ = nullptr;
};

namespace detail {
// Lets the next New say again that compressed losses are not counted
// (tests of the once-per-process message).
void ResetUncountedNoticeForTest();
}  // namespace detail

}  // namespace quorvand::pipeline::input::file::rotated
