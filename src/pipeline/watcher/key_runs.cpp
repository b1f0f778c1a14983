/*
 * Keeps, for each factory and unit key, a queue of runs still to be read. planRuns files a unit
 * into its key's record, ahead copies out what must be read before a unit, and readAhead and built
 * take finished runs off the queue and move `read` on. plan checks new units against `read`, so
 * the run finished last is not queued again.
 */
#include "pipeline/watcher/key_runs.h"

namespace quorvand::pipeline::watcher {

bool ownRun(const Unit& u) { return !u.Before || u.Before->reads() != u.reads(); }

std::optional<size_t> keyRuns::index(const std::string& reads) const {
  for (size_t i = 0; i < unread.size(); ++i) {
    if (unread[i].reads() == reads) return i;
  }
  return std::nullopt;
}

void keyRuns::plan(const Unit& u) {
  source = u.Source;
  latest = u.reads();
  if (u.reads() == read) return;
  // Goes in before u itself, so an empty record planned with r2 whose Before is r1 holds r1, r2.
  if (u.Before && u.Before->reads() != read && !index(u.Before->reads())) unread.push_back(*u.Before);
  if (u.Before && u.Before->reads() == u.reads()) return;
  if (auto i = index(u.reads())) {
    unread[*i] = u;
  } else {
    unread.push_back(u);
  }
}

std::vector<Unit> keyRuns::ahead(const Unit& u) const {
  if (ownRun(u)) {
    if (auto i = index(u.reads())) return std::vector<Unit>(unread.begin(), unread.begin() + static_cast<ptrdiff_t>(*i));
  }
  // A re-description, or a run no longer listed, has no place of its own in the queue; as the
  // latest it comes after everything in it.
  if (latest == u.reads()) return unread;
  return {};
}

void keyRuns::readAhead(const Unit& r) {
  if (auto i = index(r.reads())) unread.erase(unread.begin() + static_cast<ptrdiff_t>(*i));
  read = r.reads();
}

void keyRuns::built(const Unit& u) {
  if (ownRun(u)) {
    if (auto i = index(u.reads())) {
      // Drops u and all before it but keeps later runs: building r2 out of r1, r2, r3 leaves r3.
      unread = std::vector<Unit>(unread.begin() + static_cast<ptrdiff_t>(*i) + 1, unread.end());
      read = u.reads();
      return;
    }
  }
  if (latest == u.reads()) {
    read = u.reads();
    unread.clear();
  }
}

void runsTable::planRuns(const std::string& factory, const Unit& u) {
  if (u.Reads.empty() || u.Ephemeral) return;
  auto& table = runs_[factory];
  auto [it, made] = table.try_emplace(u.Key);
  if (made) it->second.key = u.Key;
  it->second.plan(u);
}

keyRuns* runsTable::runsOf(const std::string& factory, const std::string& key) {
  auto f = runs_.find(factory);
  if (f == runs_.end()) return nullptr;
  auto k = f->second.find(key);
  return k == f->second.end() ? nullptr : &k->second;
}

std::map<std::string, keyRuns>* runsTable::recordsOf(const std::string& factory) {
  auto f = runs_.find(factory);
  return f == runs_.end() ? nullptr : &f->second;
}

void runsTable::dropRuns(const std::string& factory, const std::set<std::string>& planned,
                         const std::set<std::string>& held) {
  auto f = runs_.find(factory);
  if (f == runs_.end()) return;
  // Erasing destroys the records, so pointers to them from runsOf or recordsOf must not be used
  // afterwards.
  std::erase_if(f->second, [&](const auto& kv) { return !planned.contains(kv.first) && !held.contains(kv.first); });
  if (f->second.empty()) runs_.erase(f);
}

std::vector<Unit> aheadOf(const keyRuns* r, const Unit& u) { return r == nullptr ? std::vector<Unit>{} : r->ahead(u); }

void builtOf(keyRuns* r, const Unit& u) {
  if (r != nullptr) r->built(u);
}

}  // namespace quorvand::pipeline::watcher
