/*
 * Turns parsed Kubernetes JSON into the small records the pod look-ups use. All typed reads go
 * through member, which separates three outcomes: an error for a wrong type, a null pointer for an
 * absent or null member, and a pointer to the value. The scalar, map and list readers build on it,
 * and the object decoders build on those, handing down the path so that an error names the place
 * in the document. Decoders fill a local record and return it at the end, so a failure part way
 * yields the error alone.
 */
#include "pipeline/input/kube/client/decode.h"

#include <fmt/format.h>

#include "core/jsonx/lookup.h"
#include "core/kubernetes/api/decode.h"

namespace quorvand::pipeline::input::kube::client::decode {

namespace {

// The default branch gathers the signed, unsigned and floating kinds, which JSON itself does not
// tell apart.
const char* kindName(nlohmann::json::value_t t) {
  switch (t) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    default: return "number";
  }
}

// With a string where the metadata object belongs, the text is "json: cannot unmarshal string into
// metadata of type object".
core::Error mismatch(const nlohmann::json& v, std::string_view path, std::string_view want) {
  return core::Error(fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(v.type()), path, want));
}

// Integers need more than a comparison of types: the parser has separate types for signed,
// unsigned and floating numbers. A float counts as an integer when it survives the round trip
// through int64_t, so 8080.0 is accepted and 80.5 is not.
bool sameKind(const nlohmann::json& v, nlohmann::json::value_t want) {
  if (want == nlohmann::json::value_t::number_integer)
    return v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
  return v.type() == want;
}

// An empty path stands for the top of the document, so "spec" stays "spec" there and does not
// become ".spec".
std::string join(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

}  // namespace

core::Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view name, std::string_view path,
                                           nlohmann::json::value_t want) {
  const auto* m = core::jsonx::FindMember(obj, name);
  // Null is treated as absent before the type is checked; otherwise an explicit null would fail as
  // a mismatch.
  if (m == nullptr || m->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!sameKind(*m, want)) return core::Fail(mismatch(*m, join(path, name), kindName(want)));
  // The pointer leads into obj, so it must not be used after the document is gone.
  return m;
}

// Two tests are needed on the result: m says whether the read failed, *m whether there is a value.
// Without a value, out keeps what the caller had put there.
core::Result<void> text(const nlohmann::json& obj, std::string_view name, std::string_view path, std::string& out) {
  auto m = member(obj, name, path, nlohmann::json::value_t::string);
  if (!m) return core::Fail(m.error());
  if (*m) out = (*m)->get<std::string>();
  return core::Ok();
}

core::Result<void> boolean(const nlohmann::json& obj, std::string_view name, std::string_view path, bool& out) {
  auto m = member(obj, name, path, nlohmann::json::value_t::boolean);
  if (!m) return core::Fail(m.error());
  if (*m) out = (*m)->get<bool>();
  return core::Ok();
}

