#include "pipeline/input/journald/protocol.h"

#include <nlohmann/json.hpp>

#include "core/jsonx/lookup.h"
#include "core/jsonx/string.h"
#include "core/jsonx/writer.h"

namespace quorvand::pipeline::input::journald {
namespace {

using Json = nlohmann::json;
constexpr auto kEsc = core::jsonx::Escaping::kHTMLSafe;

core::Error typeError(const std::string& what, const Json& v) {
  return core::Error::Sentinel("json: cannot unmarshal " + std::string(v.type_name()) + " into " + what);
}

// Reads one JSON value, or nullopt when only white space is left.
core::Result<std::optional<Json>> readValue(std::istream& in) {
  in >> std::ws;
  if (in.peek() == std::char_traits<char>::eof()) return std::optional<Json>();
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return core::Fail(core::Error::Sentinel(e.what()));
  }
  return std::optional<Json>(std::move(j));
}

core::Result<std::optional<uint64_t>> u64(const Json* v, const std::string& what) {
  if (!v || v->is_null()) return std::optional<uint64_t>();
  if (!v->is_number_unsigned()) {
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::optional<uint64_t>(v->get<uint64_t>());
    return core::Fail(typeError(what + " of type uint64", *v));
  }
  return std::optional<uint64_t>(v->get<uint64_t>());
}

core::Result<std::optional<std::string>> str(const Json* v, const std::string& what) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return core::Fail(typeError(what + " of type string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

void appendU64(std::string& out, const std::optional<uint64_t>& v) {
  if (v) core::jsonx::AppendUint(out, *v);
  else out += "null";
}

}  // namespace

core::Result<std::optional<ExternalCommand>> DecodeCommand(std::istream& in) {
  auto v = readValue(in);
  if (!v) return core::Fail(v.error());
  if (!*v) return std::optional<ExternalCommand>();
  const Json& j = **v;
  if (j.is_null()) return std::optional<ExternalCommand>(ExternalCommand{});
  if (!j.is_object()) return core::Fail(typeError("journald.ExternalCommand", j));
  ExternalCommand c;
  if (auto* m = core::jsonx::FindMember(j, "Command")) {
    auto s = str(m, "ExternalCommand.Command");
    if (!s) return core::Fail(s.error());
    c.Command = s->value_or("");
  }
  if (auto* m = core::jsonx::FindMember(j, "Args"); m && !(*m).is_null()) {
    const Json& args = (*m);
    if (!args.is_object()) return core::Fail(typeError("ExternalCommand.Args", args));
    for (auto it = args.begin(); it != args.end(); ++it) {
      ExternalCommandArg a;
      const Json& av = it.value();
      if (!av.is_null()) {
        if (!av.is_object()) return core::Fail(typeError("ExternalCommand.Args", av));
        auto* u = core::jsonx::FindMember(av, "UInt64");
        auto n = u64(u, "ExternalCommandArg.Args.UInt64");
        if (!n) return core::Fail(n.error());
        a.UInt64 = *n;
        auto* s = core::jsonx::FindMember(av, "String");
        auto t = str(s, "ExternalCommandArg.Args.String");
        if (!t) return core::Fail(t.error());
        a.String = *t;
      }
      c.Args[it.key()] = std::move(a);
    }
  }
  return std::optional<ExternalCommand>(std::move(c));
}

void EncodeCommand(const ExternalCommand& c, std::string& out) {
  out += "{\"Command\":";
  core::jsonx::AppendQuoted(out, c.Command, kEsc);
  out += ",\"Args\":";
  if (c.Args.empty()) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (auto& [k, a] : c.Args) {
      if (!first) out += ',';
      first = false;
      core::jsonx::AppendQuoted(out, k, kEsc);
      out += ":{\"UInt64\":";
      appendU64(out, a.UInt64);
      if (a.String) {
        out += ",\"String\":";
        core::jsonx::AppendQuoted(out, *a.String, kEsc);
      }
      out += '}';
    }
    out += '}';
  }
  out += "}\n";
}

void EncodeResult(const ExternalCommandResult& r, std::string& out) {
  out += "{\"Pos\":";
  appendU64(out, r.Pos);
  out += ",\"Entry\":";
  if (r.Entry) {
    const Entry& e = *r.Entry;
    out += "{\"RealtimeUsec\":";
    core::jsonx::AppendUint(out, e.RealtimeUsec);
    out += ",\"MonotonicUsec\":";
    core::jsonx::AppendUint(out, e.MonotonicUsec);
    out += ",\"BootID\":";
    core::jsonx::AppendQuoted(out, e.BootID, kEsc);
    out += ",\"Cursor\":";
    core::jsonx::AppendQuoted(out, e.Cursor, kEsc);
    out += ",\"Fields\":{";
    bool first = true;
    for (auto& [k, v] : e.Fields) {
      if (!first) out += ',';
      first = false;
      core::jsonx::AppendQuoted(out, k, kEsc);
      out += ':';
      core::jsonx::AppendQuoted(out, v, kEsc);
    }
    out += "}}";
  } else {
    out += "null";
  }
  out += ",\"Err\":";
  if (r.Err) core::jsonx::AppendQuoted(out, *r.Err, kEsc);
  else out += "null";
  out += "}\n";
}

core::Result<std::optional<ExternalCommandResult>> DecodeResult(std::istream& in) {
  auto v = readValue(in);
  if (!v) return core::Fail(v.error());
  if (!*v) return std::optional<ExternalCommandResult>();
  const Json& j = **v;
  if (!j.is_object()) return core::Fail(typeError("journald.ExternalCommandResult", j));
  ExternalCommandResult r;
  try {
    if (auto* m = core::jsonx::FindMember(j, "Pos"); m && !(*m).is_null()) r.Pos = (*m).get<uint64_t>();
    if (auto* m = core::jsonx::FindMember(j, "Err"); m && !(*m).is_null()) r.Err = (*m).get<std::string>();
    if (auto* m = core::jsonx::FindMember(j, "Entry"); m && !(*m).is_null()) {
      const Json& e = (*m);
      Entry en;
      en.RealtimeUsec = e.at("RealtimeUsec").get<uint64_t>();
      en.MonotonicUsec = e.at("MonotonicUsec").get<uint64_t>();
      en.BootID = e.at("BootID").get<std::string>();
      en.Cursor = e.at("Cursor").get<std::string>();
      for (auto it = e.at("Fields").begin(); it != e.at("Fields").end(); ++it)
        en.Fields[it.key()] = it.value().get<std::string>();
      r.Entry = std::move(en);
    }
  } catch (const Json::exception& e) {
    return core::Fail(core::Error::Sentinel(e.what()));
  }
  return std::optional<ExternalCommandResult>(std::move(r));
}

}  // namespace quorvand::pipeline::input::journald
