// A model of writers against the real reader. A seeded generator makes a
// history of what writers do to a log file (appends in one write or many,
// rewrites of the last lines, of the first lines and of a line in the
// middle in place, truncation to 0 or to a middle offset and regrowth
// shorter, equal or longer, the same shape written again from 0 with new
// content at the same lengths and perhaps more after it (a crash loop
// through `>`, a cron job), copy-truncate under a writer with or without
// O_APPEND, a second writer at its own offset, a rename over the file,
// zeros, blank, whitespace-only, repeated and identical lines, runs of
// identical lines longer than the record's reach, lines of 1 byte to 64 KiB,
// long lines told apart only in their middle, CRLF, a partial last line),
// and runs the reader at every moment between its steps and between two
// parts of one write: read to the end, behind, stopped and started again,
// or with its acknowledgements lagging behind a write and then started
// again.
//
// The oracle knows what was written. Every line it can tell apart carries
// "#<n>:" with n never used twice; the other lines (blank, whitespace,
// repeated, identical) carry nothing and only stand where a check may take
// them for evidence. It checks:
//   - after every read to the end, every told-apart line in the file has
//     been sent (but lines a rewrite in place put where lines were read:
//     a header or a line in the middle rewritten in place away from what a
//     check compares is not read again). A file and every regrowth after a
//     truncation begin with a told-apart line, so no compared window is
//     byte-identical to what it replaced, but for the same shape written
//     again: its told-apart lines are new and the rest alike, and where
//     the window a check compares holds none of them (a file larger than
//     the record's reach whose newest lines are alike, or a record whose
//     oldest lines are alike in the part written so far when the reader
//     looks between two parts of the write, its newer ones not there yet:
//     a footer rewritten behind them; or, at the reader's first look
//     after the rewrite, in the bytes the file holds then) the lines
//     before the reader's position may go unread. Only the first bytes of
//     a line can be what they replaced (a cut inside "#<n>:" leaves "#" or "#1",
//     and the line written there begins with them): a reader that handed
//     those bytes out as a piece keeps them and reads on after them, so
//     the line counts as sent when its bytes after those are;
//   - no line is sent more than twice, and once more for each step since
//     it was written that changed bytes before the file's end other than
//     a rewrite of its last lines within the record's reach
//     (kFooterLines lines, kFooterSpan bytes, with a told-apart line in
//     the kEvidenceLines lines before them): each such step may cost a
//     read from the file's start.
//
// A fixed set of seeds runs with the suite; QUORVAND_MODEL_HISTORIES=n
// (and QUORVAND_MODEL_FIRST_SEED) runs n histories more.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/input/file/reader/line_record.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

// The told-apart lines of bytes: every "#<n>:".
template <typename F>
void eachId(std::string_view b, F&& f) {
  for (size_t at = b.find('#'); at != std::string_view::npos; at = b.find('#', at + 1)) {
    size_t i = at + 1;
    int64_t n = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') n = n * 10 + (b[i++] - '0');
    if (i > at + 1 && i < b.size() && b[i] == ':') f(n);
  }
}

class ReaderModelTest : public testing::ReaderTest {
 protected:
  struct history {
    uint64_t seed;
    std::mt19937_64 rng;
    std::string path;
    std::string content;  // the file as the writer left it
    std::string nl = "\n";
    int64_t nextId = 1;
    std::set<int64_t> header;  // ids a header rewrite put there
    std::set<int64_t> rewritten;  // ids written again after new lines
    // Ids whose first bytes are those they replaced at their offset: the
    // bytes of the line after those (none: the whole line is what it
    // replaced), and whether an event held them.
    std::map<int64_t, std::string> sameHead;
    std::set<int64_t> restSent;
    std::map<int64_t, int> sent;
    // Steps that changed bytes before the file's end (beyond a rewrite of
    // its last lines within the record's reach), and their count when each
    // told-apart line was written.
    int disruptions = 0;
    std::map<int64_t, int> writtenAt;
    // Ids a same-shape rewrite put where the compared window may be alike.
    std::set<int64_t> mayHide;
    // While a same-shape rewrite is written in pieces: what a reader that
    // looks now may find alike (given the bytes written so far).
    std::function<void(size_t)> beforeLook;
    // After a same-shape rewrite that no reader looked at while it was
    // written: what the reader's next look may find alike, given the bytes
    // the file holds then (later writes change what its record compares).
    std::function<void()> nextLook;
    // The reader's looks so far (a step that reads, or starts again).
    size_t looks = 0;
    // Where a reader started again: a line it had handed out in part is
    // two entries of its record from there (kept across truncations: a
    // record of lines from before one it did not see holds them).
    std::set<size_t> splits;
    // Files renamed away.
    std::vector<db::FileID> oldFiles;
    // A writer without O_APPEND after a copy-truncate: its offset (-1: none).
    int64_t ownOffset = -1;
    std::vector<std::string> steps;  // what happened, for the failure's message
    explicit history(uint64_t s) : seed(s), rng(s) {}
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
  };

