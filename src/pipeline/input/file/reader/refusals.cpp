/*
 * Carries changes to the process-wide set of refused files into the `refused` table and reads that
 * table back at start. Keep restores the rows, registers a callback and posts a first save; from
 * then on a change calls post, which queues one save on the saver task. A save takes the pending
 * changes, writes them in bounded transactions and, once the refusals have grown enough, sweeps
 * out files that are gone and writes those removals too. The callback, the queued save and the
 * Keeper share one state object, whose `stopped` flag ends the work.
 */
#include "pipeline/input/file/reader/refusals.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined/refused_files.h"
#include "core/log/logger.h"
#include "pipeline/input/file/reader/saver.h"

namespace quorvand::pipeline::input::file::reader::refusals {

namespace { inline namespace QUORVAND_UNITY_ID {

namespace cdb = core::database;
namespace confined = core::confined;

core::log::Logger& logger() {
  static core::log::Logger& log = core::log::ForName("quorvand/pipeline/input/file");
  return log;
}

// load scans the columns by position, so their order here must match its Scan call.
constexpr std::string_view kSelect =
    "SELECT dev, inode, bornsec, bornnsec, handletype, handle, folder FROM refused;";
constexpr std::string_view kReplace =
    "REPLACE INTO refused (dev, inode, bornsec, bornnsec, handletype, handle, folder) VALUES (?, ?, ?, ?, ?, ?, ?);";
constexpr std::string_view kDelete = "DELETE FROM refused WHERE dev = ? AND inode = ?;";

// Changes written in one transaction at most: a long one would make the
// acknowledgements' saves wait for the one connection.
constexpr size_t kPerTransaction = 256;

// Device and inode numbers are unsigned; the table keeps their bits as
// signed 64-bit numbers.
int64_t asStored(uint64_t v) { return static_cast<int64_t>(v); }
// Undoes asStored bit for bit: 2^64-1 is stored as -1 and comes back as 2^64-1.
uint64_t asNumber(int64_t v) { return static_cast<uint64_t>(v); }

core::Result<std::vector<confined::RefusedFile>> load(const core::Context& ctx, cdb::Handle& db) {
  auto rows = db.Query(ctx, kSelect);
  if (!rows) return std::unexpected(rows.error());
  std::vector<confined::RefusedFile> out;
  while (rows->Next()) {
    int64_t dev = 0, inode = 0;
    std::optional<int64_t> bornSec, bornNsec, handleType;
    cdb::Bytes handle;
    std::optional<std::string> folder;
    if (auto r = rows->Scan(&dev, &inode, &bornSec, &bornNsec, &handleType, &handle, &folder); !r)
      return std::unexpected(r.error());
    confined::RefusedFile f;
    f.Dev = asNumber(dev);
    f.Inode = asNumber(inode);
    // A birth time counts only when both halves are there and the nanoseconds are in range;
    // otherwise the file is restored without one. Unchecked, a stored -1 would turn into
    // 4294967295 in the cast.
    if (bornSec && bornNsec && *bornNsec >= 0 && *bornNsec < 1000000000)
      f.Born = std::pair<int64_t, uint32_t>{*bornSec, static_cast<uint32_t>(*bornNsec)};
    if (handleType && !handle.empty()) {
      f.HandleType = static_cast<int>(*handleType);
      f.Handle.assign(handle.begin(), handle.end());
    }
    f.Folder = folder.value_or("");
    out.push_back(std::move(f));
  }
  // Next also ends the loop on an error, so without this check a partial read would pass for the
  // whole table.
  if (auto e = rows->Err()) return std::unexpected(*e);
  return out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Held by shared_ptr because a queued save can outlive the Keeper and still needs the database
// handle.
struct Keeper::state : std::enable_shared_from_this<Keeper::state> {
  explicit state(cdb::Handle h) : db(std::move(h)) {}

  cdb::Handle db;
  // True from the moment a save is queued until it starts, so a burst of refusals queues one save.
  std::atomic<bool> posted{false};
  std::atomic<bool> stopped{false};
  // Only the saver task touches these.
  size_t sweepAt = 0;
  // Set by a failed write and cleared by a complete one, so a run of failures logs one warning.
  bool failing = false;

  // Hands a save to the saver task unless one is queued. When no task can
  // be started, the changes wait for the next refusal.
  void post() {
    if (stopped.load() || posted.exchange(true)) return;
    std::function<void()> save = [self = shared_from_this()] { self->save(); };
    if (!saver::Post(this, save)) posted.store(false);
  }

  void save() {
    // Cleared before the changes are taken: a refusal arriving after the take then queues another
    // save. Cleared afterwards, it could find the flag still set and be left unsaved until a later
    // change.
    posted.store(false);
    if (stopped.load()) return;
    write(confined::TakeRefusalChanges());
    // sweepAt starts at 0, so the first save gets past this test and sweeps.
    if (confined::RefusedFileCount() < sweepAt) return;
    sweep();
    write(confined::TakeRefusalChanges());
    // With 300 refusals left the next sweep waits for 1024, with 3000 left for 6000.
    sweepAt = std::max(kLeastSweep, 2 * confined::RefusedFileCount());
  }

  // Drops the refused files the file system says are gone.
  void sweep() {
    std::vector<confined::RefusedFile> gone;
    for (auto& f : confined::RefusedFiles()) {
      // Leaving here forgets nothing, not even the files already found gone.
      if (stopped.load()) return;
      if (confined::PresenceOf(f) == confined::Presence::kGone) gone.push_back(std::move(f));
    }
    confined::ForgetRefusedFiles(gone);
  }

  void write(const confined::RefusalChanges& changes) {
    if (changes.Empty()) return;
    const core::Context ctx = core::Background();
    const size_t total = changes.Kept.size() + changes.Dropped.size();
    // 600 changes go as [0, 256), [256, 512) and [512, 600). If the second fails, the first stays
    // committed and changes 256 to 599 are given back.
    for (size_t from = 0; from < total; from += kPerTransaction) {
      if (auto r = writeSome(ctx, changes, from, std::min(total, from + kPerTransaction)); !r) {
        // What was not written is written with the next change.
        confined::RefusalChanges left;
        for (size_t i = from; i < total; ++i) {
          if (i < changes.Kept.size())
            left.Kept.push_back(changes.Kept[i]);
          else
            left.Dropped.push_back(changes.Dropped[i - changes.Kept.size()]);
        }
        confined::GiveBackRefusalChanges(left);
        if (!failing && !stopped.load())
          logger().Warn().Printf(
              "cannot save the files refused for their other names in the state database (tried again with the "
              "next refusal; until then they stay refused while the daemon runs): {}",
              r.error().Message());
        failing = true;
        return;
      }
    }
    failing = false;
  }

  // Changes [from, to) of Kept followed by Dropped, in one transaction.
  core::Result<void> writeSome(const core::Context& ctx, const confined::RefusalChanges& changes, size_t from,
                               size_t to) {
    auto tx = db.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // The lambda gathers every failure, that of the commit included, into one result, so a single
    // rollback below serves them all.
    auto done = [&]() -> core::Result<void> {
      auto replace = tx->Prepare(ctx, kReplace);
      if (!replace) return std::unexpected(replace.error());
      auto drop = tx->Prepare(ctx, kDelete);
      if (!drop) return std::unexpected(drop.error());
      for (size_t i = from; i < to; ++i) {
        if (i < changes.Kept.size()) {
          const auto& f = changes.Kept[i];
          const cdb::Bytes handle(f.Handle.begin(), f.Handle.end());
          std::optional<int64_t> bornSec, bornNsec, handleType;
          if (f.Born) {
            bornSec = f.Born->first;
            bornNsec = f.Born->second;
          }
          // An empty handle is saved with a null type, which load reads back as no handle.
          if (!f.Handle.empty()) handleType = f.HandleType;
          if (auto r = replace->Exec(ctx, asStored(f.Dev), asStored(f.Inode), bornSec, bornNsec, handleType, handle,
                                     f.Folder);
              !r)
            return std::unexpected(r.error());
        } else {
          // Indexes past Kept run on into Dropped: with 3 kept, i = 4 is Dropped[1].
          const auto& [dev, inode] = changes.Dropped[i - changes.Kept.size()];
          if (auto r = drop->Exec(ctx, asStored(dev), asStored(inode)); !r) return std::unexpected(r.error());
        }
      }
      (void)replace->Close();
      (void)drop->Close();
      return tx->Commit();
    }();
    if (!done) (void)tx->Rollback();
    return done;
  }
};

Keeper::Keeper(std::shared_ptr<state> s) : s_(std::move(s)) {}

Keeper::~Keeper() {
  // Set before the callback is removed, so a call already under way or a save still queued finds
  // it and does nothing.
  s_->stopped.store(true);
  confined::OnRefusalsChanged(nullptr);
}

core::Result<std::unique_ptr<Keeper>> Keep(cdb::Handle db) {
  auto s = std::make_shared<Keeper::state>(std::move(db));
  auto rows = load(core::Background(), s->db);
  if (!rows) return std::unexpected(core::Error::WrapPrefix("read the refused files: ", rows.error()));
  confined::RestoreRefusedFiles(*rows);
  // The callback is held outside the Keeper; a weak pointer keeps it from prolonging the life of
  // the state and its database handle.
  std::weak_ptr<Keeper::state> weak = s;
  confined::OnRefusalsChanged([weak] {
    if (auto self = weak.lock()) self->post();
  });
  // The sweep at start, and what was refused before the keeper was there.
  s->post();
  return std::make_unique<Keeper>(std::move(s));
}

}  // namespace quorvand::pipeline::input::file::reader::refusals
