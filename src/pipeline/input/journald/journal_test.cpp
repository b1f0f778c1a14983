#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::journald {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::SameStamp;
using testutil::TestEntry;
using testutil::WriteJournal;

struct JournalTest : ::testing::Test {
  testsupport::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "journal";
  void SetUp() override { std::filesystem::create_directories(dir); }
  std::unique_ptr<JournalReader> open() {
    auto j = OpenJournal(dir.string());
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : nullptr;
  }
  // Reads forward to the end; returns the MESSAGE of every entry.
  static std::vector<std::string> readAll(JournalReader& j, size_t max = SIZE_MAX) {
    std::vector<std::string> out;
    while (out.size() < max) {
      auto n = j.Next();
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) break;
      auto e = j.GetEntry();
      EXPECT_TRUE(e && *e);
      out.push_back((*e)->Fields["MESSAGE"]);
    }
    return out;
  }
};

// What journalctl makes of the file: its entries in JSON, one a line.
std::vector<std::string> journalctlEntries(const std::filesystem::path& file) {
  std::string out = testsupport::Run({"/usr/bin/journalctl", "--file", file.string(), "-o", "json", "--no-pager"}).out;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

// A journal file with some of its bytes overwritten is read as journalctl
// reads it: every entry it shows, the unreadable fields left out and
// counted, and no error.
TEST_F(JournalTest, ADamagedFileYieldsWhatJournalctlYields) {
  struct Case {
    const char* name;
    // Overwrites bytes of the file's content.
    std::function<size_t(std::string&)> damage;  // the fields made unreadable, when known
  };
  const Case cases[] = {
      {"field names", [](std::string& b) {
         // 300 MESSAGE fields, every third one, lose their name and "=".
         size_t n = 0, k = 0;
         for (size_t at = b.find("MESSAGE=message"); at != std::string::npos && n < 300;
              at = b.find("MESSAGE=message", at + 1)) {
           if (k++ % 3 != 0) continue;
           b.replace(at, 8, "########");
           ++n;
         }
         return n;
       }},
      {"random spans", [](std::string& b) {
         uint64_t x = 7;
         for (int i = 0; i < 300; ++i) {
           x = x * 6364136223846793005u + 1442695040888963407u;
           size_t at = 4096 + (x >> 20) % (b.size() - 4096 - 8);
           b.replace(at, 8, std::string(8, '\xff'));
         }
         return size_t{0};
       }},
  };
  std::vector<TestEntry> entries;
  for (int i = 0; i < 1000; ++i)
    entries.push_back({1700000000000000u + static_cast<uint64_t>(i) * 1000, 1000u + static_cast<uint64_t>(i) * 1000,
                       {{"MESSAGE", "message " + std::to_string(i)}, {"PRIORITY", std::to_string(i % 8)}, {"N", std::to_string(i)}}});
  const auto clean = tmp.path() / "clean.journal";
  WriteJournal(clean, entries);
  std::string bytes;
  {
    std::ifstream in(clean, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string damaged = bytes;
    const size_t broken = c.damage(damaged);
    const auto file = dir / "d.journal";
    std::ofstream(file, std::ios::binary) << damaged;
    auto want = journalctlEntries(file);
    ASSERT_GT(want.size(), 0u);
    size_t withMessage = 0;
    for (auto& l : want) withMessage += l.find("\"MESSAGE\":") != std::string::npos;

    auto j = open();
    size_t got = 0, gotMessage = 0, skipped = 0;
    for (;;) {
      auto n = j->Next();
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      auto e = j->GetEntry();
      ASSERT_TRUE(e && *e) << (e ? "no entry" : e.error().Message());
      ++got;
      gotMessage += (*e)->Fields.contains("MESSAGE");
      skipped += (*e)->Skipped;
    }
    EXPECT_EQ(got, want.size());
    EXPECT_EQ(gotMessage, withMessage);
    if (broken != 0) {
      EXPECT_EQ(got, entries.size());
      EXPECT_EQ(skipped, broken);
      EXPECT_EQ(gotMessage, entries.size() - broken);
    }
  }
}

// A file libsystemd cannot open (cut short) is passed over when the folder
// is read; it is named once, with the reason, until it changes.
TEST_F(JournalTest, AFileThatCannotBeOpenedIsNamedOnce) {
  std::vector<TestEntry> entries;
  for (int i = 0; i < 500; ++i)
    entries.push_back({1700000000000000u + static_cast<uint64_t>(i), 1000u + static_cast<uint64_t>(i),
                       {{"MESSAGE", "entry " + std::to_string(i) + std::string(100, 'x')}}});
  WriteJournal(dir / "good.journal", {{1690000000000000, 10, {{"MESSAGE", "good"}}}});
  WriteJournal(dir / "cut.journal", entries);
  std::filesystem::resize_file(dir / "cut.journal", std::filesystem::file_size(dir / "cut.journal") * 2 / 3);
  std::map<std::string, FileStamp> seen;
  auto bad = UnopenableFiles(dir.string(), seen);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].first, (dir / "cut.journal").string());
  EXPECT_FALSE(bad[0].second.empty());
  EXPECT_TRUE(UnopenableFiles(dir.string(), seen).empty());  // said once
  auto j = open();
  EXPECT_EQ(readAll(*j), (std::vector<std::string>{"good"}));
  // Changed, it is looked at again.
  std::filesystem::resize_file(dir / "cut.journal", std::filesystem::file_size(dir / "cut.journal") / 2);
  EXPECT_EQ(UnopenableFiles(dir.string(), seen).size(), 1u);
}

