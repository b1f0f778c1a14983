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

// The libraries an ELF64 file names in its dynamic section (DT_NEEDED), read
// through its program headers; empty when the file cannot be read.
std::vector<std::string> neededLibraries(const std::string& path) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  auto readAt = [fd](void* dst, size_t n, off_t at) { return ::pread(fd, dst, n, at) == static_cast<ssize_t>(n); };
  Elf64_Ehdr eh{};
  std::vector<Elf64_Phdr> ph;
  if (readAt(&eh, sizeof eh, 0) && eh.e_ident[EI_CLASS] == ELFCLASS64) {
    ph.resize(eh.e_phnum);
    if (!readAt(ph.data(), ph.size() * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff))) ph.clear();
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
    for (const auto& d : dyn) {
      if (d.d_tag != DT_NEEDED || strtab < 0) continue;
      char name[256] = {};
      if (readAt(name, sizeof name - 1, strtab + static_cast<off_t>(d.d_un.d_val))) out.emplace_back(name);
    }
  }
  ::close(fd);
  return out;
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

TEST(CommandEntryTest, FindIsExactAndCaseSensitive) {
  EXPECT_NE(Find("version"), nullptr);
  EXPECT_EQ(Find("Version"), nullptr);
  EXPECT_EQ(Find("versio"), nullptr);
}

// Every exec pays the dynamic loader for each library named here, and
// libcurl, libarchive and libsystemd bring two dozen more with them: they are
// opened on first use instead, as OpenSSL is; the libraries Debian ships as
// static archives are linked in.
TEST(CommandEntryTest, ExecutableNamesOnlyTheLibrariesEveryCommandNeeds) {
  const auto needed = neededLibraries(Binary());
  ASSERT_FALSE(needed.empty()) << Binary();
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  const std::string deferred[] = {"libcurl.so.4", "libarchive.so.13", "libsystemd.so.0", "libssl.so.3",
                                   "libcrypto.so.3",  "libre2.so.9",      "libsqlite3.so.0", "libicuuc.so.72",
                                   "libpugixml.so.1", "libz.so.1",        "libdeflate.so.0"};
  for (const auto& lib : deferred) {
    EXPECT_EQ(std::find(needed.begin(), needed.end(), lib), needed.end()) << lib << " is named at link time";
  }
}

}}  // namespace
}  // namespace quorvand::cmd
