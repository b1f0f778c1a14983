/*
 * Checks the per-task bookkeeping of publish groups and of parking, with publishers that note
 * their names and parked records that do nothing. The state lives in thread-local variables and
 * outlasts a test, so each test closes the groups and scopes it opens and takes what it parked.
 * Threads started and joined within a test show that another task sees none of it.
 */
#include "pipeline/publish_group.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

// Notes each end of its group, and whether a group was still open then.
struct notingPublisher final : GroupedPublisher {
  notingPublisher(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(log) {}
  // The outermost end brings the depth to 0 before it calls this, so the tests expect the bare
  // name; " inside" would mean that the group was still open.
  void EndGroup() override { log.push_back(name + (InPublishGroup() ? " inside" : "")); }
  std::string name;
  std::vector<std::string>& log;
};

TEST(PublishGroupTest, TheOutermostEndTellsEachHolderOnceInTheOrderTheyHeld) {
  std::vector<std::string> log;
  notingPublisher a("a", log);
  notingPublisher b("b", log);
  EXPECT_FALSE(InPublishGroup());
  BeginPublishGroup();
  BeginPublishGroup();
  EXPECT_TRUE(InPublishGroup());
  HoldUntilGroupEnd(&b);
  HoldUntilGroupEnd(&a);
  EndPublishGroup();
  EXPECT_TRUE(log.empty()) << "an inner end ends nothing";
  EXPECT_TRUE(InPublishGroup());
  EndPublishGroup();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(InPublishGroup());
  // The next group starts with no holder.
  BeginPublishGroup();
  HoldUntilGroupEnd(&a);
  EndPublishGroup();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "a"}));
}

TEST(PublishGroupTest, AnEndWithoutABeginAndAnotherTasksGroupChangeNothing) {
  std::vector<std::string> log;
  notingPublisher a("a", log);
  // The depth is 0 here and must stay so: had it dropped to -1, the begin below would only bring
  // it back to 0 and open no group.
  EndPublishGroup();
  EXPECT_FALSE(InPublishGroup());
  BeginPublishGroup();
  HoldUntilGroupEnd(&a);
  // Starts as true, so that the false expected below can come only from the other thread.
  bool otherInGroup = true;
  std::thread([&] {
    otherInGroup = InPublishGroup();
    EndPublishGroup();
  }).join();
  EXPECT_FALSE(otherInGroup);
  EXPECT_TRUE(log.empty());
  EndPublishGroup();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
}

struct namedParked final : ParkedPublish {
  explicit namedParked(std::string n) : name(std::move(n)) {}
  bool TryHandOn(core::Signal&) override { return true; }
  void HandOn() override {}
  std::string name;
};

TEST(PublishGroupTest, ParkingIsAllowedOnlyInAScopeAndWhatWasParkedIsTakenOnceOldestFirst) {
  EXPECT_FALSE(PublishMayPark());
  {
    NoWaitScope outer;
    {
      NoWaitScope inner;
      EXPECT_TRUE(PublishMayPark());
    }
    EXPECT_TRUE(PublishMayPark()) << "scopes nest";
    EXPECT_FALSE(HasParked());
    core::Signal first;
    ParkPublish(std::make_shared<namedParked>("a"), first);
    ParkPublish(std::make_shared<namedParked>("b"), core::Signal());
    EXPECT_TRUE(HasParked());
    bool otherHas = true;
    std::thread([&] { otherHas = HasParked() || PublishMayPark(); }).join();
    EXPECT_FALSE(otherHas) << "per task";
    std::vector<Parked> parked = TakeParked();
    ASSERT_EQ(parked.size(), 2u);
    // The cast holds because this test parks nothing but namedParked objects.
    EXPECT_EQ(static_cast<namedParked&>(*parked[0].records).name, "a");
    EXPECT_TRUE(parked[0].wake.SameAs(first));
    EXPECT_EQ(static_cast<namedParked&>(*parked[1].records).name, "b");
    EXPECT_FALSE(HasParked());
    EXPECT_TRUE(TakeParked().empty());
  }
  EXPECT_FALSE(PublishMayPark());
}

}}  // namespace
}  // namespace quorvand::pipeline
