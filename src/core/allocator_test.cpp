#include "core/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/heap.h"

namespace quorvand::core {
namespace {

using keptString = KeptString;

TEST(KeptAllocatorTest, ContainersOfKeptRecordsWorkAsUsual) {
  // Whatever the allocator underneath: strings past the inline buffer,
  // nodes, rebinding and moves.
  std::map<keptString, std::vector<keptString, KeptAllocator<keptString>>, std::less<>,
           KeptAllocator<std::pair<const keptString, std::vector<keptString, KeptAllocator<keptString>>>>>
      book;
  for (int i = 0; i < 1000; i++) {
    keptString key("pod-uid-0000-0000-0000-" + std::to_string(i));
    book[key].emplace_back(std::string(100, 'x').c_str());
  }
  EXPECT_EQ(book.size(), 1000u);
  EXPECT_EQ(book.find(std::string_view("pod-uid-0000-0000-0000-999"))->second.front().size(), 100u);
  auto moved = std::move(book);
  for (auto it = moved.begin(); it != moved.end();) it = moved.erase(it);
  EXPECT_TRUE(moved.empty());
  KeptAllocator<char> a;
  char* zero = a.allocate(0);
  a.deallocate(zero, 0);
  EXPECT_THROW((void)KeptAllocator<uint64_t>().allocate(static_cast<size_t>(-1) / 4), std::bad_array_new_length);
}

// The rest needs the executable's allocator, which this test program is
// linked with when the build has it.
class KeptArenaTest : public testing::Test {
 protected:
  void SetUp() override {
    ctl_ = Mallctl();
    if (!testsupport::HeapStatsAvailable()) GTEST_SKIP() << "not linked with jemalloc";
  }

  unsigned arenaOf(void* p) {
    unsigned arena = 0;
    size_t len = sizeof(arena);
    EXPECT_EQ(ctl_("arenas.lookup", &arena, &len, &p, sizeof(p)), 0);
    return arena;
  }

  MallctlFn ctl_ = nullptr;
};

TEST_F(KeptArenaTest, BlocksComeFromAnArenaOfTheirOwn) {
  std::vector<void*> kept, other;
  for (size_t size : {8, 48, 80, 224, 4096, 100000}) {
    kept.push_back(AllocateKept(size));
    other.push_back(::operator new(size));
  }
  for (void* p : kept) EXPECT_EQ(arenaOf(p), static_cast<unsigned>(KeptArena()));
  for (void* p : other) EXPECT_NE(arenaOf(p), static_cast<unsigned>(KeptArena()));
  const size_t sizes[] = {8, 48, 80, 224, 4096, 100000};
  for (size_t i = 0; i < kept.size(); i++) {
    FreeKept(kept[i], sizes[i]);
    ::operator delete(other[i], sizes[i]);
  }
}

// A burst: many short-lived blocks, and among them a few records that
// outlive it. Made from the same heap, the records keep the burst's slabs
// resident; made apart, they hold only their own.
TEST_F(KeptArenaTest, RecordsMadeDuringABurstDoNotKeepItsPagesResident) {
  struct row {
    const char* name;
    bool kept;
  };
  for (const row& r : {row{"from the common heap", false}, row{"kept apart", true}}) {
    SCOPED_TRACE(r.name);
    constexpr size_t kRecords = 5000, kPerRecord = 40, kSize = 48;
    std::vector<void*> records;
    const auto grown = testsupport::PagesLeftByBurst(kRecords, kPerRecord, {kSize}, [&](size_t) {
      records.push_back(r.kept ? AllocateKept(kSize) : ::operator new(kSize));
    });
    ASSERT_TRUE(grown.has_value());
    if (r.kept) {
      EXPECT_LT(*grown, 1 << 20) << "5,000 records of 48 bytes";
    } else {
      // Shows the fixture reproduces what the arena is for.
      EXPECT_GT(*grown, 4 << 20);
    }
    for (void* p : records) r.kept ? FreeKept(p, kSize) : ::operator delete(p, kSize);
  }
}

}  // namespace
}  // namespace quorvand::core
