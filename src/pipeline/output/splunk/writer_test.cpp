// The older HEC writer against the loopback collector on a driven clock:
// batching, posting, retrying, indexer acknowledgement, closing and metrics.
#include "pipeline/output/splunk/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "core/metrics/metrics.h"
#include "pipeline/handover_book.h"
#include "pipeline/output/splunk/worker.h"
#include "pipeline/output/splunk/writer_testutil.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
namespace ht = httpout::common::testing;

// Runs a writer against the loopback collector and checks it from three sides: what the collector
// received, which events ran their acknowledgement, and what the log and the metrics recorded. A
// typical test builds a config, starts the writer, publishes, flushes and then polls with a wait,
// because the posting happens on a worker thread. Driven time moves when a test calls tick, which
// steps by 5 s, or advanceUntil. The fixtures further down vary the gzip level or switch on
// indexer acknowledgement, and the closing tests exercise the batch encoder without a writer.
class WriterTest : public WriterFixture {};

TEST_F(WriterTest, DefaultBucketsFollowTheBatchSizeAndTheEventLimit) {
  WriterConfig c = config("buckets");
  // The top byte bucket is ten times this limit, 7864320, and each bucket below is a quarter of
  // the next. Seven divisions by four end at exactly 480, so the doubles can be compared for
  // equality.
  c.SendBytes = 786432;
  c.SendEvents = 0;
  // Copied before the config is moved into the writer, because the metric names contain the ID.
  const std::string id = c.ID;
  // Built without Initialize: the histograms must already exist after construction. As start() is
  // not used here, the writer is added to writers_ by hand so that TearDown closes it.
  auto w = NewSplunkPipelineOutput(std::move(c), clock_);
  writers_.push_back(w);
  EXPECT_EQ(ht::histogram("splunk_post_bytes(" + id + ")").Buckets,
            (std::vector<double>{480, 1920, 7680, 30720, 122880, 491520, 1966080, 7864320}));
  EXPECT_EQ(ht::histogram("splunk_post_bytes_message(" + id + ")").Buckets,
            (std::vector<double>{480, 1920, 7680, 30720, 122880, 491520, 1966080, 7864320}));
  EXPECT_EQ(ht::histogram("splunk_post_events_count(" + id + ")").Buckets, (std::vector<double>{25, 50, 100}));
  EXPECT_EQ(ht::histogram("splunk_post_retries_required(" + id + ")").Buckets,
            (std::vector<double>{0, 1, 2, 5, 10, 30}));
  // Without indexer acknowledgement there is no acknowledgement timer.
  EXPECT_FALSE(ht::reading("splunk_ack_requests_seconds(" + id + ")").has_value());
}

TEST_F(WriterTest, TheTenthRecordPostsTheBatchWithAnEventLimitOfTen) {
  WriterConfig c = config("events");
  c.SendEvents = 10;
  const std::string id = c.ID;
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  for (int i = 0; i < 9; ++i) w->Publish(pipeline::Context(), event("e" + std::to_string(i), &acks));
  // Nothing leaves before the tenth record, without tick or flush.
  w->Publish(pipeline::Context(), event("e9", &acks));
  ASSERT_TRUE(hec_.WaitForEvents(10));
  // One request holding ten events also proves that the first nine did not leave early; an earlier
  // post would make the count two or more.
  EXPECT_EQ(hec_.RequestCount(), 1);
  // The collector sees the events before the writer has handled its reply, so the acknowledgements
  // need a wait of their own. The histograms are read after it.
  ASSERT_TRUE(eventually([&] { return acks.size() == 10; }));
  EXPECT_EQ(ht::histogram("splunk_post_events_count(" + id + ")").Sum, 10);
  EXPECT_EQ(ht::histogram("splunk_post_retries_required(" + id + ")").Sum, 0);
}

TEST_F(WriterTest, AFlushOfAnEmptyWriterSendsNothing) {
  auto w = start(config("emptyflush"));
  ackLog& acks = acks_;
  w->Flush(pipeline::Context(), false);
  w->Publish(pipeline::Context(), event("only", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(hec_.WaitForRequests(1));
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  // If the first flush had sent an empty body, there would be two requests here.
  EXPECT_EQ(hec_.RequestCount(), 1);
  EXPECT_EQ(hec_.Events().size(), 1u);
}

TEST_F(WriterTest, ABatchOfDroppedEventsIsFinishedWithoutARequest) {
  auto w = start(config("dropped"));
  ackLog& acks = acks_;
  auto ev = event("gone", &acks);
  ev->Drop();
  w->Publish(pipeline::Context(), std::move(ev));
  // A message of blanks alone is treated like a dropped one: nothing is sent for it, but its
  // acknowledgement still runs.
  auto blank = event("   ", &acks);
  w->Publish(pipeline::Context(), std::move(blank));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.size() == 2; }));
  EXPECT_EQ(acks.all(), (std::vector<std::string>{"gone", "   "}));
  // Zero posts is stronger than zero requests at the collector: the worker did not even try to
  // send the batch.
  EXPECT_EQ(w->posts(), 0u);
  EXPECT_EQ(hec_.RequestCount(), 0);
}

