#include "pipeline/input/journald/child_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/childproc/childproc.h"
#include "core/context.h"
#include "core/jsonx/value_stream.h"
#include "core/log/logger.h"
#include "core/sigpipe.h"
#include "core/syserr.h"
#include "core/timer.h"
#include "pipeline/input/journald/protocol.h"

namespace quorvand::pipeline::input::journald {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/journald");
  return l;
}

const core::Error kErrEOF = core::Error::Sentinel("EOF");

// The child answers a request within microseconds while it reads: the
// reply is looked for this long before the reading thread sleeps.
constexpr core::Duration kReplySpin = std::chrono::microseconds(50);

// Room kept free for one read of the child's output.
constexpr size_t kReplyRead = 65536;

// Reads the child's standard output for the reply splitter.
core::Result<size_t> readReply(core::childproc::SpinReader& spin, int fd, char* buf, size_t n) {
  if (fd < 0) return size_t{0};
  return spin.Read(fd, buf, n, "|0");
}

// Writes all of data; a child that went away gives EPIPE here instead of
// SIGPIPE, which would end the daemon. SIGPIPE is blocked on the calling
// thread once and left blocked (nothing on a reading thread wants it
// delivered): two mask changes per request were a fifth of the system calls
// of a round trip to the child. A SIGPIPE this write raised is taken back.
core::Result<void> writeRequest(int fd, const std::string& data) {
  if (fd < 0) return core::Fail(core::SysError("write", "|1", EBADF));
  thread_local bool pipeBlocked = false;
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (!pipeBlocked) {
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    pipeBlocked = true;
  }
  int err = 0;
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (err == EPIPE) core::DropPendingSigpipe();
  if (err != 0) return core::Fail(core::SysError("write", "|1", err));
  return core::Ok();
}

// The longest reply the child writes for entries cut at maxField: every
// value byte escaped as \u00XX, with room for the names, the short values
// kept past the entry's budget, the quoting and the members around them. 0:
// no bound.
size_t replyBound(size_t maxField) {
  if (maxField == 0) return 0;
  constexpr size_t kEscaped = 6;
  return JournalOptions::kEntryFieldsBudget * maxField * kEscaped + (size_t{16} << 20);
}

class ChildReader final : public JournalReader {
 public:
  ChildReader(core::Context ctx, std::unique_ptr<core::childproc::Child> cmd, core::Duration termDelay,
              size_t maxReply)
      : ctx_(std::move(ctx)), cmd_(std::move(cmd)), termDelay_(termDelay), maxReply_(maxReply) {}

  ~ChildReader() override {
    if (!closed_) (void)Close();
  }

