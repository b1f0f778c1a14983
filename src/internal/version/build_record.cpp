/*
 * Embeds the build record in the executable as an ELF note and reads such notes back from ELF
 * files on disk. The write side turns the record text into a note at compile time. The read side
 * opens a file, checks the ELF identification, loads the section table for its class, and scans
 * the note sections until one yields a matching note, whose text is then parsed. File offsets and
 * sizes are checked against the file size before they are used, and structures are copied in
 * native byte order, so foreign-endian files are refused early.
 */
#include "internal/version/build_record.h"

#include <elf.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/syserr.h"
#include "internal/version/build_record_data.h"

namespace quorvand::internal::version {

const core::Error ErrNoBuildRecord = core::Error::Sentinel("the executable carries no build information");
const core::Error ErrNotELF = core::Error::Sentinel("not an ELF executable");

namespace {

// The note itself, filled at compile time from the record text that the
// build writes into build_record_data.h. The section keeps the note's name
// so that tools (readelf -n, objcopy) find it; `retain` keeps it through
// the linker's section garbage collection.
constexpr char kRecordText[] = QUORVAND_BUILD_RECORD_TEXT;
// The array's terminating NUL is left out, so descsz counts the text alone.
constexpr size_t kTextLen = sizeof(kRecordText) - 1;
constexpr size_t kOwnerLen = kBuildRecordOwner.size() + 1;  // with its NUL
// Rounds up to the 4-byte alignment of note fields: 9 becomes 12, and 12 stays 12.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// The three words and the two arrays, whose lengths are multiples of 4, leave no gaps, so the
// struct's memory is exactly the note's byte layout. With the 8-letter owner, namesz is 9, name
// takes 12 bytes and desc starts at byte 24.
struct EmbeddedNote {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[pad4(kOwnerLen)];
  // An array cannot have zero length, so an empty text still gets 4 bytes here, while descsz stays
  // 0.
  char desc[pad4(kTextLen) == 0 ? 4 : pad4(kTextLen)];
};

// Value-initialising n zeroes the owner's NUL and the padding of both fields, which the copy loops
// leave untouched.
constexpr EmbeddedNote makeNote() {
  EmbeddedNote n{};
  n.namesz = kOwnerLen;
  n.descsz = kTextLen;
  n.type = kBuildRecordType;
  for (size_t i = 0; i < kBuildRecordOwner.size(); ++i) n.name[i] = kBuildRecordOwner[i];
  for (size_t i = 0; i < kTextLen; ++i) n.desc[i] = kRecordText[i];
  return n;
}

// This name must stay equal to kBuildRecordSection, by which objcopy finds the section.
// ReadBuildRecord does not look at section names, only at section type, note owner and note type.
[[gnu::section(".note.quorvand.build"), gnu::used, gnu::retain, gnu::aligned(4)]] const EmbeddedNote kNote =
    makeNote();

// Bounds of what the reader accepts: no executable has more section
// headers than this, and the record is a few kilobytes.
constexpr uint64_t kMaxSections = 1 << 16;
constexpr uint64_t kMaxNoteSection = 1 << 20;

// Owns the descriptor, so every early return in ReadBuildRecord closes it. Copying is disabled
// because two owners would close the same descriptor twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

core::Error notELF(const std::string& path, std::string_view why) {
  return core::Error::Wrap(fmt::format("{}: not an ELF executable ({})", path, why), ErrNotELF);
}

// Reads exactly n bytes at off, or fails: a short read means the file is
// cut short.
core::Result<std::string> readAt(int fd, const std::string& path, uint64_t off, uint64_t n) {
  // The whole buffer is allocated before the first read, so callers must bound n beforehand.
  std::string buf(n, '\0');
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf.data() + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      // A signal can interrupt the read before any byte arrives; the same range is then tried
      // again.
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("read", path, errno));
    }
    if (r == 0) return core::Fail(notELF(path, "cut short"));
    done += static_cast<uint64_t>(r);
  }
  return buf;
}

// Copies through memcpy because off need not be aligned for T. There is no bounds check: the
// caller guarantees that off + sizeof(T) lies within bytes.
template <typename T>
T load(const std::string& bytes, size_t off) {
  T v;
  std::memcpy(&v, bytes.data() + off, sizeof v);
  return v;
}

