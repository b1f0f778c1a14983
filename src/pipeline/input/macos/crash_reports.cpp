/*
 * Turns macOS crash and panic reports from the system's and, if asked, the users' report folders
 * into events. Next() hands out queued events; when none are left and the time has come, it runs
 * scan(), which loads the saved state once, lists the folders, reads a limited number of settled
 * reports and returns their summaries as events. A report that was sent is recorded as done when
 * its event is acknowledged, so one still unacknowledged at a restart can be sent again. Records
 * of reports found to be gone are dropped, so that the saved state does not keep growing.
 */
#include "pipeline/input/macos/crash_reports.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "core/jsonx/lookup.h"
#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/crash_summary.h"
#include "pipeline/input/macos/helpers.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

constexpr std::string_view kCrashStateKey = "macos.crash_reports";
constexpr std::string_view kCrashAckPrefix = "macos_crash_reports:";
constexpr std::string_view kSystemReports = "/Library/Logs/DiagnosticReports";
constexpr std::string_view kUserReports = "Library/Logs/DiagnosticReports";
constexpr size_t kMaxReportEntries = 10000;
// Counts the reports a scan tries to read, not those passed over as done, in flight or too new.
constexpr int kMaxReportsPerScan = 64;
constexpr core::Duration kReportSettle = 30s;
constexpr core::Duration kAccountsCache = 300s;

// One folder to list.
struct reportDir {
  // Null if the folder could not be opened; err may then hold the reason.
  std::shared_ptr<fileView> fsys;
  // The folder as fsys names it, while shown is the full path used in logs, maps and report keys.
  std::string dir;
  std::string shown;
  bool user = false;
  std::optional<core::Error> err;
  std::vector<int64_t> uids;
};

// Tells whether a report missing from the list can be taken as gone: complete and absent settle
// it, cut calls for a look at the single file, and notRead proves nothing.
enum class listingState { notRead = 0, complete = 1, absent = 2, cut = 3 };

struct listedDir {
  reportDir d;
  listingState listing = listingState::notRead;
};

struct report {
  std::string path;
  // Leaves out the Retired folder that path may contain, so a report moved there keeps its record
  // and is not sent twice.
  std::string key;
  core::WallTime modTime{};
  bool user = false;
  std::shared_ptr<fileView> fsys;
  std::string name;
};

