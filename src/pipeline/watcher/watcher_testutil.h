// In-test parts of a watcher: a source the test drives, objects that carry
// their planned units, factories that plan from them, and handlers that
// record what the watcher asks of them and answer as the test says.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "pipeline/contracts.h"
#include "pipeline/watcher/metrics.h"
#include "pipeline/watcher/watcher.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher::testing {

using namespace std::chrono_literals;

// Logs a reader holds open, given away once (by LeaveRun).
class heldLogs {
 public:
  // Opens path read-only and holds it.
  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    pipeline::OpenLog log;
    log.Path = path;
    log.File.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    logs_.push_back(std::move(log));
  }
  std::vector<pipeline::OpenLog> take() {
    std::lock_guard lock(mu_);
    return std::move(logs_);
  }
  ~heldLogs() {
    auto left = take();
    pipeline::CloseLogs(left);
  }

 private:
  std::mutex mu_;  // guards logs_
  std::vector<pipeline::OpenLog> logs_;
};

// Descriptors of this process open on path (also once it is deleted).
inline int openDescriptorsOf(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec) continue;
    const std::string t = target.string();
    if (t == path || t == path + " (deleted)") ++n;
  }
  return n;
}

// How one unit's build and close answer.
struct behaviour {
  enum Kind { run, idle, fail } kind = run;
  std::optional<core::Error> drainErr{};
  std::optional<core::Error> closeErr{};
  // Build waits until it closes.
  std::optional<core::Signal> buildGate{};
  // Drains wait until it closes.
  std::optional<core::Signal> drainGate{};
  // Plain closes wait until it closes.
  std::optional<core::Signal> closeGate{};
  // The handler's Done closes only with this (it reads on after its close).
  std::optional<core::Signal> done{};
  // Called inside the handler's close operations.
  std::function<void()> onClose{};
  // What LeaveRun gives away (nothing when absent).
  std::shared_ptr<heldLogs> leave{};
  // Whether the handler, once Done, delivered all it read.
  bool delivered = false;
  // It tells so before its Done too (only its positions' write is left).
  bool deliveredBeforeDone = false;
};

// What the in-test parts saw, in order, and how they are to answer.
class lab {
 public:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int count(const std::string& what) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), what));
  }
  // Position of the first event equal to what, or -1.
  int index(const std::string& what) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == what) return static_cast<int>(i);
    return -1;
  }
  bool waitFor(const std::string& what, std::chrono::milliseconds bound = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return std::count(events_.begin(), events_.end(), what) > 0; });
  }
  void set(const std::string& id, behaviour b) {
    std::lock_guard lock(mu_);
    behaviours_[id] = std::move(b);
  }
  behaviour get(const std::string& id, const std::string& reads) const {
    std::lock_guard lock(mu_);
    if (auto it = behaviours_.find(id + "@" + reads); it != behaviours_.end()) return it->second;
    if (auto it = behaviours_.find(id); it != behaviours_.end()) return it->second;
    return {};
  }

 private:
  mutable std::mutex mu_;  // guards events_ and behaviours_
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, behaviour> behaviours_;
};

class fakeHandler final : public Handler,
                          public pipeline::StreamCloserUntilAcked,
                          public pipeline::LastReader,
                          public pipeline::RunLeaver,
                          public pipeline::LossToldByOwner,
                          public DoneHandler {
 public:
  fakeHandler(std::shared_ptr<lab> l, std::string id, behaviour b) : l_(std::move(l)), id_(std::move(id)), b_(b) {
    if (b_.done) done_ = *b_.done;
  }
  core::Result<void> Close() override { return end("close", b_.closeErr); }
  core::Result<void> DrainAndClose() override { return end("drain", b_.drainErr); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return end("drain-deadline", b_.drainErr); }
  core::Result<void> DrainAndCloseUntilAcked() override { return end("drain-until-acked", b_.drainErr); }
  void ReadAsLast() override { l_->record(id_ + " read-as-last"); }
  void LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) override {
    l_->record(id_ + " leave " + run);
    give(b_.leave ? b_.leave->take() : std::vector<pipeline::OpenLog>{});
  }
  void OwnerToldLoss() override { l_->record(id_ + " owner-told-loss"); }
  core::Signal Done() override { return done_; }
  bool DeliveredAll() override { return b_.delivered && (done_.Closed() || b_.deliveredBeforeDone); }

 private:
  core::Result<void> end(const std::string& how, const std::optional<core::Error>& err) {
    l_->record(id_ + " " + how);
    if (how != "close" && b_.drainGate) b_.drainGate->Wait();
    if (how == "close" && b_.closeGate) b_.closeGate->Wait();
    if (b_.onClose) b_.onClose();
    if (!b_.done) done_.Close();
    l_->record(id_ + " closed");
    if (err) return core::Fail(*err);
    return core::Ok();
  }
  std::shared_ptr<lab> l_;
  const std::string id_;
  const behaviour b_;
  core::Signal done_;
};

