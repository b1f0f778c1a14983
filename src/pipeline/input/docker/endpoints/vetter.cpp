/*
 * Narrows what a rootless engine may claim about a container before the record is used. Vet
 * settles the id, then the pid, then the addresses, whose check relies on that pid, and finally
 * the definition and the size limits. A bad id or an oversized text field fails the record; other
 * excess is withheld, cleared or erased in place. The process checks sit in userSlice and
 * ownNetwork, which Confirm turns into plain failures. SliceOwner reads a uid back out of the
 * cgroup layout that userSliceOf writes.
 */
#include "pipeline/input/docker/endpoints/vetter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/definition.h"
#include "pipeline/reserved.h"

namespace quorvand::pipeline::input::docker::endpoints {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

constexpr std::string_view kSlicePrefix = "/user.slice/user-";
constexpr std::string_view kSliceSuffix = ".slice/";

// For uid 1000 this is /user.slice/user-1000.slice/. The text after the number keeps uid 100 from
// matching the slice of 1000, and the final slash demands a path below the slice.
std::string userSliceOf(int uid) { return fmt::format("{}{}{}", kSlicePrefix, uid, kSliceSuffix); }

// 64 lower-case hexadecimal characters, nothing else.
bool isContainerID(std::string_view id) {
  // The length test also turns away an empty id, which all_of alone would accept.
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Every place of a definition where event annotations and user fields are
// set, in the order they are visited.
template <typename Fn>
void forEachScope(Definition& d, Fn fn) {
  // The casts pass the base part by reference, so what fn changes is changed in d. A scope missing
  // from this list would escape both the shadowing check and the size limits.
  fn(static_cast<DefinitionEventAnnotations&>(d));
  fn(static_cast<DefinitionEventAnnotations&>(d.Logs));
  fn(static_cast<DefinitionEventAnnotations&>(d.Stats));
  fn(static_cast<DefinitionEventAnnotations&>(d.ProcStats));
  fn(static_cast<DefinitionEventAnnotations&>(d.Events));
  fn(static_cast<DefinitionEventAnnotations&>(d.NetStats));
  fn(static_cast<DefinitionEventAnnotations&>(d.NetTable));
  fn(static_cast<DefinitionEventAnnotations&>(d.StdOut.Logs));
  fn(static_cast<DefinitionEventAnnotations&>(d.StdErr.Logs));
  for (auto& [name, v] : d.Volume) fn(static_cast<DefinitionEventAnnotations&>(v.Logs));
  for (auto& [name, p] : d.Prometheus) fn(static_cast<DefinitionEventAnnotations&>(p));
}

template <typename Fn>
void forEachLogs(Definition& d, Fn fn) {
  fn(static_cast<DefinitionLogs&>(d.Logs));
  fn(static_cast<DefinitionLogs&>(d.StdOut.Logs));
  fn(static_cast<DefinitionLogs&>(d.StdErr.Logs));
}

// An unset value is not oversized, and the limit itself is allowed: 1024 bytes pass, 1025 do not.
bool oversized(const Leaf<std::string>& v) { return v && v->size() > kMaxValueBytes; }

void dropOversized(Leaf<std::string>& v) {
  if (oversized(v)) v.reset();
}

size_t listBytes(const TextList& l) {
  size_t n = 0;
  // The extra byte per entry makes empty strings count as well: 4097 of them come to 4097 bytes,
  // past kMaxListBytes.
  for (const auto& s : l) n += s.size() + 1;
  return n;
}

// The byte length of a text value, or nullopt for other kinds.
std::optional<size_t> textBytes(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->size();
  // A null reference counts as 0 bytes, unlike nullopt, which tells the caller that the limit does
  // not apply.
  if (const auto* r = std::get_if<TextRef>(&v)) return *r ? (*r)->size() : 0;
  return std::nullopt;
}

// The byte total of a list of texts, or nullopt for other kinds.
std::optional<size_t> listTotal(const FieldValue& v) {
  if (const auto* l = std::get_if<TextList>(&v)) return listBytes(*l);
  if (const auto* r = std::get_if<TextListRef>(&v)) return *r ? listBytes(**r) : 0;
  return std::nullopt;
}

// The record's own fields: a rootless user may add fields, never replace
// them. The address field counts even when the addresses were withheld.
void dropShadowingUserFields(const client::ContainerInfo& c, Definition& d) {
  if (!c.Fields || c.Fields->V.empty()) return;
  std::set<std::string> own;
  // Both sides are compared through FieldKey, so a user field collides when the keys agree, even
  // if the names are spelled differently.
  for (const auto& [name, value] : c.Fields->V) own.insert(FieldKey(name));
  if (!c.IPField().empty()) own.insert(FieldKey(c.IPField()));
  forEachScope(d, [&](DefinitionEventAnnotations& s) {
    std::erase_if(s.UserFields, [&](const auto& f) { return own.contains(FieldKey(f.first)); });
  });
}

core::Result<void> limitFields(client::ContainerInfo& c) {
  if (!c.Fields) return core::Ok();
  // This pass only reads, so a record that fails here has lost none of its fields. Lists past
  // their limit are erased afterwards and do not fail the record.
  for (const auto& [name, value] : c.Fields->V) {
    if (auto n = textBytes(value); n && *n > kMaxValueBytes)
      return core::Fail(fmt::format("a {} of {} bytes, past the {} quorvand takes", name, *n, kMaxValueBytes));
  }
  c.Fields->V.erase_if([](const std::string&, const FieldValue& v) {
    auto n = listTotal(v);
    return n && *n > kMaxListBytes;
  });
  return core::Ok();
}

void limitDefinition(Definition& d) {
  forEachScope(d, [](DefinitionEventAnnotations& s) {
    size_t total = 0;
    // Names count along with values, and past the limit the scope loses all its user fields. Four
    // fields with 24-byte names and 1000-byte values make exactly 4096 and stay.
    for (const auto& [k, v] : s.UserFields) total += k.size() + v.size();
    if (total > kMaxListBytes) s.UserFields.clear();
    dropOversized(s.Index);
    dropOversized(s.Source);
    dropOversized(s.Type);
    dropOversized(s.Host);
  });
  forEachLogs(d, [](DefinitionLogs& l) {
    // One oversized value removes the whole override entry, not just that value.
    std::erase_if(l.Override, [](const auto& p) {
      return oversized(p.second.Index) || oversized(p.second.Source) || oversized(p.second.Type);
    });
  });
}

}  // namespace

core::Result<void> Vetter::userSlice(int uid, int pid) const {
  if (!CgroupOf) return core::Fail("the cgroup tree is not known");
  auto path = CgroupOf(pid);
  if (!path) return core::Fail(core::Error::WrapPrefix("its cgroup could not be read: ", path.error()));
  if (!path->starts_with(userSliceOf(uid))) return core::Fail(fmt::format("its cgroup is {}", *path));
  return core::Ok();
}

bool Vetter::ownNetwork(int pid) const {
  // Every doubt counts as no: a pid of 0 or less, an unset NetNSOf or a failed lookup all give
  // false. Process 1 stands for the host's namespace.
  if (pid <= 0 || !NetNSOf) return false;
  auto mine = NetNSOf(pid);
  if (!mine) return false;
  auto host = NetNSOf(1);
  if (!host) return false;
  return *mine != *host;
}

core::Result<void> Vetter::Vet(const Endpoint& e, client::ContainerInfo& c) const {
  if (e.Key.empty()) return core::Ok();
  const int uid = e.UID;
  // Checked first because later messages print the id as it is; here it is quoted, since it may
  // hold anything.
  if (!isContainerID(c.ID))
    return core::Fail(
        fmt::format("rootless podman of uid {} reported {}, which is not a container id", uid, core::text::Quote(c.ID)));
  c.RootlessUID = uid;
  c.Mounts.clear();
  if (c.Pid > 0) {
    if (auto r = userSlice(uid, c.Pid); !r) {
      logger().Debug().Printf("rootless podman of uid {} reported pid {} for container {}, which is not in the user's "
                              "slice: {}",
                              uid, c.Pid, c.ID, r.error().Message());
      c.WithholdPID();
    }
  }
  // Comes after the pid check, because it goes by c.Pid as that check left it.
  if (!c.IP.empty() && !ownNetwork(c.Pid)) {
    logger().Debug().Printf("rootless podman of uid {} reported addresses for container {}, whose process is not in a "
                            "network namespace of its own",
                            uid, c.ID);
    c.WithholdIP();
  }
  auto d = c.GetConfiguration();
  if (d) {
    forEachLogs(*d, [](DefinitionLogs& l) { l.InternalNoFields.reset(); });
    // Must run before limitFields, which may erase lists from c.Fields. The name of an erased list
    // still counts as the record's own here.
    dropShadowingUserFields(c, *d);
  }
  if (auto r = limitFields(c); !r)
    return core::Fail(core::Error::Wrap(
        fmt::format("rootless podman of uid {} reported container {} with {}", uid, c.ID, r.error().Message()),
        r.error()));
  if (d) limitDefinition(*d);
  return core::Ok();
}

core::Result<void> Vetter::Confirm(int uid, int pid) const {
  if (auto r = userSlice(uid, pid); !r)
    return core::Fail(core::Error::Wrap(
        fmt::format("process {} is not in the slice of uid {}: {}", pid, uid, r.error().Message()), r.error()));
  if (!ownNetwork(pid)) return core::Fail(fmt::format("process {} is not in a network namespace of its own", pid));
  return core::Ok();
}

int SliceOwner(std::string_view path) {
  if (!path.starts_with(kSlicePrefix)) return 0;
  std::string_view rest = path.substr(kSlicePrefix.size());
  // For /user.slice/user-1000.slice/x the rest is 1000.slice/x, so end is 4 and the digits are
  // 1000.
  size_t end = rest.find(kSliceSuffix);
  if (end == std::string_view::npos) return 0;
  std::string_view digits = rest.substr(0, end);
  if (digits.empty() || digits.front() == '0') return 0;
  // Needed besides from_chars, which would accept a minus sign.
  if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return 0;
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Catches numbers too large for an int, such as 99999999999, which pass the digit check.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

}  // namespace quorvand::pipeline::input::docker::endpoints
