#include "pipeline/input/file/db/holds.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/allocator.h"
#include "core/channel.h"
#include "core/semaphore.h"
#include "core/thread_start.h"

namespace quorvand::pipeline::input::file::db {

namespace {

// The names under which a file was kept and the test of them. Replaced
// whole by every keep(), so a probe can tell whether the record it probed
// is still the current one. A unit's close keeps its files and the record
// outlives the close's other allocations by as long as the files stay: it
// is made, with its place in the table, from the allocator's kept memory.
using KeptNames = std::vector<core::KeptString, core::KeptAllocator<core::KeptString>>;
struct Kept {
  KeptNames names;
  GoneFunc gone;
};

struct Answer {
  FileID id;
  bool allGone = false;
};

}  // namespace

struct Holds::State {
  explicit State(int slots) : slots(slots) {}

  mutable std::mutex mu;  // guards held, keeps and probing
  std::unordered_map<FileID, int> held;
  std::unordered_map<FileID, std::shared_ptr<const Kept>, std::hash<FileID>, std::equal_to<>,
                     core::KeptAllocator<std::pair<const FileID, std::shared_ptr<const Kept>>>>
      keeps;
  std::unordered_set<FileID> probing;
  core::Semaphore slots;
};

Holds::Holds(int slots) : state_(std::make_shared<State>(slots)) {}

void Holds::hold(const FileID& id) {
  std::lock_guard lock(state_->mu);
  ++state_->held[id];
}

void Holds::release(const FileID& id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(id);
  if (it == state_->held.end()) return;
  if (it->second > 1)
    --it->second;
  else
    state_->held.erase(it);
}

void Holds::keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone) {
  auto rec = std::allocate_shared<Kept>(core::KeptAllocator<Kept>());
  rec->gone = std::move(gone);
  std::lock_guard lock(state_->mu);
  if (auto it = state_->keeps.find(id); it != state_->keeps.end()) rec->names = it->second->names;
  for (const std::string& n : names)
    if (std::none_of(rec->names.begin(), rec->names.end(), [&](const auto& k) { return std::string_view(k) == n; }))
      rec->names.emplace_back(n);
  state_->keeps.insert_or_assign(id, std::move(rec));
}

std::vector<FileID> Holds::alive(const core::Context& ctx) {
  std::vector<FileID> list;
  std::unordered_set<FileID> seen;
  std::vector<std::pair<FileID, std::shared_ptr<const Kept>>> plan;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, n] : state_->held) {
      list.push_back(id);
      seen.insert(id);
    }
    for (const auto& [id, rec] : state_->keeps) {
      if (state_->probing.contains(id)) {
        // Still being probed from an earlier call: alive until it answers.
        if (seen.insert(id).second) list.push_back(id);
      } else {
        state_->probing.insert(id);
        plan.emplace_back(id, rec);
      }
    }
  }
  if (plan.empty()) return list;

  auto answers = std::make_shared<core::Channel<Answer>>(plan.size());
  core::Context budget = core::WithTimeout(ctx, kProbeBudget);
  size_t launched = 0;
  for (; launched < plan.size(); ++launched) {
    if (!state_->slots.Acquire(budget)) break;
    auto& [id, rec] = plan[launched];
    if (!core::StartDetached("a held file's probe", [state = state_, answers, id = id, rec = rec] {
          Holds::probe(state, answers, id, rec);
        })) {
      // No thread to be had: the file counts alive, as if unanswered.
      state_->slots.Release();
      break;
    }
  }
  if (launched < plan.size()) {
    std::lock_guard lock(state_->mu);
    for (size_t i = launched; i < plan.size(); ++i) state_->probing.erase(plan[i].first);
  }

  std::unordered_set<FileID> gone;
  for (size_t got = 0; got < launched; ++got) {
    std::optional<Answer> a = answers->Receive(budget);
    if (!a) break;
    if (a->allGone) gone.insert(a->id);
  }
  for (const auto& [id, rec] : plan)
    if (!gone.contains(id) && seen.insert(id).second) list.push_back(id);
  return list;
}

// One liveness probe: asks the names in order until one still holds the
// file. Runs detached, since a test that never returns must not hold up the
// store; it owns what it touches.
void Holds::probe(std::shared_ptr<State> state, std::shared_ptr<void> answers_any, FileID id,
                  std::shared_ptr<const void> rec_any) {
  auto answers = std::static_pointer_cast<core::Channel<Answer>>(answers_any);
  auto rec = std::static_pointer_cast<const Kept>(rec_any);
  bool allGone = true;
  for (const core::KeptString& name : rec->names) {
    bool nameGone = false;
    if (rec->gone) {
      try {
        nameGone = rec->gone(std::string(name), id);
      } catch (...) {
        // A test that cannot answer keeps the file: losing its rows would
        // lose its position.
        nameGone = false;
      }
    }
    if (!nameGone) {
      allGone = false;
      break;
    }
  }
  {
    std::lock_guard lock(state->mu);
    state->probing.erase(id);
    if (allGone) {
      auto it = state->keeps.find(id);
      if (it != state->keeps.end() && it->second == rec) state->keeps.erase(it);
    }
  }
  (void)answers->TrySend(Answer{id, allGone});
  state->slots.Release();
}


int Holds::heldCount(const FileID& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(id);
  return it == state_->held.end() ? 0 : it->second;
}

bool Holds::kept(const FileID& id) const {
  std::lock_guard lock(state_->mu);
  return state_->keeps.contains(id);
}

std::vector<std::string> Holds::keptNames(const FileID& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->keeps.find(id);
  if (it == state_->keeps.end()) return {};
  return {it->second->names.begin(), it->second->names.end()};
}

}  // namespace quorvand::pipeline::input::file::db