// One planned unit of an object.
struct spec {
  std::string key{};
  std::string fp = "fp1";
  std::string source{};
  std::string reads{};
  std::string started{};
  std::string gone{};
  bool finite = false;
  bool ephemeral = false;
  bool absentIsFinal = false;
  bool noBuild = false;
  // The run before this one: its reads, and whether it has a build.
  std::string before{};
  bool beforeNoBuild = false;
  // The unit can be built over logs the run before handed over.
  bool handed = false;
};

struct testObject final : Object {
  testObject(std::string k, std::map<std::string, std::vector<spec>> p) : key(std::move(k)), plans(std::move(p)) {}
  std::string Key() const override { return key; }
  bool Ended() const override { return ended; }
  std::string key;
  std::map<std::string, std::vector<spec>> plans;
  std::set<std::string> failing;
  bool ended = false;
};

struct finalTestObject final : FinalObject {
  std::string Key() const override { return key; }
  FinalState Final(std::shared_ptr<const Object>) const override { return {state, trusted}; }
  std::string key;
  std::shared_ptr<const Object> state;
  bool trusted = true;
};

inline std::shared_ptr<const Object> object(std::string key, std::map<std::string, std::vector<spec>> plans) {
  return std::make_shared<testObject>(std::move(key), std::move(plans));
}

// An object that has run its course (testObject::ended).
inline std::shared_ptr<const Object> endedObject(std::string key, std::map<std::string, std::vector<spec>> plans) {
  auto o = std::make_shared<testObject>(std::move(key), std::move(plans));
  o->ended = true;
  return o;
}

class testFactory final : public Factory {
 public:
  testFactory(std::string name, std::shared_ptr<lab> l) : name_(std::move(name)), l_(std::move(l)) {}
  std::string Name() const override { return name_; }
  core::Result<std::vector<Unit>> Plan(std::shared_ptr<const Object> o) override {
    plans++;
    if (onPlan) onPlan();
    const auto* obj = dynamic_cast<const testObject*>(o.get());
    if (obj == nullptr) return std::vector<Unit>{};
    if (obj->failing.contains(name_)) return core::Fail("the API did not answer");
    std::vector<Unit> units;
    auto it = obj->plans.find(name_);
    if (it == obj->plans.end()) return units;
    for (const spec& s : it->second) {
      Unit u = unitOf(s, s.reads, s.noBuild);
      if (!s.before.empty()) {
        auto b = std::make_shared<Unit>(unitOf(s, s.before, s.beforeNoBuild));
        u.Before = b;
      }
      units.push_back(std::move(u));
    }
    return units;
  }
  std::function<void()> onPlan;
  std::atomic<int> plans{0};
  // When set, builds make what it returns (a real pipeline, say) for the
  // unit key and the reads.
  std::function<core::Result<std::shared_ptr<Handler>>(const std::string&, const std::string&)> builder;
  // When set, units that take handed logs build through it over them, and
  // open their run's logs early through opener (a real reader, say).
  std::function<core::Result<std::shared_ptr<Handler>>(const std::string&, const std::string&,
                                                       const std::vector<pipeline::OpenLog>&)>
      handedBuilder;
  std::function<std::vector<pipeline::OpenLog>(const std::string&)> opener;

