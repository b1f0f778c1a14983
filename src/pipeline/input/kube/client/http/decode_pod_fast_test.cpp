/*
 * Checks that the fast pod event reader agrees with the slow one. Each row of the table holds an
 * event and whether the fast reader should take it. The test body runs both decoders, compares the
 * fast one's verdict with the row and, for an accepted event, requires the same type and an equal
 * podRecord. Some events come from corpus files, the others are written inline.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pipeline/input/kube/client/http/converter.h"

namespace quorvand::pipeline::input::kube::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

struct FastCase {
  std::string name;
  std::string event;
  bool fast;  // read by the fast reader; otherwise left to the slow one
};

// Returns the whole file. One that cannot be opened gives an empty string, which the fast reader
// refuses, so the cases that expect acceptance then fail.
std::string corpus(const std::string& file) {
  std::ifstream in(std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/kube/client/http/fuzz_corpus/pods_stream_fuzz/" +
                   file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FastDecoderTest : public ::testing::TestWithParam<FastCase> {};

// Whatever the fast reader accepts, it reads exactly as the slow decoder
// does; what it refuses is decoded the slow way, errors included.
TEST_P(FastDecoderTest, ReadsAsTheSlowDecoderOrRefuses) {
  const auto& c = GetParam();
  fastEventDecoder fast;
  std::string fastType;
  podRecord fastPod;
  const bool accepted = fast.decode(c.event, fastType, fastPod);
  EXPECT_EQ(accepted, c.fast);
  // The slow decoder gets outputs of its own, as a refused event can leave the fast ones partly
  // written.
  std::string slowType;
  podRecord slowPod;
  auto slow = decodePodEvent(c.event, slowType, slowPod);
  if (!accepted) return;
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(fastType, slowType);
  EXPECT_TRUE(fastPod == slowPod);
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. An accepted row checks that the decoders agree, not that they give a written-out
// value: SmallestFoldedName passes because both take "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, FastDecoderTest,
    ::testing::Values(
        FastCase{"Full", corpus("full.json"), true},
        FastCase{"Deleted", corpus("deleted.json"), true},
        FastCase{"Nulls", corpus("nulls.json"), true},
        FastCase{"WrongTypes", corpus("wrong-types.json"), false},
        FastCase{"RepeatedNameLastWins", R"({"type":"ADDED","object":{"metadata":{"name":"a","name":"b"}}})", true},
        FastCase{"RepeatedLabel", R"({"object":{"metadata":{"labels":{"a":"1","b":"2","a":null}}}})", true},
        FastCase{"ExactNameBeforeFolded", R"({"object":{"metadata":{"NAME":"x","name":"y","Name":"z"}}})", true},
        FastCase{"SmallestFoldedName", R"({"Type":"ADDED","object":{"Metadata":{"Name":"y","NAME":"x","Name":"w"}}})",
                 true},
        FastCase{"KelvinSignFolds",
                 "{\"object\":{\"metadata\":{\"ownerReferences\":[{\"\xE2\x84\xAAind\":\"ReplicaSet\"}]}}}", true},
        FastCase{"NullItemsAndMembers",
                 R"({"type":null,"object":{"metadata":null,"spec":{"volumes":[null,{"name":"v","emptyDir":null,"nfs":{}}],)"
                 R"("containers":[null,{"name":"a","ports":[null,{"containerPort":null}]}]}}})",
                 true},
        FastCase{"IntegralFloatPort", R"({"object":{"spec":{"containers":[{"ports":[{"containerPort":8080.0}]}]}}})", true},
        FastCase{"FractionalPort", R"({"object":{"spec":{"containers":[{"ports":[{"containerPort":80.5}]}]}}})", false},
        FastCase{"HugeRestartCount",
                 R"({"object":{"status":{"containerStatuses":[{"restartCount":18446744073709551615}]}}})", false},
        FastCase{"WrongTypeMember", R"({"object":{"status":{"podIP":7}}})", false},
        FastCase{"ObjectNotAnObject", R"({"object":[]})", false},
        FastCase{"NotAnObject", R"([])", false},
        FastCase{"InvalidUTF8", "{\"object\":{\"metadata\":{\"name\":\"\xff\"}}}", false},
        FastCase{"TrailingBytes", R"({"object":{}} x)", false},
        FastCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::client::http
