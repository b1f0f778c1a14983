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
constexpr size_t kMaxFrameText = 512;
constexpr size_t kMaxPanicText = 2048;
constexpr size_t kMaxFrames = 16;
constexpr size_t kMaxKilled = 16;
constexpr std::string_view kGuestPrefix = "com.apple.Virtualization.";

using json = nlohmann::json;

// A JSON value bound to a field failed: the whole document fails.
core::Error typeError(std::string_view what, const json& v, std::string_view field) {
  return core::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field, what));
}

// The binders: a missing member or null leaves the field as it is.
const json* member(const json& obj, std::string_view key) {
  const auto* m = core::jsonx::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

core::Result<void> bindText(const json& obj, std::string_view key, std::string& out) {
  const json* m = member(obj, key);
  if (m == nullptr) return core::Ok();
  if (!m->is_string()) return core::Fail(typeError("string", *m, key));
  out = m->get<std::string>();
  return core::Ok();
}

core::Result<void> bindInt(const json& obj, std::string_view key, int64_t& out) {
  const json* m = member(obj, key);
  if (m == nullptr) return core::Ok();
  if (m->is_number_unsigned()) {
    if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return core::Fail(typeError("int64", *m, key));
    out = static_cast<int64_t>(m->get<uint64_t>());
    return core::Ok();
  }
  if (!m->is_number_integer()) return core::Fail(typeError("int64", *m, key));
  out = m->get<int64_t>();
  return core::Ok();
}

core::Result<void> bindUint(const json& obj, std::string_view key, uint64_t& out) {
  const json* m = member(obj, key);
  if (m == nullptr) return core::Ok();
  if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
    return core::Ok();
  }
  if (m->is_number_integer() && m->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(m->get<int64_t>());
    return core::Ok();
  }
  return core::Fail(typeError("uint64", *m, key));
}

core::Result<void> bindBool(const json& obj, std::string_view key, bool& out) {
  const json* m = member(obj, key);
  if (m == nullptr) return core::Ok();
  if (!m->is_boolean()) return core::Fail(typeError("bool", *m, key));
  out = m->get<bool>();
  return core::Ok();
}

// An object member: null or absent gives nullptr; a value that is not an
// object fails.
core::Result<const json*> bindObject(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  if (m == nullptr) return static_cast<const json*>(nullptr);
  if (!m->is_object()) return core::Fail(typeError("object", *m, key));
  return m;
}

core::Result<const json*> bindArray(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  if (m == nullptr) return static_cast<const json*>(nullptr);
  if (!m->is_array()) return core::Fail(typeError("array", *m, key));
  return m;
}

#define QV_TRY(expr)                                    \
  do {                                                  \
    if (auto r_ = (expr); !r_) return core::Fail(r_.error()); \
  } while (0)

core::Result<json> parseObject(std::string_view text) {
  auto j = core::jsonx::Parse(text);
  if (!j) return core::Fail(j.error());
  if (!j->is_object() && !j->is_null()) return core::Fail(typeError("object", *j, "(top)"));
  return std::move(*j);
}

// An array element that is itself an object (null: an empty one).
core::Result<const json*> elementObject(const json& e, std::string_view key) {
  if (e.is_null()) return static_cast<const json*>(nullptr);
  if (!e.is_object()) return core::Fail(typeError("object", e, key));
  return &e;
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
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59 || oh > 99 || om > 59) return std::nullopt;
  const auto offset = hours(oh) + minutes(om);
  auto t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(ff * 10);
  t = s[23] == '+' ? t - offset : t + offset;
  return time_point_cast<core::WallTime::duration>(t);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

