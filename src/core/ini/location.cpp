/*
 * Turns the bytes of a TZif file into a Location and answers lookups on it. Loading picks a file
 * by name, reads it whole and hands the bytes to FromTZif, which checks the total size once and
 * then walks the tables strictly front to back, since their lengths come from the header and the
 * footer rule lies behind them. Lookup uses the first type before the first transition, a binary
 * search between transitions, and the parsed rule, if there is one, from the last transition on.
 * The checks made while loading are what let Lookup index its tables unchecked.
 */
#include "core/ini/location.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace quorvand::core::ini {

namespace {

constexpr std::string_view kZoneinfoDir = "/usr/share/zoneinfo";
// TZif files are small (a few KiB); anything far larger is not one.
constexpr size_t kMaxTZifSize = 1 << 20;

// Cursor over big-endian data. The reading methods do not check bounds, so a caller must first ask
// Has for the whole stretch it is about to read. Has subtracts instead of adding so that a huge n
// cannot wrap, which relies on pos_ never passing the end.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - pos_ >= n; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  int64_t I64() {
    // Gathered unsigned so that the shifts stay well defined when the top bit gets set; the cast
    // then yields the negative number.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t U8() { return static_cast<uint8_t>(d_[pos_++]); }
  std::string_view Bytes(size_t n) {
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  void Skip(size_t n) { pos_ += n; }
  std::string_view Rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool readHeader(Reader& r, Header& h) {
  // 4 magic bytes, 1 version byte, 15 skipped bytes and six 4-byte counts make 44.
  if (!r.Has(44)) return false;
  if (r.Bytes(4) != "TZif") return false;
  h.version = static_cast<char>(r.U8());
  r.Skip(15);
  h.isutcnt = r.U32();
  h.isstdcnt = r.U32();
  h.leapcnt = r.U32();
  h.timecnt = r.U32();
  h.typecnt = r.U32();
  h.charcnt = r.U32();
  return true;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of the civil date y-m-d (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day comes last. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, keeping the year alone. Day 0 gives era 4, doe 135080, yoe 369 and mp
// 10, which is January, so 1969 is raised to 1970.
int64_t yearOfDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return y + (m <= 2);
}

// Rounds down where / rounds towards zero: floorDiv(-1, 86400) is -1, so the second before 1970
// falls on the day before.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// One POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"): the zone used for
// instants after the last transition of a file.
struct Location::Rule {
  enum class Kind { kJulian, kDayOfYear, kMonthWeekDay };
  struct Change {
    Kind kind = Kind::kMonthWeekDay;
    int day = 0, week = 0, month = 0;
    int64_t time = 7200;  // seconds after local midnight
  };
  std::string std_name, dst_name;
  int std_offset = 0, dst_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  Change start, end;

  // Seconds from the start of year y (local time) to the change.
  static int64_t changeOffset(int64_t y, const Change& c) {
    int64_t day = 0;  // zero-based day of year
    switch (c.kind) {
      case Kind::kJulian:
        day = c.day - 1;
        // This form never counts 29 February, so J60 is 1 March in every year: zero-based day 59
        // normally, 60 in a leap year.
        if (isLeap(y) && c.day >= 60) ++day;
        break;
      case Kind::kDayOfYear:
        day = c.day;
        break;
      case Kind::kMonthWeekDay: {
        const int64_t month_start = daysFromCivil(y, static_cast<unsigned>(c.month), 1);
        const int64_t year_start = daysFromCivil(y, 1, 1);
        // 1970-01-01 was a Thursday (4).
        const int64_t wday = ((month_start % 7) + 7 + 4) % 7;
        // For M10.5.0 in 2024, 1 October is a Tuesday (2), so d is 5, the 6th. Four more weeks
        // give 33, past the 31 days of the month, and the loop below steps back to 26, the 27th.
        // Week 5 thus means the last such weekday.
        int64_t d = (c.day - wday + 7) % 7;  // first such weekday, zero-based in month
        d += static_cast<int64_t>(c.week - 1) * 7;
        static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int len = kDays[c.month - 1] + ((c.month == 2 && isLeap(y)) ? 1 : 0);
        while (d >= len) d -= 7;
        day = month_start - year_start + d;
        break;
      }
    }
    return day * 86400 + c.time;
  }

  Zone At(int64_t t) const {
    if (!has_dst) return Zone{std_name, std_offset, false};
    // The year is taken in local standard time, because the rule's changes are counted from the
    // local start of the year.
    const int64_t local_days = floorDiv(t + std_offset, 86400);
    const int64_t y = yearOfDays(local_days);
    const int64_t year_start = daysFromCivil(y, 1, 1) * 86400;
    // Each change is written in the wall time in force just before it, hence the different
    // offsets. For CET-1CEST,M3.5.0,M10.5.0/3, 02:00 less one hour and 03:00 less two hours both
    // give 01:00 UTC. The start instant already counts as daylight time, the end instant no longer
    // does.
    const int64_t dst_from = year_start + changeOffset(y, start) - std_offset;
    const int64_t dst_until = year_start + changeOffset(y, end) - dst_offset;
    bool in_dst;
    if (dst_from < dst_until) {
      in_dst = t >= dst_from && t < dst_until;
    } else {
      // Southern hemisphere: daylight time spans the turn of the year.
      in_dst = !(t >= dst_until && t < dst_from);
    }
    if (in_dst) return Zone{dst_name, dst_offset, true};
    return Zone{std_name, std_offset, false};
  }
};

namespace {

// This and the parsers below consume what they accept from the front of s, so they must be called
// in the order of the text. The bracketed form admits names with digits and signs, such as <+03>;
// a bare name needs at least three letters.
bool parseName(std::string_view& s, std::string& out) {
  if (!s.empty() && s[0] == '<') {
    size_t close = s.find('>');
    if (close == std::string_view::npos) return false;
    out = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
    return !out.empty();
  }
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
  if (i < 3) return false;
  out = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool parseNum(std::string_view& s, int lo, int hi, int& out) {
  size_t i = 0;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    // Stops long digit runs before v can overflow an int. On failure s and out are left untouched.
    if (v > 100000) return false;
    ++i;
  }
  if (i == 0 || v < lo || v > hi) return false;
  s.remove_prefix(i);
  out = v;
  return true;
}

// [+-]hh[:mm[:ss]], hours up to 167 as TZif version 3 allows.
bool parseTime(std::string_view& s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!parseNum(s, 0, 167, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!parseNum(s, 0, 59, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!parseNum(s, 0, 59, sec)) return false;
    }
  }
  // The sign covers the whole value: "-3:30" gives -(10800 + 1800) = -12600.
  out = (static_cast<int64_t>(h) * 3600 + m * 60 + sec) * (neg ? -1 : 1);
  return true;
}

bool parseChange(std::string_view& s, Location::Rule::Change& c) {
  using Kind = Location::Rule::Kind;
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    c.kind = Kind::kJulian;
    if (!parseNum(s, 1, 365, c.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    c.kind = Kind::kMonthWeekDay;
    if (!parseNum(s, 1, 12, c.month)) return false;
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parseNum(s, 1, 5, c.week)) return false;
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parseNum(s, 0, 6, c.day)) return false;
  } else {
    // A bare number is a zero-based day that does count 29 February, hence the range up to 365.
    c.kind = Kind::kDayOfYear;
    if (!parseNum(s, 0, 365, c.day)) return false;
  }
  c.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!parseTime(s, c.time)) return false;
  }
  return true;
}

