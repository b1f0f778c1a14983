#include "cmd/journaldreader/journaldreader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <streambuf>

#include "core/childproc/childproc.h"
#include "core/syserr.h"
#include "internal/cliutil/flags.h"
#include "pipeline/input/journald/protocol.h"

namespace quorvand::cmd::journaldreader {

namespace jd = pipeline::input::journald;

namespace {

// The daemon sends its next request right after a reply while it reads:
// standard input is looked at this long before the child sleeps on it.
constexpr core::Duration kRequestSpin = std::chrono::microseconds(50);

// Standard input in one kept buffer, filled with one read at a time.
// Requests in the form the daemon writes them are matched in place (see
// nextRequest); anything else is read by the general decoder through this
// same buffer as a stream, so both see one sequence of bytes.
class requestBuf final : public std::streambuf {
 public:
  explicit requestBuf(int fd) : fd_(fd) { setg(buf_, buf_, buf_); }

  std::string_view Held() const { return {gptr(), static_cast<size_t>(egptr() - gptr())}; }
  void Take(size_t n) { gbump(static_cast<int>(n)); }

  // Reads once more after the bytes held (moved to the front first): false
  // at the end of the input, on a read error (both left for the decoder to
  // meet) and when the buffer is full.
  bool More() {
    size_t held = static_cast<size_t>(egptr() - gptr());
    if (gptr() != buf_) {
      std::memmove(buf_, gptr(), held);
      setg(buf_, buf_, buf_ + held);
    }
    if (held == sizeof buf_) return false;
    auto n = spin_.Read(fd_, buf_ + held, sizeof buf_ - held, "/dev/stdin");
    if (!n || *n == 0) return false;
    setg(buf_, buf_, buf_ + held + *n);
    return true;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr() || More()) return traits_type::to_int_type(*gptr());
    return traits_type::eof();
  }

