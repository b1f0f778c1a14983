// Host inventory: a short, fixed description of the host, read once when
// a runtime backend probes its environment: the operating system's
// identity (os-release), the machine architecture (uname), the processor
// model (cpuinfo, with the ARM implementer and part tables) and whether and
// under which hypervisor the host runs (cpuinfo flags, clock sources and
// the firmware's DMI data).
//
//   auto inv = hostinventory::Read("/rootfs/proc");   // host files below /rootfs
//   auto fields = inv.Fields("linux");                // linux_host_os_id, linux_host_arch, ...
//
// The agent may run in a container that sees the host's file system below
// a directory; the host's files are then read below that root, and symbolic
// links among them are resolved inside it (a link never leads out of the
// root; at most 40 links per path). Nothing read is required: an item that
// cannot be read stays empty (with a debug line), and Read never fails.
// Every file read is bounded to 65536 bytes.
//
// Read and Fields keep no state and are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::environment::hostinventory {

struct Inventory {
  std::string OSID;            // os-release ID
  std::string OSVersionID;     // os-release VERSION_ID
  std::string OSPrettyName;    // os-release PRETTY_NAME
  std::string Arch;            // uname machine (x86_64, aarch64)
  std::string CPUModel;        // "model name", or the ARM implementer and part
  std::string Virtualization;  // hypervisor word, "none", "other", or empty

  // The non-empty values (trimmed) as fields named prefix, "host" and the
  // field's parts, joined with the configured field separator:
  // linux_host_os_id, linux_host_os_version_id, linux_host_os_pretty_name,
  // linux_host_arch, linux_host_cpu_model, linux_host_virtualization.
  std::map<std::string, std::string> Fields(std::string_view prefix) const;
};

// Reads the inventory. procPath is the proc directory to read cpuinfo from
// ("/proc" when empty); the host root is the directory above it when its
// last element is "proc" and it is not "/proc" itself.
Inventory Read(std::string_view procPath);

// ---- the steps, for tests ------------------------------------------------------

// The path resolved inside root (symbolic links followed component by
// component, never above root); the path itself for an empty root; nullopt
// after more than 40 links.
std::optional<std::string> underRoot(std::string_view root, std::string_view path);

// At most 65536 bytes of a file; empty (with a debug line) when it cannot
// be opened, and what was read when reading fails.
std::string readBounded(const std::string& path);

// os-release lines to a map (shell quoting undone).
std::map<std::string, std::string> parseOSRelease(std::string_view content);
std::string unquoteShell(std::string_view value);

// The value of the first "key: value" line whose trimmed key is `key`.
std::string cpuinfoValue(std::string_view cpuinfo, std::string_view key);

// The processor model of a cpuinfo text.
std::string cpuModel(std::string_view cpuinfo);

struct DMI {
  std::string SysVendor;
  std::string ProductName;
  std::string BoardVendor;
  std::string BIOSVendor;
  bool VirtualMachine = false;  // the firmware's virtual-machine bit
  bool VMBitKnown = false;      // whether that bit could be read
};

// The DMI record below root.
DMI readDMI(std::string_view root);

// The virtualization word of cpuinfo, the clock-source list and DMI.
std::string virtualization(std::string_view cpuinfo, std::string_view clockSources, const DMI& dmi);

// Whether an Amazon EC2 host is bare metal.
bool ec2Metal(const DMI& dmi);

}  // namespace quorvand::environment::hostinventory
