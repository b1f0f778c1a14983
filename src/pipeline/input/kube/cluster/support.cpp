/*
 * Holds a watch stream that one task reads while another may end it, opens such streams on the API
 * client, caches namespace look-ups, and turns JSON into text. heldStream keeps its stream and
 * closed flag under one mutex and calls into the stream after releasing it. namespaceCache fills
 * an entry on a miss and serves it until its expiry, or, if it was made between share and forget,
 * until forget. The simdjson look-ups by name rest on lastMember, and encodeSorted also gives
 * valueText its text for objects and arrays.
 */
#include "pipeline/input/kube/cluster/support.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <charconv>

#include "core/jsonx/writer.h"
#include "core/kubernetes/api/client.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/output/elasticsearch/ecs.h"

namespace quorvand::pipeline::input::kube::cluster {

// Storing the stream and reading closed_ happen under one lock, so whichever of adopt and close
// comes second sees what the first one wrote and ends the stream. With two separate locks a close
// in between could be missed.
void heldStream::adopt(std::shared_ptr<client::WatchStream> s) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    stream_ = s;
    closed = closed_;
  }
  // Called without mu_, so a Close that takes long does not hold up forRead or close.
  if (closed) (void)s->Close();
}

std::shared_ptr<client::WatchStream> heldStream::forRead(const Context& ctx) {
  std::shared_ptr<client::WatchStream> s;
  {
    std::lock_guard lock(mu_);
    s = stream_;
  }
  // The flag is set once there is a stream, so a read before adopt does not use up the single
  // registration.
  if (s && !cancelWatched_) {
    // The callback holds its own reference to the stream, so it needs neither mu_ nor this
    // object's members when the cancel arrives.
    stopOnCancel_ = ctx.OnCancel([s] { (void)s->Close(); });
    cancelWatched_ = true;
  }
  return s;
}

core::Result<void> heldStream::close() {
  std::shared_ptr<client::WatchStream> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = stream_;
  }
  if (s) return s->Close();
  return core::Ok();
}

StreamOpener clientStreams(std::shared_ptr<core::kubernetes::api::ReadClient> kClient, core::Clock& clock) {
  // The opener keeps a reference to clock, which must outlive it and the streams it makes. kClient
  // is copied into each stream, so one opener can serve many requests.
  return [kClient = std::move(kClient), &clock](const StreamRequest& r) {
    std::vector<client::StreamOption> options;
    if (r.ListBoundaries) options.push_back(client::WithListBoundaries());
    if (r.KeepsNothing) options.push_back(client::WithListKeepingNothing());
    return client::NewStream(kClient, r.Namespace, r.Kind, r.APIVersion, {}, "", nullptr, r.RelistInterval,
                             std::move(options), clock);
  };
}

namespaceCache::namespaceCache(std::shared_ptr<client::ListNamespace> lookup, core::Duration ttl, core::Clock& clock,
                               bool nameOnlyOnFailure)
    : lookup_(std::move(lookup)), ttl_(ttl), clock_(clock), nameOnlyOnFailure_(nameOnlyOnFailure) {}

std::shared_ptr<const namespaceData> namespaceCache::get(const std::string& name) {
  const core::WallTime now = clock_.Now();
  // An entry is stale at the very moment of its expiry: read at 0s with a ttl of 60s, it is served
  // at 59s and looked up again at 60s.
  if (auto it = entries_.find(name); it != entries_.end() && (it->second.shared || now < it->second.expiry))
    return it->second.data;

  std::shared_ptr<client::NamespaceInfo> info;
  if (lookup_) {
    auto got = lookup_->GetNamespace(name);
    if (got) {
      info = std::move(*got);
    } else {
      client::kubeLogger().Warn().Printf("failed to load namespace {}. {}", name, got.error().Message());
      if (nameOnlyOnFailure_) info = lookup_->NameOnly(name);
    }
  }
  std::shared_ptr<const namespaceData> data;
  if (info) {
    auto d = std::make_shared<namespaceData>();
    // Never null, so that callers can merge the fields unchecked. Unless they are converted below,
    // they are the record's own object and not a copy.
    d->fields = info->Metadata && info->Metadata->Fields ? info->Metadata->Fields : std::make_shared<EventFields>();
    if (ecs_) d->fields = output::elasticsearch::ConvertToESCFields(*d->fields);
    d->info = std::move(info);
    data = std::move(d);
  }
  // The expiry counts from before the look-up, so a slow one shortens the entry's life. A null
  // data is stored too, which keeps a failing namespace from being asked for on every event.
  entries_.insert_or_assign(name, entry{now + ttl_, data, sharing_});
  return data;
}

