/*
 * Checks how container events are split by their stdout or stderr stream, from recording the
 * stream in the acknowledgement to building and closing the two sides. The helpers make events
 * with or without a stream field, and a marking processor appends its letter to Writer, so an
 * event's Writer tells which side handled it. Events are fed through a FakeSource whose pull count
 * shows whether an answer came from a fresh read or from the shared look-ahead slot. Close
 * failures appear only in the log, so those tests capture it.
 */
#include "pipeline/watcher/factories/containerlogs/stream.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

using pipes::testutil::FakeSource;

// A payload that takes stream names, as the file reader's does.
class streamPayload final : public AckPayload, public StreamAck {
 public:
  // Answers with itself, so that code holding only an AckPayload can reach SetStream.
  StreamAck* AsStreamAck() noexcept override { return this; }
  void SetStream(std::string_view s) override {
    // The first stream recorded wins; a later call with another name changes nothing.
    if (stream.empty()) stream = s;
  }
  std::string stream;
};

// Does nothing when called; the tests need it only so that an event counts as one that can be
// acknowledged, which decides whether its key is tagged.
void noAck(const AckValue&) {}

// With nullopt the event keeps the EventFields of a new Event, so the cases without a stream cover
// an event that was never given a field set, not one with an empty set.
std::unique_ptr<Event> streamEvent(std::string_view message, std::optional<FieldValue> stream) {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  if (stream) {
    ev->EventFields = std::make_shared<EventFields>();
    ev->EventFields->V["stream"] = *stream;
  }
  return ev;
}

std::unique_ptr<Event> out(std::string_view m) { return streamEvent(m, FieldValue(std::string("stdout"))); }
std::unique_ptr<Event> err(std::string_view m) { return streamEvent(m, FieldValue(std::string("stderr"))); }

// Appends its mark to the Writer of each event it sees.
class markProcessor final : public PipeProcessor, public Closer {
 public:
  explicit markProcessor(std::string mark, std::optional<core::Error> closeErr = std::nullopt)
      : mark_(std::move(mark)), closeErr_(std::move(closeErr)) {}
  std::string Name() const override { return "mark"; }
  void Process(const Context&, Event& ev) override { ev.Writer += mark_; }
  core::Result<void> Close() override {
    // Counted before the error is returned, so a close that fails still shows as having been
    // called.
    ++closed;
    if (closeErr_) return std::unexpected(*closeErr_);
    return core::Ok();
  }
  int closed = 0;

 private:
  std::string mark_;
  std::optional<core::Error> closeErr_;
};

// Wraps the processor in a PipeStream, so that it can serve as one side of a streamPipe and pull
// its events from that side's view. Each call makes its own processor.
std::shared_ptr<Pipe> markPipe(std::string mark) {
  return std::make_shared<PipeStream>(std::make_shared<markProcessor>(std::move(mark)));
}

// A side that answers without ever reading its view.
class idlePipe final : public Pipe {
 public:
  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return "idle"; }
  core::Result<std::unique_ptr<Event>> Next(const Context&, Source&) override {
    // The source argument is left alone, so this side can never fill or empty the look-ahead slot;
    // the count shows how often the pipe asked it.
    ++calls;
    return std::unexpected(ErrNoData);
  }
  int calls = 0;
};

TEST(AckStreamTest, RecordsStdStreamsOnly) {
  struct Case {
    std::optional<FieldValue> stream;
    std::string ackID;
    std::string ackStream;
  };
  // A text field comes in two forms, a plain string and a shared one, and both must be recognised.
  // Another text, a number and a missing field each leave the key as "k" and record nothing.
  const Case cases[] = {
      {FieldValue(std::string("stdout")), "k/stdout", "stdout"},
      {FieldValue(std::make_shared<const std::string>("stderr")), "k/stderr", "stderr"},
      {FieldValue(std::string("other")), "k", ""},
      {FieldValue(int64_t{1}), "k", ""},
      {std::nullopt, "k", ""},
  };
  ackStream p("stream");
  EXPECT_EQ(p.Name(), "ack_stream");
  for (const Case& c : cases) {
    auto ev = streamEvent("m", c.stream);
    ev->AckID = "k";
    auto payload = MakeAckPayload<streamPayload>();
    // The local `payload` lives until the end of this pass, so the pointer can still be read after
    // the event has been processed.
    auto* sp = static_cast<streamPayload*>(payload.Get());
    ev->SetAckFunc(noAck, AckValue{payload, 0});
    p.Process(Context{}, *ev);
    EXPECT_EQ(ev->AckID, c.ackID);
    EXPECT_EQ(ev->AckStream(), c.ackStream);
    // The source is the key from before the stream was added, so it is "k" even where AckID has
    // become "k/stdout".
    EXPECT_EQ(ev->AckSource(), "k");
    EXPECT_EQ(sp->stream, c.ackStream);
  }
}

