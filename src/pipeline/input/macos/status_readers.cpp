/*
 * Turns the output of macOS command-line tools, and files below a caller-given root, into launchd,
 * posture, update and Xcode readings. Text parsers work on string views into the caller's buffer
 * and copy into owned strings only what they return; the functions that run commands pass the
 * captured output to those parsers. Property lists go through one capped file reader, and folder
 * sizes through one budgeted tree walk. Failure is mostly partial: a bad line, missing key or
 * failed command drops its own value, while a missing launchctl header or unreadable update
 * preferences fail the whole call.
 */
#include "pipeline/input/macos/status_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <re2/re2.h>

#include "core/plist/plist.h"
#include "core/readfile.h"
#include "pipeline/input/macos/listing.h"

// File-local helpers get a name of their own when files are compiled
// together as one unit.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The preferences are a few kilobytes; anything far larger is not them.
constexpr size_t kMaxPlistBytes = 8 << 20;
// A folder with more entries than this is not a folder of installs or users.
constexpr size_t kMaxStatusListing = 10000;

// Captures just the digits, so "(State = 1)" gives "1" whatever words stand around it. The
// expression is compiled on first use and shared from then on; initialization of a local static is
// thread-safe.
const re2::RE2& firewallStateRE() {
  static const re2::RE2 re(R"(\(State = (\d+)\))");
  return re;
}

const re2::RE2& disabledOverrideRE() {
  // The raw string needs its own delimiter: the pattern contains a parenthesis followed by a
  // quote, which would end a plain raw literal early.
  static const re2::RE2 re(R"re("([^"]+)"\s*=>\s*(\w+))re");
  return re;
}

const re2::RE2& xprotectVersionRE() {
  // The digit counts are fixed because parseInstallTime reads its fields by position and relies on
  // this pattern for the layout.
  static const re2::RE2 re(
      R"(Version:\s*(\d+)\s+Installed:\s*(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4}))");
  return re;
}

// The sharing services whose launchd override says whether the sharing is
// on.
constexpr std::pair<std::string_view, std::string_view> kSharingServices[] = {
    {"com.openssh.sshd", "remote_login"},
    {"com.apple.screensharing", "screen_sharing"},
    {"com.apple.smbd", "file_sharing"},
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The pieces are views into text, so text must outlive them. Empty lines in the middle are kept,
// but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The whole of s must be one decimal number. Empty text, "12x", " 12", "+12" and values beyond 64
// bits give nothing; "-9" is accepted, so callers that need a non-negative number check the sign
// themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of one line: tab-separated when it has tabs, else separated by
// runs of blanks, the last field taking the rest.
std::vector<std::string_view> splitServiceLine(std::string_view line) {
  std::vector<std::string_view> f;
  if (line.find('\t') != std::string_view::npos) {
    // At most two cuts are made, so a label that itself holds tabs stays whole in the third field.
    // A line with one tab gives two fields, which the caller skips.
    for (int i = 0; i < 2; i++) {
      size_t t = line.find('\t');
      if (t == std::string_view::npos) break;
      f.push_back(line.substr(0, t));
      line.remove_prefix(t + 1);
    }
    f.push_back(line);
    return f;
  }
  // Leading spaces are dropped before each cut, which lets padded columns work: "  -   0
  // com.example.a" gives "-", "0" and "com.example.a". Spaces inside the last field survive.
  for (int i = 0; i < 2; i++) {
    line = trimLeadingSpaces(line);
    size_t t = line.find(' ');
    if (t == std::string_view::npos) break;
    f.push_back(line.substr(0, t));
    line.remove_prefix(t + 1);
  }
  f.push_back(trimLeadingSpaces(line));
  return f;
}

// 1 when text holds one of the on words, 0 when one of the off words,
// nothing otherwise (the command said something else).
std::optional<double> onOff(std::string_view text, std::initializer_list<std::string_view> on,
                            std::initializer_list<std::string_view> off) {
  // The off words are tried first, so text holding both kinds counts as off. Matching is by plain
  // substring and is case-sensitive.
  for (auto w : off) {
    if (text.find(w) != std::string_view::npos) return 0;
  }
  for (auto w : on) {
    if (text.find(w) != std::string_view::npos) return 1;
  }
  return std::nullopt;
}

// "2024-05-01 10:00:00 +0200" as a time; nothing when a field is out of
// range.
std::optional<core::WallTime> parseInstallTime(std::string_view s) {
  // "2024-05-01 10:00:00 +0200" is exactly 25 characters, which puts the sign at index 20 and the
  // offset's hours and minutes at 21 and 23. The length check keeps the fixed indexes below in
  // bounds.
  if (s.size() != 25) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return parseInt(s.substr(at, n)).value_or(-1); };
  const int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  const int64_t oh = num(21, 2), om = num(23, 2);
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ymd.ok() also rejects days the month does not have, such as 30 February. Second 60 is let
  // through for leap seconds and carries into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60 || oh > 23 || om > 59) return std::nullopt;
  const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  std::chrono::sys_seconds t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                               std::chrono::seconds(sec);
  // The printed time is local, so a positive offset is taken away to reach UTC: 10:00:00 +0200
  // becomes 08:00:00.
  t = s[20] == '+' ? t - offset : t + offset;
  return wallFromUnixSeconds(t.time_since_epoch().count());
}

// A regular file's bytes, opened without following a final link and
// without blocking on a FIFO, at most kMaxPlistBytes.
core::Result<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return core::Fail("open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below, including the error ones.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return core::Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return core::Fail("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxPlistBytes) {
    return core::Fail("read " + path + ": larger than " + std::to_string(kMaxPlistBytes) + " bytes");
  }
  // The cap is passed again because the file can grow after its size was taken.
  return core::ReadAll(fd, path, kMaxPlistBytes);
}

// A read error already carries the path; a parse error does not get it from the parser call, so it
// is added here.
core::Result<core::plist::Value> readPlist(const std::string& path) {
  auto bytes = readSmallFile(path);
  if (!bytes) return core::Fail(bytes.error());
  auto v = core::plist::Parse(*bytes);
  if (!v) return core::Fail(path + ": " + v.error().Message());
  return v;
}

// The result points into d, so it must not be used after the dictionary is gone. Null means the
// key is absent.
const core::plist::Value* member(const core::plist::Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// A missing key and a value that is not a string both give an empty string, so callers have one
// test for "no usable text".
std::string textOf(const core::plist::Dict& d, std::string_view key) {
  const core::plist::Value* v = member(d, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : std::string();
}

// A name usable as one element of a path below a root.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The build of a macOS update's product key ("MSU_UPDATE_23E224_patch_14.4.1"
// gives "23E224"); empty for other products.
std::string_view msuBuild(std::string_view productKey) {
  constexpr std::string_view kPrefix = "MSU_UPDATE_";
  if (!productKey.starts_with(kPrefix)) return {};
  std::string_view rest = productKey.substr(kPrefix.size());
  // Without a further underscore, find returns npos and the whole remainder is the build.
  return rest.substr(0, rest.find('_'));
}

// A label in the shape of the platform's own ("macOS Sonoma 14.4.1-23E224",
// "Safari17.4.1VenturaAuto-17.4.1"): the text after the last "-" names the
// build, which the product keys of the first-offered table contain.
pendingUpdate pendingOf(const core::plist::Dict& d) {
  pendingUpdate u;
  u.title = textOf(d, "Display Name");
  u.version = textOf(d, "Display Version");
  const std::string identifier = textOf(d, "Identifier");
  const std::string productKey = textOf(d, "Product Key");
  // This is a view into productKey, which therefore has to stay a named local while build is in
  // use.
  const std::string_view build = msuBuild(productKey);
  if (!build.empty()) {
    // With the title "macOS Sonoma", version "14.4.1" and build "23E224" this gives "macOS Sonoma
    // 14.4.1-23E224". The identifier stands in when there is no title.
    u.label = u.title.empty() ? identifier : u.title;
    if (!u.version.empty()) u.label.append(" ").append(u.version);
    u.label.append("-").append(build);
    u.restart = true;
  } else {
    // Here the identifier comes first and the title is the fallback: "Safari17.4.1VenturaAuto"
    // with version "17.4.1" gives "Safari17.4.1VenturaAuto-17.4.1". With neither name nor version
    // the label stays empty, and readUpdates drops the entry.
    u.label = identifier.empty() ? u.title : identifier;
    if (!u.version.empty()) u.label.append("-").append(u.version);
  }
  // The order sets the precedence: an explicit boolean replaces the guess made from the product
  // key, a value of another type leaves it alone, and a "restart" action then wins over both.
  if (const core::plist::Value* r = member(d, "Restart Required")) u.restart = r->AsBoolean().value_or(u.restart);
  if (textOf(d, "Action") == "restart") u.restart = true;
  return u;
}

core::WallTime wallOf(core::plist::Time t) { return std::chrono::time_point_cast<core::WallTime::duration>(t); }

// The defaults are the answer for a failed lstat. bytes is nonzero only for regular files, so
// links, devices and folders add nothing to a sum.
struct statSize {
  bool ok = false;
  bool dir = false;
  int64_t bytes = 0;
};

statSize lstatSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0};
}

// The bytes of the regular files below dir, visiting at most `budget`
// entries (what it visits is taken from the budget): 0 when dir does not
// exist, -1 when the sum was cut short by the budget, the context or an
// unreadable folder. Links are not followed.
int64_t treeBytes(const core::Context& ctx, const std::string& dir, int64_t& budget) {
  statSize top = lstatSize(dir);
  // errno is still the one lstat set inside lstatSize; a call placed between the two could
  // overwrite it and turn a missing folder into an unknown one.
  if (!top.ok) return errno == ENOENT ? 0 : -1;
  if (!top.dir) return -1;
  int64_t total = 0;
  // Folders wait on an explicit stack instead of being recursed into, so a deep tree does not use
  // up the thread's stack.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    if (ctx.Err()) return -1;
    const std::string d = std::move(pending.back());
    pending.pop_back();
    // This must come before the cast below, where a negative budget would turn into a huge limit.
    if (budget <= 0) return -1;
    listing l = listPath(d, static_cast<size_t>(budget));
    // Returning here happens before the folder's entries are charged, so a folder too large for
    // what is left does not use up the budget of later sums.
    if (l.err || !l.complete) return -1;
    for (const auto& e : l.entries) {
      budget--;
      const std::string p = d + "/" + e.name;
      if (e.type == DT_DIR) {
        pending.push_back(p);
        continue;
      }
      // Some file systems do not report entry types; those entries go on to lstat, which tells
      // folders from files.
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
      statSize s = lstatSize(p);
      if (!s.ok) continue;  // gone since the listing
      if (s.dir) {
        pending.push_back(p);
      } else {
        // Adds the file's length, not the disk blocks it occupies, so a sparse file counts in full
        // and a file with two hard links in the tree counts twice.
        total += s.bytes;
      }
    }
  }
  return total;
}

}}  // namespace

