/*
 * Turns the socket tables of a net directory into events. The first Next call of a round runs
 * collect, which reads each table with ReadTable, queues a record per listener or connection group
 * and, when owners are configured, asks the owner cache which processes hold the listening and
 * service sockets. Each call then formats one queued record, and the call that finds the queue
 * drained answers ErrNoData and arms the next round. The owner cache keeps holders and misses
 * between rounds, so the process directories are seldom walked. The address resolver carries its
 * own lock, while the input and its cache have none and rely on a single caller.
 */
#include "pipeline/input/system/netsockettable/input.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/running_pipeline_pool.h"

namespace quorvand::pipeline::input::system::netsockettable {
namespace {

using namespace std::chrono_literals;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

class ipResolver final : public IPResolver {
 public:
  void CompareAndDelete(const std::string& a, const std::string& n) override {
    std::unique_lock lk(mu_);
    // Comparing and erasing under one exclusive lock means a name stored by another task in
    // between cannot be removed by mistake.
    auto it = m_.find(a);
    if (it != m_.end() && it->second == n) m_.erase(it);
  }
  void Delete(const std::string& a) override {
    std::unique_lock lk(mu_);
    m_.erase(a);
  }
  std::string Resolve(const std::string& a) override {
    std::shared_lock lk(mu_);
    auto it = m_.find(a);
    // The name is copied while the shared lock is still held, so a later Store cannot change what
    // the caller got.
    return it == m_.end() ? std::string() : it->second;
  }
  void Store(const std::string& a, const std::string& n) override {
    std::unique_lock lk(mu_);
    m_[a] = n;
  }

 private:
  std::shared_mutex mu_;  // guards m_
  std::unordered_map<std::string, std::string> m_;
};

struct owner {
  int pid = 0;
  std::string comm;
};

// Accepts a whole decimal number above zero, so "812" passes while "self", "12a", "0" and values
// too big for int fail. The tests run in this order because v may be uninitialised until the parse
// has succeeded.
bool positiveNumber(const char* s, int& v) {
  std::string_view t(s);
  if (t.empty() || t.front() == '+' || t.front() == '-') return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && v > 0;
}

// Socket inodes to the processes holding them, rationed.
class ownerCache {
 public:
  ownerCache(std::string procRoot, core::Clock* clock) : procRoot_(std::move(procRoot)), clock_(clock) {}

  // Answers from the cache and scans only for inodes that are neither known nor recently missed.
  // The caller must pass its full set each time, since entries it does not ask for are forgotten
  // at the end.
  std::unordered_map<int64_t, owner> lookup(const std::vector<int64_t>& want) {
    auto now = clock_->Steady();
    revalidate(now);
    std::vector<int64_t> look;
    for (int64_t i : want) {
      if (known_.contains(i)) continue;
      auto m = missed_.find(i);
      if (m != missed_.end() && now - m->second < 600s) continue;
      look.push_back(i);
    }
    // When the last scan is less than 60 s old, the unknown inodes are left out of the answer but
    // not recorded as missed, so the next lookup tries them again.
    if (!look.empty() && (!lastScan_ || now - *lastScan_ >= 60s)) {
      lastScan_ = now;
      auto found = scan(look);
      for (int64_t i : look) {
        auto f = found.find(i);
        if (f != found.end()) {
          known_[i] = f->second;
          missed_.erase(i);
        } else {
          // The time of the failed scan starts the 600 s wait. Inodes in look are never in known_,
          // so an inode is in at most one of the two maps.
          missed_[i] = now;
        }
      }
    }
    std::unordered_set<int64_t> asked(want.begin(), want.end());
    // Forgetting closed sockets keeps both maps no larger than the caller's set.
    std::erase_if(known_, [&](const auto& kv) { return !asked.contains(kv.first); });
    std::erase_if(missed_, [&](const auto& kv) { return !asked.contains(kv.first); });
    std::unordered_map<int64_t, owner> out;
    for (int64_t i : want)
      if (auto k = known_.find(i); k != known_.end()) out[i] = k->second;
    return out;
  }

 private:
  std::string dirOf(int pid) const { return procRoot_ + "/" + std::to_string(pid); }

  // Each call checks with one stat per process that the owner still exists. At most every 60 s it
  // also rereads the fd links and the command name, which catches a closed socket, a renamed
  // process or a pid taken over by another process.
  void revalidate(core::SteadyTime now) {
    bool deep = !lastCheck_ || now - *lastCheck_ >= 60s;
    if (deep) lastCheck_ = now;
    // Grouping by pid visits each process once, and lets the loop below erase from known_ without
    // iterating over it.
    std::map<int, std::vector<int64_t>> byPid;
    for (auto& [inode, o] : known_) byPid[o.pid].push_back(inode);
    for (auto& [pid, inodes] : byPid) {
      struct stat st {};
      if (::stat(dirOf(pid).c_str(), &st) != 0) {
        for (int64_t i : inodes) known_.erase(i);
        continue;
      }
      if (!deep) continue;
      auto held = socketInodes(dirOf(pid));
      std::unordered_set<int64_t> holds(held.begin(), held.end());
      std::string comm = readComm(dirOf(pid));
      for (int64_t i : inodes) {
        if (holds.contains(i))
          known_[i].comm = comm;
        else
          known_.erase(i);
      }
    }
  }

