#include "pipeline/output/httpout/record.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/ack_chain.h"
#include "pipeline/event.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

// Counts its live copies, so that a test sees every copy destroyed once.
struct counted {
  std::shared_ptr<int> calls;
  std::shared_ptr<int> live;
  counted(std::shared_ptr<int> c, std::shared_ptr<int> l) : calls(std::move(c)), live(std::move(l)) { ++*live; }
  counted(const counted& o) : calls(o.calls), live(o.live) { ++*live; }
  counted(counted&& o) noexcept : calls(o.calls), live(o.live) { ++*live; }
  ~counted() { --*live; }
  void operator()() const { ++*calls; }
};

// Larger than the inline room: held on the heap.
struct big {
  std::array<char, AckFn::kInline + 8> pad{};
  std::shared_ptr<int> calls;
  void operator()() const { ++*calls; }
};

TEST(AckFnTest, EmptyLikeStdFunction) {
  AckFn none;
  EXPECT_FALSE(static_cast<bool>(none));
  none();  // does nothing
  void (*nullFn)() = nullptr;
  EXPECT_FALSE(static_cast<bool>(AckFn(nullFn)));
  EXPECT_FALSE(static_cast<bool>(AckFn(std::function<void()>())));
  EXPECT_FALSE(static_cast<bool>(AckFn(nullptr)));
  AckFn set = [] {};
  EXPECT_TRUE(static_cast<bool>(set));
  set = nullptr;
  EXPECT_FALSE(static_cast<bool>(set));
}

TEST(AckFnTest, EventSnapshotFitsInPlace) {
  // The callback every acknowledged record carries needs no allocation of
  // its own; the room is kept for it.
  static_assert(AckFn::fitsInline<pipeline::AckCallback>());
  static_assert(!AckFn::fitsInline<big>());
  static_assert(sizeof(AckFn) == AckFn::kInline + sizeof(void*));
}

class AckFnStorageTest : public ::testing::TestWithParam<bool> {};

TEST_P(AckFnStorageTest, CopiesMovesAndDestroysTheCallableOnce) {
  auto calls = std::make_shared<int>(0);
  auto live = std::make_shared<int>(0);
  {
    AckFn a;
    if (GetParam()) {
      a = big{{}, calls};
      ASSERT_NE(a.target<big>(), nullptr);
    } else {
      a = counted(calls, live);
      ASSERT_NE(a.target<counted>(), nullptr);
      EXPECT_EQ(*live, 1);
    }
    EXPECT_EQ(a.target<int>(), nullptr);
    AckFn b = a;  // a copy runs the same callable
    AckFn c = std::move(a);
    EXPECT_FALSE(static_cast<bool>(a));  // NOLINT
    b();
    c();
    const AckFn& cc = c;
    cc();
    EXPECT_EQ(*calls, 3);
    if (!GetParam()) {
      EXPECT_EQ(*live, 2);
    }
    b = std::move(c);  // the old b is destroyed
    if (!GetParam()) {
      EXPECT_EQ(*live, 1);
    }
    b = b;  // NOLINT: self-assignment keeps it
    b();
    EXPECT_EQ(*calls, 4);
    std::vector<AckFn> grown;
    for (int i = 0; i < 20; ++i) grown.push_back(b);  // moves on growth
    for (auto& f : grown) f();
    EXPECT_EQ(*calls, 24);
  }
  EXPECT_EQ(*live, 0);
  EXPECT_EQ(calls.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Storage, AckFnStorageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "heap" : "inline"; });

