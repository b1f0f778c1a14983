/*
 * Checks the shared pipeline errors from three sides: the text a wrapping error ends up with,
 * which errors core::Is finds inside another, and what ReleaseHeld answers for an error and a
 * closing mode.
 */
#include "pipeline/errors.h"

#include <gtest/gtest.h>

#include "pipeline/context.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(StateErrorsTest, WrappingErrorsReadAsTheirCauseFollowedByTheirOwnText) {
  // Spelled out in full because the wrapping errors build their text from the cause's Message(),
  // so rewording a cause changes each error that wraps it.
  EXPECT_EQ(ErrOtherStream.Message(), "no data: the next line is another stream's");
  EXPECT_EQ(ErrDrainCutByDeadline.Message(),
            "drain did not complete: the deadline fired before the source was read to its end");
  EXPECT_EQ(ErrDrainReadFailed.Message(), "drain did not complete: the reader failed before the end of its source");
  EXPECT_EQ(ErrDrainAcksNotSettled.Message(),
            "drain did not complete: what was read was not acknowledged within the close's settle window");
  EXPECT_EQ(ErrDrainReadingOn.Message(), "drain did not complete: the source is gone and its open descriptors read on");
  EXPECT_EQ(ErrReadFailed.Message(), "read failed before the end of the source");
}

TEST(StateErrorsTest, AreRecognisedByIdentityThroughWrappingAndJoining) {
  // Two prefixes lie over an error that itself wraps ErrDrainIncomplete, so finding that cause
  // takes three steps down.
  core::Error wrapped =
      core::Error::WrapPrefix("tail x: ", core::Error::WrapPrefix("reader: ", ErrDrainAcksNotSettled));
  EXPECT_TRUE(core::Is(wrapped, ErrDrainAcksNotSettled));
  EXPECT_TRUE(core::Is(wrapped, ErrDrainIncomplete));
  // Sharing the cause ErrDrainIncomplete does not make two drain errors match each other.
  EXPECT_FALSE(core::Is(wrapped, ErrDrainCutByDeadline));

  core::Error joined = core::Error::Join({core::Error("other"), ErrDrainReadFailed});
  EXPECT_TRUE(core::Is(joined, ErrDrainIncomplete));
  EXPECT_TRUE(core::Is(joined, ErrDrainReadFailed));

  EXPECT_TRUE(core::Is(ErrOtherStream, ErrNoData));
  // Matching runs from wrapper to cause only; if it ran both ways, ReleaseHeld would take plain
  // ErrNoData for ErrOtherStream and hold events back even while closing.
  EXPECT_FALSE(core::Is(ErrNoData, ErrOtherStream));
  // Same text, other identity.
  EXPECT_FALSE(core::Is(core::Error("no data"), ErrNoData));
}

TEST(ReleaseHeldTest, AnswersPerErrorAndClosingMode) {
  struct Case {
    const char* name;
    // Optional so that a row can pass no error; each row therefore enters by the optional
    // overload, which forwards a present error to the other.
    std::optional<core::Error> err;
    bool closing;
    bool want;
  };
  const Case cases[] = {
      {"exhausted, not closing", ErrExhausted, false, true},
      {"exhausted, closing", ErrExhausted, true, true},
      {"other stream, closing", ErrOtherStream, true, false},
      {"other stream, not closing", ErrOtherStream, false, false},
      {"no data, closing", ErrNoData, true, true},
      {"no data, not closing", ErrNoData, false, false},
      {"wrapped no data, closing", core::Error::WrapPrefix("x: ", ErrNoData), true, true},
      {"waiting, closing", ErrWaiting, true, true},
      {"waiting, not closing", ErrWaiting, false, false},
      {"other error, closing", core::Error("boom"), true, false},
      {"no error, closing", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    // A fresh context for each row keeps one row's closing mode out of the next.
    Context ctx;
    ctx.Closing = c.closing;
    EXPECT_EQ(ReleaseHeld(ctx, c.err), c.want) << c.name;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline
