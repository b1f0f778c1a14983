// The journal reader over libsystemd. Two hazards of the library are met
// here and nowhere else: files added to or removed from the directory under
// an open handle (the handle must be positioned again, at the last entry
// returned), and entries sharing one timestamp (after going back, entries of
// that timestamp already returned are skipped by their cursors).
//
// The library maps the journal files in windows and keeps every page it
// touched mapped until the handle closes: read through, a journal would be
// resident in full. The reader therefore swaps its handle for a new one
// after a budget of bytes read, and positions the new one as it does after
// files changed (at the last entry returned, its ties skipped).
//
// A field may be as large as its writer made it (a program logging a
// buffer through the native protocol): the library hands back the whole
// datum mapped, and decompresses up to the data threshold. The reader sets
// the threshold just past its maximum and copies no more than the maximum,
// so the pages of the rest are never touched. (libsystemd 252 decompresses
// a compressed datum whole whatever the threshold; that buffer goes with
// the handle, which the reopening budget then closes soon.)
#include <systemd/sd-journal.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/journald/journal_reader.h"

namespace quorvand::pipeline::input::journald {
namespace {

constexpr size_t kMaxTies = 1024;

// What one step to an entry and one field read weigh against the reopening
// budget: an entry object with its place in the entry arrays, a data
// object's header. Fields shared by many entries are counted each time,
// which errs towards reopening early.
constexpr size_t kStepBytes = 256;
constexpr size_t kDatumBytes = 64;

// Journal field names are at most this long; the data threshold leaves room
// for one with its "=" before the value.
constexpr size_t kMaxNameBytes = 64;

// Values up to this long are kept whatever the entry's budget has left.
constexpr size_t kShortValue = 256;

// What the library is asked to hand back of each datum: 0 is no limit.
size_t dataThreshold(size_t maxField) { return maxField == 0 ? 0 : maxField + kMaxNameBytes + 1; }

// The library's data threshold of handle j (it only fails on a bad handle).
void setThreshold(sd_journal* j, size_t maxField) { (void)sd_journal_set_data_threshold(j, dataThreshold(maxField)); }

std::string reason(int r) { return core::ErrnoText(-r); }

core::Error fail(const std::string& what, int r) { return core::Error::Sentinel(what + ": " + reason(r)); }

struct Stamp {
  sd_id128_t boot{};
  uint64_t usec = 0;
  bool operator==(const Stamp& o) const { return usec == o.usec && std::memcmp(&boot, &o.boot, sizeof boot) == 0; }
};

struct Seek {
  bool tail = false;
  uint64_t usec = 0;
};

class Journal final : public JournalReader {
 public:
  Journal(sd_journal* j, std::string dir, const JournalOptions& opts)
      : sdJournal_(j),
        dir_(std::move(dir)),
        reopenAfter_(opts.ReopenAfterBytes),
        maxField_(opts.MaxFieldBytes),
        entryBudget_(opts.MaxFieldBytes == 0 ? SIZE_MAX : opts.MaxFieldBytes * JournalOptions::kEntryFieldsBudget) {
    setThreshold(sdJournal_, maxField_);
  }
  ~Journal() override { Close(); }

  core::Result<void> AddMatch(const std::string& match) override {
    int r = sd_journal_add_match(sdJournal_, match.data(), match.size());
    if (r < 0) return core::Fail(fail("failed to sd_journal_add_match " + core::text::Quote(match), r));
    matches_.push_back(match);  // for a new handle
    atCurrent_ = false;         // the library lets go of the current entry
    return core::Ok();
  }

  core::Result<void> Close() override {
    if (sdJournal_) sd_journal_close(sdJournal_);
    sdJournal_ = nullptr;
    return core::Ok();
  }