core::Result<std::string> readReport(fileView& view, std::string_view name, int64_t max) {
  auto f = view.open(name);
  if (!f) {
    if (core::ErrnoOf(f.error()) == ELOOP) return core::Fail(errReportNotRegular);
    return core::Fail(f.error());
  }
  auto* vf = asViewFile(*f);
  if (vf == nullptr) return core::Fail(errReportNotRegular);
  auto st = vf->stat();
  if (!st) return core::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return core::Fail(errReportNotRegular);
  const size_t limit = max < 0 ? 0 : static_cast<size_t>(max);
  auto out = readAtMost(*vf, limit);
  if (!out) return core::Fail(out.error());
  if (out->size() > limit) return core::Fail(errReportTooLarge);
  return out;
}

core::Result<reportHeader> decodeReportHeader(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return core::Fail(j.error());
  reportHeader h;
  if (j->is_null()) return h;
  QV_TRY(bindText(*j, "bug_type", h.BugType));
  QV_TRY(bindText(*j, "name", h.Name));
  QV_TRY(bindText(*j, "app_name", h.AppName));
  QV_TRY(bindText(*j, "app_version", h.AppVersion));
  QV_TRY(bindText(*j, "bundleID", h.BundleID));
  QV_TRY(bindText(*j, "timestamp", h.Timestamp));
  QV_TRY(bindText(*j, "os_version", h.OSVersion));
  QV_TRY(bindText(*j, "incident_id", h.IncidentID));
  QV_TRY(bindInt(*j, "is_simulated", h.IsSimulated));
  return h;
}

core::Result<reportBody> decodeReportBody(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return core::Fail(j.error());
  reportBody b;
  if (j->is_null()) return b;
  QV_TRY(bindText(*j, "procName", b.ProcName));
  auto bi = bindObject(*j, "bundleInfo");
  if (!bi) return core::Fail(bi.error());
  if (*bi != nullptr) {
    QV_TRY(bindText(**bi, "CFBundleShortVersionString", b.BundleInfo.Version));
    QV_TRY(bindText(**bi, "CFBundleIdentifier", b.BundleInfo.BundleID));
  }
  auto ex = bindObject(*j, "exception");
  if (!ex) return core::Fail(ex.error());
  if (*ex != nullptr) {
    QV_TRY(bindText(**ex, "type", b.Exception.Type));
    QV_TRY(bindText(**ex, "signal", b.Exception.Signal));
  }
  auto term = bindObject(*j, "termination");
  if (!term) return core::Fail(term.error());
  if (*term != nullptr) {
    reportBody::termination t;
    QV_TRY(bindText(**term, "namespace", t.Namespace));
    if (const json* c = core::jsonx::FindMember(**term, "code"); c != nullptr) t.Code = c->dump();
    b.Termination = std::move(t);
  }
  if (const json* ft = member(*j, "faultingThread")) {
    int64_t v = 0;
    QV_TRY(bindInt(*j, "faultingThread", v));
    (void)ft;
    b.FaultingThread = v;
  }
  auto threads = bindArray(*j, "threads");
  if (!threads) return core::Fail(threads.error());
  if (*threads != nullptr) {
    for (const json& te : **threads) {
      auto to = elementObject(te, "threads");
      if (!to) return core::Fail(to.error());
      reportThread t;
      if (*to != nullptr) {
        QV_TRY(bindBool(**to, "triggered", t.Triggered));
        auto frames = bindArray(**to, "frames");
        if (!frames) return core::Fail(frames.error());
        if (*frames != nullptr) {
          for (const json& fe : **frames) {
            auto fo = elementObject(fe, "frames");
            if (!fo) return core::Fail(fo.error());
            reportFrame f;
            if (*fo != nullptr) {
              QV_TRY(bindInt(**fo, "imageIndex", f.ImageIndex));
              QV_TRY(bindUint(**fo, "imageOffset", f.ImageOffset));
              QV_TRY(bindText(**fo, "symbol", f.Symbol));
            }
            t.Frames.push_back(std::move(f));
          }
        }
      }
      b.Threads.push_back(std::move(t));
    }
  }
  auto images = bindArray(*j, "usedImages");
  if (!images) return core::Fail(images.error());
  if (*images != nullptr) {
    for (const json& ie : **images) {
      auto io = elementObject(ie, "usedImages");
      if (!io) return core::Fail(io.error());
      std::string name;
      if (*io != nullptr) QV_TRY(bindText(**io, "name", name));
      b.UsedImages.push_back(std::move(name));
    }
  }
  QV_TRY(bindText(*j, "largestProcess", b.LargestProcess));
  auto procs = bindArray(*j, "processes");
  if (!procs) return core::Fail(procs.error());
  if (*procs != nullptr) {
    for (const json& pe : **procs) {
      auto po = elementObject(pe, "processes");
      if (!po) return core::Fail(po.error());
      reportProcess p;
      if (*po != nullptr) {
        QV_TRY(bindText(**po, "name", p.Name));
        QV_TRY(bindText(**po, "reason", p.Reason));
      }
      b.Processes.push_back(std::move(p));
    }
  }
  QV_TRY(bindText(*j, "panicString", b.PanicString));
  return b;
}