// Returns null for a text that does not parse to its very end, so a half-read rule is never used.
std::shared_ptr<const Location::Rule> parseRule(std::string_view s) {
  auto r = std::make_shared<Location::Rule>();
  int64_t off = 0;
  if (!parseName(s, r->std_name) || !parseTime(s, off)) return nullptr;
  // POSIX offsets grow to the west while ours grow to the east: "CET-1" parses as -3600 and is
  // stored as 3600.
  r->std_offset = static_cast<int>(-off);
  if (s.empty()) return r;
  if (!parseName(s, r->dst_name)) return nullptr;
  r->has_dst = true;
  // Without an offset of its own, daylight time is one hour ahead of standard time.
  r->dst_offset = r->std_offset + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!parseTime(s, off)) return nullptr;
    r->dst_offset = static_cast<int>(-off);
  }
  if (s.empty()) {
    // No rule given: the traditional United States rule.
    s = ",M3.2.0,M11.1.0";
  }
  if (s[0] != ',') return nullptr;
  s.remove_prefix(1);
  if (!parseChange(s, r->start)) return nullptr;
  if (s.empty() || s[0] != ',') return nullptr;
  s.remove_prefix(1);
  if (!parseChange(s, r->end)) return nullptr;
  if (!s.empty()) return nullptr;
  return r;
}

