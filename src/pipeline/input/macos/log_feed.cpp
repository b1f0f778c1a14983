// The log feed: the `log-reader` child's runs, the custody of entries
// until the outputs acknowledge them, the resume point, and the
// "macos-logs" and "macos-log-counts" inputs over it.
#include "pipeline/input/macos/log_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/channel.h"
#include "core/log/logger.h"
#include "core/sigpipe.h"
#include "pipeline/field_names.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/record.h"
#include "pipeline/input/macos/unified_log_json.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

// The state holds the resume point under this key as decimal nanoseconds since the epoch.
constexpr std::string_view kResumeKey = "macos.logs.resume";
// The capacity of the entry queue and of the record queue alike.
constexpr size_t kFeedQueue = 1024;
constexpr core::Duration kRestartDelay = std::chrono::seconds(10);
// Printed in the restart warning in place of kRestartDelay, so the two must be changed together.
constexpr std::string_view kRestartDelayText = "10s";
constexpr core::Duration kSaveEvery = std::chrono::seconds(10);
// Waited once before SIGTERM and once more before SIGKILL, so a child that ignores the end of its
// input is killed after about 10 s.
constexpr core::Duration kTermDelay = std::chrono::seconds(5);
constexpr core::Duration kCountsStall = std::chrono::seconds(10);
// How long "macos-logs" waits for an entry before it reports no data.
constexpr core::Duration kEntryWait = std::chrono::milliseconds(200);
constexpr std::string_view kCountsStallText = "10s";
constexpr size_t kLineStart = 64 * 1024;
// Compared with the unfinished rest of the buffer once whole lines are taken out, so a line may
// pass the limit by less than one 64 KiB read if its newline comes in that same read.
constexpr size_t kLineMax = 8 * 1024 * 1024;
constexpr size_t kStderrLineMax = 64 * 1024;
// How often the per-run readers look whether they are told to stop.
constexpr int kPollMillis = 100;

int64_t feedNanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Resetting to -1 makes a second close do nothing; otherwise it could close an unrelated
// descriptor that was given the same number since.
void closeFeedFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child of childproc as a helperProcess. It keeps duplicates of the
// three pipe ends, so that the relay and drain tasks read descriptors that
// Child::Wait does not close under them.
class childHelper final : public helperProcess {
 public:
  // Once the Child's own write end is closed, in_ is the one left here, and closing it gives the
  // child its end of input. The duplicates are close-on-exec, so a program executed later does not
  // inherit them and hold the pipes open.
  explicit childHelper(std::unique_ptr<core::childproc::Child> c) : child_(std::move(c)) {
    in_ = ::fcntl(child_->StdinFd(), F_DUPFD_CLOEXEC, 0);
    out_ = ::fcntl(child_->StdoutFd(), F_DUPFD_CLOEXEC, 0);
    err_ = ::fcntl(child_->StderrFd(), F_DUPFD_CLOEXEC, 0);
    child_->CloseStdin();
  }
  // The output descriptors close here, so the tasks that read them must be joined before the
  // helper is destroyed, as runOnce does.
  ~childHelper() override {
    closeStdin();
    child_.reset();
    closeFeedFd(out_);
    closeFeedFd(err_);
  }
  // The lock covers in_ itself, not the use of the number after the return. A write must therefore
  // not overlap closeStdin: runOnce sends the configuration before it starts the watcher.
  int stdinFd() override {
    std::lock_guard lk(mu_);
    return in_;
  }
  void closeStdin() override {
    std::lock_guard lk(mu_);
    closeFeedFd(in_);
  }
  // Set in the constructor and closed in the destructor alone, so reading them needs no lock.
  int stdoutFd() override { return out_; }
  int stderrFd() override { return err_; }
  // An unsuccessful exit becomes an error that carries the status text, which runOnce hands on to
  // the restart warning.
  core::Result<void> wait() override {
    auto st = child_->Wait();
    if (!st) return core::Fail(st.error());
    if (!st->Success()) return core::Fail(st->String());
    return core::Ok();
  }
  void signal(int sig) override { child_->Signal(sig); }

 private:
  std::unique_ptr<core::childproc::Child> child_;
  std::mutex mu_;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Reads fd until its end, a failure or stop, handing each chunk to fn.
// Polls so that a pipe held open by a grandchild cannot keep it forever.
template <typename F>
void readUntilEnd(int fd, const std::atomic<bool>& stop, F&& fn) {
  char buf[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kPollMillis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      // The flag is looked at when 100 ms pass without data, so what already lies in the pipe is
      // still read after stop is set.
      if (stop.load()) return;
      continue;
    }
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the end of the pipe; a read failure ends the loop in the same way, unreported.
    if (r <= 0) return;
    fn(std::string_view(buf, static_cast<size_t>(r)));
  }
}

