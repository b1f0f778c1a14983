#include "pipeline/stop.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "core/thread_start.h"

namespace quorvand::pipeline {

namespace {

// Nanoseconds since the epoch of the wall clock; 0 when no stop is under way.
std::atomic<int64_t> stopBy{0};
std::atomic<bool> letGo{false};

// The saves to run at a cut stop, by id. The lock is held while they run, so
// that a withdrawal waits for a save under way (its owner may go next).
struct cutSaves {
  std::mutex mu;  // guards next, saves
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> saves;
  // Apart from the saves: a save that hangs (a store on a disk that stopped
  // answering) holds mu, and the end of the stop never waits for it.
  std::mutex atEndMu;  // guards atEnd
  std::vector<std::function<void()>> atEnd;
};

cutSaves& saves() {
  static cutSaves* s = new cutSaves();  // used by pipelines until exit
  return *s;
}

}  // namespace

core::Duration StopBound(core::Duration configured) {
  return configured > core::Duration::zero() ? configured : kStopBound;
}

void BeginStop(core::WallTime by) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(by.time_since_epoch()).count();
  letGo.store(false);
  stopBy.store(ns == 0 ? 1 : ns);
}

void NoteLetGoAtStop() { letGo.store(true); }

bool LetGoAtStop() { return letGo.load(); }

void EndStop() {
  stopBy.store(0);
  std::vector<std::function<void()>> atEnd;
  {
    cutSaves& s = saves();
    std::lock_guard lock(s.atEndMu);
    atEnd = s.atEnd;
  }
  for (auto& fn : atEnd) fn();
}

void AtStopEnd(std::function<void()> sumUp) {
  cutSaves& s = saves();
  std::lock_guard lock(s.atEndMu);
  s.atEnd.push_back(std::move(sumUp));
}

std::optional<core::WallTime> StopDeadline() {
  const int64_t ns = stopBy.load();
  if (ns == 0) return std::nullopt;
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(ns)));
}

uint64_t OnStopCut(std::function<void()> save) {
  cutSaves& s = saves();
  std::lock_guard lock(s.mu);
  const uint64_t id = s.next++;
  s.saves.emplace(id, std::move(save));
  return id;
}

void ForgetStopCut(uint64_t id) {
  if (id == 0) return;
  cutSaves& s = saves();
  std::lock_guard lock(s.mu);
  s.saves.erase(id);
}

size_t SaveAtStopCut(const core::Context& ctx) {
  auto ran = std::make_shared<std::atomic<size_t>>(0);
  core::Signal done;
  // Let go of when the grace ends: a withdrawal still waits for a save
  // under way (its owner may go next), so nothing it saves for goes first.
  core::RunDetachedOrHere("the saves at the stop's cut", [ran, done]() mutable {
    cutSaves& s = saves();
    std::lock_guard lock(s.mu);
    std::map<uint64_t, std::function<void()>> run;
    run.swap(s.saves);
    for (auto& [id, save] : run) {
      save();
      ran->fetch_add(1);
    }
    done.Close();
  });
  core::WaitAny({done}, ctx);
  return ran->load();
}

}  // namespace quorvand::pipeline
