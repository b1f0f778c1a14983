/*
 * Tests the identifier generators, their text form, the process salt, the random source and the
 * UUIDs. Most generator tests run on a FakeWorld, whose clock and queued random values make every
 * expected second and sequence exact. The concurrency tests instead share one generator between
 * eight threads and count distinct texts. A few tests use the real clock, host name and random
 * source, and so check only properties that hold for whatever value comes back.
 */
#include "core/generator/generator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace quorvand::core::generator {
namespace { inline namespace QUORVAND_UNITY_ID {

using std::chrono::seconds;

// A point in time from whole seconds and nanoseconds since the epoch.
Time at(int64_t sec, int64_t nanos = 0) { return Time(seconds(sec)) + std::chrono::nanoseconds(nanos); }

// A clock the test sets and a random source that hands out queued values.
struct FakeWorld {
  Time now = at(1'700'000'000);
  std::vector<int64_t> randoms;
  int random_calls = 0;
  std::vector<int> random_sizes;

  // The functions capture this, so the FakeWorld must outlive the generators made from it; changes
  // to now and randoms take effect on the next New.
  Sources sources() {
    return Sources{[this] { return now; },
                   [this](int n) {
                     random_sizes.push_back(n);
                     // An empty queue yields 0 and still counts as a call.
                     int64_t v = randoms.empty() ? 0 : randoms.front();
                     if (!randoms.empty()) randoms.erase(randoms.begin());
                     ++random_calls;
                     return v;
                   }};
  }
};

TEST(ID64Test, SequenceAdvancesByOneWithinASecondAndRestartsRandomlyInTheNext) {
  FakeWorld w;
  w.randoms = {1000, 77};
  auto gen = NewID64GeneratorWith(w.sources());
  ID64 a = gen->New();
  // Still the same second, so the sequence must advance without another random draw.
  w.now += std::chrono::milliseconds(300);
  ID64 b = gen->New();
  EXPECT_EQ(a.SequenceNum(), 1000u);
  EXPECT_EQ(b.SequenceNum(), 1001u);
  EXPECT_EQ(a.Time(), at(1'700'000'000));
  EXPECT_EQ(w.random_calls, 1);
  EXPECT_EQ(w.random_sizes, std::vector<int>{3});

  // The 5 nanoseconds must vanish from the identifier, which keeps whole seconds only.
  w.now = at(1'700'000'001, 5);
  ID64 c = gen->New();
  EXPECT_EQ(c.SequenceNum(), 77u);
  EXPECT_EQ(c.Time(), at(1'700'000'001));
  EXPECT_EQ(w.random_calls, 2);
  // The new sequence value 77 is below 1001, so this order can come only from the second in the
  // high bits.
  EXPECT_LT(b, c);
  EXPECT_LT(b.String(), c.String());
}

TEST(ID64Test, LayoutHoldsSecondSaltAndSequence) {
  FakeWorld w;
  w.randoms = {0x123456};
  auto gen = NewID64GeneratorWith(w.sources());
  ID64 id = gen->New();
  auto v = static_cast<uint64_t>(id.value);
  EXPECT_EQ(v >> 32, 1'700'000'000u);
  EXPECT_EQ((v >> 24) & 0xFF, HostAndProcessSalt() & 0xFF);
  EXPECT_EQ(v & 0xFFFFFF, 0x123456u);
  EXPECT_EQ(id.HostAndProcessSalt(), HostAndProcessSalt() & 0xFF);
}

TEST(ID64Test, SequenceWrapsWithinTwentyFourBitsWithoutTouchingTheTime) {
  FakeWorld w;
  // The largest 24-bit value, so the very next identifier has to wrap.
  w.randoms = {0xFFFFFF};
  auto gen = NewID64GeneratorWith(w.sources());
  ID64 a = gen->New();
  ID64 b = gen->New();
  EXPECT_EQ(a.SequenceNum(), 0xFFFFFFu);
  EXPECT_EQ(b.SequenceNum(), 0u);
  EXPECT_EQ(a.Time(), b.Time());
  // A carry out of the sequence would show up here as a salt one higher.
  EXPECT_EQ(b.HostAndProcessSalt(), a.HostAndProcessSalt());
}

TEST(ID128Test, HighIsNanosecondsAndLowHoldsSaltAndSequence) {
  FakeWorld w;
  w.now = at(1'700'000'000, 123'456'789);
  w.randoms = {0xDEADBEEF};
  auto gen = NewID128GeneratorWith(w.sources());
  ID128 a = gen->New();
  EXPECT_EQ(a.High, 1'700'000'000'123'456'789);
  EXPECT_EQ(a.Time(), w.now);
  EXPECT_EQ(a.HostAndProcessSalt(), HostAndProcessSalt());
  EXPECT_EQ(a.SequenceNum(), 0xDEADBEEFu);
  EXPECT_EQ(w.random_sizes, std::vector<int>{4});
  w.now += std::chrono::nanoseconds(10);
  ID128 b = gen->New();
  // 0xDEADBEEF + 1: the clock moved by 10 nanoseconds, but the second is the same.
  EXPECT_EQ(b.SequenceNum(), 0xDEADBEF0u);
  EXPECT_EQ(b.High, a.High + 10);
  w.now = at(1'700'000'002);
  ID128 c = gen->New();
  EXPECT_EQ(c.SequenceNum(), 0u);  // the queue is empty: the fake source gives 0
  // Three identifiers but two seconds, hence two draws.
  EXPECT_EQ(w.random_calls, 2);
}

TEST(ID128Test, SequenceWrapsWithinThirtyTwoBits) {
  FakeWorld w;
  w.randoms = {0xFFFFFFFF};
  auto gen = NewID128GeneratorWith(w.sources());
  ID128 a = gen->New();
  ID128 b = gen->New();
  EXPECT_EQ(a.SequenceNum(), 0xFFFFFFFFu);
  EXPECT_EQ(b.SequenceNum(), 0u);
  EXPECT_EQ(b.HostAndProcessSalt(), HostAndProcessSalt());
  EXPECT_EQ(a.High, b.High);
}

TEST(IDTextTest, TextsHaveFixedLengthAndTheExtendedHexAlphabet) {
  auto g64 = NewID64Generator();
  auto g128 = NewID128Generator();
  for (int i = 0; i < 100; ++i) {
    std::string s64 = g64->New().String();
    std::string s128 = g128->New().String();
    EXPECT_EQ(s64.size(), 13u);
    EXPECT_EQ(s128.size(), 26u);
    for (char c : s64 + s128) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'V')) << c;
  }
}

TEST(IDTextTest, EncodesKnownValues) {
  const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(encodeBase32Hex(foobar, 6), "CPNMUOJ1E8");
  // The leading bits 00010 01000 11010 are 2, 8 and 26, which the alphabet writes as 2, 8 and Q.
  EXPECT_EQ(ID64{static_cast<int64_t>(0x123456789abcdef0)}.String(), "28Q5CU4QNJFF0");
  // Sixty-four one bits fill twelve characters with V; the last four, padded with a zero, are
  // 11110, or 30, which is U.
  EXPECT_EQ(ID64{-1}.String(), "VVVVVVVVVVVVU");
  EXPECT_EQ(ID64{0}.String(), "0000000000000");
  EXPECT_EQ((ID128{0, 0}.String()), std::string(26, '0'));
}

TEST(IDTextTest, TextOrderFollowsValueOrder) {
  // The values rise and include neighbours on both sides of a character boundary (31, 32), a byte
  // boundary (0xFF, 0x100) and the 32-bit boundary. None is negative, as a negative value would
  // sort after the others as text.
  std::vector<int64_t> values = {0, 1, 31, 32, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000, 0x1'0000'0000,
                                 0x6553'f100'0000'0000, 0x6553'f100'ff00'0001, 0x7FFF'FFFF'FFFF'FFFF};
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LT(ID64{values[i]}.String(), ID64{values[i + 1]}.String()) << values[i];
    // The larger Low of 5 stands beside the smaller High, so High must decide the order.
    EXPECT_LT((ID128{values[i], 5}.String()), (ID128{values[i + 1], 0}.String()));
    EXPECT_LT((ID128{7, values[i]}.String()), (ID128{7, values[i + 1]}.String()));
  }
  // Identifiers of a running generator sort like their creation order.
  auto gen = NewID128Generator();
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(gen->New().String());
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

TEST(SaltTest, IsFNV1aOfHostNameAndProcessId) {
  // Expected values computed independently with Python.
  EXPECT_EQ(hostAndProcessSalt("host-a", 1234), 0x97fb0c83u);
  // No host name: only the four bytes of the process id are hashed.
  EXPECT_EQ(hostAndProcessSalt(std::nullopt, 1234), 0x4795ee1bu);
  EXPECT_NE(hostAndProcessSalt("host-a", 1234), hostAndProcessSalt("host-a", 1235));
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // Repeats the computation from the outside, with this process's real host name and id.
  EXPECT_EQ(HostAndProcessSalt(), hostAndProcessSalt(host, static_cast<uint32_t>(getpid())));
}

TEST(SaltTest, TwoProcessesOnOneHostGetDifferentSalts) {
  // The "threadsafe" death-test style runs the statement in a freshly
  // executed copy of this test program: a separate process with its own id,
  // whose salt is computed anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check_in_child = [] {
    char host[256] = {};
    // Each check leaves with its own exit code, so a failed run tells which one it was.
    if (gethostname(host, sizeof host - 1) != 0) _exit(2);
    uint32_t mine = HostAndProcessSalt();
    if (mine != hostAndProcessSalt(host, static_cast<uint32_t>(getpid()))) _exit(3);
    // The parent has the same host name, so the process id alone must make the salts differ.
    if (mine == hostAndProcessSalt(host, static_cast<uint32_t>(getppid()))) _exit(4);
    _exit(0);
  };
  EXPECT_EXIT(check_in_child(), testing::ExitedWithCode(0), "");
}

TEST(RandomTest, ReturnsOnlyTheRequestedBytes) {
  // Stops at 7 because the bound for 8 bytes would shift a 64-bit one by 64, and an 8-byte value
  // may also be negative.
  for (int n = 1; n <= 7; ++n) {
    for (int i = 0; i < 50; ++i) {
      int64_t v = cryptoRandomInt64(n);
      EXPECT_GE(v, 0);
      EXPECT_LT(v, int64_t{1} << (8 * n));
    }
  }
  std::set<int64_t> seen;
  for (int i = 0; i < 20; ++i) seen.insert(cryptoRandomInt64(8));
  // Twenty 64-bit draws should all differ; the looser bound still catches a source that is stuck.
  EXPECT_GT(seen.size(), 15u);
}

TEST(RandomTest, ByteCountOutsideOneToEightIsFatal) {
  // The fatal log call ends the process with status 1, so each statement runs in a child process.
  EXPECT_EXIT(cryptoRandomInt64(0), testing::ExitedWithCode(1), "n should be between 1 and 8");
  EXPECT_EXIT(cryptoRandomInt64(9), testing::ExitedWithCode(1), "n should be between 1 and 8");
}

// Many threads share one generator while the clock keeps crossing seconds and
// the random source always gives the same start value: two callers that both
// see a new second must still never hand out the same identifier.
template <typename Gen>
void expectUniqueUnderConcurrency(Gen gen_factory) {
  // Counts clock reads over all threads and so drives the fake time: 160,000 reads at 50 a second
  // pass through 3200 seconds.
  std::atomic<int64_t> ticks{0};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  Sources src{[&] {
                // A new second every 50 reads; threads may see seconds out of order.
                int64_t t = ticks.fetch_add(1);
                return Time(seconds(1'700'000'000 + t / 50));
              },
              [](int) { return int64_t{42}; }};
  auto gen = gen_factory(src);
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The jthreads join when this block closes, so the results are complete before they are merged
    // below. Each thread writes only to its own vector.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(gen->New().String());
      });
    }
  }
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // A set drops duplicates, so a single repeated identifier makes it smaller than 8 * 20000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ConcurrencyTest, ID64StaysUniqueAcrossSecondChanges) {
  expectUniqueUnderConcurrency([](Sources s) { return NewID64GeneratorWith(std::move(s)); });
}

TEST(ConcurrencyTest, ID128StaysUniqueAcrossSecondChanges) {
  // ID128's High is the clock reading itself; make many readings equal so the
  // sequence alone must tell them apart.
  expectUniqueUnderConcurrency([](Sources s) {
    // The wrapper needs its own copy of the old clock, because s.now is replaced on the next line
    // and would otherwise call itself.
    auto inner = s.now;
    s.now = [inner] { return std::chrono::floor<seconds>(inner()); };
    return NewID128GeneratorWith(std::move(s));
  });
}

TEST(ConcurrencyTest, AnEarlierSecondReadLateContinuesTheCurrentSecond) {
  FakeWorld w;
  // 10 starts the first sequence; 500 would show up only if the late reading wrongly started
  // another one.
  w.randoms = {10, 500};
  auto gen = NewID64GeneratorWith(w.sources());
  w.now = at(1'700'000'005);
  ID64 a = gen->New();
  w.now = at(1'700'000'004);  // a caller that read the clock before a's caller
  ID64 b = gen->New();
  EXPECT_EQ(b.Time(), a.Time());
  EXPECT_EQ(b.SequenceNum(), 11u);
  EXPECT_EQ(w.random_calls, 1);

  // Refilled for the second generator, since the first one left 500 in the queue.
  w.randoms = {10, 500};
  auto gen128 = NewID128GeneratorWith(w.sources());
  w.now = at(1'700'000'005, 7);
  ID128 c = gen128->New();
  // One nanosecond before the second that c belongs to.
  w.now = at(1'700'000'004, 999'999'999);
  ID128 d = gen128->New();
  EXPECT_EQ(c.High, 1'700'000'005'000'000'007);
  EXPECT_EQ(d.High, 1'700'000'005'000'000'000);  // start of the sequence's second
  EXPECT_EQ(d.SequenceNum(), c.SequenceNum() + 1);
}

}}  // namespace
}  // namespace quorvand::core::generator

namespace quorvand::core::generator {
namespace { inline namespace QUORVAND_UNITY_ID {

// Checks fixed positions of the text: the dashes, the version digit at index 14 and the variant
// digit at index 19, whose top two bits are 10 and which is therefore 8, 9, a or b.
TEST(NewUUIDv4Test, VersionAndVariantAndFreshness) {
  const std::string a = NewUUIDv4();
  const std::string b = NewUUIDv4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[13], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::generator