// Shared entries past their expiry go at once; the others lose the mark and last until their
// normal expiry. Without clearing the mark they would be served for ever.
void namespaceCache::forget() {
  sharing_ = false;
  const core::WallTime now = clock_.Now();
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.shared && now >= kv.second.expiry; });
  for (auto& [name, e] : entries_) e.shared = false;
}

namespace {

void write(core::jsonx::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    // Kept apart from the signed case, since a value such as 18446744073709551615 does not fit an
    // int64_t.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) write(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann's objects are std::maps: already in byte order.
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        write(w, item);
      }
      w.EndObject();
      break;
    // Binary and discarded values become null, so a key already written still gets a value.
    default:
      w.Null();
      break;
  }
}

}  // namespace

core::Result<void> encodeSorted(const nlohmann::json& value, std::string& out) {
  const size_t start = out.size();
  core::jsonx::Writer w(out);
  write(w, value);
  if (!w.Ok()) {
    // Takes back the partial text: an out that held "abc" before the call holds "abc" again after
    // a failure.
    out.resize(start);
    return core::Fail(w.Error());
  }
  return core::Ok();
}

std::optional<std::string> valueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return std::string();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return core::text::FormatFloatFixed(value.get<double>());
    default: {
      std::string out;
      if (!encodeSorted(value, out)) return std::nullopt;
      return out;
    }
  }
}

core::Result<uint64_t> parseResourceVersion(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars runs over all the digits even when they overflow, so ptr tells the two errors
  // apart: "18446744073709551616" is out of range, while the same digits followed by "x" are
  // invalid syntax.
  if (ec == std::errc::result_out_of_range && ptr == end)
    return core::Fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", core::text::Quote(text)));
  if (text.empty() || ec != std::errc() || ptr != end)
    return core::Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", core::text::Quote(text)));
  return v;
}

bool lastMember(const simdjson::dom::object& obj, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  // Runs to the end instead of stopping at a match; out stays untouched when there is none.
  for (simdjson::dom::key_value_pair kv : obj) {
    if (kv.key == key) {
      out = kv.value;
      found = true;
    }
  }
  return found;
}

std::optional<std::string_view> lastString(const simdjson::dom::object& obj, std::string_view key) {
  simdjson::dom::element v;
  // The kind is checked on the last member alone: {"uid":"a","uid":5} gives nullopt, not "a".
  if (!lastMember(obj, key, v) || !v.is_string()) return std::nullopt;
  // The view points into the parser's memory and ends with that parser's next parse.
  return v.get_string().value_unsafe();
}

bool lastObject(const simdjson::dom::object& obj, std::string_view key, simdjson::dom::object& out) {
  simdjson::dom::element v;
  if (!lastMember(obj, key, v) || !v.is_object()) return false;
  out = v.get_object().value_unsafe();
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters does not change the length, so unequal sizes settle it. Bytes outside A
  // to Z must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pointer leads into the field's own text, so it must not be used after the field is changed
// or freed.
const std::string* stringField(const EventFields* fields, std::string_view name) {
  if (!fields) return nullptr;
  const FieldValue* v = fields->V.get(name);
  if (!v) return nullptr;
  if (const auto* s = std::get_if<std::string>(v)) return s;
  if (const auto* r = std::get_if<TextRef>(v)) return r->get();
  return nullptr;
}

}  // namespace quorvand::pipeline::input::kube::cluster