// Builds the one line the child reads from its standard input; the newline ends it, as the input
// stays open afterwards. Durations are written as their raw tick counts.
std::string encodeReaderConfig(const LogReaderConfig& c) {
  nlohmann::ordered_json j;
  j["packs"] = nlohmann::ordered_json::array();
  for (const auto& p : c.Packs) j["packs"].push_back(p);
  if (c.Packs.empty()) j["packs"] = nullptr;
  j["rate_limit"] = c.RateLimit;
  j["pack_rate_limit"] = c.PackRateLimit;
  j["counts_only"] = c.CountsOnly;
  j["catch_up"] = c.CatchUp.count();
  j["resume"] = c.Resume;
  nlohmann::ordered_json n;
  n["enabled"] = c.Noise.Enabled;
  n["every"] = c.Noise.Every.count();
  n["window"] = c.Noise.Window.count();
  n["start_delay"] = c.Noise.StartDelay.count();
  n["top"] = c.Noise.Top;
  n["samples"] = c.Noise.Samples;
  j["noise"] = std::move(n);
  // The replace handler puts a substitute character where a string holds invalid UTF-8; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

core::Result<void> writeAllFd(int fd, std::string_view s) {
  if (fd < 0) return core::Fail("write: the standard input of the log reader is closed");
  // Writing to a child that has already gone then fails with EPIPE, which is returned, instead of
  // the signal ending this process.
  core::SigpipeBlock block;
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(std::string("write: ") + std::strerror(errno));
    // A pipe may take just part of the data; the loop goes on with what is left.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// seq is the entry's number in the custody book. It stays 0 for noise samples, which are not taken
// into custody.
struct feedEntry {
  logOut out;
  uint64_t seq = 0;
};

// The acknowledgement payload of every entry event: the book, the
// sequence number rides in the value's number.
class feedAck final : public AckPayload {
 public:
  // The payload shares ownership of the book and does not refer to the feed, so an acknowledgement
  // that comes after the feed is gone still finds a live book.
  explicit feedAck(std::shared_ptr<custodyBook> b) : book(std::move(b)) {}
  static void Run(const AckValue& v) {
    if (v.Number <= 0) return;
    if (auto* self = v.Object.As<feedAck>()) self->book->ack(static_cast<uint64_t>(v.Number));
  }
  std::shared_ptr<custodyBook> book;
};

// One run's count records that could not be queued at once.
struct recordStall {
  // When the queue first refused a record; unset while records go in at once.
  std::optional<core::SteadyTime> since;
  int64_t dropped = 0;

  // Closes a stall with a single warning that gives the total dropped, and does nothing visible if
  // no record was lost.
  void end() {
    if (dropped > 0) {
      logger().Warn().Printf("macos_log_counts: {} count records were dropped while the counts pipeline took none",
                             dropped);
    }
    since.reset();
    dropped = 0;
  }
};

// Runs the child on one task and hands its output to the two inputs. The run task reads the
// child's lines, books each log entry in custody and queues it, and queues count records apart.
// The inputs take from the queues on their own threads, and acknowledgements release entries from
// the book. The smallest time still needed becomes the resume point, which save() stores and the
// next child receives. start() and close() bracket the run task.
class logFeed {
 public:
  logFeed(LogsOptions o, core::Clock& clock)
      : o_(std::move(o)),
        clock_(clock),
        fields_(o_.Fields ? std::make_shared<EventFields>(*o_.Fields) : std::make_shared<EventFields>()),
        book_(std::make_shared<custodyBook>(clock)),
        ackRef_(MakeAckPayload<feedAck>(book_)),
        entries_(kFeedQueue),
        records_(kFeedQueue),
        countsOpen_(o_.Counts),
        countsDone_(core::WithCancel(core::Background())) {
    // Without a counts input nobody takes records, so the signal that ends a wait for the counts
    // pipeline is raised from the start.
    if (!o_.Counts) countsDone_.Cancel();
    if (!o_.helper) o_.helper = startHelper;
    // event() picks these names by position, 0 for pack up to 6 for template, so the order here
    // and the indexes there must change together.
    const std::string sep(FieldsSeparator());
    for (std::string_view last : {"pack", "category", "level", "process", "subsystem", "repeats", "template"}) {
      names_.push_back("macos" + sep + "log" + sep + std::string(last));
    }
  }
  ~logFeed() { close(); }

  // The run's tasks read these two without a lock, so a different value has to be set before
  // start().
  core::Duration termDelay = kTermDelay;
  core::Duration countsStall = kCountsStall;

  void start() {
    std::lock_guard lk(runMu_);
    if (running_) return;
    ctx_ = core::WithCancel(core::WithClock(core::Background(), clock_));
    if (o_.State) {
      auto b = o_.State->GetBytes(core::Background(), kResumeKey);
      if (!b) {
        // A missing value is the normal first start and gives no warning; other read errors do,
        // and the feed then starts without a resume point.
        if (!Absent(b.error())) {
          logger().Warn().Printf("macos_logs: the resume point cannot be read from the state; no catch-up. {}",
                                 b.error().Message());
        }
      } else {
        int64_t v = 0;
        const char* end = b->data() + b->size();
        auto [p, ec] = std::from_chars(b->data(), end, v, 10);
        // The whole value must be a decimal integer: "12x" stops parsing before the end and is
        // ignored like an empty value.
        if (ec == std::errc() && p == end && !b->empty()) {
          if (!o_.Reader.CountsOnly) book_->setAcked(v);
          // saved_ mirrors what the state holds, so that save() writes a changed point only.
          std::lock_guard sk(saveMu_);
          saved_ = v;
        }
      }
    }
    running_ = true;
    // The task gets its own copy of the context, because runMu_ guards the member and the task
    // does not take that lock.
    task_ = std::jthread([this, ctx = ctx_] { loop(ctx); });
  }

  // Cancels the run, joins it, then saves. The join can last until the watcher has sent SIGKILL.
  // Saving after it lets the resume point count the entries that the run booked to its very end.
  void close() {
    {
      std::lock_guard lk(runMu_);
      if (!running_) return;
      running_ = false;
      ctx_.Cancel();
    }
    if (task_.joinable()) task_.join();
    save();
  }

  // The lock is held from reading the point to storing it, so that of two concurrent saves the one
  // with the older point cannot overwrite the newer. After a failure saved_ keeps its value and
  // the next call tries again.
  void save() {
    std::lock_guard lk(saveMu_);
    const int64_t r = book_->resume();
    if (!o_.State || r == saved_) return;
    auto res = o_.State->SaveBytes(core::Background(), kResumeKey, std::to_string(r));
    if (!res) {
      logger().Warn().Printf("macos_logs: the resume point cannot be saved to the state. {}", res.error().Message());
      return;
    }
    saved_ = r;
  }

  std::unique_ptr<Event> nextEntry() {
    auto e = entries_.TryReceive();
    if (!e) return nullptr;
    return event(*e);
  }

  // nextEntry, waiting at most d (or until ctx ends) for one to come.
  std::unique_ptr<Event> awaitEntry(const core::Context& ctx, core::Duration d) {
    // Bounds the wait by d while still ending with ctx; the timeout, a cancelled ctx and a closed
    // queue all give null.
    core::Context bounded = core::WithTimeout(ctx, d);
    auto e = entries_.Receive(bounded);
    bounded.Cancel();
    if (!e) return nullptr;
    return event(*e);
  }

  std::unique_ptr<Event> nextRecord() {
    while (auto w = records_.TryReceive()) {
      // Records that turn out empty are skipped, so a null result means that the queue is empty.
      auto [at, r] = w->record();
      if (r.empty()) continue;
      return r.event(fields_, std::chrono::time_point_cast<std::chrono::nanoseconds>(at), o_.CountsAnnotations);
    }
    return nullptr;
  }

  void closeCounts() {
    // The flag goes first, so that handleLine offers no further records; the cancel then wakes a
    // sendRecord waiting for room, and the queue is emptied last.
    if (countsOpen_.exchange(false)) countsDone_.Cancel();
    while (records_.TryReceive()) {
    }
  }

  size_t pending() const { return book_->pending(); }
  int64_t resume() const { return book_->resume(); }
  custodyBook& book() { return *book_; }
  const LogsOptions& options() const { return o_; }
  core::Clock& clock() { return clock_; }

 private:
  // Any end of a run before close() is a failure to runOnce, even a clean exit, so it is logged
  // and followed by a new run after the delay. Cancelling ctx also cuts the delay short.
  void loop(const core::Context& ctx) {
    while (!ctx.Done()) {
      auto r = runOnce(ctx);
      if (!r && !ctx.Done()) {
        logger().Warn().Printf("macos_logs: the log reader stopped, started again in {}. {}", kRestartDelayText,
                               r.error().Message());
      }
      if (!clock_.SleepFor(kRestartDelay, ctx)) return;
    }
  }

  // One life of the child: start it, send the configuration, read its output until the end, then
  // wait for it and join the helper tasks. The tasks capture locals and the child by reference, so
  // each must be joined before those go away.
  core::Result<void> runOnce(const core::Context& ctx) {
    auto started = o_.helper(ctx);
    if (!started) return core::Fail(started.error());
    std::unique_ptr<helperProcess> child = std::move(*started);

    LogReaderConfig cfg = o_.Reader;
    // The point covers entries that are still queued or unacknowledged from earlier runs. Taking
    // it as the floor too keeps it from moving on before the new child reports a floor of its own:
    // with a resume point of 90, acknowledging the entry at 90 leaves the point at 90, even if
    // later entries are acknowledged.
    cfg.Resume = book_->resume();
    book_->setFloor(cfg.Resume);
    if (auto w = writeAllFd(child->stdinFd(), encodeReaderConfig(cfg)); !w) {
      // Closing the input and waiting reaps the child; the write error is returned, as it says
      // more than the exit status would.
      child->closeStdin();
      (void)child->wait();
      return w;
    }

    std::atomic<bool> stopReaders{false};
    core::Signal relayDone;
    // Passes the child's standard error on to the log line by line, on a task of its own so that a
    // full error pipe cannot block the child while its output is being read.
    std::jthread relay([&] {
      std::string line;
      bool cut = false;
      // Ends a line. One that was cut has been logged already, so it is just cleared: of 70000
      // bytes the first 65536 are logged when the next byte comes, and the newline resets both
      // variables.
      auto flush = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!cut) logger().Warn().Printf("macos_logs: {}", line);
        line.clear();
        cut = false;
      };
      readUntilEnd(child->stderrFd(), stopReaders, [&](std::string_view chunk) {
        for (char c : chunk) {
          if (c == '\n') {
            flush();
          } else if (line.size() < kStderrLineMax) {
            line.push_back(c);
          } else if (!cut) {
            // A line past 64 KiB is logged as far as it goes; the rest
            // of it is read and dropped.
            logger().Warn().Printf("macos_logs: {}", line);
            cut = true;
          }
        }
      });
      // The last line may lack its newline.
      if (!line.empty()) flush();
      relayDone.Close();
    });

    // runEnd tells the watcher that the child has ended and carries the feed's clock for its
    // delays; readFail tells it that reading the output was given up, so the child must be
    // stopped.
    core::Context runEnd = core::WithCancel(core::WithClock(core::Background(), clock_));
    core::Context readFail = core::WithCancel(core::Background());
    std::jthread watcher([&, runEnd, readFail, ctx] { watch(*child, runEnd, readFail, ctx); });

    recordStall stall;
    std::optional<core::Error> readErr;
    std::string buf;
    buf.reserve(kLineStart);
    // How much of buf is known to hold no newline, so a long line that comes in pieces is not
    // searched again from its start. After three 64 KiB reads without a newline, the fourth search
    // begins at 196608.
    size_t scanned = 0;
    char chunk[64 * 1024];
    const int out = child->stdoutFd();
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = core::Error(std::string("read: ") + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (;;) {
        size_t nl = buf.find('\n', std::max(start, scanned));
        if (nl == std::string::npos) break;
        // This can block while the entry queue is full. The output is then not read, the pipe
        // fills up, and the child is held back instead of entries being lost.
        handleLine(ctx, std::string_view(buf).substr(start, nl - start), stall);
        start = nl + 1;
        scanned = start;
      }
      // Erased once for each read, not for each line, so the remaining bytes are moved just once.
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() > kLineMax) {
        readErr = core::Error("the log reader wrote a line longer than 8 MiB");
        break;
      }
    }
    // A last line without a newline counts when the output simply ended; after an error the rest
    // is a fragment and is left out.
    if (readErr == std::nullopt && !buf.empty()) handleLine(ctx, buf, stall);

    std::jthread drain;
    if (readErr) {
      // The child may still be writing. Emptying the pipe keeps it from blocking on a write and
      // missing the end of its input.
      drain = std::jthread([&] { readUntilEnd(out, stopReaders, [](std::string_view) {}); });
      readFail.Cancel();
    }
    // Gives the last error messages a moment to reach the log; limited, because a grandchild may
    // hold the pipe open.
    relayDone.WaitFor(std::chrono::seconds(1));
    auto exit = child->wait();
    stall.end();
    // Must follow wait(): it ends the watcher's delays, so that no signal is sent once the child
    // is reaped. The reader tasks are stopped next, and the child's descriptors close after they
    // are joined.
    runEnd.Cancel();
    watcher.join();
    stopReaders = true;
    relay.join();
    if (drain.joinable()) drain.join();
    child.reset();

    if (ctx.Done()) return core::Ok();
    // The read error comes before the exit status, because it is the reason the child was told to
    // stop.
    if (readErr) return core::Fail(*readErr);
    if (!exit) return exit;
    return core::Fail("it exited");
  }

  // Sleeps until the run ends, reading fails or the feed closes, then closes the child's input as
  // the request to stop. If the run has not ended, it sends SIGTERM after termDelay and SIGKILL
  // after another, giving up as soon as runEnd is cancelled.
  void watch(helperProcess& child, core::Context runEnd, core::Context readFail, core::Context feed) {
    core::Context any = core::WithCancel(runEnd);
    auto r1 = readFail.OnCancel([any]() mutable { any.Cancel(); });
    auto r2 = feed.OnCancel([any]() mutable { any.Cancel(); });
    any.Wait();
    child.closeStdin();
    if (runEnd.Done()) return;
    for (int sig : {SIGTERM, SIGKILL}) {
      if (!clock_.SleepFor(termDelay, runEnd)) return;
      std::string what = ::strsignal(sig);
      // Lowercased to fit the sentence: "Terminated: 15" becomes "terminated: 15".
      if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
      logger().Warn().Printf("macos_logs: the log reader has not stopped; sending {}", what);
      child.signal(sig);
    }
  }

  void handleLine(const core::Context& ctx, std::string_view line, recordStall& stall) {
    auto w = parseFeedLine(line);
    if (!w) {
      // A bad line is skipped and the run goes on with the next one.
      logger().Warn().Printf("macos_logs: the log reader wrote a line that is not JSON. {}", w.error().Message());
      return;
    }
    if (w->Entry) {
      feedEntry e;
      // A sample moves the floor but takes no custody number, so it does not hold back the resume
      // point.
      if (w->Entry->Sample) {
        book_->setFloor(w->Floor);
      } else {
        // Booked before it is queued, so the resume point covers the entry while it waits. If Send
        // ends because the feed closes, the entry stays booked, and the next start reads from its
        // time or earlier.
        e.seq = book_->received(w->Entry->Time, w->Floor);
      }
      e.out = std::move(*w->Entry);
      entries_.Send(ctx, std::move(e));
      return;
    }
    book_->setFloor(w->Floor);
    if (w->Record && countsOpen_.load()) sendRecord(ctx, std::move(*w->Record), stall);
  }

  // Queues a record without letting a stuck counts pipeline hold up the log entries, which come
  // through the same loop: it waits for a limited time, then drops.
  void sendRecord(const core::Context& ctx, wireRecord r, recordStall& stall) {
    if (records_.TrySend(std::move(r))) {
      stall.end();
      return;
    }
    const core::SteadyTime now = clock_.Steady();
    if (!stall.since) stall.since = now;
    // The limit runs from the first refusal, not for each record. If a record gets in after 4 s of
    // waiting and the next is refused at once, that one may wait 6 s. Once 10 s have passed,
    // refused records are dropped without waiting, until one goes in at once and ends the stall.
    const core::Duration left = countsStall - (now - *stall.since);
    if (left > core::Duration::zero()) {
      core::Context wait = core::WithTimeout(ctx, left);
      // Closing the counts input ends the wait early.
      auto reg = countsDone_.OnCancel([wait]() mutable { wait.Cancel(); });
      if (records_.Send(wait, std::move(r))) return;
      // The feed or the counts input is closing, so this record is not counted as dropped.
      if (ctx.Done() || countsDone_.Done()) return;
    }
    if (stall.dropped == 0) {
      logger().Warn().Printf(
          "macos_log_counts: the counts pipeline has taken no record for {}; its records are dropped until it takes "
          "them again, so the log events are not held up",
          kCountsStallText);
    }
    ++stall.dropped;
  }

  std::unique_ptr<Event> event(feedEntry& fe) {
    const logOut& e = fe.out;
    auto f = std::make_shared<EventFields>();
    f->V.reserve(7);
    // A sample carries neither pack nor category, even if the line named them.
    if (!e.Sample && !e.Pack.empty()) f->V.insert_or_assign(names_[0], e.Pack);
    if (!e.Sample && !e.Category.empty()) f->V.insert_or_assign(names_[1], e.Category);
    if (!e.Level.empty()) f->V.insert_or_assign(names_[2], e.Level);
    if (!e.Process.empty()) f->V.insert_or_assign(names_[3], e.Process);
    if (!e.Subsystem.empty()) f->V.insert_or_assign(names_[4], e.Subsystem);
    if (e.Repeats > 0) {
      f->V.insert_or_assign(names_[5], static_cast<int64_t>(e.Repeats));
      if (!e.Template.empty()) f->V.insert_or_assign(names_[6], e.Template);
    }
    auto ev = std::make_unique<Event>();
    ev->Time = pipeline::Time(std::chrono::nanoseconds(e.Time));
    ev->BaseFields = fields_;
    ev->EventFields = std::move(f);
    ev->Message = e.Message;
    ev->Annotations = o_.Annotations;
    // Samples leave here without an acknowledgement function, as they have no entry in the book.
    if (e.Sample) {
      ev->EditAnnotations().Type = o_.SamplesType;
      return ev;
    }
    // From here on the entry counts as pending. The same number travels in the acknowledgement
    // value and finds the entry again in custodyBook::ack.
    book_->hand(fe.seq);
    ev->AckID = "macos_logs";
    ev->SetAckFunc(&feedAck::Run, AckValue{ackRef_, static_cast<int64_t>(fe.seq)});
    return ev;
  }

  LogsOptions o_;
  core::Clock& clock_;
  const std::shared_ptr<EventFields> fields_;
  const std::shared_ptr<custodyBook> book_;
  const AckPayloadRef ackRef_;
  std::vector<std::string> names_;
  core::Channel<feedEntry> entries_;
  core::Channel<wireRecord> records_;
  std::atomic<bool> countsOpen_;
  core::Context countsDone_;

  // Guards running_ and ctx_; close() releases it before joining the task.
  std::mutex runMu_;
  bool running_ = false;
  core::Context ctx_;
  std::jthread task_;

  std::mutex saveMu_;
  int64_t saved_ = 0;
};