TEST(AckStreamTest, AStreamOnlyInTheBaseFieldsIsNotRead) {
  auto ev = std::make_unique<Event>();
  ev->BaseFields = std::make_shared<EventFields>();
  ev->BaseFields->V["stream"] = std::string("stdout");
  // The base fields do hold "stdout"; an empty result therefore shows that they were not used as a
  // fallback.
  ackStream("stream").Process(Context{}, *ev);
  EXPECT_EQ(ev->AckStream(), "");
}

TEST(AckStreamTest, PayloadWithoutStreamsKeepsTheKey) {
  auto ev = out("m");
  ev->AckID = "k";
  // This AckValue carries no payload that could take a stream. The event still remembers "stdout",
  // but its key must not become "k/stdout", since nothing behind the key would tell the streams
  // apart.
  ev->SetAckFunc(noAck, AckValue{});
  ackStream("stream").Process(Context{}, *ev);
  EXPECT_EQ(ev->AckID, "k");
  EXPECT_EQ(ev->AckStream(), "stdout");
}

TEST(StreamProcessorTest, AppliesTheStreamsProcessor) {
  StreamProcessor p;
  p.Field = "stream";
  // StdOut stays null, so the stdout event also covers the case of a recognised stream without a
  // processor.
  p.StdErr = std::make_shared<markProcessor>("E");
  EXPECT_EQ(p.Name(), "stream_processor");
  auto o = out("a");
  auto e = err("b");
  auto none = streamEvent("c", std::nullopt);
  auto other = streamEvent("d", FieldValue(std::string("stdin")));
  for (Event* ev : {o.get(), e.get(), none.get(), other.get()}) p.Process(Context{}, *ev);
  EXPECT_EQ(o->Writer, "");
  EXPECT_EQ(e->Writer, "E");
  EXPECT_EQ(none->Writer, "");
  EXPECT_EQ(other->Writer, "");
}

TEST(StreamProcessorTest, CloseClosesStderrFirstAndLogsFailures) {
  testsupport::LogCapture logs;
  StreamProcessor p;
  // Both closes fail, which shows that the first failure neither stops the second close nor turns
  // the result into an error.
  auto o = std::make_shared<markProcessor>("O", core::Error("out broke"));
  auto e = std::make_shared<markProcessor>("E", core::Error("err broke"));
  p.StdOut = o;
  p.StdErr = e;
  EXPECT_TRUE(p.Close().has_value());
  EXPECT_EQ(o->closed, 1);
  EXPECT_EQ(e->closed, 1);
  EXPECT_EQ(logs.Count("WARN", "failed to close stderr pipe. err broke"), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to close stdout pipe. out broke"), 1);
  const std::string text = logs.Text();
  // The two counters cannot tell which side closed first; the position of the warnings in the log
  // does.
  EXPECT_LT(text.find("stderr pipe"), text.find("stdout pipe"));
}

// Keeps a pipe together with the one source it reads, so events left in either carry over from one
// Next to the following one.
struct Drive {
  std::shared_ptr<Pipe> pipe;
  FakeSource src;
  core::Result<std::unique_ptr<Event>> Next() { return pipe->Next(Context{}, src); }
};

TEST(StreamPipeTest, RoutesEachStreamToItsSideAndPassesOthersUntouched) {
  // The stdout side is absent: stdout events pass unprocessed.
  Drive e{std::make_shared<streamPipe>("stream", false, nullptr, markPipe("E")), {}};
  EXPECT_EQ(e.pipe->Name(), "stream_pipe");
  e.src.Push(out("o1"));
  e.src.Push(err("e1"));
  e.src.Push(streamEvent("x", std::nullopt));
  e.src.Push(streamEvent("y", FieldValue(std::string("stdin"))));
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 4; ++i) {
    auto r = e.Next();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(*r);
    got.emplace_back(std::string((*r)->Message.view()), (*r)->Writer);
  }
  // The order is that of the source, so splitting does not reorder events, and only "e1" went
  // through the marking side.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"o1", ""}, {"e1", "E"}, {"x", ""}, {"y", ""}}));
}

