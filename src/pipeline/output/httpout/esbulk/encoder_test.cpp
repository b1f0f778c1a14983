/*
 * Drives Encoder::Encode with hand-built events and compares the payload, the metadata and the
 * index annotation left in the event. A helper makes an event with a fixed time and
 * acknowledgement key, and each test adds the fields, annotations or callback it needs. Encode
 * keeps two things per thread, the last default-stream rendering and the size the previous record
 * added to its message. Some tests therefore encode several events in a row, to show that neither
 * changes the result of the next one.
 */
#include "pipeline/output/httpout/esbulk/encoder.h"

#include <gtest/gtest.h>

#include "core/text/text.h"
#include "pipeline/output/esformat/esformat.h"
#include "pipeline/field_names.h"

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

const core::WallTime kTime = core::text::ParseRFC3339("2024-05-06T07:08:09.12Z").value();

std::shared_ptr<pipeline::EventFields> fields(pipeline::FieldMap v) {
  return std::make_shared<pipeline::EventFields>(std::move(v));
}

// The event has an AckID but no callback, so Encode passes "file-1" through as the record's AckID
// unless a test calls SetAckClosure first.
std::unique_ptr<pipeline::Event> event(std::string_view message) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Time = kTime;
  ev->Message = message;
  ev->AckID = "file-1";
  return ev;
}

// Field names are state outside the events, so they are reset on both sides of a test and nothing
// carries over from one test to the next.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { pipeline::detail::ResetFieldNamesForTest(); }
  void TearDown() override { pipeline::detail::ResetFieldNamesForTest(); }
};

TEST_F(EncoderTest, WorkedExampleWithTheDefaultDataStreamResolved) {
  auto ev = event("GET /index.html 200");
  ev->EventID = "abc123";
  ev->Annotations.Type = "app";
  ev->BaseFields = fields({{"container.name", std::string("web")}, {"agent.version", std::string("1.2.3")}});
  ev->EventFields = fields({{"stream", std::string("stdout")}});
  int acks = 0;
  ev->SetAckClosure([&acks] { ++acks; });
  Encoded e = Encoder({.DefaultDataStream = "logs-quorvand-{{agent.version}}"}).Encode(*ev);
  ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
  // The expected order is time, event id, input type and message, then base fields, then event
  // fields. agent.version stands before container.name although the initializer above lists them
  // the other way round.
  EXPECT_EQ(e.Record.Payload,
            "{\"create\":{}}\n"
            R"({"@timestamp":"2024-05-06T07:08:09.12Z","event.id":"abc123","input.type":"app",)"
            R"("message":"GET /index.html 200","agent.version":"1.2.3","container.name":"web","stream":"stdout"})"
            "\n");
  EXPECT_EQ(e.Record.Meta.Partition, "logs-quorvand-1.2.3");
  EXPECT_EQ(ev->Annotations.Index, "logs-quorvand-1.2.3");
  // An id of the record's own, in the order of its source.
  EXPECT_FALSE(e.Record.Meta.AckID.empty());
  EXPECT_NE(e.Record.Meta.AckID, "file-1");
  EXPECT_EQ(e.Record.Meta.Source, "file-1");
  // The temporary event is destroyed at the end of this statement and next is read afterwards, so
  // the metadata must not refer back into the event.
  Encoded next = Encoder({.DefaultDataStream = "x"}).Encode(*event("again"));
  EXPECT_EQ(next.Record.Meta.AckID, "file-1");  // nothing to acknowledge: the key as it is
  auto acked = event("acked");
  acked->SetAckClosure([] {});
  // Both events carry the key "file-1", so this shows that two events with callbacks from one
  // source still get different ids.
  EXPECT_NE(Encoder({.DefaultDataStream = "x"}).Encode(*acked).Record.Meta.AckID, e.Record.Meta.AckID);
  EXPECT_EQ(e.Record.Meta.Time, kTime);
  // Counts the message alone, not the payload: 3 for GET, 11 for the path, 3 for the status and 2
  // spaces.
  EXPECT_EQ(e.Record.Meta.RawBytes, 19);
  ASSERT_TRUE(static_cast<bool>(e.Record.Meta.Ack));
  // Encode hands the callback over without running it, so this call has to be the single run
  // counted below.
  e.Record.Meta.Ack();
  EXPECT_EQ(acks, 1);
}

struct Case {
  std::string name;
  std::function<void(pipeline::Event&)> setup;
  EncodeOutcome outcome;
  std::string partition;
  bool timed;  // Time and RawBytes set
};

