/*
 * Turns a handful of host files and the uname call into short strings that name the operating
 * system, processor and hypervisor. Read derives the host root from the proc path; readUnderRoot
 * then sends a path through underRoot, which settles symbolic links, and readBounded, which
 * fetches the text. The parsers work on text alone and touch no files. Failure travels as an empty
 * string from the readers through the parsers to Fields, which drops empty values. When the
 * sources disagree, the order of the tests in virtualization decides the word.
 */
#include "environment/hostinventory/inventory.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/field_names.h"
#include "pipeline/input/system/info.h"

namespace quorvand::environment::hostinventory {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

constexpr size_t kMaxRead = 65536;
constexpr int kMaxLinks = 40;

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls f line by line, without the newline, until f returns false. A newline at the end yields
// one more, empty line: "a\n" gives "a" and then "". A carriage return stays in the line for the
// callback to trim.
template <typename F>
void forEachLine(std::string_view text, F f) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!f(text.substr(pos, end - pos))) return;
    if (end == text.size()) return;
    pos = end + 1;
  }
}

const std::map<std::string, std::string>& armImplementers() {
  static const std::map<std::string, std::string> t = {
      {"0x41", "ARM"},      {"0x42", "Broadcom"}, {"0x43", "Cavium"},  {"0x46", "Fujitsu"},
      {"0x48", "HiSilicon"}, {"0x4e", "NVIDIA"},   {"0x50", "APM"},     {"0x51", "Qualcomm"},
      {"0x53", "Samsung"},  {"0x61", "Apple"},    {"0x6d", "Microsoft"}, {"0xc0", "Ampere"},
  };
  return t;
}

// Keys are in lower case because cpuModel lowers the text before the lookup. Part numbers are
// assigned per implementer, so this table is consulted for 0x41 alone.
const std::map<std::string, std::string>& armParts() {
  static const std::map<std::string, std::string> t = {
      {"0xd03", "Cortex-A53"},  {"0xd07", "Cortex-A57"},  {"0xd08", "Cortex-A72"},  {"0xd0b", "Cortex-A76"},
      {"0xd0c", "Neoverse-N1"}, {"0xd40", "Neoverse-V1"}, {"0xd49", "Neoverse-N2"}, {"0xd4f", "Neoverse-V2"},
  };
  return t;
}

// Ordered: the first row whose prefix matches wins.
const std::vector<std::pair<std::string_view, std::string_view>>& dmiVendors() {
  static const std::vector<std::pair<std::string_view, std::string_view>> t = {
      {"KVM", "kvm"},
      {"OpenStack", "kvm"},
      {"KubeVirt", "kvm"},
      {"Amazon EC2", "amazon"},
      {"QEMU", "qemu"},
      {"VMware", "vmware"},
      {"VMW", "vmware"},
      {"innotek GmbH", "oracle"},
      {"VirtualBox", "oracle"},
      {"Oracle Corporation", "oracle"},
      {"Xen", "xen"},
      {"Bochs", "bochs"},
      {"Parallels", "parallels"},
      {"BHYVE", "bhyve"},
      {"Hyper-V", "microsoft"},
      {"Apple Virtualization", "apple"},
      {"Google Compute Engine", "google"},
  };
  return t;
}

// Words the DMI tables decide even where the clock source points to KVM.
bool dmiFirst(std::string_view word) {
  return word == "oracle" || word == "xen" || word == "amazon" || word == "parallels" || word == "google";
}

// The position starts with a slash, so trailing slashes of the root go first: "/rootfs/" and
// "/etc" give "/rootfs/etc".
std::string joinRoot(std::string_view root, std::string_view position) {
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (position == "/") return out.empty() ? "/" : out;
  return out + std::string(position);
}

// The parent of "/" is "/" again, which stops a run of ".." at the root.
std::string parentOf(const std::string& position) {
  auto slash = position.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return position.substr(0, slash);
}

// The parts are collected first and inserted as one block, so they keep their order at the front
// too: "x/y" put before "z" gives x, y, z. Doubled or leading slashes produce empty parts, which
// underRoot skips.
void pushComponents(std::deque<std::string>& queue, std::string_view path, bool front) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(pos, end - pos));
    if (end == path.size()) break;
    pos = end + 1;
  }
  if (front) {
    queue.insert(queue.begin(), parts.begin(), parts.end());
  } else {
    queue.insert(queue.end(), parts.begin(), parts.end());
  }
}

std::string readUnderRoot(std::string_view root, std::string_view path) {
  auto resolved = underRoot(root, path);
  if (!resolved) {
    logger().Debug().Printf("inventory: too many links resolving {} under {}", path, root);
    return {};
  }
  return readBounded(*resolved);
}

}  // namespace

// Walks the path one component at a time. The position is kept relative to the root and joined to
// it just for readlink and the result, so neither ".." nor an absolute target can name something
// above the root.
std::optional<std::string> underRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  // The added slash makes the path absolute, which the substr(1) below relies on. Normalizing also
  // removes ".." from the caller's path before links are looked at; those inside link targets are
  // handled in the loop.
  std::string cleaned = std::filesystem::path("/" + std::string(path)).lexically_normal().string();
  std::deque<std::string> queue;
  pushComponents(queue, std::string_view(cleaned).substr(1), false);
  std::string position = "/";
  int links = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      position = parentOf(position);
      continue;
    }
    // A relative target counts from the directory that holds the link, so that directory is kept
    // before the link's own name is added.
    const std::string before = position;
    position = position == "/" ? "/" + c : position + "/" + c;
    char target[PATH_MAX];
    ssize_t n = ::readlink(joinRoot(root, position).c_str(), target, sizeof target);
    // A missing component is no error here: the rest of the path is still appended, and the later
    // open reports the failure.
    if (n < 0) continue;  // not a link, or not there
    // The 40th link passes and the 41st gives up, which also ends a link that points to itself.
    if (++links > kMaxLinks) return std::nullopt;
    std::string_view t(target, static_cast<size_t>(n));
    // With /etc/os-release linked to ../usr/lib/os-release, the position returns to /etc and the
    // target's parts go ahead of whatever is still queued, ending at /usr/lib/os-release.
    position = t.starts_with("/") ? std::string("/") : before;
    pushComponents(queue, t, true);
  }
  return joinRoot(root, position);
}

std::string readBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger().Debug().Printf("inventory: failed to open {}. {}", path, core::SysError("open", path, errno).Message());
    return {};
  }
  // Read through a small buffer and grow the text as it comes: the files
  // read here are mostly a few hundred bytes, and room made for the bound
  // at once was 16 pages zero-filled per file at every start.
  std::string out;
  char buf[4096];
  while (out.size() < kMaxRead) {
    // The smaller of buffer and remaining room keeps the total from passing the bound, even after
    // short reads.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxRead - out.size()));
    if (n < 0) {
      // A signal can interrupt the read before data arrives; trying again avoids cutting the text
      // short.
      if (errno == EINTR) continue;
      logger().Debug().Printf("inventory: failed to read {}. {}", path, core::SysError("read", path, errno).Message());
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string unquoteShell(std::string_view value) {
  // A lone quote must not count as both the opening and the closing one.
  if (value.size() < 2) return std::string(value);
  if (value.front() == '\'' && value.back() == '\'') return std::string(value.substr(1, value.size() - 2));
  if (value.front() == '"' && value.back() == '"') {
    std::string_view inside = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < inside.size(); ++i) {
      // The backslash is dropped and the character after it kept, whichever it is. One that ends
      // the inside has nothing to escape and stays.
      if (inside[i] == '\\' && i + 1 < inside.size()) {
        out += inside[++i];
      } else {
        out += inside[i];
      }
    }
    return out;
  }
  return std::string(value);
}

std::map<std::string, std::string> parseOSRelease(std::string_view content) {
  std::map<std::string, std::string> out;
  forEachLine(content, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with("#")) return true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return true;
    // Assignment lets a later duplicate key win. The key is not trimmed before the equals sign, so
    // "KEY =x" is stored under "KEY " with its blank.
    out[std::string(line.substr(0, eq))] = unquoteShell(line.substr(eq + 1));
    return true;
  });
  return out;
}