// Every event's own acknowledgement runs, in the order the events came,
// even when they share a key: a file reader saves its position only past
// lines acknowledged themselves.
TEST_F(WriterTest, EventsOfOneKeyAreEachAcknowledgedInOrder) {
  auto w = start(config("onekey"));
  ackLog& acks = acks_;
  // The fourth argument sets the shared AckID. Left out, event() would give each event a key of
  // its own and the test would no longer cover a shared one.
  w->Publish(pipeline::Context(), event("first", &acks, "", "file-1"));
  w->Publish(pipeline::Context(), event("second", &acks, "", "file-1"));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.size() == 2; }));
  EXPECT_EQ(acks.all(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(WriterTest, AQuietBatchIsPostedAtTheFirstTickAfterOneFrequency) {
  auto w = start(config("tick"));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("x", &acks));
  // The first tick comes one period after the start: not later than the
  // last post + frequency (the start), so nothing.
  tick(*w);
  EXPECT_EQ(w->posts(), 0u);
  // This tick comes 10 s after the start, later than start + 5 s, so the batch goes out without a
  // flush and without reaching a size limit.
  tick(*w);
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  EXPECT_EQ(w->posts(), 1u);
}

// Several publishers at once, with messages that need escaping and indexes
// of their own: each event arrives as its own record, once, acknowledged
// once, and each publisher's events in the order it published them.
TEST_F(WriterTest, RecordsOfPublishersAtOnceArriveWholeAndInEachPublishersOrder) {
  WriterConfig c = config("publishers");
  c.SendEvents = 50;
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  constexpr int kPublishers = 4;
  constexpr int kEach = 300;
  // The raw string keeps its backslashes, so the message holds literal \t and \" sequences besides
  // quotes and a two-byte character, all of which must survive the JSON encoding. The padding
  // varies the length from 0 to 39 bytes, starting again at i = 40. The numbers p and i make each
  // text unique.
  auto text = [](int p, int i) {
    return fmt::format(R"({{"p":{},"i":{},"s":"tab\there \"quoted\" é"}})", p, i) +
           std::string(static_cast<size_t>(i % 40), 'x');
  };
  {
    // The threads join when this block ends, so the flush below is requested after the last
    // Publish has returned.
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          w->Publish(pipeline::Context(), event(text(p, i), &acks, "idx" + std::to_string(p)));
        }
      });
    }
  }
  w->Flush(pipeline::Context(), true);
  ASSERT_TRUE(eventually([&] { return acks.size() == kPublishers * kEach; }));
  const auto events = hec_.Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kPublishers * kEach));
  std::vector<int> next(kPublishers, 0);
  for (const auto& e : events) {
    const std::string index = e.Member("index");
    ASSERT_EQ(index.substr(0, 3), "idx");
    // The index carries the publisher's number as one digit: "idx2" gives 2. This holds for up to
    // ten publishers.
    const int p = index[3] - '0';
    // next[p] is the number expected from this publisher, so a lost, repeated or swapped event
    // fails here. How the publishers' events interleave is left open.
    ASSERT_EQ(e.Member("event"), text(p, next[p])) << "publisher " << p;
    ++next[p];
  }
  EXPECT_EQ(next, std::vector<int>(kPublishers, kEach));
  std::vector<std::string> acked = acks.all();
  // The texts are distinct, so after sorting, two equal neighbours would mean that one event was
  // acknowledged twice.
  std::sort(acked.begin(), acked.end());
  EXPECT_EQ(std::adjacent_find(acked.begin(), acked.end()), acked.end());
}

TEST_F(WriterTest, AtLevelZeroTheBodyIsThePlainRecordsWithoutContentEncoding) {
  auto w = start(config("plain"));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("a", &acks));
  w->Publish(pipeline::Context(), event("b", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(hec_.WaitForRequests(1));
  const auto r = hec_.Requests().at(0);
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  // The body is the records one after another, with no separator, opening or closing bytes around
  // them.
  EXPECT_EQ(r.body, hec_.Events()[0].raw + hec_.Events()[1].raw);
  EXPECT_EQ(r.wire_bytes, static_cast<int64_t>(r.body.size()));
  // Framed by its length, not sent in chunks.
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.wire_bytes));
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
}

