#include "pipeline/runtime_testutil.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/log/logger.h"

namespace quorvand::pipeline::fakes {

void Journal::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Check for -1 before comparing two positions: a missing entry would otherwise seem to come before
// every recorded one.
int Journal::IndexOf(const std::string& entry) const {
  std::lock_guard lock(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

int Journal::Count(const std::string& entry) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
}

namespace { inline namespace QUORVAND_UNITY_ID {
// The values are matched by position, so their order must follow the fields of SeenFlags; two
// swapped bools would still compile.
SeenFlags flagsOf(const Context& ctx) {
  return SeenFlags{ctx.Closing, ctx.Draining, ctx.Stopping, ctx.ReadOn, ctx.OutputName};
}
}}  // namespace

std::unique_ptr<Event> NewEvent(std::string_view message) {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  return ev;
}

// Each successful call copies conf, so later edits to conf don't reach a configuration already
// handed out.
core::Result<std::shared_ptr<const PipelineConfiguration>> FakeInput::Initialize(const Context&) {
  if (initError) return core::Fail(*initError);
  return std::make_shared<const PipelineConfiguration>(conf);
}

core::Result<std::unique_ptr<Event>> FakeInput::Next(const Context& ctx) {
  // Calls are numbered from 1, and the number is passed to the next callback.
  int call = ++calls_;
  {
    // The lock ends with this block because mu_ is not recursive: it is taken again below, and the
    // callback may itself use Push or Seen.
    std::lock_guard lock(mu_);
    seen_.push_back(flagsOf(ctx));
  }
  if (next) return next(ctx, call);
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    auto ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }
  if (whenEmpty) return core::Fail(*whenEmpty);
  return std::unique_ptr<Event>();
}

core::Result<void> FakeInput::Close() {
  // Journaled before the error check, so a failing close still leaves its entry.
  if (journal_) journal_->Add("close input");
  if (closeError) return core::Fail(*closeError);
  return core::Ok();
}

void FakeInput::Push(std::unique_ptr<Event> event) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(event));
}

std::vector<SeenFlags> FakeInput::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::unique_ptr<Event> AckingInput::MakeEvent(std::string_view message, std::string ackID) {
  auto ev = NewEvent(message);
  ev->AckID = std::move(ackID);
  ++made_;
  // The closure shares ownership of the counter instead of capturing this, so an acknowledgement
  // arriving after the input is gone still has a valid target.
  auto acked = acked_;
  ev->SetAckClosure([acked] { ++*acked; });
  return ev;
}

void AckingInput::PersistAckState() {
  if (journal_) journal_->Add("persist");
}

// Marks build up in processing order: processors "a" then "b" leave "a,b," in Writer.
void MarkProcessor::Process(const Context&, Event& event) { event.Writer += name_ + ","; }

core::Result<void> MarkProcessor::Close() {
  if (journal_) journal_->Add("close pipe " + name_);
  return core::Ok();
}

std::shared_ptr<Pipe> MarkPipe(std::string name, Journal* journal) {
  return std::make_shared<PipeStream>(std::make_shared<MarkProcessor>(std::move(name), journal));
}

// The wait argument is ignored: held events stay held, and only the call and its flags are
// recorded.
void FakeOutput::Flush(const Context& ctx, bool) {
  if (journal_) journal_->Add("flush");
  std::lock_guard lock(mu_);
  flushes_.push_back(flagsOf(ctx));
}

core::Result<void> FakeOutput::Initialize(const Context&) {
  if (initError) return core::Fail(*initError);
  return core::Ok();
}

void FakeOutput::Publish(const Context&, std::unique_ptr<Event> event) {
  {
    std::lock_guard lock(mu_);
    // Message and marks are copied first, since in hold mode the event is moved away below.
    messages_.emplace_back(std::string_view(event->Message));
    marks_.push_back(event->Writer);
  }
  switch (mode_.load()) {
    case Mode::kAck:
      event->Ack();
      break;
    case Mode::kRefuse:
      event->Refuse();
      break;
    case Mode::kHold: {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(event));
      break;
    }
  }
  // Raised last, so once WaitPublished returns true, the counted events are already listed and
  // acknowledged, refused or held.
  ++published_;
}

core::Result<void> FakeOutput::Close() {
  if (journal_) journal_->Add("close output");
  return core::Ok();
}

void FakeOutput::AckHeld() {
  std::vector<std::unique_ptr<Event>> held;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list under the lock and acknowledging outside it lets a callback call back
    // into this output without deadlock. Events held after the swap wait for the next call.
    held.swap(held_);
  }
  for (auto& ev : held) ev->Ack();
}

void FakeOutput::RefuseHeld() {
  std::vector<std::unique_ptr<Event>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& ev : held) ev->Refuse();
}

std::vector<std::string> FakeOutput::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> FakeOutput::Marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

std::vector<SeenFlags> FakeOutput::FlushFlags() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

bool FakeOutput::WaitPublished(int n, std::chrono::milliseconds bound) const {
  return Eventually([&] { return published_.load() >= n; }, bound);
}

LogCapture::LogCapture(const char* level) : out_(std::tmpfile()) {
  core::log::SetLevels({{"", "info"}, {"quorvand/pipeline", level}});
  core::log::SetOutput(out_);
}

LogCapture::~LogCapture() {
  // The logger is pointed away from the file before it is closed, or it could write to a closed
  // stream.
  core::log::SetOutput(stderr);
  core::log::SetLevels({});
  std::fclose(out_);
}

std::string LogCapture::Text() const {
  // pread leaves the offset alone: the logger writes at it.
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(::fileno(out_), buf, sizeof buf, at);
    // End of file and a read error both end the loop, returning what was read so far.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Lines(std::string_view part) const {
  std::vector<std::string> out;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts: for "a\nb", end becomes 3 and start 4, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.find(part) != std::string_view::npos) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view part, int n, std::chrono::milliseconds bound) const {
  return Eventually([&] { return Count(part) >= n; }, bound);
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so it runs at least once even with a zero bound.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Drive(core::FakeClock& clock, const std::function<bool()>& done, core::Duration step, int steps,
           std::chrono::microseconds pause) {
  for (int i = 0; i < steps; ++i) {
    if (done()) return true;
    clock.Advance(step);
    std::this_thread::sleep_for(pause);
  }
  // Tests once more after the last advance. With the defaults, 20000 steps of 50 ms cover 1000 s
  // of fake time.
  return done();
}

}  // namespace quorvand::pipeline::fakes
