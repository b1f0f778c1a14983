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
  EndPublishGroup();
  EXPECT_FALSE(InPublishGroup());
  BeginPublishGroup();
  HoldUntilGroupEnd(&a);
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

}}  // namespace
}  // namespace quorvand::pipeline