  // Walks the processes in ascending pid order and stops once every wanted inode has a holder. For
  // a socket shared by several processes the lowest pid wins, whatever order readdir returns.
  std::unordered_map<int64_t, owner> scan(const std::vector<int64_t>& want) {
    std::unordered_map<int64_t, owner> found;
    DIR* d = ::opendir(procRoot_.c_str());
    if (!d) {
      logger().Debug().Printf("failed to list {}. {}", procRoot_, core::ErrnoText(errno));
      return found;
    }
    std::vector<int> pids;
    while (auto* e = ::readdir(d)) {
      int pid;
      if (positiveNumber(e->d_name, pid)) pids.push_back(pid);
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    std::unordered_set<int64_t> wanted(want.begin(), want.end());
    for (int pid : pids) {
      std::optional<std::string> comm;
      for (int64_t i : socketInodes(dirOf(pid))) {
        if (!wanted.contains(i) || found.contains(i)) continue;
        // The command name is read once per process, and only if it holds a wanted socket.
        if (!comm) comm = readComm(dirOf(pid));
        found[i] = owner{pid, *comm};
      }
      // Compares with the set rather than the vector: a repeated inode in want would otherwise
      // keep the sizes from ever matching.
      if (found.size() == wanted.size()) break;
    }
    return found;
  }

  std::string procRoot_;
  core::Clock* clock_;
  std::unordered_map<int64_t, owner> known_;
  std::unordered_map<int64_t, core::SteadyTime> missed_;
  // Unset until the first scan or check, so the first one is never held back.
  std::optional<core::SteadyTime> lastScan_, lastCheck_;
};

struct record {
  std::string protocol;
  Record key;
  TableGroup group;
  // Set by attachOwners alone; without it the line ends after the connection count.
  std::optional<owner> own;
};

class input final : public Input, public PolledInput {
 public:
  explicit input(Config c) : c_(std::move(c)) {
    // Set before owners_ is built, because the cache keeps this pointer. The clock is not owned
    // and must outlive the input.
    clock_ = c_.Clock ? c_.Clock : &core::RealClock();
    if (c_.Ephemeral == PortRange{}) c_.Ephemeral = DefaultEphemeralPorts;
    fields_ = c_.Fields ? std::make_shared<EventFields>(*c_.Fields) : std::make_shared<EventFields>();
    if (c_.Annotations.Type.empty()) c_.Annotations.Type = "net_socket_table";
    if (!c_.OwnersProcPath.empty()) owners_ = std::make_unique<ownerCache>(c_.OwnersProcPath, clock_);
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = c_.Interval;
    conf->MaxPolling = c_.Interval;
    conf->Annotations = std::make_shared<const EventAnnotations>(c_.Annotations);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string Name() const override { return "net_socket_table"; }

  // A collection's records are handed out one per call; the call after
  // the last one answers no data, so that one collection is made per
  // polling interval.
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    if (!collected_) {
      collect();
      collected_ = true;
    }
    // A round without records ends here in the same call that collected it, so the caller still
    // sees ErrNoData.
    if (next_ >= pending_.size()) {
      pending_.clear();
      next_ = 0;
      collected_ = false;
      return core::Fail(ErrNoData);
    }
    return event(pending_[next_++]);
  }

 private:
  void collect() {
    // Taken once, so all events of a round carry the same time.
    ts_ = clock_->Now();
    pending_.clear();
    next_ = 0;
    size_t total = 0;
    for (auto& [_, s] : sizes_) total += s.first + s.second;
    pending_.reserve(total);
    for (std::string_view t : kTables) {
      auto& hint = sizes_[std::string(t)];
      auto table = ReadTable(c_.Path, t, hint.first, hint.second, c_.Group, c_.Ephemeral, c_.Fsys);
      // A table that cannot be read, such as tcp6 where it does not exist, is skipped and its size
      // hint stays as it was.
      if (!table) continue;
      hint = {table->Groups.size(), table->Listen.size()};
      for (auto& [_, l] : table->Listen) {
        // A listener is queued as a group of one with equal port bounds, so event formats both
        // kinds alike: bounds 22 and 22 print as "22".
        Record key{l.LocalAddr, 0, l.RemoteAddr, 0, l.State, 0};
        pending_.push_back({std::string(t), key, TableGroup{l.LocalPort, l.LocalPort, l.RemotePort, l.RemotePort, 1,
                                                            l.INode},
                            std::nullopt});
      }
      for (auto& [key, g] : table->Groups) pending_.push_back({std::string(t), key, g, std::nullopt});
    }
    if (owners_) attachOwners();
  }