  core::Result<std::optional<Entry>> GetEntry() override {
    Entry e;
    int r = sd_journal_get_realtime_usec(sdJournal_, &e.RealtimeUsec);
    if (r < 0) return core::Fail(fail("failed to sd_journal_get_realtime_usec", r));
    sd_id128_t boot;
    r = sd_journal_get_monotonic_usec(sdJournal_, &e.MonotonicUsec, &boot);
    if (r < 0) return core::Fail(fail("failed to sd_journal_get_monotonic_usec", r));
    char bootText[SD_ID128_STRING_MAX];
    e.BootID = sd_id128_to_string(boot, bootText);
    // The step onto this entry took its cursor already; the library formats
    // one anew on every call.
    if (atCurrent_) {
      e.Cursor = at_;
    } else {
      auto c = cursor();
      if (!c) return core::Fail(c.error());
      e.Cursor = std::move(*c);
    }
    // The message keeps its full share whatever the other fields weigh:
    // they share the rest of the entry's budget.
    size_t left = entryBudget_ - std::min(entryBudget_, maxField_);
    sd_journal_restart_data(sdJournal_);
    for (;;) {
      const void* data;
      size_t len;
      r = sd_journal_enumerate_data(sdJournal_, &data, &len);
      // A damaged entry whose remaining data cannot be read keeps what was
      // read of it, as journalctl shows what it could read.
      if (r == -EBADMSG || r == -EADDRNOTAVAIL) {
        ++e.Skipped;
        break;
      }
      if (r < 0) return core::Fail(fail("failed to sd_journal_enumerate_data", r));
      if (r == 0) break;
      std::string_view d(static_cast<const char*>(data), len);
      if (!keep(e, d, left)) ++e.Skipped;  // overwritten bytes: not a field; the rest of the entry stands
    }
    return e;
  }

  core::Result<uint64_t> Next() override {
    if (reopenAfter_ != 0 && readBytes_ >= reopenAfter_) reopen();
    for (;;) {
      atCurrent_ = false;
      int r = sd_journal_next(sdJournal_);
      if (r < 0) return core::Fail(fail("failed to sd_journal_next", r));
      if (r == 0) return 0;
      readBytes_ += kStepBytes;
      Stamp s;
      int m = sd_journal_get_monotonic_usec(sdJournal_, &s.usec, &s.boot);
      if (m < 0) return core::Fail(fail("failed to sd_journal_get_monotonic_usec", m));
      bool beforeTail = hasTail_ && sameBoot(tail_, s) && tail_.usec > s.usec;
      if (!beforeTail) {
        auto now = std::chrono::steady_clock::now();
        if (!hasTail_ || !sameBoot(tail_, s) ||
            (tail_.usec < s.usec && now - sampled_ >= std::chrono::seconds(1))) {
          tailOf(s.boot, now);
        }
        int p = sd_journal_process(sdJournal_);
        if (p < 0) return core::Fail(fail("failed to sd_journal_process", p));
        if (p == SD_JOURNAL_INVALIDATE) {
          if (auto b = back(); !b) return core::Fail(b.error());
          continue;
        }
      }
      auto c = cursor();
      if (!c) return core::Fail(c.error());
      if (again_) {
        if (ties_.contains(*c)) continue;
        if (!(tie_ == s)) again_ = false;
      }
      record(std::move(*c), s);
      return static_cast<uint64_t>(r);
    }
  }

  core::Result<uint64_t> Previous() override {
    atCurrent_ = false;
    int r = sd_journal_previous(sdJournal_);
    if (r < 0) return core::Fail(fail("failed to sd_journal_previous", r));
    if (r == 0) return 0;
    readBytes_ += kStepBytes;
    auto c = cursor();
    if (!c) return core::Fail(c.error());
    Stamp s;
    int m = sd_journal_get_monotonic_usec(sdJournal_, &s.usec, &s.boot);
    if (m < 0) return core::Fail(fail("failed to sd_journal_get_monotonic_usec", m));
    ties_.clear();
    again_ = false;
    record(std::move(*c), s);
    return static_cast<uint64_t>(r);
  }

  core::Result<void> SeekRealTimeUsec(uint64_t usec) override {
    reset(Seek{false, usec});
    int r = sd_journal_seek_realtime_usec(sdJournal_, usec);
    if (r < 0) return core::Fail(fail("failed to sd_journal_seek_realtime_usec = " + std::to_string(usec), r));
    return core::Ok();
  }

