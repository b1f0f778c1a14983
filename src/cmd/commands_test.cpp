#include "cmd/commands.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::cmd {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::Binary;

std::string expectedHelp() {
  std::string h = "Usage: quorvand <command> [flags]\n\nCommands:\n";
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.name.size());
  for (const auto& c : Commands()) h += "  " + c.name + std::string(width - c.name.size(), ' ') + "   " + c.desc + "\n";
  h += "\nRun 'quorvand <command> -h' to see flags for that command.\n";
  return h;
}

// What an ELF64 file shows the dynamic loader: the libraries it names in its
// dynamic section (DT_NEEDED, read through the program headers) and the
// symbols it defines in its dynamic symbol table (read through the section
// headers); empty when the file cannot be read.
struct DynamicView {
  std::vector<std::string> needed;
  std::vector<std::string> exported;
};

DynamicView readDynamic(const std::string& path) {
  DynamicView out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  auto readAt = [fd](void* dst, size_t n, off_t at) { return ::pread(fd, dst, n, at) == static_cast<ssize_t>(n); };
  auto readName = [&readAt](off_t at) {
    char name[256] = {};
    return readAt(name, sizeof name - 1, at) ? std::string(name) : std::string();
  };
  Elf64_Ehdr eh{};
  std::vector<Elf64_Phdr> ph;
  std::vector<Elf64_Shdr> sh;
  if (readAt(&eh, sizeof eh, 0) && eh.e_ident[EI_CLASS] == ELFCLASS64) {
    ph.resize(eh.e_phnum);
    if (!readAt(ph.data(), ph.size() * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff))) ph.clear();
    sh.resize(eh.e_shnum);
    if (!readAt(sh.data(), sh.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) sh.clear();
  }
  // Addresses in the dynamic section are virtual; a loadable segment maps
  // them back to file offsets.
  auto fileOffset = [&ph](Elf64_Addr addr) -> off_t {
    for (const auto& p : ph)
      if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz)
        return static_cast<off_t>(addr - p.p_vaddr + p.p_offset);
    return -1;
  };
  for (const auto& p : ph) {
    if (p.p_type != PT_DYNAMIC) continue;
    std::vector<Elf64_Dyn> dyn(p.p_filesz / sizeof(Elf64_Dyn));
    if (!readAt(dyn.data(), dyn.size() * sizeof(Elf64_Dyn), static_cast<off_t>(p.p_offset))) break;
    off_t strtab = -1;
    for (const auto& d : dyn)
      if (d.d_tag == DT_STRTAB) strtab = fileOffset(d.d_un.d_ptr);
    for (const auto& d : dyn)
      if (d.d_tag == DT_NEEDED && strtab >= 0) out.needed.push_back(readName(strtab + static_cast<off_t>(d.d_un.d_val)));
  }
  for (const auto& s : sh) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size()) continue;
    std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
    if (!readAt(syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(s.sh_offset))) break;
    const auto names = static_cast<off_t>(sh[s.sh_link].sh_offset);
    for (const auto& sym : syms)
      if (sym.st_shndx != SHN_UNDEF && sym.st_name != 0) out.exported.push_back(readName(names + sym.st_name));
  }
  ::close(fd);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

struct DispatchCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // "HELP" stands for the help text
};

TEST(CommandEntryTest, DispatchesLikeTheTableSays) {
  const std::string help = expectedHelp();
  const DispatchCase cases[] = {
      {{}, 1, "", help},
      {{"-h"}, 1, "", "unknown command: -h\n\n" + help},
      {{"Monitor"}, 1, "", "unknown command: Monitor\n\n" + help},
      {{"version"}, 0, "26.10.1\n", ""},
      {{"version", "extra"}, 0, "26.10.1\n", ""},
      {{"help"}, 0, "", help},
      {{"help", "x"}, 0, "", help},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(CommandEntryTest, HelpPadsNamesToTheLongest) {
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.name.size());
  auto r = testsupport::Run({Binary(), "help"});
  EXPECT_NE(r.err.find("  version" + std::string(width - 7, ' ') + "   Print the release version\n"),
            std::string::npos)
      << r.err;
}

TEST(CommandEntryTest, RowsInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const auto& c : Commands()) names.push_back(c.name);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"monitor", "verify", "diag", "describe"}));
  const Command* d = Find("describe");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->desc, "Describe the resolved annotations for a specific pod or container");
}