// The input that owns the feed's life: initializing it starts the child and closing it stops it.
// The counts input shares the feed but does neither, so records come only while this input runs.
class logsInput final : public Input, public Closer, public AckPersister, public AckWaiter {
 public:
  explicit logsInput(std::shared_ptr<logFeed> feed) : feed_(std::move(feed)) {}
  std::string Name() const override { return "macos-logs"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    feed_->start();
    nextSave_ = feed_->clock().Steady() + kSaveEvery;
    auto c = std::make_shared<PipelineConfiguration>();
    c->Polling = std::chrono::seconds(1);
    c->MaxPolling = std::chrono::seconds(2);
    c->Annotations = std::make_shared<const EventAnnotations>(feed_->options().Annotations);
    return std::shared_ptr<const PipelineConfiguration>(std::move(c));
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    const core::SteadyTime now = feed_->clock().Steady();
    // The point is saved from the read path at most once every 10 s. After a crash, entries
    // acknowledged since the last save can be read again.
    if (now >= nextSave_) {
      nextSave_ = now + kSaveEvery;
      feed_->save();
    }
    auto ev = feed_->nextEntry();
    // An empty queue sends the read loop to sleep for its polling period,
    // which would hold the input to one queue (1024 entries) a second: wait
    // a moment for the next entry instead, unless the pipeline is closing.
    if (!ev && !ctx.Closing && !ctx.Stopping) ev = feed_->awaitEntry(ctx, kEntryWait);
    if (!ev) return core::Fail(ErrNoData);
    return ev;
  }