TEST_F(WriterTest, AnnotationTemplatesAreExpandedForEveryEventOfARun) {
  // Runs of equal texts, templates between plain texts and plain texts
  // equal to what a template gave: each record carries its own expansion.
  struct row {
    std::string ns, index, source, type;
    std::string wantIndex, wantSource, wantType;
  };
  // The third and fourth rows use the same template with different namespaces, so reusing the
  // previous expansion because the template text is equal would give "prod" where "dev" is wanted.
  // The fifth row has the plain text "prod" right after an expansion to "dev". Later rows move the
  // template to the source and the type, and the last two go from empty annotations to a template.
  const std::vector<row> rows = {
      {"prod", "main", "s", "t", "main", "s", "t"},
      {"prod", "main", "s", "t", "main", "s", "t"},
      {"prod", "{{namespace}}", "s", "t", "prod", "s", "t"},
      {"dev", "{{namespace}}", "s", "t", "dev", "s", "t"},
      {"dev", "prod", "s", "t", "prod", "s", "t"},
      {"qa", "prod", "src:{{namespace}}", "t", "prod", "src:qa", "t"},
      {"qa", "prod", "s", "{{namespace}}_log", "prod", "s", "qa_log"},
      {"qa", "prod", "s", "t", "prod", "s", "t"},
      {"qa", "", "", "", "", "", ""},
      {"qa", "{{namespace}}", "", "", "qa", "", ""},
  };
  auto w = start(config("templates"));
  for (size_t i = 0; i < rows.size(); ++i) {
    auto ev = event(fmt::format("e{}", i), &acks_);
    // Each event gets its own field set, so changing the namespace for one row cannot alter an
    // event still waiting in the queue.
    ev->EventFields = std::make_shared<pipeline::EventFields>();
    ev->EventFields->V.insert_or_assign("namespace", rows[i].ns);
    ev->Annotations.Index = rows[i].index;
    ev->Annotations.Source = rows[i].source;
    ev->Annotations.Type = rows[i].type;
    w->Publish(pipeline::Context(), std::move(ev));
  }
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return hec_.Events().size() == rows.size(); }));
  const auto got = hec_.Events();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The results are matched by position, so this check also proves that the order was kept;
    // without it the annotation checks could compare the wrong rows.
    EXPECT_EQ(got[i].Member("event"), fmt::format("e{}", i));
    EXPECT_EQ(got[i].Member("index"), rows[i].wantIndex);
    EXPECT_EQ(got[i].Member("source"), rows[i].wantSource);
    EXPECT_EQ(got[i].Member("sourcetype"), rows[i].wantType);
  }
}

class GzipLevelTest : public WriterFixture, public ::testing::WithParamInterface<int> {
 protected:
  // A line that compresses poorly.
  static std::string line(int i) {
    std::string out = fmt::format("line {} ", i);
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (int k = 0; k < 6; ++k) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      out += fmt::format("{:016x}", x);
    }
    return out;
  }
};

TEST_P(GzipLevelTest, CompressedBatchesArriveWhole) {
  WriterConfig c = config("gzip");
  c.GzipCompressionLevel = GetParam();
  c.SendBytes = 16384;  // several batches, each cut by the size estimate
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) w->Publish(pipeline::Context(), event(line(i), &acks));
  // With waiting: a flush request finds room even behind a full queue.
  w->Flush(pipeline::Context(), true);
  ASSERT_TRUE(eventually([&] { return acks.size() == kEvents; }));
  const auto events = hec_.Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(events[i].Member("event"), line(i));
  // There is one flush, and the text comes to about 200 KB against a limit of 16384 bytes, so more
  // than one request shows that the size limit cut batches.
  EXPECT_GT(hec_.RequestCount(), 1);
  for (const auto& r : hec_.Requests()) {
    EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.wire_bytes));
  }
}

// Level 0 is left out because it sends plain bodies without the content-encoding header this test
// requires. The value -1 is the customary gzip code for the default level.
INSTANTIATE_TEST_SUITE_P(Levels, GzipLevelTest, ::testing::Values(1, 6, 9, -1));

