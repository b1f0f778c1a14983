// The build record: what the executable says about its own build, written
// into it as an ELF note when it is linked. It names the program (its module
// path, the same for every build of quorvand and never a version), the
// build settings and the libraries with their versions.
//
//   auto rec = version::ReadBuildRecord("/proc/1234/exe");
//   if (rec && rec->Path == version::kModulePath) ...   // another quorvand
//
// The diagnostics archive writes the settings and libraries into info.txt;
// the diag command tells a running daemon from any other program by the
// record of the executable behind /proc/PID/exe. Reading is bounded: a file
// that is not ELF, is cut short or carries absurd sizes fails cleanly
// without reading more than the record's section. All functions are safe
// to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvand::internal::version {

// The module path of this program.
inline constexpr std::string_view kModulePath = "quorvand.example/quorvand";
// Where the record lies: an ELF note of this owner and type in a section
// of this name (objcopy can replace or remove it by that name).
inline constexpr std::string_view kBuildRecordSection = ".note.quorvand.build";
inline constexpr std::string_view kBuildRecordOwner = "quorvand";
inline constexpr uint32_t kBuildRecordType = 1;

struct BuildRecord {
  // The module path naming the program; empty when the record names none.
  std::string Path;
  // Build settings (key, value) in recorded order; values may be empty.
  std::vector<std::pair<std::string, std::string>> Settings;
  // Libraries (name, version) in recorded order.
  std::vector<std::pair<std::string, std::string>> Deps;
};

// The executable carries no build record (an ELF file without the note).
extern const core::Error ErrNoBuildRecord;
// The file is not an ELF file this reader understands, or is cut short.
extern const core::Error ErrNotELF;

// Reads the record of the executable at path. Fails with ErrNoBuildRecord
// (wrapped) when there is none, ErrNotELF (wrapped) for a file that is not
// a readable ELF file, and the system error ("open <path>: ...", errno
// kept) when the file cannot be opened or read.
core::Result<BuildRecord> ReadBuildRecord(const std::string& path);

// The record of the running executable (/proc/self/exe).
core::Result<BuildRecord> ReadOwnBuildRecord();

// The record's text form, one item a line: "path\t<module>",
// "build\t<key>=<value>", "dep\t<name>\t<version>". Unknown lines are
// skipped, so later builds may add kinds.
BuildRecord ParseBuildRecord(std::string_view text);
std::string FormatBuildRecord(const BuildRecord& rec);

// The bytes of one ELF note holding rec (header, owner, text, padding):
// what the linker receives, and what tests write into copies of the
// executable with objcopy.
std::string BuildRecordNote(const BuildRecord& rec);

// "<compiler> <version> (libstdc++ <date>, glibc <version>)": the toolchain
// and runtime that built and run the executable.
std::string ToolchainVersion();

}  // namespace quorvand::internal::version