  core::Result<void> Close() override {
    feed_->close();
    return core::Ok();
  }
  void PersistAckState() override { feed_->save(); }
  // Counts entries already handed out; those still queued do not delay a shutdown, because the
  // resume point covers them.
  bool IsFullyAcked() override { return feed_->pending() == 0; }

  logFeed& feed() { return *feed_; }

 private:
  std::shared_ptr<logFeed> feed_;
  core::SteadyTime nextSave_{};
};

class logCountsInput final : public Input, public Closer {
 public:
  explicit logCountsInput(std::shared_ptr<logFeed> feed) : feed_(std::move(feed)) {}
  std::string Name() const override { return "macos-log-counts"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto c = std::make_shared<PipelineConfiguration>();
    c->Polling = std::chrono::seconds(1);
    c->MaxPolling = std::chrono::seconds(5);
    c->Annotations = std::make_shared<const EventAnnotations>(feed_->options().CountsAnnotations);
    return std::shared_ptr<const PipelineConfiguration>(std::move(c));
  }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    auto ev = feed_->nextRecord();
    if (!ev) return core::Fail(ErrNoData);
    return ev;
  }

  core::Result<void> Close() override {
    // Ends the taking of records alone; the child and the log entries go on.
    feed_->closeCounts();
    return core::Ok();
  }

 private:
  std::shared_ptr<logFeed> feed_;
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