  // True for TCP listeners and for UDP service sockets. ReadTable leaves State empty for UDP
  // alone; such a socket needs a local port in its key, no remote port and a port outside the
  // ephemeral range. UDP port 53 with remote port 0 qualifies under the default range, port 41000
  // does not.
  bool wantsOwner(const record& r) const {
    if (r.key.State == "LISTEN") return true;
    return r.key.State.empty() && r.key.LocalPort != 0 && r.group.maxRemotePort == 0 &&
           !c_.Ephemeral.Contains(r.key.LocalPort);
  }

  void attachOwners() {
    std::vector<int64_t> want;
    // Inode 0 stands for a missing or unreadable inode, so it is not looked up. A group offers the
    // inode of its first socket.
    for (auto& r : pending_)
      if (wantsOwner(r) && r.group.inode > 0) want.push_back(r.group.inode);
    auto found = owners_->lookup(want);
    for (auto& r : pending_) {
      if (!wantsOwner(r) || r.group.inode <= 0) continue;
      if (auto f = found.find(r.group.inode); f != found.end()) r.own = f->second;
    }
  }

  std::unique_ptr<Event> event(const record& r) {
    auto ev = std::make_unique<Event>();
    ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(ts_);
    ev->Annotations = c_.Annotations;
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->EventFields->V.insert_or_assign("protocol", r.protocol);
    if (!r.key.State.empty()) ev->EventFields->V.insert_or_assign("tcp_state", r.key.State);
    std::string name = c_.Resolver ? c_.Resolver->Resolve(r.key.RemoteAddr) : "";
    std::string msg = r.key.LocalAddr + "," + portRange(r.group.minLocalPort, r.group.maxLocalPort) + "," +
                      r.key.RemoteAddr + "," + portRange(r.group.minRemotePort, r.group.maxRemotePort) + "," + name +
                      "," + std::to_string(r.group.connections);
    // readComm has already replaced commas, so the command adds exactly one column.
    if (r.own) msg += "," + std::to_string(r.own->pid) + "," + r.own->comm;
    ev->Message = msg;
    return ev;
  }

  Config c_;
  core::Clock* clock_;
  std::shared_ptr<EventFields> fields_;
  std::unique_ptr<ownerCache> owners_;
  // Per table, the group and listener counts of the last good read, used to reserve memory for the
  // next.
  std::map<std::string, std::pair<size_t, size_t>> sizes_;
  std::vector<record> pending_;
  size_t next_ = 0;
  bool collected_ = false;
  core::WallTime ts_{};
};

}  // namespace

std::shared_ptr<IPResolver> NewIPResolver() { return std::make_shared<ipResolver>(); }

core::Result<std::shared_ptr<Input>> NewInput(Config c) {
  if (c.Path.empty()) return core::Fail("netsockettable: Path is required");
  return std::shared_ptr<Input>(std::make_shared<input>(std::move(c)));
}

std::string readComm(const std::string& procDir) {
  std::string raw;
  FILE* f = std::fopen((procDir + "/comm").c_str(), "rb");
  if (!f) return "";
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
  std::fclose(f);
  if (!raw.empty() && raw.back() == '\n') raw.pop_back();
  std::string out;
  std::string_view s = raw;
  while (!s.empty()) {
    auto d = core::text::DecodeRune(s);
    char32_t r = d.rune;
    if (r == ',' || r < 0x20 || r == 0x7F) {
      out += '_';
    } else {
      core::text::AppendRune(out, r);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::vector<int64_t> socketInodes(const std::string& procDir) {
  std::vector<int64_t> out;
  const std::string fdDir = procDir + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return out;
  char link[64];
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    auto* e = ::readdir(d);
    if (!e) {
      if (errno != 0) logger().Debug().Printf("failed to list {}. {}", fdDir, core::ErrnoText(errno));
      break;
    }
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    // readlinkat adds no terminator and cuts long targets silently, so a result that fills the
    // buffer may be incomplete and is skipped.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    std::string_view t(link, static_cast<size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    // Drops the 8 bytes of "socket:[" and the closing bracket: "socket:[5001]" has 13 bytes, and
    // 13 - 9 leaves the 4 of "5001".
    t = t.substr(8, t.size() - 9);
    int64_t v;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) out.push_back(v);
  }
  ::closedir(d);
  return out;
}

}  // namespace quorvand::pipeline::input::system::netsockettable
