/*
 * Picks the resolver by running checks in a fixed order and stopping at the first one that
 * decides: build facts, the setting, environment variables, the name's own characters,
 * resolv.conf, then the switch file. The file checks return a reason when the C library is needed
 * and nothing when they have no objection, so the built-in resolver is what remains after the last
 * check. Small text helpers split the files into views of the text that was read, so that text
 * must outlive them. Read and parse failures are turned into reasons along the way.
 */
#include "internal/netdns/netdns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/syserr.h"
#include "core/text/text.h"

namespace quorvand::internal::netdns {
namespace {

// Why the built-in resolver is not used for something the C library does.
constexpr std::string_view kLeftToLibc = "which the built-in resolver leaves to the C library";

// Folds only A to Z, so the result does not depend on the process locale and other bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only s is folded, so the suffix must be passed in lower case or it cannot match.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string_view trim(std::string_view s, std::string_view set = " \t\r\n") {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// Runs of separators count as one and empty pieces are dropped: "x=1,,netdns=libc" split at ","
// gives two pieces. Callers rely on this when they take the front() of a piece. The pieces point
// into s.
std::vector<std::string_view> fields(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(seps, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(seps, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// A final newline adds no empty last line, and a last line without a newline is still returned.
// Empty lines in between are kept.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The whole file, or the errno of the failed open or read.
std::pair<std::string, int> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again instead of
      // being reported as a failure.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return {{}, e};
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return {out, 0};
}

struct nssSource {
  std::string name;
  std::string criteria;
  // A source without a bracket follows the default behaviour, so this stays true unless criteria
  // are parsed.
  bool standard = true;
};

// The hosts sources of a switch file, in file order.
core::Result<std::vector<nssSource>> hostsSources(std::string_view text) {
  std::vector<nssSource> out;
  for (std::string_view line : lines(text)) {
    if (size_t h = line.find('#'); h != std::string_view::npos) line = line.substr(0, h);
    line = trim(line);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // Lines of other databases are parsed as strictly as the hosts line, so a malformed passwd
    // line also fails the whole file.
    if (colon == std::string_view::npos) return core::Fail("a line has no colon");
    std::string_view db = trim(line.substr(0, colon));
    std::string_view rest = trim(line.substr(colon + 1));
    std::vector<nssSource> srcs;
    // Each round takes one source name and the bracket after it, if there is one. "files
    // mdns4_minimal [NOTFOUND=return] dns" gives three sources, the second with criteria
    // "NOTFOUND=return".
    while (!(rest = trim(rest)).empty()) {
      size_t sp = rest.find_first_of(" \t");
      nssSource src;
      src.name = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp));
      if (!rest.empty() && rest.front() == '[') {
        // The end is found by the bracket and not by blanks, since a criteria text may hold
        // several items separated by spaces.
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return core::Fail("a criterion bracket is not closed");
        src.criteria = rest.substr(1, close - 1);
        auto isStandard = criteriaStandard(src.criteria);
        if (!isStandard) return std::unexpected(isStandard.error());
        src.standard = *isStandard;
        rest = rest.substr(close + 1);
      }
      srcs.push_back(std::move(src));
    }
    // Several hosts lines add up, in file order, instead of the last one replacing the others.
    if (db == "hosts")
      for (auto& s : srcs) out.push_back(std::move(s));
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

core::Result<std::string> systemHostname() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the text
  // stays terminated even if the name fills the space offered.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::Fail(core::SysError("gethostname", "", errno));
  return std::string(buf);
}

}  // namespace

std::string Choice::String() const { return Name + " (" + Reason + ")"; }

core::Result<bool> criteriaStandard(std::string_view criteria) {
  // Blank criteria give no items, so the loop is skipped and the result is true.
  auto items = fields(trim(criteria), " ");
  bool standard = true;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view item = items[i];
    bool negated = false;
    if (item.starts_with('!')) {
      negated = true;
      item.remove_prefix(1);
    }
    // The length is checked after the "!" is removed, so "!a=" is reported as "a=".
    if (item.size() < 3) return core::Fail(fmt::format("criterion {} is too short", core::text::Quote(item)));
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return core::Fail(fmt::format("criterion {} has no =", core::text::Quote(item)));
    std::string status = lower(item.substr(0, eq));
    std::string action = lower(item.substr(eq + 1));
    std::string_view def;
    if (status == "success")
      def = "return";
    else if (status == "notfound" || status == "unavail" || status == "tryagain")
      def = "continue";
    // A return in the last item also counts as standard for a known status. "UNAVAIL=continue
    // NOTFOUND=return" passes, while "NOTFOUND=return SUCCESS=return" does not, because its
    // NOTFOUND item is not the last. A negated item or an unknown status never passes.
    bool itemStandard = !negated && !def.empty() && (action == def || (i + 1 == items.size() && action == "return"));
    standard = standard && itemStandard;
  }
  return standard;
}

bool myhostnameAnswers(std::string_view name, std::string_view hostname) {
  std::string n = lower(name);
  if (n == "localhost" || n == "localhost.localdomain" || n == "_gateway" || n == "_outbound") return true;
  if (endsWithFold(n, ".localhost") || endsWithFold(n, ".localhost.localdomain")) return true;
  // Without the check for an empty hostname, an empty name would compare equal to it and count as
  // answered.
  return !hostname.empty() && n == lower(hostname);
}

// Only the inputs are kept. The environment and the files are read again on each call, so a later
// change to them shows in the next answer.
Resolver::Resolver(Inputs in) : in_(std::move(in)) {}

// Keeps a variable that is set but empty apart from one that is not set, which the LOCALDOMAIN
// rule depends on.
std::optional<std::string> Resolver::getenv(std::string_view name) const {
  if (in_.Getenv) return in_.Getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The resolver the setting names (kBuiltin or kLibc) with the value that
// named it in store, or nothing.
std::optional<std::string_view> Resolver::setting(std::string& store) const {
  auto lookup = [](std::string_view list) -> std::optional<std::string> {
    std::optional<std::string> found;
    // The loop does not stop at a match, so the last item with the key wins:
    // "netdns=libc,netdns=2+builtin" gives "2+builtin".
    for (std::string_view item : fields(list, ",")) {
      size_t eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == kSettingKey) found = std::string(item.substr(eq + 1));
    }
    return found;
  };
  std::optional<std::string> value;
  if (auto env = getenv(kSettingVariable)) value = lookup(*env);
  // The defaults count only when the environment has no such item at all. An item with an unknown
  // value, such as "netdns=cgo", still hides them.
  if (!value) value = lookup(in_.BuiltinSettingDefaults);
  if (!value) return std::nullopt;
  std::string_view last;
  for (std::string_view part : fields(*value, "+")) {
    // Parts that begin with a digit are skipped and the last other part decides: "2+builtin" gives
    // builtin, "builtin+libc" gives libc, and "1" leaves last empty, so nothing is chosen.
    if (part.front() >= '0' && part.front() <= '9') continue;
    last = part;
  }
  store = *value;
  if (last == kBuiltin) return kBuiltin;
  if (last == kLibc) return kLibc;
  return std::nullopt;
}

std::optional<std::string> Resolver::resolvConfReason() const {
  auto [text, err] = readFile(in_.ResolvConf);
  // A file that is missing or may not be read raises no objection here, unlike in nsswitchReason,
  // where only a missing file is ignored.
  if (err == ENOENT || err == EACCES || err == EPERM) return std::nullopt;
  if (err != 0) return fmt::format("{} cannot be read: {}", in_.ResolvConf, core::ErrnoText(err));
  static constexpr std::string_view kKnownOptions[] = {"rotate", "single-request", "single-request-reopen", "use-vc",
                                                       "usevc",  "tcp",            "edns0",                 "trust-ad",
                                                       "no-reload"};
  for (std::string_view line : lines(text)) {
    if (line.starts_with(';') || line.starts_with('#')) continue;
    // The carriage return is a separator so that files with CRLF line ends still match the exact
    // option names below.
    auto f = fields(line, " \t\r");
    if (f.empty()) continue;
    if (f[0] == "domain" || f[0] == "search" || f[0] == "lookup" || f[0] == "nameserver") continue;
    if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        std::string_view o = f[i];
        if (o.starts_with("ndots:") || o.starts_with("timeout:") || o.starts_with("attempts:")) continue;
        bool known = false;
        for (auto k : kKnownOptions) known |= o == k;
        if (!known)
          return fmt::format("{} has option {}, {}", in_.ResolvConf, core::text::Quote(o), kLeftToLibc);
      }
      continue;
    }
    return fmt::format("{} has keyword {}, {}", in_.ResolvConf, core::text::Quote(f[0]), kLeftToLibc);
  }
  return std::nullopt;
}