  std::string toldApart(history& h, size_t len) {
    h.writtenAt[h.nextId] = h.disruptions;
    std::string s = fmt::format("#{}:", h.nextId++);
    const char* letters = "abcdefghijklmnopqrstuvwxyz {}\"=,";
    while (s.size() < len) s.push_back(letters[h.pick(32)]);
    return s + h.nl;
  }
  // A line of over 4 KiB told apart only in its middle (a JSON line whose
  // message sits between long envelopes).
  std::string enveloped(history& h) {
    h.writtenAt[h.nextId] = h.disruptions;
    const size_t side = 2100 + h.pick(3) * 700;
    return "{\"a\": \"" + std::string(side, 'e') + fmt::format("\", \"m\": \"#{}:\", \"z\": \"", h.nextId++) +
           std::string(side, 't') + "\"}" + h.nl;
  }
  std::string oneLine(history& h) {
    static const char* const kSame[] = {"", " ", "\t", "  \t ", "heartbeat ok", "connection accepted", "x", "}", "  </events>", "]"};
    if (h.chance(0.3)) return std::string(kSame[h.pick(10)]) + (h.chance(0.1) ? "\r\n" : h.nl);
    if (h.chance(0.03)) return enveloped(h);
    size_t len = 6 + h.pick(60);
    if (h.chance(0.05)) len = 1 + h.pick(8000);
    if (h.chance(0.01)) len = 1 + h.pick(64 * 1024);
    return toldApart(h, len);
  }
  std::string someLines(history& h, size_t n, bool toldFirst) {
    std::string out = toldFirst ? toldApart(h, 6 + h.pick(60)) : std::string();
    for (size_t i = 0; i < n; ++i) out += oneLine(h);
    return out;
  }
  // Whether a cut before text[at] falls inside a "#<n>:".
  static bool insideId(const std::string& text, size_t at) {
    size_t i = at;
    while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
    return i > 0 && text[i - 1] == '#' && (text[at] == ':' || (text[at] >= '0' && text[at] <= '9'));
  }
  // The line starts of the content (a partial last line counts).
  static std::vector<size_t> starts(const std::string& c) {
    std::vector<size_t> s;
    for (size_t at = 0; at < c.size();) {
      s.push_back(at);
      const size_t nl = c.find('\n', at);
      at = nl == std::string::npos ? c.size() : nl + 1;
    }
    return s;
  }