namespace {
inline namespace QUORVAND_UNITY_ID {

// Lines up to this size are decoded by the feed task's own parser, which
// keeps its buffers; a longer one gets a parser of its own, so that one
// long line does not leave megabytes held for good.
constexpr size_t kFeedParserKept = 64 * 1024;

using feedValue = simdjson::dom::element;

const char* feedTypeName(const feedValue& v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    // Covers signed, unsigned and floating-point numbers.
    default:
      return "number";
  }
}

core::Error feedTypeError(std::string_view key, const feedValue& v, std::string_view want) {
  // A string under "repeats" gives "json: repeats is string, not an integer".
  return core::Error(fmt::format("json: {} is {}, not {}", key, feedTypeName(v), want));
}

core::Result<void> feedString(std::string_view key, const feedValue& v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return core::Fail(feedTypeError(key, v, "a string"));
  // Copied, because the view points into the parser's buffers, which the next parse overwrites.
  out.assign(s.data(), s.size());
  return core::Ok();
}

core::Result<void> feedInt(std::string_view key, const feedValue& v, int64_t& out) {
  // Fails for a fraction, for a number written like 1.0 and for one beyond the int64 range, all
  // reported as "number, not an integer".
  if (v.get_int64().get(out) != simdjson::SUCCESS) return core::Fail(feedTypeError(key, v, "an integer"));
  return core::Ok();
}

core::Result<void> feedEntryOf(const simdjson::dom::object& o, logOut& e) {
  for (const simdjson::dom::key_value_pair field : o) {
    const feedValue v = field.value;
    // A null leaves the field at its default. Unknown keys match no branch and are passed over, so
    // the child may send more than is read here.
    if (v.is_null()) continue;
    const std::string_view k = field.key;
    core::Result<void> r = core::Ok();
    if (k == "t") {
      r = feedInt(k, v, e.Time);
    } else if (k == "sample") {
      if (v.get_bool().get(e.Sample) != simdjson::SUCCESS) r = core::Fail(feedTypeError(k, v, "a boolean"));
    } else if (k == "pack") {
      r = feedString(k, v, e.Pack);
    } else if (k == "level") {
      r = feedString(k, v, e.Level);
    } else if (k == "process") {
      r = feedString(k, v, e.Process);
    } else if (k == "subsystem") {
      r = feedString(k, v, e.Subsystem);
    } else if (k == "category") {
      r = feedString(k, v, e.Category);
    } else if (k == "message") {
      r = feedString(k, v, e.Message);
    } else if (k == "repeats") {
      r = feedInt(k, v, e.Repeats);
    } else if (k == "template") {
      r = feedString(k, v, e.Template);
    }
    if (!r) return r;
  }
  return core::Ok();
}

core::Result<void> feedRecordOf(const simdjson::dom::object& o, wireRecord& rec) {
  for (const simdjson::dom::key_value_pair field : o) {
    const feedValue v = field.value;
    if (v.is_null()) continue;
    const std::string_view k = field.key;
    if (k == "t") {
      if (auto r = feedInt(k, v, rec.At); !r) return r;
    } else if (k == "name") {
      if (auto r = feedString(k, v, rec.Name); !r) return r;
    } else if (k == "dims") {
      simdjson::dom::array dims;
      if (v.get_array().get(dims) != simdjson::SUCCESS) return core::Fail(feedTypeError(k, v, "an array"));
      for (const feedValue pair : dims) {
        simdjson::dom::array nv;
        // The size is checked before the two elements are taken below, as value_unsafe does not
        // look at an error.
        if (pair.get_array().get(nv) != simdjson::SUCCESS || nv.size() != 2)
          return core::Fail("json: a dimension is not a name and a value");
        std::string name, value;
        if (auto r = feedString("a dimension's name", nv.at(0).value_unsafe(), name); !r) return r;
        if (auto r = feedString("a dimension's value", nv.at(1).value_unsafe(), value); !r) return r;
        rec.Dims.emplace_back(std::move(name), std::move(value));
      }
    } else if (k == "metrics") {
      simdjson::dom::array metrics;
      if (v.get_array().get(metrics) != simdjson::SUCCESS) return core::Fail(feedTypeError(k, v, "an array"));
      for (const feedValue mv : metrics) {
        simdjson::dom::object m;
        if (mv.get_object().get(m) != simdjson::SUCCESS) return core::Fail(feedTypeError("a metric", mv, "an object"));
        wireMetric x;
        for (const simdjson::dom::key_value_pair mf : m) {
          const feedValue mval = mf.value;
          if (mval.is_null()) continue;
          if (mf.key == "n") {
            if (auto r = feedString("a metric's name", mval, x.Name); !r) return r;
          } else if (mf.key == "v") {
            // get_double also takes integers and converts them, so 3 and 3.0 read alike.
            if (mval.get_double().get(x.Value) != simdjson::SUCCESS)
              return core::Fail(feedTypeError("a metric's value", mval, "a number"));
          }
        }
        rec.Metrics.push_back(std::move(x));
      }
    }
  }
  return core::Ok();
}

// Decodes one line, an object with any of the keys "entry", "record" and "floor". The elements
// live inside the parser, so all values are copied into the result before it returns.
core::Result<logWire> decodeFeedLine(simdjson::dom::parser& parser, std::string_view line) {
  feedValue doc;
  if (auto err = parser.parse(line.data(), line.size()).get(doc); err != simdjson::SUCCESS) {
    // By its code: simdjson's message table would make the executable name
    // libsimdjson at link time.
    return core::Fail(fmt::format("json: the line is not valid JSON (simdjson error {})", static_cast<int>(err)));
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    return core::Fail(std::string("json: cannot unmarshal ") + feedTypeName(doc) + " into a line");
  }
  logWire w;
  for (const simdjson::dom::key_value_pair field : obj) {
    const feedValue v = field.value;
    if (v.is_null()) continue;
    if (field.key == "entry") {
      simdjson::dom::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) return core::Fail(feedTypeError("entry", v, "an object"));
      logOut e;
      if (auto r = feedEntryOf(o, e); !r) return core::Fail(r.error());
      w.Entry = std::move(e);
    } else if (field.key == "record") {
      simdjson::dom::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) return core::Fail(feedTypeError("record", v, "an object"));
      wireRecord rec;
      if (auto r = feedRecordOf(o, rec); !r) return core::Fail(r.error());
      w.Record = std::move(rec);
    } else if (field.key == "floor") {
      if (auto r = feedInt("floor", v, w.Floor); !r) return core::Fail(r.error());
    }
  }
  return w;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

