/*
 * Checks the inventory against small made-up host trees in temporary directories and against plain
 * text passed straight to the parsers. HostTree writes files and links below one root, and Read
 * gets that tree's proc directory, so the host files it looks up come from the tree. The
 * architecture is the exception: it comes from uname and is compared with the running machine.
 * Tests about failures capture the debug log, because a failed read otherwise shows just as an
 * empty value.
 */
#include "environment/hostinventory/inventory.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "pipeline/field_names.h"
#include "pipeline/input/system/info.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::hostinventory {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

// A fake host tree: <tmp>/host with proc/, etc/, sys/.
class HostTree {
 public:
  // Creates nothing but proc, so a file the test does not write is missing from the tree.
  HostTree() { fs::create_directories(root() + "/proc"); }
  std::string root() const { return (dir_.path() / "host").string(); }
  std::string proc() const { return root() + "/proc"; }
  void write(const std::string& rel, const std::string& content) const { dir_.Write("host/" + rel, content); }
  // The target is stored as given. An absolute one such as /usr/lib/os-release would lead the
  // kernel to the machine's own file, so finding the tree's file shows that the link was resolved
  // inside the root.
  void link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(root() + "/" + rel).parent_path());
    fs::create_symlink(target, root() + "/" + rel);
  }
  // An empty argument leaves its file out. The newline added to the others has to be trimmed away
  // before the vendor and product compare equal.
  void dmi(const std::string& sysVendor, const std::string& product) const {
    if (!sysVendor.empty()) write("sys/class/dmi/id/sys_vendor", sysVendor + "\n");
    if (!product.empty()) write("sys/class/dmi/id/product_name", product + "\n");
  }
  // A BIOS Information structure of 24 bytes with the virtual-machine bit
  // set or clear.
  void biosStructure(bool vm) const {
    std::string raw(24, '\0');
    raw[0] = 0;
    // The length byte and the real size are both 24, which satisfies the two checks readDMI makes
    // before it looks at byte 19.
    raw[1] = 24;
    raw[19] = vm ? 0x10 : 0x00;
    write("sys/firmware/dmi/entries/0-0/raw", raw);
  }

 private:
  TempDir dir_;
};

// The rule is the system inputs' one; the inventory reads below it.
TEST(HostRootTest, FollowsTheProcPath) {
  // An empty result means no separate root, and underRoot then returns paths unchanged.
  EXPECT_EQ(pipeline::input::system::HostRoot(""), "");
  EXPECT_EQ(pipeline::input::system::HostRoot("/proc"), "");
  EXPECT_EQ(pipeline::input::system::HostRoot("/proc/"), "");
  EXPECT_EQ(pipeline::input::system::HostRoot("/rootfs/proc"), "/rootfs");
  EXPECT_EQ(pipeline::input::system::HostRoot("/host/proc/"), "/host");
  EXPECT_EQ(pipeline::input::system::HostRoot("/host/./proc"), "/host");
  // The last element has to be exactly "proc"; a name that merely starts with it gives no root.
  EXPECT_EQ(pipeline::input::system::HostRoot("/host/procfs"), "");
}

