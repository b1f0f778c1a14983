// Unified-log entries read from the `log` command's ndjson lines, their
// identity and template, and the order check of the log store's time-sync
// files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/fnv.h"
#include "core/ini/location.h"
#include "core/jsonx/lookup.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/unified_log.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

// The fields of an entry line, by their JSON keys.
enum class entryField { kNone, kEventType, kTimestamp, kMessageType, kEventMessage, kFormatString, kSubsystem,
                        kCategory, kProcessImagePath, kProcessID, kMachTimestamp, kThreadID };

struct entryFieldName {
  std::string_view key;
  entryField field;
};

// A new field needs an enumerator, a row here with the array size raised, a case in decodeEntry
// and a line in clearEntry. Without the last, a reused entry would keep the value of an earlier
// line.
constexpr std::array<entryFieldName, 11> kEntryFields{{
    {"eventType", entryField::kEventType},
    {"timestamp", entryField::kTimestamp},
    {"messageType", entryField::kMessageType},
    {"eventMessage", entryField::kEventMessage},
    {"formatString", entryField::kFormatString},
    {"subsystem", entryField::kSubsystem},
    {"category", entryField::kCategory},
    {"processImagePath", entryField::kProcessImagePath},
    {"processID", entryField::kProcessID},
    {"machTimestamp", entryField::kMachTimestamp},
    {"threadID", entryField::kThreadID},
}};

// Only A to Z move, by 32: 'T' (84) becomes 't' (116). Bytes from 0x80 up come back unchanged, so
// parts of multi-byte runes are not altered.
unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The field a key names: an exact match first, else a match under Unicode
// simple case folding. An ASCII first byte that differs from the field's
// under ASCII folding rules the field out cheaply (no non-ASCII rune folds
// to an ASCII one but the Kelvin sign and the long s, which are not ASCII
// bytes themselves).
entryField entryFieldOf(std::string_view key) {
  // The whole table is tried for an exact match before any folded one, so an exact key wins
  // wherever its row stands.
  for (const auto& f : kEntryFields) {
    if (key == f.key) return f.field;
  }
  // front() on an empty view is undefined, so this check has to stay ahead of the next line.
  if (key.empty()) return entryField::kNone;
  const auto c0 = static_cast<unsigned char>(key.front());
  for (const auto& f : kEntryFields) {
    // For the key "Timestamp" the first byte folds to 't', so just the timestamp and threadID rows
    // reach EqualFold. A key whose first byte is 0x80 or more is compared with every row.
    if (c0 < 0x80 && asciiLower(c0) != asciiLower(static_cast<unsigned char>(f.key.front()))) continue;
    if (core::jsonx::EqualFold(key, f.key)) return f.field;
  }
  return entryField::kNone;
}

// One parser per thread, kept small between lines: a line of more than
// kLineKeptCapacity bytes makes it give its memory back afterwards.
constexpr size_t kLineKeptCapacity = 1 << 16;

// ok is false after a failed allocation, and parseLogLine then tries reset() again on the next
// line that looks like an object. A fresh parser has room for 4096 bytes and 64 levels of nesting.
// Its capacity grows with longer lines, its depth does not.
struct lineParser {
  simdjson::dom::parser parser;
  bool ok = false;
  void reset() {
    parser = simdjson::dom::parser();
    ok = parser.allocate(1 << 12, 64) == simdjson::SUCCESS;
  }
  lineParser() { reset(); }
};

// The text is copied because the view points into the parser's own buffer, which the next parse or
// a reset overwrites. Any value that is neither null nor a string gives false, and decodeEntry
// then rejects the line.
bool assignString(const simdjson::dom::element& v, std::string& out) {
  if (v.is_null()) return true;  // null leaves the field as it was
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s.data(), s.size());
  return true;
}