core::Result<logWire> parseFeedLine(std::string_view line) {
  if (line.size() > kFeedParserKept) {
    simdjson::dom::parser once;
    return decodeFeedLine(once, line);
  }
  // One parser for each thread needs no lock, and reusing its buffers is possible because
  // decodeFeedLine returns copies.
  thread_local simdjson::dom::parser parser;
  return decodeFeedLine(parser, line);
}

uint64_t custodyBook::received(int64_t at, int64_t floor) {
  std::lock_guard lk(mu_);
  // The number, the entry and the floor change under one lock; otherwise resume() could see the
  // new floor without the entry that must hold it back. Rising numbers also keep custody_ sorted
  // for ack and pending.
  ++seq_;
  custody_.push_back({seq_, at, false});
  floor_ = floor;
  return seq_;
}

void custodyBook::setFloor(int64_t floor) {
  std::lock_guard lk(mu_);
  floor_ = floor;
}

void custodyBook::setAcked(int64_t v) {
  std::lock_guard lk(mu_);
  acked_ = v;
}

void custodyBook::hand(uint64_t n) {
  std::lock_guard lk(mu_);
  // The maximum keeps the mark from going back if numbers come out of order.
  handed_ = std::max(handed_, n);
}

// An acknowledgement marks its own entry only: outputs may acknowledge out
// of order, and releasing every entry up to n would let the resume point
// pass an earlier entry that was never delivered.
void custodyBook::ack(uint64_t n) {
  const int64_t now = feedNanos(clock_.Now());
  std::lock_guard lk(mu_);
  auto it = std::lower_bound(custody_.begin(), custody_.end(), n,
                             [](const custodyEntry& e, uint64_t s) { return e.seq < s; });
  // A number already released is ignored, so a repeated acknowledgement does no harm.
  if (it == custody_.end() || it->seq != n) return;
  it->acked = true;
  // A resume point ahead of the clock is dropped by the first
  // acknowledgement that releases the oldest entry.
  if (acked_ > now && custody_.front().acked) acked_ = 0;
  // Releases from the oldest entry up to the first unacknowledged one. With entries 1, 2, 3 at
  // times 10, 20, 30, acknowledging 2 releases nothing; acknowledging 1 then releases both and
  // sets acked_ to 20.
  while (!custody_.empty() && custody_.front().acked) {
    // The minimum keeps an entry dated in the future from pushing the point past the clock; the
    // maximum keeps an entry with an earlier time from pulling it back.
    acked_ = std::max(acked_, std::min(custody_.front().at, now));
    custody_.pop_front();
  }
  // Swapping with an empty deque gives back the memory that a long backlog took.
  if (custody_.empty()) std::deque<custodyEntry>().swap(custody_);
}