std::string cpuinfoValue(std::string_view cpuinfo, std::string_view key) {
  std::string value;
  forEachLine(cpuinfo, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // cpuinfo pads its keys with tabs, so "flags\t\t: fpu" matches "flags" only after trimming.
    // The split is at the first colon, so further colons stay in the value.
    if (trim(line.substr(0, colon)) != key) return true;
    value = std::string(trim(line.substr(colon + 1)));
    return false;
  });
  return value;
}

std::string cpuModel(std::string_view cpuinfo) {
  std::string model = cpuinfoValue(cpuinfo, "model name");
  if (!model.empty()) return model;
  std::string implementer = lower(cpuinfoValue(cpuinfo, "CPU implementer"));
  if (implementer.empty()) return {};
  std::string part = lower(cpuinfoValue(cpuinfo, "CPU part"));
  std::string name;
  if (auto it = armImplementers().find(implementer); it != armImplementers().end()) {
    name = it->second;
  } else {
    name = "implementer " + implementer;
  }
  if (implementer == "0x41") {
    if (auto it = armParts().find(part); it != armParts().end()) return name + " " + it->second;
  }
  if (part.empty()) return name;
  return name + " part " + part;
}

DMI readDMI(std::string_view root) {
  DMI d;
  // The trimmed view points into the temporary string from readUnderRoot, so it is copied within
  // the same statement.
  d.SysVendor = std::string(trim(readUnderRoot(root, "/sys/class/dmi/id/sys_vendor")));
  d.ProductName = std::string(trim(readUnderRoot(root, "/sys/class/dmi/id/product_name")));
  d.BoardVendor = std::string(trim(readUnderRoot(root, "/sys/class/dmi/id/board_vendor")));
  d.BIOSVendor = std::string(trim(readUnderRoot(root, "/sys/class/dmi/id/bios_vendor")));
  // SMBIOS type 0 (BIOS Information): byte 19 is Characteristics Extension
  // Byte 2, whose bit 4 says the tables describe a virtual machine.
  std::string raw = readUnderRoot(root, "/sys/firmware/dmi/entries/0-0/raw");
  // Byte 1 holds the structure's own length, so both it and the file size must reach past byte 19.
  // The cast matters where char is signed: 0x80 and above would turn negative and fail the
  // comparison.
  if (raw.size() >= 20 && static_cast<unsigned char>(raw[1]) >= 20) {
    d.VMBitKnown = true;
    d.VirtualMachine = (static_cast<unsigned char>(raw[19]) & 0x10) != 0;
  }
  return d;
}

bool ec2Metal(const DMI& dmi) {
  // The firmware bit, when known, overrides the product name.
  if (dmi.VMBitKnown) return !dmi.VirtualMachine;
  size_t p = dmi.ProductName.find(".metal");
  if (p == std::string::npos) return false;
  // The 6 is the length of ".metal". "m5.metal" ends there and "c7g.metal-48xl" goes on with a
  // dash, so both count; "m5.metalx" does not.
  size_t after = p + 6;
  return after == dmi.ProductName.size() || dmi.ProductName[after] == '-';
}