std::optional<std::string> Resolver::nsswitchReason(std::string_view host,
                                                    std::vector<std::string>& exceptions) const {
  const std::string& file = in_.NSSwitch;
  auto [text, err] = readFile(file);
  if (err == ENOENT) return std::nullopt;
  if (err != 0) return fmt::format("{} cannot be read: {}", file, core::ErrnoText(err));
  auto sources = hostsSources(text);
  if (!sources) return fmt::format("{} cannot be parsed: {}", file, sources.error().Message());
  // No hosts sources at all is no objection. Having sources but neither files nor dns among them
  // is one, and is handled after the loop.
  if (sources->empty()) return std::nullopt;
  bool filesOrDNS = false;
  for (const nssSource& src : *sources) {
    std::string q = core::text::Quote(src.name);
    if (src.name == "files" || src.name == "dns") {
      if (!src.standard)
        return fmt::format("{} has hosts source {} with criteria [{}], {}", file, q, src.criteria, kLeftToLibc);
      filesOrDNS = true;
    } else if (src.name == "myhostname") {
      // No particular name can be tested here, so the names this source would answer are noted for
      // the reason and the loop goes on.
      if (host.empty()) {
        exceptions.push_back("localhost and this host's own name (" + src.name + ")");
        continue;
      }
      auto hn = in_.Hostname ? in_.Hostname() : systemHostname();
      // If this host's name cannot be found out, the source might answer host, so the C library is
      // chosen.
      if (!hn || myhostnameAnswers(host, *hn)) return fmt::format("{} has hosts source {}, which answers {}", file, q, host);
    } else if (src.name.starts_with("mdns")) {
      if (endsWithFold(host, ".local"))
        return fmt::format("{} has hosts source {}, which answers names under .local", file, q);
      struct stat st {};
      // The existence of this file is enough to choose the C library for any host, with or without
      // .local. Its content is not read.
      if (::stat(in_.MDNSAllow.c_str(), &st) == 0)
        return fmt::format("{} has hosts source {}, and {} exists", file, q, in_.MDNSAllow);
      if (errno != ENOENT)
        return fmt::format("{} has hosts source {}, and {} cannot be read: {}", file, q, in_.MDNSAllow,
                           core::SysError("stat", in_.MDNSAllow, errno).Message());
      if (host.empty()) exceptions.push_back("names under .local (" + src.name + ")");
    } else {
      return fmt::format("{} has hosts source {}, {}", file, q, kLeftToLibc);
    }
  }
  if (!filesOrDNS) return fmt::format("{} has neither files nor dns as a hosts source", file);
  return std::nullopt;
}

