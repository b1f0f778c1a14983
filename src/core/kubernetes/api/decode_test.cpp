/*
 * Checks the size limit on body reads, the difference between strict and lenient decoding, and the
 * repair of invalid UTF-8. The limit tests fetch scripted answers from a fake API server, since
 * they need a real response object; the rest call decodeJSON and toValidUTF8 directly on literals.
 */
#include "core/kubernetes/api/decode.h"

#include <gtest/gtest.h>

#include "core/kubernetes/api/api_testutil.h"
#include "core/kubernetes/api/config.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = testing::ClientFor(api_); }

  // Scripts one raw body for /body and fetches it, so a test can choose the exact byte count the
  // reader sees. The caller owns the response and closes it.
  std::unique_ptr<httpx::ClientResponse> answer(const std::string& body) {
    api_.Script({.path = "/body", .raw_body = body});
    auto resp = testing::Get(*client_, "/body");
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Message());
    return std::move(*resp);
  }

  // Declared before client_, so the client is destroyed first and the server outlives it.
  FakeAPIServer api_;
  std::unique_ptr<httpx::Client> client_;
};

TEST_F(DecodeTest, BodyOverTheLimitFailsNamingIt) {
  auto resp = answer(std::string(1001, 'x'));
  auto got = readResponseBytes(*resp, 1000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrResponseTooLarge));
  EXPECT_EQ(got.error().Message(), "kubernetes/api: response body exceeds Config.MaxResponseBytes (limit 1000 bytes)");
  resp->Close();

  // The limit is inclusive: 1001 bytes against 1000 failed above, while exactly 1000 come back
  // whole.
  resp = answer(std::string(1000, 'x'));
  auto exact = readResponseBytes(*resp, 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1000u);
  resp->Close();
}

TEST_F(DecodeTest, UnlimitedStillStopsAt64MiB) {
  api_.AddResource(testsupport::kubeapi::Pods());
  // 100 shifted left by 20 is 104857600 bytes, above the 67108864 that a limit of 0 falls back to,
  // and the size error comes before any JSON is parsed.
  api_.Script({.path = "/api/v1", .oversized_bytes = int64_t{100} << 20});
  auto resp = testing::Get(*client_, "/api/v1");
  ASSERT_TRUE(resp);
  auto got = decodeResponseJSON(**resp, 0, DecodeMode::kStrict);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrResponseTooLarge));
  EXPECT_EQ(got.error().Message(),
            "kubernetes/api: response body exceeds Config.MaxResponseBytes (limit 67108864 bytes)");
  (*resp)->Close();
}

// One input with the outcome expected in each mode; name becomes the suffix of the generated
// test's name.
struct ModeCase {
  std::string name;
  std::string text;
  bool strictOK;
  bool lenientOK;
};

class DecodeModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DecodeModeTest, StrictAndLenient) {
  auto strict = decodeJSON(GetParam().text, DecodeMode::kStrict);
  auto lenient = decodeJSON(GetParam().text, DecodeMode::kLenient);
  EXPECT_EQ(strict.has_value(), GetParam().strictOK) << (strict ? strict->dump() : strict.error().Message());
  EXPECT_EQ(lenient.has_value(), GetParam().lenientOK) << (lenient ? lenient->dump() : lenient.error().Message());
}

// Repetition counts per object: x twice in the second items element fails strict mode, while x in
// siblings or in a nested object passes. The InvalidUTF8 literal is split before c because c is a
// hex digit and would otherwise extend the escape in front of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeModeTest,
    ::testing::Values(ModeCase{"Plain", R"({"a":1,"b":{"c":[1,2]}})", true, true},
                      ModeCase{"RepeatedTopMember", R"({"a":1,"a":2})", false, true},
                      ModeCase{"RepeatedNestedMember", R"({"items":[{"x":1},{"x":1,"x":2}]})", false, true},
                      ModeCase{"SameNameInSiblings", R"({"a":{"x":1},"b":{"x":1}})", true, true},
                      ModeCase{"SameNameNestedAndOuter", R"({"x":{"x":1}})", true, true},
                      ModeCase{"InvalidUTF8", "{\"a\":\"b\xff\xfe" "c\"}", true, true},
                      ModeCase{"CutUTF8", "{\"a\":\"\xe2\x82\"}", true, true},
                      ModeCase{"NotJSON", "{]", false, false},
                      ModeCase{"TrailingGarbage", "{} x", false, false},
                      ModeCase{"Empty", "", false, false}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeJSONTest, LenientKeepsTheLastRepeatedMember) {
  auto got = decodeJSON(R"({"a":1,"a":2})", DecodeMode::kLenient);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["a"], 2);
  auto strict = decodeJSON(R"({"a":1,"a":2})", DecodeMode::kStrict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "json: duplicate member \"a\"");
}

TEST(DecodeJSONTest, InvalidBytesBecomeReplacementCharacters) {
  auto got = decodeJSON("{\"a\":\"b\xff" "c\xe2\x82\xac\"}", DecodeMode::kStrict);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["a"], "b\xEF\xBF\xBD" "c\xe2\x82\xac");
  std::string scratch;
  std::string_view valid = "already valid \xe2\x82\xac";
  // Equal data pointers prove that valid input comes back as the same view, without a copy into
  // scratch.
  EXPECT_EQ(toValidUTF8(valid, scratch).data(), valid.data());
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