TEST_F(WriterTest, AnAccurateEstimateKeepsEveryBodyNearTheSizeLimit) {
  WriterConfig c = config("accurate");
  c.GzipCompressionLevel = 6;
  c.AccurateEstimate = true;
  c.SendBytes = 1000;
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  // The unsigned product wraps at 32 bits and scatters the small numbers over eight hex digits: 0
  // gives 00000000 and 1 gives 9e3779b1. Similar texts would compress so well that few batches
  // would fill.
  for (int i = 0; i < 200; ++i) w->Publish(pipeline::Context(), event(fmt::format("{:08x}", i * 2654435761u), &acks));
  w->Flush(pipeline::Context(), true);
  ASSERT_TRUE(eventually([&] { return acks.size() == 200; }));
  const auto reqs = hec_.Requests();
  // With a single request the loop below would check nothing and the test would pass without
  // proving anything.
  ASSERT_GT(reqs.size(), 1u);
  // Each body but the last is cut right after it reached the limit.
  for (size_t i = 0; i + 1 < reqs.size(); ++i) EXPECT_LT(reqs[i].wire_bytes, 1000 + 200) << i;
}

TEST_F(WriterTest, ARefusedGzipLevelFallsBackToTheDefaultWithAWarning) {
  WriterConfig c = config("badlevel");
  // Outside the gzip levels 0 to 9, so the compressor cannot be opened with it.
  c.GzipCompressionLevel = 42;
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("z", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  EXPECT_EQ(lines("WARN", "failed to create gzip writer with gzip compression level 42. using default level"), 1);
  // The fallback still compresses; it does not switch to a plain body as level 0 does.
  EXPECT_EQ(hec_.Requests().at(0).headers.at("content-encoding"), "gzip");
}

TEST_F(WriterTest, ALongMessageIsCutAndTagged) {
  WriterConfig c = config("maxlen");
  c.MaximumMessageLength = 4;
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("0123456789", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(hec_.WaitForEvents(1));
  const auto e = hec_.Events()[0];
  // The limit of 4 keeps the first four characters, and nothing is appended to the text itself.
  // The cut shows in the record's fields instead.
  EXPECT_EQ(e.Member("event"), "0123");
  EXPECT_NE(e.Member("fields").find("truncated"), std::string::npos) << e.raw;
}

TEST_F(WriterTest, AnEventWithoutIndexIsAcknowledgedUnsentWhenAnIndexIsRequired) {
  WriterConfig c = config("explicit");
  c.RequireExplicitIndex = true;
  const std::string id = c.ID;
  auto w = start(std::move(c));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("no index", &acks));
  w->Publish(pipeline::Context(), event("indexed", &acks, "main"));
  w->Flush(pipeline::Context(), false);
  // Both are acknowledged although one is sent. An event refused for its missing index is finished
  // for good, so its source can move past it.
  ASSERT_TRUE(eventually([&] { return acks.size() == 2; }));
  EXPECT_EQ(ht::counter("splunk_post_ignored_events_index_required(" + id + ")"), 1);
  ASSERT_EQ(hec_.Events().size(), 1u);
  EXPECT_EQ(hec_.Events()[0].Member("index"), "main");
}

TEST_F(WriterTest, ADownCollectorIsRetriedAtEveryTickWithDebugThenWarn) {
  WriterConfig c = config("down");
  const std::string id = c.ID;
  auto w = start(std::move(c));
  hec_.Refuse();
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("waits", &acks));
  w->Flush(pipeline::Context(), false);
  // The counter rises when the worker starts to wait for a tick after a failed post. Waiting for
  // it before moving the clock ties each tick to one retry: post 1, wait 1, tick, post 2, wait 2,
  // tick, post 3, wait 3.
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 1; }));
  EXPECT_EQ(w->posts(), 1u);
  tick(*w);
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 2; }));
  EXPECT_EQ(w->posts(), 2u);
  tick(*w);
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 3; }));
  EXPECT_EQ(w->posts(), 3u);
  // Three failures are logged as two debug lines and one warning.
  EXPECT_EQ(lines("DEBUG", "Failed to post. Verify connection. Retrying in few seconds."), 2);
  EXPECT_EQ(lines("WARN", "Failed to post. Verify connection. Retrying in few seconds."), 1);
  EXPECT_EQ(acks.size(), 0u);
  EXPECT_GE(ht::counter("splunk_post_failed_requests(code=5xx " + id + ")"), 3);

  hec_.Resume();
  tick(*w);
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  EXPECT_EQ(w->posts(), 4u);
  const auto retries = ht::histogram("splunk_post_retries_required(" + id + ")");
  // The batch is recorded once, when it succeeds, and not at each failed attempt. Its value is the
  // retries alone: four posts less the first gives 3.
  EXPECT_EQ(retries.Count, 1);
  EXPECT_EQ(retries.Sum, 3);
  EXPECT_EQ(lines("INFO", "Successfully posted after 3 retries"), 1);
}

