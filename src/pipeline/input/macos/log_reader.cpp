// The child's side of the conversation with the daemon: one configuration
// line in, flushed ndjson lines out, until the daemon closes our input.
#include "pipeline/input/macos/log_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/jsonx/writer.h"
#include "core/sigpipe.h"
#include "core/syserr.h"
#include "core/task.h"
#include "pipeline/input/macos/unified_log_json.h"
#include "pipeline/input/macos/unified_log_reader.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

// The configuration line is read through a buffer of this size.
constexpr size_t kWireBuffer = 4096;

// A missing or null key leaves out as it was, which is how the defaults survive. A value of the
// wrong type throws, and parseLogReaderConfig turns that into an error.
template <typename T>
void readWireMember(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Durations travel as whole nanoseconds: 60000000000 is one minute. Unlike readWireMember this
// sets out in any case, to zero when the key is missing.
void readWireDuration(const nlohmann::json& j, const char* key, core::Duration& out) {
  int64_t ns = 0;
  readWireMember(j, key, ns);
  out = core::Duration(ns);
}

// Reads up to and including the first newline (or the end of input).
core::Result<std::string> readConfigLine(std::FILE* in) {
  std::string line;
  char buf[kWireBuffer];
  for (;;) {
    // fgets takes at most 4095 bytes a turn, so a longer line is gathered over several turns until
    // its newline shows up.
    if (!std::fgets(buf, sizeof buf, in)) {
      if (std::ferror(in)) return core::Fail(core::Error(std::strerror(errno ? errno : EIO)));
      return line;  // the end of input ends the line too
    }
    line += buf;
    if (!line.empty() && line.back() == '\n') return line;
  }
}

// Reads and drops the rest of fd until it ends or fails, or until stop is
// readable; then cancels ctx.
void drainInput(int fd, int stop, core::Context ctx) {
  char buf[kWireBuffer];
  for (;;) {
    // The wait has no timeout: only input, its end, or the stop pipe wakes it.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // stop is looked at before the read; with stop alone ready, reading fd could block and the
    // thread would never be joined.
    if (n < 0 || (p[1].revents != 0)) break;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 bytes is the end of input, the daemon's sign to finish.
    if (r <= 0) break;
  }
  ctx.Cancel();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Parse and type errors come back as a failed result, not as exceptions. Unknown keys are ignored,
// and an empty line fails because it is not JSON.
core::Result<LogReaderConfig> parseLogReaderConfig(std::string_view line) {
  LogReaderConfig c;
  try {
    auto j = nlohmann::json::parse(line);
    if (!j.is_object()) {
      // A bare null counts as a configuration with nothing set.
      if (j.is_null()) return c;
      return core::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into the configuration");
    }
    readWireMember(j, "packs", c.Packs);
    readWireMember(j, "rate_limit", c.RateLimit);
    readWireMember(j, "pack_rate_limit", c.PackRateLimit);
    readWireMember(j, "counts_only", c.CountsOnly);
    readWireDuration(j, "catch_up", c.CatchUp);
    readWireMember(j, "resume", c.Resume);
    // A missing or null "noise" keeps the defaults; any other value that is not an object, such as
    // 3, is refused below.
    if (auto it = j.find("noise"); it != j.end() && it->is_object()) {
      readWireMember(*it, "enabled", c.Noise.Enabled);
      readWireDuration(*it, "every", c.Noise.Every);
      readWireDuration(*it, "window", c.Noise.Window);
      readWireDuration(*it, "start_delay", c.Noise.StartDelay);
      readWireMember(*it, "top", c.Noise.Top);
      readWireMember(*it, "samples", c.Noise.Samples);
    } else if (it != j.end() && !it->is_null()) {
      return core::Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into \"noise\"");
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(e.what());
  }
  return c;
}

// The way back from toWire: At is nanoseconds since the epoch.
std::pair<core::WallTime, macos::record> wireRecord::record() const {
  macos::record r;
  r.name = Name;
  for (const auto& [n, v] : Dims) r.dims.push_back({n, v});
  for (const auto& m : Metrics) r.metrics.push_back({m.Name, m.Value});
  return {core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(core::Duration(At))), std::move(r)};
}

wireRecord toWire(core::WallTime at, const macos::record& r) {
  wireRecord w;
  w.At = std::chrono::duration_cast<core::Duration>(at.time_since_epoch()).count();
  w.Name = r.name;
  for (const auto& d : r.dims) w.Dims.emplace_back(d.name, d.value);
  for (const auto& m : r.metrics) {
    // JSON has no NaN or infinity, so such metrics are left out and the rest keep their names.
    if (std::isfinite(m.Value)) w.Metrics.push_back({m.Name, m.Value});
  }
  return w;
}

// Appends one object without a newline. Fields written under a condition are left out at their
// empty value, so a reader must take absence as empty, zero or false. A logWire with nothing set
// gives "{}".
void appendWire(std::string& out, const logWire& w) {
  core::jsonx::Writer j(out, core::jsonx::Escaping::kStandard);
  j.BeginObject();
  if (w.Entry) {
    const logOut& e = *w.Entry;
    j.Key("entry").BeginObject();
    j.Key("t").Int(e.Time);
    if (e.Sample) j.Key("sample").Bool(true);
    j.Key("pack").String(e.Pack);
    j.Key("level").String(e.Level);
    if (!e.Process.empty()) j.Key("process").String(e.Process);
    if (!e.Subsystem.empty()) j.Key("subsystem").String(e.Subsystem);
    if (!e.Category.empty()) j.Key("category").String(e.Category);
    j.Key("message").String(e.Message);
    if (e.Repeats != 0) j.Key("repeats").Int(e.Repeats);
    if (!e.Template.empty()) j.Key("template").String(e.Template);
    j.EndObject();
  }
  if (w.Record) {
    const wireRecord& r = *w.Record;
    j.Key("record").BeginObject();
    j.Key("t").Int(r.At);
    j.Key("name").String(r.Name);
    if (!r.Dims.empty()) {
      j.Key("dims").BeginArray();
      for (const auto& [n, v] : r.Dims) j.BeginArray().String(n).String(v).EndArray();
      j.EndArray();
    }
    // The key is written even without metrics, as null, for example when toWire dropped every
    // value.
    j.Key("metrics");
    if (r.Metrics.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const auto& m : r.Metrics) j.BeginObject().Key("n").String(m.Name).Key("v").Double(m.Value).EndObject();
      j.EndArray();
    }
    j.EndObject();
  }
  if (w.Floor != 0) j.Key("floor").Int(w.Floor);
  j.EndObject();
}

