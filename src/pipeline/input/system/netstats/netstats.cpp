/*
 * Turns successive readings of a net/dev table into one event per interface, holding how far each
 * counter moved since the reading before. Initialize settles which network namespace to read and
 * takes the baseline; after that Next starts a reading, hands out its events one by one and closes
 * the round with ErrNoData. Within a round, collect calls read for the counters, readLinks for the
 * link state and build for the events, then stores the reading for the next comparison. That
 * stored state has no lock of its own; only the held namespace guards its descriptor, so that
 * Close may run beside a read.
 */
#include "pipeline/input/system/netstats/netstats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/input/system/internal/netns/netns.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system::netstats {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// Runs in step with kColumns, by index: entry 4, transmit.bytes, is read from column 8. Change
// both together.
constexpr const char* kCounterNames[8] = {"receive.bytes",  "receive.packets",  "receive.errs",  "receive.drop",
                                          "transmit.bytes", "transmit.packets", "transmit.errs", "transmit.drop"};
constexpr int kColumns[8] = {0, 1, 2, 3, 8, 9, 10, 11};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using reading = std::map<std::string, Counters>;

// NaN marks a value that could not be read. The count of changes needs its own flag because 0 is a
// valid count.
struct linkState {
  double speed = kNaN, carrier = kNaN, mtu = kNaN;
  uint64_t carrierChanges = 0;
  bool hasChanges = false;
};

