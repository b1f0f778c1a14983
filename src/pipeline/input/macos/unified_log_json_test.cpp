/*
 * Pins down the wire form of packs and entries by comparing dumped text, where key order and
 * omitted keys both count. The values are then read back from that text, through the ordered as
 * well as the plain JSON type.
 */
#include "pipeline/input/macos/unified_log_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using nlohmann::ordered_json;

TEST(UnifiedLogJSONTest, PacksWriteTheirKeysInOrderAndLeaveEmptyListsOut) {
  LogPack p;
  p.Name = "auth";
  p.Processes = {{"sshd", "info"}};
  p.Blacklist = {"^noise"};
  // The subsystems and whitelist keys are missing here because those lists are empty. A selector
  // writes both its keys.
  EXPECT_EQ(ordered_json(p).dump(),
            R"({"name":"auth","processes":[{"name":"sshd","level":"info"}],"blacklist":["^noise"]})");
  LogPack bare;
  bare.Name = "empty";
  EXPECT_EQ(ordered_json(bare).dump(), R"({"name":"empty"})");
}

TEST(UnifiedLogJSONTest, PacksReadBackAndToleratePeersKeys) {
  LogPack p;
  p.Name = "net";
  // The second selector has an empty level, which is written as an empty string and not left out,
  // so it must survive the trip.
  p.Subsystems = {{"com.apple.network", "debug"}, {"com.apple.wifi", ""}};
  p.Processes = {{"/usr/sbin/sshd", "error"}};
  p.Whitelist = {"a", "b"};
  p.Blacklist = {"c"};
  // Going through text, and not straight from one JSON value to the other, also covers printing
  // and parsing.
  auto back = ordered_json::parse(ordered_json(p).dump()).get<LogPack>();
  EXPECT_EQ(back.Name, "net");
  ASSERT_EQ(back.Subsystems.size(), 2u);
  EXPECT_EQ(back.Subsystems[1].Name, "com.apple.wifi");
  EXPECT_EQ(back.Processes[0].Level, "error");
  EXPECT_EQ(back.Whitelist, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back.Blacklist, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(back.whitelist.empty()) << "compiled patterns are not on the wire";
  // Missing and null keys are empty; unknown keys are ignored.
  auto partial = nlohmann::json::parse(R"({"name":"x","processes":null,"future":[1,2]})").get<LogPack>();
  EXPECT_EQ(partial.Name, "x");
  EXPECT_TRUE(partial.Processes.empty());
  // A wrong type is an error, not a quiet default.
  EXPECT_THROW(nlohmann::json::parse(R"({"name":7})").get<LogPack>(), nlohmann::json::type_error);
}

TEST(UnifiedLogJSONTest, EntriesOmitWhatTheWireOmits) {
  struct tc {
    const char* name;
    logOut e;
    const char* want;
  };
  // The values follow the declaration order of logOut. The time is far above 2^53, so it would
  // lose digits if it ever passed through a double.
  logOut full{1700000000123456789, true, "auth", "Error", "sshd", "com.openssh", "auth", "failed", 3, "failed %s"};
  logOut bare{0, false, "", "", "", "", "", "", 0, ""};
  const tc cases[] = {
      {"full", full,
       R"({"t":1700000000123456789,"sample":true,"pack":"auth","level":"Error","process":"sshd","subsystem":"com.openssh","category":"auth","message":"failed","repeats":3,"template":"failed %s"})"},
      {"bare", bare, R"({"t":0,"pack":"","level":"","message":""})"},
  };
  for (const auto& c : cases) {
    const std::string text = ordered_json(c.e).dump();
    EXPECT_EQ(text, c.want) << c.name;
    // Comparing whole records shows that each omitted member reads back as the zero or empty value
    // it had.
    EXPECT_EQ(nlohmann::json::parse(text).get<logOut>(), c.e) << c.name;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