  core::Result<void> SeekTail() override {
    reset(Seek{true, 0});
    int r = sd_journal_seek_tail(sdJournal_);
    if (r < 0) return core::Fail(fail("failed to sd_journal_seek_tail", r));
    return core::Ok();
  }

  core::Result<void> Wait(core::Duration timeout) override {
    uint64_t usec = static_cast<uint64_t>(std::max<int64_t>(0, timeout.count())) / 1000;
    int r = sd_journal_wait(sdJournal_, usec);
    if (r < 0) return core::Fail(fail("failed to sd_journal_wait", r));
    if (r == SD_JOURNAL_INVALIDATE) return back();
    return core::Ok();
  }

 private:
  // Adds the datum "NAME=value" to e, its value cut to the maximum and,
  // but for the message, to what is `left` of the entry's budget (which it
  // takes from); false when the datum is no field.
  bool keep(Entry& e, std::string_view d, size_t& left) {
    auto eq = d.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      readBytes_ += kDatumBytes + d.size();
      return false;
    }
    std::string_view name = d.substr(0, eq), value = d.substr(eq + 1);
    const size_t most = maxField_ == 0 ? SIZE_MAX : maxField_;
    const bool message = name == "MESSAGE";
    // A short value is kept whole past the budget: the identifiers and
    // numbers of an entry are all short, and journald writes at most a
    // thousand fields or so to one entry.
    const size_t room = message ? most : std::max(std::min(most, left), std::min(most, kShortValue));
    if (value.size() > room) {
      value = value.substr(0, room);
      (room < most ? e.CutToBudget : e.Cut).emplace_back(name);
    }
    if (!message) left -= std::min(left, value.size());
    // The whole datum counts: a compressed one was decompressed whole into
    // a buffer that the library keeps until the handle closes (the data
    // threshold does not bound that in every libsystemd), so a large one
    // brings the next reopening near.
    readBytes_ += kDatumBytes + d.size();
    e.Fields[std::string(name)] = std::string(value);
    return true;
  }

  static bool sameBoot(const Stamp& a, const Stamp& b) { return std::memcmp(&a.boot, &b.boot, sizeof a.boot) == 0; }

  core::Result<std::string> cursor() {
    char* c = nullptr;
    int r = sd_journal_get_cursor(sdJournal_, &c);
    if (r < 0) return core::Fail(fail("failed to sd_journal_get_cursor", r));
    std::string out(c);
    std::free(c);
    return out;
  }

  void tailOf(sd_id128_t boot, std::chrono::steady_clock::time_point now) {
    uint64_t to = 0;
    int r = sd_journal_get_cutoff_monotonic_usec(sdJournal_, boot, nullptr, &to);
    if (r > 0) {
      tail_ = Stamp{boot, to};
      hasTail_ = true;
    } else {
      hasTail_ = false;
    }
    sampled_ = now;
  }

  void record(std::string c, const Stamp& s) {
    if (ties_.empty() || !(tie_ == s)) {
      ties_.clear();
      tie_ = s;
    } else if (ties_.size() >= kMaxTies) {
      if (again_) {
        at_ = std::move(c);
        atCurrent_ = true;
        return;
      }
      ties_.clear();
    }
    ties_.insert(c);
    at_ = std::move(c);
    atCurrent_ = true;
  }

  core::Result<void> back() {
    atCurrent_ = false;
    int r = seekBack(sdJournal_);
    if (!at_.empty()) again_ = true;
    if (r < 0) return core::Fail(fail("failed to seek back after the journal files changed", r));
    return core::Ok();
  }

  // Positions handle j where this reader stands: at the last entry
  // returned (which the tie set then skips), else where the last seek put
  // it, else at the head.
  int seekBack(sd_journal* j) const {
    if (!at_.empty()) return sd_journal_seek_cursor(j, at_.c_str());
    if (seek_) return seek_->tail ? sd_journal_seek_tail(j) : sd_journal_seek_realtime_usec(j, seek_->usec);
    return sd_journal_seek_head(j);
  }

