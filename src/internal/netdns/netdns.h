// Which name resolver answers a host name, and why: the built-in resolver
// (reads /etc/resolv.conf and /etc/hosts itself and speaks DNS) or the C
// library's (getaddrinfo, following /etc/nsswitch.conf and its modules).
// When a host cannot be reached, this tells the operator which resolver was
// asked; the diagnostics archive writes it into dns.txt.
//
//   netdns::Choice c = netdns::ResolverFor("collector.example");
//   log(c.String());   // "libc (the build forces the C library's resolver ...)"
//
// This build has no resolver of its own: libcurl's threaded resolver calls
// getaddrinfo. Its build facts therefore force the C library's resolver,
// and that fact decides before the operator's setting, so the answer never
// names a resolver the process does not use. The other rules serve builds
// that have both and are exercised with injected facts, environment and
// files (Resolver).
//
// Never fails: unreadable or malformed files become reasons. Safe to call
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::internal::netdns {

// The two resolvers' names in a Choice, and the values of the setting.
inline constexpr std::string_view kBuiltin = "builtin";
inline constexpr std::string_view kLibc = "libc";

// The operator's setting: the item "netdns=<value>" of this variable's
// comma-separated key=value list (value: an optional debug level digit part
// and "builtin" or "libc", joined with "+").
inline constexpr std::string_view kSettingVariable = "QUORVAND_DEBUG";
inline constexpr std::string_view kSettingKey = "netdns";

// The variables and files that steer the choice, in the order dns.txt
// reports them.
inline constexpr std::string_view kVariables[] = {kSettingVariable, "LOCALDOMAIN", "RES_OPTIONS", "HOSTALIASES"};
inline constexpr std::string_view kFiles[] = {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"};

struct Choice {
  std::string Name;    // kBuiltin or kLibc
  std::string Reason;  // why
  // "<name> (<reason>)".
  std::string String() const;
  bool operator==(const Choice&) const = default;
};

// Facts of a build.
struct BuildFacts {
  bool SystemResolverAvailable = true;
  bool ForcesSystemResolver = true;
};

// This build's facts: the C library's resolver exists and is forced.
inline constexpr BuildFacts kThisBuild{};

// Everything the choice reads, replaceable for tests.
struct Inputs {
  BuildFacts Build = kThisBuild;
  // The setting's defaults built into the executable (same list form).
  std::string BuiltinSettingDefaults;
  // Reads an environment variable; nothing when it is not set. The
  // process environment when empty.
  std::function<std::optional<std::string>(std::string_view)> Getenv;
  // This host's name; the system's (gethostname) when empty.
  std::function<core::Result<std::string>()> Hostname;
  std::string ResolvConf = "/etc/resolv.conf";
  std::string NSSwitch = "/etc/nsswitch.conf";
  std::string MDNSAllow = "/etc/mdns.allow";
};

class Resolver {
 public:
  explicit Resolver(Inputs in = {});
  // The resolver that answers host (see the file comment); an empty host
  // asks about names without special handling, and the reason then lists
  // the names the C library would still answer.
  Choice ResolverFor(std::string_view host) const;

 private:
  std::optional<std::string> getenv(std::string_view name) const;
  std::optional<std::string_view> setting(std::string& store) const;
  std::optional<std::string> resolvConfReason() const;
  std::optional<std::string> nsswitchReason(std::string_view host, std::vector<std::string>& exceptions) const;

  Inputs in_;
};

// The choice of this process for host.
Choice ResolverFor(std::string_view host);

// Whether a criteria text of the switch file (the text between "[" and
// "]") only spells out the default behaviour; fails with "criterion %q is
// too short" or "criterion %q has no =".
core::Result<bool> criteriaStandard(std::string_view criteria);

// Whether the myhostname source answers name (letters without regard to
// case), given this host's name.
bool myhostnameAnswers(std::string_view name, std::string_view hostname);

}  // namespace quorvand::internal::netdns