// A network namespace held open, with the identity it had when opened.
class heldNamespace {
 public:
  // The open descriptor keeps the namespace alive after its processes have exited, so its last
  // counters can still be read.
  static core::Result<std::unique_ptr<heldNamespace>> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::SysError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // The close below may overwrite errno. The descriptor is closed by hand because no
      // heldNamespace owns it yet.
      int e = errno;
      ::close(fd);
      return core::Fail(core::SysError("stat", path, e));
    }
    auto h = std::make_unique<heldNamespace>();
    h->file_ = fd;
    h->dev_ = st.st_dev;
    h->ino_ = st.st_ino;
    return h;
  }
  ~heldNamespace() { (void)Close(); }

  // Whether path (links followed) is the held namespace.
  bool names(const std::string& path) const {
    // Device and inode together identify a namespace. A path that cannot be examined, such as that
    // of an ended process, counts as a different one.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  // The lock is held for the whole read, so a concurrent Close waits and the descriptor cannot be
  // closed in the middle. After Close the answer is EBADF.
  core::Result<std::string> readDev() {
    std::lock_guard lk(mu_);
    if (file_ < 0) return core::Fail(core::SysError("read", "namespace", EBADF));
    std::string out;
    auto r = netns::Do(file_, [&](const std::string& taskDir) -> core::Result<void> {
      auto t = readFile(taskDir + "/net/dev");
      if (!t) return core::Fail(t.error());
      out = std::move(*t);
      return core::Ok();
    });
    if (!r) return core::Fail(r.error());
    return out;
  }

  core::Result<void> Close() {
    std::lock_guard lk(mu_);
    if (file_ < 0) return core::Ok();
    int rc = ::close(file_);
    // Cleared even when close reports an error: Linux has released the number by then, and a
    // second close could hit a file opened since. It also makes a repeated Close, including the
    // destructor's, do nothing.
    file_ = -1;
    if (rc != 0) return core::Fail(core::SysError("close", "namespace", errno));
    return core::Ok();
  }

 private:
  std::mutex mu_;  // orders readDev and Close
  int file_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Goes up the given number of levels: /proc/12/ns/net with 2 gives /proc/12. The root stays the
// root, and a name without a slash gives a dot.
std::string dirOf(const std::string& p, int up) {
  std::string s = cleanPath(p);
  for (int i = 0; i < up; i++) {
    auto slash = s.rfind('/');
    if (slash == std::string::npos) return ".";
    s = slash == 0 ? "/" : s.substr(0, slash);
  }
  return s;
}

class input final : public Input, public Closer, public PolledInput {
 public:
  explicit input(Config c) : c_(std::move(c)) {
    clock_ = c_.Clock ? c_.Clock : &core::RealClock();
    // Copied so that adding period_sec leaves the caller's fields alone. All events of this input
    // share the one copy.
    fields_ = c_.Fields ? std::make_shared<EventFields>(*c_.Fields) : std::make_shared<EventFields>();
    double secs = std::chrono::duration<double>(c_.Interval).count();
    // Rounded to whole seconds, so an interval of 9.6 s is written as 10.
    fields_->V.insert_or_assign("period_sec", std::to_string(static_cast<int64_t>(std::nearbyint(secs))));
    if (c_.Annotations.Type.empty()) c_.Annotations.Type = "net_stats";
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    openNamespace();
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = c_.Interval;
    conf->MaxPolling = c_.Interval;
    conf->Annotations = std::make_shared<const EventAnnotations>(c_.Annotations);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string Name() const override { return "netstats"; }

  // A null queue means no round is running; an empty one means the round has just ended. With two
  // interfaces the calls give event, event, ErrNoData, and the call after that reads again.
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    if (!queue_) {
      queue_ = collect(ctx.Draining);
    }
    if (queue_->empty()) {
      queue_.reset();
      return core::Fail(ErrNoData);
    }
    auto ev = std::move(queue_->front());
    queue_->pop_front();
    return ev;
  }

  core::Result<void> Close() override {
    if (!ns_) return core::Ok();
    return ns_->Close();
  }

 private:
  void openNamespace() {
    if (!c_.NsPath.empty() && !ns_) {
      auto h = heldNamespace::open(c_.NsPath);
      if (!h) {
        logger().Debug().Printf("not holding the network namespace of {}, read through its process only. {}",
                                c_.NsPath, h.error().Message());
      } else {
        ns_ = std::move(*h);
      }
    }
    // Compared by identity, not by path. Once this matches, read answers nothing for the rest of
    // the input's life.
    if (ns_ && !c_.HostNSPath.empty() && ns_->names(c_.HostNSPath)) {
      logger().Debug().Printf("{} names the host's network, not the pod's: its pid is another process's. not reading it",
                              c_.NsPath);
      (void)ns_->Close();
      ns_.reset();
      notThePods_ = true;
    } else if (!c_.Owner.empty() && !owned()) {
      logger().Debug().Printf("{} is not the process of container {}. reading through it only, from its first reading",
                              c_.NsPath, c_.Owner);
      if (ns_) {
        (void)ns_->Close();
        ns_.reset();
      }
      // Starting from zero would report the whole counters of a process that may not belong to the
      // container.
      c_.FromZero = false;
    }
    // The baseline: nothing to compare yet, so the first Next answers no
    // data and the first events come one polling interval later.
    queue_ = collect(false);
    // Each counter's full value is put in held_ and the baseline is set back to zero. If the
    // baseline read 500 bytes and the next reading 700, that reading's event says 700 and the held
    // 500 is dropped, so nothing counts twice. The held event goes out only if draining finds no
    // newer reading of the interface.
    if (c_.FromZero && !previous_.empty()) {
      reading zero;
      for (auto& [name, _] : previous_) zero[name] = Counters{};
      auto evs = build(previous_, zero, {});
      for (auto& e : evs) {
        std::string dev = deviceOf(*e);
        held_[dev] = std::move(e);
      }
      previous_ = zero;
    }
  }

  static std::string deviceOf(const Event& e) {
    auto* v = e.EventFields ? e.EventFields->V.get("device") : nullptr;
    return v ? std::get<std::string>(*v) : std::string();
  }

  // The namespace is compared again after the cgroup was read, since the pid may have passed to
  // another process in between. An unreadable cgroup counts as not owned.
  bool owned() {
    const std::string cgroup = dirOf(c_.NsPath, 2) + "/cgroup";
    auto t = readFile(cgroup);
    if (!t) {
      logger().Debug().Printf("failed to read the cgroup of {}. {}", c_.NsPath, t.error().Message());
      return false;
    }
    return t->find(c_.Owner) != std::string::npos && (!ns_ || ns_->names(c_.NsPath));
  }

  std::optional<reading> readStats() {
    auto t = c_.Fsys ? c_.Fsys(c_.Path) : readFile(c_.Path);
    if (!t) {
      logger().Debug().Printf("failed to read {}. {}", c_.Path, t.error().Message());
      return std::nullopt;
    }
    return parseStats(*t, c_.Path);
  }

  // The path is preferred while it still names the held namespace. If the process has gone, or the
  // reading is empty, the held descriptor is read instead.
  std::optional<reading> read() {
    if (notThePods_) return std::nullopt;
    if (!ns_) return readStats();
    if (ns_->names(c_.NsPath)) {
      auto r = readStats();
      // Checked a second time because the pid may change hands during the read, and the counters
      // would then be another namespace's.
      if (r && !r->empty() && ns_->names(c_.NsPath)) return r;
    }
    auto t = ns_->readDev();
    if (!t) {
      logger().Debug().Printf("failed to read the network namespace of {}. {}", c_.NsPath, t.error().Message());
      return std::nullopt;
    }
    return parseStats(*t, c_.NsPath);
  }

  std::map<std::string, linkState> readLinks(const reading& r) {
    std::map<std::string, linkState> out;
    auto num = [](const std::string& p) -> std::optional<int64_t> {
      auto t = readFile(p);
      int64_t v;
      if (!t || !parseInt(trim(*t), v)) return std::nullopt;
      return v;
    };
    for (auto& [name, _] : r) {
      const std::string dir = c_.SysClassNet + "/" + name;
      linkState l;
      // The kernel reports -1 when it does not know the speed; that stays NaN.
      if (auto v = num(dir + "/speed"); v && *v > 0) l.speed = static_cast<double>(*v);
      if (auto v = num(dir + "/carrier"); v && (*v == 0 || *v == 1)) {
        l.carrier = static_cast<double>(*v);
      } else if (auto op = readFile(dir + "/operstate"); op && trim(*op) == "down") {
        // Reading carrier fails on an interface that is switched off, so operstate decides, and
        // down counts as no carrier.
        l.carrier = 0;
      }
      if (auto v = num(dir + "/carrier_changes"); v && *v >= 0) {
        l.carrierChanges = static_cast<uint64_t>(*v);
        l.hasChanges = true;
      }
      if (auto v = num(dir + "/mtu"); v && *v > 0) l.mtu = static_cast<double>(*v);
      out[name] = l;
    }
    return out;
  }

  // An interface absent from prev gets no event, as there is nothing to subtract; it appears from
  // the next reading on.
  std::vector<std::unique_ptr<Event>> build(const reading& cur, const reading& prev,
                                            const std::map<std::string, linkState>& links) {
    std::vector<std::unique_ptr<Event>> out;
    for (auto& [name, now] : cur) {
      auto p = prev.find(name);
      if (p == prev.end()) continue;
      auto ev = std::make_unique<Event>();
      ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(readAt_);
      ev->Annotations = c_.Annotations;
      ev->BaseFields = fields_;
      ev->EventFields = std::make_shared<EventFields>();
      ev->EventFields->V.insert_or_assign("device", name);
      ev->IndexOmit.insert("period_sec");
      for (int i = 0; i < 8; i++) {
        uint64_t a = now.v[i], b = p->second.v[i];
        // A counter that went backwards, as when an interface is created anew, gives 0.
        // Subtracting 900 from 100 unsigned would give a huge number.
        ev->Metrics.push_back({c_.Prefix + kCounterNames[i], a >= b ? static_cast<double>(a - b) : 0.0});
      }
      if (!c_.SysClassNet.empty()) {
        linkState l;
        if (auto it = links.find(name); it != links.end()) l = it->second;
        double changes = kNaN;
        auto pc = carrierChanges_.find(name);
        // Unlike the counters above, a count that fell or has no earlier value gives NaN, not 0.
        if (l.hasChanges && pc != carrierChanges_.end() && l.carrierChanges >= pc->second)
          changes = static_cast<double>(l.carrierChanges - pc->second);
        ev->Metrics.push_back({c_.Prefix + "link.speed_mbps", l.speed});
        ev->Metrics.push_back({c_.Prefix + "link.carrier", l.carrier});
        ev->Metrics.push_back({c_.Prefix + "link.carrier_changes", changes});
        ev->Metrics.push_back({c_.Prefix + "mtu", l.mtu});
      }
      out.push_back(std::move(ev));
    }
    return out;
  }

  std::unique_ptr<std::deque<std::unique_ptr<Event>>> collect(bool draining) {
    auto q = std::make_unique<std::deque<std::unique_ptr<Event>>>();
    // Taken once before reading, so all events of the round carry the same time.
    readAt_ = clock_->Now();
    auto r = read();
    // previous_ is left as it was, so the next good reading covers the gap as well. When draining,
    // the held events are the last chance to report anything.
    if (!r || r->empty()) {
      if (draining) {
        for (auto& [_, e] : held_) q->push_back(std::move(e));
        held_.clear();
      }
      return q;
    }
    std::map<std::string, linkState> links;
    if (!c_.SysClassNet.empty()) links = readLinks(*r);
    for (auto& e : build(*r, previous_, links)) {
      // The fresh event already contains what the held one would say.
      held_.erase(deviceOf(*e));
      q->push_back(std::move(e));
    }
    if (draining) {
      // Only interfaces missing from this reading still need their held event. This must come
      // before the reading is moved into previous_ below.
      for (auto& [name, e] : held_)
        if (!r->contains(name)) q->push_back(std::move(e));
      held_.clear();
    }
    previous_ = std::move(*r);
    // Rebuilt from this reading alone, so an interface whose count could not be read starts over
    // with NaN.
    carrierChanges_.clear();
    for (auto& [name, l] : links)
      if (l.hasChanges) carrierChanges_[name] = l.carrierChanges;
    return q;
  }

  Config c_;
  core::Clock* clock_;
  std::shared_ptr<EventFields> fields_;
  reading previous_;
  std::unique_ptr<std::deque<std::unique_ptr<Event>>> queue_;
  core::WallTime readAt_{};
  std::map<std::string, uint64_t> carrierChanges_;
  std::unique_ptr<heldNamespace> ns_;
  // Never set back to false.
  bool notThePods_ = false;
  std::map<std::string, std::unique_ptr<Event>> held_;
};

}  // namespace

