// The pod watch event read by simdjson: the hot path of the pods stream.
//
// It reads the same members as decode_pod.cpp, with the same rules for
// finding them (exact name first, else the first name in byte order equal
// without regard to case; a repeated name counts by its last value), and
// gives up on anything unusual: a member of the wrong type, a number out of
// range, a document simdjson's strict grammar refuses. The caller then
// decodes the event the slow way, which gives the exact error or result.
#include <simdjson.h>

#include "core/jsonx/lookup.h"
#include "pipeline/input/kube/client/http/converter.h"

namespace quorvand::pipeline::input::kube::client::http {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// An ASCII key is compared byte by byte without the general folding call. The names looked up in
// this file are ASCII literals, so for such a key a different length already means no match.
bool foldEqual(std::string_view key, std::string_view name) {
  if (asciiOnly(key)) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      unsigned char a = static_cast<unsigned char>(key[i]), b = static_cast<unsigned char>(name[i]);
      if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      if (a != b) return false;
    }
    return true;
  }
  // Outside ASCII the lengths may differ and the strings still match: the Kelvin sign takes three
  // bytes and folds to k, so a six-byte key spelling "Kind" with it equals the four-byte "kind".
  return core::jsonx::EqualFold(key, name);
}

// The member's value as the slow path finds it; false when absent.
bool find(const object& obj, std::string_view name, element& out) {
  bool exact = false, folded = false;
  std::string_view foldedKey;
  // The walk goes on after a match because a later field may replace it. Looking for "name" among
  // Name:y, NAME:x, Name:w, it takes y, then x because NAME sorts before Name, and passes over w
  // because Name is greater than NAME. The <= rather than < lets a repeat of the smallest key
  // overwrite its earlier value.
  for (const auto field : obj) {
    if (field.key == name) {
      out = field.value;
      exact = true;
    } else if (!exact && foldEqual(field.key, name) && (!folded || field.key <= foldedKey)) {
      // The smallest such name, its last value.
      foldedKey = field.key;
      folded = true;
      out = field.value;
    }
  }
  return exact || folded;
}

// The member when present and not null. *ok turns false on a member of
// another type.
struct reader {
  // Goes only from true to false. The read methods do not report a wrong type in any other way, so
  // results count only if ok is still true at the end.
  bool ok = true;