core::Result<void> integer(const nlohmann::json& obj, std::string_view name, std::string_view path, int64_t& out) {
  auto m = member(obj, name, path, nlohmann::json::value_t::number_integer);
  if (!m) return core::Fail(m.error());
  if (*m) {
    // Numbers above INT64_MAX are held as unsigned, and get<int64_t> would turn them into negative
    // ones. 9223372036854775808 is therefore refused here.
    if ((*m)->is_number_unsigned() && (*m)->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return core::Fail(core::Error(fmt::format("json: cannot unmarshal number into {} of type int64", join(path, name))));
    if ((*m)->is_number_float()) {
      double d = (*m)->get<double>();
      // The bound lies a little inside the int64 range, which ends near 9.22e18, so the cast below
      // stays defined however the double was rounded. A whole float between the two limits is
      // refused as well.
      if (d < -9.2e18 || d > 9.2e18)
        return core::Fail(core::Error(fmt::format("json: cannot unmarshal number into {} of type int64", join(path, name))));
      out = static_cast<int64_t>(d);
    } else {
      out = (*m)->get<int64_t>();
    }
  }
  return core::Ok();
}

// Entries are written over whatever out already holds, and those read before a bad entry stay in
// it. The decoders here drop their whole record on an error, so a half-filled map does not get
// out.
core::Result<void> textMap(const nlohmann::json& obj, std::string_view name, std::string_view path,
                           std::map<std::string, std::string>& out) {
  auto m = member(obj, name, path, nlohmann::json::value_t::object);
  if (!m) return core::Fail(m.error());
  if (!*m) return core::Ok();
  std::string p = join(path, name);
  for (auto it = (*m)->begin(); it != (*m)->end(); ++it) {
    if (it->is_null()) {
      // The subscript alone creates the key with an empty string, so a null value keeps its key.
      out[it.key()];
      continue;
    }
    if (!it->is_string()) return core::Fail(mismatch(*it, p, "string"));
    out[it.key()] = it->get<std::string>();
  }
  return core::Ok();
}

core::Result<void> textList(const nlohmann::json& obj, std::string_view name, std::string_view path,
                            std::vector<std::string>& out) {
  auto m = member(obj, name, path, nlohmann::json::value_t::array);
  if (!m) return core::Fail(m.error());
  if (!*m) return core::Ok();
  std::string p = join(path, name);
  for (const auto& v : **m) {
    if (v.is_null()) {
      // A null element becomes an empty string, which keeps the length of the list and the places
      // of the others.
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return core::Fail(mismatch(v, p, "string"));
    out.push_back(v.get<std::string>());
  }
  return core::Ok();
}

core::Result<nlohmann::json> parse(std::string_view text) {
  return core::kubernetes::api::decodeJSON(text, core::kubernetes::api::DecodeMode::kLenient);
}

// Returns the error from the enclosing function, whatever its result type holds. The do/while
// makes it one statement, so it can stand after an if without braces, as in claim and
// persistentVolume.
#define QV_TRY(expr)                          \
  do {                                        \
    if (auto r_ = (expr); !r_) return core::Fail(r_.error()); \
  } while (0)

// Metadata and status are both optional: an empty object decodes to a NodeInfo with its defaults.
// A member that is present with the wrong type fails the whole node.
core::Result<NodeInfo> nodeInfo(const nlohmann::json& doc) {
  if (!doc.is_object()) return core::Fail(mismatch(doc, "Node", "object"));
  NodeInfo n;
  auto md = member(doc, "metadata", "", nlohmann::json::value_t::object);
  if (!md) return core::Fail(md.error());
  if (*md) {
    QV_TRY(text(**md, "name", "metadata", n.Metadata.Name));
    QV_TRY(text(**md, "uid", "metadata", n.Metadata.UID));
    QV_TRY(textMap(**md, "labels", "metadata", n.Metadata.Labels));
  }
  auto st = member(doc, "status", "", nlohmann::json::value_t::object);
  if (!st) return core::Fail(st.error());
  if (*st) {
    auto ni = member(**st, "nodeInfo", "status", nlohmann::json::value_t::object);
    if (!ni) return core::Fail(ni.error());
    if (*ni) {
      // Values that are not strings are kept as their JSON text, so a number 4 becomes "4", and no
      // type here is an error. The replace handler matters because dump throws on invalid UTF-8 by
      // default.
      for (auto it = (*ni)->begin(); it != (*ni)->end(); ++it)
        n.Status.NodeInfo[it.key()] = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false,
                                                                                          nlohmann::json::error_handler_t::replace);
    }
    QV_TRY(textMap(**st, "capacity", "status", n.Status.Capacity));
    QV_TRY(textMap(**st, "allocatable", "status", n.Status.Allocatable));
    auto conds = member(**st, "conditions", "status", nlohmann::json::value_t::array);
    if (!conds) return core::Fail(conds.error());
    if (*conds) {
      for (const auto& c : **conds) {
        std::map<std::string, std::string> one;
        // A null condition still adds an empty map, so the list keeps its length. Inside a
        // condition null values are left out, while a number or an object fails the decode.
        if (!c.is_null()) {
          if (!c.is_object()) return core::Fail(mismatch(c, "status.conditions", "object"));
          for (auto it = c.begin(); it != c.end(); ++it) {
            if (it->is_null()) continue;
            if (!it->is_string()) return core::Fail(mismatch(*it, "status.conditions." + it.key(), "string"));
            one[it.key()] = it->get<std::string>();
          }
        }
        n.Status.Conditions.push_back(std::move(one));
      }
    }
  }
  return n;
}

core::Result<ClaimState> claim(const nlohmann::json& doc) {
  if (!doc.is_object()) return core::Fail(mismatch(doc, "PersistentVolumeClaim", "object"));
  ClaimState c;
  auto md = member(doc, "metadata", "", nlohmann::json::value_t::object);
  if (!md) return core::Fail(md.error());
  if (*md) {
    QV_TRY(text(**md, "uid", "metadata", c.UID));
    auto owners = member(**md, "ownerReferences", "metadata", nlohmann::json::value_t::array);
    if (!owners) return core::Fail(owners.error());
    if (*owners) {
      for (const auto& o : **owners) {
        ClaimState::Owner owner;
        // A null owner is kept as a default Owner, with no UID and Controller as the type
        // initialises it.
        if (!o.is_null()) {
          if (!o.is_object()) return core::Fail(mismatch(o, "metadata.ownerReferences", "object"));
          QV_TRY(text(o, "uid", "metadata.ownerReferences", owner.UID));
          QV_TRY(boolean(o, "controller", "metadata.ownerReferences", owner.Controller));
        }
        c.Owners.push_back(std::move(owner));
      }
    }
  }
  auto spec = member(doc, "spec", "", nlohmann::json::value_t::object);
  if (!spec) return core::Fail(spec.error());
  if (*spec) {
    QV_TRY(text(**spec, "volumeMode", "spec", c.VolumeMode));
    QV_TRY(text(**spec, "volumeName", "spec", c.VolumeName));
    QV_TRY(text(**spec, "storageClassName", "spec", c.StorageClassName));
  }
  auto status = member(doc, "status", "", nlohmann::json::value_t::object);
  if (!status) return core::Fail(status.error());
  if (*status) QV_TRY(text(**status, "phase", "status", c.Phase));
  return c;
}

// The caller passes the path of doc itself, and each level adds its name. A bad key is thus
// reported as spec.nodeAffinity.required.nodeSelectorTerms.matchExpressions.key.
core::Result<NodeSelector> nodeSelector(const nlohmann::json& doc, std::string_view path) {
  NodeSelector sel;
  auto terms = member(doc, "nodeSelectorTerms", path, nlohmann::json::value_t::array);
  if (!terms) return core::Fail(terms.error());
  if (!*terms) return sel;
  std::string termsPath = join(path, "nodeSelectorTerms");
  for (const auto& t : **terms) {
    NodeSelectorTerm term;
    if (!t.is_null()) {
      if (!t.is_object()) return core::Fail(mismatch(t, termsPath, "object"));
      // Both lists have the same shape, so one loop reads them through a pointer to the target
      // vector. The pointers lead into term, which must therefore not be moved until the loop has
      // ended.
      for (auto [name, into] : {std::pair<const char*, std::vector<NodeSelectorRequirement>*>{"matchExpressions", &term.MatchExpressions},
                                {"matchFields", &term.MatchFields}}) {
        auto reqs = member(t, name, termsPath, nlohmann::json::value_t::array);
        if (!reqs) return core::Fail(reqs.error());
        if (!*reqs) continue;
        std::string reqPath = join(termsPath, name);
        for (const auto& r : **reqs) {
          NodeSelectorRequirement req;
          if (!r.is_null()) {
            if (!r.is_object()) return core::Fail(mismatch(r, reqPath, "object"));
            QV_TRY(text(r, "key", reqPath, req.Key));
            QV_TRY(text(r, "operator", reqPath, req.Operator));
            QV_TRY(textList(r, "values", reqPath, req.Values));
          }
          into->push_back(std::move(req));
        }
      }
    }
    // A null term is added too, as a term with no requirements, and is not dropped.
    sel.NodeSelectorTerms.push_back(std::move(term));
  }
  return sel;
}

core::Result<VolumeState> persistentVolume(const nlohmann::json& doc) {
  if (!doc.is_object()) return core::Fail(mismatch(doc, "PersistentVolume", "object"));
  VolumeState v;
  auto spec = member(doc, "spec", "", nlohmann::json::value_t::object);
  if (!spec) return core::Fail(spec.error());
  if (!*spec) return v;
  auto hp = member(**spec, "hostPath", "spec", nlohmann::json::value_t::object);
  if (!hp) return core::Fail(hp.error());
  // HostPath is set as soon as the object is there, even without a path, so a volume of this type
  // differs from one of another type.
  if (*hp) {
    PVHostPath h;
    QV_TRY(text(**hp, "path", "spec.hostPath", h.Path));
    QV_TRY(text(**hp, "type", "spec.hostPath", h.Type));
    v.HostPath = std::move(h);
  }
  auto ref = member(**spec, "claimRef", "spec", nlohmann::json::value_t::object);
  if (!ref) return core::Fail(ref.error());
  if (*ref) QV_TRY(text(**ref, "uid", "spec.claimRef", v.ClaimRefUID));
  auto aff = member(**spec, "nodeAffinity", "spec", nlohmann::json::value_t::object);
  if (!aff) return core::Fail(aff.error());
  if (*aff) {
    auto req = member(**aff, "required", "spec.nodeAffinity", nlohmann::json::value_t::object);
    if (!req) return core::Fail(req.error());
    // NodeAffinity stays unset unless "required" is present, which tells a volume without that
    // rule from one whose selector has no terms.
    if (*req) {
      auto sel = nodeSelector(**req, "spec.nodeAffinity.required");
      if (!sel) return core::Fail(sel.error());
      v.NodeAffinity = std::move(*sel);
    }
  }
  return v;
}

#undef QV_TRY

}  // namespace quorvand::pipeline::input::kube::client::decode
