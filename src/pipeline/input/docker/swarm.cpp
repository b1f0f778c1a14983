/*
 * Decides before each poll whether this host reads cluster-wide Docker objects, and picks out of a
 * task list what is worth sending. The gate goes from allows() through decide() to the engine's
 * answers, which the decoders turn into plain structs for readsForTheLeader(). The filter's cycle
 * is keep(), then read() with the number kept, then acked() once the output has delivered. A poll
 * that sends something is queued until its acknowledgement, so the position in the store does not
 * pass events still under way. reset() takes the place of that cycle while another host reads.
 */
#include "pipeline/input/docker/swarm.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/database/errors.h"
#include "core/jsonx/lookup.h"
#include "core/jsonx/parse.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "settings/store.h"

namespace quorvand::pipeline::input::docker {

namespace {

// The reference is bound on the first call and reused, so ForName runs once.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// How many intervals the first read after a start reaches back, and how
// far before the acknowledged position a restart looks.
constexpr int kFirstReach = 3;
constexpr int kSeenReach = 2;

// The sizes are compared first because this form of std::equal takes b's length on trust. The
// casts matter because std::tolower is undefined for negative char values.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decoding by member name in any case, as the engine's answers are read:
// a member of the wrong kind fails, null leaves the target as it is.
core::Result<void> readString(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const auto* m = core::jsonx::FindMember(obj, name);
  if (m == nullptr || m->is_null()) return core::Ok();
  if (!m->is_string()) return core::Fail(fmt::format("json: cannot unmarshal {} into the string {}", m->type_name(), name));
  out = m->get<std::string>();
  return core::Ok();
}

// Same rules as readString, so an absent or null flag keeps the false its struct starts with.
core::Result<void> readBool(const nlohmann::json& obj, std::string_view name, bool& out) {
  const auto* m = core::jsonx::FindMember(obj, name);
  if (m == nullptr || m->is_null()) return core::Ok();
  if (!m->is_boolean()) return core::Fail(fmt::format("json: cannot unmarshal {} into the bool {}", m->type_name(), name));
  out = m->get<bool>();
  return core::Ok();
}

// The member object (null when absent or null).
core::Result<const nlohmann::json*> readObject(const nlohmann::json& obj, std::string_view name) {
  const auto* m = core::jsonx::FindMember(obj, name);
  if (m == nullptr || m->is_null()) return nullptr;
  if (!m->is_object()) return core::Fail(fmt::format("json: cannot unmarshal {} into the object {}", m->type_name(), name));
  return m;
}

// Lets JSON null through besides an object, so a caller can receive a value without members.
core::Result<nlohmann::json> parseObject(std::string_view text) {
  auto v = core::jsonx::Parse(text);
  if (!v) return core::Fail(v.error());
  if (!v->is_object() && !v->is_null())
    return core::Fail(fmt::format("json: cannot unmarshal {} into an object", v->type_name()));
  return std::move(*v);
}

// A null element becomes a manager with an empty ID and no manager status, which can neither lead
// nor substitute.
core::Result<swarmManager> managerOf(const nlohmann::json& v) {
  swarmManager m;
  if (v.is_null()) return m;
  if (!v.is_object()) return core::Fail(fmt::format("json: cannot unmarshal {} into a node", v.type_name()));
  if (auto r = readString(v, "ID", m.ID); !r) return core::Fail(r.error());
  auto spec = readObject(v, "Spec");
  if (!spec) return core::Fail(spec.error());
  if (*spec)
    if (auto r = readString(**spec, "Availability", m.Availability); !r) return core::Fail(r.error());
  auto status = readObject(v, "Status");
  if (!status) return core::Fail(status.error());
  if (*status)
    if (auto r = readString(**status, "State", m.State); !r) return core::Fail(r.error());
  auto ms = readObject(v, "ManagerStatus");
  if (!ms) return core::Fail(ms.error());
  if (*ms) {
    // The presence of the object sets this, even when it holds neither Leader nor Reachability.
    // Without it leads() and canReadForTheLeader() are both false.
    m.HasManagerStatus = true;
    if (auto r = readBool(**ms, "Leader", m.Leader); !r) return core::Fail(r.error());
    if (auto r = readString(**ms, "Reachability", m.Reachability); !r) return core::Fail(r.error());
  }
  return m;
}

// States after which keep() sends a task once. An unknown or empty state counts as not finished.
bool finished(std::string_view state) {
  return state == "failed" || state == "remove" || state == "complete" || state == "orphaned" ||
         state == "rejected" || state == "shutdown";
}

// The raw tick count is the form in which the store holds a position; the filter's constructor
// turns it back into a Time.
int64_t nanos(Time t) { return t.time_since_epoch().count(); }

}  // namespace

// ---- store -----------------------------------------------------------------

namespace {

// Adapts the settings store to the filter's interface and shares its ownership, so the store lives
// at least as long as the adapter.
class settingsStore final : public SwarmTasksStore {
 public:
  explicit settingsStore(std::shared_ptr<settings::Store> s) : s_(std::move(s)) {}
  core::Result<int64_t> GetInt64(const core::Context& ctx, std::string_view key) override {
    // The end-of-data error becomes 0, which the filter's constructor does not take as a position.
    // Other errors pass through and are logged there.
    auto r = s_->GetInt64(ctx, key);
    // Nothing saved yet is no failure: the filter starts without a position.
    if (!r && core::Is(r.error(), core::database::EndOfData)) return 0;
    return r;
  }
  core::Result<void> SaveInt64(const core::Context& ctx, std::string_view key, int64_t value) override {
    return s_->SaveInt64(ctx, key, value);
  }