// Lines go straight to the descriptor, past the stream's buffer, so each is out when write
// returns. The descriptor still belongs to out, which must stay open as long as the sink is used.
wireSink::wireSink(std::FILE* out) : fd_(fileno(out)) {
  // Anything the stream buffered must not come after our lines.
  std::fflush(out);
  buf_.reserve(kWireBuffer);
}

// The lock is held for the whole line, so lines from different threads cannot mix. After the first
// failure every later line is dropped.
void wireSink::write(logWire w) {
  std::lock_guard lk(mu_);
  if (err_) return;
  // The floor is set here, under the lock, so each line carries the latest one whatever the caller
  // put in.
  w.Floor = held_;
  buf_.clear();
  appendWire(buf_, w);
  buf_ += '\n';
  // The daemon may have gone away: the failed write must come back as an
  // error, not end the process.
  core::SigpipeBlock block;
  std::string_view rest = buf_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Part of the line may be out already; the sticky error keeps another line from being joined
      // to that fragment.
      err_ = core::Error(std::string("write: ") + std::strerror(errno));
      return;
    }
    // A write may take only part of the line: 120 of 200 bytes leave 80 for the next turn.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void wireSink::entry(const logOut& out) {
  logWire w;
  w.Entry = out;
  write(std::move(w));
}

void wireSink::floor(int64_t floor) {
  {
    // write locks mu_ itself, so the lock is let go before the call. A line from another thread
    // may slip in between and then carries the new floor already.
    std::lock_guard lk(mu_);
    held_ = floor;
  }
  write(logWire{});
}

void wireSink::record(core::WallTime at, const macos::record& r) {
  logWire w;
  w.Record = toWire(at, r);
  write(std::move(w));
}

std::optional<core::Error> wireSink::error() const {
  std::lock_guard lk(mu_);
  return err_;
}

// The configuration line is read in full before the watcher starts, as both take from in. From
// then on, the end of in cancels ctx, and that ends the run.
core::Result<void> runLogReaderWith(std::FILE* in, std::FILE* out, std::FILE* warn, logRunner& runner,
                                    core::Clock& clock, const std::filesystem::path& timesyncDir) {
  auto line = readConfigLine(in);
  if (!line) return core::Fail(core::Error::WrapPrefix("log-reader: reading the configuration: ", line.error()));
  auto cfg = parseLogReaderConfig(*line);
  if (!cfg) return core::Fail(core::Error::WrapPrefix("log-reader: the configuration is not JSON: ", cfg.error()));

  core::Context ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  // The watcher sleeps in a poll without a timeout and does not look at ctx, so a byte in this
  // pipe is what wakes it when the reader ends first.
  int stop[2];
  if (::pipe(stop) != 0) return core::Fail(core::Error(std::string("log-reader: pipe: ") + std::strerror(errno)));
  core::Task watcher;
  watcher.Start(core::Background(), [fd = fileno(in), s = stop[0], ctx](const core::Context&) { drainInput(fd, s, ctx); });

  wireSink sink(out);
  core::Result<void> res;
  {
    // The reader is destroyed at the end of this block, before the sink and context it works with.
    logReader reader(std::move(*cfg), runner, sink, clock, warn);
    reader.timesyncDir = timesyncDir;
    res = reader.run(ctx);
  }
  ctx.Cancel();
  // The watcher may still wait for input that never ends (the reader
  // failed at once): tell it to stop.
  (void)!::write(stop[1], "x", 1);
  // The join comes before the pipe is closed: the watcher polls that descriptor until it ends.
  watcher.Join();
  ::close(stop[0]);
  ::close(stop[1]);
  // The reader's own error goes first. A failed write is reported only here, after the run has
  // ended.
  if (!res) return res;
  if (auto e = sink.error()) return core::Fail(core::Error::WrapPrefix("log-reader: writing to the daemon: ", *e));
  return core::Ok();
}

core::Result<void> RunLogReader(std::FILE* in, std::FILE* out, std::FILE* err) {
  // The platform is checked before in is touched, so a refusal consumes no input.
  if (!PlatformSupported()) return core::Fail(ErrUnsupported);
  logRunner runner;
  return runLogReaderWith(in, out, err, runner, core::RealClock(), "/var/db/diagnostics/timesync");
}

}  // namespace quorvand::pipeline::input::macos
