#include "pipeline/output/esformat/esformat.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/jsonx/parse.h"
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

// One bulk record through either target: the pooled buffered writer (the
// older writer streams it into gzip) or a string appended to at once.
struct bufferedTarget {
  httpout::BufferedWriter& w;
  void put(std::string_view s) { w.Write(s); }
  void put(char c) { w.WriteByte(c); }
  void quoted(std::string_view s) { writeQuoted(w, s); }
  core::Result<void> fields(const pipeline::Event& ev) {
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
    return core::Ok();
  }
};

struct stringTarget {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out.push_back(c); }
  void quoted(std::string_view s) { core::jsonx::AppendQuoted(out, s, core::jsonx::Escaping::kMinimal); }
  core::Result<void> fields(const pipeline::Event& ev) {
    if (ev.BaseFields && !ev.BaseFields->V.empty()) {
      out.push_back(',');
      ev.BaseFields->EncodeFieldsWithCache(out, plainEncoding());
    }
    if (ev.EventFields && !ev.EventFields->V.empty()) {
      ev.EventFields->EncodeFieldsSeparated(out, plainEncoding(), true);
    }
    return core::Ok();
  }
};

// The text of `t`, kept per thread for the next event: a file reader stamps
// every line of one read with the same time, so most events of a busy
// source find their time rendered already. Valid until the thread's next
// call.
std::string_view timestampText(core::WallTime t) {
  thread_local core::WallTime last{};
  thread_local std::string text = core::text::FormatRFC3339Nano(last);
  if (t != last) {
    text = core::text::FormatRFC3339Nano(t);
    last = t;
  }
  return text;
}

template <typename Target>
core::Result<void> encodeEvent(pipeline::Event& ev, Target t) {
  const std::string& id = ev.GetID();
  t.put(kCreateAction);
  t.put("{\"@timestamp\":\"");
  t.put(timestampText(ev.Time));
  t.put('"');
  if (!id.empty()) {
    t.put(",\"event.id\":");
    t.quoted(id);
  }
  if (!ev.Annotations.Type.empty()) {
    t.put(",\"input.type\":");
    t.quoted(ev.Annotations.Type);
  }
  t.put(",\"message\":");
  t.quoted(std::string_view(ev.Message));
  if (auto r = t.fields(ev); !r) return r;
  t.put("}\n");
  return core::Ok();
}

}  // namespace

core::Result<void> EncodeEvent(pipeline::Event& ev, httpout::BufferedWriter& w) {
  return encodeEvent(ev, bufferedTarget{w});
}

void EncodeEvent(pipeline::Event& ev, std::string& out) { (void)encodeEvent(ev, stringTarget{out}); }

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
  nlohmann::json action;
  if (auto r = core::jsonx::ReadValue(in, action); !r) return core::Fail(r.error());
  nlohmann::json doc;
  if (auto r = core::jsonx::ReadValue(in, doc); !r) return core::Fail(r.error());
  return doc;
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