core::Result<std::vector<launchdService>> parseLaunchctlList(std::string_view text) {
  std::vector<launchdService> out;
  bool header = false;
  for (std::string_view line : splitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimBlanks(line).empty()) continue;
    auto f = splitServiceLine(line);
    if (f.size() != 3) continue;
    // Whatever precedes the header is passed over, so messages printed before the table cannot
    // become services.
    if (!header) {
      if (f[0] == "PID" && f[1] == "Status" && trimBlanks(f[2]) == "Label") header = true;
      continue;
    }
    launchdService s;
    s.label = std::string(trimBlanks(f[2]));
    if (s.label.empty()) continue;
    // "-" leaves the default pid and running untouched. PID 0 is kept but does not count as
    // running, while a negative or unreadable PID drops the line.
    if (f[0] != "-") {
      auto pid = parseInt(f[0]);
      if (!pid || *pid < 0) continue;
      s.pid = *pid;
      s.running = *pid > 0;
    }
    if (f[1] != "-") {
      auto st = parseInt(f[1]);
      if (!st) continue;
      s.status = *st;
    }
    out.push_back(std::move(s));
  }
  if (!header) return core::Fail("macos: launchctl list printed no header");
  return out;
}

core::Result<std::vector<launchdService>> readLaunchd(const core::Context& ctx, const commandRunner& run) {
  auto out = run(ctx, {"/bin/launchctl", "list"});
  if (!out) return core::Fail(out.error());
  return parseLaunchctlList(*out);
}