// The text of the first note of our owner and type in one note section.
std::optional<std::string> findNote(const std::string& sec) {
  size_t off = 0;
  // A note header is three 4-byte words. This condition also keeps the subtraction from sec.size()
  // below from wrapping.
  while (off + 12 <= sec.size()) {
    uint32_t namesz = load<uint32_t>(sec, off);
    uint32_t descsz = load<uint32_t>(sec, off + 4);
    uint32_t type = load<uint32_t>(sec, off + 8);
    size_t nameOff = off + 12;
    // Sizes that do not fit end the search of this section without an error; ReadBuildRecord then
    // goes on to the next one.
    if (namesz > sec.size() - nameOff) return std::nullopt;
    size_t descOff = nameOff + pad4(namesz);
    // Padding can carry descOff past the end even when the name itself fits, so it is compared
    // before the subtraction.
    if (descOff > sec.size() || descsz > sec.size() - descOff) return std::nullopt;
    std::string_view name(sec.data() + nameOff, namesz);
    // namesz normally counts the terminating NUL, which kBuildRecordOwner lacks; one is dropped so
    // that the two compare equal.
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (type == kBuildRecordType && name == kBuildRecordOwner) return sec.substr(descOff, descsz);
    // If the last note lacks its padding, off lands past the end and the loop stops.
    off = descOff + pad4(descsz);
  }
  return std::nullopt;
}

struct Section {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

// Instantiated for the 32-bit and 64-bit layouts; both are widened into Section, so the caller
// handles one type.
template <typename Ehdr, typename Shdr>
core::Result<std::vector<Section>> sectionHeaders(int fd, const std::string& path, uint64_t fileSize) {
  auto eh = readAt(fd, path, 0, sizeof(Ehdr));
  if (!eh) return std::unexpected(eh.error());
  Ehdr h = load<Ehdr>(*eh, 0);
  // No section table at all is valid ELF and ends up as a missing record, not as a format error.
  if (h.e_shoff == 0) return std::vector<Section>{};
  // Larger entries are accepted, since the loop steps by e_shentsize and reads only the leading
  // Shdr of each.
  if (h.e_shentsize < sizeof(Shdr)) return core::Fail(notELF(path, "bad section header size"));
  uint64_t count = h.e_shnum;
  if (count == 0) {
    // More sections than the header field holds: the count is in the size
    // of section 0.
    auto first = readAt(fd, path, h.e_shoff, sizeof(Shdr));
    if (!first) return std::unexpected(first.error());
    count = load<Shdr>(*first, 0).sh_size;
  }
  // Must precede the multiplication below: with count at most 65536 and a 16-bit entry size, the
  // product cannot overflow 64 bits.
  if (count > kMaxSections) return core::Fail(notELF(path, "too many sections"));
  if (h.e_shoff > fileSize || count * h.e_shentsize > fileSize - h.e_shoff)
    return core::Fail(notELF(path, "cut short"));
  auto table = readAt(fd, path, h.e_shoff, count * h.e_shentsize);
  if (!table) return std::unexpected(table.error());
  std::vector<Section> out;
  for (uint64_t i = 0; i < count; ++i) {
    Shdr s = load<Shdr>(*table, i * h.e_shentsize);
    out.push_back({s.sh_type, s.sh_offset, s.sh_size});
  }
  return out;
}

}  // namespace