std::string virtualization(std::string_view cpuinfo, std::string_view clockSources, const DMI& dmi) {
  const std::string flags = cpuinfoValue(cpuinfo, "flags");
  // The added blanks make the search match a whole word, also at either end of the list.
  const bool hypervisor = !flags.empty() && (" " + flags + " ").find(" hypervisor ") != std::string::npos;
  bool kvmClock = false;
  if (hypervisor) {
    size_t pos = 0;
    const char* ws = " \t\n\r\v\f";
    while ((pos = clockSources.find_first_not_of(ws, pos)) != std::string_view::npos) {
      size_t end = clockSources.find_first_of(ws, pos);
      if (end == std::string_view::npos) end = clockSources.size();
      if (clockSources.substr(pos, end - pos) == "kvm-clock") kvmClock = true;
      pos = end;
    }
  }

  std::string vendor;
  // Both strings are needed, since Microsoft is also the vendor of physical machines.
  if (dmi.SysVendor == "Microsoft Corporation" && dmi.ProductName == "Virtual Machine") {
    vendor = "microsoft";
  } else {
    // The fields are tried in this order against the whole table, so a product of "KVM" beats a
    // vendor of "innotek GmbH" although both have a row.
    for (const std::string* candidate : {&dmi.ProductName, &dmi.SysVendor, &dmi.BoardVendor, &dmi.BIOSVendor}) {
      if (candidate->empty()) continue;
      for (const auto& [prefix, word] : dmiVendors()) {
        if (candidate->starts_with(prefix)) {
          vendor = std::string(word);
          break;
        }
      }
      if (!vendor.empty()) break;
    }
  }

  // Must come before the dmiFirst test, which would return "amazon" for bare metal as well.
  if (vendor == "amazon" && ec2Metal(dmi)) return "none";
  if (dmiFirst(vendor)) return vendor;
  // Overrides the vendors outside dmiFirst: "qemu" with kvm-clock becomes "kvm".
  if (kvmClock) return "kvm";
  if (!vendor.empty()) return vendor;
  // Without a flags line, as on ARM, a missing hypervisor flag proves nothing, so the word stays
  // empty instead of "none".
  if (flags.empty()) return {};
  return hypervisor ? "other" : "none";
}

Inventory Read(std::string_view procPathArg) {
  const std::string procPath = procPathArg.empty() ? std::string("/proc") : std::string(procPathArg);
  const std::string root = pipeline::input::system::HostRoot(std::string(procPath));

  std::map<std::string, std::string> osRelease;
  for (const char* candidate : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string content = readUnderRoot(root, candidate);
    // An empty file counts as a missing one. The first file with content ends the search, even if
    // it lacks some of the keys.
    if (!content.empty()) {
      osRelease = parseOSRelease(content);
      break;
    }
  }

  // cpuinfo comes straight from the proc path, not through underRoot.
  const std::string cpuinfo = readBounded(procPath + "/cpuinfo");

  std::string machine;
  struct utsname u {};
  if (::uname(&u) != 0) {
    logger().Debug().Printf("inventory: uname failed. {}", core::ErrnoText(errno));
  } else {
    machine.assign(u.machine, ::strnlen(u.machine, std::min<size_t>(sizeof u.machine, 65)));
  }

  Inventory inv;
  inv.CPUModel = cpuModel(cpuinfo);
  DMI dmi = readDMI(root);
  std::string clockSources = readUnderRoot(root, "/sys/devices/system/clocksource/clocksource0/available_clocksource");
  inv.Virtualization = virtualization(cpuinfo, clockSources, dmi);
  auto get = [&](const char* key) {
    auto it = osRelease.find(key);
    return it == osRelease.end() ? std::string() : it->second;
  };
  inv.OSID = get("ID");
  inv.OSVersionID = get("VERSION_ID");
  inv.OSPrettyName = get("PRETTY_NAME");
  inv.Arch = machine;
  return inv;
}

std::map<std::string, std::string> Inventory::Fields(std::string_view prefix) const {
  // The separator is fetched per call, so a changed setting shows in the next call.
  const std::string sep(pipeline::FieldsSeparator());
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& value, std::initializer_list<std::string_view> parts) {
    std::string_view v = trim(value);
    if (v.empty()) return;
    std::string name(prefix);
    for (std::string_view p : parts) {
      name += sep;
      name += p;
    }
    out[name] = std::string(v);
  };
  add(OSID, {"host", "os", "id"});
  // Names are passed in pieces so that the separator falls between all of them: with "." this
  // gives linux.host.os.version.id.
  add(OSVersionID, {"host", "os", "version", "id"});
  add(OSPrettyName, {"host", "os", "pretty", "name"});
  add(Arch, {"host", "arch"});
  add(CPUModel, {"host", "cpu", "model"});
  add(Virtualization, {"host", "virtualization"});
  return out;
}

}  // namespace quorvand::environment::hostinventory
