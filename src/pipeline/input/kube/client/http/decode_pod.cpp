// Decoding of the pod objects, owner metadata and configuration resources
// that the converter reads: only the members it uses, found without regard
// to case; a member of the wrong type fails the whole object.
#include <fmt/format.h>

#include "core/jsonx/lookup.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/converter.h"
#include "pipeline/input/kube/client/http/filter_annotations.h"

namespace quorvand::pipeline::input::kube::client::http {

namespace {

namespace decode = client::decode;
using value_t = nlohmann::json::value_t;

// Leaves the enclosing function with the error when expr fails; inside a lambda that means the
// lambda, whose failure eachOf then passes on. The do/while wrapper makes it one statement, so it
// can be the body of an if without braces. The success value is dropped, so calls whose result is
// needed are tested by hand instead.
#define QV_TRY(expr)                                  \
  do {                                                \
    if (auto r_ = (expr); !r_) return core::Fail(r_.error()); \
  } while (0)

// Builds the error text for a value found where an object belongs. For a spec whose volumes are
// [7], eachOf passes the path "spec.volumes" and the text reads "json: cannot unmarshal number
// into spec.volumes of type object".
core::Error notObject(const nlohmann::json& v, std::string_view path) {
  return core::Error(fmt::format("json: cannot unmarshal {} into {} of type object",
                                 v.is_array() ? "array" : (v.is_string() ? "string" : "number"), path));
}

// Calls fn for every element of the array member name (null elements are
// handed over as they are).
template <typename Fn>
core::Result<void> eachOf(const nlohmann::json& obj, std::string_view name, std::string_view path, Fn fn) {
  auto m = decode::member(obj, name, path, value_t::array);
  if (!m) return core::Fail(m.error());
  // An absent or null array is no error: fn is not called and the caller's vector stays as it was.
  if (!*m) return core::Ok();
  for (const auto& item : **m) {
    // Anything but an object or null stops the walk before fn sees it, so a callback needs just
    // one is_object test to tell the two apart.
    if (!item.is_null() && !item.is_object()) return core::Fail(notObject(item, fmt::format("{}.{}", path, name)));
    if (auto r = fn(item); !r) return r;
  }
  return core::Ok();
}

// The object member name; nullptr when absent or null.
core::Result<const nlohmann::json*> objectOf(const nlohmann::json& obj, std::string_view name, std::string_view path) {
  if (!obj.is_object()) return static_cast<const nlohmann::json*>(nullptr);
  return decode::member(obj, name, path, value_t::object);
}

// Keeps a missing map apart from an empty one: an absent or null member gives nullopt, while {}
// gives an engaged, empty map. The first lookup settles only that; textMap then finds the member
// again and reads its entries.
core::Result<std::optional<client::StringMap>> optionalMap(const nlohmann::json& obj, std::string_view name,
                                                           std::string_view path) {
  auto m = decode::member(obj, name, path, value_t::object);
  if (!m) return core::Fail(m.error());
  if (!*m) return std::optional<client::StringMap>{};
  client::StringMap out;
  QV_TRY(decode::textMap(obj, name, path, out));
  return std::optional<client::StringMap>(std::move(out));
}

// Both levels are optional. Without a resources member the result is nullopt; with "resources":
// {"limits": {}} it is a set whose limits are an empty map and whose requests are nullopt.
core::Result<std::optional<resourceSet>> decodeResources(const nlohmann::json& obj, std::string_view path) {
  auto m = objectOf(obj, "resources", path);
  if (!m) return core::Fail(m.error());
  if (!*m) return std::optional<resourceSet>{};
  resourceSet out;
  auto limits = optionalMap(**m, "limits", "resources");
  if (!limits) return core::Fail(limits.error());
  auto requests = optionalMap(**m, "requests", "resources");
  if (!requests) return core::Fail(requests.error());
  out.limits = std::move(*limits);
  out.requests = std::move(*requests);
  return std::optional<resourceSet>(std::move(out));
}

// Appends one entry per array element, so a null element becomes a default containerSpec and
// positions in out match the JSON array.
core::Result<void> containerSpecs(const nlohmann::json& spec, std::string_view name, std::vector<containerSpec>& out) {
  return eachOf(spec, name, "spec", [&](const nlohmann::json& item) -> core::Result<void> {
    containerSpec c;
    if (item.is_object()) {
      QV_TRY(decode::text(item, "name", "spec.containers", c.name));
      QV_TRY(decode::text(item, "restartPolicy", "spec.containers", c.restartPolicy));
      auto res = decodeResources(item, "spec.containers");
      if (!res) return core::Fail(res.error());
      c.resources = std::move(*res);
      // This QV_TRY has others inside its argument. The commas of the lambda lie within the
      // parentheses of eachOf, so the preprocessor still sees one argument, and the inner returns
      // leave only the lambda.
      QV_TRY(eachOf(item, "volumeMounts", "spec.containers", [&](const nlohmann::json& m) -> core::Result<void> {
        // A mount is reduced to its name; a null mount, or one without a name, still adds an empty
        // string.
        std::string mount;
        if (m.is_object()) QV_TRY(decode::text(m, "name", "spec.containers.volumeMounts", mount));
        c.volumeMounts.push_back(std::move(mount));
        return core::Ok();
      }));
      QV_TRY(eachOf(item, "ports", "spec.containers", [&](const nlohmann::json& p) -> core::Result<void> {
        portSpec port;
        if (p.is_object()) {
          QV_TRY(decode::text(p, "name", "spec.containers.ports", port.name));
          QV_TRY(decode::integer(p, "containerPort", "spec.containers.ports", port.containerPort));
          QV_TRY(decode::text(p, "protocol", "spec.containers.ports", port.protocol));
        }
        c.ports.push_back(std::move(port));
        return core::Ok();
      }));
    }
    out.push_back(std::move(c));
    return core::Ok();
  });
}

core::Result<void> containerStatuses(const nlohmann::json& status, std::string_view name,
                                     std::vector<containerStatus>& out) {
  constexpr std::string_view path = "status.containerStatuses";
  return eachOf(status, name, "status", [&](const nlohmann::json& item) -> core::Result<void> {
    containerStatus c;
    if (item.is_object()) {
      QV_TRY(decode::text(item, "name", path, c.name));
      QV_TRY(decode::text(item, "image", path, c.image));
      QV_TRY(decode::text(item, "imageID", path, c.imageID));
      QV_TRY(decode::text(item, "containerID", path, c.containerID));
      QV_TRY(decode::integer(item, "restartCount", path, c.restartCount));
      auto state = objectOf(item, "state", path);
      if (!state) return core::Fail(state.error());
      if (*state) {
        // A state counts as set when its member is a non-null object, whatever that holds:
        // {"running": {}} sets running, {"running": null} leaves it false. The pairs point into c,
        // so the loop writes the flags in place.
        for (auto [member, flag] : {std::pair{"running", &c.running}, std::pair{"terminated", &c.terminated},
                                    std::pair{"waiting", &c.waiting}}) {
          auto m = objectOf(**state, member, "state");
          if (!m) return core::Fail(m.error());
          *flag = *m != nullptr;
        }
      }
      // From lastState only the ID of the terminated container is kept; if any level on the way is
      // missing or null, lastTerminatedID keeps its default.
      auto last = objectOf(item, "lastState", path);
      if (!last) return core::Fail(last.error());
      if (*last) {
        auto term = objectOf(**last, "terminated", "lastState");
        if (!term) return core::Fail(term.error());
        if (*term) QV_TRY(decode::text(**term, "containerID", "lastState.terminated", c.lastTerminatedID));
      }
      auto res = decodeResources(item, path);
      if (!res) return core::Fail(res.error());
      c.resources = std::move(*res);
    }
    out.push_back(std::move(c));
    return core::Ok();
  });
}

// The volume members in the order the converter tests them.
constexpr std::string_view kVolumeMembers[] = {"emptyDir", "hostPath", "persistentVolumeClaim", "ephemeral",
                                               "csi",      "image",    "configMap",             "secret",
                                               "projected", "downwardAPI", "nfs"};

// A volume is recorded by the first name in kVolumeMembers that it has with a non-null value, so
// the list order decides when several are present. {"emptyDir": null, "nfs": {}} gives the member
// "nfs". If none is found, member keeps its default and the volume is appended all the same.
core::Result<void> decodeVolumes(const nlohmann::json& spec, std::vector<volumeSpec>& out) {
  return eachOf(spec, "volumes", "spec", [&](const nlohmann::json& item) -> core::Result<void> {
    volumeSpec v;
    if (item.is_object()) {
      QV_TRY(decode::text(item, "name", "spec.volumes", v.name));
      for (std::string_view member : kVolumeMembers) {
        const auto* m = core::jsonx::FindMember(item, member);
        if (m == nullptr || m->is_null()) continue;
        v.member = std::string(member);
        if (!m->is_object()) return core::Fail(notObject(*m, fmt::format("spec.volumes.{}", member)));
        if (member == "hostPath") {
          QV_TRY(decode::text(*m, "path", "spec.volumes.hostPath", v.hostPath));
          QV_TRY(decode::text(*m, "type", "spec.volumes.hostPath", v.hostPathType));
        } else if (member == "persistentVolumeClaim") {
          QV_TRY(decode::text(*m, "claimName", "spec.volumes.persistentVolumeClaim", v.claimName));
        }
        // Names after the chosen one are not looked at, so {"emptyDir": {}, "nfs": 7} raises no
        // error. The fast reader stops at the same point, and the two have to stay alike.
        break;
      }
    }
    out.push_back(std::move(v));
    return core::Ok();
  });
}

}  // namespace

// Fills a local objectMeta that is returned only when every member was read. Nothing here tests
// that md is an object; decodePod passes only what objectOf found.
core::Result<objectMeta> decodeObjectMeta(const nlohmann::json& md, std::string_view path) {
  objectMeta out;
  QV_TRY(decode::text(md, "name", path, out.name));
  QV_TRY(decode::text(md, "namespace", path, out.ns));
  QV_TRY(decode::text(md, "uid", path, out.uid));
  QV_TRY(decode::text(md, "resourceVersion", path, out.resourceVersion));
  auto labels = optionalMap(md, "labels", path);
  if (!labels) return core::Fail(labels.error());
  out.labels = std::move(*labels);
  auto annotations = optionalMap(md, "annotations", path);
  if (!annotations) return core::Fail(annotations.error());
  out.annotations = std::move(*annotations);
  QV_TRY(eachOf(md, "ownerReferences", path, [&](const nlohmann::json& item) -> core::Result<void> {
    ownerReference r;
    if (item.is_object()) {
      const std::string p = "metadata.ownerReferences";
      QV_TRY(decode::text(item, "apiVersion", p, r.apiVersion));
      QV_TRY(decode::text(item, "kind", p, r.kind));
      QV_TRY(decode::text(item, "name", p, r.name));
      QV_TRY(decode::text(item, "uid", p, r.uid));
      QV_TRY(decode::boolean(item, "controller", p, r.controller));
    }
    out.ownerReferences.push_back(std::move(r));
    return core::Ok();
  }));
  return out;
}

// Reads metadata, spec and status in that order and returns the first failure, so the order of the
// calls decides which error an object with several wrong members reports. A missing or null
// section leaves its fields at their defaults. The fast reader covers the same members, so one
// added here is needed there as well.
core::Result<podRecord> decodePod(const nlohmann::json& obj) {
  if (!obj.is_object()) return core::Fail(notObject(obj, "pod"));
  podRecord pod;
  auto md = objectOf(obj, "metadata", "");
  if (!md) return core::Fail(md.error());
  if (*md) {
    auto meta = decodeObjectMeta(**md, "metadata");
    if (!meta) return core::Fail(meta.error());
    pod.metadata = std::move(*meta);
  }
  auto spec = objectOf(obj, "spec", "");
  if (!spec) return core::Fail(spec.error());
  if (*spec) {
    const auto& s = **spec;
    QV_TRY(decode::text(s, "nodeName", "spec", pod.nodeName));
    QV_TRY(decode::boolean(s, "hostNetwork", "spec", pod.hostNetwork));
    QV_TRY(decodeVolumes(s, pod.volumes));
    QV_TRY(containerSpecs(s, "initContainers", pod.initContainers));
    QV_TRY(containerSpecs(s, "containers", pod.containers));
    auto res = decodeResources(s, "spec");
    if (!res) return core::Fail(res.error());
    pod.specResources = std::move(*res);
  }
  auto status = objectOf(obj, "status", "");
  if (!status) return core::Fail(status.error());
  if (*status) {
    const auto& s = **status;
    QV_TRY(containerStatuses(s, "initContainerStatuses", pod.initStatuses));
    QV_TRY(containerStatuses(s, "containerStatuses", pod.statuses));
    QV_TRY(decode::text(s, "hostIP", "status", pod.hostIP));
    QV_TRY(decode::text(s, "podIP", "status", pod.podIP));
    QV_TRY(decode::text(s, "phase", "status", pod.phase));
    QV_TRY(decode::text(s, "startTime", "status", pod.startTime));
    auto res = decodeResources(s, "status");
    if (!res) return core::Fail(res.error());
    pod.statusResources = std::move(*res);
  }
  return pod;
}

// Decodes one configuration document, then filters its annotations and compiles its patterns.
// Until the patterns are reached, each failure gives the same message, quoting the whole item and
// dropping the underlying error; a pattern that does not compile is quoted alone.
core::Result<configurationParsed> parseConfiguration(std::string_view item, std::string_view subdomain) {
  auto doc = decode::parse(item);
  if (!doc) return core::Fail(fmt::format("failed to parse configuration - {}", item));
  if (!doc->is_object()) return core::Fail(fmt::format("failed to parse configuration - {}", item));
  configurationParsed out;
  client::StringMap annotations, spec;
  auto md = objectOf(*doc, "metadata", "");
  // Once ok is false, the && chains skip the remaining reads. Missing metadata is not a failure:
  // md then holds a null pointer, and the name and annotations stay at their defaults.
  bool ok = md.has_value();
  if (ok && *md) {
    ok = decode::text(**md, "name", "metadata", out.Name).has_value() &&
         decode::textMap(**md, "annotations", "metadata", annotations).has_value();
  }
  ok = ok && decode::textMap(*doc, "spec", "", spec).has_value() &&
       decode::boolean(*doc, "force", "", out.Force).has_value();
  if (!ok) return core::Fail(fmt::format("failed to parse configuration - {}", item));
  out.Annotations = FilterAnnotations(annotations, subdomain);
  // The spec is a flat map from field name to regular expression: {"namespace": "^kube-"} gives
  // one filter on namespace. Filters follow the iteration order of the map, and one bad expression
  // rejects the whole configuration.
  for (const auto& [fieldName, expr] : spec) {
    auto re = core::regexpx::Compile(expr);
    if (!re) return core::Fail(fmt::format("failed to compile the regexp {}", expr));
    out.Filters.emplace_back(fieldName, std::move(*re));
  }
  return out;
}

#undef QV_TRY

}  // namespace quorvand::pipeline::input::kube::client::http