TEST(InventoryTest, ReadsOSReleaseBelowTheRootAndCpuinfoInTheProcPath) {
  HostTree t;
  t.write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // Tabs before the colon and a hypervisor flag at the end of the list cover the key trimming and
  // the whole-word search.
  t.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nflags\t\t: fpu vme hypervisor\n");
  t.write("sys/devices/system/clocksource/clocksource0/available_clocksource", "kvm-clock tsc acpi_pm\n");
  Inventory inv = Read(t.proc());
  EXPECT_EQ(inv.OSID, "debian");
  EXPECT_EQ(inv.OSVersionID, "12");
  EXPECT_EQ(inv.OSPrettyName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(inv.CPUModel, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // The tree has no DMI files, so the word comes from the hypervisor flag together with kvm-clock.
  EXPECT_EQ(inv.Virtualization, "kvm");
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // uname asks the running kernel, so the expected value cannot be fixed in the tree.
  EXPECT_EQ(inv.Arch, u.machine);
}

TEST(InventoryTest, EmptyProcPathReadsTheRunningSystem) {
  Inventory inv = Read("");
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(inv.Arch, u.machine);
  // This machine has an os-release and a cpuinfo of its own.
  EXPECT_FALSE(inv.OSID.empty());
}

TEST(InventoryTest, OSReleaseFallsBackToUsrLib) {
  HostTree t;
  // The file exists but is empty, which must lead on to the second candidate just as a missing
  // file does.
  t.write("etc/os-release", "");
  t.write("usr/lib/os-release", "ID=alpine\n");
  EXPECT_EQ(Read(t.proc()).OSID, "alpine");
  HostTree none;
  Inventory inv = Read(none.proc());
  EXPECT_EQ(inv.OSID, "");
  auto fields = inv.Fields("linux");
  // An empty value leaves its key out of the map instead of storing an empty string.
  EXPECT_FALSE(fields.contains("linux_host_os_id"));
  EXPECT_FALSE(fields.contains("linux_host_os_pretty_name"));
}

TEST(InventoryTest, LinksResolveInsideTheRoot) {
  HostTree t;
  t.write("usr/lib/os-release", "ID=inside\n");
  t.link("etc/os-release", "/usr/lib/os-release");
  EXPECT_EQ(Read(t.proc()).OSID, "inside");
  EXPECT_EQ(underRoot(t.root(), "/etc/os-release"), t.root() + "/usr/lib/os-release");

  HostTree climbing;
  climbing.write("usr/lib/os-release", "ID=still-inside\n");
  // Six steps up from /etc go far beyond the tree's root. The surplus ones stay at the root, and
  // the rest of the target is then followed from there.
  climbing.link("etc/os-release", "../../../../../../usr/lib/os-release");
  EXPECT_EQ(Read(climbing.proc()).OSID, "still-inside");
  EXPECT_EQ(underRoot(climbing.root(), "/etc/os-release"), climbing.root() + "/usr/lib/os-release");
  // A linked directory on the way, relative to the link's directory.
  climbing.link("etc/alt", "../usr/lib");
  // The link sits in the middle of the path: its target's parts are queued ahead of os-release, so
  // the walk goes from /etc up to the root and down through usr and lib.
  EXPECT_EQ(underRoot(climbing.root(), "/etc/alt/os-release"), climbing.root() + "/usr/lib/os-release");
  EXPECT_EQ(underRoot("", "/etc/os-release"), "/etc/os-release");
}

TEST(InventoryTest, TooManyLinksLeaveTheItemEmpty) {
  // The readers report failures at debug level, so the capture has to be set to that level to see
  // them.
  LogCapture logs(std::map<std::string, std::string>{{"", "debug"}});
  HostTree t;
  // etc/os-release -> /l1 -> /l2 -> ... -> /l41 -> /usr/lib/os-release: 42 links.
  t.write("usr/lib/os-release", "ID=too-far\n");
  t.link("etc/os-release", "/l1");
  for (int i = 1; i <= 41; ++i) t.link("l" + std::to_string(i), i == 41 ? "/usr/lib/os-release" : "/l" + std::to_string(i + 1));
  EXPECT_FALSE(underRoot(t.root(), "/etc/os-release").has_value());
  // 40 links still resolve.
  HostTree ok;
  ok.write("usr/lib/os-release", "ID=forty\n");
  ok.link("etc/os-release", "/l1");
  // One link from etc/os-release, 38 from l1 to l38 and one from l39 to the file make exactly 40.
  for (int i = 1; i <= 39; ++i) ok.link("l" + std::to_string(i), i == 39 ? "/usr/lib/os-release" : "/l" + std::to_string(i + 1));
  EXPECT_EQ(Read(ok.proc()).OSID, "forty");

  // Both os-release candidates resolve through the chain: no os fields.
  t.link("usr/lib/os-release2", "/l1");
  // The first candidate fails on its link count and reads as empty, so Read goes on to the second.
  Inventory inv = Read(t.proc());
  EXPECT_EQ(inv.OSID, "too-far");  // /usr/lib/os-release itself is a plain file
  std::string line = "inventory: too many links resolving /etc/os-release under " + t.root();
  // The count is one although the path was resolved twice: the direct underRoot call above only
  // returns nullopt, and the log line is written by readUnderRoot.
  EXPECT_EQ(logs.Count("DEBUG", line), 1) << logs.Text();

  HostTree loop;
  // The relative target names the link itself, so the walk meets the same link again and again
  // until the 41st exceeds the limit.
  loop.link("etc/os-release", "os-release");
  EXPECT_EQ(Read(loop.proc()).OSID, "");
  // The root is part of the message, which keeps this count apart from the line logged for the
  // first tree.
  EXPECT_EQ(logs.Count("DEBUG", "inventory: too many links resolving /etc/os-release under " + loop.root()), 1);
}

TEST(InventoryTest, ReadsAreBounded) {
  HostTree t;
  // The first line takes 7 bytes and the filler brings the total to 100000. The bound cuts inside
  // the filler, which is a comment line, so the ID before it is still parsed.
  std::string big = "ID=big\n" + std::string(100000 - 7, '#');
  t.write("etc/os-release", big);
  EXPECT_EQ(readBounded(t.root() + "/etc/os-release").size(), 65536u);
  EXPECT_EQ(Read(t.proc()).OSID, "big");
}

TEST(InventoryTest, MissingFileLogsAndGivesNothing) {
  LogCapture logs(std::map<std::string, std::string>{{"", "debug"}});
  EXPECT_EQ(readBounded("/nonexistent/h14/file"), "");
  // The path appears twice because the message names it and the system error text names it again.
  EXPECT_EQ(logs.Count("DEBUG",
                       "inventory: failed to open /nonexistent/h14/file. open /nonexistent/h14/file: no such file or "
                       "directory"),
            1)
      << logs.Text();
}

TEST(OSReleaseTest, ShellQuoting) {
  // The lines cover indentation, escapes, an unclosed quote, a blank before the equals sign, a
  // missing key, a missing equals sign and a repeated ID.
  auto m = parseOSRelease(
      "# comment=ignored\n"
      "  ID=ubuntu  \n"
      "NAME=\"Quoted \\\"inner\\\" name\"\n"
      "SINGLE='keeps \\ backslash'\n"
      "OPEN=\"no closing\n"
      "KEY =blank\n"
      "=nothing\n"
      "noequals\n"
      "ID=later\n"
      "TRAIL=\"ends with \\\\\"\n");
  EXPECT_EQ(m["ID"], "later");
  EXPECT_EQ(m["NAME"], "Quoted \"inner\" name");
  EXPECT_EQ(m["SINGLE"], "keeps \\ backslash");
  // Without a matching closing quote the value is kept as it stands, opening quote included.
  EXPECT_EQ(m["OPEN"], "\"no closing");
  // Blanks are trimmed from the line's ends but not around the equals sign, so the blank belongs
  // to the key.
  EXPECT_TRUE(m.contains("KEY "));
  EXPECT_FALSE(m.contains("KEY"));
  EXPECT_FALSE(m.contains(""));
  EXPECT_FALSE(m.contains("noequals"));
  EXPECT_FALSE(m.contains("# comment"));
  EXPECT_EQ(unquoteShell("\"a\\\""), "a\\");  // a backslash that ends the inside stays
  EXPECT_EQ(unquoteShell("x"), "x");
  EXPECT_EQ(unquoteShell("\""), "\"");
}

TEST(CPUModelTest, ModelNameOrArmTables) {
  struct row {
    std::string cpuinfo;
    std::string model;
  };
  // 0xD0C is lowered before the lookup, while 0xd05 has no row and is printed as a number. Apple's
  // part is never looked up, because the part table serves ARM alone. A part without an
  // implementer gives nothing.
  for (const row& r : std::vector<row>{
           {"model name\t: AMD EPYC 7B13\n", "AMD EPYC 7B13"},
           {"CPU implementer\t: 0x41\nCPU part\t: 0xD0C\n", "ARM Neoverse-N1"},
           {"CPU implementer\t: 0x41\nCPU part\t: 0xd05\n", "ARM part 0xd05"},
           {"CPU implementer\t: 0x61\nCPU part\t: 0x022\n", "Apple part 0x022"},
           {"CPU implementer\t: 0xff\n", "implementer 0xff"},
           {"CPU implementer\t: 0xC0\n", "Ampere"},
           {"CPU part\t: 0xd0c\n", ""},
           {"", ""},
       }) {
    EXPECT_EQ(cpuModel(r.cpuinfo), r.model) << r.cpuinfo;
  }
  HostTree t;
  t.write("proc/cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU part\t: 0xd0c\n");
  EXPECT_EQ(Read(t.proc()).CPUModel, "ARM Neoverse-N1");
}

TEST(VirtualizationTest, Words) {
  const std::string hv = "flags\t: fpu sse hypervisor avx\n";
  const std::string bare = "flags\t: fpu sse avx\n";
  struct row {
    std::string name;
    std::string cpuinfo;
    std::string clocks;
    DMI dmi;
    std::string word;
  };
  // Leaving vmBit out keeps VMBitKnown false, so ec2Metal has to judge by the product name.
  auto dmi = [](std::string vendor, std::string product, std::optional<bool> vmBit = std::nullopt) {
    DMI d;
    d.SysVendor = std::move(vendor);
    d.ProductName = std::move(product);
    if (vmBit) {
      d.VMBitKnown = true;
      d.VirtualMachine = *vmBit;
    }
    return d;
  };
  // Rows with kvm-clock show the order of the rules: google keeps its DMI word, qemu gives way to
  // "kvm", and without the hypervisor flag the clock is ignored and "qemu" stands. An EC2 bit that
  // is set beats a ".metal" name, and one that is clear gives "none" even for "m5.large".
  for (const row& r : std::vector<row>{
           {"hyper-v", hv, "", dmi("Microsoft Corporation", "Virtual Machine"), "microsoft"},
           {"google beats kvm-clock", hv, "kvm-clock tsc", dmi("Google", "Google Compute Engine"), "google"},
           {"ec2 metal", bare, "", dmi("Amazon EC2", "m5.metal"), "none"},
           {"ec2 metal suffix", bare, "", dmi("Amazon EC2", "c7g.metal-48xl"), "none"},
           {"ec2 vm bit", hv, "kvm-clock", dmi("Amazon EC2", "m5.metal", true), "amazon"},
           {"ec2 metalx", hv, "", dmi("Amazon EC2", "m5.metalx"), "amazon"},
           {"ec2 bit clear", bare, "", dmi("Amazon EC2", "m5.large", false), "none"},
           {"qemu with kvm-clock", hv, "tsc kvm-clock", dmi("QEMU", "Standard PC (Q35 + ICH9, 2009)"), "kvm"},
           {"qemu", hv, "tsc", dmi("QEMU", "Standard PC (Q35 + ICH9, 2009)"), "qemu"},
           {"kvm-clock only with the flag", bare, "kvm-clock", dmi("QEMU", "pc"), "qemu"},
           {"flag only", hv, "tsc", DMI{}, "other"},
           {"no flag", bare, "tsc", DMI{}, "none"},
           {"no flags line", "processor\t: 0\n", "", DMI{}, ""},
           {"vmware", hv, "", dmi("VMware, Inc.", "VMware7,1"), "vmware"},
           {"product before vendor", hv, "", dmi("innotek GmbH", "KVM"), "kvm"},
           {"case matters", hv, "", dmi("qemu", "x"), "other"},
       }) {
    EXPECT_EQ(virtualization(r.cpuinfo, r.clocks, r.dmi), r.word) << r.name;
  }
}

TEST(VirtualizationTest, ReadsFirmwareFilesBelowTheRoot) {
  HostTree t;
  t.write("proc/cpuinfo", "flags\t: fpu hypervisor\n");
  t.dmi("Amazon EC2", "m5.metal");
  // The product name says metal but the firmware bit says virtual machine, and the bit has to win.
  t.biosStructure(true);
  EXPECT_EQ(Read(t.proc()).Virtualization, "amazon");
  HostTree metal;
  metal.write("proc/cpuinfo", "flags\t: fpu\n");
  metal.dmi("Amazon EC2", "m5.metal");
  // This tree has no BIOS structure, so the ".metal" name decides.
  EXPECT_EQ(Read(metal.proc()).Virtualization, "none");
  DMI d = readDMI(t.root());
  EXPECT_EQ(d.SysVendor, "Amazon EC2");
  EXPECT_TRUE(d.VMBitKnown);
  EXPECT_TRUE(d.VirtualMachine);
  // A structure whose length byte is below 20 leaves the bit unknown.
  HostTree shortBios;
  std::string raw(24, '\0');
  raw[1] = 18;
  // The bit is set and the file is long enough, so only the length byte of 18 can keep it from
  // being used.
  raw[19] = 0x10;
  shortBios.write("sys/firmware/dmi/entries/0-0/raw", raw);
  EXPECT_FALSE(readDMI(shortBios.root()).VMBitKnown);
}

TEST(FieldsTest, NamesFollowPrefixAndSeparator) {
  Inventory inv;
  inv.OSID = "debian";
  // Blanks around a value are trimmed, and the CPU model below, made of blanks alone, must drop
  // out.
  inv.OSVersionID = " 12 ";
  inv.OSPrettyName = "Debian";
  inv.Arch = "x86_64";
  inv.CPUModel = "  ";
  inv.Virtualization = "kvm";
  auto f = inv.Fields("linux");
  // Comparing the whole map also proves that no CPU model field was added.
  EXPECT_EQ(f, (std::map<std::string, std::string>{{"linux_host_arch", "x86_64"},
                                                   {"linux_host_os_id", "debian"},
                                                   {"linux_host_os_pretty_name", "Debian"},
                                                   {"linux_host_os_version_id", "12"},
                                                   {"linux_host_virtualization", "kvm"}}));
  ASSERT_TRUE(pipeline::SetFieldsSeparator("."));
  auto dotted = inv.Fields("docker");
  // The separator outlives this test, so it is put back for whatever runs later in the same
  // process. The names in dotted are already built and keep their dots.
  pipeline::SetFieldsSeparator("_");
  EXPECT_TRUE(dotted.contains("docker.host.arch"));
  EXPECT_TRUE(dotted.contains("docker.host.os.version.id"));
}

}}  // namespace
}  // namespace quorvand::environment::hostinventory