TEST(CommandEntryTest, FindIsExactAndCaseSensitive) {
  EXPECT_NE(Find("version"), nullptr);
  EXPECT_EQ(Find("Version"), nullptr);
  EXPECT_EQ(Find("versio"), nullptr);
}

// Every exec pays the dynamic loader for each library named here, and
// libcurl, libarchive and libsystemd bring two dozen more with them: they are
// opened on first use instead, as OpenSSL and simdjson are; the libraries
// Debian ships as static archives are linked in, and so are the C++ runtime,
// fmt and the allocator, which leaves the C library and the loader.
TEST(CommandEntryTest, ExecutableNamesOnlyTheLibrariesEveryCommandNeeds) {
  const auto needed = readDynamic(Binary()).needed;
  ASSERT_FALSE(needed.empty()) << Binary();
  EXPECT_TRUE(contains(needed, "libc.so.6"));
  const std::string deferred[] = {"libcurl.so.4", "libarchive.so.13", "libsystemd.so.0", "libssl.so.3",
                                   "libcrypto.so.3",  "libre2.so.9",      "libsqlite3.so.0", "libicuuc.so.72",
                                   "libpugixml.so.1", "libz.so.1",        "libdeflate.so.0", "libsimdjson.so.14"};
  for (const auto& lib : deferred) EXPECT_FALSE(contains(needed, lib)) << lib << " is named at link time";

  // A sanitizer's runtime is a shared library built against the shared C++
  // runtime; such builds keep it.
  const bool sanitized = std::any_of(needed.begin(), needed.end(), [](const std::string& lib) {
    return lib.starts_with("libtsan.") || lib.starts_with("libasan.") || lib.starts_with("libubsan.");
  });
  if (sanitized) return;
  for (const auto& lib : needed) {
    EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6" || lib.starts_with("ld-linux")) << lib << " is named at link time";
  }
}

// An allocator linked into the executable replaces malloc only if the
// executable exports it (the C library and the libraries opened later look
// it up there), and the memory limiter finds jemalloc's purge control by name.
TEST(CommandEntryTest, LinkedInAllocatorIsVisibleToTheLoader) {
  const auto exported = readDynamic(Binary()).exported;
  if (!contains(exported, "mallctl")) {
    // No jemalloc in the executable: it must not half-replace malloc either.
    for (const char* fn : {"malloc", "free", "realloc", "calloc"}) EXPECT_FALSE(contains(exported, fn)) << fn << " is exported, mallctl is not";
    return;
  }
  for (const char* fn : {"malloc", "free", "realloc", "calloc", "posix_memalign", "aligned_alloc", "malloc_usable_size"})
    EXPECT_TRUE(contains(exported, fn)) << fn << " is not exported";
}

// jemalloc skips a setting it cannot read and only says so on standard
// error: a mistyped one would leave the daemon on the default without a
// failing run.
TEST(CommandEntryTest, AllocatorTakesEverySetting) {
  if (!contains(readDynamic(Binary()).exported, "mallctl")) GTEST_SKIP() << "no jemalloc in the executable";
  testsupport::RunOptions plain;
  plain.unset_env = {"MALLOC_CONF"};
  auto r = testsupport::Run({Binary(), "version"}, plain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("<jemalloc>"), std::string::npos) << r.err;
  // The settings are in force: jemalloc's own report of them.
  testsupport::RunOptions report;
  report.env = {{"MALLOC_CONF", "stats_print:true,stats_print_opts:mdablxeh"}};
  r = testsupport::Run({Binary(), "version"}, report);
  EXPECT_NE(r.err.find("opt.narenas: 1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("opt.tcache_max: 4096\n"), std::string::npos) << r.err;
}

}}  // namespace
}  // namespace quorvand::cmd
