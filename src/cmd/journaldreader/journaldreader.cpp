#include "cmd/journaldreader/journaldreader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Standard input for the request decoder, read with a SpinReader.
class stdinBuf final : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = spin_.Read(STDIN_FILENO, buf_, sizeof buf_, "/dev/stdin");
    if (!n || *n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  core::childproc::SpinReader spin_{kRequestSpin};
  char buf_[65536];
};

}  // namespace

core::Result<void> Serve(jd::JournalReader& j, std::istream& in, int outFd) {
  std::string out;
  for (;;) {
    auto req = jd::DecodeCommand(in);
    if (!req) return core::Fail(req.error());
    if (!*req) return core::Ok();
    const jd::ExternalCommand& c = **req;
    jd::ExternalCommandResult res;
    auto arg = [&](const char* name) -> const jd::ExternalCommandArg* {
      auto it = c.Args.find(name);
      return it == c.Args.end() ? nullptr : &it->second;
    };
    auto setErr = [&](const core::Error& e) { res.Err = e.Message(); };
    if (c.Command == "Next" || c.Command == "Previous") {
      auto r = c.Command == "Next" ? j.Next() : j.Previous();
      res.Pos = r ? *r : 0;
      if (!r) setErr(r.error());
    } else if (c.Command == "GetEntry") {
      auto r = j.GetEntry();
      if (r) res.Entry = std::move(*r);
      else setErr(r.error());
    } else if (c.Command == "SeekTail") {
      if (auto r = j.SeekTail(); !r) setErr(r.error());
    } else if (c.Command == "SeekRealTimeUsec") {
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
    out.clear();
    jd::EncodeResult(res, out);
    const char* p = out.data();
    size_t n = out.size();
    while (n > 0) {
      ssize_t w = ::write(outFd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::SysError("write", "/dev/stdout", errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
}

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  std::string* path = fs.String("path", "/var/log/journal", "Path to the journal directory");
  if (auto r = fs.Parse(args); !r) return r;
  auto j = jd::OpenJournal(*path);
  if (!j) return core::Fail(j.error());
  stdinBuf inBuf;
  std::istream in(&inBuf);
  auto result = Serve(**j, in, STDOUT_FILENO);
  if (auto r = (*j)->Close(); !r) std::fprintf(stderr, "Error closing journal: %s\n", r.error().Message().c_str());
  return result;
}

}  // namespace quorvand::cmd::journaldreader