TEST_F(WriterTest, ClosingWhileTheCollectorIsDownPostsOnceAndAcknowledgesNothing) {
  auto w = start(config("closedown"));
  hec_.Refuse();
  ackLog& acks = acks_;
  for (int i = 0; i < 3; ++i) w->Publish(pipeline::Context(), event("q" + std::to_string(i), &acks));
  // No flush was requested, so the single post counted below is the one Close brings about. Close
  // reports success even though the collector took nothing.
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(acks.size(), 0u);
  EXPECT_EQ(w->hasData(), 1);
}

// A batch abandoned while closing is given back, and so is every event
// queued behind it, without another post: none acknowledged, and the log
// says they were given back, with no loss tag (they are read again).
TEST_F(WriterTest, EventsQueuedBehindABatchAbandonedWhileClosingAreGivenBackWithoutAnotherPost) {
  WriterConfig c = config("abandoned");
  c.GzipCompressionLevel = 1;
  c.QueueSize = 8;
  auto w = start(std::move(c));
  hec_.Refuse();
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("first", &acks));
  w->Flush(pipeline::Context(), false);
  // The second event must not be published before the worker is held up in its wait, or it could
  // join the first event's batch. The batch of 1 in the log check below depends on this.
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 1; }));
  // Queued behind the failed post, added after Close abandoned it.
  w->Publish(pipeline::Context(), event("second", &acks));
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(acks.size(), 0u);
  EXPECT_EQ(lines("INFO", "closing: giving back a batch of 1 events the collector did not take; they are read again "
                          "on the next run"),
            1);
  EXPECT_EQ(lines("WARN", "discarding"), 0);
  EXPECT_EQ(logs_.Text().find("[loss="), std::string::npos) << logs_.Text();
  // Still the post that failed before Close: neither the abandoned batch nor the queued event
  // caused another.
  EXPECT_EQ(w->posts(), 1u);
  hec_.Resume();
}

// The given-back events go back to the pipeline's hand-over book, so that
// its close need not wait for acknowledgements that can never come.
TEST_F(WriterTest, AnAbandonedBatchGivesItsEventsBackToTheHandoverBook) {
  WriterConfig c = config("discardbook");
  c.GzipCompressionLevel = 1;
  c.QueueSize = 8;
  auto w = start(std::move(c));
  auto book = std::make_shared<pipeline::Handover>();
  hec_.Refuse();
  ackLog& acks = acks_;
  auto handed = [&](const std::string& name) {
    auto ev = event(name, &acks);
    // Entered in the book before Publish takes the event away, so the book already counts it when
    // the writer finishes with it or gives it back.
    book->hand(*ev);
    return ev;
  };
  w->Publish(pipeline::Context(), handed("first"));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 1; }));
  w->Publish(pipeline::Context(), handed("second"));
  EXPECT_EQ(book->outstanding(), 2u);
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(logs_.Text().find("[loss="), std::string::npos) << logs_.Text();
  EXPECT_EQ(acks.size(), 0u);
  // Both ways of giving back are counted: "first" from the abandoned batch and "second" from the
  // queue.
  EXPECT_EQ(book->givenBack(), 2u);
  EXPECT_TRUE(book->settled());
  hec_.Resume();
}

TEST_F(WriterTest, PublishAfterCloseIsWithdrawnAndCounted) {
  WriterConfig c = config("afterclose");
  const std::string id = c.ID;
  auto w = start(std::move(c));
  ASSERT_TRUE(w->Close().has_value());
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("late", &acks));
  // A waiting flush must return on a closed writer instead of blocking. It adds nothing to the
  // counter checked next, which stays at the one late event.
  w->Flush(pipeline::Context(), true);
  EXPECT_EQ(ht::counter("splunk_post_closing_aborted_events(" + id + ")"), 1);
  EXPECT_EQ(acks.size(), 0u);
  EXPECT_EQ(hec_.RequestCount(), 0);
}

TEST_F(WriterTest, APublisherWaitingOnAFullQueueGivesUpWhenItsContextEnds) {
  WriterConfig c = config("full");
  c.QueueSize = 1;
  const std::string id = c.ID;
  // Not initialized: nothing takes from the queue.
  auto w = NewSplunkPipelineOutput(std::move(c), clock_);
  writers_.push_back(w);
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("fits", &acks));
  // The second Publish finds the single queue place taken by "fits" and blocks, so another thread
  // has to end this context. That thread is declared after ctx and is therefore joined before ctx,
  // which it holds by reference, is destroyed.
  core::Context ctx = core::WithCancel(core::Background());
  std::jthread cancel([&] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  w->Publish(pipeline::Context(ctx, "splunk"), event("waits", &acks));
  // Counts "waits" alone. The event already in the queue was accepted and is not an aborted one.
  EXPECT_EQ(ht::counter("splunk_post_closing_aborted_events(" + id + ")"), 1);
}

TEST_F(WriterTest, AFlushWithWaitGivesUpAfterItsBudget) {
  WriterConfig c = config("flushbudget");
  c.QueueSize = 1;
  // Not initialized, so no worker empties the queue: one event fills it, and the flush request
  // then finds no room.
  auto w = NewSplunkPipelineOutput(std::move(c), clock_);
  writers_.push_back(w);
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("fills", &acks));
  std::atomic<bool> done{false};
  // Flush blocks until its budget has run out on the driven clock, so it needs a thread of its own
  // while this one moves the clock.
  std::jthread flusher([&] {
    w->Flush(pipeline::Context(core::WithClock(core::Background(), clock_), "splunk"), true);
    done = true;
  });
  // The budget is 2 s of the flushing context's clock.
  ASSERT_TRUE(advanceUntil([&] { return done.load(); }, 500ms));
  flusher.join();
  // A lower bound, because the clock may be stepped again before the flusher notices that its time
  // is over. With 500 ms steps the budget takes at least four.
  EXPECT_GE(clock_.Steady().time_since_epoch(), 2s);
}

TEST_F(WriterTest, RequestMetricsGoToTheWriterThatMadeTheRequest) {
  WriterConfig a = config("ownerA");
  WriterConfig b = config("ownerB");
  const std::string idA = a.ID, idB = b.ID;
  // Both writers are built on the fixture's one client, so a result recorded through a hook on
  // that client could land under the wrong ID.
  auto wa = start(std::move(a));
  auto wb = start(std::move(b));  // installed the client's hook last
  hec_.FailNext(testsupport::HECFault::Status(404, R"({"text":"nope"})"));
  ackLog& acks = acks_;
  wa->Publish(pipeline::Context(), event("a", &acks));
  wa->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return wa->tickWaits() == 1; }));
  tick(*wa);
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  EXPECT_EQ(ht::counter("splunk_post_failed_requests(code=4xx " + idA + ")"), 1);
  EXPECT_EQ(ht::counter("splunk_post_failed_requests(code=4xx " + idB + ")"), 0);
  // Two requests by the first writer: the one answered with 404 and the retry at the tick. The
  // failed one is timed as well.
  EXPECT_EQ(ht::histogram("splunk_post_requests_seconds(" + idA + ")").Count, 2);
  EXPECT_EQ(ht::histogram("splunk_post_requests_seconds(" + idB + ")").Count, 0);
}

TEST_F(WriterTest, BatchDiagnosticsAndTruncate) {
  splunkResponse r;
  // A negative uncompressed size leaves that part out, while 0 in the next check is a real size
  // and is printed.
  EXPECT_EQ(batchDiagnostics(r, 3, 100, -1), ", events=3, compressed=100");
  EXPECT_EQ(batchDiagnostics(r, 3, 100, 0), ", events=3, compressed=100, uncompressed=0");
  r.rawBody = "<html>\"bad\"</html>";
  // The reply body is added when there is one, in quotes and with its own quotes escaped.
  EXPECT_EQ(batchDiagnostics(r, 1, 2, 5), R"(, events=1, compressed=2, uncompressed=5, body="<html>\"bad\"</html>")");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc...");
  // The invalid byte is dropped, and no dots are added because the text was within the limit. The
  // literal is split because \xffb would be read as one hex escape.
  EXPECT_EQ(truncate("a\xff" "b", 5), "ab");
  // A character split by the cut goes.
  EXPECT_EQ(truncate("ab\xc3\xa9", 3), "ab...");
  EXPECT_EQ(truncate(std::string(300, 'x'), 200), std::string(200, 'x') + "...");
}

// The collector here hands out acknowledgement IDs. Whether the writer asks about them is decided
// by AckEnabled in its own config, so the two sides can be set apart.
class AckWriterTest : public WriterFixture {
 protected:
  AckWriterTest() : WriterFixture(testsupport::HECCollectorOptions{.ack = true}) {}