std::map<std::string, Counters> parseStats(std::string_view text, const std::string& source) {
  std::map<std::string, Counters> out;
  int n = 0;
  forEachLine(text, [&](std::string_view line) {
    // The first two lines are column headings.
    if (n++ < 2) return true;
    // The last colon ends the name, as an alias may contain one itself: in eth0:1: the name is
    // eth0:1.
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) {
      if (!trim(line).empty())
        logger().Debug().Printf("unexpected line in {}: {}", source, core::text::Quote(trim(line)));
      return true;
    }
    auto f = fields(line.substr(colon + 1));
    // The highest column used is index 11, so twelve fields are the least that will do.
    if (f.size() <= 11) {
      logger().Debug().Printf("unexpected number of fields in {}: {}", source, core::text::Quote(trim(line)));
      return true;
    }
    Counters c;
    for (int i = 0; i < 8; i++) {
      std::string_view v = f[static_cast<size_t>(kColumns[i])];
      if (!parseUint(v, c.v[i])) {
        // One bad number costs only its own counter; the rest of the line still counts.
        c.v[i] = 0;
        logger().Debug().Printf("failed to parse {} in {}: {}. {}", kCounterNames[i], source, core::text::Quote(v),
                                numError("ParseUint", v));
      }
    }
    // If a name occurs twice, the later line wins.
    out[std::string(trim(line.substr(0, colon)))] = c;
    return true;
  });
  return out;
}

core::Result<std::shared_ptr<Input>> NewInput(Config c) {
  if (c.Path.empty()) return core::Fail("netstats: Path is required");
  return std::shared_ptr<Input>(std::make_shared<input>(std::move(c)));
}

}  // namespace quorvand::pipeline::input::system::netstats
