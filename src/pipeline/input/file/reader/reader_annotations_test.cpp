// A recycled event gets the reader's annotations and AckID back by one test
// of a mark that every writer of them sets: whatever a pipe or an output
// wrote into any annotation or the AckID of a line never reaches a later
// line of the event. One case per writer, each through the real component.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/regexpx/regexpx.h"
#include "pipeline/event.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output/httpout/esbulk/encoder.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/template.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using Annotations = pipeline::EventAnnotations;
using EventPtr = std::unique_ptr<pipeline::Event>;

// Every field set, three of them templates over the base field "team", so
// that rendering writers change them too.
const Annotations kReaderAnnotations{
    .Source = "src-{{team}}", .Type = "type-{{team}}", .Index = "idx-{{team}}", .Host = "node-1", .Output = "splunk"};

// Hands one event to a pipe that pulls from a source.
class oneEvent final : public pipeline::Source {
 public:
  // Takes ownership, so the event lives here until Next hands it on; one never asked for is
  // deleted with this source.
  explicit oneEvent(EventPtr ev) : ev_(std::move(ev)) {}
  // Moving out leaves ev_ null, so only the first call yields the event and a second would return
  // an empty pointer.
  core::Result<EventPtr> Next(const pipeline::Context&) override { return std::move(ev_); }

 private:
  EventPtr ev_;
};

// One writer under test. The name serves as the test's suffix and as the log file's name, so it
// has to be unique and made of letters, digits or underscores.
struct writerCase {
  std::string name;
  // Writes annotations or the AckID of a line's event as the writer does,
  // and ends with the event deleted (given back to the reader).
  std::function<void(EventPtr)> write;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const writerCase& c, std::ostream* os) { *os << c.name; }

// Takes the event by value, so it is deleted on return, as writerCase::write demands. The member
// pointer lets one helper cover each of the five strings through EditAnnotations.
void setField(EventPtr ev, std::string Annotations::*field) { ev->EditAnnotations().*field = "changed"; }

// Cases that go through a component check the value it wrote: had it changed nothing, the later
// lines would look right without the reset being tested. An ASSERT in a case leaves only its
// lambda, and the event is still deleted on the way out.
std::vector<writerCase> writerCases() {
  std::vector<writerCase> cases = {
      {"Source", [](EventPtr ev) { setField(std::move(ev), &Annotations::Source); }},
      {"Type", [](EventPtr ev) { setField(std::move(ev), &Annotations::Type); }},
      {"Index", [](EventPtr ev) { setField(std::move(ev), &Annotations::Index); }},
      {"Host", [](EventPtr ev) { setField(std::move(ev), &Annotations::Host); }},
      {"Output", [](EventPtr ev) { setField(std::move(ev), &Annotations::Output); }},
      {"WholeRecord", [](EventPtr ev) { ev->EditAnnotations() = Annotations{"s", "t", "i", "h", "o"}; }},
      {"CopiedOver",
       [](EventPtr ev) {
         pipeline::Event other;
         // Set by plain member access on an event that is not the reader's, so what this case
         // tests is the assignment below, not EditAnnotations.
         other.Annotations = Annotations{"s", "t", "i", "h", "o"};
         *ev = other;
       }},
      {"MovedFrom", [](EventPtr ev) { pipeline::Event taken = std::move(*ev); }},
      {"SplitAckID", [](EventPtr ev) { ev->SplitAckID("/stdout"); }},
      {"SetAckStream",
       [](EventPtr ev) {
         ev->SetAckStream("stderr");
         // Shows that the stream was really added to the AckID; the test compares the next line's
         // AckID with the bare reader id.
         EXPECT_TRUE(ev->AckID.ends_with("/stderr"));
       }},
      {"AckFrom",
       [](EventPtr ev) {
         pipeline::Event other;
         other.AckID = "other-source";
         ev->AckFrom(other);
         EXPECT_EQ(ev->AckID, "other-source");
       }},
      {"MoveAckTo",
       [](EventPtr ev) {
         pipeline::Event other;
         other.AckID = "other-source";
         // Gives the other event an acknowledgement to hand over, so that the move carries a
         // closure as well as an AckID.
         other.SetAckClosure([] {});
         other.MoveAckTo(*ev);
         EXPECT_EQ(ev->AckID, "other-source");
       }},
      {"OverridePipe",
       [](EventPtr ev) {
         // Each line of the test file reads "line <i>", so this expression matches all of them and
         // the override applies every time.
         auto re = core::regexpx::Compile("line");
         ASSERT_TRUE(re);
         pipes::override::pipe p({{.Match = *re, .Type = "o-type", .Source = "o-src", .Index = "o-idx"}});
         p.Process(pipeline::Context(), *ev);
         EXPECT_EQ(ev->Annotations.Index, "o-idx");
         (void)p.Close();
       }},
      {"ContainerStreamPipe",
       [](EventPtr ev) {
         // The pipe picks annotations by the field named in p.Field: "stdout" here selects
         // StdOutAnnotations. It has to be set before the event is moved into the source.
         ev->EventFields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"stream", std::string("stdout")}});
         watcher::factories::containerlogs::SourcePipe p;
         p.Field = "stream";
         p.StdOutAnnotations = Annotations{"out-src", "out-type", "out-idx", "out-host", "out-output"};
         oneEvent source(std::move(ev));
         auto out = p.Next(pipeline::Context(), source);
         ASSERT_TRUE(out && *out);
         EXPECT_EQ((*out)->Annotations.Host, "out-host");
       }},
      {"AnnotationTemplates",
       [](EventPtr ev) {
         // Renders in place over the event's fields: with team set to "web", "type-{{team}}"
         // becomes "type-web".
         pipeline::OverrideAnnotationTemplates(*ev, false);
         EXPECT_EQ(ev->Annotations.Type, "type-web");
       }},
      {"AnnotationTemplateCache",
       [](EventPtr ev) {
         pipeline::AnnotationTemplateCache cache;
         cache.Expand(*ev);
         EXPECT_EQ(ev->Annotations.Source, "src-web");
       }},
      {"HecEncoder",
       [](EventPtr ev) {
         output::httpout::hec::Encoder enc;
         output::httpout::Record rec;
         enc.EncodeInto(*ev, rec);
         EXPECT_EQ(ev->Annotations.Source, "src-web");
       }},
      {"HecEncoderPartitionByIndex",
       [](EventPtr ev) {
         output::httpout::hec::EncoderConfig conf;
         // The index is what this case checks: "idx-{{team}}" must come out rendered as "idx-web"
         // on the event itself, not just in the record.
         conf.PartitionByIndex = true;
         output::httpout::hec::Encoder enc(conf);
         output::httpout::Record rec;
         enc.EncodeInto(*ev, rec);
         EXPECT_EQ(ev->Annotations.Index, "idx-web");
       }},
      {"EsBulkEncoder",
       [](EventPtr ev) {
         output::httpout::esbulk::Encoder enc;
         (void)enc.Encode(*ev);
         EXPECT_EQ(ev->Annotations.Index, "idx-web");
       }},
      {"MetricsIndexRouter",
       [](EventPtr ev) {
         ev->Metrics = {{"cpu", 1}};
         pipeline::MetricsRouting routing;
         routing.IndexType = "metrics";
         // Kept in a variable of its own so that the events can be looked at after the router has
         // published into it.
         auto inner = std::make_shared<output::testing::RecordingOutput>("splunk");
         output::metricsroute::builder b(std::make_shared<output::testing::FakeBuilder>("splunk", inner), nullptr,
                                         routing);
         auto built = b.Build();
         ASSERT_TRUE(built);
         ASSERT_TRUE((*built)->Initialize(pipeline::Context(core::Background(), (*built)->Name())));
         (*built)->Publish(pipeline::Context(), std::move(ev));
         auto events = inner->Events();
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0]->Annotations.Source, "src-web");
       }},  // the recording output gives the event back as it goes
  };
  return cases;
}