std::string reportKind(std::string_view bugType) {
  if (bugType == "210") return "panic";
  if (bugType == "288" || bugType == "409") return "hang";
  if (bugType == "298") return "jetsam";
  if (bugType == "309") return "crash";
  return "other";
}

bool isGuest(std::string_view process) { return process.starts_with(kGuestPrefix); }

std::vector<std::string> crashedFrames(const reportBody& b) {
  const reportThread* t = nullptr;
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
    std::string image = "???";
    if (f.ImageIndex >= 0 && static_cast<uint64_t>(f.ImageIndex) < b.UsedImages.size() &&
        !b.UsedImages[static_cast<size_t>(f.ImageIndex)].empty()) {
      image = b.UsedImages[static_cast<size_t>(f.ImageIndex)];
    }
    if (!f.Symbol.empty()) {
      out.push_back(image + " " + f.Symbol);
    } else {
      out.push_back(image + " +0x" + hexLower(f.ImageOffset));
    }
  }
  return out;
}

std::vector<std::string> killedProcesses(const std::vector<reportProcess>& ps) {
  std::vector<std::string> guests, others;
  for (const auto& p : ps) {
    if (p.Reason.empty()) continue;
    (isGuest(p.Name) ? guests : others).push_back(p.Name);
  }
  guests.insert(guests.end(), others.begin(), others.end());
  if (guests.size() > kMaxKilled) guests.resize(kMaxKilled);
  return guests;
}

core::Result<summarized> summarizeReport(std::string_view bytes, const reportRef& r) {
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
  out.time = parseReportTime(h->Timestamp).value_or(r.modTime);

  auto body = decodeReportBody(bodyText);
  if (body) {
    s.Process = firstNonEmpty({body->ProcName, s.Process});
    s.BundleID = firstNonEmpty({body->BundleInfo.BundleID, s.BundleID});
    s.Version = firstNonEmpty({body->BundleInfo.Version, s.Version});
    s.ExceptionType = body->Exception.Type;
    s.Signal = body->Exception.Signal;
    if (body->Termination && !body->Termination->Namespace.empty()) {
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
    const std::string text = body ? body->PanicString : trimSpace(bodyText);
    s.Panic = cut(text, kMaxPanicText);
  }
  s.VM = isGuest(s.Process) || (!s.Killed.empty() && isGuest(s.Killed.front()));

  for (std::string* f : {&s.Kind, &s.BugType, &s.Process, &s.BundleID, &s.Version, &s.OSVersion, &s.IncidentID,
                         &s.ExceptionType, &s.Signal, &s.Termination, &s.LargestProcess}) {
    *f = cut(*f, kMaxSummaryText);
  }
  for (auto& f : s.Frames) f = cut(f, kMaxFrameText);
  for (auto& k : s.Killed) k = cut(k, kMaxSummaryText);
  out.summary = std::move(s);
  return out;
}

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

#undef QV_TRY