// Rounds down, so 10.9 s becomes 10. Done times and file times are compared at this precision.
int64_t unixSeconds(core::WallTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

bool reportName(std::string_view n) { return n.ends_with(".ips") || n.ends_with(".panic"); }

// Must be owned by a shared_ptr, as the ack closures reach it through weak_from_this(). scan()
// holds mu_ throughout, so an ack() from another thread waits until it ends.
class crashReportsInput final : public Input, public std::enable_shared_from_this<crashReportsInput> {
 public:
  crashReportsInput(CrashReportsOptions o, const core::Clock& clock)
      : o_(std::move(o)), fields_(o_.Fields ? o_.Fields->Clone() : std::make_shared<EventFields>()), clock_(clock) {}

  std::string Name() const override { return "macos-crash-reports"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return inputConfiguration(o_.Annotations, o_.ScanInterval, o_.ScanInterval);
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    if (!queue_.empty()) return pop();
    const core::SteadyTime now = clock_.Steady();
    if (now < nextScan_) return core::Fail(ErrNoData);
    // Half the interval, so that a caller who comes once per interval but slightly early is not
    // turned away: at 60 s, a call after 59 s still scans.
    nextScan_ = now + o_.ScanInterval / 2;
    auto events = scan(contextOf(ctx), clock_.Now());
    for (auto& e : events) queue_.push_back(std::move(e));
    if (queue_.empty()) return core::Fail(ErrNoData);
    return pop();
  }

  void ack(const crashAck& a) {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(a.path);
    // The time must match as well: an acknowledgement for a dropped entry or for another version
    // of the file is ignored.
    if (it == inflight_.end() || it->second != a.modTime) return;
    inflight_.erase(it);
    state_.Done[a.path] = a.modTime;
    dirty_ = true;
    // Saved at once, so that a restart does not send the report again. If saving fails, dirty_
    // stays set and the next scan tries again.
    save(core::Background());
  }

 private:
  std::unique_ptr<Event> pop() {
    auto ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }

  listing readDir(fileView& v, std::string_view p, size_t max) const {
    return o_.readDir ? o_.readDir(v, p, max) : listFS(v, p, max);
  }

  // The system folder is returned even if it cannot be opened, so that list() can tell absent from
  // unreadable. homesRead goes back with the folders because gone() needs it for those not listed.
  std::pair<std::vector<reportDir>, homesRead> reportDirs(const core::Context& ctx) {
    std::vector<reportDir> dirs;
    reportDir sys;
    sys.dir = ".";
    sys.shown = cleanPath(o_.systemDir);
    // Links are resolved for opening only; shown keeps the configured path, so the keys do not
    // change with a link's target. The result is allocated by realpath() and must be freed.
    char* real = ::realpath(o_.systemDir.c_str(), nullptr);
    if (real == nullptr) {
      sys.err = core::SysError("realpath", o_.systemDir, errno);
    } else {
      const std::string resolved = real;
      ::free(real);
      struct stat st {};
      if (::stat(resolved.c_str(), &st) != 0) {
        sys.err = core::SysError("stat", resolved, errno);
      } else {
        sys.fsys = o_.files.open(resolved, &st);
      }
    }
    dirs.push_back(std::move(sys));
    homesRead homes;
    if (o_.UserDirectories && o_.files.homes) {
      homes = o_.files.homes(ctx);
      for (const auto& h : homes.folders()) {
        reportDir d;
        d.fsys = o_.files.home(homes, h);
        d.dir = std::string(kUserReports);
        d.shown = joinPath(h.path, kUserReports);
        d.user = true;
        d.uids = h.uids();
        dirs.push_back(std::move(d));
      }
    }
    return {std::move(dirs), std::move(homes)};
  }

  // Lists every folder: the reports oldest first, and how far each folder
  // was listed.
  std::vector<report> list(const std::vector<reportDir>& dirs, std::map<std::string, listedDir>& listed) {
    std::vector<report> reports;
    for (const auto& d : dirs) {
      listedDir ld{d, listingState::notRead};
      if (!d.fsys) {
        if (d.err && core::IsNotExist(*d.err)) {
          ld.listing = listingState::absent;
          // Forgetting the folder here lets the warning come again if it overflows later.
          cut_.erase(d.shown);
        } else if (d.err) {
          logger().Debug().Printf("macos_crash_reports: {} cannot be read. {}", d.shown, d.err->Message());
        }
        listed[d.shown] = std::move(ld);
        continue;
      }
      auto top = readDir(*d.fsys, d.dir, kMaxReportEntries);
      if (top.err) {
        if (core::IsNotExist(*top.err)) {
          ld.listing = listingState::absent;
          cut_.erase(d.shown);
        } else {
          logger().Debug().Printf("macos_crash_reports: {} cannot be read. {}", d.shown, top.err->Message());
        }
        listed[d.shown] = std::move(ld);
        continue;
      }
      const std::string retiredDir = joinPath(d.dir, "Retired");
      auto retired = readDir(*d.fsys, retiredDir, kMaxReportEntries);
      // One part cut short is enough, since a report missing from the list may be among the
      // entries left out.
      if (!top.complete || (!retired.err && !retired.complete)) {
        if (!cut_.contains(d.shown)) {
          logger().Warn().Printf(
              "macos_crash_reports: {} holds more than {} entries; each scan lists the first {}, and the rest wait "
              "until it holds fewer",
              d.shown, kMaxReportEntries, kMaxReportEntries);
          cut_.insert(d.shown);
        }
        ld.listing = listingState::cut;
      } else if (!retired.err || core::IsNotExist(*retired.err)) {
        // A missing Retired folder is normal and still leaves the listing complete.
        ld.listing = listingState::complete;
        cut_.erase(d.shown);
      } else {
        // Reports found at the top are still taken below; the listing just cannot show that a
        // missing one is gone.
        ld.listing = listingState::notRead;
        logger().Debug().Printf("macos_crash_reports: {} cannot be read. {}", joinPath(d.shown, "Retired"),
                                retired.err->Message());
      }
      std::set<std::string> taken;
      auto take = [&](const std::vector<dirEntry>& entries, std::string_view sub) {
        for (const auto& e : entries) {
          if (!reportName(e.name)) continue;
          const std::string name = sub.empty() ? joinPath(d.dir, e.name) : joinPath(joinPath(d.dir, sub), e.name);
          if (e.type != DT_REG) {
            // Some file systems give no type in a listing, so stat() decides then. Entries known
            // to be links or folders are skipped.
            if (e.type != DT_UNKNOWN) continue;
            auto own = d.fsys->stat(name);
            if (!own || !S_ISREG(own->st_mode)) continue;
          }
          const std::string key = joinPath(d.shown, e.name);
          if (taken.contains(key)) continue;
          auto st = d.fsys->stat(name);
          if (!st) {
            // The file may have moved or gone since the listing, which therefore no longer settles
            // what is missing. Its key is not taken, so a copy found in Retired can still be used.
            if (ld.listing == listingState::complete) ld.listing = listingState::notRead;
            continue;
          }
          taken.insert(key);
          report r;
          r.key = key;
          r.path = sub.empty() ? joinPath(d.shown, e.name) : joinPath(joinPath(d.shown, sub), e.name);
          r.modTime = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
              std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
          r.user = d.user;
          r.fsys = d.fsys;
          r.name = name;
          reports.push_back(std::move(r));
        }
      };
      // The top folder goes first, so a name present in both places is taken from there.
      take(top.entries, "");
      take(retired.entries, "Retired");
      listed[d.shown] = std::move(ld);
    }
    std::erase_if(cut_, [&](const std::string& s) { return !listed.contains(s); });
    std::stable_sort(reports.begin(), reports.end(),
                     [](const report& a, const report& b) { return a.modTime < b.modTime; });
    return reports;
  }

  // Both places must answer that the file does not exist; any other error leaves the question open
  // and the record in place.
  bool reportGone(const std::string& fileName, const reportDir& d) {
    auto inDir = d.fsys->stat(joinPath(d.dir, fileName));
    if (inDir || !core::IsNotExist(inDir.error())) return false;
    auto inRetired = d.fsys->stat(joinPath(joinPath(d.dir, "Retired"), fileName));
    return !inRetired && core::IsNotExist(inRetired.error());
  }

  // Asked about keys that the latest list lacks. A wrong yes would drop the record and let the
  // report be sent again when it turns up, so doubt gives false.
  bool gone(const std::string& key, const std::map<std::string, listedDir>& listed, const homesRead& homes) {
    const std::string folder = parentPath(key);
    auto it = listed.find(folder);
    if (it != listed.end()) {
      switch (it->second.listing) {
        case listingState::complete:
        case listingState::absent:
          return true;
        case listingState::cut: {
          const size_t slash = key.rfind('/');
          return it->second.d.fsys && reportGone(key.substr(slash + 1), it->second.d);
        }
        case listingState::notRead:
          return false;
      }
      return false;
    }
    // With user folders switched off their reports are not looked for, so being unlisted means
    // nothing and the records stay.
    if (!o_.UserDirectories) return false;
    auto o = state_.Owners.find(folder);
    return !homes.missed(key, o == state_.Owners.end() ? std::vector<int64_t>{} : o->second);
  }

  // Keeps the user ids last known for a user folder, which gone() needs once that folder is no
  // longer listed. It runs after scan() has pruned the records, so that owners no record refers to
  // can go as well.
  void noteOwners(const std::map<std::string, listedDir>& listed, bool accountsIncomplete) {
    for (const auto& [shown, ld] : listed) {
      if (!ld.d.user) continue;
      auto it = state_.Owners.find(shown);
      const std::vector<int64_t> none;
      const auto& previous = it == state_.Owners.end() ? none : it->second;
      auto next = ownersAfter(previous, ld.d.uids, accountsIncomplete);
      if (next != previous) {
        state_.Owners[shown] = std::move(next);
        dirty_ = true;
      }
    }
    std::set<std::string> inUse;
    for (const auto& [k, t] : state_.Done) inUse.insert(parentPath(k));
    for (const auto& [k, t] : inflight_) inUse.insert(parentPath(k));
    for (auto it = state_.Owners.begin(); it != state_.Owners.end();) {
      if (!listed.contains(it->first) && !inUse.contains(it->first)) {
        it = state_.Owners.erase(it);
        dirty_ = true;
        continue;
      }
      ++it;
    }
  }

  // Fails only if reading the state fails for a reason other than absence. scan() then sends
  // nothing, as it cannot tell which reports were sent before. Absent or undecodable state begins
  // anew.
  bool load(const core::Context& ctx, core::WallTime now) {
    auto b = o_.State->GetBytes(ctx, kCrashStateKey);
    crashState s;
    if (!b) {
      if (!Absent(b.error())) {
        logger().Warn().Printf("macos_crash_reports: the reports sent cannot be read from the state; tried again next scan. {}",
                               b.error().Message());
        return false;
      }
    } else if (auto d = decodeCrashState(*b)) {
      s = std::move(*d);
    }
    // Zero means no start time yet. Once set it is saved with the state, so a restart does not
    // move it.
    if (s.Since == 0) {
      s.Since = unixSeconds(now - o_.StartFromRel);
      dirty_ = true;
    }
    state_ = std::move(s);
    loaded_ = true;
    return true;
  }

  void save(const core::Context& ctx) {
    auto r = o_.State->SaveBytes(ctx, kCrashStateKey, encodeCrashState(state_));
    if (!r) {
      logger().Warn().Printf("macos_crash_reports: the reports sent cannot be saved to the state. {}",
                             r.error().Message());
      return;
    }
    dirty_ = false;
  }

  std::vector<std::unique_ptr<Event>> scan(const core::Context& ctx, core::WallTime now) {
    std::lock_guard lock(mu_);
    std::vector<std::unique_ptr<Event>> events;
    if (!loaded_ && !load(ctx, now)) return events;
    auto [dirs, homes] = reportDirs(ctx);
    std::map<std::string, listedDir> listed;
    auto reports = list(dirs, listed);
    std::set<std::string> present;
    for (const auto& r : reports) present.insert(r.key);

    // Reports left over at the last limit go first. If the 64 oldest of 100 keep failing to read,
    // they would otherwise use up each scan; this way the other 36 get their turn next.
    std::stable_partition(reports.begin(), reports.end(),
                          [this](const report& r) { return deferred_.contains(r.key); });

    std::set<std::string> nextDeferred;
    int read = 0;
    for (size_t i = 0; i < reports.size(); i++) {
      const report& r = reports[i];
      if (read >= kMaxReportsPerScan) {
        // Reports already done may be among these; that costs nothing, as the next scan passes
        // over them without counting them.
        for (size_t j = i; j < reports.size(); j++) nextDeferred.insert(reports[j].key);
        break;
      }
      const int64_t mod = unixSeconds(r.modTime);
      // A done time of 1000 covers a file modified at 1000, while one rewritten at 1005 is read
      // and sent again.
      if (auto d = state_.Done.find(r.key); d != state_.Done.end() && d->second >= mod) continue;
      if (inflight_.contains(r.key) || state_.Since > mod) continue;
      // A file changed less than 30 s ago may still be being written. It is left for a later scan,
      // as is one with a time in the future.
      if (now - r.modTime < kReportSettle) continue;
      read++;
      auto bytes = readReport(*r.fsys, r.name, o_.MaxFileSize);
      if (!bytes) {
        if (core::Is(bytes.error(), errReportTooLarge) || core::Is(bytes.error(), errReportNotRegular)) {
          logger().Warn().Printf("macos_crash_reports: {} is skipped: {}", r.path, bytes.error().Message());
          // Recorded as done so that later scans do not try it and warn again; a newer
          // modification time opens it once more.
          state_.Done[r.key] = mod;
          dirty_ = true;
        } else {
          logger().Debug().Printf("macos_crash_reports: {} cannot be read, tried again next scan. {}", r.path,
                                  bytes.error().Message());
        }
        continue;
      }
      auto s = summarizeReport(*bytes, reportRef{r.path, r.modTime, r.user});
      if (!s) {
        logger().Warn().Printf("macos_crash_reports: {} is not a report this input reads; skipped. {}", r.path,
                               s.error().Message());
        state_.Done[r.key] = mod;
        dirty_ = true;
        continue;
      }
      std::string body = encodeSummary(s->summary);
      // Holds back a second event for this report until ack() moves the entry to Done. These
      // entries are not part of the saved state.
      inflight_[r.key] = mod;
      auto ev = std::make_unique<Event>();
      ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(s->time);
      ev->BaseFields = fields_;
      ev->EventFields = std::make_shared<EventFields>();
      ev->Annotations = o_.Annotations;
      ev->Message = std::move(body);
      ev->AckID = std::string(kCrashAckPrefix) + r.key;
      // The weak pointer keeps a waiting event from holding the input alive; an acknowledgement
      // after its end does nothing.
      ev->SetAckClosure([weak = weak_from_this(), a = crashAck{r.key, mod}] {
        if (auto self = weak.lock()) self->ack(a);
      });
      events.push_back(std::move(ev));
    }
    deferred_ = std::move(nextDeferred);

    for (auto it = state_.Done.begin(); it != state_.Done.end();) {
      if (!present.contains(it->first) && gone(it->first, listed, homes)) {
        it = state_.Done.erase(it);
        dirty_ = true;
      } else {
        ++it;
      }
    }
    // Dropping an entry makes a later ack() for it do nothing, so no record arises for a file that
    // is gone.
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (!present.contains(it->first) && gone(it->first, listed, homes)) {
        it = inflight_.erase(it);
      } else {
        ++it;
      }
    }
    noteOwners(listed, homes.accountsIncomplete);
    if (dirty_) save(ctx);
    return events;
  }

  const CrashReportsOptions o_;
  const std::shared_ptr<EventFields> fields_;
  const core::Clock& clock_;

  std::mutex mu_;  // guards everything below but nextScan_ and queue_
  crashState state_;
  bool loaded_ = false;
  bool dirty_ = false;
  std::map<std::string, int64_t> inflight_;
  std::set<std::string> deferred_;
  std::set<std::string> cut_;

  // The read task's alone.
  core::SteadyTime nextScan_{};
  std::deque<std::unique_ptr<Event>> queue_;
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// The layout must match decodeCrashState(). A start of 1000 and one report give
// {"since":1000,"done":{"/a/b.ips":1200}}; owners are left out while there are none.
std::string encodeCrashState(const crashState& s) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("since").Int(s.Since).Key("done").BeginObject();
  for (const auto& [k, v] : s.Done) w.Key(k).Int(v);
  w.EndObject();
  if (!s.Owners.empty()) {
    w.Key("owners").BeginObject();
    for (const auto& [k, uids] : s.Owners) {
      w.Key(k).BeginArray();
      for (int64_t u : uids) w.Int(u);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// Missing or null members keep their defaults, and a null owner list reads as empty. One value of
// the wrong type fails the whole state rather than giving part of it.
core::Result<crashState> decodeCrashState(std::string_view bytes) {
  auto j = core::jsonx::Parse(bytes);
  if (!j) return core::Fail(j.error());
  crashState s;
  if (j->is_null()) return s;
  if (!j->is_object()) return core::Fail("the state is no JSON object");
  auto asInt = [](const nlohmann::json& v) -> std::optional<int64_t> {
    // Tested first because is_number_integer() is true for unsigned values too; one above
    // INT64_MAX is refused instead of wrapping to a negative time.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  };
  if (const auto* since = core::jsonx::FindMember(*j, "since"); since && !since->is_null()) {
    auto v = asInt(*since);
    if (!v) return core::Fail("since is no integer");
    s.Since = *v;
  }
  if (const auto* done = core::jsonx::FindMember(*j, "done"); done && !done->is_null()) {
    if (!done->is_object()) return core::Fail("done is no object");
    for (auto it = done->begin(); it != done->end(); ++it) {
      if (it->is_null()) continue;
      auto v = asInt(*it);
      if (!v) return core::Fail("a done time is no integer");
      s.Done[it.key()] = *v;
    }
  }
  if (const auto* owners = core::jsonx::FindMember(*j, "owners"); owners && !owners->is_null()) {
    if (!owners->is_object()) return core::Fail("owners is no object");
    for (auto it = owners->begin(); it != owners->end(); ++it) {
      std::vector<int64_t> uids;
      if (!it->is_null()) {
        if (!it->is_array()) return core::Fail("owners hold no list");
        for (const auto& u : *it) {
          auto v = asInt(u);
          if (!v) return core::Fail("an owner is no integer");
          uids.push_back(*v);
        }
      }
      s.Owners[it.key()] = std::move(uids);
    }
  }
  return s;
}

core::Result<std::shared_ptr<Input>> newCrashReportsInput(CrashReportsOptions o, const core::Clock* clock) {
  if (o.ScanInterval <= core::Duration::zero()) return core::Fail("macos: the crash reports input needs a scan interval");
  if (!o.State) return core::Fail("macos: the crash reports input needs the state database");
  if (o.systemDir.empty()) o.systemDir = std::string(kSystemReports);
  // Without a source of homes the whole set of file functions is replaced, a given open included;
  // the check after it serves callers who bring homes but no open.
  if (!o.files.homes) {
    const core::Clock* accountsClock = clock;
    o.files = hostFilesOf(hostHomes().accountsEvery(kAccountsCache, accountsClock));
  }
  if (!o.files.open) o.files.open = hostFilesOf(homesSource{}).open;
  return std::shared_ptr<Input>(std::make_shared<crashReportsInput>(std::move(o), clock ? *clock : core::RealClock()));
}

core::Result<std::shared_ptr<Input>> NewCrashReportsInput(CrashReportsOptions o) {
  return newCrashReportsInput(std::move(o), nullptr);
}

}  // namespace quorvand::pipeline::input::macos
