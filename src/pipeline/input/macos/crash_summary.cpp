/*
 * Turns the bytes of one macOS diagnostic report into a short JSON object. readReport fetches the
 * bytes under a size limit, summarizeReport splits them at the first newline into header and body,
 * decodes both and merges them, and encodeSummary writes the result. The header has to decode or
 * the report fails; a body that does not decode only leaves its details out. The functions keep no
 * state between calls, and within one decode a binder carries the first type error to the end.
 */
#include "pipeline/input/macos/crash_summary.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/jsonx/lookup.h"
#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"
#include "core/syserr.h"
#include "pipeline/input/macos/apps_input.h"
#include "pipeline/input/macos/helpers.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr size_t kMaxSummaryText = 256;
// Text limits are applied at the end of summarizeReport, while kMaxFrames and kMaxKilled are
// applied where the lists are built.
constexpr size_t kMaxFrameText = 512;
constexpr size_t kMaxPanicText = 2048;
constexpr size_t kMaxFrames = 16;
constexpr size_t kMaxKilled = 16;
constexpr std::string_view kGuestPrefix = "com.apple.Virtualization.";

using json = nlohmann::json;

// Binds JSON members to fields: a member is found without regard to case
// (an exact match first), a missing member or null leaves the field as it
// is, and the first value of a wrong type fails the whole document (every
// later call then does nothing).
class binder {
 public:
  // Set once and never cleared, so a decoder can bind a whole document and check for failure a
  // single time at the end.
  std::optional<core::Error> err;

  void text(const json& obj, std::string_view key, std::string& out) {
    if (const json* m = member(obj, key)) {
      if (!m->is_string()) return fail("string", *m, key);
      out = m->get<std::string>();
    }
  }
  void integer(const json& obj, std::string_view key, int64_t& out) {
    if (const json* m = member(obj, key)) {
      // Values above INT64_MAX are refused instead of wrapping to a negative number.
      // is_number_integer() is also true for unsigned values, so the second branch has to exclude
      // them or 9223372036854775808 would slip through there. Fractions such as 1.5 fail.
      if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(m->get<uint64_t>());
      } else if (m->is_number_integer() && !m->is_number_unsigned()) {
        out = m->get<int64_t>();
      } else {
        fail("int64", *m, key);
      }
    }
  }
  void unsignedInteger(const json& obj, std::string_view key, uint64_t& out) {
    if (const json* m = member(obj, key)) {
      if (m->is_number_unsigned()) {
        out = m->get<uint64_t>();
      } else if (m->is_number_integer() && m->get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(m->get<int64_t>());
      } else {
        fail("uint64", *m, key);
      }
    }
  }
  void boolean(const json& obj, std::string_view key, bool& out) {
    if (const json* m = member(obj, key)) {
      if (!m->is_boolean()) return fail("bool", *m, key);
      out = m->get<bool>();
    }
  }
  // The member when it is an object (nullptr when absent, null or failed).
  const json* object(const json& obj, std::string_view key) { return shaped(member(obj, key), key, false); }
  const json* array(const json& obj, std::string_view key) { return shaped(member(obj, key), key, true); }
  // An element of a list that must be an object (nullptr for null).
  const json* element(const json& e, std::string_view key) { return shaped(e.is_null() ? nullptr : &e, key, false); }

 private:
  // Returning nothing once err is set is what turns every later call into a no-op.
  const json* member(const json& obj, std::string_view key) const {
    if (err) return nullptr;
    const auto* m = core::jsonx::FindMember(obj, key);
    if (m == nullptr || m->is_null()) return nullptr;
    return m;
  }
  const json* shaped(const json* m, std::string_view key, bool list) {
    if (m == nullptr || err) return nullptr;
    if (list ? !m->is_array() : !m->is_object()) {
      fail(list ? "array" : "object", *m, key);
      return nullptr;
    }
    return m;
  }
  void fail(std::string_view what, const json& v, std::string_view key) {
    // Keeps the first error only. A text in place of a number reads "json: cannot unmarshal string
    // into field faultingThread of type int64".
    if (!err) err = core::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, what));
  }
};

// Lets a JSON null through as well as an object, so callers must test is_null() before binding;
// both decoders then return their default values.
core::Result<json> parseObject(std::string_view text) {
  auto j = core::jsonx::Parse(text);
  if (!j) return core::Fail(j.error());
  if (!j->is_object() && !j->is_null()) {
    return core::Fail(core::Error(fmt::format("json: cannot unmarshal {} into an object", j->type_name())));
  }
  return std::move(*j);
}

std::string cut(std::string_view s, size_t max) { return std::string(cutUTF8(s, max)); }

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string hexLower(uint64_t v) { return fmt::format("{:x}", v); }