 private:
  int fd_;
  core::childproc::SpinReader spin_{kRequestSpin};
  char buf_[65536];
};

enum class op { kNext, kPrevious, kGetEntry, kSeekTail, kOther };

// The requests without arguments exactly as the daemon's encoder writes
// them. They are whole JSON values and mean what the general decoder would
// make of them; every other text goes to that decoder.
struct plainRequest {
  std::string_view text;
  op what;
};
constexpr plainRequest kPlain[] = {
    {R"({"Command":"Next","Args":null})", op::kNext},
    {R"({"Command":"GetEntry","Args":null})", op::kGetEntry},
    {R"({"Command":"Previous","Args":null})", op::kPrevious},
    {R"({"Command":"SeekTail","Args":null})", op::kSeekTail},
};

bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next plain request taken from the buffer, or kOther when the next
// request is to be decoded in general (also at the end of the input).
op nextPlain(requestBuf& in) {
  for (;;) {
    std::string_view h = in.Held();
    size_t blanks = 0;
    while (blanks < h.size() && jsonBlank(h[blanks])) ++blanks;
    in.Take(blanks);
    h.remove_prefix(blanks);
    bool partial = h.empty();
    for (const plainRequest& p : kPlain) {
      if (h.starts_with(p.text)) {
        in.Take(p.text.size());
        return p.what;
      }
      partial = partial || p.text.starts_with(h);
    }
    if (!partial || !in.More()) return op::kOther;
  }
}

op opOf(const std::string& command) {
  if (command == "Next") return op::kNext;
  if (command == "GetEntry") return op::kGetEntry;
  if (command == "Previous") return op::kPrevious;
  if (command == "SeekTail") return op::kSeekTail;
  return op::kOther;
}

core::Result<void> writeAll(int fd, const std::string& out) {
  const char* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("write", "/dev/stdout", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return core::Ok();
}

void encodeEntry(jd::JournalReader& j, std::string& out) {
  jd::ExternalCommandResult res;
  auto r = j.GetEntry();
  if (r) res.Entry = std::move(*r);
  else res.Err = r.error().Message();
  out.clear();
  jd::EncodeResult(res, out);
}

}  // namespace

core::Result<void> Serve(jd::JournalReader& j, int inFd, int outFd) {
  requestBuf buf(inFd);
  std::istream in(&buf);
  std::string out;
  // The reply to a GetEntry of the entry the reader stands on, made after
  // a step while the daemon reads the step's reply and sends its next
  // request, which is that GetEntry. Reading an entry leaves the reader
  // where it stands, so a reply made early is the reply made on request;
  // any other request drops it.
  std::string ahead;
  bool haveAhead = false;
  for (;;) {
    op what = nextPlain(buf);
    std::optional<jd::ExternalCommand> req;
    if (what == op::kOther) {
      auto d = jd::DecodeCommand(in);
      if (!d) return core::Fail(d.error());
      if (!*d) return core::Ok();
      req = std::move(*d);
      what = opOf(req->Command);
    }
    bool useAhead = haveAhead && what == op::kGetEntry;
    haveAhead = false;
    if (useAhead) {
      if (auto w = writeAll(outFd, ahead); !w) return w;
      continue;
    }
    jd::ExternalCommandResult res;
    auto setErr = [&](const core::Error& e) { res.Err = e.Message(); };
    bool stepped = false;
    switch (what) {
      case op::kNext:
      case op::kPrevious: {
        auto r = what == op::kNext ? j.Next() : j.Previous();
        res.Pos = r ? *r : 0;
        if (!r) setErr(r.error());
        stepped = r && *r > 0;
        break;
      }
      case op::kGetEntry:
        encodeEntry(j, out);
        if (auto w = writeAll(outFd, out); !w) return w;
        continue;
      case op::kSeekTail:
        if (auto r = j.SeekTail(); !r) setErr(r.error());
        break;
      case op::kOther: {
        const jd::ExternalCommand& c = *req;
        auto arg = [&](const char* name) -> const jd::ExternalCommandArg* {
          auto it = c.Args.find(name);
          return it == c.Args.end() ? nullptr : &it->second;
        };
        if (c.Command == "SeekRealTimeUsec") {
          auto* a = arg("usec");
          if (!a || !a->UInt64) return core::Fail("SeekRealTimeUsec: invalid usec");
          if (auto r = j.SeekRealTimeUsec(*a->UInt64); !r) setErr(r.error());
        } else if (c.Command == "AddMatch") {
          auto* a = arg("match");
          if (!a || !a->String) return core::Fail("AddMatch: invalid match");
          if (auto r = j.AddMatch(*a->String); !r) setErr(r.error());
        } else if (c.Command == "Wait") {
          auto* a = arg("timeout");
          if (!a || !a->UInt64) return core::Fail("wait: invalid timeout");
          // A timeout beyond the signed range of a duration waits as long as one can.
          uint64_t ns = std::min<uint64_t>(*a->UInt64, static_cast<uint64_t>(INT64_MAX));
          if (auto r = j.Wait(core::Duration(static_cast<int64_t>(ns))); !r) setErr(r.error());
        } else {
          return core::Fail("unknown command: " + c.Command);
        }
        break;
      }
    }
    out.clear();
    jd::EncodeResult(res, out);
    if (auto w = writeAll(outFd, out); !w) return w;
    if (stepped) {
      encodeEntry(j, ahead);
      haveAhead = true;
    }
  }
}

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  std::string* path = fs.String("path", "/var/log/journal", "Path to the journal directory");
  int64_t* maxField = fs.Int("max-field-size", static_cast<int64_t>(jd::JournalOptions::kDefaultMaxFieldBytes),
                             "Bytes of a field's value passed on at the most, the rest cut (0: no limit)");
  if (auto r = fs.Parse(args); !r) return r;
  if (*maxField < 0) return core::Fail("max-field-size: must be 0 or positive");
  jd::JournalOptions opts;
  opts.MaxFieldBytes = static_cast<size_t>(*maxField);
  auto j = jd::OpenJournal(*path, opts);
  if (!j) return core::Fail(j.error());
  auto result = Serve(**j, STDIN_FILENO, STDOUT_FILENO);
  if (auto r = (*j)->Close(); !r) std::fprintf(stderr, "Error closing journal: %s\n", r.error().Message().c_str());
  return result;
}

}  // namespace quorvand::cmd::journaldreader