// Refuses names that could leave the zone directory. Only a whole ".." component counts, so
// "a/../b" is refused and "a..b" is not. A NUL is refused because it would cut the path short when
// the file is opened.
bool validName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t next = name.find('/', pos);
    if (next == std::string_view::npos) next = name.size();
    if (name.substr(pos, next - pos) == "..") return false;
    pos = next + 1;
  }
  return name.find('\0') == std::string_view::npos;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open");
  std::string data;
  char buf[8192];
  // The last, short chunk makes read fail but still sets gcount, so the second condition keeps the
  // tail of the file.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxTZifSize) return Fail("file too large");
  }
  if (in.bad()) return Fail("read error");
  return data;
}

}  // namespace

Result<std::shared_ptr<const Location>> Location::FromTZif(std::string name, std::string_view data) {
  auto malformed = [&] { return Fail(fmt::format("malformed time zone information for {}", name)); };
  Reader r(data);
  Header h;
  if (!readHeader(r, h)) return malformed();
  int time_size = 4;
  if (h.version != 0) {
    // Skip the version 1 block; the 64-bit block after it is authoritative.
    const size_t v1 = static_cast<size_t>(h.timecnt) * 5 + static_cast<size_t>(h.typecnt) * 6 + h.charcnt +
                      static_cast<size_t>(h.leapcnt) * 8 + h.isstdcnt + h.isutcnt;
    // The version 1 counts serve only to find the second header, which then replaces them. A
    // transition there takes 4 + 1 bytes and a leap record 8; with 64-bit times they take 9 and
    // 12.
    if (!r.Has(v1)) return malformed();
    r.Skip(v1);
    if (!readHeader(r, h)) return malformed();
    time_size = 8;
  }
  // At least one type is needed because lookupFirst reads types_.front(), and at most 256 because
  // a transition names its type in one byte.
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) ||
      (h.isutcnt != 0 && h.isutcnt != h.typecnt))
    return malformed();
  const size_t body = static_cast<size_t>(h.timecnt) * (time_size + 1) + static_cast<size_t>(h.typecnt) * 6 +
                      h.charcnt + static_cast<size_t>(h.leapcnt) * (time_size + 4) + h.isstdcnt + h.isutcnt;
  // This one check covers all the table reads below, and it bounds the reserve calls by data that
  // is really present.
  if (!r.Has(body)) return malformed();

  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<Location> loc(new Location());
  loc->name_ = std::move(name);
  loc->transitions_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    int64_t t = time_size == 8 ? r.I64() : static_cast<int64_t>(static_cast<int32_t>(r.U32()));
    // Strictly ascending times are what the binary search in Lookup depends on.
    if (!loc->transitions_.empty() && t <= loc->transitions_.back()) return malformed();
    loc->transitions_.push_back(t);
  }
  loc->transition_type_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    uint8_t idx = r.U8();
    if (idx >= h.typecnt) return malformed();
    loc->transition_type_.push_back(idx);
  }
  struct RawType {
    int32_t off;
    bool dst;
    uint8_t abbr;
  };
  // Abbreviations are only positions in a table that follows the types, so the types are held here
  // until that table has been read.
  std::vector<RawType> raw(h.typecnt);
  for (auto& t : raw) {
    t.off = static_cast<int32_t>(r.U32());
    uint8_t dst = r.U8();
    if (dst > 1) return malformed();
    t.dst = dst == 1;
    t.abbr = r.U8();
    if (t.abbr >= h.charcnt) return malformed();
  }
  std::string_view chars = r.Bytes(h.charcnt);
  for (const auto& t : raw) {
    // A name runs from its position to the next NUL. In "LMT\0CET\0", position 4 gives "CET".
    std::string_view a = chars.substr(t.abbr);
    a = a.substr(0, a.find('\0'));
    loc->types_.push_back(Type{t.off, t.dst, std::string(a)});
  }
  // Leap seconds and indicators are not used, but must be passed to reach the footer.
  r.Skip(static_cast<size_t>(h.leapcnt) * (time_size + 4) + h.isstdcnt + h.isutcnt);

  if (time_size == 8) {
    std::string_view rest = r.Rest();
    // The footer is the rule between two line feeds; an empty one leaves rule_ null.
    if (rest.size() >= 2 && rest[0] == '\n') {
      size_t end = rest.find('\n', 1);
      if (end != std::string_view::npos && end > 1) {
        loc->rule_ = parseRule(rest.substr(1, end - 1));
        // An unreadable rule leaves the zone to its transitions, as the
        // TZif format allows readers to do.
      }
    }
  }
  return std::shared_ptr<const Location>(std::move(loc));
}