size_t custodyBook::pending() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& e : custody_) {
    // Entries are in number order, so nothing after this one has been handed out either.
    if (e.seq > handed_) break;
    if (!e.acked) ++n;
  }
  return n;
}

// The smallest positive value among the acknowledged time, the times in custody and the floor; 0
// means no point is known. With acked_ 100, entries at 90 and 120 and a floor of 95 the result is
// 90.
int64_t custodyBook::resume() const {
  std::lock_guard lk(mu_);
  int64_t r = 0;
  auto take = [&](int64_t v) {
    if (v > 0 && (r == 0 || v < r)) r = v;
  };
  take(acked_);
  // The whole queue is scanned, because entries are ordered by number and their times need not
  // rise.
  for (const auto& e : custody_) take(e.at);
  take(floor_);
  return r;
}

// Replaces the caller's three standard streams with pipes, since childHelper duplicates all of
// them.
core::Result<std::unique_ptr<helperProcess>> startChildHelper(core::childproc::Options opts) {
  opts.Stdin = core::childproc::Stdio::Pipe();
  opts.Stdout = core::childproc::Stdio::Pipe();
  opts.Stderr = core::childproc::Stdio::Pipe();
  opts.WaitDelay = std::chrono::seconds(10);
  // Not tied to any context: the feed closes the child's input and signals
  // it itself.
  auto c = core::childproc::Start(core::Background(), std::move(opts));
  if (!c) return core::Fail(c.error());
  return std::unique_ptr<helperProcess>(std::make_unique<childHelper>(std::move(*c)));
}