 private:
  Unit unitOf(const spec& s, const std::string& reads, bool noBuild) {
    Unit u;
    u.Key = s.key;
    u.Fingerprint = s.fp;
    u.Source = s.source;
    u.Reads = reads;
    u.Started = s.started;
    u.GoneWhenAbsent = s.gone;
    u.AbsentIsFinal = s.absentIsFinal;
    u.Finite = s.finite;
    u.Ephemeral = s.ephemeral;
    if (!noBuild) {
      std::string id = name_ + "/" + s.key;
      u.Build = [this, l = l_, id, key = s.key, reads]() -> core::Result<std::shared_ptr<Handler>> {
        behaviour b = l->get(id, reads);
        l->record("build " + id + "@" + reads);
        return make(l, b, id, key, reads);
      };
      if (s.handed) {
        // Reads what the handed logs hold at once (from the descriptors it
        // is given, which the watcher closes afterwards), one event per line.
        u.BuildHanded = [this, l = l_, id, key = s.key,
                         reads](const std::vector<pipeline::OpenLog>& logs) -> core::Result<std::shared_ptr<Handler>> {
          behaviour b = l->get(id, reads);
          l->record("build-handed " + id + "@" + reads + " " + std::to_string(logs.size()));
          if (handedBuilder) {
            if (b.buildGate) b.buildGate->Wait();
            return handedBuilder(key, reads, logs);
          }
          for (const auto& log : logs) {
            l->record("handed " + log.Path + (log.Deleted() ? " deleted" : " linked"));
            if (b.kind == behaviour::fail) continue;
            std::string text;
            char buf[4096];
            off_t at = 0;
            for (ssize_t n; (n = ::pread(log.File.Get(), buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
            for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
              l->record("line " + text.substr(from, nl - from));
          }
          return make(l, b, id, key, reads);
        };
        if (opener) u.OpenRun = [this, reads] { return opener(reads); };
      }
    }
    return u;
  }
  core::Result<std::shared_ptr<Handler>> make(const std::shared_ptr<lab>& l, const behaviour& b,
                                              const std::string& id, const std::string& key,
                                              const std::string& reads) {
    if (b.buildGate) b.buildGate->Wait();
    if (builder) return builder(key, reads);
    switch (b.kind) {
      case behaviour::idle:
        return std::shared_ptr<Handler>();
      case behaviour::fail:
        return core::Fail("no such container");
      default:
        return std::shared_ptr<Handler>(std::make_shared<fakeHandler>(l, id + "@" + reads, b));
    }
  }
  const std::string name_;
  std::shared_ptr<lab> l_;
};

// A source whose Run hands the test its sink and blocks until the watcher
// stops it.
class drivenSource final : public Source {
 public:
  core::Result<void> Run(const core::Context& ctx, Sink& sink) override {
    {
      std::lock_guard lock(mu_);
      sink_ = &sink;
      ++runs_;
      cv_.notify_all();
    }
    ctx.Wait();
    // What a source still reports while it stops (deletions are taken).
    if (onStop) onStop(sink);
    return core::Ok();
  }
  std::function<void(Sink&)> onStop;
  Sink& sink() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return sink_ != nullptr; });
    return *sink_;
  }

 private:
  std::mutex mu_;  // guards sink_ and runs_
  std::condition_variable cv_;
  Sink* sink_ = nullptr;
  int runs_ = 0;
};

// Gauges of a factory, read from the watcher's metrics.
struct gaugeView {
  int64_t live, drained, owed, idle;
  bool operator==(const gaugeView&) const = default;
};

inline std::string uniqueName(const char* stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + std::to_string(++n);
}

// A sink that records every call of a discovery source, for the tests of
// sources: "begin", "end", "upsert <key>", "delete <key>", "final <key>".
// The objects of upserts and final deletions are kept beside the calls.
class recordingSink final : public Sink {
 public:
  struct call {
    std::string what;
    std::shared_ptr<const Object> object;
  };

  void BeginEnumeration() override { add("begin", nullptr); }
  void EndEnumeration() override { add("end", nullptr); }
  void Upsert(std::shared_ptr<const Object> object) override { add("upsert " + object->Key(), object); }
  void Delete(const std::string& key) override { add("delete " + key, nullptr); }
  void DeleteFinal(std::shared_ptr<const Object> object) override { add("final " + object->Key(), object); }

  std::vector<call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> whats() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.what);
    return out;
  }
  int count(const std::string& what) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const call& c) { return c.what == what; }));
  }
  // Waits (at most bound) until what has been recorded n times.
  bool waitFor(const std::string& what, int n = 1, std::chrono::milliseconds bound = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return std::count_if(calls_.begin(), calls_.end(), [&](const call& c) { return c.what == what; }) >= n;
    });
  }
  // The object of the last call with this text, or nullptr.
  std::shared_ptr<const Object> last(const std::string& what) const {
    std::lock_guard lock(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
      if (it->what == what) return it->object;
    return nullptr;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void add(std::string what, std::shared_ptr<const Object> object) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(what), std::move(object)});
    cv_.notify_all();
  }

  mutable std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  std::vector<call> calls_;
};

}  // namespace quorvand::pipeline::watcher::testing