  bool member(const object& obj, std::string_view name, element_type want, element& out) {
    // Absent and null both return false with ok untouched, so the caller's target keeps the value
    // it had.
    if (!find(obj, name, out) || out.is_null()) return false;
    if (out.type() != want) {
      ok = false;
      return false;
    }
    return true;
  }
  bool objectOf(const object& obj, std::string_view name, object& out) {
    element e;
    if (!member(obj, name, element_type::OBJECT, e)) return false;
    return e.get_object().get(out) == simdjson::SUCCESS;
  }
  void text(const object& obj, std::string_view name, std::string& out) {
    element e;
    std::string_view v;
    // The copy is needed: v points into the parser's own buffers, which the next parse overwrites.
    if (member(obj, name, element_type::STRING, e) && e.get_string().get(v) == simdjson::SUCCESS) out.assign(v);
  }
  void boolean(const object& obj, std::string_view name, bool& out) {
    element e;
    if (member(obj, name, element_type::BOOL, e) && e.get_bool().get(out) != simdjson::SUCCESS) ok = false;
  }
  void integer(const object& obj, std::string_view name, int64_t& out) {
    element e;
    // This calls find and not member because a JSON number can arrive as one of three element
    // types, while member accepts a single one.
    if (!find(obj, name, e) || e.is_null()) return;
    switch (e.type()) {
      case element_type::INT64:
        if (e.get_int64().get(out) != simdjson::SUCCESS) ok = false;
        return;
      // simdjson reports UINT64 for integers too large for int64_t. 18446744073709551615 is above
      // INT64_MAX, so it is refused and not wrapped to -1.
      case element_type::UINT64: {
        uint64_t u = 0;
        if (e.get_uint64().get(u) != simdjson::SUCCESS || u > static_cast<uint64_t>(INT64_MAX)) ok = false;
        else out = static_cast<int64_t>(u);
        return;
      }
      case element_type::DOUBLE: {
        double d = 0;
        // The range tests must come before the cast, since converting a double outside the int64_t
        // range is undefined. The last test wants a whole number: 8080.0 survives the round trip
        // and is stored as 8080, while 80.5 comes back as 80 and is refused.
        if (e.get_double().get(d) != simdjson::SUCCESS || d < -9.2e18 || d > 9.2e18 || d != static_cast<double>(static_cast<int64_t>(d))) {
          ok = false;
          return;
        }
        out = static_cast<int64_t>(d);
        return;
      }
      default: ok = false;
    }
  }
  std::optional<client::StringMap> optionalMap(const object& obj, std::string_view name) {
    object m;
    if (!objectOf(obj, name, m)) return std::nullopt;
    client::StringMap out;
    for (const auto field : m) {
      if (field.value.is_null()) {
        // Null stands for the empty string and replaces an earlier value:
        // {"a":"1","b":"2","a":null} gives a empty and b "2". The insert_or_assign below keeps the
        // same last-value rule, where a plain insert would keep the first.
        out[std::string(field.key)].clear();
        continue;
      }
      std::string_view v;
      if (field.value.get_string().get(v) != simdjson::SUCCESS) {
        ok = false;
        return std::nullopt;
      }
      out.insert_or_assign(std::string(field.key), std::string(v));
    }
    return out;
  }
  // Calls fn for every element of the array member (an empty object for a
  // null element, which reads as the slow path's defaults).
  template <typename Fn>
  void eachOf(const object& obj, std::string_view name, Fn fn) {
    element e;
    if (!member(obj, name, element_type::ARRAY, e)) return;
    simdjson::dom::array items;
    if (e.get_array().get(items) != simdjson::SUCCESS) {
      ok = false;
      return;
    }
    for (const element item : items) {
      // A callback may have cleared ok for the previous element; the event is refused then, so the
      // rest need not be read.
      if (!ok) return;
      if (item.is_null()) {
        // The callbacks append their default entry before they test for nullptr, so a null element
        // still takes its place in the output.
        fn(nullptr);
        continue;
      }
      object o;
      if (item.get_object().get(o) != simdjson::SUCCESS) {
        ok = false;
        return;
      }
      fn(&o);
    }
  }
  // A nullopt here, or in either map, can mean an absent member or a failed read; only ok tells
  // them apart.
  std::optional<resourceSet> resources(const object& obj) {
    object m;
    if (!objectOf(obj, "resources", m)) return std::nullopt;
    resourceSet out;
    out.limits = optionalMap(m, "limits");
    out.requests = optionalMap(m, "requests");
    return out;
  }
};

// Names and order must match the list in decode_pod.cpp, or the two readers could record a volume
// with several of these members differently.
constexpr std::string_view kVolumeMembers[] = {"emptyDir", "hostPath", "persistentVolumeClaim", "ephemeral",
                                               "csi",      "image",    "configMap",             "secret",
                                               "projected", "downwardAPI", "nfs"};

void containerSpecs(reader& r, const object& spec, std::string_view name, std::vector<containerSpec>& out) {
  r.eachOf(spec, name, [&](const object* item) {
    // The entry is built in place. The reference c holds because nothing else is appended to out
    // before the callback returns; the nested callbacks grow vectors inside c.
    containerSpec& c = out.emplace_back();
    if (item == nullptr) return;
    r.text(*item, "name", c.name);
    r.text(*item, "restartPolicy", c.restartPolicy);
    c.resources = r.resources(*item);
    r.eachOf(*item, "volumeMounts", [&](const object* m) {
      std::string& mount = c.volumeMounts.emplace_back();
      if (m != nullptr) r.text(*m, "name", mount);
    });
    r.eachOf(*item, "ports", [&](const object* p) {
      portSpec& port = c.ports.emplace_back();
      if (p == nullptr) return;
      r.text(*p, "name", port.name);
      r.integer(*p, "containerPort", port.containerPort);
      r.text(*p, "protocol", port.protocol);
    });
  });
}

void containerStatuses(reader& r, const object& status, std::string_view name, std::vector<containerStatus>& out) {
  r.eachOf(status, name, [&](const object* item) {
    containerStatus& c = out.emplace_back();
    if (item == nullptr) return;
    r.text(*item, "name", c.name);
    r.text(*item, "image", c.image);
    r.text(*item, "imageID", c.imageID);
    r.text(*item, "containerID", c.containerID);
    r.integer(*item, "restartCount", c.restartCount);
    if (object state; r.objectOf(*item, "state", state)) {
      // Only the presence of the three objects matters, but objectOf needs somewhere to put what
      // it finds. A member of another type gives false here and also clears ok.
      object ignored;
      c.running = r.objectOf(state, "running", ignored);
      c.terminated = r.objectOf(state, "terminated", ignored);
      c.waiting = r.objectOf(state, "waiting", ignored);
    }
    if (object last; r.objectOf(*item, "lastState", last)) {
      if (object term; r.objectOf(last, "terminated", term)) r.text(term, "containerID", c.lastTerminatedID);
    }
    c.resources = r.resources(*item);
  });
}