TEST_F(JournalTest, ReadsEntriesAndStopsAtTheEnd) {
  WriteJournal(dir / "x.journal", {{1700000000000000, 1000, {{"MESSAGE", "a=b=c"}, {"_HOSTNAME", "h"}}},
                                   {1700000000000001, 1001, {{"MESSAGE", "two"}}}});
  auto j = open();
  auto n = j->Next();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto e = j->GetEntry();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->RealtimeUsec, 1700000000000000u);
  EXPECT_EQ((*e)->MonotonicUsec, 1000u);
  EXPECT_EQ((*e)->BootID, testutil::kBoot);
  EXPECT_NE((*e)->Cursor.find("i=1;"), std::string::npos);
  EXPECT_EQ((*e)->Fields["MESSAGE"], "a=b=c");  // only the first "=" splits
  EXPECT_EQ((*e)->Fields["_HOSTNAME"], "h");
  EXPECT_EQ(*j->Next(), 1u);
  EXPECT_EQ(*j->Next(), 0u);
  EXPECT_EQ(*j->Next(), 0u);
  EXPECT_TRUE(j->Close());
}

TEST_F(JournalTest, MissingDirectoryFailsToOpen) {
  auto j = OpenJournal((dir / "nope").string());
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(),
            "failed to sd_journal_open_directory from " + (dir / "nope").string() + ": no such file or directory");
}

TEST_F(JournalTest, RejectedMatchIsAnError) {
  WriteJournal(dir / "x.journal", SameStamp(1, 1700000000000000, 1000, "m"));
  auto j = open();
  auto r = j->AddMatch("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to sd_journal_add_match \"bad\": invalid argument");
  EXPECT_TRUE(j->AddMatch("MESSAGE=m0"));
  EXPECT_EQ(readAll(*j), std::vector<std::string>{"m0"});
}