// "2006-01-02 15:04:05.00 -0700": exactly two fraction digits.
std::optional<core::WallTime> parseReportTime(std::string_view s) {
  // Every index below relies on this exact length. "2024-03-01 15:13:20.50 +0100" has 28
  // characters.
  if (s.size() != 28) return std::nullopt;
  auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec, ff, oh, om;
  if (!digits(0, 4, Y) || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) || s[10] != ' ' ||
      !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec) ||
      s[19] != '.' || !digits(20, 2, ff) || s[22] != ' ' || (s[23] != '+' && s[23] != '-') || !digits(24, 2, oh) ||
      !digits(26, 2, om)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // Nanoseconds since 1970 reach from 1677 to 2262: a year outside is no
  // report's, and would overflow.
  if (Y < 1678 || Y > 2261) return std::nullopt;
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() refuses dates such as February 30. A leap second written as 60 is refused too, and the
  // caller then falls back to the file's time.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59 || oh > 99 || om > 59) return std::nullopt;
  const auto offset = hours(oh) + minutes(om);
  // The two digits are hundredths of a second, so "05" is 50 ms.
  auto t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(ff * 10);
  // The text gives local time, which is UTC plus the offset, so the offset is taken back out:
  // 15:13:20.50 +0100 becomes 14:13:20.50 UTC.
  t = s[23] == '+' ? t - offset : t + offset;
  return time_point_cast<core::WallTime::duration>(t);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Reads a report whole or not at all. The type is checked on the opened file and not on its path,
// so the answer holds for the very file that is then read, even if the path was replaced after the
// listing.
core::Result<std::string> readReport(fileView& view, std::string_view name, int64_t max) {
  auto f = view.open(name);
  if (!f) {
    // ELOOP is how an open that refuses links reports one, so it counts as "not regular" and not
    // as a read error.
    if (core::ErrnoOf(f.error()) == ELOOP) return core::Fail(errReportNotRegular);
    return core::Fail(f.error());
  }
  auto* vf = asViewFile(*f);
  if (vf == nullptr) return core::Fail(errReportNotRegular);
  auto st = vf->stat();
  if (!st) return core::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return core::Fail(errReportNotRegular);
  // A negative limit becomes 0; cast directly, it would turn into an enormous size.
  const size_t limit = max < 0 ? 0 : static_cast<size_t>(max);
  auto out = readAtMost(*vf, limit);
  if (!out) return core::Fail(out.error());
  // A report of exactly limit bytes passes. A longer one is refused, because a cut report would no
  // longer be valid JSON.
  if (out->size() > limit) return core::Fail(errReportTooLarge);
  return out;
}

core::Result<reportHeader> decodeReportHeader(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return core::Fail(j.error());
  reportHeader h;
  if (j->is_null()) return h;
  binder b;
  b.text(*j, "bug_type", h.BugType);
  b.text(*j, "name", h.Name);
  b.text(*j, "app_name", h.AppName);
  b.text(*j, "app_version", h.AppVersion);
  b.text(*j, "bundleID", h.BundleID);
  b.text(*j, "timestamp", h.Timestamp);
  b.text(*j, "os_version", h.OSVersion);
  b.text(*j, "incident_id", h.IncidentID);
  b.integer(*j, "is_simulated", h.IsSimulated);
  if (b.err) return core::Fail(*b.err);
  return h;
}