void volumes(reader& r, const object& spec, std::vector<volumeSpec>& out) {
  r.eachOf(spec, "volumes", [&](const object* item) {
    volumeSpec& v = out.emplace_back();
    if (item == nullptr) return;
    r.text(*item, "name", v.name);
    for (std::string_view member : kVolumeMembers) {
      element m;
      // This uses find directly so that a null member sends the search on to the next name; the
      // type is tested only for the member chosen.
      if (!find(*item, member, m) || m.is_null()) continue;
      v.member = std::string(member);
      object o;
      if (m.get_object().get(o) != simdjson::SUCCESS) {
        r.ok = false;
        return;
      }
      if (member == "hostPath") {
        r.text(o, "path", v.hostPath);
        r.text(o, "type", v.hostPathType);
      } else if (member == "persistentVolumeClaim") {
        r.text(o, "claimName", v.claimName);
      }
      break;
    }
  });
}

void objectMetaOf(reader& r, const object& md, objectMeta& out) {
  r.text(md, "name", out.name);
  r.text(md, "namespace", out.ns);
  r.text(md, "uid", out.uid);
  r.text(md, "resourceVersion", out.resourceVersion);
  out.labels = r.optionalMap(md, "labels");
  out.annotations = r.optionalMap(md, "annotations");
  r.eachOf(md, "ownerReferences", [&](const object* item) {
    ownerReference& ref = out.ownerReferences.emplace_back();
    if (item == nullptr) return;
    r.text(*item, "apiVersion", ref.apiVersion);
    r.text(*item, "kind", ref.kind);
    r.text(*item, "name", ref.name);
    r.text(*item, "uid", ref.uid);
    r.boolean(*item, "controller", ref.controller);
  });
}

// The tests of ok between the sections only save work, as decode refuses the event anyway. They
// leave out partly filled.
void pod(reader& r, const object& obj, podRecord& out) {
  if (object md; r.objectOf(obj, "metadata", md)) objectMetaOf(r, md, out.metadata);
  if (!r.ok) return;
  if (object s; r.objectOf(obj, "spec", s)) {
    r.text(s, "nodeName", out.nodeName);
    r.boolean(s, "hostNetwork", out.hostNetwork);
    volumes(r, s, out.volumes);
    containerSpecs(r, s, "initContainers", out.initContainers);
    containerSpecs(r, s, "containers", out.containers);
    out.specResources = r.resources(s);
  }
  if (!r.ok) return;
  if (object s; r.objectOf(obj, "status", s)) {
    containerStatuses(r, s, "initContainerStatuses", out.initStatuses);
    containerStatuses(r, s, "containerStatuses", out.statuses);
    r.text(s, "hostIP", out.hostIP);
    r.text(s, "podIP", out.podIP);
    r.text(s, "phase", out.phase);
    r.text(s, "startTime", out.startTime);
    out.statusResources = r.resources(s);
  }
}

}  // namespace

// Keeps one parser for the life of the decoder, so its buffers are reused from event to event. Two
// threads must not call decode on the same decoder at once.
struct fastEventDecoder::state {
  simdjson::dom::parser parser;
};

fastEventDecoder::fastEventDecoder() : state_(std::make_unique<state>()) {}
// Defaulted here, where state is a complete type, because destroying the owning pointer needs its
// definition.
fastEventDecoder::~fastEventDecoder() = default;

// Pass an empty type and a fresh podRecord: absent members leave their targets untouched, and
// array elements are appended to what the vectors already hold. After false, both may be partly
// written and must not be used.
bool fastEventDecoder::decode(std::string_view event, std::string& type, podRecord& out) {
  element doc;
  // With its default arguments parse copies the event into a padded buffer when needed, so any
  // view will do. Invalid UTF-8, trailing bytes and an empty event already fail here.
  if (state_->parser.parse(event.data(), event.size()).get(doc) != simdjson::SUCCESS) return false;
  object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return false;
  reader r;
  r.text(top, "type", type);
  object obj;
  const bool present = r.objectOf(top, "object", obj);
  if (!r.ok) return false;
  // An event whose object is absent or null is accepted, with out left as it was passed in.
  if (present) pod(r, obj, out);
  return r.ok;
}

}  // namespace quorvand::pipeline::input::kube::client::http