class EncodeCaseTest : public EncoderTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EncodeCaseTest, OutcomeAndMetadata) {
  const Case& c = GetParam();
  auto ev = event("hello");
  ev->BaseFields = fields({{"ns", std::string("shop")}});
  c.setup(*ev);
  // Read after setup, which may replace the message.
  const int64_t rawBytes = static_cast<int64_t>(ev->Message.size());
  Encoded e = Encoder({.DefaultDataStream = "logs-{{ns}}-{{missing}}"}).Encode(*ev);
  EXPECT_EQ(e.Outcome, c.outcome);
  EXPECT_EQ(e.Record.Meta.Partition, c.partition);
  // No case sets a callback, so the key passes through unchanged, for skipped and unsupported
  // events too.
  EXPECT_EQ(e.Record.Meta.AckID, "file-1");
  EXPECT_EQ(e.Record.Payload.empty(), c.outcome != EncodeOutcome::Encoded);
  if (c.timed) {
    EXPECT_EQ(e.Record.Meta.Time, kTime);
    EXPECT_EQ(e.Record.Meta.RawBytes, rawBytes);
  } else {
    EXPECT_EQ(e.Record.Meta.Time, core::WallTime{});
    EXPECT_EQ(e.Record.Meta.RawBytes, 0);
  }
}

