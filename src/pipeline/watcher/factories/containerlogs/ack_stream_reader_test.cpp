// ackStream with the file reader's own acknowledgement payload: the stream
// reaches the payload and the event's key becomes per stream.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(AckStreamReaderTest, TheReadersKeyBecomesPerStream) {
  testsupport::TempDir dir;
  const std::string config = "containerlogs-ack-stream";
  auto h = database::New(false, (dir.path() / "db").string(), config);
  ASSERT_TRUE(h) << h.error().Message();
  core::FakeClock clock;
  // The store and the context below read the same fake clock, so both agree on the time.
  auto store = input::file::db::NewAckDB(*h, {.clock = &clock});
  ASSERT_TRUE(store) << store.error().Message();
  // One line for each pass of the loop below. The texts are only labels; the stream is set by hand
  // on the event.
  auto f = input::file::Open(dir.Write("c.log", "out line\nerr line\nno stream\n").string());
  ASSERT_TRUE(f) << f.error().Message();
  auto reader = input::file::reader::New(*f, store->get(), nullptr, EventAnnotations{}, {});
  Context ctx(core::WithClock(core::Background(), clock), "out");
  ASSERT_TRUE(reader->Initialize(ctx));

  ackStream p("stream");
  const char* streams[] = {"stdout", "stderr", nullptr};
  for (const char* stream : streams) {
    auto ev = reader->Next(ctx);
    ASSERT_TRUE(ev && *ev) << (ev ? "no event" : ev.error().Message());
    const std::string key = (*ev)->AckID;
    ASSERT_FALSE(key.empty());
    // Without a stream no field is added, which covers an event that the pipe cannot assign.
    if (stream) {
      (*ev)->EventFields = std::make_shared<EventFields>();
      (*ev)->EventFields->V["stream"] = std::string(stream);
    }
    p.Process(ctx, **ev);
    // With a reader key K, the first event ends as "K/stdout" and the third keeps plain K.
    EXPECT_EQ((*ev)->AckID, stream ? key + "/" + stream : key);
    // The source stays the reader's bare key, so the per-stream keys still lead back to the same
    // file.
    EXPECT_EQ((*ev)->AckSource(), key);
    (*ev)->Ack();
  }
  (void)(*store)->Close();
  (void)h->Close();
  // Uses the name given to database::New, and runs once the store and the handle are closed.
  core::database::RemoveConfiguration(config);
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher::factories::containerlogs