TEST(AckFnTest, MadeInPlaceHoldsWhatTheMakerReturnsWithoutAMove) {
  auto calls = std::make_shared<int>(0);
  auto live = std::make_shared<int>(0);
  int made = 0;
  {
    AckFn f(AckFn::madeBy{}, [&] {
      ++made;
      return counted(calls, live);
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(*live, 1) << "the returned callable is the held one: no temporary was moved in";
    ASSERT_NE(f.target<counted>(), nullptr);
    f();
    AckFn moved = std::move(f);  // then it moves like any held callable
    moved();
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(*live, 1);
  }
  EXPECT_EQ(*live, 0);
}

// An acknowledgement payload that counts its callbacks and its release.
class countedPayload final : public pipeline::AckPayload {
 public:
  explicit countedPayload(int& released) : released_(released) {}
  static void Acked(const pipeline::AckValue& v) { ++v.Object.As<countedPayload>()->acks; }
  int acks = 0;

 protected:
  void Release() noexcept override { ++released_; }

 private:
  int& released_;
};

TEST(AckFnTest, AnEventSnapshotMovedByItsBytesRunsAndReleasesOnce) {
  // The snapshot moves by copying its bytes: the moved-from callbacks own
  // nothing, so neither a call nor a release reaches the payload twice,
  // whichever way the callback travels (moves, assignments over a held
  // callback, a growing vector, a copy beside them).
  int released = 0;
  countedPayload payload(released);
  {
    pipeline::Event ev;
    ev.SetAckFunc(&countedPayload::Acked, {pipeline::AckPayloadRef(&payload), 7});
    AckFn a(AckFn::madeBy{}, [&ev] { return ev.GetAckFunc(); });
    ev.SetAckFunc(nullptr, {});  // the event lets its reference go
    ASSERT_NE(a.target<pipeline::AckCallback>(), nullptr);
    AckFn b = std::move(a);
    EXPECT_FALSE(static_cast<bool>(a));  // NOLINT: moved from
    AckFn c = [] {};
    c = std::move(b);
    std::vector<AckFn> grown;
    grown.push_back(std::move(c));
    for (int i = 0; i < 20; ++i) grown.emplace_back();  // moves on growth
    AckFn copy = grown[0];
    grown[0]();
    EXPECT_EQ(payload.acks, 1);
    copy();
    EXPECT_EQ(payload.acks, 2);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(payload.acks, 2);
  EXPECT_EQ(released, 1) << "the payload's last reference went once";
}

TEST(AckFnTest, MutableCallableKeepsItsState) {
  int seen = 0;
  AckFn fn = [n = 0, &seen]() mutable { seen = ++n; };
  fn();
  fn();
  EXPECT_EQ(seen, 2);
}

TEST(AckFnTest, WrapsAnotherAckFnAndFindsIt) {
  // An output may wrap a record's callback in one of its own that carries
  // more (a probe's serial): the wrapper is found again by its type.
  struct wrapper {
    AckFn inner;
    int serial = 0;
    void operator()() const { inner(); }
  };
  int acks = 0;
  AckFn fn = [&acks] { ++acks; };
  fn = wrapper{std::move(fn), 7};
  ASSERT_NE(fn.target<wrapper>(), nullptr);
  EXPECT_EQ(fn.target<wrapper>()->serial, 7);
  fn();
  EXPECT_EQ(acks, 1);
}

TEST(SourceListTest, ReadsLikeTheVectorItWasGiven) {
  struct testCase {
    const char* name;
    std::vector<std::string> given;
  };
  const testCase cases[] = {
      {"none", {}},
      {"one", {"a"}},
      {"several", {"a", "b", "c"}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    SourceList l = c.given;
    EXPECT_EQ(l.empty(), c.given.empty());
    ASSERT_EQ(l.size(), c.given.size());
    EXPECT_TRUE(l == c.given);
    std::vector<std::string> walked;
    for (const std::string& s : std::as_const(l)) walked.push_back(s);
    EXPECT_EQ(walked, c.given);
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], c.given[i]);
    // Names are rewritten in place, as the encoders shorten them.
    for (std::string& s : l) s += "!";
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], c.given[i] + "!");
  }
}

TEST(SourceListTest, CopiesOwnTheirNamesAndEmptyAssignmentsClear) {
  Record r;
  r.Meta.JoinedSources = std::vector<std::string>{"a", "b"};
  Record copy = r;
  copy.Meta.JoinedSources[0] = "changed";
  EXPECT_TRUE(r.Meta.JoinedSources == (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(copy.Meta.JoinedSources == (std::vector<std::string>{"changed", "b"}));
  Record assigned;
  assigned = r;
  assigned = assigned;  // NOLINT: self-assignment keeps it
  EXPECT_TRUE(assigned.Meta.JoinedSources == (std::vector<std::string>{"a", "b"}));
  Record moved = std::move(r);
  EXPECT_TRUE(r.Meta.JoinedSources.empty());  // NOLINT: moved from
  EXPECT_EQ(moved.Meta.JoinedSources.size(), 2u);
  moved.Meta.JoinedSources = std::vector<std::string>{"c"};  // replaces
  EXPECT_TRUE(moved.Meta.JoinedSources == (std::vector<std::string>{"c"}));
  moved.Meta.JoinedSources = std::vector<std::string>{};
  EXPECT_TRUE(moved.Meta.JoinedSources.empty());
  EXPECT_EQ(moved.Meta.JoinedSources.begin(), moved.Meta.JoinedSources.end());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