TEST(StreamPipeTest, AnEventOfTheOtherStreamWaitsInTheSlot) {
  // The stdout side asks first; an stderr event read then must wait for the
  // stderr side, which gets it in the same call.
  streamPipe p("stream", false, markPipe("O"), markPipe("E"));
  FakeSource src;
  src.Push(err("e1"));
  src.Push(out("o1"));
  auto r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Message, "e1");
  EXPECT_EQ((*r)->Writer, "E");
  // One pull although both sides asked: the stdout view read "e1" into the slot and the stderr
  // view took it from there.
  EXPECT_EQ(src.pulls, 1);
  r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Writer, "O");
}

TEST(StreamPipeTest, TheOtherStreamsViewAnswersErrOtherStream) {
  // The two views are used here without a pipe around them; sharing this slot is all that connects
  // them.
  sourceResult slot;
  FakeSource src;
  src.Push(out("o1"));
  filteredSource errView(src, kStdErr, slot, "stream", false);
  filteredSource outView(src, kStdOut, slot, "stream", false);
  auto r = errView.Next(Context{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrOtherStream));
  // The error matches ErrNoData as well, so a sub-pipe that knows only that error treats an event
  // of the other stream as nothing to read for now.
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  EXPECT_EQ(r.error().Message(), "no data: the next line is another stream's");
  ASSERT_TRUE(slot.e);
  auto o = outView.Next(Context{});
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->Message, "o1");
  // Handing the event out empties the slot; otherwise the next read would return "o1" again.
  EXPECT_FALSE(slot.e);
  EXPECT_EQ(src.pulls, 1);
}

TEST(StreamPipeTest, ASourceErrorIsReturnedOnceAndTheSlotIsEmptyAfter) {
  streamPipe p("stream", false, markPipe("O"), markPipe("E"));
  FakeSource src;
  src.PushError(ErrNoData);
  src.Push(out("o1"));
  auto r = p.Next(Context{}, src);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  EXPECT_EQ(src.pulls, 1);  // both views answered from the slot
  // The pipe cleared the error when it returned it, so this call reads the source again, the
  // second pull, instead of repeating ErrNoData.
  r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Message, "o1");
  EXPECT_EQ(src.pulls, 2);
}

TEST(StreamPipeTest, ByAckStreamReturnsAnEventWithoutARecordedStreamUnprocessed) {
  streamPipe p("", true, markPipe("O"), markPipe("E"));
  FakeSource src;
  // The field and the recorded stream disagree on purpose: with byAck only the recorded one
  // counts, so this event passes without the "O" mark.
  src.Push(out("field says stdout"));  // never given an acknowledgement stream
  auto recorded = err("e");
  // Sets by hand what ackStream would have recorded earlier in a pipeline.
  recorded->SetAckStream("stderr");
  src.Push(std::move(recorded));
  auto r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Writer, "");
  r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Writer, "E");
}

