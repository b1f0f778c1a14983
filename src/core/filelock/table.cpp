/*
 * Turns the text of /proc/locks into the ids of the processes that lock a given file. HoldersOf
 * reads the table, cuts it at newlines and hands each piece to ParseTableLine, which eats its line
 * word by word from the front and either fills a TableLock or refuses the line. The locks that
 * come back are matched to the file by device numbers and inode.
 */
#include "core/filelock/table.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "core/readfile.h"
#include "core/text/numbers.h"

namespace quorvand::core::filelock {

namespace {
inline namespace QUORVAND_UNITY_ID {

// The next blank-separated word of s, taken off its front.
std::string_view word(std::string_view& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  // For the last word of a line find_first_of gives npos; the min turns that into the rest of the
  // string.
  const size_t e = std::min(s.find_first_of(" \t"), s.size());
  const std::string_view w = s.substr(0, e);
  s.remove_prefix(e);
  return w;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::optional<TableLock> ParseTableLine(std::string_view line) {
  if (!word(line).ends_with(':')) return std::nullopt;
  TableLock l;
  l.kind = std::string(word(line));
  if (l.kind.empty() || l.kind == "->") return std::nullopt;
  const std::string_view mode = word(line);
  const std::string_view access = word(line);
  // Any other word here leaves its flag false and does not refuse the line, so READ simply gives
  // write == false.
  l.advisory = mode == "ADVISORY";
  l.write = access == "WRITE";
  const auto pid = text::ParseWhole<int>(word(line));
  if (!pid) return std::nullopt;
  l.pid = *pid;
  // major:minor:inode, the device numbers in hexadecimal.
  std::string_view file = word(line);
  const size_t c1 = file.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : file.find(':', c1 + 1);
  // "fe01:5678" has a single colon, so c2 is npos and the line is refused.
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto major = text::ParseWhole<uint32_t>(file.substr(0, c1), 16);
  const auto minor = text::ParseWhole<uint32_t>(file.substr(c1 + 1, c2 - c1 - 1), 16);
  const auto ino = text::ParseWhole<uint64_t>(file.substr(c2 + 1));
  if (!major || !minor || !ino) return std::nullopt;
  l.major = *major;
  l.minor = *minor;
  l.ino = *ino;
  return l;
}

std::vector<int> HoldersOf(const struct stat& st) {
  std::vector<int> out;
  auto table = ReadFile("/proc/locks");
  if (!table) return out;
  const int self = static_cast<int>(::getpid());
  std::string_view rest = *table;
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const auto l = ParseTableLine(rest.substr(0, nl));
    // The last line may lack its newline: nl is then rest.size(), and nl + 1 would pass the end.
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (!l || l->pid <= 0 || l->pid == self) continue;
    if (l->major != ::major(st.st_dev) || l->minor != ::minor(st.st_dev) || l->ino != st.st_ino) continue;
    if (std::find(out.begin(), out.end(), l->pid) == out.end()) out.push_back(l->pid);
  }
  return out;
}

}  // namespace quorvand::core::filelock