bool decodeEntry(const simdjson::dom::object& obj, logEntry& e) {
  // Members are taken in the order they stand in the line, so a repeated key overwrites the
  // earlier value, while a later null does not: threadID 5 followed by threadID null stays 5. A
  // value of the wrong type stops the loop and leaves the fields set so far in e.
  for (const simdjson::dom::key_value_pair field : obj) {
    const simdjson::dom::element v = field.value;
    switch (entryFieldOf(field.key)) {
      case entryField::kNone:
        break;
      case entryField::kEventType:
        if (!assignString(v, e.EventType)) return false;
        break;
      case entryField::kTimestamp:
        if (!assignString(v, e.Timestamp)) return false;
        break;
      case entryField::kMessageType:
        if (!assignString(v, e.MessageType)) return false;
        break;
      case entryField::kEventMessage:
        if (!assignString(v, e.EventMessage)) return false;
        break;
      case entryField::kFormatString:
        if (!assignString(v, e.FormatString)) return false;
        break;
      case entryField::kSubsystem:
        if (!assignString(v, e.Subsystem)) return false;
        break;
      case entryField::kCategory:
        if (!assignString(v, e.Category)) return false;
        break;
      case entryField::kProcessImagePath:
        if (!assignString(v, e.ProcessImagePath)) return false;
        break;
      case entryField::kProcessID:
        // The process ID is read as signed. A string, a fraction or a number outside the int64
        // range fails the whole line.
        if (!v.is_null() && v.get_int64().get(e.ProcessID) != simdjson::SUCCESS) return false;
        break;
      case entryField::kMachTimestamp:
        // Read as unsigned, so values above the int64 maximum are accepted and negative ones fail
        // the line. The thread ID follows the same rule.
        if (!v.is_null() && v.get_uint64().get(e.MachTimestamp) != simdjson::SUCCESS) return false;
        break;
      case entryField::kThreadID:
        if (!v.is_null() && v.get_uint64().get(e.ThreadID) != simdjson::SUCCESS) return false;
        break;
    }
  }
  return true;
}

// decodeEntry writes just the fields whose keys occur, so an entry reused from line to line must
// be emptied first. Clearing the strings instead of assigning a new logEntry lets them keep their
// storage.
void clearEntry(logEntry& e) {
  e.EventType.clear();
  e.Timestamp.clear();
  e.MessageType.clear();
  e.EventMessage.clear();
  e.FormatString.clear();
  e.Subsystem.clear();
  e.Category.clear();
  e.ProcessImagePath.clear();
  e.ProcessID = 0;
  e.MachTimestamp = 0;
  e.ThreadID = 0;
  e.at = core::WallTime{};
}

// The result is a view into s, valid as long as the caller's bytes are. For two blanks, "{}" and a
// carriage return, b is 2 and end is 3, which gives 3 - 2 + 1 = 2 bytes. A line of blanks alone
// gives an empty view.
std::string_view trimLogLine(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kBlanks);
  return s.substr(b, end - b + 1);
}