TEST(StreamPipeTest, NoEventFromTheSourceIsNoEventFromThePipe) {
  streamPipe p("stream", false, markPipe("O"), nullptr);
  FakeSource src;
  auto r = p.Next(Context{}, src);
  // An empty source answers with a null event and no error, and the pipe must hand on just that.
  // Callers therefore have to test the pointer as well as the result.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(StreamPipeTest, SidesThatAnswerWithoutReadingEndTheCallWithNoData) {
  auto idleOut = std::make_shared<idlePipe>();
  auto idleErr = std::make_shared<idlePipe>();
  streamPipe p("stream", false, idleOut, idleErr);
  FakeSource src;
  src.Push(out("o1"));
  auto r = p.Next(Context{}, src);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  // Asked once only: neither side moved the slot in the first pass, so a second pass could not end
  // differently and the loop would never finish.
  EXPECT_EQ(idleOut->calls, 1);
  EXPECT_EQ(src.pulls, 0);

  // One side idle while the slot holds the other stream's event: the event
  // stays, the call ends.
  auto idle = std::make_shared<idlePipe>();
  streamPipe q("stream", false, markPipe("O"), idle);
  FakeSource src2;
  src2.Push(err("e1"));
  src2.Push(out("o1"));
  // In the first pass the stdout side reads "e1" into the slot, which counts as a move, so both
  // sides are asked again. In the second pass the slot is still full and nothing moves, which ends
  // the call.
  r = q.Next(Context{}, src2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  EXPECT_EQ(idle->calls, 2);  // once after the read that filled the slot, once more
  // "o1" stays unread: while "e1" waits in the slot, neither view may pull another event over it.
  EXPECT_EQ(src2.pulls, 1);
}

TEST(StreamPipeTest, CloseClosesStderrFirstAndStillClosesStdout) {
  testsupport::LogCapture logs;
  auto o = std::make_shared<markProcessor>("O");
  auto e = std::make_shared<markProcessor>("E", core::Error("broken"));
  // The markers sit inside PipeStreams, so their counters also show that closing a side reaches
  // the processor it wraps.
  streamPipe p("stream", false, std::make_shared<PipeStream>(o), std::make_shared<PipeStream>(e));
  EXPECT_TRUE(p.Close().has_value());
  EXPECT_EQ(e->closed, 1);
  EXPECT_EQ(o->closed, 1);
  EXPECT_EQ(logs.Count("WARN", "failed to close stderr pipe. broken"), 1);
}

class failingBuilder final : public PipeBuilder {
 public:
  core::Result<std::shared_ptr<Pipe>> Build() override { return std::unexpected(core::Error("cannot build")); }
};

class okBuilder final : public PipeBuilder {
 public:
  core::Result<std::shared_ptr<Pipe>> Build() override {
    ++built;
    return markPipe("B");
  }
  int built = 0;
};

TEST(StreamPipeBuilderTest, BuildsBothSidesOrFailsWithTheFirstError) {
  StreamPipeBuilder b;
  b.Field = "stream";
  auto ok = std::make_shared<okBuilder>();
  b.StdOut = ok;
  auto built = b.Build();
  ASSERT_TRUE(built.has_value());
  // The concrete type is needed to look at the two sides, which the Pipe interface does not
  // expose.
  auto* sp = dynamic_cast<streamPipe*>(built->get());
  ASSERT_NE(sp, nullptr);
  EXPECT_TRUE(sp->stdoutPipe());
  // No StdErr builder was set, which gives a null side and not a build error.
  EXPECT_FALSE(sp->stderrPipe());

  // StdOut can still be built, so the error comes from the stderr side alone; the whole Build
  // fails and the message arrives without any added text.
  b.StdErr = std::make_shared<failingBuilder>();
  auto failed = b.Build();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "cannot build");
}

TEST(SourcePipeTest, GivesStreamAnnotationsAndTagsTheKey) {
  SourcePipe p;
  p.Field = "stream";
  p.StdOutAnnotations.Source = "out-src";
  p.StdErrAnnotations.Source = "err-src";
  EXPECT_EQ(p.Name(), "source_pipe");
  FakeSource src;
  auto e = err("m");
  e->AckID = "k";
  // Set only to be lost: the stream's annotations replace the event's as a whole, so Index becomes
  // empty instead of being merged.
  e->Annotations.Index = "gone";
  e->SetAckFunc(noAck, AckValue{});
  src.Push(std::move(e));
  auto r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  Event& ev = **r;
  EXPECT_EQ(ev.Annotations.Source, "err-src");
  EXPECT_EQ(ev.Annotations.Index, "");
  // The stream follows the key directly, unlike the "k/stderr" that ackStream produces.
  EXPECT_EQ(ev.AckID, "kstderr");
  EXPECT_EQ(ev.AckSource(), "k");

  // A second pass appends again and keeps the first source.
  src.Push(std::move(*r));
  r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->AckID, "kstderrstderr");
  EXPECT_EQ((*r)->AckSource(), "k");
}

TEST(SourcePipeTest, OtherStreamsEventsWithoutAcknowledgementAndErrorsPass) {
  SourcePipe p;
  p.Field = "stream";
  p.StdOutAnnotations.Source = "out-src";
  FakeSource src;
  auto none = streamEvent("x", std::nullopt);
  // No stream is named, so these annotations must survive although the pipe has others for stdout.
  none->Annotations.Source = "keep";
  none->AckID = "k";
  src.Push(std::move(none));
  auto noAckEv = out("o");
  noAckEv->AckID = "k";
  src.Push(std::move(noAckEv));
  src.PushError(ErrExhausted);
  // The error comes first from the fake source.
  auto r = p.Next(Context{}, src);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrExhausted));
  r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Annotations.Source, "keep");
  EXPECT_EQ((*r)->AckID, "k");
  r = p.Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  // The annotations depend on the stream alone, while the key is tagged only if the event also has
  // an acknowledgement.
  EXPECT_EQ((*r)->Annotations.Source, "out-src");
  EXPECT_EQ((*r)->AckID, "k");  // nothing to acknowledge: the key stays
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher::factories::containerlogs