Result<std::shared_ptr<const Location>> Location::LoadFrom(std::string_view dir, std::string_view name) {
  // These names are settled before any path is built, so files called "UTC" or "Local" below dir
  // are not consulted.
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  if (!validName(name)) return Fail(fmt::format("invalid time zone name {}", name));
  std::string path = std::string(dir) + "/" + std::string(name);
  auto data = readFile(path);
  if (!data) return Fail(fmt::format("unknown time zone {}", name));
  auto loc = FromTZif(std::string(name), *data);
  if (!loc) return Fail(fmt::format("unknown time zone {}: {}", name, loc.error().Message()));
  return loc;
}

Result<std::shared_ptr<const Location>> Location::Load(std::string_view name) {
  return LoadFrom(kZoneinfoDir, name);
}

std::shared_ptr<const Location> Location::UTC() {
  static const std::shared_ptr<const Location> utc = [] {
    std::shared_ptr<Location> l(new Location());
    l->name_ = "UTC";
    // With a single type and neither transitions nor a rule, Lookup ends in lookupFirst for every
    // instant.
    l->types_.push_back(Type{0, false, "UTC"});
    return std::shared_ptr<const Location>(std::move(l));
  }();
  return utc;
}

std::shared_ptr<const Location> Location::Local() {
  static const std::shared_ptr<const Location> local = []() -> std::shared_ptr<const Location> {
    // Loaded zones are shared and const, so the new name goes on a copy.
    auto rename = [](const Location& from) {
      std::shared_ptr<Location> l(new Location(from));
      l->name_ = "Local";
      return std::shared_ptr<const Location>(std::move(l));
    };
    if (const char* tz = std::getenv("TZ")) {
      std::string_view name(tz);
      if (!name.empty() && name[0] == ':') name.remove_prefix(1);
      if (name.empty() || name == "UTC") return rename(*UTC());
      // Starts out as a failure, so a name that validName refuses ends in UTC like an unreadable
      // file. Unlike LoadFrom, an absolute path is accepted here.
      Result<std::string> data = Fail("");
      if (name[0] == '/') {
        data = readFile(std::string(name));
      } else if (validName(name)) {
        // Appended in place: GCC 12 reports a false array-bounds overflow on
        // the moves of a chain of temporaries here (depending on inlining).
        std::string path(kZoneinfoDir);
        path += '/';
        path += name;
        data = readFile(path);
      }
      if (data) {
        if (auto loc = FromTZif("Local", *data)) return *loc;
      }
      return rename(*UTC());
    }
    // Reached only when TZ is unset; a TZ that is set but unusable does not fall back to this
    // file.
    if (auto data = readFile("/etc/localtime")) {
      if (auto loc = FromTZif("Local", *data)) return *loc;
    }
    return rename(*UTC());
  }();
  return local;
}

Location::Zone Location::lookupFirst() const {
  // Times before the first transition use time type 0 (RFC 8536, 3.2).
  const Type& t = types_.front();
  return Zone{t.abbrev, t.offset, t.dst};
}

Location::Zone Location::Lookup(std::chrono::sys_seconds when) const {
  const int64_t t = when.time_since_epoch().count();
  if (transitions_.empty()) {
    if (rule_) return rule_->At(t);
    return lookupFirst();
  }
  if (t < transitions_.front()) return lookupFirst();
  // From the last transition on, the rule wins over the type stored for that transition.
  if (t >= transitions_.back() && rule_) return rule_->At(t);
  // Finds the first transition after t; the one before it is in force. With transitions 100 and
  // 200, t = 150 gives index 0. The early return for times before the first transition keeps the
  // subtraction from wrapping.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  const size_t idx = static_cast<size_t>(std::distance(transitions_.begin(), it)) - 1;
  const Type& ty = types_[transition_type_[idx]];
  return Zone{ty.abbrev, ty.offset, ty.dst};
}

}  // namespace quorvand::core::ini