core::Result<BuildRecord> ReadBuildRecord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  // open succeeds on directories too, so they are turned away here; st_size is also relied on as
  // the file's length from here on.
  if (!S_ISREG(st.st_mode)) return core::Fail(notELF(path, "not a regular file"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < EI_NIDENT) return core::Fail(notELF(path, "cut short"));
  auto ident = readAt(fd, path, 0, EI_NIDENT);
  if (!ident) return std::unexpected(ident.error());
  if (std::memcmp(ident->data(), ELFMAG, SELFMAG) != 0) return core::Fail(notELF(path, "no ELF magic"));
  const int cls = static_cast<unsigned char>((*ident)[EI_CLASS]);
  const int data = static_cast<unsigned char>((*ident)[EI_DATA]);
  // load does no byte swapping, so only files in this machine's own byte order can be decoded.
  const int native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (data != native) return core::Fail(notELF(path, "foreign byte order"));
  core::Result<std::vector<Section>> sections;
  if (cls == ELFCLASS64) {
    if (size < sizeof(Elf64_Ehdr)) return core::Fail(notELF(path, "cut short"));
    sections = sectionHeaders<Elf64_Ehdr, Elf64_Shdr>(fd, path, size);
  } else if (cls == ELFCLASS32) {
    if (size < sizeof(Elf32_Ehdr)) return core::Fail(notELF(path, "cut short"));
    sections = sectionHeaders<Elf32_Ehdr, Elf32_Shdr>(fd, path, size);
  } else {
    return core::Fail(notELF(path, "unknown class"));
  }
  if (!sections) return std::unexpected(sections.error());
  for (const Section& s : *sections) {
    // Oversized note sections are skipped rather than reported, which caps each note read at 1
    // MiB.
    if (s.type != SHT_NOTE || s.size == 0 || s.size > kMaxNoteSection) continue;
    // Comparing by subtraction avoids the wrap-around that s.offset + s.size could suffer with
    // huge header values.
    if (s.offset > size || s.size > size - s.offset) return core::Fail(notELF(path, "cut short"));
    auto bytes = readAt(fd, path, s.offset, s.size);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto text = findNote(*bytes)) return ParseBuildRecord(*text);
  }
  return core::Fail(core::Error::Wrap(fmt::format("{}: {}", path, ErrNoBuildRecord.Message()), ErrNoBuildRecord));
}

// The kernel resolves this link to the running image itself, even after the file at its old path
// was replaced or deleted.
core::Result<BuildRecord> ReadOwnBuildRecord() { return ReadBuildRecord("/proc/self/exe"); }

// Never fails: malformed lines are dropped like unknown ones, and if several path lines occur the
// last wins.
BuildRecord ParseBuildRecord(std::string_view text) {
  BuildRecord rec;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line still
    // counts.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view kind = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    if (kind == "path") {
      rec.Path = rest;
    } else if (kind == "build") {
      // Splits at the first '=', so "flags=a=b" gives key "flags" and value "a=b".
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) continue;
      rec.Settings.emplace_back(rest.substr(0, eq), rest.substr(eq + 1));
    } else if (kind == "dep") {
      size_t t = rest.find('\t');
      if (t == std::string_view::npos) continue;
      rec.Deps.emplace_back(rest.substr(0, t), rest.substr(t + 1));
    }
  }
  return rec;
}

// Nothing is escaped, so a key must not contain '=', a library name no tab, and no item a newline
// if the text is to parse back unchanged.
std::string FormatBuildRecord(const BuildRecord& rec) {
  std::string out;
  if (!rec.Path.empty()) out += "path\t" + rec.Path + "\n";
  for (const auto& [k, v] : rec.Settings) out += "build\t" + k + "=" + v + "\n";
  for (const auto& [n, v] : rec.Deps) out += "dep\t" + n + "\t" + v + "\n";
  return out;
}

// Produces the same layout as EmbeddedNote, but at run time and for any record; the two must
// change together with findNote.
std::string BuildRecordNote(const BuildRecord& rec) {
  std::string text = FormatBuildRecord(rec);
  std::string out;
  auto put32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put32(static_cast<uint32_t>(kOwnerLen));
  put32(static_cast<uint32_t>(text.size()));
  put32(kBuildRecordType);
  out += kBuildRecordOwner;
  // The 4 zero bytes are the owner's NUL, counted in namesz, and 3 bytes of padding, which are
  // not.
  out.append(pad4(kOwnerLen) - kBuildRecordOwner.size(), '\0');
  out += text;
  out.append(pad4(text.size()) - text.size(), '\0');
  return out;
}

// Clang is tested first because it defines __GNUC__ as well. The libstdc++ date is fixed at
// compile time, while the glibc version is asked of the library loaded at run time.
std::string ToolchainVersion() {
#if defined(__clang__)
  std::string compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = "g++ " __VERSION__;
#else
  std::string compiler = "c++";
#endif
#ifdef __GLIBCXX__
  compiler += fmt::format(" (libstdc++ {}, glibc {})", __GLIBCXX__, ::gnu_get_libc_version());
#endif
  return compiler;
}

}  // namespace quorvand::internal::version