  void writeFile(history& h, const std::string& text, int64_t at, bool truncateAfter) {
    const int fd = ::open(h.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
    const int64_t end = at + static_cast<int64_t>(text.size());
    if (truncateAfter) {
      ASSERT_EQ(::ftruncate(fd, end), 0);
    }
    ::close(fd);
    if (static_cast<int64_t>(h.content.size()) < at) h.content.resize(static_cast<size_t>(at), '\0');
    h.content.replace(static_cast<size_t>(at), std::min(text.size(), h.content.size() - static_cast<size_t>(at)), text);
    if (truncateAfter) h.content.resize(static_cast<size_t>(end));
    // The writer's modification time moves on (a rewrite at the same size
    // is told by it).
    static int64_t t = 1700000000;
    struct timespec times[2] = {{0, UTIME_OMIT}, {++t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, h.path.c_str(), times, 0), 0);
  }
  void truncateFile(history& h, int64_t size) {
    ASSERT_EQ(::truncate(h.path.c_str(), size), 0);
    h.content.resize(static_cast<size_t>(size));
  }

  // The reader's side.
  struct readerSide {
    std::shared_ptr<file::File> f;
    std::shared_ptr<Reader> r;
    std::vector<std::unique_ptr<pipeline::Event>> lagging;
  };
  void count(history& h, const std::vector<std::unique_ptr<pipeline::Event>>& events) {
    for (const auto& ev : events) {
      const std::string msg = ev->Message.str();
      eachId(msg, [&](int64_t id) { ++h.sent[id]; });
      for (const auto& [id, rest] : h.sameHead)
        if (!rest.empty() && msg.find(rest) != std::string::npos) h.restSent.insert(id);
    }
  }
  // `text` written at an offset where `old` stood (before a truncation
  // there): the told-apart lines that begin within the bytes the two have
  // in common.
  static void noteSameHead(history& h, std::string_view old, std::string_view text) {
    size_t p = 0;
    while (p < old.size() && p < text.size() && old[p] == text[p]) ++p;
    if (p == 0) return;
    eachId(text, [&](int64_t id) {
      const size_t at = text.find(fmt::format("#{}:", id));
      if (at >= p) return;
      const size_t nl = text.find('\n', at);
      const size_t end = std::min(nl == std::string_view::npos ? text.size() : nl, p + 12);
      h.sameHead[id] = end > p ? std::string(text.substr(p, end - p)) : std::string();
    });
  }
  void ackAll(std::vector<std::unique_ptr<pipeline::Event>>& events) {
    if (!events.empty()) testing::AckThrough(events, events.size() - 1);
  }
  void restart(readerSide& s) {
    s.r->persistAcked();
    s.r->Retire();
    s.r.reset();
    WatermarkStore().clearForTest();
    s.r = Started(s.f);
  }
  // After a read to the end: every told-apart line of whole lines sent.
  void expectNothingLost(history& h) {
    const size_t whole = h.content.rfind('\n');
    if (whole == std::string::npos) return;
    eachId(std::string_view(h.content).substr(0, whole + 1), [&](int64_t id) {
      const auto same = h.sameHead.find(id);
      if (same != h.sameHead.end() && (same->second.empty() || h.restSent.contains(id))) return;
      if (!h.header.contains(id) && !h.mayHide.contains(id) && h.sent[id] == 0 && ++failures_ < 1000)
        ADD_FAILURE() << "seed " << h.seed << ": line #" << id << " never sent (at "
                      << h.content.find(fmt::format("#{}:", id)) << " of " << h.content.size() << "); steps:\n" << fmt::format("{}", fmt::join(h.steps, "\n"));
    });
  }
  // Before a look of the reader at the file.
  void look(history& h) {
    ++h.looks;
    if (h.nextLook) std::exchange(h.nextLook, nullptr)();
  }

  void readerStep(history& h, readerSide& s) {
    if (!s.lagging.empty()) {
      look(h);
      // The output acknowledges after the write; then a new process.
      ackAll(s.lagging);
      s.lagging.clear();
      h.splits.insert(static_cast<size_t>(std::max<int64_t>(s.r->ReadPos(), 0)));
      restart(s);
      h.steps.push_back("  reader: lagging acknowledged, started again");
    }
    const uint64_t m = h.pick(100);
    if (m < 60 || m >= 75) look(h);
    if (m < 40) {
      // Two looks of the pipeline's poll: a run of NUL bytes read before a
      // write (a hole being filled) is waited at until the next look.
      auto events = ReadAll(*s.r);
      for (auto& ev : ReadAll(*s.r)) events.push_back(std::move(ev));
      count(h, events);
      ackAll(events);
      h.steps.push_back(fmt::format("  reader: read to the end ({} lines) at {}", events.size(), s.r->ReadPos()));
      expectNothingLost(h);
    } else if (m < 60) {
      std::vector<std::unique_ptr<pipeline::Event>> events;
      for (uint64_t n = 1 + h.pick(5); n > 0; --n) {
        auto ev = s.r->Next(Ctx());
        if (!ev) break;
        events.push_back(std::move(*ev));
      }
      count(h, events);
      ackAll(events);
      h.steps.push_back(fmt::format("  reader: behind ({} lines) at {}", events.size(), s.r->ReadPos()));
    } else if (m < 75) {
      h.steps.push_back("  reader: none");
    } else if (m < 88) {
      h.splits.insert(static_cast<size_t>(std::max<int64_t>(s.r->ReadPos(), 0)));
      restart(s);
      h.steps.push_back("  reader: stopped and started again");
    } else {
      s.lagging = ReadAll(*s.r);
      count(h, s.lagging);
      h.steps.push_back(fmt::format("  reader: read to the end ({} lines), not acknowledged", s.lagging.size()));
    }
  }

  // `line` (its newline included) with its told-apart id replaced by a new
  // one, at its length (too short for a new one, it becomes filler of its
  // length); a line without an id stays as it is. The new id goes into
  // `into` when given.
  std::string sameLength(history& h, const std::string& line, std::set<int64_t>* into = nullptr) {
    size_t q = std::string::npos, idLen = 0;
    for (size_t at = line.find('#'); at != std::string::npos && q == std::string::npos; at = line.find('#', at + 1)) {
      size_t i = at + 1;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i > at + 1 && i < line.size() && line[i] == ':') {
        q = at;
        idLen = i + 1 - at;
      }
    }
    if (q == std::string::npos) return line;
    const size_t nlLen = line.ends_with("\r\n") ? 2 : line.ends_with("\n") ? 1 : 0;
    {
      const std::string tok = fmt::format("#{}:", h.nextId);
      std::string out = line.substr(0, q) + tok;
      std::string rest = line.substr(q + idLen);
      const size_t want = line.size();
      if (out.size() + rest.size() > want) {
        const size_t extra = out.size() + rest.size() - want;
        if (rest.size() >= extra + nlLen) {
          rest.erase(0, extra);
          out += rest;
        }
      } else {
        out += std::string(want - out.size() - rest.size(), 'h') + rest;
      }
      if (out.size() == want) {
        h.writtenAt[h.nextId] = h.disruptions;
        if (into != nullptr) into->insert(h.nextId);
        ++h.nextId;
        return out;
      }
    }
    return std::string(line.size() - nlLen, 'h') + line.substr(line.size() - nlLen);
  }
  // How far the lines of `text`, written over `c`, may go unread by a
  // reader whose record holds the lines of `c` that end at `p`: the check
  // reads on where the window it compares is alike (nothing before p is
  // read again) and reads again from the first changed line after the
  // evidence; a read of new data compares the newest lines first, a start
  // and a file at its size the whole record.
  // `lines`: starts(c).
  static size_t hiddenBefore(const std::string& c, const std::vector<size_t>& lines, const std::string& text, size_t p,
                             const std::set<size_t>& splits) {
    std::vector<lineSum> sums;
    // A record holds kRecordLines entries at the most, each a line or a
    // part of one: the lines before those are never in it.
    const auto last = static_cast<size_t>(std::lower_bound(lines.begin(), lines.end(), p) - lines.begin());
    for (size_t j = last > kRecordLines ? last - kRecordLines : 0; j < last; ++j) {
      const size_t at = lines[j];
      const size_t nl = c.find('\n', at);
      const size_t end = std::min(nl == std::string::npos ? c.size() : nl + 1, p);
      // A line the reader started again inside: its parts.
      size_t from = at;
      for (auto it = splits.upper_bound(at); it != splits.end() && *it < end; ++it) {
        sums.push_back(SumOf(static_cast<int64_t>(from), std::string_view(c).substr(from, *it - from)));
        from = *it;
      }
      sums.push_back(SumOf(static_cast<int64_t>(from), std::string_view(c).substr(from, end - from)));
    }
    // A reader's record may hold a few fewer of them (the lines before a
    // rewrite read again, kept from a record that held the rewritten ones).
    size_t hidden = 0;
    const size_t most = std::min(sums.size(), kRecordLines);
    for (size_t k = most > kEvidenceLines ? most - kEvidenceLines : 1; k <= most; ++k) {
      lineRecord rec;
      for (size_t i = sums.size() - k; i < sums.size(); ++i) rec.push(sums[i]);
      for (const bool whole : {false, true}) {
        bytesView view(0, text);
        const recordCheck r = Check(rec, view, text.size() > p && text[p] != '\0', false, whole);
        if (r.verdict == recordCheck::kSame) hidden = std::max(hidden, p);
        if (r.verdict == recordCheck::kRewritten) hidden = std::max(hidden, static_cast<size_t>(r.from));
      }
    }
    return hidden;
  }
  // The same shape written again from 0 (a crash loop through `>`, a cron
  // job): each told-apart line by a new one of its length, the other lines
  // alike; perhaps more lines after them; in one write or many.
  template <typename Append>
  void sameShape(history& h, readerSide& s, Append& append) {
    ++h.disruptions;
    const std::string old = h.content;
    std::string text;
    const std::vector<size_t> at = starts(old);
    for (size_t i = 0; i < at.size(); ++i)
      text += sameLength(h, old.substr(at[i], (i + 1 < at.size() ? at[i + 1] : old.size()) - at[i]));
    const size_t same = text.size();
    if (h.chance(0.5)) text += someLines(h, 1 + h.pick(12), false);
    // Where a check may compare a window that reads alike, the new lines
    // before its end may go unread: the check comes at the reader's
    // position, or at the end of what it read ahead of it (any line end up
    // to the file's end).
    const auto readPos = static_cast<size_t>(std::clamp<int64_t>(s.r->ReadPos(), 0, static_cast<int64_t>(old.size())));
    auto alikeBefore = [&h, old, at, readPos](const std::string& bytes, size_t upTo) {
      size_t hides = 0;
      // A reader that started again inside a line checks its record there,
      // before it hands out the line's rest.
      if (readPos > 0 && readPos < old.size() && !std::binary_search(at.begin(), at.end(), readPos)) {
        hides = std::max(hides, hiddenBefore(old, at, bytes, readPos, h.splits));
        hides = std::max(hides, hiddenBefore(old, at, bytes, readPos, {}));
      }
      for (size_t i = 0; i < at.size(); ++i) {
        const size_t p = i + 1 < at.size() ? at[i + 1] : old.size();
        if (p >= readPos) hides = std::max(hides, hiddenBefore(old, at, bytes, p, h.splits));
        // The places a reader started again at before a truncation it did
        // not see may still split its record's lines, or not.
        if (p >= readPos) hides = std::max(hides, hiddenBefore(old, at, bytes, p, {}));
      }
      eachId(std::string_view(bytes).substr(0, std::min(hides, upTo)), [&](int64_t id) { h.mayHide.insert(id); });
      return hides;
    };
    const size_t hides = alikeBefore(text, same);
    truncateFile(h, 0);
    h.ownOffset = -1;
    noteSameHead(h, old, text);
    const bool pieces = h.chance(0.3);
    h.steps.push_back(fmt::format("the same shape written again from 0 to {} bytes (of {}){}, alike to a check before {}",
                                  text.size(), old.size(), pieces ? " in pieces" : "", hides));
    const size_t looks = h.looks;
    if (h.chance(0.3)) readerStep(h, s);
    // A reader that looks between two parts of the write checks the bytes
    // written so far: a record whose oldest lines are alike there and whose
    // newer ones are not there yet reads as a footer rewritten behind them.
    h.beforeLook = [&](size_t written) { alikeBefore(text.substr(0, written), same); };
    append(text, pieces);
    h.beforeLook = nullptr;
    // Not looked at yet: the next look checks the same record against the
    // bytes the file holds then, whatever was written since (a truncation
    // past the alike lines takes away the changed lines after them that
    // told a truncation, and leaves them as a footer's evidence).
    if (h.looks == looks) {
      h.nextLook = [&h, alikeBefore, before = std::move(h.nextLook)] {
        if (before) before();
        alikeBefore(h.content, h.content.size());
      };
    }
  }
  // A new file renamed over the file: the old one is read to its end (as
  // a file rotated away is), and a reader of the new one starts.
  void renameOver(history& h, readerSide& s) {
    ++h.disruptions;
    if (!s.lagging.empty()) {
      ackAll(s.lagging);
      s.lagging.clear();
    }
    if (!h.content.empty() && h.content.back() != '\n')
      writeFile(h, "\n", h.ownOffset >= 0 ? h.ownOffset : static_cast<int64_t>(h.content.size()), false);
    for (int i = 0; i < 2; ++i) {
      auto events = ReadAll(*s.r);
      count(h, events);
      ackAll(events);
    }
    expectNothingLost(h);
    s.r->persistAcked();
    s.r->Retire();
    s.r.reset();
    WatermarkStore().clearForTest();
    h.oldFiles.push_back(s.f->ID);
    const std::string text = toldApart(h, 6 + h.pick(60)) + someLines(h, h.pick(20), false);
    const std::string tmp = h.path + ".new";
    {
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    ASSERT_EQ(::rename(tmp.c_str(), h.path.c_str()), 0);
    h.content = text;
    h.nextLook = nullptr;
    h.ownOffset = -1;
    h.sameHead.clear();
    h.splits.clear();
    s.f = Open(h.path);
    ASSERT_NE(s.f, nullptr);
    s.r = Started(s.f);
    h.steps.push_back(fmt::format("a new file of {} bytes renamed over it", text.size()));
  }

  void writerStep(history& h, readerSide& s) {
    const uint64_t op = h.pick(100);
    const std::vector<size_t> at = starts(h.content);
    auto append = [&](const std::string& text, bool pieces) {
      // In one write, or in many (a line written in pieces: the reader may
      // meet a partial line).
      size_t done = 0;
      while (done < text.size()) {
        size_t n = pieces ? 1 + h.pick(std::min<size_t>(text.size() - done, 200)) : text.size() - done;
        // Never inside a "#<n>:" (the oracle tells lines apart by it whole).
        while (done + n < text.size() && insideId(text, done + n)) ++n;
        if (h.ownOffset >= 0) {
          // Over bytes there (a second writer's): a rewrite in place, its
          // lines read again only where a check compares them.
          if (h.ownOffset < static_cast<int64_t>(h.content.size())) {
            ++h.disruptions;
            eachId(text.substr(done, n), [&](int64_t id) { h.header.insert(id); });
          }
          writeFile(h, text.substr(done, n), h.ownOffset, false);
          h.ownOffset += static_cast<int64_t>(n);
        } else {
          writeFile(h, text.substr(done, n), static_cast<int64_t>(h.content.size()), false);
        }
        done += n;
        if (pieces && done < text.size() && h.chance(0.3)) {
          if (h.beforeLook) h.beforeLook(done);
          readerStep(h, s);
        }
      }
    };
    if (op < 38 || at.size() < 2) {
      const bool pieces = h.chance(0.3);
      const std::string text = someLines(h, 1 + h.pick(12), false);
      h.steps.push_back(fmt::format("append {} bytes{}{}", text.size(), pieces ? " in pieces" : "", h.ownOffset >= 0 ? fmt::format(" at {}", h.ownOffset) : ""));
      append(text, pieces);
    } else if (op < 48) {
      // The last k lines rewritten: a footer moved on behind new lines, or
      // the last lines written again.
      const size_t k = 1 + h.pick(std::min<size_t>(at.size() - 1, h.chance(0.2) ? 70 : 8));
      const size_t from = at[at.size() - k];
      const std::string old = h.content.substr(from);
      // The lines written again after new ones are read again by rule:
      // they do not count as sent more than twice.
      const bool moved = h.chance(0.5);
      if (moved) eachId(old, [&](int64_t id) { h.rewritten.insert(id); });
      std::string text = moved ? someLines(h, 1 + h.pick(4), false) + old : someLines(h, k, false);
      if (!old.empty() && old.back() != '\n' && h.chance(0.5)) text += "tail";
      // Within reach: the rewritten lines fit the record's footer part, and
      // a told-apart line stands among the lines just before them.
      size_t evidence = 0;
      for (size_t i = at.size() - k; i-- > 0 && i + kEvidenceLines >= at.size() - k;) {
        const size_t end = i + 1 < at.size() ? at[i + 1] : h.content.size();
        // A line a reader started again inside is two parts in its record,
        // neither of them evidence.
        if (const auto split = h.splits.upper_bound(at[i]); split != h.splits.end() && *split < end) continue;
        std::string line = h.content.substr(at[i], end - at[i]);
        eachId(line, [&](int64_t) { ++evidence; });
      }
      if (k > kFooterLines - 8 || old.size() > static_cast<size_t>(kFooterSpan) - 8192 || evidence < kEvidenceNeeded)
        ++h.disruptions;
      noteSameHead(h, old, text);
      writeFile(h, text, static_cast<int64_t>(from), true);
      // The writer sought back: it goes on at the end.
      h.ownOffset = -1;
      h.steps.push_back(fmt::format("last {} lines rewritten from {} -> {} bytes", k, from, h.content.size()));
    } else if (op < 55) {
      // The first k lines rewritten in place, each to its length: read
      // from the start again while the record reaches them.
      ++h.disruptions;
      const size_t k = 1 + h.pick(std::min<size_t>(at.size(), 3));
      std::string text;
      for (size_t i = 0; i < k; ++i) {
        const size_t len = (i + 1 < at.size() ? at[i + 1] : h.content.size()) - at[i];
        std::string line = h.content.substr(at[i], len);
        const bool hasNl = !line.empty() && line.back() == '\n';
        std::string fresh = fmt::format("#{}:", h.nextId);
        if (fresh.size() + (hasNl ? 1 : 0) <= len) {
          h.writtenAt[h.nextId] = h.disruptions;
          h.header.insert(h.nextId++);
          fresh.resize(len - (hasNl ? 1 : 0), 'h');
        } else {
          fresh = std::string(len - (hasNl ? 1 : 0), 'h');
        }
        text += fresh + (hasNl ? "\n" : "");
      }
      writeFile(h, text, 0, false);
      h.steps.push_back(fmt::format("first {} lines rewritten in place", k));
    } else if (op < 66) {
      // Truncated to 0 or to a middle offset, then written again shorter,
      // as long or longer, in one write or many.
      ++h.disruptions;
      const int64_t old = static_cast<int64_t>(h.content.size());
      const int64_t cut = h.chance(0.5) ? 0 : static_cast<int64_t>(h.pick(static_cast<uint64_t>(old)));
      const std::string before = h.content.substr(static_cast<size_t>(cut));
      truncateFile(h, cut);
      h.ownOffset = -1;
      const uint64_t shape = h.pick(3);
      const int64_t want = shape == 0 ? (old - cut) / 2 : shape == 1 ? old - cut : (old - cut) * 2;
      std::string text = toldApart(h, 6 + h.pick(60));
      while (static_cast<int64_t>(text.size()) < want) text += oneLine(h);
      if (shape == 1 && static_cast<int64_t>(text.size()) > want && want > 0) {
        text.resize(static_cast<size_t>(want));
        text.back() = '\n';
      }
      noteSameHead(h, before, text);
      const bool pieces = h.chance(0.3);
      h.steps.push_back(fmt::format("truncated to {} of {}, written again to {}{}", cut, old, cut + static_cast<int64_t>(text.size()), pieces ? " in pieces" : ""));
      if (h.chance(0.3)) readerStep(h, s);
      append(text, pieces);
    } else if (op < 74) {
      sameShape(h, s, append);
    } else if (op < 78) {
      // A run of identical lines longer than the record's reach.
      const std::string line = h.chance(0.5) ? "heartbeat ok" + h.nl : h.chance(0.5) ? h.nl : "}" + h.nl;
      std::string text;
      for (size_t i = kRecordLines + h.pick(40); i > 0; --i) text += line;
      const bool pieces = h.chance(0.3);
      h.steps.push_back(fmt::format("append {} identical lines{}", text.size() / line.size(), pieces ? " in pieces" : ""));
      append(text, pieces);
    } else if (op < 82) {
      // A line before the last rewritten in place to its length.
      ++h.disruptions;
      const size_t i = h.pick(at.size() - 1);
      const std::string line = h.content.substr(at[i], at[i + 1] - at[i]);
      const std::string text = sameLength(h, line, &h.header);
      writeFile(h, text, static_cast<int64_t>(at[i]), false);
      h.steps.push_back(fmt::format("line {} at {} rewritten in place ({} bytes)", i, at[i], text.size()));
    } else if (op < 86) {
      // A second writer at its own offset, a line start among the last
      // ones: it writes over them (what it leaves of a line stays). Its
      // lines written over lines that were there are rewrites in place:
      // read again only where a check compares them.
      ++h.disruptions;
      const size_t i = at.size() - 1 - h.pick(std::min<size_t>(at.size(), 5));
      const int64_t firstId = h.nextId;
      const std::string text = someLines(h, 1 + h.pick(4), h.chance(0.5));
      eachId(text, [&](int64_t id) {
        if (id >= firstId && at[i] + text.find(fmt::format("#{}:", id)) < h.content.size()) h.header.insert(id);
      });
      writeFile(h, text, static_cast<int64_t>(at[i]), false);
      h.steps.push_back(fmt::format("a second writer wrote {} bytes at {}", text.size(), at[i]));
    } else if (op < 89) {
      renameOver(h, s);
    } else if (op < 95) {
      // Copy-truncate: the writer goes on at 0 (O_APPEND) or at its own
      // offset, leaving zeros before it.
      ++h.disruptions;
      const int64_t old = static_cast<int64_t>(h.content.size());
      const std::string before = h.content;
      truncateFile(h, 0);
      h.ownOffset = h.chance(0.5) ? old : -1;
      h.steps.push_back(fmt::format("copy-truncated at {}, writer {}", old, h.ownOffset >= 0 ? "at its offset" : "appends"));
      if (h.chance(0.3)) readerStep(h, s);
      const std::string text = toldApart(h, 6 + h.pick(60)) + someLines(h, h.pick(8), false);
      if (h.ownOffset < 0) noteSameHead(h, before, text);
      append(text, false);
    } else {
      // Truncated and preallocated (zeros to the old size), then written
      // from 0.
      ++h.disruptions;
      const int64_t old = static_cast<int64_t>(h.content.size());
      const std::string before = h.content;
      truncateFile(h, 0);
      h.ownOffset = -1;
      writeFile(h, std::string(static_cast<size_t>(old), '\0'), 0, false);
      if (h.chance(0.3)) readerStep(h, s);
      std::string text = toldApart(h, 6 + h.pick(60)) + someLines(h, h.pick(8), false);
      noteSameHead(h, before, text);
      writeFile(h, text, 0, false);
      h.steps.push_back(fmt::format("zeros to {}, written from 0 ({} bytes)", old, text.size()));
    }
  }

  void runHistory(uint64_t seed) {
    // QUORVAND_MODEL_TRACE=1: the reader's own lines of a failing history.
    std::unique_ptr<testsupport::LogCapture> trace;
    if (std::getenv("QUORVAND_MODEL_TRACE") != nullptr)
      trace = std::make_unique<testsupport::LogCapture>("quorvand/pipeline/input/file", "trace");
    const int failuresBefore = failures_;
    struct printTrace {
      std::unique_ptr<testsupport::LogCapture>& t;
      const int& now;
      int before;
      ~printTrace() {
        if (t && now != before) std::cout << t->Text() << "\n";
      }
    } printer{trace, failures_, failuresBefore};
    history h(seed);
    if (h.chance(0.2)) h.nl = "\r\n";
    h.path = Write(fmt::format("h{}.log", seed), "");
    readerSide s;
    writeFile(h, toldApart(h, 6 + h.pick(60)) + someLines(h, h.pick(20), false), 0, false);
    h.steps.push_back(fmt::format("written ({} bytes)", h.content.size()));
    s.f = Open(h.path);
    ASSERT_NE(s.f, nullptr);
    s.r = Started(s.f);
    const uint64_t n = 5 + h.pick(25);
    for (uint64_t i = 0; i < n && failures_ == failuresBefore; ++i) {
      writerStep(h, s);
      readerStep(h, s);
    }
    // The end: the last line finished, everything read.
    if (!h.content.empty() && h.content.back() != '\n') writeFile(h, "\n", h.ownOffset >= 0 ? h.ownOffset : static_cast<int64_t>(h.content.size()), false);
    look(h);
    if (!s.lagging.empty()) {
      ackAll(s.lagging);
      s.lagging.clear();
      restart(s);
    }
    for (int i = 0; i < 2; ++i) {
      auto events = ReadAll(*s.r);
      count(h, events);
      ackAll(events);
    }
    h.steps.push_back("end: read to the end");
    expectNothingLost(h);
    for (const auto& [id, times] : h.sent) {
      const auto w = h.writtenAt.find(id);
      const int bound = 2 + h.disruptions - (w != h.writtenAt.end() ? w->second : 0);
      if (times > bound && !h.rewritten.contains(id) && ++failures_ < 1000)
        ADD_FAILURE() << "seed " << h.seed << ": line #" << id << " sent " << times << " times (at most " << bound
                      << "); steps:\n" << fmt::format("{}", fmt::join(h.steps, "\n"));
    }
    for (const auto& id : h.oldFiles) (void)store_->Forget(id, "splunk");
    s.r->Retire();
    s.r.reset();
    WatermarkStore().clearForTest();
    (void)store_->Forget(s.f->ID, "splunk");
    ::unlink(h.path.c_str());
  }
  int failures_ = 0;
};

TEST_F(ReaderModelTest, FixedSeedsOfWriterHistories) {
  std::vector<uint64_t> seeds;
  for (uint64_t seed = 1; seed <= 150; ++seed) seeds.push_back(seed);
  // Histories that once broke the reader.
  for (uint64_t seed : {1141, 1218, 1252, 1265}) seeds.push_back(seed);
  // A long line being gathered from bytes buffered before a truncation
  // inside it.
  for (uint64_t seed : {100946, 101444, 106605, 134007, 137951, 171748, 172766, 174218}) seeds.push_back(seed);
  // Zeros buffered before lines were written over them, taken for a run
  // to skip.
  for (uint64_t seed : {106801, 149051}) seeds.push_back(seed);
  // The file cut inside skipped zeros and written again to its size.
  seeds.push_back(121511);
  // A line written where a piece handed out stood, beginning with the
  // piece's bytes.
  for (uint64_t seed : {125709, 136030}) seeds.push_back(seed);
  // A restart at a rewrite behind lagging acknowledgements, whose record
  // lacked the lines between the acknowledged position and the rewrite.
  seeds.push_back(116634);
  // A line appended in many pieces, each handed out as it came: the pieces
  // pushed the lines before it out of the record.
  seeds.push_back(5371);
  // A long line gathered from the buffer while lines were written before
  // it and it moved along, its last bytes a run of one letter.
  seeds.push_back(83447);
  // The same shape written again from 0, a second writer over the last
  // lines, a rewrite in the middle: changed first lines read on past, and
  // lines rewritten at the file's size while they waited in the buffer.
  for (uint64_t seed : {5007052, 5008032, 5040751, 5074777, 5000256, 5001247, 5001598, 5001825, 5002424, 5002755})
    seeds.push_back(seed);
  // The same shape written again in pieces behind lagging acknowledgements:
  // the reader started again between two parts, its record's oldest lines
  // alike in the part written and its newer ones not written yet.
  seeds.push_back(5061187);
  // A reader behind its buffer while the file was truncated and written
  // again twice past its position: the buffered old lines went out and
  // moved its record into a run the new content holds alike.
  seeds.push_back(5084564);
  // The rest of a line read from inside it after a start, met once in a
  // record of alike lines, taken for evidence of a rewritten last line.
  for (uint64_t seed : {5048067, 5066236, 9029751, 9029906}) seeds.push_back(seed);
  // A same-shape rewrite nobody looked at, then a truncation past its
  // alike lines: the next start finds them a footer's evidence.
  seeds.push_back(9034430);
  // Last lines rewritten after a told-apart line the reader started again
  // inside: the record's evidence was its rest, which is none, and the
  // file is read again from its start.
  for (uint64_t seed : {9051939, 9053757}) seeds.push_back(seed);
  // A reader started again inside a long line handed out in pieces: its
  // check at that place, before the line's rest, finds the changed lines
  // after its evidence a rewritten end.
  seeds.push_back(20078546);
  for (uint64_t seed : seeds) {
    if (failures_ != 0) break;
    runHistory(seed);
  }
}

TEST_F(ReaderModelTest, ManyWriterHistories) {
  const char* n = std::getenv("QUORVAND_MODEL_HISTORIES");
  if (n == nullptr) GTEST_SKIP() << "QUORVAND_MODEL_HISTORIES=<count> runs it";
  const char* first = std::getenv("QUORVAND_MODEL_FIRST_SEED");
  const uint64_t from = first != nullptr ? std::strtoull(first, nullptr, 10) : 1000;
  const uint64_t count = std::strtoull(n, nullptr, 10);
  std::vector<uint64_t> failed;
  for (uint64_t seed = from; seed < from + count && failed.size() < 20; ++seed) {
    const int before = failures_;
    runHistory(seed);
    if (failures_ != before) failed.push_back(seed);
  }
  EXPECT_TRUE(failed.empty()) << "histories that failed: " << fmt::format("{}", fmt::join(failed, " "));
  std::cout << "writer histories run: seeds " << from << " to " << from + count - 1 << ", failed: " << failed.size() << "\n";
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