  // Swaps the handle for a new one on the same directory with the same
  // matches, standing where this one stands, which releases the pages the
  // old one mapped. Whatever fails keeps the old handle (tried again after
  // another budget).
  void reopen() {
    readBytes_ = 0;
    sd_journal* j = nullptr;
    if (sd_journal_open_directory(&j, dir_.c_str(), 0) < 0) return;
    (void)sd_journal_get_fd(j);
    setThreshold(j, maxField_);
    for (const std::string& m : matches_) {
      if (sd_journal_add_match(j, m.data(), m.size()) < 0) {
        sd_journal_close(j);
        return;
      }
    }
    if (seekBack(j) < 0) {
      sd_journal_close(j);
      return;
    }
    sd_journal_close(sdJournal_);
    sdJournal_ = j;
    atCurrent_ = false;
    if (!at_.empty()) again_ = true;
    hasTail_ = false;
  }

  void reset(Seek s) {
    seek_ = s;
    at_.clear();
    atCurrent_ = false;
    again_ = false;
    ties_.clear();
  }

  sd_journal* sdJournal_;
  std::string dir_;
  size_t reopenAfter_;
  size_t maxField_;     // 0: no cut
  size_t entryBudget_;  // of the values of one entry
  size_t readBytes_ = 0;             // read since the handle was opened, against reopenAfter_
  std::vector<std::string> matches_;  // added so far, in order
  std::string at_;
  bool atCurrent_ = false;  // at_ is the cursor of the entry the handle stands on
  std::optional<Seek> seek_;
  std::unordered_set<std::string> ties_;
  Stamp tie_;
  bool again_ = false;
  Stamp tail_;
  bool hasTail_ = false;
  std::chrono::steady_clock::time_point sampled_{};
};

}  // namespace

std::vector<std::pair<std::string, std::string>> UnopenableFiles(const std::string& dir,
                                                                 std::map<std::string, FileStamp>& seen) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, FileStamp> now;
  auto isJournal = [](const fs::path& p) {
    const std::string n = p.filename().string();
    return n.ends_with(".journal") || n.ends_with(".journal~");
  };
  auto isMachineID = [](const std::string& n) {
    return n.size() == 32 && std::all_of(n.begin(), n.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  auto look = [&](const fs::path& folder, bool top) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (top && isMachineID(p.filename().string())) now.emplace(p.string() + "/", FileStamp{});
        continue;
      }
      if (!S_ISREG(st.st_mode) || !isJournal(p)) continue;
      FileStamp stamp{static_cast<uint64_t>(st.st_size), int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
      now.emplace(p.string(), stamp);
      if (auto old = seen.find(p.string()); old != seen.end() && old->second == stamp) continue;
      sd_journal* j = nullptr;
      const char* paths[] = {p.c_str(), nullptr};
      int r = sd_journal_open_files(&j, paths, 0);
      if (r < 0) out.emplace_back(p.string(), reason(r));
      if (j) sd_journal_close(j);
    }
  };
  look(dir, true);
  for (auto& [p, stamp] : std::map<std::string, FileStamp>(now)) {
    if (p.ends_with("/")) {
      now.erase(p);
      look(p.substr(0, p.size() - 1), false);
    }
  }
  seen = std::move(now);
  return out;
}

core::Result<std::unique_ptr<JournalReader>> OpenJournal(const std::string& dir) {
  return OpenJournal(dir, JournalOptions{});
}

core::Result<std::unique_ptr<JournalReader>> OpenJournal(const std::string& dir, const JournalOptions& opts) {
  sd_journal* j = nullptr;
  int r = sd_journal_open_directory(&j, dir.c_str(), 0);
  if (r < 0) return core::Fail(core::Error::Sentinel("failed to sd_journal_open_directory from " + dir + ": " + reason(r)));
  (void)sd_journal_get_fd(j);
  return std::unique_ptr<JournalReader>(new Journal(j, dir, opts));
}

}  // namespace quorvand::pipeline::input::journald