std::optional<double> firewallState(std::string_view text) {
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), firewallStateRE(), &digits)) {
    return std::nullopt;
  }
  // The pattern sets no limit on the digits, so a number too large for 64 bits still has to be
  // handled as no state.
  auto v = parseInt(std::string_view(digits.data(), digits.size()));
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

std::map<std::string, bool, std::less<>> disabledOverrides(std::string_view text) {
  std::map<std::string, bool, std::less<>> out;
  re2::StringPiece label, matched;
  re2::StringPiece rest(text.data(), text.size());
  // Each match moves rest past itself, so the loop ends when no pair is left. If a label appears
  // twice, the last recognized word wins; an unrecognized word leaves the earlier entry in place.
  while (re2::RE2::FindAndConsume(&rest, disabledOverrideRE(), &label, &matched)) {
    const std::string_view word(matched.data(), matched.size());
    if (word == "disabled" || word == "true") {
      out.insert_or_assign(std::string(label.data(), label.size()), true);
    } else if (word == "enabled" || word == "false") {
      out.insert_or_assign(std::string(label.data(), label.size()), false);
    }
  }
  return out;
}

std::map<std::string, double, std::less<>> sharingSettings(const std::map<std::string, bool, std::less<>>& overrides) {
  std::map<std::string, double, std::less<>> out;
  for (const auto& [label, setting] : kSharingServices) {
    auto it = overrides.find(label);
    if (it == overrides.end()) continue;
    // The sense flips here: the override says whether the service is disabled, the setting whether
    // sharing is on, so true becomes 0.
    out.insert_or_assign(std::string(setting), it->second ? 0 : 1);
  }
  return out;
}

xprotectReading xprotectVersion(std::string_view text) {
  re2::StringPiece version, installed;
  xprotectReading r;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), xprotectVersionRE(), &version, &installed)) {
    return r;
  }
  auto v = parseInt(std::string_view(version.data(), version.size()));
  if (!v) return r;
  r.version = *v;
  // A version with an impossible date is still reported, with the default time in place of the
  // installation time.
  r.installed = parseInstallTime(std::string_view(installed.data(), installed.size())).value_or(core::WallTime{});
  return r;
}

postureReading readPostureWith(const core::Context& ctx, const commandRunner& run) {
  postureReading p;
  // The context is checked before each command, so once it ends the remaining commands are not
  // started and the settings gathered so far are returned.
  auto output = [&](std::vector<std::string> args) -> std::optional<std::string> {
    if (ctx.Err()) return std::nullopt;
    auto out = run(ctx, args);
    if (!out) return std::nullopt;
    return std::move(*out);
  };
  // An unknown value adds no entry, which keeps "not known" distinct from 0, meaning off.
  auto set = [&](std::string_view name, std::optional<double> v) {
    if (v) p.settings.insert_or_assign(std::string(name), *v);
  };
  if (auto out = output({"/usr/bin/fdesetup", "status"})) {
    set("filevault", onOff(*out, {"FileVault is On"}, {"FileVault is Off"}));
  }
  if (auto out = output({"/usr/bin/csrutil", "status"})) set("sip", onOff(*out, {"enabled"}, {"disabled"}));
  if (auto out = output({"/usr/sbin/spctl", "--status"})) {
    set("gatekeeper", onOff(*out, {"assessments enabled"}, {"assessments disabled"}));
  }
  constexpr std::string_view kFirewall = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  if (auto out = output({std::string(kFirewall), "--getglobalstate"})) set("firewall", firewallState(*out));
  if (auto out = output({std::string(kFirewall), "--getstealthmode"})) {
    set("firewall_stealth", onOff(*out, {"is on", "enabled"}, {"is off", "disabled"}));
  }
  if (auto out = output({"/bin/launchctl", "print-disabled", "system"})) {
    for (auto& [name, v] : sharingSettings(disabledOverrides(*out))) p.settings.insert_or_assign(name, v);
  }
  if (auto out = output({"/usr/bin/xprotect", "version"})) p.xprotect = xprotectVersion(*out);
  return p;
}