core::Result<std::unique_ptr<helperProcess>> startHelper(const core::Context&) {
  // Starts this same executable again, with the argument that selects the reader.
  auto exe = core::childproc::Executable();
  if (!exe) return core::Fail(exe.error());
  core::childproc::Options o;
  o.Args = {"log-reader"};
  o.Path = *exe;
  return startChildHelper(std::move(o));
}

core::Result<LogInputs> newLogInputs(LogsOptions o, core::Clock* clock) {
  if (o.Reader.Packs.empty() && !o.Reader.Noise.Enabled) {
    return core::Fail("macos: the log input has no pack and no noise sampler");
  }
  // Read before o is moved into the feed.
  const bool counts = o.Counts;
  // The feed keeps a reference to the clock, so a clock passed in must outlive both inputs; null
  // means the real one.
  auto feed = std::make_shared<logFeed>(std::move(o), clock ? *clock : core::RealClock());
  LogInputs ins;
  ins.logs = std::make_shared<logsInput>(feed);
  // Left null when counts are not asked for, so a caller has to check it.
  if (counts) ins.counts = std::make_shared<logCountsInput>(feed);
  return ins;
}

core::Result<LogInputs> NewLogInputs(LogsOptions o) { return newLogInputs(std::move(o), nullptr); }

}  // namespace quorvand::pipeline::input::macos
