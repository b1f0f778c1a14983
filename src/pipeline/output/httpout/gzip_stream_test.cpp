/*
 * Checks the compressor by reading its output back with Gunzip, covering flushed, closed, empty
 * and joined members as well as damaged input.
 */
#include "pipeline/output/httpout/gzip_stream.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(GzipStreamTest, ASyncFlushMakesEverythingWrittenDecodable) {
  std::string out;
  GzipStream z;
  ASSERT_TRUE(z.Open(&out, 6));
  ASSERT_TRUE(z.Write("hello ").has_value());
  ASSERT_TRUE(z.SyncFlush().has_value());
  // Without the trailer the stream is cut, but what was flushed is there.
  auto cut = Gunzip(out);
  // Getting this error rather than "invalid data" shows that the flushed part decoded cleanly up
  // to the cut.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "gzip: unexpected EOF");
  ASSERT_TRUE(z.Write("world").has_value());
  ASSERT_TRUE(z.Close().has_value());
  EXPECT_EQ(Gunzip(out).value(), "hello world");
}

TEST(GzipStreamTest, WritesAfterCloseFail) {
  std::string out;
  GzipStream z;
  ASSERT_TRUE(z.Open(&out, 1));
  ASSERT_TRUE(z.Close().has_value());
  EXPECT_TRUE(z.Close().has_value());
  EXPECT_FALSE(z.IsOpen());
  EXPECT_EQ(z.Write("x").error().Message(), "gzip: write to a closed stream");
  EXPECT_FALSE(z.SyncFlush().has_value());
  // A member closed without a write still has its header and trailer, and decodes to nothing.
  EXPECT_EQ(Gunzip(out).value(), "");
}

TEST(GzipStreamTest, ARefusedLevelOpensAtTheDefault) {
  std::string out;
  GzipStream z;
  EXPECT_FALSE(z.Open(&out, 42));
  ASSERT_TRUE(z.Write("still works").has_value());
  ASSERT_TRUE(z.Close().has_value());
  EXPECT_EQ(Gunzip(out).value(), "still works");
}

TEST(GzipStreamTest, GunzipReadsConcatenatedMembersAndRefusesCorruptInput) {
  std::string a, b;
  GzipStream z;
  z.Open(&a, 9);
  (void)z.Write(std::string(100000, 'a'));
  (void)z.Close();
  // The same object starts a second member in another buffer; Open clears the closed state.
  z.Open(&b, 1);
  (void)z.Write("tail");
  (void)z.Close();
  EXPECT_EQ(Gunzip(a + b).value(), std::string(100000, 'a') + "tail");
  std::string bad = a;
  // Flipped bits break either the deflate data or the checksum, so the test asks for a failure
  // without fixing its text.
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_FALSE(Gunzip(bad).has_value());
  EXPECT_FALSE(Gunzip("not gzip at all").has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