// All or nothing: one member of a wrong type anywhere, for example "threads" as an object, fails
// the body even if the members before it were read.
core::Result<reportBody> decodeReportBody(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return core::Fail(j.error());
  reportBody r;
  if (j->is_null()) return r;
  binder b;
  b.text(*j, "procName", r.ProcName);
  if (const json* bi = b.object(*j, "bundleInfo")) {
    b.text(*bi, "CFBundleShortVersionString", r.BundleInfo.Version);
    b.text(*bi, "CFBundleIdentifier", r.BundleInfo.BundleID);
  }
  if (const json* ex = b.object(*j, "exception")) {
    b.text(*ex, "type", r.Exception.Type);
    b.text(*ex, "signal", r.Exception.Signal);
  }
  if (const json* term = b.object(*j, "termination")) {
    reportBody::termination t;
    b.text(*term, "namespace", t.Namespace);
    // The code may be of any JSON type, so it is kept as JSON text: 6 stays 6, and a string keeps
    // its quotes until summarizeReport strips them.
    if (const json* c = core::jsonx::FindMember(*term, "code"); c != nullptr) t.Code = c->dump();
    r.Termination = std::move(t);
  }
  // Looked up before binding because integer() leaves v at 0 for a missing member, which would be
  // the same as thread 0. Absent or null, the field stays unset.
  if (const json* ft = core::jsonx::FindMember(*j, "faultingThread"); ft != nullptr && !ft->is_null()) {
    int64_t v = 0;
    b.integer(*j, "faultingThread", v);
    r.FaultingThread = v;
  }
  if (const json* threads = b.array(*j, "threads")) {
    for (const json& te : *threads) {
      reportThread t;
      if (const json* to = b.element(te, "threads")) {
        b.boolean(*to, "triggered", t.Triggered);
        if (const json* frames = b.array(*to, "frames")) {
          for (const json& fe : *frames) {
            reportFrame f;
            if (const json* fo = b.element(fe, "frames")) {
              b.integer(*fo, "imageIndex", f.ImageIndex);
              b.unsignedInteger(*fo, "imageOffset", f.ImageOffset);
              b.text(*fo, "symbol", f.Symbol);
            }
            // A null frame still takes a place in the list, with default values.
            t.Frames.push_back(std::move(f));
          }
        }
      }
      // Null threads are added as well: FaultingThread is a position in this list, and a skipped
      // element would shift it to another thread.
      r.Threads.push_back(std::move(t));
    }
  }
  if (const json* images = b.array(*j, "usedImages")) {
    for (const json& ie : *images) {
      std::string name;
      if (const json* io = b.element(ie, "usedImages")) b.text(*io, "name", name);
      // An image that is null or has no name is kept as an empty string, so that the frames'
      // ImageIndex still points at the right entry.
      r.UsedImages.push_back(std::move(name));
    }
  }
  b.text(*j, "largestProcess", r.LargestProcess);
  if (const json* procs = b.array(*j, "processes")) {
    for (const json& pe : *procs) {
      reportProcess p;
      if (const json* po = b.element(pe, "processes")) {
        b.text(*po, "name", p.Name);
        b.text(*po, "reason", p.Reason);
      }
      r.Processes.push_back(std::move(p));
    }
  }
  b.text(*j, "panicString", r.PanicString);
  if (b.err) return core::Fail(*b.err);
  return r;
}

// The kind is more than a label: summarizeReport fills in the panic text only for "panic". A type
// not named here gives "other", and the report is still summarized.
std::string reportKind(std::string_view bugType) {
  if (bugType == "210") return "panic";
  if (bugType == "288" || bugType == "409") return "hang";
  if (bugType == "298") return "jetsam";
  if (bugType == "309") return "crash";
  return "other";
}

bool isGuest(std::string_view process) { return process.starts_with(kGuestPrefix); }

// Prefers the thread named by index and falls back to the first one marked as triggered. With 3
// threads, an index of 5 is out of range and the mark decides; with neither, the list is empty.
std::vector<std::string> crashedFrames(const reportBody& b) {
  const reportThread* t = nullptr;
  // The sign is tested before the cast, since -1 as an unsigned value would be a huge index.
  if (b.FaultingThread && *b.FaultingThread >= 0 && static_cast<uint64_t>(*b.FaultingThread) < b.Threads.size()) {
    t = &b.Threads[static_cast<size_t>(*b.FaultingThread)];
  } else {
    for (const auto& th : b.Threads) {
      if (th.Triggered) {
        t = &th;
        break;
      }
    }
  }
  std::vector<std::string> out;
  if (t == nullptr) return out;
  for (const auto& f : t->Frames) {
    if (out.size() >= kMaxFrames) break;
    // Stays when the index is out of range or the image has no name, so the frame is still listed.
    std::string image = "???";
    if (f.ImageIndex >= 0 && static_cast<uint64_t>(f.ImageIndex) < b.UsedImages.size() &&
        !b.UsedImages[static_cast<size_t>(f.ImageIndex)].empty()) {
      image = b.UsedImages[static_cast<size_t>(f.ImageIndex)];
    }
    if (!f.Symbol.empty()) {
      out.push_back(image + " " + f.Symbol);
    } else {
      // Without a symbol the offset identifies the place: image "App" and offset 4096 give "App
      // +0x1000".
      out.push_back(image + " +0x" + hexLower(f.ImageOffset));
    }
  }
  return out;
}

// Puts guest processes first, keeping the given order within both groups. That way the limit cuts
// the others before them: 20 others and 1 guest give the guest and 15 others. summarizeReport also
// relies on this order.
std::vector<std::string> killedProcesses(const std::vector<reportProcess>& ps) {
  std::vector<std::string> guests, others;
  for (const auto& p : ps) {
    // An entry without a reason was listed but not killed, so it is left out.
    if (p.Reason.empty()) continue;
    (isGuest(p.Name) ? guests : others).push_back(p.Name);
  }
  guests.insert(guests.end(), others.begin(), others.end());
  if (guests.size() > kMaxKilled) guests.resize(kMaxKilled);
  return guests;
}