  core::Result<void> AddMatch(const std::string& match) override {
    ExternalCommand c{"AddMatch", {{"match", {std::nullopt, match}}}};
    auto r = call(c);
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  core::Result<std::optional<Entry>> GetEntry() override {
    auto r = call({"GetEntry", {}});
    if (!r) return core::Fail(r.error());
    // The child answers GetEntry with an entry or an error; a reply with
    // neither is taken as no entry.
    return std::move(r->Entry);
  }

  core::Result<uint64_t> Next() override { return position("Next"); }
  core::Result<uint64_t> Previous() override { return position("Previous"); }

  core::Result<void> SeekRealTimeUsec(uint64_t usec) override {
    auto r = call({"SeekRealTimeUsec", {{"usec", {usec, std::nullopt}}}});
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  core::Result<void> SeekTail() override {
    auto r = call({"SeekTail", {}});
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  core::Result<void> Wait(core::Duration timeout) override {
    uint64_t ns = timeout.count() < 0 ? 0 : static_cast<uint64_t>(timeout.count());
    auto r = call({"Wait", {{"timeout", {ns, std::nullopt}}}});
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  core::Result<void> Close() override {
    if (closed_) return core::Ok();
    closed_ = true;
    // The input first: at its end the child closes its journal and exits.
    // The output and error pipes are closed by the wait once the child has
    // gone (a pipe close cannot fail here, so the DEBUG lines for failed
    // closes have nothing to report).
    cmd_->CloseStdin();
    core::Context ctx = ctx_;
    core::Timer term = core::AfterFunc(termDelay_, [ctx]() mutable { ctx.Cancel(); });
    auto st = cmd_->Wait();
    ctx_.Cancel();
    term.Stop();
    if (!st) return core::Fail(st.error());
    if (st->Success()) return core::Ok();
    return core::Fail(st->String());
  }

 private:
  core::Result<ExternalCommandResult> call(const ExternalCommand& c) {
    if (closed_) return core::Fail("journal reader is closed");
    out_.clear();
    EncodeCommand(c, out_);
    if (auto w = writeRequest(cmd_->StdinFd(), out_); !w) {
      // A child that ended (it could not open the journal, or was killed)
      // may be gone before the request is written, or only after: both
      // are the same end, told by what its output holds, so the caller
      // does not get "broken pipe" one time and "EOF" the next.
      if (core::ErrnoOf(w.error()) != EPIPE) return core::Fail(w.error());
      auto r = reply();
      if (!r) return core::Fail(r.error());
      return core::Fail(w.error());
    }
    auto r = reply();
    if (!r) return core::Fail(r.error());
    if (r->Err) return core::Fail(*r->Err);
    return std::move(*r);
  }

  // The child writes each reply as one line in the encoder's form, read
  // here into a kept buffer and decoded from the line in place. The first
  // reply in any other form hands the bytes held, and every later reply, to
  // the general stream decoder.
  core::Result<ExternalCommandResult> reply() {
    while (!stdOutDecoder_) {
      const char* held = in_.data() + inStart_;
      if (auto* nl = static_cast<const char*>(std::memchr(held, '\n', inEnd_ - inStart_))) {
        ExternalCommandResult r;
        if (DecodeEncodedResult(std::string_view(held, static_cast<size_t>(nl - held)), r)) {
          inStart_ = static_cast<size_t>(nl + 1 - in_.data());
          if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
          return r;
        }
        startDecoder();
        break;
      }
      // The child cuts what an entry holds, so a longer reply is not one
      // of its own: refused before it grows the buffer further.
      if (maxReply_ != 0 && inEnd_ - inStart_ > maxReply_) {
        return core::Fail(core::Error::Sentinel("journald-reader: a reply longer than " + std::to_string(maxReply_) +
                                                " bytes"));
      }
      if (inStart_ > 0) {
        std::memmove(in_.data(), held, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
      }
      if (in_.size() - inEnd_ < kReplyRead) in_.resize(std::max(in_.size() * 2, inEnd_ + kReplyRead));
      auto n = readReply(spin_, cmd_->StdoutFd(), in_.data() + inEnd_, in_.size() - inEnd_);
      if (!n) return core::Fail(n.error());
      if (*n == 0) {
        startDecoder();  // which tells a clean end from a cut reply
        break;
      }
      inEnd_ += *n;
    }
    auto v = stdOutDecoder_->Next();
    if (!v) {
      if (core::Is(v.error(), core::jsonx::ErrEOF)) return core::Fail(kErrEOF);
      return core::Fail(v.error());
    }
    return DecodeResultValue(*v);
  }

  void startDecoder() {
    stdOutDecoder_ = std::make_unique<core::jsonx::ValueStream>(
        [this](char* buf, size_t n) -> core::Result<size_t> {
          if (inStart_ < inEnd_) {
            size_t k = std::min(n, inEnd_ - inStart_);
            std::memcpy(buf, in_.data() + inStart_, k);
            inStart_ += k;
            return k;
          }
          return readReply(spin_, cmd_->StdoutFd(), buf, n);
        },
        maxReply_);
  }

  core::Result<uint64_t> position(const char* cmd) {
    auto r = call({cmd, {}});
    if (!r) return core::Fail(r.error());
    if (!r->Pos) return core::Fail("no position returned");
    return *r->Pos;
  }

  core::Context ctx_;  // cancelling it sends the child SIGTERM
  std::unique_ptr<core::childproc::Child> cmd_;
  core::childproc::SpinReader spin_{kReplySpin};
  std::string in_ = std::string(kReplyRead, '\0');  // the child's output read, [inStart_, inEnd_) not yet decoded
  size_t inStart_ = 0, inEnd_ = 0;
  std::unique_ptr<core::jsonx::ValueStream> stdOutDecoder_;  // once a reply was not one line of the encoder's form
  core::Duration termDelay_;
  size_t maxReply_;  // 0: no bound
  std::string out_;
  bool closed_ = false;
};

// The child only reads journal files: of the daemon's environment (which
// can hold tokens and proxy credentials) it gets what loading its libraries
// and its allocator read.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"LD_LIBRARY_PATH", "MALLOC_CONF", "TZ"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

}  // namespace

core::Result<std::unique_ptr<JournalReader>> OpenJournalAsChildReader(const std::string& dir) {
  return OpenJournalAsChildReader(dir, ChildReaderOptions{});
}

core::Result<std::unique_ptr<JournalReader>> OpenJournalAsChildReader(const std::string& dir,
                                                                      const ChildReaderOptions& opts) {
  core::Context ctx = core::WithCancel(core::Background());
  core::childproc::Options o;
  o.Path = opts.Program;
  o.Args = {"journald-reader", "--path", dir, "--max-field-size", std::to_string(opts.MaxFieldBytes)};
  o.Env = childEnvironment();
  o.Stdin = core::childproc::Stdio::Pipe();
  o.Stdout = core::childproc::Stdio::Pipe();
  // Never left unread: a full pipe would block the child and stall the
  // journal. Lines are logged at DEBUG.
  auto partial = std::make_shared<std::string>();
  o.Stderr = core::childproc::Stdio::Sink([partial](std::string_view b) {
    std::string& line = *partial;
    for (char ch : b) {
      if (ch != '\n') {
        if (line.size() < 65536) line += ch;
        continue;
      }
      logger().Debug().Printf("journald-reader: {}", line);
      line.clear();
    }
  });
  o.StopSignal = SIGTERM;
  o.WaitDelay = opts.KillDelay;
  auto child = core::childproc::Start(ctx, std::move(o));
  if (!child) {
    ctx.Cancel();
    return core::Fail(child.error());
  }
  return std::unique_ptr<JournalReader>(new ChildReader(ctx, std::move(*child), opts.TermDelay, replyBound(opts.MaxFieldBytes)));
}

}  // namespace quorvand::pipeline::input::journald
