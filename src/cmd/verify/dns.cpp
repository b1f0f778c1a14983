// The DNS block: every host name that the configured outputs dial, looked
// up with the process's resolver under the time limit their clients would
// give it, so that a name that does not resolve shows before the output
// checks try to connect.
#include <arpa/inet.h>

#include <chrono>

#include "cmd/verify/report.h"
#include "cmd/verify/resolver.h"
#include "cmd/verify/runtimes.h"
#include "configuration/configuration.h"
#include "configuration/outputs.h"
#include "core/text/text.h"
#include "internal/netdns/netdns.h"

namespace quorvand::cmd::verify {
namespace {

using namespace std::chrono_literals;

// The limit of a look-up whose outputs set no shorter request timeout.
constexpr core::Duration kDefaultLookupLimit = 10s;

// inet_pton returns 1 just for a valid literal of the given family; the buffer has the size of the
// larger one, IPv6, so both fit.
bool isIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The bytes are taken as unsigned because a signed char above 0x7f would be negative and pass the
// comparison.
bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

// The source points at the section's URLs map, so the section must outlive it. The label and key
// names end up in the report, as in "[output.splunk] url".
lookupSource splunkSource(const std::string& label, const configuration::OutputSplunkConfig& s) {
  return lookupSource{label, "url", "proxyUrl", s.URL, s.ProxyURL, &s.URLs, true, s.Timeout};
}

lookupSource elasticsearchSource(const std::string& label, const configuration::OutputElasticSearchConfig& s) {
  return lookupSource{label, "host", "proxyUrl", s.Host, s.ProxyURL, &s.Hosts, true, s.Timeout};
}

}  // namespace

// Rounds to whole milliseconds, or to microseconds below one millisecond, with halves going away
// from zero: 2.5 ms becomes 3 ms and 2.4 ms becomes 2 ms.
core::Duration roundDuration(core::Duration d) {
  const core::Duration unit = d < 1ms ? core::Duration(1us) : core::Duration(1ms);
  const auto m = unit.count();
  auto r = d.count() % m;
  auto down = d.count() - r;
  // Rounding the magnitude picks the unit by size; a negative value is below 1 ms and would
  // otherwise be rounded to microseconds. So -2.5 ms gives -3 ms.
  if (d.count() < 0) {
    return core::Duration(-roundDuration(-d).count());
  }
  return core::Duration(r + r < m ? down : down + m);
}

void lookupTargets::endpoint(const lookupSource& src) {
  // Through a proxy only the proxy's name is resolved on this host.
  if (src.proxyURL && !src.proxyURL->empty()) {
    add(*src.proxyURL, src.label + " " + src.proxyKey, src);
    return;
  }
  // The single address and the map are both taken. An entry "a" of the map is reported as
  // "[output.splunk] urls.a".
  if (src.url && !src.url->empty()) add(*src.url, src.label + " " + src.urlKey, src);
  if (src.urls == nullptr) return;
  for (const auto& [key, value] : *src.urls)
    if (!value.empty()) add(value, src.label + " " + src.urlKey + "s." + key, src);
}

// Merges addresses by host, so a name shared by several outputs is looked up once and lists all
// the settings that use it. Addresses that do not parse, unix sockets and IP literals add nothing.
void lookupTargets::add(const std::string& rawURL, const std::string& key, const lookupSource& src) {
  auto u = core::httpx::ParseURLToDial(rawURL);
  if (!u || u->scheme == "unix") return;
  const std::string host = u->Hostname();
  if (host.empty() || isIP(host)) return;
  // Host names compare without regard to case; the report keeps the spelling met first.
  const std::string folded = lowerASCII(host);
  auto it = byHost.find(folded);
  if (it == byHost.end()) {
    // The map holds an index, not a pointer, because growing the list may move its elements. The
    // size before push_back is the new element's index.
    it = byHost.emplace(folded, list.size()).first;
    list.push_back(lookupTarget{host, {}, false, {}, {}});
  }
  lookupTarget& t = list[it->second];
  if (std::find(t.keys.begin(), t.keys.end(), key) == t.keys.end()) t.keys.push_back(key);
  t.needed = t.needed || src.needed;
  // Keeps the shortest timeout below the 10 s default, with zero meaning none so far. Timeouts of
  // 30 s, 5 s and 3 s leave 3 s and the key of its section; a tie keeps the earlier key.
  if (src.timeout && *src.timeout >= 1ns && *src.timeout < kDefaultLookupLimit) {
    if (t.limit == core::Duration::zero() || *src.timeout < t.limit) {
      t.limit = *src.timeout;
      t.limitKey = src.label + " timeout";
    }
  }
}

// Unnamed sections come before the named ones of their kind, which decides the report's order and
// which spelling of a host is kept. Sections without an address are skipped.
lookupTargets verifyReport::collectLookupTargets() const {
  lookupTargets targets;
  if (const auto& s = conf->OutputSplunk; s && hasAddress(s->URL, s->URLs))
    targets.endpoint(splunkSource("[output.splunk]", *s));
  for (const auto& [name, s] : conf->OutputSplunks)
    if (s && hasAddress(s->URL, s->URLs)) targets.endpoint(splunkSource("[output.splunk::" + name + "]", *s));
  if (const auto& s = conf->OutputElasticSearch; s && hasAddress(s->Host, s->Hosts))
    targets.endpoint(elasticsearchSource("[output.elasticsearch]", *s));
  for (const auto& [name, s] : conf->OutputElasticSearchs)
    if (s && hasAddress(s->Host, s->Hosts))
      targets.endpoint(elasticsearchSource("[output.elasticsearch::" + name + "]", *s));
  return targets;
}

void verifyReport::verifyDNS() {
  out(" \n");
  out("  DNS:\n");
  const internal::netdns::Choice general = internal::netdns::ResolverFor("");
  if (general.Name != "unknown") out("    resolver = {}\n", general.String());
  const lookupTargets targets = collectLookupTargets();
  if (targets.list.empty()) {
    out("    no host name to look up\n");
    return;
  }
  for (const auto& t : targets.list) verifyLookup(t);
}

// A lookupHost function, when set, replaces the system resolver. Otherwise the resolver is created
// on first use and kept for later names.
core::Result<std::vector<std::string>> verifyReport::resolve(const core::Context& ctx, const std::string& host) {
  if (lookupHost) return lookupHost(ctx, host);
  if (!resolver_) resolver_ = std::make_unique<systemResolver>();
  return resolver_->LookupHost(ctx, host);
}

void verifyReport::verifyLookup(const lookupTarget& t) {
  if (!ascii(t.host)) {
    out("  - lookup(host={}): N/A\n", t.host);
    out("    for = {}\n", joined(t.keys));
    out("    quorvand looks up a name outside ASCII in its punycode form, which verify does not work out\n");
    return;
  }
  // A zero limit means that no output set a shorter timeout, so the default applies.
  const core::Duration limit = t.limit > core::Duration::zero() ? t.limit : kDefaultLookupLimit;
  core::Context ctx = core::WithTimeout(core::Background(), limit);
  // The steady clock keeps the measured time right if the system time is changed during the
  // look-up.
  const auto start = std::chrono::steady_clock::now();
  auto addrs = resolve(ctx, t.host);
  const core::Duration took = roundDuration(std::chrono::steady_clock::now() - start);
  ctx.Cancel();

  if (addrs) {
    out("  + lookup(host={}): OK\n", t.host);
  } else if (t.needed) {
    out("  x lookup(host={}): FAILED\n", t.host);
  } else {
    out("  ! lookup(host={}): not resolved\n", t.host);
  }
  out("    for = {}\n", joined(t.keys));
  // Printed when an output's timeout shortened the limit, so a failure can be traced to that
  // setting.
  if (!t.limitKey.empty()) out("    limit = {}, the {}\n", core::text::FormatDuration(t.limit), t.limitKey);
  // The resolver can depend on the name; it is repeated here if it differs from the general one
  // that verifyDNS() printed.
  const internal::netdns::Choice mine = internal::netdns::ResolverFor(t.host);
  if (mine.Name != internal::netdns::ResolverFor("").Name) out("    resolver = {}\n", mine.String());
  if (!addrs) {
    out("    took = {}, err = {}\n", core::text::FormatDuration(took), addrs.error().Message());
  } else {
    out("    took = {}, addresses = {}\n", core::text::FormatDuration(took), joined(*addrs));
  }
}

}  // namespace quorvand::cmd::verify