core::Result<summarized> summarizeReport(std::string_view bytes, const reportRef& r) {
  // Without a newline the whole text is the header and the body is empty.
  const size_t nl = bytes.find('\n');
  const std::string_view headerText = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
  const std::string_view bodyText = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
  auto h = decodeReportHeader(headerText);
  if (!h) return core::Fail(core::Error::WrapPrefix("the header is not JSON: ", h.error()));

  crashSummary s;
  s.Kind = reportKind(h->BugType);
  s.BugType = h->BugType;
  s.Process = firstNonEmpty({h->Name, h->AppName});
  s.BundleID = h->BundleID;
  s.Version = h->AppVersion;
  s.OSVersion = h->OSVersion;
  s.IncidentID = h->IncidentID;
  s.Simulated = h->IsSimulated != 0;
  s.File = r.path;
  if (r.user) s.Scope = "user";

  summarized out;
  // A timestamp that is missing or does not parse gives way to the modification time, so every
  // event has a time.
  out.time = parseReportTime(h->Timestamp).value_or(r.modTime);

  auto body = decodeReportBody(bodyText);
  if (body) {
    // The body wins over the header where it has a value, and an empty one leaves the header's in
    // place. The process is settled here, before the guest test below reads it.
    s.Process = firstNonEmpty({body->ProcName, s.Process});
    s.BundleID = firstNonEmpty({body->BundleInfo.BundleID, s.BundleID});
    s.Version = firstNonEmpty({body->BundleInfo.Version, s.Version});
    s.ExceptionType = body->Exception.Type;
    s.Signal = body->Exception.Signal;
    if (body->Termination && !body->Termination->Namespace.empty()) {
      // Strips the quotes left by dump(): with the namespace SIGNAL, a code stored as "6" gives
      // "Namespace SIGNAL, Code 6", the same as the number 6.
      std::string_view code = body->Termination->Code;
      while (!code.empty() && code.front() == '"') code.remove_prefix(1);
      while (!code.empty() && code.back() == '"') code.remove_suffix(1);
      s.Termination = "Namespace " + body->Termination->Namespace + ", Code " + std::string(code);
    }
    s.CrashedThread = body->FaultingThread;
    s.Frames = crashedFrames(*body);
    s.LargestProcess = body->LargestProcess;
    s.Killed = killedProcesses(body->Processes);
  }
  if (s.Kind == "panic") {
    // When the body does not decode, its raw text stands in for the panic message, so a panic
    // written as plain text is not lost.
    const std::string text = body ? body->PanicString : trimSpace(bodyText);
    s.Panic = cut(text, kMaxPanicText);
  }
  // Looking at the first killed process is enough, because killedProcesses puts guests ahead of
  // the rest.
  s.VM = isGuest(s.Process) || (!s.Killed.empty() && isGuest(s.Killed.front()));

  // File is not among these: it must stay the full path of the report, however long.
  for (std::string* f : {&s.Kind, &s.BugType, &s.Process, &s.BundleID, &s.Version, &s.OSVersion, &s.IncidentID,
                         &s.ExceptionType, &s.Signal, &s.Termination, &s.LargestProcess}) {
    *f = cut(*f, kMaxSummaryText);
  }
  for (auto& f : s.Frames) f = cut(f, kMaxFrameText);
  for (auto& k : s.Killed) k = cut(k, kMaxSummaryText);
  out.summary = std::move(s);
  return out;
}

// The kind, bug type, scope and file are written even when empty; other members appear only when
// they have something to say, so a reader must treat a missing one as empty or false.
std::string encodeSummary(const crashSummary& s) {
  std::string out;
  core::jsonx::Writer w(out);
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& e : v) w.String(e);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("kind").String(s.Kind);
  w.Key("bug_type").String(s.BugType);
  text("process", s.Process);
  text("bundle_id", s.BundleID);
  text("version", s.Version);
  text("os_version", s.OSVersion);
  text("incident_id", s.IncidentID);
  text("exception_type", s.ExceptionType);
  text("signal", s.Signal);
  text("termination", s.Termination);
  // Tests whether a thread is set and not its number, so thread 0 is written.
  if (s.CrashedThread) w.Key("crashed_thread").Int(*s.CrashedThread);
  list("frames", s.Frames);
  text("largest_process", s.LargestProcess);
  list("killed", s.Killed);
  text("panic", s.Panic);
  if (s.Simulated) w.Key("simulated").Bool(true);
  if (s.VM) w.Key("vm").Bool(true);
  w.Key("scope").String(s.Scope);
  w.Key("file").String(s.File);
  w.EndObject();
  return out;
}

}  // namespace quorvand::pipeline::input::macos

