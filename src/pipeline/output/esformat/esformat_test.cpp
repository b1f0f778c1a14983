/*
 * Checks bulk records, failed-event records and request paths against literal text, byte for byte,
 * so that a changed member order, escape or comma shows at once. Events are built by hand and
 * encoded through the writer that EncodePayload lends, and in several tests also straight into a
 * string, which must give the same bytes. One failed-event test feeds an encoded record through
 * ParseRecordDocument into EncodeFailedEvent, joining the three functions. The parameterised cases
 * share one table between both writers and reset the field-name state around each case.
 */
#include "pipeline/output/esformat/esformat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text/text.h"
#include "pipeline/field_names.h"

namespace quorvand::pipeline::output::esformat {
namespace { inline namespace QUORVAND_UNITY_ID {

core::WallTime at(std::string_view rfc3339) { return core::text::ParseRFC3339(rfc3339).value(); }

// An event holds its field sets through shared pointers, so one set can serve several events, as
// CachedBaseFieldsAreReusedAcrossEvents does.
std::shared_ptr<pipeline::EventFields> fields(pipeline::FieldMap v) {
  return std::make_shared<pipeline::EventFields>(std::move(v));
}

// EncodePayload lends the writer for the length of the lambda and returns the collected bytes. A
// failure is recorded here and comes back as an empty string, so the caller's comparison fails too
// instead of reading an absent value.
std::string encode(pipeline::Event& ev) {
  auto bytes = httpout::EncodePayload([&](httpout::BufferedWriter& w) { return EncodeEvent(ev, w); });
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

std::string encodeFailed(const nlohmann::json& doc, core::WallTime now) {
  auto bytes = httpout::EncodePayload([&](httpout::BufferedWriter& w) { return EncodeFailedEvent(doc, now, w); });
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

pipeline::Event exampleEvent() {
  pipeline::Event ev;
  // The fraction .120 appears as .12 in kExampleDocument, because trailing zeros of the fraction
  // are not written.
  ev.Time = at("2024-05-06T07:08:09.120Z");
  ev.EventID = "abc123";
  ev.Annotations.Type = "app";
  ev.Message = "GET /index.html 200";
  ev.BaseFields = fields({{"container.name", std::string("web")}});
  ev.EventFields = fields({{"stream", std::string("stdout")}});
  return ev;
}

// Fixes the member order: time, id, type, message, then the base fields and last the event fields.
// Reordering the encoder breaks this text even though the JSON would mean the same.
constexpr std::string_view kExampleDocument =
    R"({"@timestamp":"2024-05-06T07:08:09.12Z","event.id":"abc123","input.type":"app",)"
    R"("message":"GET /index.html 200","container.name":"web","stream":"stdout"})";

// The same event is encoded twice, first through the buffered writer and then into a string, so
// the test also shows that the first encoding leaves nothing in the event that changes the second.
TEST(EncodeEventTest, WorkedExample) {
  pipeline::Event ev = exampleEvent();
  EXPECT_EQ(encode(ev), "{\"create\":{}}\n" + std::string(kExampleDocument) + "\n");
  std::string direct;
  EncodeEvent(ev, direct);
  EXPECT_EQ(direct, "{\"create\":{}}\n" + std::string(kExampleDocument) + "\n");
}

// Lines of one read share their time, and the encoder keeps the last time's
// text: a time that returns, the epoch and a change by one nanosecond each
// get their own text, in either writer.
TEST(EncodeEventTest, EveryRecordCarriesItsOwnTimeWhenTimesRepeatAndChange) {
  // The second row repeats the first, and the third differs by a single nanosecond. The epoch then
  // comes between two uses of the first time, so the fifth row returns to a time that is no longer
  // the last one written. A default WallTime is the epoch, which an encoder taking it for "no time
  // kept yet" would get wrong.
  const std::vector<std::pair<core::WallTime, std::string_view>> times = {
      {at("2024-05-06T07:08:09.120Z"), "2024-05-06T07:08:09.12Z"},
      {at("2024-05-06T07:08:09.120Z"), "2024-05-06T07:08:09.12Z"},
      {at("2024-05-06T07:08:09.120000001Z"), "2024-05-06T07:08:09.120000001Z"},
      {core::WallTime{}, "1970-01-01T00:00:00Z"},
      {at("2024-05-06T07:08:09.120Z"), "2024-05-06T07:08:09.12Z"},
      {core::WallTime{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : times) {
    pipeline::Event ev;
    ev.Time = t;
    ev.Message = "m";
    const std::string want = "{\"create\":{}}\n{\"@timestamp\":\"" + std::string(text) + "\",\"message\":\"m\"}\n";
    std::string direct;
    // The string path goes first, so the buffered writer then receives a time that has just been
    // written.
    EncodeEvent(ev, direct);
    EXPECT_EQ(direct, want);
    EXPECT_EQ(encode(ev), want);
  }
}

TEST(EncodeFailedEventTest, WorkedExample) {
  pipeline::Event ev = exampleEvent();
  // Both lines of the record go in; the action line is read and passed over, and the document
  // comes back.
  auto doc = ParseRecordDocument(encode(ev));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // The outer time is the one passed in, 07:09:00.25, while the event's own 07:08:09.12 survives
  // inside the quoted message. The inner members are now sorted by name, so "container.name" comes
  // before "event.id" and "message", unlike in kExampleDocument.
  EXPECT_EQ(encodeFailed(*doc, at("2024-05-06T07:09:00.25Z")),
            "{\"create\":{}}\n"
            R"({"@timestamp":"2024-05-06T07:09:00.25Z","message":"{\"@timestamp\":\"2024-05-06T07:08:09.12Z\",)"
            R"(\"container.name\":\"web\",\"event.id\":\"abc123\",\"input.type\":\"app\",)"
            R"(\"message\":\"GET /index.html 200\",\"stream\":\"stdout\"}"})"
            "\n");
}

TEST(EncodeFailedEventTest, HTMLCharactersAndNumbersAreWrittenAsTheStreamStoresThem) {
  auto doc = nlohmann::json::parse(R"({"z":"a<b>&c","a":[1,2.5,1e21,true,null],"m":"x)"
                                   "\xe2\x80\xa8"
                                   R"("})");
  EXPECT_EQ(encodeFailed(doc, at("2024-05-06T07:09:00Z")),
            "{\"create\":{}}\n"
            R"({"@timestamp":"2024-05-06T07:09:00Z","message":"{\"a\":[1,2.5,1e+21,true,null],)"
            R"(\"m\":\"x\\u2028\",\"z\":\"a\\u003cb\\u003e\\u0026c\"}"})"
            "\n");
}

TEST(ParseRecordDocumentTest, ReadsTheSecondValueAndRefusesBrokenRecords) {
  auto doc = ParseRecordDocument("{\"create\":{}}\n{\"a\":\"b\"}\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["a"], "b");
  // The action line alone reads well but leaves no second value, which is an error, just as the
  // cut-off document and the unreadable first value below are.
  EXPECT_FALSE(ParseRecordDocument("{\"create\":{}}\n").has_value());
  EXPECT_FALSE(ParseRecordDocument("{\"create\":{}}\n{\"a\":").has_value());
  EXPECT_FALSE(ParseRecordDocument("not json").has_value());
}

// The setup changes an event that already has a time and a message; the document is the expected
// second line without its line feed.
struct DocCase {
  std::string name;
  std::function<void(pipeline::Event&)> setup;
  std::string document;
};

class EncodeEventCaseTest : public ::testing::TestWithParam<DocCase> {
 protected:
  // Resetting before and after keeps names used by earlier tests out of a case, and the names of a
  // case out of later tests.
  void SetUp() override { pipeline::detail::ResetFieldNamesForTest(); }
  void TearDown() override { pipeline::detail::ResetFieldNamesForTest(); }
};

TEST_P(EncodeEventCaseTest, DocumentLine) {
  pipeline::Event ev;
  ev.Time = at("2024-05-06T07:08:09Z");
  ev.Message = "m";
  // The setup runs after the defaults, so a case can replace the time or the message as well as
  // add fields.
  GetParam().setup(ev);
  EXPECT_EQ(encode(ev), "{\"create\":{}}\n" + GetParam().document + "\n");
}

// The string path writes the same bytes as the buffered writer, after
// what the string already held.
TEST_P(EncodeEventCaseTest, StringPathWritesTheSameRecord) {
  pipeline::Event ev;
  ev.Time = at("2024-05-06T07:08:09Z");
  ev.Message = "m";
  GetParam().setup(ev);
  std::string out = "held";
  EncodeEvent(ev, out);
  EXPECT_EQ(out, "held{\"create\":{}}\n" + GetParam().document + "\n");
}

// In the quoting case the byte ff is not valid UTF-8 and becomes U+FFFD, written ef bf bd, while
// "<", "&" and ">" stay as they are. That differs from EncodeFailedEvent, which escapes those
// three. The surrounding blanks of "  m \t" are kept, with the tab written as \t.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, EncodeEventCaseTest,
    ::testing::Values(
        DocCase{"ZeroFractionHasNoDot", [](pipeline::Event&) {}, R"({"@timestamp":"2024-05-06T07:08:09Z","message":"m"})"},
        DocCase{"NanosecondsKeepNineDigits",
                [](pipeline::Event& ev) { ev.Time = at("2024-05-06T07:08:09.000000001Z"); },
                R"({"@timestamp":"2024-05-06T07:08:09.000000001Z","message":"m"})"},
        DocCase{"EmptyFieldSetsAddNoComma",
                [](pipeline::Event& ev) {
                  // Field sets that are present but empty must give the same document as sets left
                  // out, with no comma after the message.
                  ev.BaseFields = fields({});
                  ev.EventFields = fields({});
                },
                R"({"@timestamp":"2024-05-06T07:08:09Z","message":"m"})"},
        DocCase{"OnlyEventFields", [](pipeline::Event& ev) { ev.EventFields = fields({{"k", std::string("v")}}); },
                R"({"@timestamp":"2024-05-06T07:08:09Z","message":"m","k":"v"})"},
        DocCase{"QuoteLineFeedAndInvalidUTF8StayOneString",
                [](pipeline::Event& ev) { ev.Message = std::string_view("a\"b\nc\xff<&>"); },
                "{\"@timestamp\":\"2024-05-06T07:08:09Z\",\"message\":\"a\\\"b\\nc\xef\xbf\xbd<&>\"}"},
        DocCase{"UntrimmedMessage", [](pipeline::Event& ev) { ev.Message = "  m \t"; },
                "{\"@timestamp\":\"2024-05-06T07:08:09Z\",\"message\":\"  m \\t\"}"},
        DocCase{"IndexSourceAndHostAreNotWritten",
                [](pipeline::Event& ev) {
                  ev.Annotations.Index = "logs-x";
                  ev.Annotations.Source = "/var/log/x";
                  ev.Annotations.Host = "h";
                },
                R"({"@timestamp":"2024-05-06T07:08:09Z","message":"m"})"},
        DocCase{"ValuesAreStringsAndListsStayArrays",
                [](pipeline::Event& ev) {
                  // The fields are given as n, l, b and written as b, l, n. The number 3 and the
                  // value true become the strings "3" and "true"; a list stays an array of
                  // strings.
                  ev.EventFields = fields({{"n", int64_t(3)}, {"l", pipeline::TextList{"a", "b"}}, {"b", true}});
                },
                R"({"@timestamp":"2024-05-06T07:08:09Z","message":"m","b":"true","l":["a","b"],"n":"3"})"},
        DocCase{"FieldNamesAndValuesAreEscaped",
                [](pipeline::Event& ev) {
                  // Names go through the same escaping as values, and so do the items of a list:
                  // the quote in the first name and the line feed in the second would otherwise
                  // break the JSON or split the record's line.
                  ev.BaseFields = fields({{"b\"ase", std::string("v\x01\xff")}});
                  ev.EventFields = fields({{"k\n", pipeline::TextList{"<", "\\"}}});
                },
                "{\"@timestamp\":\"2024-05-06T07:08:09Z\",\"message\":\"m\",\"b\\\"ase\":\"v\\u0001\xef\xbf\xbd\","
                "\"k\\n\":[\"<\",\"\\\\\"]}"},
        DocCase{"FileEventsGetTheirComputedID",
                [](pipeline::Event& ev) {
                  // No id is set, so it is computed from the file position and ends in the three
                  // values given here, 1-2-3. Cases without a file position or an id have no
                  // "event.id" member at all.
                  ev.FileInfo = {1, 2, 3};
                },
                R"({"@timestamp":"2024-05-06T07:08:09Z","event.id":"663881D9-811C9DC5-1-2-3","message":"m"})"}),
    [](const ::testing::TestParamInfo<DocCase>& i) { return i.param.name; });

// Both events point at one field set. The second round would fail if encoding altered the shared
// set, or if text kept from the first round lost its comma or value.
TEST(EncodeEventTest, CachedBaseFieldsAreReusedAcrossEvents) {
  auto base = fields({{"host.name", std::string("n1")}});
  for (int i = 0; i < 2; ++i) {
    pipeline::Event ev;
    ev.Time = at("2024-05-06T07:08:09Z");
    ev.Message = "m";
    ev.BaseFields = base;
    EXPECT_EQ(encode(ev), "{\"create\":{}}\n{\"@timestamp\":\"2024-05-06T07:08:09Z\",\"message\":\"m\",\"host.name\":\"n1\"}\n");
  }
}

struct PathCase {
  std::string name;
  std::string stream;
  std::string path;
};

class BulkPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(BulkPathTest, OneSegment) { EXPECT_EQ(BulkPath(GetParam().stream), GetParam().path); }

// Only the whole names "." and ".." have their dots escaped. In "a/../_bulk?x" the slashes become
// %2F, so the inner dots no longer form a segment of their own and stay. A percent sign becomes
// %25, which keeps it from being read as the start of an escape, and "é" is escaped byte by byte
// as %C3%A9.
INSTANTIATE_TEST_SUITE_P(
    Names, BulkPathTest,
    ::testing::Values(PathCase{"Plain", "logs-quorvand-1.2.3", "/logs-quorvand-1.2.3/_bulk"},
                      PathCase{"Unreserved", "a_b~c.d-e", "/a_b~c.d-e/_bulk"},
                      PathCase{"Dot", ".", "/%2E/_bulk"}, PathCase{"DotDot", "..", "/%2E%2E/_bulk"},
                      PathCase{"ThreeDotsAreAName", "...", "/.../_bulk"},
                      PathCase{"Traversal", "a/../_bulk?x", "/a%2F..%2F_bulk%3Fx/_bulk"},
                      PathCase{"FragmentAndPercent", "a#b%c", "/a%23b%25c/_bulk"},
                      PathCase{"BlankAndUnresolvedPlaceholder", "logs {{x}}", "/logs%20%7B%7Bx%7D%7D/_bulk"},
                      PathCase{"NonASCIIBytes", "h\xc3\xa9", "/h%C3%A9/_bulk"}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return i.param.name; });

}}  // namespace
}  // namespace quorvand::pipeline::output::esformat