TEST_F(JournalTest, PreviousAtTheHeadKeepsPosition) {
  WriteJournal(dir / "x.journal", SameStamp(3, 1700000000000000, 1000, "m"));
  auto j = open();
  EXPECT_EQ(*j->Next(), 1u);
  EXPECT_EQ(*j->Previous(), 0u);
  EXPECT_EQ(readAll(*j), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(JournalTest, SeekTailThenNextFindsNothing) {
  WriteJournal(dir / "x.journal", SameStamp(3, 1700000000000000, 1000, "m"));
  auto j = open();
  ASSERT_TRUE(j->SeekTail());
  EXPECT_EQ(*j->Previous(), 1u);
  EXPECT_EQ((*j->GetEntry())->Fields["MESSAGE"], "m2");
  ASSERT_TRUE(j->SeekRealTimeUsec(1700000000000001));
  EXPECT_EQ(readAll(*j), (std::vector<std::string>{"m1", "m2"}));
}

// A file added while the reader stands among entries of one stamp: the
// reader goes back to its last entry and neither repeats nor skips one.
struct FileAdded : JournalTest, ::testing::WithParamInterface<std::pair<size_t, size_t>> {};

TEST_P(FileAdded, RepeatsNoEntryAndSkipsNone) {
  auto [total, before] = GetParam();
  WriteJournal(dir / "x.journal", SameStamp(total, 1700000000000000, 1000, "x"));
  auto j = open();
  auto got = readAll(*j, before);
  ASSERT_EQ(got.size(), before);
  WriteJournal(dir / "y.journal", SameStamp(2, 1700000001000000, 2000, "y"));
  auto rest = readAll(*j);
  got.insert(got.end(), rest.begin(), rest.end());
  std::set<std::string> uniq(got.begin(), got.end());
  EXPECT_EQ(uniq.size(), got.size()) << "an entry came twice";
  EXPECT_EQ(got.size(), total + 2);
  EXPECT_EQ(got.back(), "y1");
}

INSTANTIATE_TEST_SUITE_P(Ties, FileAdded,
                         ::testing::Values(std::pair<size_t, size_t>{3, 2}, std::pair<size_t, size_t>{3, 0},
                                           std::pair<size_t, size_t>{1100, 1030},
                                           std::pair<size_t, size_t>{1100, 1024}));

// A reader that swaps its handle after a budget of bytes read returns what
// a reader keeping one handle returns: every entry once and in order, ties
// of one stamp across a swap included, its matches kept on the new handle.
struct Reopening : JournalTest, ::testing::WithParamInterface<std::tuple<size_t, size_t, const char*>> {
  // budget, entries per stamp, match ("" = none)
};

TEST_P(Reopening, ReturnsWhatOneHandleReturns) {
  auto [budget, perStamp, match] = GetParam();
  for (int file = 0; file < 2; ++file) {
    std::vector<TestEntry> es;
    for (size_t i = 0; i < 60; ++i) {
      size_t n = static_cast<size_t>(file) * 60 + i;
      es.push_back({1700000000000000 + n / perStamp, 1000 + n / perStamp,
                    {{"MESSAGE", "m" + std::to_string(n)}, {"K", n % 3 == 0 ? "three" : "other"}}});
    }
    WriteJournal(dir / (std::string(1, static_cast<char>('a' + file)) + ".journal"), es);
  }
  auto read = [&](size_t reopenAfter) {
    auto j = OpenJournal(dir.string(), JournalOptions{reopenAfter});
    EXPECT_TRUE(j);
    if (*match) {
      EXPECT_TRUE((*j)->AddMatch(match));
    }
    std::vector<std::string> got;
    for (;;) {
      auto n = (*j)->Next();
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) break;
      auto e = (*j)->GetEntry();
      EXPECT_TRUE(e && *e);
      got.push_back((*e)->Fields["MESSAGE"] + " " + (*e)->Cursor);
    }
    return got;
  };
  auto once = read(0);
  EXPECT_EQ(once.size(), *match ? 40u : 120u);
  EXPECT_EQ(read(budget), once);
}

INSTANTIATE_TEST_SUITE_P(Budgets, Reopening,
                         ::testing::Values(std::make_tuple(size_t{1}, size_t{1}, ""),
                                           std::make_tuple(size_t{1}, size_t{7}, ""),
                                           std::make_tuple(size_t{1500}, size_t{120}, ""),
                                           std::make_tuple(size_t{1}, size_t{4}, "K=three"),
                                           std::make_tuple(size_t{1500}, size_t{120}, "K=three")));

// A new handle that cannot be opened (the directory is gone) leaves the
// reader on the handle it has, whose files are still open.
TEST_F(JournalTest, ReopenThatFailsKeepsReadingTheOpenHandle) {
  std::vector<TestEntry> es;
  for (uint64_t i = 0; i < 5; ++i) es.push_back({1700000000000000 + i, 1000 + i, {{"MESSAGE", "m" + std::to_string(i)}}});
  WriteJournal(dir / "x.journal", es);
  auto j = OpenJournal(dir.string(), JournalOptions{1});
  ASSERT_TRUE(j);
  EXPECT_EQ(readAll(**j, 1), std::vector<std::string>{"m0"});
  std::filesystem::remove_all(dir);
  // The entries before the journal's newest are read without asking the
  // library for file changes; the newest one notices the directory went.
  EXPECT_EQ(readAll(**j, 3), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(JournalTest, WaitWithTinyTimeoutReturns) {
  WriteJournal(dir / "x.journal", SameStamp(1, 1700000000000000, 1000, "m"));
  auto j = open();
  EXPECT_TRUE(j->Wait(std::chrono::nanoseconds(999)));
}

// An entry of many large fields keeps at most its budget of values, the
// message up to the maximum whatever the others weigh; every field cut is
// named.
TEST_F(JournalTest, AnEntryKeepsItsMessageAndAtMostItsBudgetOfValues) {
  constexpr size_t kMax = 16 << 10;
  std::vector<std::pair<std::string, std::string>> fields;
  for (char c = 'A'; c <= 'F'; ++c) fields.emplace_back(std::string("BIG_") + c, std::string(kMax + 100, c));
  fields.emplace_back("MESSAGE", std::string(kMax * 2, 'm'));
  fields.emplace_back("SMALL", "s");
  WriteJournal(dir / "x.journal", {{1700000000000000, 1000, fields}});
  JournalOptions o;
  o.MaxFieldBytes = kMax;
  auto j = OpenJournal(dir.string(), o);
  ASSERT_TRUE(j) << j.error().Message();
  ASSERT_EQ(*(*j)->Next(), 1u);
  auto e = (*j)->GetEntry();
  ASSERT_TRUE(e && *e);
  const Entry& en = **e;
  EXPECT_EQ(en.Fields.at("MESSAGE"), std::string(kMax, 'm'));
  size_t total = 0;
  for (const auto& [k, v] : en.Fields) total += v.size();
  EXPECT_LE(total, JournalOptions::kEntryFieldsBudget * kMax + 4 * 256) << "the budget and the short values";
  EXPECT_EQ(en.Fields.at("SMALL"), "s") << "short values are kept past the budget";
  EXPECT_EQ(en.Fields.size(), 8u + 1) << "every field is there (and _BOOT_ID)";
  EXPECT_NE(std::find(en.Cut.begin(), en.Cut.end(), "MESSAGE"), en.Cut.end());
  EXPECT_EQ(en.Cut.size() + en.CutToBudget.size(), 1u + 6) << "the message and the six large ones";
  int shortened = 0;
  for (char c = 'A'; c <= 'F'; ++c) {
    // Named as cut at the maximum when it kept that much, else as cut to
    // what was left of the budget (the short fields took a little of it).
    const std::string name = std::string("BIG_") + c;
    const bool toBudget = std::find(en.CutToBudget.begin(), en.CutToBudget.end(), name) != en.CutToBudget.end();
    const bool atMax = std::find(en.Cut.begin(), en.Cut.end(), name) != en.Cut.end();
    shortened += en.Fields.at(name).size() == 256;
    EXPECT_NE(toBudget, atMax) << name;
    EXPECT_EQ(atMax, en.Fields.at(name).size() == kMax) << name;
  }
  EXPECT_EQ(shortened, 3) << "three share what the message leaves of the budget, the others keep a short value";
  EXPECT_EQ(en.Skipped, 0u);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::journald