 private:
  std::shared_ptr<settings::Store> s_;
};

}  // namespace

std::shared_ptr<SwarmTasksStore> settingsTasksStore(std::shared_ptr<settings::Store> store) {
  // The filter tests only its own pointer before using a store. An adapter around null would pass
  // that test and then dereference null.
  if (!store) return nullptr;
  return std::make_shared<settingsStore>(std::move(store));
}

// ---- decoding --------------------------------------------------------------

core::Result<swarmInfo> decodeSwarmInfo(std::string_view text) {
  auto v = parseObject(text);
  if (!v) return core::Fail(v.error());
  swarmInfo info;
  auto swarm = readObject(*v, "Swarm");
  if (!swarm) return core::Fail(swarm.error());
  // An answer without a Swarm member leaves LocalNodeState empty, which decide() treats as being
  // in no Swarm.
  if (!*swarm) return info;
  const nlohmann::json& s = **swarm;
  if (auto r = readString(s, "NodeID", info.NodeID); !r) return core::Fail(r.error());
  if (auto r = readString(s, "LocalNodeState", info.LocalNodeState); !r) return core::Fail(r.error());
  if (auto r = readBool(s, "ControlAvailable", info.ControlAvailable); !r) return core::Fail(r.error());
  if (auto r = readString(s, "Error", info.Error); !r) return core::Fail(r.error());
  return info;
}

core::Result<std::vector<swarmManager>> decodeSwarmManagers(std::string_view text) {
  auto v = core::jsonx::Parse(text);
  if (!v) return core::Fail(v.error());
  std::vector<swarmManager> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return core::Fail(fmt::format("json: cannot unmarshal {} into a list of nodes", v->type_name()));
  for (const auto& e : *v) {
    auto m = managerOf(e);
    // One malformed node fails the whole list. The gate then answers undecided instead of choosing
    // a reader from part of the managers.
    if (!m) return core::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// A failure here does not lose the task: keep() passes on an element it cannot decode, as it does
// one without an ID.
core::Result<swarmTask> decodeSwarmTask(std::string_view text) {
  auto v = parseObject(text);
  if (!v) return core::Fail(v.error());
  swarmTask t;
  if (v->is_null()) return t;
  if (auto r = readString(*v, "ID", t.ID); !r) return core::Fail(r.error());
  if (auto r = readString(*v, "DesiredState", t.DesiredState); !r) return core::Fail(r.error());
  auto status = readObject(*v, "Status");
  if (!status) return core::Fail(status.error());
  if (*status) {
    if (auto r = readString(**status, "State", t.State); !r) return core::Fail(r.error());
    std::string ts;
    if (auto r = readString(**status, "Timestamp", ts); !r) return core::Fail(r.error());
    // An absent or empty timestamp leaves the epoch, which a fresh keep() takes as older than a
    // look-back near the present. A malformed one fails the whole task.
    if (!ts.empty()) {
      auto parsed = core::text::ParseRFC3339(ts);
      if (!parsed) return core::Fail(parsed.error());
      t.Timestamp = *parsed;
    }
  }
  return t;
}

// ---- leader rule -----------------------------------------------------------

bool swarmManager::canReadForTheLeader() const {
  // A drained leader fails the first comparison, so it never becomes its own substitute. A paused
  // manager passes.
  return HasManagerStatus && Availability != "drain" && State == "ready" && Reachability == "reachable";
}

// Active managers come before all others, then the smaller ID as a string. The order does not
// depend on list positions, so hosts that see the same managers choose the same substitute.
bool swarmManager::substitutesBefore(const swarmManager& o) const {
  const bool active = Availability == "active", otherActive = o.Availability == "active";
  if (active != otherActive) return active;
  return ID < o.ID;
}

// Finds leader and best substitute in one pass, then answers for this host. The text returned with
// the answer ends up in the gate's log lines.
std::pair<bool, std::string> readsForTheLeader(const std::vector<swarmManager>& managers, const std::string& nodeID) {
  const swarmManager* leader = nullptr;
  const swarmManager* substitute = nullptr;
  for (const auto& m : managers) {
    // The last entry that leads wins if the list names several.
    if (m.leads()) leader = &m;
    if (m.canReadForTheLeader() && (substitute == nullptr || m.substitutesBefore(*substitute))) substitute = &m;
  }
  // Tested before the drain rule, so a leader asking about itself reads even when it is drained.
  if (leader != nullptr && leader->ID == nodeID) return {true, "it is the Swarm leader"};
  // A substitute steps in only for a leader known to be drained. With no leader in the list nobody
  // reads.
  if (leader == nullptr || leader->Availability != "drain") return {false, "it is not the Swarm leader"};
  if (substitute != nullptr && substitute->ID == nodeID)
    return {true, "the Swarm leader is drained, and this manager reads in its place"};
  if (substitute != nullptr)
    return {false, "the Swarm leader is drained, and manager " + substitute->ID + " reads in its place"};
  return {false, "it is not the Swarm leader, and no manager that is not drained can read in its place"};
}

// Strips slashes and white space from both ends of the version, so " /1.41/ " with "/tasks" gives
// "/1.41/tasks". An empty version, or "auto" in any case, adds no prefix.
std::string underPinnedVersion(std::string_view apiVersion, std::string_view path, std::string_view query) {
  std::string_view v = apiVersion;
  auto strip = [](char c) { return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && strip(v.front())) v.remove_prefix(1);
  while (!v.empty() && strip(v.back())) v.remove_suffix(1);
  std::string out;
  if (!v.empty() && !equalFoldASCII(v, "auto")) {
    out += '/';
    out += v;
  }
  out += path;
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

// ---- gate --------------------------------------------------------------------

swarmGate::swarmGate(SwarmRole role, std::shared_ptr<client::Client> client, std::string apiVersion, std::string what)
    : role_(std::move(role)),
      client_(std::move(client)),
      apiVersion_(std::move(apiVersion)),
      what_(std::move(what)),
      // {"role":["manager"]}, URL-encoded once.
      managersQuery_("filters=%7B%22role%22%3A%5B%22manager%22%5D%7D") {}

core::Result<std::string> swarmGate::get(std::string_view path, std::string_view query) {
  // A missing client reports the same error as an engine without the API, so decide() gives a
  // definite no instead of failing.
  if (!client_) return core::Fail(client::ErrNotSupported);
  auto resp = client_->GetAPIRequest(apiVersion_, path, query);
  // Passed on unwrapped, so decide() can recognise ErrNotSupported.
  if (!resp) return core::Fail(resp.error());
  auto body = (*resp)->BodyBytes();
  // The body is read before the close and checked after it, so the response is closed on both
  // paths. A failed close is only logged, since the text is already in hand.
  if (auto c = (*resp)->Close(); !c)
    logger().Warn().Printf("failed to close the response for {}. {}", underPinnedVersion(apiVersion_, path, ""),
                           c.error().Message());
  if (!body) return core::Fail(core::Error::Wrap(fmt::format("failed to parse {}: {}", path, body.error().Message()), body.error()));
  return std::move(*body);
}

// Asks the engine afresh on each call. A definite answer updates member_, while a failure before
// the state is known leaves it, so a passing outage does not make a Swarm member look like an
// outsider.
core::Result<swarmGate::decision> swarmGate::decide() {
  auto body = get("/info", "");
  if (!body) {
    if (core::Is(body.error(), client::ErrNotSupported)) {
      member_ = false;
      return decision{false, "the Docker API is not available"};
    }
    return core::Fail(body.error());
  }
  auto info = decodeSwarmInfo(*body);
  if (!info)
    return core::Fail(core::Error::Wrap(fmt::format("failed to parse {}: {}", "/info", info.error().Message()), info.error()));
  const std::string& state = info->LocalNodeState;
  if (state == "active") {
    // Set before /nodes is asked, so membership is known even if that request fails.
    member_ = true;
    // Workers leave here because /nodes is answered by managers only.
    if (!info->ControlAvailable) return decision{false, "it is not a Swarm manager"};
    // Any other role, not just "leader", goes on to the leader rule.
    if (role_ == "manager") return decision{true, "it is a Swarm manager"};
    auto nodes = get("/nodes", managersQuery_);
    if (!nodes) return core::Fail(nodes.error());
    auto managers = decodeSwarmManagers(*nodes);
    if (!managers)
      return core::Fail(
          core::Error::Wrap(fmt::format("failed to parse {}: {}", "/nodes", managers.error().Message()), managers.error()));
    auto [reads, reason] = readsForTheLeader(*managers, info->NodeID);
    return decision{reads, std::move(reason)};
  }
  // In these three states the host may still belong to a Swarm, so they fail and leave member_
  // alone instead of reporting that another host reads.
  if (state == "error") return core::Fail(fmt::format("its Swarm is in an error state: {}", info->Error));
  if (state == "locked") return core::Fail(fmt::format("its Swarm is locked: {}", info->Error));
  if (state == "pending") return core::Fail("it is still joining its Swarm");
  // Whatever state remains, such as "inactive" or an empty one, means no Swarm.
  member_ = false;
  return decision{false, "it is not in a Swarm"};
}

// Turns decide() into an answer and logs changes rather than polls. An empty role returns before
// any request, which leaves member_ false.
swarmAnswer swarmGate::allows() {
  if (role_.empty()) return swarmAnswer::read;
  auto d = decide();
  if (!d) {
    const std::string text = d.error().Message();
    // Only a text that differs from the last failure warns. Failures A, A, B log a warning, a
    // debug line and a warning.
    if (text == failure_) {
      logger().Debug().Printf("not reading {} on this host until it can learn its place in the Swarm: {}", what_, text);
    } else {
      logger().Warn().Printf("not reading {} on this host until it can learn its place in the Swarm: {}", what_, text);
      failure_ = text;
    }
    // reading_ and decided_ stay as they were, so a host that read before an outage does not
    // announce its reading anew afterwards.
    return swarmAnswer::undecided;
  }
  if (!failure_.empty()) {
    logger().Info().Printf("learned this host's place in the Swarm again for {}", what_);
    failure_.clear();
  }
  if (d->reads) {
    // Logged on the first decision and on a change from not reading to reading.
    if (!(decided_ && reading_)) logger().Info().Printf("reading {} on this host: {}", what_, d->reason);
    reading_ = true;
    decided_ = true;
    return swarmAnswer::read;
  }
  // Giving up reading is worth an info line, a first decision not to read a debug line, and
  // staying a non-reader nothing.
  if (decided_ && reading_) {
    logger().Info().Printf("no longer reading {} on this host: {}", what_, d->reason);
  } else if (!decided_) {
    logger().Debug().Printf("not reading {} on this host: {}", what_, d->reason);
  }
  reading_ = false;
  decided_ = true;
  return swarmAnswer::otherReads;
}

// ---- task filter -------------------------------------------------------------

std::shared_ptr<swarmTaskFilter> swarmTaskFilter::New(std::shared_ptr<SwarmTasksStore> store, std::string key) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<swarmTaskFilter>(new swarmTaskFilter(std::move(store), std::move(key)));
}

// No lock is needed, as nobody else holds the filter yet. After a failed read, or a value of 0 or
// less, seen_ stays at the epoch and reach() falls back to the first-read distance.
swarmTaskFilter::swarmTaskFilter(std::shared_ptr<SwarmTasksStore> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)) {
  if (!store_) return;
  auto v = store_->GetInt64(core::Background(), key_);
  if (!v) {
    logger().Warn().Printf("failed to read {}, the first read of the Swarm tasks reaches {} intervals back. {}", key_,
                           kFirstReach, v.error().Message());
    return;
  }
  if (*v > 0) {
    seen_ = Time(core::Duration(*v));
    kept_ = true;
  }
}

// Takes the earlier of two bounds. With a 60 s interval and a position 600 s old it gives now
// minus 720 s; with a position 30 s old the first bound wins, now minus 180 s.
Time swarmTaskFilter::reach(Time now, core::Duration interval) const {
  std::lock_guard lock(mu_);
  const Time first = now - kFirstReach * interval;
  if (nanos(seen_) == 0) return first;
  return std::min(first, seen_ - kSeenReach * interval);
}

// The returned views point into the caller's text. sent_ and fresh_ are used without the mutex
// because only the read task touches them; reach() takes and releases it by itself.
std::vector<std::string_view> swarmTaskFilter::keep(const std::vector<std::string_view>& elements, Time now,
                                                    core::Duration interval) {
  const Time lookBack = reach(now, interval);
  std::set<std::string> present;
  std::vector<std::string_view> out;
  for (auto e : elements) {
    auto t = decodeSwarmTask(e);
    if (!t || t->ID.empty()) {
      out.push_back(e);
      continue;
    }
    present.insert(t->ID);
    if (finished(t->State)) {
      // The ID is recorded before the age test below, so a task dropped as too old in a fresh poll
      // is not sent by the next one.
      if (!sent_.insert(t->ID).second) continue;
      // Age counts only in a fresh poll. Later, a finished task not yet in sent_ is news whatever
      // its timestamp.
      if (fresh_ && t->Timestamp < lookBack) continue;
      out.push_back(e);
      continue;
    }
    // Running tasks and unfinished ones about to be stopped or removed are skipped without
    // entering sent_, so they can still pass once they finish.
    if (t->DesiredState == "remove" || t->DesiredState == "shutdown" || t->State == "running") continue;
    out.push_back(e);
  }
  // Forgets IDs the engine no longer lists, which keeps the set no larger than the latest list.
  std::erase_if(sent_, [&](const std::string& id) { return !present.contains(id); });
  fresh_ = false;
  return out;
}

std::optional<uint64_t> swarmTaskFilter::read(Time now, size_t n) {
  std::lock_guard lock(mu_);
  if (n == 0) {
    handled(now);
    return std::nullopt;
  }
  // Numbering starts at 1 because 0 in the queue marks a poll that sent nothing.
  ++reads_;
  inFlight_.push_back(swarmTaskRead{now, reads_});
  return reads_;
}

// A poll without events must not move the position past earlier polls still waiting. It advances
// at once on an empty queue, otherwise it moves or appends a marker at the end.
void swarmTaskFilter::handled(Time at) {
  if (inFlight_.empty()) {
    advance(at);
  } else if (inFlight_.back().read == 0) {
    inFlight_.back().at = at;
  } else {
    inFlight_.push_back(swarmTaskRead{at, 0});
  }
}

// Releases polls up to r with the markers behind them. With polls 1 and 2 and a marker queued,
// acked(1) moves to poll 1's time and acked(2) to the marker's. A repeated acknowledgement removes
// nothing and saves nothing.
void swarmTaskFilter::acked(uint64_t r) {
  std::lock_guard lock(mu_);
  bool removed = false;
  Time last{};
  while (!inFlight_.empty() && (inFlight_.front().read == 0 || inFlight_.front().read <= r)) {
    last = inFlight_.front().at;
    inFlight_.pop_front();
    removed = true;
  }
  if (inFlight_.empty()) inFlight_.shrink_to_fit();
  if (removed) advance(last);
}

// The position moves in memory even if the save fails; the store then keeps its older value, and a
// restart looks back further.
void swarmTaskFilter::advance(Time at) {
  seen_ = at;
  save(nanos(seen_));
}

void swarmTaskFilter::save(int64_t v) {
  if (!store_) return;
  if (auto r = store_->SaveInt64(core::Background(), key_, v); !r) {
    logger().Warn().Printf("failed to save {}. {}", key_, r.error().Message());
    return;
  }
  // Tells whether the store holds a usable position. It changes only after a successful save.
  kept_ = v > 0;
}

// Clears the memory of sent tasks, so the next keep() applies the age test again.
void swarmTaskFilter::reset(Time now, bool member) {
  sent_.clear();
  fresh_ = true;
  std::lock_guard lock(mu_);
  // A member's position moves as after an empty poll, behind unacknowledged ones. If it becomes
  // the reader later, it looks back only a short way.
  if (member) {
    handled(now);
    return;
  }
  // Emptying the queue makes late acknowledgements harmless: reads_ goes on counting, so an old
  // number cannot match a newer poll.
  inFlight_.clear();
  seen_ = now;
  // Writes 0 once, since a successful save clears kept_. After a failed one kept_ stays true and
  // the next reset tries again.
  if (kept_) save(0);
}

Time swarmTaskFilter::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}
bool swarmTaskFilter::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}
size_t swarmTaskFilter::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_.size();
}

}  // namespace quorvand::pipeline::input::docker
