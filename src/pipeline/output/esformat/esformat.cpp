#include "pipeline/output/esformat/esformat.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/jsonx/string.h"
#include "core/jsonx/writer.h"
#include "core/text/text.h"

namespace quorvand::pipeline::output::esformat {

namespace {

// The field-set writers want a writer whose Write reports a count or an
// error; the pooled writer cannot fail.
struct fieldsSink {
  httpout::BufferedWriter& w;
  core::Result<size_t> Write(std::string_view s) {
    w.Write(s);
    return s.size();
  }
};

const pipeline::FieldsEncoding& plainEncoding() {
  static const pipeline::FieldsEncoding e{};
  return e;
}

void writeQuoted(httpout::BufferedWriter& w, std::string_view s) {
  core::jsonx::ScratchBuffer scratch;
  core::jsonx::AppendQuoted(scratch.str(), s, core::jsonx::Escaping::kMinimal);
  w.Write(scratch.str());
}

// Serialises a parsed document the way the failed-events stream stores it.
bool writeValue(core::jsonx::Writer& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      out.BeginObject();
      // nlohmann keeps object members in a std::map: already in byte order.
      for (const auto& [key, member] : v.items()) {
        out.Key(key);
        if (!writeValue(out, member)) return false;
      }
      out.EndObject();
      return true;
    case nlohmann::json::value_t::array:
      out.BeginArray();
      for (const auto& item : v) {
        if (!writeValue(out, item)) return false;
      }
      out.EndArray();
      return true;
    case nlohmann::json::value_t::string:
      out.String(v.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::boolean:
      out.Bool(v.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
      out.Double(static_cast<double>(v.get<int64_t>()));
      return out.Ok();
    case nlohmann::json::value_t::number_unsigned:
      out.Double(static_cast<double>(v.get<uint64_t>()));
      return out.Ok();
    case nlohmann::json::value_t::number_float:
      out.Double(v.get<double>());
      return out.Ok();
    case nlohmann::json::value_t::null:
      out.Null();
      return true;
    default:
      return false;
  }
}

}  // namespace

core::Result<void> EncodeEvent(pipeline::Event& ev, httpout::BufferedWriter& w) {
  const std::string& id = ev.GetID();
  w.Write(kCreateAction);
  w.Write("{\"@timestamp\":\"");
  w.Write(core::text::FormatRFC3339Nano(ev.Time));
  w.WriteByte('"');
  if (!id.empty()) {
    w.Write(",\"event.id\":");
    writeQuoted(w, id);
  }
  if (!ev.Annotations.Type.empty()) {
    w.Write(",\"input.type\":");
    writeQuoted(w, ev.Annotations.Type);
  }
  w.Write(",\"message\":");
  writeQuoted(w, std::string_view(ev.Message));
  fieldsSink sink{w};
  if (ev.BaseFields && !ev.BaseFields->V.empty()) {
    w.WriteByte(',');
    if (auto r = ev.BaseFields->EncodeFieldsWithCache(sink, plainEncoding()); !r.ok()) return core::Fail(*r.err);
  }
  if (ev.EventFields && !ev.EventFields->V.empty()) {
    if (auto r = ev.EventFields->EncodeFieldsSeparated(sink, plainEncoding(), true); !r.ok()) {
      return core::Fail(*r.err);
    }
  }
  w.Write("}\n");
  return core::Ok();
}

core::Result<void> EncodeFailedEvent(const nlohmann::json& doc, core::WallTime now, httpout::BufferedWriter& w) {
  w.Write(kCreateAction);
  w.Write("{\"@timestamp\":\"");
  w.Write(core::text::FormatRFC3339Nano(now));
  w.WriteByte('"');
  core::jsonx::ScratchBuffer serialised;
  core::jsonx::Writer out(serialised.str(), core::jsonx::Escaping::kHTMLSafe);
  if (!writeValue(out, doc)) {
    return core::Fail(out.Ok() ? std::string("json: unsupported value") : out.Error());
  }
  w.Write(",\"message\":");
  writeQuoted(w, serialised.str());
  w.Write("}\n");
  return core::Ok();
}

core::Result<nlohmann::json> ParseRecordDocument(std::string_view record) {
  // Two consecutive values, as a stream decoder reads them: the stream
  // reader of the parser stops right after each value.
  std::istringstream in{std::string(record)};
  try {
    nlohmann::json action;
    in >> action;
    nlohmann::json doc;
    in >> doc;
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(e.what());
  }
}

std::string EscapePathSegment(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string BulkPath(std::string_view stream) {
  std::string out = "/";
  out += EscapePathSegment(stream);
  out += "/_bulk";
  return out;
}

}  // namespace quorvand::pipeline::output::esformat
