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
// Next never waits for data: its pipeline reads on the shared read pool
// (pipeline::PolledInput).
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
#include <span>
#include <sys/stat.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "pipeline/context.h"
#include "pipeline/contracts.h"
#include "pipeline/input/file/db/content_lookup.h"
#include "pipeline/input/file/db/row_states.h"
#include "pipeline/input/file/rotated/compressed_copy.h"
#include "pipeline/input/file/rotated/config.h"
#include "pipeline/input/file/rotated/copy_tables.h"
#include "pipeline/input/file/rotated/folder.h"
#include "pipeline/input/file/rotated/generation.h"
#include "pipeline/running_pipeline_pool.h"

namespace quorvand::pipeline::input::file::rotated {

inline constexpr core::Duration kRescanEvery = std::chrono::seconds(2);

class Input;

// Builds an input: applyDefaults, Validate (its error is returned and no file
// is opened), the optional roles of the store (content look-ups only when
// it keeps directories — a CompressedPattern is dropped otherwise, said once
// per process at INFO — and row states), then takes the inherited logs on
// descriptors of its own: "rotated: <path>, handed over, could not be
// reopened: <error>" (or "rotated: <path>, handed over: <error>") when one
// cannot be taken, with nothing left open. The logs cfg.Inherited views
// are never closed here and not looked at after New returns: the caller
// owns them and closes them after New.
core::Result<std::shared_ptr<Input>> New(Config cfg);

class Input final : public pipeline::Input,
                    public pipeline::AckWaiter,
                    public pipeline::AckPersister,
                    public pipeline::LastReader,
                    public pipeline::RunLeaver,
                    public pipeline::PolledInput {
 public:
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() override;

  // ---- the pipeline's side ------------------------------------------------------

  // Takes the output name; Polling and MaxPolling = 8 x Polling, the
  // input's annotations. Never fails.
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context& ctx) override;
  // "rotated-<live path>-<output name>".
  std::string Name() const override;
  // The next line of the oldest generation not read to its end, then of the
  // live file: a line, ErrNoData (nothing now), ErrWaiting (a drain waits),
  // ErrExhausted (a drain read everything and closed), or an error; while
  // draining, failures wrap pipeline::ErrReadFailed.
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx) override;
  // Opens the live log now, before the first read: a runtime that removes
  // the folder before the pipeline's first turn (a pod deleted right after
  // it started, while many pipelines wait for the read pool) leaves it
  // held open, and the first read reads it on to its end, as a log that
  // left the folder while held. Nothing when the input holds a log already
  // or the log cannot be opened (the first read looks again).
  void OpenNow();
  // Every reader (and every owed one) has everything it read acknowledged.
  bool IsFullyAcked() override;
  // Writes the acknowledged position of every reader and owed reader.
  void PersistAckState() override;
  // This input reads the last run of its container: later runs' logs become
  // its own once its own live file ended. Ignored without EarlierLiveFiles.
  void ReadAsLast() override;
  // Tells the input that `run` (the live file of a later run of its
  // container, in the same directory) follows its own: the logs of that
  // run and of later ones that the input holds open are no longer its to
  // read, and its close reopens them and calls `give` once with all of
  // them. The earliest run told wins; every accepted call replaces `give`.
  // Ignored without EarlierLiveFiles, after the close, or for a run in
  // another directory. `give` runs under the input's lock: it must not
  // call back into this input.
  void LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) override;
  // Closes every file, releases the held rows and stops the rescan task
  // (waited for). Next then answers ErrNoData. Always succeeds.
  core::Result<void> Close();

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

  // ---- hand-over between runs (handover.cpp) --------------------------------------
  // Takes over the logs an earlier run's input handed over, each on a
  // descriptor of its own; all or nothing.
  core::Result<void> inherit(std::span<const pipeline::OpenLog> logs);
  void closeInherited();
  // Whether path is a log of the run the input was told to leave to, or of
  // a later one.
  bool left(const std::string& path) const;
  void handOver();
  // The shed test of a handed log: values only, never the input.
  std::function<bool(int fd)> floor(const std::string& path, std::function<void()> settle) const;

  // ---- rows an earlier process left open (stale.cpp) -------------------------------
  struct staleRow {
    db::Row row;
    bool looked = false;
  };
  struct copied {
    std::unordered_set<uint64_t> sums;
    bool any = false;
    std::unordered_set<uint64_t> counted;
  };
  struct content {
    uint64_t sum = 0;
    int64_t size = 0;
  };
  void askStale(const std::optional<db::FileID>& key);
  void settleStale(const std::unordered_set<db::FileID>& plain, const std::unordered_set<db::FileID>& compressed);
  void decideUnder(const db::FileID& id, uint64_t sum, int64_t size, bool forced, bool countAnyway);
  core::Result<bool> settleVanished(copied& cp, bool countAnyway, const db::Row& row, bool unlessHeld);
  core::Result<copied> copiedContent();
  std::optional<content> contentOf(const file::File& f);
  // Whether the row is the content of a file of that sum and size grown on.
  static bool continues(const db::Row& row, uint64_t sum, int64_t size);
  void settleHeld(const fileWrapper& w);
  std::function<void()> settleOnShed(const fileWrapper& w);
  void settleCounted(const db::FileID& id);

  friend class InputTestPeer;
  using wrapper = std::shared_ptr<fileWrapper>;

  // ---- discovery (discovery.cpp) -----------------------------------------------------
  bool sync(const pipeline::Context& ctx);
  core::Result<wrapper> getWrapper(const std::string& path, const db::FileID& listedID, bool changed);
  bool notAsItWas(fileWrapper& w, const listed& l);
  bool grew(const fileWrapper& w, const fileWrapper& nw, int64_t size);
  std::optional<std::string> prefixOf(const file::File& f, int64_t n);
  bool tailWaiting(const fileWrapper& w, int64_t size, core::WallTime mod) const;
  void startRescan();
  core::Result<void> rescan(const pipeline::Context& ctx);
  // One rescan, on the process's shared ticker of the input's clock.
  void rescanTick();
  // Takes the input off the ticker; a rescan under way ends first. Called
  // without mu_.
  void leaveTicker();
  void closeFile(fileWrapper& w, std::string_view what);

  // ---- the log folder (folder.h) and generations lost unread (unread.cpp) --------------
  // Opens the folder when no handle is held; false when it is not there or
  // refused (the error of any other failure is discoveryErr_).
  bool openFolder();
  // The file at path, a name in the folder, opened as the folder allows.
  core::Result<std::shared_ptr<file::File>> openInFolder(const std::string& path);
  // A look at the compressed generation at path, opened as the folder
  // allows; a refused name answers as a missing one.
  core::Result<compressedCopy> lookAtCompressed(const std::string& path);
  // The entries of the folder, opened first when needed.
  core::Result<std::vector<dirEntry>> listFolder();
  // Keeps the plain generations of a listing that the input holds no
  // descriptor of and has not read (they wait for a slot, or could not be
  // opened), and reports those that left since: by the runtime deleting
  // them (a settled listing that no longer shows their identity, and no
  // compressed file in their name), or with the whole folder (folderGone).
  void noteUnread(const std::vector<listed>& list, const std::unordered_set<db::FileID>& present,
                  const std::unordered_set<std::string>& compressedPaths, bool settled, bool folderGone);

  // ---- reading (reading.cpp) -----------------------------------------------------------
  core::Result<void> setupCurrent(const pipeline::Context& ctx);
  core::Result<void> setupWaiting(std::unique_lock<std::mutex>& lock, const pipeline::Context& ctx);
  // startAt: the row to start from in place of the store's (a copy's
  // frontier handed to the saver, perhaps not written yet).
  core::Result<void> newReader(const pipeline::Context& ctx, fileWrapper& w,
                               std::optional<db::FileAckPoint> startAt = std::nullopt);
  // The loss records of this directory not written yet (none while the
  // directory changed under the last discovery, which a drain lists again).
  pending::owed recordsOwed();
  core::Error drainError(const pipeline::Context& ctx, const core::Error& err);
  bool atOwnEnd();
  void finishLive();
  bool listsAgainAtTheEnd(const pipeline::Context& ctx);
  bool waitsUncounted();
  bool fullyAckedLocked();
  bool tailGrew();
  bool snapshotEnd(fileWrapper& w, bool exhausted);
  bool exhausted(const fileWrapper& w);
  bool leftToRead(const fileWrapper& w);
  bool isPlainLive(int index);
  // Closes every file and hands every reader's row to the saver; `wait`:
  // and waits for them (during a stop, until its deadline). The read path
  // does not wait for the disk: the pipeline's close that follows persists
  // (PersistAckState) and waits there.
  void closeAll(bool wait);
  void stopRescan();

  // ---- retention (retention.cpp) ---------------------------------------------------------
  void hold(const std::unordered_map<db::FileID, std::string>& listedIDs);
  void holdID(const db::FileID& id, const std::string& path);
  void releaseAll();
  void touch(const db::FileID& id);
  void holdLater(const std::unordered_map<db::FileID, std::string>& laterListed,
                 const std::unordered_set<db::FileID>& claimed);
  core::Result<std::shared_ptr<file::File>> openLater(const std::string& path);
  bool adoptOrphans();
  wrapper newestHeldOnDisk();
  bool releaseHeldOnDisk();
  wrapper oldestOrphan(bool anyOrphan);
  void closeHeld(fileWrapper& w);
  int openCount();
  bool surrenderSlot(const std::vector<wrapper>& previous, const std::unordered_set<db::FileID>& claimed,
                     const std::unordered_map<db::FileID, std::string>& listedIDs);
  void enforceCap();
  void shedUnderPressure();
  void dropGeneration(size_t index);
  void retire(const fileWrapper& w);
  void forgetSettledOwed();
  // Lets a generation go: its unread bytes, whether another reader takes
  // over the rest, and the record to put in its place.
  struct letGoResult {
    int64_t unread = 0;
    bool handed = false;
    wrapper replacement;
  };
  letGoResult letGo(fileWrapper& w);

  // ---- compressed generations: evidence and rows (compressed.cpp) ------------------
  struct listedCopy {
    std::string path;
    db::FileID id;
    std::optional<core::Error> err;
  };
  bool readingMode() const;
  int64_t checksumSize() const;
  void unsettle();
  void accountCompressed(const std::vector<listedCopy>& own, const std::vector<listedCopy>& later,
                         const std::unordered_map<db::FileID, std::string>& listedIDs,
                         const std::unordered_set<std::string>& plainPaths, const std::vector<wrapper>& dropped);
  std::vector<bool> accountReading(const std::vector<compressedCopy>& copies,
                                   const std::unordered_map<db::FileID, std::string>& listedIDs,
                                   const std::unordered_set<std::string>& plainPaths,
                                   const std::vector<wrapper>& dropped);
  bool accountCopy(const compressedCopy& c, const std::unordered_map<db::FileID, std::string>& listedIDs,
                   const std::vector<wrapper>& dropped);
  bool decideCopy(const compressedCopy& c, const db::FileAckPoint& own, const db::FileAckPoint& original,
                  const std::unordered_map<db::FileID, std::string>& listedIDs);
  core::Result<void> askBaseline(const db::FileID& id, const std::unordered_map<db::FileID, std::string>& listedIDs);
  void countUnverified(const compressedCopy& c);
  wrapper heldGeneration(const compressedCopy& c);
  bool laterHolds(const compressedCopy& c);
  bool matches(const fileWrapper& w, const compressedCopy& c);
  uint64_t contentSum(const fileWrapper& w);
  std::shared_ptr<reader::Reader> owedMatch(const compressedCopy& c);
  bool first(const compressedCopy& c) const;
  // Hands the row of c at pos to the store's saver task (a loss record:
  // pending until written); false only when it was written here and failed.
  bool postRow(const compressedCopy& c, int64_t pos, bool record);
  bool save(const compressedCopy& c, int64_t pos);
  bool pin(const compressedCopy& c, int64_t pos);
  bool record(const copyKey& key, const compressedCopy& c, int64_t pos);
  void retryRecord(const copyKey& key, const std::string& path);
  void markAccountedFrom(const compressedCopy& c, int64_t pos);
  void recordIfThere(const compressedCopy& c);
  void guardRow(const db::FileID& id, uint64_t sum, const std::string& path);
  bool pinOriginal(const compressedCopy& c, const db::FileAckPoint& old);
  void keepEvidence(const fileWrapper& w);
  void breakCompleteness(const std::string& reason);

  // ---- compressed generations: copy records (copies.cpp) ---------------------------
  void readCopy(const compressedCopy& c, int64_t from, const std::string& evidence,
                std::shared_ptr<reader::Reader> after);
  bool leaveReading(const std::shared_ptr<reader::Reader>& r, const compressedCopy& c);
  void leaveCopyOf(fileWrapper& w, const compressedCopy& c);
  void leaveReader(const std::shared_ptr<reader::Reader>& r, const compressedCopy& c, bool done);
  void countLeft(const std::string& path, int64_t n);
  core::Result<void> startCopy(const pipeline::Context& ctx, fileWrapper& w);
  void finishCopy(fileWrapper& w);
  core::Error dropCopy(fileWrapper& w, const std::string& why);
  void carryCopies(const std::vector<wrapper>& previous, std::vector<wrapper>& order);
  void settleCopy(fileWrapper& w);
  letGoResult letGoToCopy(fileWrapper& w, const compressedCopy& c, int64_t read);
  std::optional<compressedCopy> copyOnDisk(const fileWrapper& w);
  void settleOwedCopies();
  void closeCopy(fileWrapper& w);
  core::log::Logger& log() const;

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
  // The live path's directory and the parent hash of the identities of the
  // files in it, worked out once: every quiet pass would otherwise clean
  // and hash the same path again.
  std::string liveDir_;
  uint64_t liveParentHash_ = 0;
  // The live file's name in liveDir_, and the folder every name is looked
  // up in.
  std::string liveName_;
  std::unique_ptr<logFolder> folder_;
  // Plain generations listed and neither opened nor read yet, by identity.
  std::unordered_map<db::FileID, listed> unread_;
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

  // ---- the rescans -----------------------------------------------------------------
  // Every input of a clock rescans on one shared task (rescan_ticker.h).
  core::Duration rescanEvery_ = kRescanEvery;
  // Closed when the input stops: ends the waits of its reading.
  core::Signal rescanStop_;
  std::optional<pipeline::Context> rescanCtx_;
  core::Clock* rescanClock_ = nullptr;
  // The ticker's token; 0 when the input is not on it.
  uint64_t rescanToken_ = 0;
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
  // Reasons of lowered completeness already told.
  std::unordered_set<std::string> incompleteSaid_;
  // A compressed generation is left undecided by the pass under way.
  bool passUnsettled_ = false;
  // The baseline question failed in the pass under way.
  std::optional<core::Error> baselineErr_;
  // Plain generations' readers let go of while events were in flight, and
  // the copy that holds their rest.
  struct owedCopy {
    compressedCopy copy;
    int64_t from = 0;
    int64_t frontier = 0;
  };
  std::map<std::shared_ptr<reader::Reader>, owedCopy> owedCopies_;

  // ---- rows an earlier process left open ------------------------------------------
  db::RowStates* states_ = nullptr;
  bool staleAsked_ = false;
  std::unordered_map<db::FileID, staleRow> stale_;
  bool staleRetry_ = false;

  // The context the first Initialize gave, for the rescan task's readers.
  std::optional<pipeline::Context> initCtx_;
};

namespace detail {
// Lets the next New say again that compressed losses are not counted
// (tests of the once-per-process message).
void ResetUncountedNoticeForTest();
}  // namespace detail

}  // namespace quorvand::pipeline::input::file::rotated