  WriterConfig ackConfig(std::string_view what) {
    WriterConfig c = config(what);
    c.AckEnabled = true;
    // Shorter than the 5 s tick period, so a test can run past the time-out without also causing a
    // tick.
    c.AckTimeout = 1s;
    return c;
  }
};

TEST_F(AckWriterTest, AnAckIDWithAcknowledgementOffIsAcceptedAtOnce) {
  auto w = start(config("ackoff"));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("x", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  EXPECT_EQ(hec_.AckPolls(), 0);
  // The collector did give an ID. The absence of queries is therefore the writer's choice and not
  // the result of a reply without one.
  EXPECT_TRUE(hec_.Events()[0].ack_id.has_value());
}

TEST_F(AckWriterTest, AConfirmedBatchIsAcknowledgedAfterItsQuery) {
  WriterConfig c = ackConfig("ackok");
  const std::string id = c.ID;
  auto w = start(std::move(c));
  // Well inside the 1 s time-out: at 50 ms a step the ID turns true after about six steps, so the
  // batch is confirmed without a second post.
  hec_.SetAckDelay(300ms);
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("x", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(advanceUntil([&] { return acks.size() == 1; }));
  EXPECT_GE(hec_.AckPolls(), 1);
  // The collector's request count includes the acknowledgement queries, so one post plus the
  // queries must account for the total.
  EXPECT_EQ(hec_.RequestCount(), 1 + hec_.AckPolls());
  // One value for the batch, even if several queries were needed.
  EXPECT_EQ(ht::histogram("splunk_ack_requests_seconds(" + id + ")").Count, 1);
}

TEST_F(AckWriterTest, AnIDStillFalseAfterTheTimeoutIsPostedAgainAtOnceWithANewID) {
  auto w = start(ackConfig("acktimeout"));
  hec_.SetAckDelay(1h);
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("x", &acks));
  w->Flush(pipeline::Context(), false);
  // Waits for a query so that the first post already has its ID under the one-hour delay;
  // shortening the delay earlier could confirm that post and skip the time-out.
  ASSERT_TRUE(eventually([&] { return hec_.AckPolls() >= 1; }));
  // The post made after the time-out is confirmed at once.
  hec_.SetAckDelay(0ms);
  ASSERT_TRUE(advanceUntil([&] { return acks.size() == 1; }, 100ms));
  EXPECT_EQ(lines("WARN", "Index acknowledgement failed. index acknowledgement timed out"), 1);
  EXPECT_EQ(w->posts(), 2u);
  // The second post did not wait for a tick, unlike a post that failed outright.
  EXPECT_EQ(w->tickWaits(), 0u);
  const auto events = hec_.Events();
  // The collector keeps both copies: posting again after a time-out can deliver an event twice,
  // each time under a different ID.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].ack_id, events[1].ack_id);
}

TEST_F(AckWriterTest, FailingQueriesAreAskedUntilTheTimeoutThenPostedAgainAtTheNextTick) {
  auto w = start(ackConfig("ackfail"));
  hec_.FailAcksDuring(clock_.Steady(), clock_.Steady() + 1h, testsupport::HECFault::Status(503));
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("x", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(advanceUntil([&] { return w->tickWaits() == 1; }, 100ms));
  EXPECT_GE(hec_.AckPolls(), 1);
  // Not posted again at once: the worker waits for a tick.
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(lines("WARN", "Index acknowledgement failed. request failed (status = 503"), 1);
  // The warning carries the error of the failed query, although it was the time-out that ended the
  // asking.
  EXPECT_EQ(lines("WARN", "index acknowledgement timed out"), 0);
  EXPECT_EQ(acks.size(), 0u);
  tick(*w);
  // Checks just that the post is made. The failure window lasts an hour, so its queries would fail
  // too and no acknowledgement can be awaited.
  ASSERT_TRUE(eventually([&] { return w->posts() == 2; }));
}

TEST_F(AckWriterTest, ClosingWhileUnconfirmedAbandonsTheBatchAndReturns) {
  auto w = start(ackConfig("ackclose"));
  hec_.SetAckDelay(1h);
  ackLog& acks = acks_;
  w->Publish(pipeline::Context(), event("x", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return hec_.AckPolls() >= 1; }));
  // Nothing moves the clock during Close, so the 1 s time-out cannot end the wait; closing itself
  // has to break it off.
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(acks.size(), 0u);
  // Given back, not posted again: the last post has nothing left to send.
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(lines("WARN", "Index acknowledgement failed. index acknowledgement cancelled"), 1);
  EXPECT_EQ(lines("INFO", "closing: giving back a batch of 1 events the collector did not take"), 1);
}

TEST(BatchEncoderTest, RecordsWrittenInPlaceAreBufferedAsWrittenOnes) {
  // A record put together in the buffered writer's bytes must leave the
  // batch as write() leaves it, record after record: the size checks read
  // the body's length, so the batches stay the same too. Sizes around the
  // 4096-byte buffer, below it, and whole buffers and more.
  std::mt19937 rng(36);
  std::uniform_int_distribution<int> small(1, 900);
  std::uniform_int_distribution<int> large(3000, 9000);
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    batchEncoder copied, inPlace;
    ASSERT_TRUE(copied.open(level));
    ASSERT_TRUE(inPlace.open(level));
    for (int i = 0; i < 400; ++i) {
      // One record in seven, starting with the fourth, is large and lies on either side of the
      // 4096-byte buffer; the others let the buffer fill up gradually.
      const int n = i % 7 == 3 ? large(rng) : small(rng);
      const std::string rec(static_cast<size_t>(n), static_cast<char>('a' + i % 26));
      ASSERT_TRUE(copied.write(rec));
      ASSERT_TRUE(inPlace.writeRecord([&](std::string& out) { out.append(rec); }));
      // Compared after each record and not just at the end, since two encoders could flush at
      // different moments and still finish with equal bytes.
      ASSERT_EQ(inPlace.pending, copied.pending) << "record " << i;
      ASSERT_EQ(inPlace.buf, copied.buf) << "record " << i;
      ASSERT_EQ(inPlace.length(), copied.length()) << "record " << i;
    }
    ASSERT_TRUE(copied.finish());
    ASSERT_TRUE(inPlace.finish());
    EXPECT_EQ(inPlace.buf, copied.buf);
  }
}