// The expectations depend on the order of the checks in Encode. A dropped event returns before
// Time and RawBytes are set, while metrics and blank messages are tested after that, metrics
// first. The own index annotation is rendered from its own text, not from the default stream.
// "missing" is in no field set, so its placeholder stays in the partition and the rendering is not
// kept for the next event.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, EncodeCaseTest,
    ::testing::Values(
        Case{"UnresolvedPlaceholderKeptInTheDataStream", [](pipeline::Event&) {}, EncodeOutcome::Encoded,
             "logs-shop-{{missing}}", true},
        Case{"IndexAnnotationWins", [](pipeline::Event& ev) { ev.Annotations.Index = "own-{{ns}}"; },
             EncodeOutcome::Encoded, "own-shop", true},
        Case{"BlankMessageSkippedWithTimeAndRawBytes", [](pipeline::Event& ev) { ev.Message = " \t\r\n "; },
             EncodeOutcome::Skipped, "logs-shop-{{missing}}", true},
        Case{"DroppedSkippedWithoutTimeAndRawBytes", [](pipeline::Event& ev) { ev.Drop(); }, EncodeOutcome::Skipped,
             "logs-shop-{{missing}}", false},
        Case{"MetricValueUnsupportedEvenWithAMessage",
             [](pipeline::Event& ev) { ev.Metrics = {{"cpu", 0.5}}; }, EncodeOutcome::Unsupported,
             "logs-shop-{{missing}}", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The payload is sized from the record before it: short and long messages,
// plain ones and ones made mostly of escapes, in any order, each give exactly
// the record the format writes, with no more than a quarter of room to
// spare.
TEST_F(EncoderTest, PayloadIsTheWholeRecordWhateverTheRecordBeforeIt) {
  // The order makes the size estimate wrong in both directions. The 5000 quotes double when
  // escaped, so that record adds over 5000 bytes to its message. The "x" after it then reserves at
  // least 1 + 5000 + 625 + 32 bytes for a far smaller record and has to give the spare back. The
  // 70000-byte message follows a small addition, and its 300 backslashes need more room than that
  // suggests.
  const std::vector<std::string> messages = {
      "short",
      std::string(5000, '"'),
      "x",
      std::string(70000, 'a') + "\n\x01" + std::string(300, '\\'),
      std::string(20, '<'),
      "{\"log\":\"a line\\n\",\"stream\":\"stdout\"}",
  };
  Encoder enc({.DefaultDataStream = "logs-a"});
  for (const std::string& m : messages) {
    auto ev = event(m);
    ev->BaseFields = fields({{"container.name", std::string("web")}});
    Encoded e = enc.Encode(*ev);
    ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
    std::string want;
    esformat::EncodeEvent(*ev, want);
    EXPECT_EQ(e.Record.Payload, want) << m.substr(0, 20);
    // Same limit as in Encode, which shrinks the payload when the spare exceeds a quarter of its
    // size plus 2 * 32 bytes.
    EXPECT_LE(e.Record.Payload.capacity(), want.size() + want.size() / 4 + 64) << m.substr(0, 20);
  }
}

// Unresolved placeholders differ by annotation: in the data stream they stay as written, while in
// the type {{nope}} becomes "-", which gives "app-web--".
TEST_F(EncoderTest, TypeAnnotationTemplatesAreResolved) {
  auto ev = event("m");
  ev->BaseFields = fields({{"kind", std::string("web")}});
  ev->Annotations.Type = "app-{{kind}}-{{nope}}";
  Encoded e = Encoder({.DefaultDataStream = "d"}).Encode(*ev);
  ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
  EXPECT_NE(e.Record.Payload.find(R"("input.type":"app-web--")"), std::string::npos) << e.Record.Payload;
}

TEST_F(EncoderTest, DefaultStreamRenderedPerEventByEveryCopy) {
  // The compiled default template is shared by copies and reads each
  // event's own fields; an index annotation without placeholders is kept.
  const Encoder enc({.DefaultDataStream = "logs-{{ns}}"});
  // The copy shares the compiled template, so the thread's kept rendering is valid for both
  // encoders. Event b still gets its own stream because its base-field set is another object.
  const Encoder copy = enc;
  auto a = event("a");
  a->BaseFields = fields({{"ns", std::string("shop")}});
  auto b = event("b");
  b->BaseFields = fields({{"ns", std::string("cart")}});
  auto own = event("c");
  own->Annotations.Index = "plain";
  EXPECT_EQ(enc.Encode(*a).Record.Meta.Partition, "logs-shop");
  EXPECT_EQ(copy.Encode(*b).Record.Meta.Partition, "logs-cart");
  EXPECT_EQ(copy.Encode(*own).Record.Meta.Partition, "plain");
  EXPECT_EQ(b->Annotations.Index, "logs-cart");
  // Encoded again (as a retried publish would): the stream stays resolved.
  EXPECT_EQ(enc.Encode(*b).Record.Meta.Partition, "logs-cart");
}

// A default stream over base fields is rendered once per base-field set and
// thread and copied for the events after: every change of set, template,
// event field or host still shows, in the order the events come.
TEST_F(EncoderTest, DefaultStreamFollowsEveryChangeOfWhatItReads) {
  const Encoder plain({.DefaultDataStream = "logs-{{ns}}"});
  const Encoder other({.DefaultDataStream = "other-{{ns}}"});
  const Encoder hosted({.DefaultDataStream = "logs-{{host}}-{{ns}}"});
  auto shop = fields({{"ns", std::string("shop")}});
  auto cart = fields({{"ns", std::string("cart")}});
  auto none = fields({{"zone", std::string("a")}});
  auto number = fields({{"ns", int64_t{7}}});
  struct Step {
    // A pointer, because a kept rendering is matched by the address of the compiled template: an
    // Encoder built anew for each step would never reuse one.
    const Encoder* enc;
    std::shared_ptr<pipeline::EventFields> base;
    std::string own;  // the event's own "ns", when not empty
    std::string host;
    std::string want;
  };
  // Step 1 (counting from 0) copies the rendering kept by step 0; steps 2 and 3 change the set and
  // render again. The sets without a text "ns" are never kept, so "e1" cannot show up as "e2", and
  // the shop rendering is still there for the "mine" step. A number in the base fields hides the
  // event's own "ns" and leaves the placeholder. The hosted encoder reads the host, so it neither
  // keeps nor reuses a rendering.
  const std::vector<Step> steps = {
      {&plain, shop, "", "", "logs-shop"},
      {&plain, shop, "", "", "logs-shop"},
      {&plain, cart, "", "", "logs-cart"},
      {&plain, shop, "", "", "logs-shop"},
      {&plain, none, "e1", "", "logs-e1"},
      {&plain, none, "e2", "", "logs-e2"},
      {&plain, shop, "mine", "", "logs-shop"},  // base fields are searched first
      {&other, shop, "", "", "other-shop"},
      {&plain, number, "", "", "logs-{{ns}}"},
      {&plain, number, "e3", "", "logs-{{ns}}"},
      {&plain, nullptr, "e4", "", "logs-e4"},
      {&hosted, shop, "", "h1", "logs-h1-shop"},
      {&hosted, shop, "", "h2", "logs-h2-shop"},
      {&plain, shop, "", "", "logs-shop"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto ev = event("m");
    // The event is new in each step and starts with an empty index, but the base-field set is the
    // same object whenever a step names it again, which is what allows reuse.
    ev->BaseFields = s.base;
    if (!s.own.empty()) ev->EventFields = fields({{"ns", s.own}});
    ev->Annotations.Host = s.host;
    Encoded e = s.enc->Encode(*ev);
    EXPECT_EQ(e.Record.Meta.Partition, s.want) << "step " << i;
    EXPECT_EQ(ev->Annotations.Index, s.want) << "step " << i;
  }
}

TEST_F(EncoderTest, EventWithoutAcknowledgementHasNoCallback) {
  auto ev = event("m");
  Encoded e = Encoder({.DefaultDataStream = "d"}).Encode(*ev);
  EXPECT_FALSE(static_cast<bool>(e.Record.Meta.Ack));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk
