/*
 * Runs deliverTree against a scripted destination and checks the posts, outcome counts, log lines
 * and waiting times that come out. The fixture wires a scripted transport and interpreter, a fake
 * clock and an unjittered back-off into one deliverySpec. A delivery that never sleeps runs on the
 * test thread; one that backs off runs on a worker while the test waits for it to sleep and then
 * advances the clock. Script steps must be queued before the post they answer, and once they run
 * out posts are accepted, which lets a tree finish. Later tests check back-off delays, verdict
 * validation, action names and the redaction of logged bodies directly.
 */
#include "pipeline/output/httpout/deliver_tree.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "core/httpx/secrets.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// Log captures listen on this name, so it has to match the logger the delivery code writes to;
// otherwise the expected counts would come out as zero.
constexpr const char* kLogger = "quorvand/pipeline/output/httpout";

// One scripted answer: the status the transport reports and the verdict the
// interpreter gives for the batch that was posted.
struct step {
  // Steps are built by position (status, verdict, body, err, confirm, confirmWaits), so reordering
  // or inserting a field changes the meaning of the initializers below. A step that stops after
  // err keeps the defaults and involves no confirmation wait.
  int status = 200;
  std::function<TransitionResult(const Batch&)> verdict;
  std::string body;
  std::optional<core::Error> err;
  Confirmation confirm = Confirmed;
  bool confirmWaits = false;
};

// Sets only Accepted and relies on a default-constructed TransitionResult already being an accept.
// WireCount is read from the batch being answered, so the same function fits a whole batch, a half
// of it or a remainder.
TransitionResult acceptAll(const Batch& b) {
  TransitionResult v;
  v.Accepted = b.WireCount();
  return v;
}
// Leaves Accepted at its default of 0. That suits retry, split and oversized-single, which must
// not touch the batch, but an accept built this way is invalid for a non-empty batch, and some
// cases use that to get a tree stuck.
TransitionResult verdict(Action a, std::string reason = "") {
  TransitionResult v;
  v.Action = a;
  v.Reason = std::move(reason);
  return v;
}
step answer(Action a, int status = 503, std::string reason = "busy") {
  return step{status, [a, reason](const Batch&) { return verdict(a, reason); }, "", std::nullopt};
}

// A transport and interpreter that answer from a script (then accept
// everything) and record every post.
class scripted {
 public:
  struct post {
    std::vector<std::string> payloads;
    std::string body;
  };

  // Takes the lock because the worker thread may be popping steps at the same time. Steps are
  // answered in the order they were added, one per post.
  void add(step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the test can go through it while the worker is still
  // appending posts.
  std::vector<post> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<int> postCounts() const {
    std::vector<int> out;
    for (const auto& p : posts()) out.push_back(static_cast<int>(p.payloads.size()));
    return out;
  }

  // The returned function captures this, so the scripted object must outlive the spec that holds
  // it. Each call records the post and selects the step that interpret and confirm then read, so
  // the transport has to run before them for the same batch.
  Transport transport() {
    return [this](const core::Context&, const Batch& b, std::string_view body) {
      std::lock_guard lock(mu_);
      post p;
      for (int i = 0; i < b.WireCount(); ++i) p.payloads.push_back(b.WireRecord(i).Payload);
      // The body arrives as a view, so the bytes are copied to stay comparable after the call has
      // returned.
      p.body = std::string(body);
      posts_.push_back(std::move(p));
      // Acceptance is the starting value and a queued step overrides it. With one retry step
      // queued, the first post is refused and the second one succeeds.
      current_ = step{200, acceptAll, "", std::nullopt};
      if (!steps_.empty()) {
        current_ = std::move(steps_.front());
        steps_.pop_front();
      }
      Response r;
      r.StatusCode = current_.status;
      r.Body = current_.body;
      r.TransportErr = current_.err;
      return r;
    };
  }
  std::function<TransitionResult(const Response&, const Batch&)> interpret() {
    return [this](const Response&, const Batch& b) {
      std::function<TransitionResult(const Batch&)> f;
      {
        std::lock_guard lock(mu_);
        // The verdict is copied under the lock and called outside it. The mutex is not recursive,
        // so a verdict that used this object while the lock was held would deadlock.
        f = current_.verdict;
      }
      return f(b);
    };
  }
  std::function<ConfirmWait(const Response&, const Batch&)> confirm() {
    return [this](const Response&, const Batch&) -> ConfirmWait {
      std::lock_guard lock(mu_);
      // An empty ConfirmWait means there is nothing to wait for, and the delivery completes on its
      // verdict alone. Otherwise the wait returns the scripted confirmation at once, without
      // looking at the context or the signal.
      if (!current_.confirmWaits) return {};
      const Confirmation c = current_.confirm;
      return [c](const core::Context&, const core::Signal&) { return c; };
    };
  }

 private:
  mutable std::mutex mu_;  // guards steps_, posts_, current_
  std::deque<step> steps_;
  std::vector<post> posts_;
  step current_;
};

// Builds n records whose payloads are exactly size bytes. With the default size, record 0 is
// "rec0:" padded to "rec0:.....". A size below the prefix length would cut the index off. Level 0
// keeps the compressed size equal to the payload bytes, so the expected log lines can state it: 3
// records give compressed=30.
std::shared_ptr<Batch> batchOf(int n, size_t size = 10, int level = 0, std::string partition = "main") {
  std::vector<Record> rs;
  for (int i = 0; i < n; ++i) {
    Record r;
    std::string p = "rec" + std::to_string(i) + ":";
    p.resize(size, '.');
    r.Payload = p;
    r.Meta.AckID = "a" + std::to_string(i);
    rs.push_back(std::move(r));
  }
  return NewBatch(std::move(partition), 0, std::move(rs), level);
}

class DeliverTreeTest : public ::testing::Test {
 protected:
  DeliverTreeTest() : ctx_(core::WithClock(core::Background(), clock_)) {
    spec_.transport = script_.transport();
    spec_.hooks.interpret = script_.interpret();
    // Outcomes may be reported from the worker thread, so the vector is guarded by mu_, which
    // outcomeCount takes too.
    spec_.hooks.onOutcome = [this](const Batch&, const DeliveryOutcome& o) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(o);
    };
    spec_.hooks.onStuck = [this] { stuckCalls_.fetch_add(1); };
    // Without a random source the delays are exact: 1s, 2s, 4s, then 8s at the cap. The tests
    // advance the clock by just these amounts.
    spec_.backoff = backoffPolicy{1s, 8s, nullptr};
    // The streak is shared by pointer and outlives a single delivery, so oversized drops add up
    // over successive trees in one test.
    spec_.streak = &streak_;
    streak_.budget = 10;
    spec_.failureWarnThreshold = 3;
  }

  // Runs on the test thread, so it suits only scripts that never back off. Nothing would move the
  // fake clock here, and a sleep would block for good.
  DeliveryOutcome deliver(const std::shared_ptr<Batch>& b) { return deliverTree(ctx_, b, spec_); }

  // Delivers on a thread; the test drives the clock.
  void start(std::shared_ptr<Batch> b) {
    // Replaced before the thread starts, so a signal closed by an earlier delivery cannot end the
    // next wait too soon.
    done_ = core::Signal();
    worker_ = std::jthread([this, b] {
      result_ = deliverTree(ctx_, b, spec_);
      // Closed after result_ is written, so a finished signal means that the result is there.
      done_.Close();
    });
  }
  // Waits until the delivery sleeps, then moves the clock by d and waits
  // until it posted again (or ended).
  void advanceWhenAsleep(core::Duration d) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    const size_t posted = script_.posts().size();  // settled: the delivery sleeps
    clock_.Advance(d);
    // The limit of 30000 turns of 1ms is real time, about 30 seconds, and only keeps a hung
    // delivery from blocking the test. Checking done_ covers a delivery that ends without another
    // post.
    for (int i = 0; i < 30000 && script_.posts().size() == posted && !done_.Closed(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  DeliveryOutcome finish() {
    EXPECT_TRUE(done_.WaitFor(30s));
    // Assigning an empty jthread joins the old one, so the worker has ended before result_ is read
    // and before locals of the calling test go away.
    worker_ = {};
    return result_;
  }
  size_t outcomeCount() {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }

  // Declared before ctx_, which is built from it: members are initialized in declaration order.
  core::FakeClock clock_;
  core::Context ctx_;
  scripted script_;
  oversizedStreak streak_;
  deliverySpec spec_;
  std::mutex mu_;
  std::vector<DeliveryOutcome> outcomes_;
  std::atomic<int> stuckCalls_{0};
  core::Signal done_;
  DeliveryOutcome result_;
  // Declared last so that it is destroyed first. Its destructor joins the thread while the spec,
  // the script and the signal it uses still exist.
  std::jthread worker_;
};

// No record means no request, yet the tree still counts as delivered and reports its outcome
// exactly once.
TEST_F(DeliverTreeTest, AnEmptyRootSucceedsWithoutAPost) {
  auto out = deliver(NewBatch("p", 0, {}, 6));
  EXPECT_EQ(out.Status, StatusDelivered);
  EXPECT_EQ(out.Retries, 0);
  EXPECT_TRUE(script_.posts().empty());
  EXPECT_EQ(outcomeCount(), 1u);
}

// 90 bytes exceed the limit of 60, so the batch is halved to 4 records (40 bytes) and 5 records
// (50 bytes). Nothing was sent before the split, which is why it does not count as a retry.
TEST_F(DeliverTreeTest, ABatchOverMaxCompressedIsSplitBeforeSending) {
  spec_.maxCompressed = 60;  // 9 x 10 bytes at level 0 do not fit; 4 and 5 do
  auto out = deliver(batchOf(9));
  EXPECT_EQ(script_.postCounts(), (std::vector<int>{4, 5}));
  EXPECT_EQ(out.Status, StatusDelivered);
  EXPECT_EQ(out.Retries, 0);
  EXPECT_EQ(out.Posted, 9);
  EXPECT_EQ(script_.posts()[0].body, "rec0:.....rec1:.....rec2:.....rec3:.....");
}

// One record cannot be halved, so its 10 bytes go out despite the limit of 5 and the destination
// decides.
TEST_F(DeliverTreeTest, ASingleRecordOverMaxCompressedIsPostedAnyway) {
  spec_.maxCompressed = 5;
  auto out = deliver(batchOf(1));
  EXPECT_EQ(script_.postCounts(), (std::vector<int>{1}));
  EXPECT_EQ(out.Posted, 1);
}

// A split asked for by the destination counts as a retry, unlike one made before sending. The
// success is logged at Info although one retry is below the threshold of 3; a single plain retry
// ends at Debug instead.
TEST_F(DeliverTreeTest, ASplitVerdictPostsBothHalvesAndLogsTheSuccessAtInfo) {
  LogCapture logs(kLogger, "debug");
  script_.add(step{413, [](const Batch&) { return verdict(ActionSplit, "too big"); }, "nope", std::nullopt});
  auto out = deliver(batchOf(2, 10, 0, "idx"));
  EXPECT_EQ(script_.postCounts(), (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(out.Retries, 1);
  EXPECT_EQ(out.Posted, 2);
  EXPECT_EQ(logs.Count("WARN",
                       "the destination rejected a batch of 2 records as too large (status=413 reason=too big "
                       "compressed=20 uncompressed=20 body=\"nope\"): splitting in half and retrying "
                       "(partition=\"idx\")"),
            1);
  EXPECT_EQ(logs.Count("INFO", "successfully posted after 1 retries (partition=\"idx\", 2 records)"), 1);
}

TEST_F(DeliverTreeTest, OneRetryBelowTheWarnThresholdLogsAtDebugAndWaitsBase) {
  LogCapture logs(kLogger, "debug");
  script_.add(answer(ActionRetry, 503, "unavailable"));
  const auto before = clock_.Steady();
  start(batchOf(3, 10, 0, "idx"));
  advanceWhenAsleep(1s);
  auto out = finish();
  EXPECT_EQ(clock_.Steady() - before, 1s);
  EXPECT_EQ(out.Retries, 1);
  EXPECT_EQ(script_.postCounts(), (std::vector<int>{3, 3}));
  EXPECT_EQ(logs.Count("DEBUG",
                       "failed to post a batch of 3 records for partition \"idx\" (status=503 reason=unavailable "
                       "compressed=30) — retrying with backoff (attempt 1)"),
            1);
  EXPECT_EQ(logs.Count("DEBUG", "successfully posted after 1 retries (partition=\"idx\", 3 records)"), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

// With a threshold of 1, attempt 1 is still logged at Debug and attempt 2 is the first Warn.
// Status 0 with a transport error makes the line name the error in place of the status.
TEST_F(DeliverTreeTest, RetriesFromTheThresholdWarnAndNameTheTransportError) {
  LogCapture logs(kLogger, "debug");
  spec_.failureWarnThreshold = 1;
  step failed = answer(ActionRetry, 0);
  failed.err = core::Error("connection refused");
  script_.add(failed);
  script_.add(failed);
  start(batchOf(2, 10, 0, "idx"));
  advanceWhenAsleep(1s);
  advanceWhenAsleep(2s);
  auto out = finish();
  EXPECT_EQ(out.Retries, 2);
  const std::string line = "failed to post a batch of 2 records for partition \"idx\": connection refused — verify "
                           "the connection; retrying with backoff (attempt ";
  EXPECT_EQ(logs.Count("DEBUG", line + "1)"), 1);
  EXPECT_EQ(logs.Count("WARN", line + "2)"), 1);
  EXPECT_EQ(logs.Count("INFO", "successfully posted after 2 retries (partition=\"idx\", 2 records)"), 1);
}

// A verdict marked Logged suppresses the failure line, but the success is still announced, and at
// Info after just one retry.
TEST_F(DeliverTreeTest, ALoggedVerdictIsNotLoggedAgain) {
  LogCapture logs(kLogger, "debug");
  script_.add(step{503,
                   [](const Batch&) {
                     auto v = verdict(ActionRetry);
                     v.Logged = true;
                     return v;
                   },
                   "", std::nullopt});
  start(batchOf(1));
  advanceWhenAsleep(1s);
  finish();
  EXPECT_EQ(logs.Count("failed to post"), 0);
  EXPECT_EQ(logs.Count("INFO", "successfully posted after 1 retries (partition=\"main\", 1 records)"), 1);
}

// The wanted delay is the base doubled once per attempt and then capped, so it is also the upper
// bound for a jittered draw.
struct delayCase {
  int attempt;
  core::Duration want;
};

class BackoffDelayTest : public ::testing::TestWithParam<delayCase> {};

TEST_P(BackoffDelayTest, DoublesUpToTheCapWithFullJitter) {
  backoffPolicy plain{5s, 30s, nullptr};
  EXPECT_EQ(plain.delay(GetParam().attempt), GetParam().want);
  // Fixed seeds make the draws the same on every run, so the check on the largest draw cannot fail
  // now and then.
  pcgSource rng(7, 11);
  backoffPolicy jittered{5s, 30s, &rng};
  core::Duration max{};
  for (int i = 0; i < 2000; ++i) {
    const core::Duration d = jittered.delay(GetParam().attempt);
    // Jitter draws from 1ns up to the full delay and never gives zero, so a jittered wait always
    // has some length.
    ASSERT_GE(d, 1ns);
    ASSERT_LE(d, GetParam().want);
    max = std::max(max, d);
  }
  EXPECT_GT(max, GetParam().want / 2) << "draws spread over the range";
  // NewBackoff takes no random source, so only the bounds of its draw can be checked.
  Backoff b = NewBackoff(5s, 30s);
  const core::Duration d = b.Delay(GetParam().attempt);
  EXPECT_GE(d, 1ns);
  EXPECT_LE(d, GetParam().want);
}

// From a base of 5s the delays run 5, 10 and 20; attempt 3 would give 40 and is capped at 30.
// Attempt 40 would overflow 64-bit nanoseconds if it were doubled without a limit, and must still
// give 30s.
INSTANTIATE_TEST_SUITE_P(Attempts, BackoffDelayTest,
                         ::testing::Values(delayCase{0, 5s}, delayCase{1, 10s}, delayCase{2, 20s},
                                           delayCase{3, 30s}, delayCase{4, 30s}, delayCase{40, 30s}));

// A zero base stays exactly zero even with a random source, rather than being raised to the 1ns
// minimum. Sleep returns true when the time has passed and false when the signal ends it; a zero
// sleep returns true without any move of the clock.
TEST(BackoffTest, ZeroDelayIsReturnedUnjitteredAndSleepEndsEarlyOnClose) {
  pcgSource rng(1, 2);
  EXPECT_EQ((backoffPolicy{0s, 30s, &rng}.delay(3)), 0s);
  core::FakeClock clock;
  core::Context ctx = core::WithClock(core::Background(), clock);
  core::Signal closing;
  EXPECT_TRUE(Sleep(ctx, &closing, 0s));
  std::atomic<int> result{-1};
  std::jthread t([&] { result = Sleep(ctx, &closing, 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  closing.Close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  // The signal is already closed, so this returns on the test thread at once. If it waited for the
  // clock, it would hang here.
  EXPECT_FALSE(Sleep(ctx, &closing, 10s));
  // With a null signal the sleep ends through the clock. The result still holds 0 from the first
  // sleeper, so reading 1 proves that this one wrote it.
  std::jthread t2([&] { result = Sleep(ctx, nullptr, 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(10s);
  t2.join();
  EXPECT_EQ(result.load(), 1);
}

// Ten trees of one record each use up the budget of 10, and the shared streak count rises by one
// per drop. The next refusal keeps its record and is posted again until it is accepted, which sets
// the count back to 0.
TEST_F(DeliverTreeTest, OversizedSinglesAreDroppedWithinTheStreakThenTheTreeParks) {
  LogCapture logs(kLogger, "debug");
  for (int tree = 1; tree <= 10; ++tree) {
    script_.add(step{413, [](const Batch&) { return verdict(ActionOversizedSingle, "too large"); }, "",
                     std::nullopt});
    auto out = deliver(batchOf(1, 10, 0, "idx"));
    EXPECT_EQ(out.Status, StatusDelivered);
    EXPECT_EQ(out.Dropped, 1);
    EXPECT_EQ(streak_.count, tree);
    EXPECT_EQ(logs.Count("ERROR",
                         "dropping an event the destination rejected as too large even alone in a request "
                         "(acknowledged when its batch tree completes; partition=\"idx\" status=413 reason=too "
                         "large; " +
                             std::to_string(tree) +
                             " of 10 before parking) event(truncated)=\"rec0:.....\" [loss=too_large events=1]"),
              1);
  }
  // The eleventh parks: one Warn line however often it is posted again.
  for (int i = 0; i < 3; ++i) {
    // Three refusals followed by the default acceptance give three sleeps of 1s, 2s and 4s. The
    // stuck hook fires for each of them, while the warning appears once.
    script_.add(step{413, [](const Batch&) { return verdict(ActionOversizedSingle, "too large"); }, "",
                     std::nullopt});
  }
  start(batchOf(1, 10, 0, "idx"));
  advanceWhenAsleep(1s);
  advanceWhenAsleep(2s);
  advanceWhenAsleep(4s);
  auto out = finish();
  EXPECT_EQ(out.Status, StatusDelivered);
  EXPECT_EQ(out.Dropped, 0);
  EXPECT_EQ(out.Retries, 3);
  EXPECT_EQ(streak_.count, 0) << "the acceptance ended the streak";
  EXPECT_EQ(stuckCalls_.load(), 3);
  EXPECT_EQ(logs.Count("WARN",
                       "refusing to drop more events as too large: 10 in a row were rejected alone (status=413) — "
                       "a body limit in front of the destination (a proxy or load balancer's client_max_body_size "
                       "or equivalent) rejects every event; retrying and acknowledging nothing until it is raised"),
            1);
}

// The split and the drop each count as a retry, hence 2. The first half is dropped and the second
// is accepted, so posted and dropped together cover both records.
TEST_F(DeliverTreeTest, AnOversizedDropInsideATreeGoesOnWithThePendingHalf) {
  script_.add(answer(ActionSplit, 413));
  script_.add(answer(ActionOversizedSingle, 413));
  auto out = deliver(batchOf(2));
  EXPECT_EQ(script_.postCounts(), (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(out.Posted, 1);
  EXPECT_EQ(out.Dropped, 1);
  EXPECT_EQ(out.Retries, 2);
}

TEST_F(DeliverTreeTest, AResendPostsTheRestWithItsReplacements) {
  script_.add(step{200,
                   [](const Batch&) {
                     auto v = verdict(ActionResend);
                     // Indexes refer to the batch as posted: record 0 is accepted, 2 is dropped, 3
                     // is replaced, and 1 goes again unchanged. The second post carries 2 records,
                     // so posted is 1 + 2 = 3, and with the one drop the 4 records are accounted
                     // for.
                     v.Accepted = 1;
                     v.Drop = {2};
                     v.Replace = {{3, "NEW"}};
                     return v;
                   },
                   "", std::nullopt});
  auto out = deliver(batchOf(4));
  auto posts = script_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].payloads, (std::vector<std::string>{"rec1:.....", "NEW"}));
  EXPECT_EQ(out.Posted, 3);
  EXPECT_EQ(out.Dropped, 1);
  EXPECT_EQ(out.Retries, 1);
}

// The name becomes part of the test name, so it must be unique within the table and use characters
// that GoogleTest accepts.
struct stuckCase {
  std::string name;
  std::function<TransitionResult(const Batch&)> verdict;
  std::string reason;
};

class DeliverTreeStuckTest : public DeliverTreeTest, public ::testing::WithParamInterface<stuckCase> {};

// The verdict is given twice, so the tree gets stuck at attempts 0 and 1 and sleeps 1s, then 2s.
// The third post meets the default acceptance. Equal bodies show that the refused verdict changed
// nothing in the batch.
TEST_P(DeliverTreeStuckTest, GoesStuckWithItsReasonAndRetriesTheSamePayload) {
  LogCapture logs(kLogger, "debug");
  script_.add(step{200, GetParam().verdict, "", std::nullopt});
  script_.add(step{200, GetParam().verdict, "", std::nullopt});
  start(batchOf(3, 10, 0, "idx"));
  advanceWhenAsleep(1s);
  advanceWhenAsleep(2s);
  auto out = finish();
  EXPECT_EQ(out.Status, StatusDelivered);
  EXPECT_EQ(logs.Count("WARN", "cannot make progress on a batch of 3 records for partition \"idx\": " +
                                   GetParam().reason +
                                   " — retrying the same payload unacknowledged until the destination heals "
                                   "(nothing is dropped; a restart re-reads from the source)"),
            2);
  EXPECT_EQ(stuckCalls_.load(), 2);
  auto posts = script_.posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(posts[1].body, posts[2].body);
  EXPECT_EQ(logs.Count("INFO", "successfully posted after 2 retries (partition=\"idx\", 3 records)"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, DeliverTreeStuckTest,
    ::testing::Values(
        stuckCase{"IdenticalResend",
                  [](const Batch& b) {
                    auto v = verdict(ActionResend);
                    // Replacing a record with its own payload passes validation, as an index is
                    // listed, but the next body would be the same as the one just sent.
                    v.Replace = {{1, b.WireRecord(1).Payload}};
                    return v;
                  },
                  "resend derived an identical payload"},
        stuckCase{"ExcessiveReplacements",
                  [](const Batch&) {
                    auto v = verdict(ActionResend);
                    // The root holds 3 x 10 = 30 bytes, so one replacement of 31 is the smallest
                    // that exceeds it.
                    v.Replace = {{0, std::string(31, 'x')}};
                    return v;
                  },
                  "replacements exceed the root payload"},
        stuckCase{"InvalidVerdict",
                  [](const Batch&) {
                    auto v = verdict(ActionAccept);
                    // Accepting 2 of 3 with no drop leaves one record unaccounted for, so
                    // validation refuses the verdict and the tree does not lose that record.
                    v.Accepted = 2;
                    return v;
                  },
                  "invalid flavor verdict: accept accounts for 2 of 3 records (accepted 2 + dropped 0); resend "
                  "the remainder instead"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeliverTreeTest, ReplacementsAddUpOverTheTree) {
  // 3 x 10 bytes at the root; 12 + 12 replacement bytes fit, a third 12 does not.
  auto replaceFirst = [](const Batch& b) {
    auto v = verdict(ActionResend);
    // The letter depends on the current payload size, so the first two replacements differ from
    // what they replace: 10 % 7 = 3 gives 'd', then 12 % 7 = 5 gives 'f'. The third gives 'f'
    // again, and the expected reason is still the size limit (36 over 30).
    v.Replace = {{0, std::string(12, static_cast<char>('a' + b.WireRecord(0).Payload.size() % 7))}};
    return v;
  };
  script_.add(step{200, replaceFirst, "", std::nullopt});
  script_.add(step{200, replaceFirst, "", std::nullopt});
  script_.add(step{200, replaceFirst, "", std::nullopt});
  LogCapture logs(kLogger, "debug");
  start(batchOf(3));
  // The two resends go out without a sleep but count as attempts 0 and 1, so the first wait is
  // already 1s doubled twice.
  advanceWhenAsleep(4s);  // attempt 2 of the stuck pass
  finish();
  EXPECT_EQ(logs.Count("replacements exceed the root payload"), 1);
}

// The records were accepted but the confirmation asks for them again, so the whole batch is posted
// once more and counted as a retry. Level 6 makes the body comparison cover compressed bytes too.
TEST_F(DeliverTreeTest, ARepostConfirmationPostsTheSameBytesAgainParked) {
  std::atomic<int> parks{0}, resumes{0};
  spec_.park = [&] { parks.fetch_add(1); };
  spec_.resume = [&] { resumes.fetch_add(1); };
  spec_.hooks.confirm = script_.confirm();
  step repost{200, acceptAll, "", std::nullopt, ConfirmRepost, true};
  script_.add(repost);
  step confirmed{200, acceptAll, "", std::nullopt, Confirmed, true};
  script_.add(confirmed);
  start(batchOf(2, 10, 6));
  advanceWhenAsleep(1s);
  auto out = finish();
  EXPECT_EQ(out.Status, StatusDelivered);
  EXPECT_EQ(out.Retries, 1);
  auto posts = script_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(parks.load(), 3) << "around both waits and the sleep between";
  EXPECT_EQ(resumes.load(), 3);
}

// The signal is still open and the context still alive, so an abandoned confirmation must not end
// the tree. It backs off for 1s, posts again and is delivered.
TEST_F(DeliverTreeTest, AnAbandonedConfirmationWithoutCloseIsStuck) {
  LogCapture logs(kLogger, "debug");
  spec_.hooks.confirm = script_.confirm();
  script_.add(step{200, acceptAll, "", std::nullopt, ConfirmAbandoned, true});
  start(batchOf(1));
  advanceWhenAsleep(1s);
  auto out = finish();
  EXPECT_EQ(out.Status, StatusDelivered);
  EXPECT_EQ(logs.Count("confirm abandoned without close or cancellation"), 1);
}

// Every back-off of a tree: closing the engine (or ending the context)
// while it sleeps abandons the tree silently.
struct closeCase {
  std::string name;
  // The script, spec and streak are passed in because they are protected in the fixture, and a
  // lambda in the table has no access to them through the test pointer.
  std::function<void(DeliverTreeTest*, scripted&, deliverySpec&, oversizedStreak&)> arrange;
};

// Each back-off is paired with a bool: true closes the spec's signal, false cancels the context.
// Both must give the same result.
class DeliverTreeCloseTest : public DeliverTreeTest,
                             public ::testing::WithParamInterface<std::tuple<closeCase, bool>> {};

TEST_P(DeliverTreeCloseTest, ClosingDuringABackoffAbandonsSilently) {
  std::get<0>(GetParam()).arrange(this, script_, spec_, streak_);
  core::Context cancellable = core::WithCancel(ctx_);
  // Starts its own worker because start() delivers with ctx_, which cannot be cancelled. The
  // lambda refers to a local context, so finish() has to join the thread before the test returns.
  worker_ = std::jthread([&] {
    result_ = deliverTree(cancellable, batchOf(2), spec_);
    done_.Close();
  });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Capture begins once the delivery is asleep, so the lines that led to the back-off are not
  // counted. The clock is never advanced, which leaves the close or the cancel as the only way out
  // of the sleep.
  LogCapture logs(kLogger, "debug");
  if (std::get<1>(GetParam())) {
    spec_.closing.Close();
  } else {
    cancellable.Cancel();
  }
  auto out = finish();
  EXPECT_EQ(out.Status, StatusAbandoned);
  EXPECT_EQ(logs.Text(), "") << "no line after the close";
  EXPECT_EQ(outcomeCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Backoffs, DeliverTreeCloseTest,
    ::testing::Combine(
        ::testing::Values(
            closeCase{"Retry", [](DeliverTreeTest*, scripted& s, deliverySpec&,
                                  oversizedStreak&) { s.add(answer(ActionRetry)); }},
            closeCase{"Stuck",
                      [](DeliverTreeTest*, scripted& s, deliverySpec&, oversizedStreak&) {
                        // An accept with Accepted at 0 does not account for the 2 records, so
                        // validation rejects it and the tree gets stuck.
                        s.add(step{200, [](const Batch&) { return verdict(ActionAccept); }, "", std::nullopt});
                      }},
            closeCase{"RepostConfirmation",
                      [](DeliverTreeTest*, scripted& s, deliverySpec& spec, oversizedStreak&) {
                        spec.hooks.confirm = s.confirm();
                        s.add(step{200, acceptAll, "", std::nullopt, ConfirmRepost, true});
                      }},
            closeCase{"ParkedOversized",
                      [](DeliverTreeTest*, scripted& s, deliverySpec&, oversizedStreak& streak) {
                        // With the budget already used up, the first oversized single parks
                        // instead of being dropped. The split comes first because the batch has 2
                        // records and the oversized verdict is valid for just one.
                        streak.count = streak.budget;
                        s.add(answer(ActionSplit, 413));
                        s.add(answer(ActionOversizedSingle, 413));
                      }}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Closing" : "ContextEnd");
    });

TEST_F(DeliverTreeTest, ASecondaryDeliveryRunsLastOrIsDroppedWithALossTag) {
  auto withSecondary = [](const Batch& b) {
    auto v = acceptAll(b);
    v.Secondary = std::make_shared<Secondary>(Secondary{"p", "o", {{"x"}, {"y"}}});
    return v;
  };
  {
    LogCapture logs(kLogger, "debug");
    script_.add(step{200, withSecondary, "", std::nullopt});
    deliver(batchOf(1));
    EXPECT_EQ(logs.Count("WARN",
                         "flavor requested a secondary delivery of 2 records but no secondary handler is wired; "
                         "dropping it [loss=no_secondary_handler events=2]"),
              1);
  }
  std::vector<std::string> order;
  bool settles = true;
  // Replaces the fixture's hook, so outcomes go to order instead of outcomes_. These deliveries
  // run on the test thread, so the local vector needs no lock.
  spec_.hooks.onOutcome = [&](const Batch&, const DeliveryOutcome& o) {
    order.push_back(o.Status == StatusDelivered ? "delivered" : "abandoned");
  };
  spec_.hooks.secondary = [&](const core::Context&, const core::Signal&, const Secondary& s) {
    order.push_back("secondary " + std::to_string(s.Records.size()));
    return settles;
  };
  script_.add(step{200, withSecondary, "", std::nullopt});
  EXPECT_EQ(deliver(batchOf(1)).Status, StatusDelivered);
  // The outcome waits for the secondary delivery: only records it took (or
  // refused for good) are acknowledged with the tree.
  EXPECT_EQ(order, (std::vector<std::string>{"secondary 2", "delivered"}));

  // Abandoned at close, it abandons the tree, whose records stay
  // unacknowledged to be read again after a restart.
  order.clear();
  settles = false;
  script_.add(step{200, withSecondary, "", std::nullopt});
  EXPECT_EQ(deliver(batchOf(1)).Status, StatusAbandoned);
  EXPECT_EQ(order, (std::vector<std::string>{"secondary 2", "abandoned"}));
}

// The hook sees a verdict per post: the scripted split of 2, then one accept for each half. It
// also confirms that the default answer carries the accept action.
TEST_F(DeliverTreeTest, VerdictsReachOnVerdictAfterValidation) {
  std::vector<Action> seen;
  spec_.hooks.onVerdict = [&](const TransitionResult& v) { seen.push_back(v.Action); };
  script_.add(answer(ActionSplit, 413));
  deliver(batchOf(2));
  EXPECT_EQ(seen, (std::vector<Action>{ActionSplit, ActionAccept, ActionAccept}));
}

struct validateCase {
  std::string name;
  TransitionResult v;
  std::string want;  // empty: passes
};

// Fills the fields without checking them, so a case can hold combinations that Validate must
// refuse.
TransitionResult tr(Action a, int accepted, std::vector<int> drop = {}, std::vector<Replacement> replace = {}) {
  TransitionResult v;
  v.Action = a;
  v.Accepted = accepted;
  v.Drop = std::move(drop);
  v.Replace = std::move(replace);
  return v;
}

class ValidateTest : public ::testing::TestWithParam<validateCase> {};

TEST_P(ValidateTest, ThreeWireRecords) {
  auto r = GetParam().v.Validate(3);
  if (GetParam().want.empty()) {
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), GetParam().want);
  }
}

TransitionResult withSecondary(TransitionResult v) {
  v.Secondary = std::make_shared<Secondary>();
  return v;
}

// Each case is judged against 3 wire records and has to get past the earlier checks to reach the
// rule it names. The replacing accept takes all 3 so that the count is right, and the resend that
// leaves nothing has 3 - 2 accepted - 1 dropped = 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateTest,
    ::testing::Values(
        validateCase{"AcceptWithDrop", tr(ActionAccept, 2, {2}), ""},
        validateCase{"AcceptShort", tr(ActionAccept, 2),
                     "accept accounts for 2 of 3 records (accepted 2 + dropped 0); resend the remainder instead"},
        validateCase{"AcceptReplacing", tr(ActionAccept, 3, {}, {{1, "x"}}), "accept cannot replace records"},
        validateCase{"AcceptedOutOfRange", tr(ActionAccept, 4), "accepted 4 out of range (3 wire records)"},
        validateCase{"DropOutOfRange", tr(ActionResend, 0, {3}), "drop index 3 out of range (3 wire records)"},
        validateCase{"DropTwice", tr(ActionResend, 0, {1, 1}), "drop index 1 listed twice"},
        validateCase{"ReplaceOutOfRange", tr(ActionResend, 0, {}, {{-1, "x"}}),
                     "replace index -1 out of range (3 wire records)"},
        validateCase{"ReplaceTwice", tr(ActionResend, 0, {}, {{1, "x"}, {1, "y"}}), "replace index 1 listed twice"},
        validateCase{"DroppedAndReplaced", tr(ActionResend, 0, {1}, {{1, "x"}}), "record 1 both dropped and replaced"},
        validateCase{"EmptyReplacement", tr(ActionResend, 0, {}, {{1, ""}}),
                     "record 1 replaced with an empty payload (use drop)"},
        validateCase{"RetryTouched", tr(ActionRetry, 1),
                     "retry must leave the batch untouched (accepted/drop/replace set)"},
        validateCase{"SplitTouched", tr(ActionSplit, 0, {0}),
                     "split must leave the batch untouched (accepted/drop/replace set)"},
        validateCase{"ResendWithoutProgress", tr(ActionResend, 0),
                     "resend without progress would rederive the same payload forever (use retry)"},
        validateCase{"ResendDropBelowAccepted", tr(ActionResend, 1, {0}),
                     "drop index 0 outside the unaccepted range [1,3)"},
        validateCase{"ResendReplaceBelowAccepted", tr(ActionResend, 2, {}, {{1, "x"}}),
                     "replace index 1 outside the unaccepted range [2,3)"},
        validateCase{"ResendLeavesNothing", tr(ActionResend, 2, {2}),
                     "resend leaves 0 records to send (use accept — drops are terminal there)"},
        validateCase{"OversizedOnThree", tr(ActionOversizedSingle, 0),
                     "oversized-single on a batch of 3 records (use split)"},
        validateCase{"UnknownAction", tr(static_cast<Action>(9), 0), "unknown action 9"},
        validateCase{"SplitWithSecondary", withSecondary(tr(ActionSplit, 0)),
                     "secondary delivery with action split (only accept)"},
        validateCase{"AcceptWithSecondary", withSecondary(tr(ActionAccept, 3)), ""}),
    [](const auto& info) { return info.param.name; });

// The table is fixed at 3 records, so the rules that turn on a single record are checked here.
TEST(ValidateTest, SplitAndOversizedAgainstTheirRecordCounts) {
  EXPECT_EQ(tr(ActionSplit, 0).Validate(1).error().Message(),
            "split of a batch with fewer than two records (use oversized-single)");
  EXPECT_TRUE(tr(ActionOversizedSingle, 0).Validate(1).has_value());
  EXPECT_EQ(tr(ActionOversizedSingle, 1).Validate(1).error().Message(),
            "oversized-single must leave the batch untouched");
}

// Values outside the enumeration, negative ones included, still give readable text with their
// number.
TEST(ActionTest, TextForms) {
  EXPECT_EQ(String(ActionAccept), "accept");
  EXPECT_EQ(String(ActionRetry), "retry");
  EXPECT_EQ(String(ActionSplit), "split");
  EXPECT_EQ(String(ActionResend), "resend");
  EXPECT_EQ(String(ActionOversizedSingle), "oversized-single");
  EXPECT_EQ(String(static_cast<Action>(7)), "action(7)");
  EXPECT_EQ(String(static_cast<Action>(-1)), "action(-1)");
}

// An empty body adds nothing at all, not even the label. The limit counts body bytes before
// quoting, so escapes can make the output longer than 200. Without RequestSecrets the truncation
// flag changes nothing.
TEST(BodySnippetTest, QuotesAtMostTheFirst200Bytes) {
  Response r;
  EXPECT_EQ(BodySnippet(r), "");
  r.Body = std::string(1000, 'a');
  r.BodyTruncated = true;
  EXPECT_EQ(BodySnippet(r), " body=\"" + std::string(200, 'a') + "\"");
  r.Body = "say \"hi\"\n";
  EXPECT_EQ(BodySnippet(r), " body=\"say \\\"hi\\\"\\n\"");
}

// The body an output logs was cut by its read bound: a token the cut left
// the first bytes of goes as a whole one does.
TEST(BodySnippetTest, ABodyCutInsideATokenShowsNoneOfIt) {
  auto secrets = std::make_shared<core::httpx::Secrets>();
  // The credential is registered with its scheme word, while the body holds only the start of the
  // token that follows it. The cut piece is hidden only when the body is marked truncated;
  // unmarked, the same text is returned unchanged because no whole secret is in it.
  secrets->AddCredential("Splunk 5f2a9c1e-7b3d-4e8f-a1b2-c3d4e5f60718");
  Response r;
  r.RequestSecrets = secrets;
  r.Body = "{\"text\":\"Invalid token 5f2a9c1e-7b3d";
  r.BodyTruncated = true;
  EXPECT_EQ(LoggableBody(r), "{\"text\":\"Invalid token REDACTED");
  r.BodyTruncated = false;
  EXPECT_EQ(LoggableBody(r), r.Body);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