TEST(BatchEncoderTest, PlainBodyLengthReadsAsBehindTheBuffer) {
  // Without compression records go straight into the body, yet the size
  // checks must read the length a 4096-byte buffered writer in front of it
  // would give, or batches would be cut elsewhere: a record that fits stays
  // buffered, one that does not pushes the buffered bytes out first, and a
  // record of a whole buffer or more goes straight through. The model below
  // is that writer.
  struct step {
    size_t size;
    bool viaWrite;
  };
  // The sizes sit on the edges. 100 + 3996 fills the buffer exactly and the length stays 0; the
  // next single byte pushes it out and the length becomes 4096. Then 4095 fills it again, one more
  // byte makes it 8192, and the whole-buffer record passes with that byte, giving 12289. The empty
  // record must change nothing.
  const std::vector<step> table = {
      {100, true},  {3996, false}, {1, true},    {4095, false}, {1, true},  {4096, true},
      {10, false},  {5000, true},  {4000, false}, {96, true},   {97, false}, {0, true},
      {8192, false}, {2048, true}, {2048, false}, {2049, true},
  };
  batchEncoder enc;
  ASSERT_TRUE(enc.open(0));
  std::string passed, buffered;
  for (size_t i = 0; i < table.size(); ++i) {
    // Sixteen records get the letters a to p, so the final comparison of the bodies also reveals
    // records out of order.
    const std::string rec(table[i].size, static_cast<char>('a' + i));
    if (table[i].viaWrite) {
      ASSERT_TRUE(enc.write(rec));
    } else {
      ASSERT_TRUE(enc.writeRecord([&](std::string& out) { out.append(rec); }));
    }
    // A record that fills the buffer exactly still stays in it. That includes one of 4096 bytes on
    // an empty buffer; the branch below takes such a record when something is already buffered.
    if (buffered.size() + rec.size() <= batchEncoder::kBufferSize) {
      buffered += rec;
    } else {
      passed += buffered;
      buffered.clear();
      if (rec.size() >= batchEncoder::kBufferSize) {
        passed += rec;
      } else {
        buffered = rec;
      }
    }
    EXPECT_EQ(enc.length(), passed.size()) << "record " << i;
  }
  // A flush passes the buffered bytes on.
  ASSERT_TRUE(enc.flushWriter());
  EXPECT_EQ(enc.length(), passed.size() + buffered.size());
  ASSERT_TRUE(enc.write("tail"));
  // The four new bytes are buffered again, so the length stays at 35829, the sum of the table's
  // sizes, until finish() brings it to 35833.
  EXPECT_EQ(enc.length(), passed.size() + buffered.size());
  ASSERT_TRUE(enc.finish());
  EXPECT_EQ(enc.buf, passed + buffered + "tail");
  EXPECT_EQ(enc.length(), enc.buf.size());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
