// The Prometheus text exposition (format 0.0.4) as a stream of samples.
//
// A Parser reads one stream and hands out one Metric per call of Next,
// with the HELP text and TYPE word of its family attached. Samples of
// histogram and summary families also carry the family count (the value of
// the series' "_count" sample); they are held back until that count is
// known, or until the next comment line, blank line or the end of the
// stream, or until 16,384 samples wait (they then go without). Any other
// sample goes as soon as none waits before it, so what a parser holds does
// not grow with the stream. Malformed sample lines are skipped; a last line without a line
// feed is dropped. When the stream ends the parser records the stream's
// parse metrics (parse_metrics.h).
//
//   auto p = Parser::New("self", true, std::make_unique<httpx::BytesReader>(text));
//   while (auto m = p->Next()) use(*m);
//   // p->Next().error() is ErrEndOfStream at a normal end
//
// A Metric belongs to the caller once handed out: the parser never writes
// into it afterwards. A parser is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/httpx/body.h"
#include "core/metrics/metrics.h"
#include "pipeline/field_map.h"

namespace quorvand::pipeline::input::prometheus {

// The end of a stream that simply ended.
inline const core::Error ErrEndOfStream = core::Error::Sentinel("EOF");

struct metricLabel {
  std::string label;
  // As written between the quotes: escape sequences are kept.
  std::string value;
  friend bool operator==(const metricLabel&, const metricLabel&) = default;
};

// What one sample carries at most, so that its event or record stays well
// within what an output posts in one request (the Splunk output's default
// batch is 768 KiB), however the target writes it: a label value longer
// than kMaxLabelValue bytes is cut to that length, and labels past
// kMaxLabelBytes (a label counted as its name, its value and
// kLabelOverhead bytes) are left out. A HELP text is cut as a label value
// is. The parser counts both.
inline constexpr size_t kMaxLabelValue = 64 << 10;
inline constexpr size_t kMaxLabelBytes = 256 << 10;
inline constexpr size_t kLabelOverhead = 24;
// Samples held back for the count of their series: past this many the
// batch goes as it is, those still waiting without their count (a family
// whose "_count" lines never come, or come after thousands of samples),
// so that what a reading holds is bounded whatever the body.
inline constexpr size_t kMaxHeldSamples = 16384;

// One parsed sample.
struct Metric {
  // The name followed by the label block exactly as written, braces
  // included; the bare name without a label block. When labels were cut
  // (below), the name, the labels kept and "#" with a hash of the block.
  std::string uniqueName;
  std::string name;
  // In the order written.
  std::vector<metricLabel> labels;
  double val = 0;
  // The line's timestamp, else the parser's `now`.
  pipeline::Time ts{};
  // The family count of a histogram or summary series, valid with counterSet.
  double counter = 0;
  bool counterSet = false;
  // Label values of this sample cut to kMaxLabelValue, and labels left out
  // past kMaxLabelBytes.
  uint32_t valuesCut = 0;
  uint32_t labelsLeftOut = 0;
  // When labels were cut or left out: a hash of the label block as
  // written (IdentityHash), which keeps series alike in what they kept
  // apart wherever they are grouped by their labels; 0 otherwise.
  uint64_t cutLabelsHash = 0;
  // The TYPE word and HELP text of the family; shared by its samples.
  std::shared_ptr<const std::string> mType;
  std::shared_ptr<const std::string> mHelp;
};

// Parses one trimmed sample line with the one-pass scanner: nothing for a
// line it does not accept (silently, or with a warning for a value or
// timestamp that does not read as a number). `now` is the default time.
std::optional<Metric> parseSampleFast(pipeline::Time now, std::string_view line);
// The same into `out`, whose strings keep their buffers from one sample to
// the next; `out` is left unspecified when the line is not accepted.
bool parseSampleFastInto(pipeline::Time now, std::string_view line, Metric& out);
// The same with the regular expressions, which accept a slightly different
// set of lines (see the parser's tests).
std::optional<Metric> parseSample(pipeline::Time now, std::string_view line);

// A "# HELP <name> <text>" (keyword "HELP") or "# TYPE <name> <word>" line
// of the scanner path, read as the parser's comment patterns read it.
bool matchComment(std::string_view line, std::string_view keyword, std::string_view& name, std::string_view& text);

// A 64-bit hash of a series' identity text (Metric::uniqueName).
uint64_t IdentityHash(std::string_view text);

class Parser {
 public:
  // A parser of the stream `r`, named `urlString` in the parse metrics;
  // `fastParser` chooses the scanner over the regular expressions. Starts
  // the stream's timer; sets `now` to the current time. Never fails.
  static std::unique_ptr<Parser> New(std::string urlString, bool fastParser, std::unique_ptr<core::httpx::Reader> r);
  // The same over a reader the caller keeps alive until the parser ends.
  static std::unique_ptr<Parser> New(std::string urlString, bool fastParser, core::httpx::Reader& r);
  // The same over text in memory that the caller keeps alive and unchanged
  // until the parser ends.
  static std::unique_ptr<Parser> NewInMemory(std::string urlString, bool fastParser, std::string_view text);

  // The next sample, or the error that ended the stream (ErrEndOfStream
  // for a normal end). After the end has been reported the owner drops
  // the parser.
  core::Result<Metric> Next();
  // The same into `out`: the caller's sample is swapped with the parser's,
  // so a reading that passes one sample along keeps reusing the buffers of
  // a few samples instead of allocating for every one.
  core::Result<void> NextInto(Metric& out);

  // The default sample time; the owner may replace it before the first Next.
  pipeline::Time now{};

  // The family key of a series: its labels without the reserved one
  // ("quantile" in a summary, "le" otherwise), stably sorted by name, as
  // "<len>:<name><len>:<value>" each.
  std::string labelSetKey(const std::vector<metricLabel>& labels);

  // Samples parsed so far and bytes of complete lines read.
  int64_t count() const { return count_; }
  int64_t totalRead() const { return totalRead_; }
  // Bytes after the last line feed of the stream, dropped as an unfinished
  // line (a body cut short); 0 until the end.
  int64_t unfinishedBytes() const { return unfinished_; }
  // Samples with a label value cut, and with labels left out (see Metric).
  int64_t samplesCut() const { return samplesCut_; }
  // HELP texts cut to kMaxLabelValue bytes.
  int64_t helpsCut() const { return helpsCut_; }
  // The samples parsed before the first sample line that was skipped as
  // malformed; nothing while every sample line parsed. Lets a reader that
  // must not trust a body past its first bad line (an HTML page answering
  // where metrics were expected) stop there.
  std::optional<int64_t> countBeforeMalformed() const { return countBeforeMalformed_; }

 private:
  Parser(std::string urlString, bool fastParser, core::httpx::Reader* r, std::unique_ptr<core::httpx::Reader> owned);
  // The next complete line (line feed included), or false at the end or a
  // read error (stored in errReader_).
  bool readLine(std::string_view& line);
  bool countable(const Metric& m) const;
  // The labels of a series without the reserved one, stably sorted by
  // name, into countLabels_.
  void sortedCountLabels(const std::vector<metricLabel>& labels);
  // Whether two label lists are equal but for the reserved label.
  bool sameSeries(const std::vector<metricLabel>& a, const std::vector<metricLabel>& b) const;
  // The series key of the labels into countKey_: countLabels_ as
  // "<name>=<4-byte length><value>" each, which no other label set shares.
  const std::string& buildKey(const std::vector<metricLabel>& labels);
  std::string_view reservedLabel() const;
  void setType(std::string_view name, std::string_view word);
  void resetType();
  void clearFamily();
  // The batch: a ring of samples whose slots keep their buffers.
  Metric& slot(size_t k) { return ring_[(head_ + k) & (ring_.size() - 1)]; }
  Metric& freeSlot();
  void finish();

  std::string urlString_;
  core::httpx::Reader* r_;
  std::unique_ptr<core::httpx::Reader> owned_;
  bool fastParser_;

  std::string mHelpName_;
  std::shared_ptr<const std::string> mHelp_;
  std::string mTypeName_;
  std::shared_ptr<const std::string> mType_;
  // What mType_ says, read once per TYPE line.
  enum class Kind { kNone, kOther, kHistogram, kSummary };
  Kind kind_ = Kind::kNone;

  int64_t count_ = 0;
  std::optional<int64_t> countBeforeMalformed_;
  std::vector<Metric> ring_;
  size_t head_ = 0;
  size_t batchSize_ = 0;
  // Samples ever handed out: the sequence number of the batch's front.
  uint64_t handedOut_ = 0;
  // Per series of the family (by label-set key): its "_count" once read,
  // and the sequence numbers of the samples still waiting for it. One
  // look-up per sample serves both.
  struct seriesState {
    double count = 0;
    bool hasCount = false;
    std::vector<uint64_t> pending;
  };
  std::unordered_map<std::string, seriesState> series_;
  // Series whose pending list is not empty.
  size_t pendingSeries_ = 0;
  // The series of the last countable sample and its sequence number.
  seriesState* lastSeries_ = nullptr;
  uint64_t lastSeq_ = 0;
  std::string countKey_;
  std::vector<const metricLabel*> countLabels_;

  std::optional<core::Error> errReader_;
  bool finished_ = false;
  int64_t totalRead_ = 0;
  int64_t unfinished_ = 0;
  int64_t samplesCut_ = 0;
  int64_t helpsCut_ = 0;

  // The line reader: a 4096-byte buffer, and a line that outgrows it.
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string longLine_;
  // A reader of bytes in memory (or text given as such) is read in place
  // instead.
  bool readInPlace_ = false;
  core::httpx::BytesReader* inMemory_ = nullptr;
  std::string_view memory_;
  size_t memoryPos_ = 0;

  core::metrics::Deferred timer_;
};

}  // namespace quorvand::pipeline::input::prometheus