class ReaderAnnotationsTest : public testing::ReaderTest, public ::testing::WithParamInterface<writerCase> {};

TEST_P(ReaderAnnotationsTest, WhatAWriterChangedNeverReachesALaterLine) {
  constexpr int kLines = 64;  // four times the reader's pool of events
  std::string content;
  for (int i = 0; i < kLines; ++i) content += fmt::format("line {}\n", i);
  auto path = Write("app/" + GetParam().name + ".log", content);
  auto f = Open(path);
  // The base field the templates render from; "web" is where the "-web" values expected by the
  // cases come from.
  auto fields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"team", std::string("web")}});
  auto r = Make(f, {}, fields, kReaderAnnotations);
  ASSERT_TRUE(r->Initialize(Ctx()));
  std::set<const pipeline::Event*> seen;
  for (int i = 0; i < kLines; ++i) {
    auto ev = r->Next(Ctx());
    ASSERT_TRUE(ev && *ev) << i;
    pipeline::Event& e = **ev;
    // Only the address is kept, for counting; the event itself is gone after the write below.
    seen.insert(&e);
    EXPECT_EQ(e.Annotations.Source, kReaderAnnotations.Source) << i;
    EXPECT_EQ(e.Annotations.Type, kReaderAnnotations.Type) << i;
    EXPECT_EQ(e.Annotations.Index, kReaderAnnotations.Index) << i;
    EXPECT_EQ(e.Annotations.Host, kReaderAnnotations.Host) << i;
    EXPECT_EQ(e.Annotations.Output, kReaderAnnotations.Output) << i;
    // The reader's id is the AckID before any writer touches it, so a leftover suffix such as
    // "/stdout" fails here.
    EXPECT_EQ(e.AckID, r->id()) << i;
    // Ownership goes to the writer, which deletes the event before the next call of Next, so it
    // can be used again for a later line. The reference e must not be used after this.
    GetParam().write(std::move(*ev));
  }
  // Fewer than 64 addresses for 64 lines means at least one event served twice. Without this, a
  // reader that made a new event for each line would pass every check above.
  EXPECT_LT(seen.size(), static_cast<size_t>(kLines)) << "written events came back for later lines";
}

INSTANTIATE_TEST_SUITE_P(Writers, ReaderAnnotationsTest, ::testing::ValuesIn(writerCases()),
                         [](const ::testing::TestParamInfo<writerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