Choice Resolver::ResolverFor(std::string_view host) const {
  const std::string builtin(kBuiltin), libc(kLibc);
  if (!in_.Build.SystemResolverAvailable) return {builtin, "this build has no C library resolver"};
  // A build that has only the C library's resolver uses it whatever the
  // setting says: naming another would mislead the reader.
  if (in_.Build.ForcesSystemResolver)
    return {libc, "the build forces the C library's resolver: it has no resolver of its own, names go through getaddrinfo"};
  std::string value;
  if (auto s = setting(value)) {
    return {std::string(*s), fmt::format("{} has {}={}", kSettingVariable, kSettingKey, value)};
  }
  // Being set is enough here, even to an empty value, while the two variables below count only
  // when they are not empty.
  if (getenv("LOCALDOMAIN")) return {libc, "LOCALDOMAIN is set"};
  for (std::string_view v : {std::string_view("RES_OPTIONS"), std::string_view("HOSTALIASES")}) {
    auto val = getenv(v);
    if (val && !val->empty()) return {libc, std::string(v) + " is set"};
  }
  if (host.find_first_of("\\%") != std::string_view::npos)
    return {libc, fmt::format("the name {} has a \\ or a %, {}", core::text::Quote(host), kLeftToLibc)};
  if (auto r = resolvConfReason()) return {libc, *r};
  // One trailing dot is dropped so that "localhost." matches as "localhost" in the switch file
  // rules. The reason then shows the name without the dot.
  std::string_view h = host;
  if (h.ends_with('.')) h.remove_suffix(1);
  std::vector<std::string> exceptions;
  if (auto r = nsswitchReason(h, exceptions)) return {libc, *r};
  std::string reason = "nothing in the environment, /etc/resolv.conf or /etc/nsswitch.conf asks for the C library";
  if (!exceptions.empty()) reason += ", except for " + join(exceptions, " and ");
  return {builtin, reason};
}

// The default inputs carry this build's facts, which decide before any variable or file is read.
Choice ResolverFor(std::string_view host) { return Resolver().ResolverFor(host); }

}  // namespace quorvand::internal::netdns