core::Result<updatesReading> readUpdates(const std::string& root) {
  auto prefs = readPlist(root + "/Library/Preferences/com.apple.SoftwareUpdate.plist");
  if (!prefs) return core::Fail(prefs.error());
  const core::plist::Dict* d = prefs->AsDict();
  if (d == nullptr) return core::Fail("macos: the software update preferences are not a dictionary");
  updatesReading r;
  std::vector<std::string> productKeys;
  if (const core::plist::Value* rec = member(*d, "RecommendedUpdates")) {
    if (const core::plist::Array* a = rec->AsArray()) {
      for (const auto& e : *a) {
        const core::plist::Dict* u = e.AsDict();
        if (u == nullptr) continue;
        pendingUpdate p = pendingOf(*u);
        if (p.label.empty()) continue;
        r.pending.push_back(std::move(p));
        std::string key = textOf(*u, "Product Key");
        // The key becomes a path element below, so one like "a/../b" must not reach it. The update
        // itself stays in the pending list; only its first-offered time is left out.
        if (plainName(key)) productKeys.push_back(std::move(key));
      }
    }
  }
  if (const core::plist::Value* v = member(*d, "LastSuccessfulDate")) {
    if (auto t = v->AsDate()) r.lastSuccess = wallOf(*t);
  }
  if (const core::plist::Value* v = member(*d, "LastSessionSuccessful")) r.lastOK = v->AsBoolean();
  // A product's folder is made when the update is first offered for
  // download; its change time stays while the update waits.
  for (const auto& key : productKeys) {
    struct stat st {};
    const std::string path = root + "/Library/Updates/" + key;
    // lstat makes a link with the product's name fail the folder test instead of lending its
    // target's time.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto t = wallFromUnixSeconds(st.st_mtime)) r.firstOffered.insert_or_assign(key, *t);
  }
  return r;
}

xcodeReading readXcode(const core::Context& ctx, const std::string& root, int64_t maxFiles) {
  xcodeReading r;
  std::string selected;
  {
    char buf[4096];
    const std::string link = root + "/var/db/xcode_select_link";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts long targets silently, so a result that fills the
    // buffer is treated as possibly cut and ignored.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) selected.assign(buf, static_cast<size_t>(n));
  }
  listing apps = listPath(root + "/Applications", kMaxStatusListing);
  std::vector<std::string> names;
  for (const auto& e : apps.entries) {
    if (e.name.starts_with("Xcode") && e.name.ends_with(".app")) names.push_back(e.name);
  }
  // Directory order is unspecified; sorting gives the same order of installs on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto v = readPlist(root + "/Applications/" + name + "/Contents/version.plist");
    if (!v || v->AsDict() == nullptr) continue;
    xcodeInstall i;
    i.version = textOf(*v->AsDict(), "CFBundleShortVersionString");
    i.build = textOf(*v->AsDict(), "ProductBuildVersion");
    if (i.version.empty() && i.build.empty()) continue;
    // The link's text is compared as stored, so the prefix leaves out root. The closing slash
    // makes the match end at a whole folder name.
    const std::string prefix = "/Applications/" + name + "/";
    i.selected = selected.starts_with(prefix);
    r.installs.push_back(std::move(i));
  }
  listing users = listPath(root + "/Users", kMaxStatusListing);
  std::vector<std::string> homes;
  for (const auto& e : users.entries) {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    if (e.name.starts_with(".") || e.name == "Shared" || e.name == "Guest") continue;
    homes.push_back(e.name);
  }
  std::sort(homes.begin(), homes.end());
  // One budget serves both trees of all users in sorted order. Once it is spent, later folders
  // that exist report -1, while missing ones still report 0.
  int64_t budget = maxFiles;
  for (const auto& user : homes) {
    const std::string dev = root + "/Users/" + user + "/Library/Developer";
    xcodeStorage s;
    s.user = user;
    s.derivedData = treeBytes(ctx, dev + "/Xcode/DerivedData", budget);
    s.simulatorData = treeBytes(ctx, dev + "/CoreSimulator/Devices", budget);
    r.storage.push_back(std::move(s));
  }
  return r;
}

}  // namespace quorvand::pipeline::input::macos