// s with every byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD.
std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    auto d = core::text::DecodeRune(s);
    // A U+FFFD that is really in the text decodes with width 3 and is copied as it stands. Width 1
    // marks a bad byte, so "a", 0xFF, "b" becomes "a", U+FFFD, "b".
    if (d.rune == U'\uFFFD' && d.width == 1) {
      core::text::AppendRune(out, U'\uFFFD');
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

int64_t unixNanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The host's zone rules, as the time layouts ask for them.
class hostZoneRules final : public core::timefmt::Location {
 public:
  core::timefmt::Zone Lookup(int64_t unix) const override {
    auto z = loc_->Lookup(std::chrono::sys_seconds(std::chrono::seconds(unix)));
    return core::timefmt::Zone{z.offset, z.abbrev};
  }

 private:
  std::shared_ptr<const core::ini::Location> loc_ = core::ini::Location::Local();
};

// A time of the store check's texts: local, whole seconds, no zone.
std::string timesyncText(core::WallTime t) {
  static const core::timefmt::Layout kLayout("2006-01-02 15:04:05");
  static const hostZoneRules kLocal;
  // floor rounds towards the past, also before 1970: half a second before the epoch gives -1,
  // where a duration_cast would give 0 and could ask for the zone of the wrong second.
  auto unix = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return kLayout.Format(t, kLocal.Lookup(unix));
}

// boot has a meaning only when hasBootStamp is set. The flag keeps a file whose record could not
// be read apart from one whose stamp is the epoch itself.
struct timesyncIndex {
  std::string name;
  core::WallTime written{};
  core::WallTime boot{};
  bool hasBootStamp = false;
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// The identity by which recentEntries tells a repeat from a new entry. Mach time, thread and
// process identify an entry that has a mach time, and its wall time and message stay 0 in the key.
entryKey logEntry::key() const {
  entryKey k{MachTimestamp, ThreadID, ProcessID, 0, 0};
  // Without a mach time, the entries of one thread would all share one key and count as repeats,
  // so the wall time and a hash of the message tell them apart.
  if (MachTimestamp == 0) {
    k.at = unixNanos(at);
    k.message = core::Fnv1a64(EventMessage);
  }
  return k;
}

// The format is cut to kTemplateFormatMax, so two formats that differ only after the cut, with the
// other parts equal, share one template.
templateKey logEntry::templateOf(std::string_view pack) const {
  return templateKey{std::string(pack), std::string(process()), Subsystem, MessageType,
                     std::string(cutUTF8(FormatString, kTemplateFormatMax))};
}

// Trims the line, parses it as one JSON object, copies out the known fields and then parses the
// timestamp. True means that e is a "logEvent" entry with its time in at. After false, e may be
// half filled and must not be used. The parser belongs to the thread, so threads can call this at
// once with entries of their own.
bool parseLogLine(std::string_view line, logEntry& e) {
  static const core::timefmt::Layout kTimestamp("2006-01-02 15:04:05.000000-0700");
  thread_local lineParser r;
  clearEntry(e);
  line = trimLogLine(line);
  // This turns away empty lines and text that is not an object before any parser work.
  if (line.empty() || line.front() != '{') return false;
  if (!r.ok) {
    r.reset();
    if (!r.ok) return false;
  }
  bool decoded = false;
  {
    simdjson::dom::object obj;
    auto err = r.parser.parse(line.data(), line.size()).get_object().get(obj);
    std::string repaired;
    // The UTF-8 check runs only after a failed parse, so a good line costs nothing extra. A line
    // that is valid UTF-8 but broken JSON is not tried a second time.
    if (err != simdjson::SUCCESS && !simdjson::validate_utf8(line.data(), line.size())) {
      // A message with bytes that are not UTF-8 is still an entry: each
      // such byte reads as U+FFFD, as the JSON decoders of the rest of the
      // system read it.
      repaired = repairUTF8(line);
      err = r.parser.parse(repaired.data(), repaired.size()).get_object().get(obj);
    }
    if (err == simdjson::SUCCESS) decoded = decodeEntry(obj, e);
  }
  // This must come after decodeEntry has copied the fields, because obj refers to memory of the
  // parser that reset() replaces.
  if (r.parser.capacity() > kLineKeptCapacity) r.reset();
  if (!decoded || e.EventType != "logEvent") return false;
  // The layout takes six fraction digits and a numeric offset, so at is an absolute instant
  // whatever the host's zone is.
  auto m = kTimestamp.Parse(e.Timestamp);
  if (!m) return false;
  e.at = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(m->ToTime().time_since_epoch()));
  return true;
}

// Reads the boot time from the first 48 bytes of a file. A file that cannot be opened, is shorter
// than that or begins with another signature gives nullopt, which timesyncDisorder takes as no
// boot stamp.
std::optional<core::WallTime> timesyncBoot(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::array<unsigned char, 48> rec{};
  size_t got = 0;
  // read may return fewer bytes than asked for, so the loop gathers them until the record is full.
  // An interrupted call is repeated; end of file or another error ends the loop.
  while (got < rec.size()) {
    ssize_t n = ::read(fd, rec.data() + got, rec.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < rec.size()) return std::nullopt;
  // The low byte comes first, so the bytes 0xB0, 0xBB on disk give 0xBBB0.
  const unsigned sig = rec[0] | (unsigned{rec[1]} << 8);
  if (sig != 0xBBB0) return std::nullopt;
  uint64_t u = 0;
  // Bytes 32 to 39 hold nanoseconds since the epoch, lowest byte first, so the loop runs from the
  // last byte down. The bytes 01 02 followed by six zeros give 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) u = (u << 8) | rec[32 + static_cast<size_t>(i)];
  const auto ns = static_cast<int64_t>(u);
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// Describes the first pair of neighbours, in name order, whose write or boot times run backwards.
// An empty text means that no such pair was found, or that the directory or a file could not be
// examined, so it is no proof of good order.
std::string timesyncDisorder(const std::filesystem::path& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".timesync";
    if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      paths.push_back(it->path().string());
    }
  }
  if (paths.size() < 2) return {};
  // directory_iterator gives names in no set order. All paths share the same directory, so sorting
  // them sorts by file name.
  std::sort(paths.begin(), paths.end());
  std::optional<timesyncIndex> prev;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    timesyncIndex cur;
    cur.name = std::filesystem::path(p).filename().string();
    cur.written = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (auto boot = timesyncBoot(p)) {
      cur.boot = *boot;
      cur.hasBootStamp = true;
    }
    if (prev) {
      // Equal times are in order; only a strictly earlier one counts. Written at 10, 20, 15 in
      // name order, the second and third files are reported.
      if (cur.written < prev->written) {
        return fmt::format("{} (written {}) sorts before {} (written {})", prev->name, timesyncText(prev->written),
                           cur.name, timesyncText(cur.written));
      }
      if (prev->hasBootStamp && cur.hasBootStamp && cur.boot < prev->boot) {
        return fmt::format("{} (boot of {}) sorts before {} (boot of {})", prev->name, timesyncText(prev->boot),
                           cur.name, timesyncText(cur.boot));
      }
    }
    prev = std::move(cur);
  }
  return {};
}

}  // namespace quorvand::pipeline::input::macos
