// End to end: the rotated input over a kubelet-style directory of CRI lines,
// the CRI parser and the container-log assembly, into an output that
// acknowledges.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/pipes/crio_parser/crio_parser.h"
#include "pipeline/watcher/factories/containerlogs/pipeline.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Builds one CRI line: timestamp, stream, tag, text. Tag "P" marks a piece that continues in the
// next line of its stream, "F" a complete line or the last piece. The timestamp is the same
// throughout, so order comes only from the position in the files.
std::string cri(std::string_view stream, std::string_view tag, std::string_view text) {
  return "2026-12-13T10:00:00.000000001Z " + std::string(stream) + " " + std::string(tag) + " " + std::string(text) +
         "\n";
}

void write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(ContainerLogsEndToEndTest, RotatedCriLinesArriveOnceJoinedAndAcknowledged) {
  testsupport::TempDir tmp;
  const std::string config = "containerlogs-e2e";
  auto h = database::New(false, (tmp.path() / "db").string(), config);
  ASSERT_TRUE(h) << h.error().Message();
  auto store = input::file::db::NewAckDB(*h, {});
  ASSERT_TRUE(store) << store.error().Message();
  const std::string dir = (tmp.path() / "logs").string();
  std::filesystem::create_directories(dir);
  const std::string live = dir + "/0.log";
  // The timestamp suffix marks a rotated generation of 0.log, whose lines have to arrive before
  // those of the live file.
  const std::string old = live + ".20261213-100000";
  // The rotated generation: both streams interleaved, a partial stdout
  // line, and a stderr event whose continuation went to the live file.
  write(old, cri("stdout", "F", "out-1") + cri("stderr", "F", "ERR-A") + cri("stdout", "P", "out-2-a") +
                 cri("stderr", "F", "  at frame1") + cri("stdout", "F", "-b") + cri("stdout", "F", "drop me") +
                 cri("stderr", "F", "ERR-B"));
  write(live, cri("stderr", "F", "  at frame2") + cri("stdout", "F", "out-3") + cri("stderr", "F", "ERR-C"));

  input::file::rotated::Config cfg{.Path = live,
                                   .Pattern = input::file::rotated::KubeletLogPattern(dir),
                                   .AscendingOrder = true,
                                   .EarlierLiveFiles = true,
                                   .Polling = 2ms,
                                   .MaxFiles = 10,
                                   .MinFreeSpacePercent = -1,
                                   .AckDB = store->get(),
                                   .Reader = {.Polling = 2ms, .AckWait = 30s}};
  auto in = input::file::rotated::New(std::move(cfg));
  ASSERT_TRUE(in) << in.error().Message();

  Pipeline tpl;
  tpl.JoinPartialEvents = true;
  // These limits exceed the 30s the test waits for output, so a timeout does not split a joined
  // event. That is also why the last stderr event stays held until the drain.
  tpl.EventPatternMaxInterval = 60s;
  tpl.EventPatternMaxWait = 60s;
  tpl.EventPatternMaxSize = 1 << 20;
  Definition def;
  def.StdErr.Logs.JoinMultiLine = MakeLeaf(true);
  // A line that starts with a non-blank character opens a new event, so "  at frame1" is attached
  // to "ERR-A". Only stderr is joined this way.
  def.StdErr.Logs.EventPattern = MakeLeaf(*core::regexpx::Compile(R"(^\S)"));
  // Applies to stdout alone and rejects just "drop me".
  def.StdOut.Logs.Whitelist["out"] = MakeLeaf(*core::regexpx::Compile("^out"));

  auto out = std::make_shared<output::testing::RecordingOutput>("splunk");
  // Order -1 puts the parser ahead of the container stages, which route events by their stream.
  auto b = PipelineBuilder("e2e").SetInput(*in).SetOutput(out).AddPipeWithOrder(pipes::crio_parser::NewPipe(), -1);
  b = tpl.SetupWithDefinition(def, nullptr, b, 0, {}, "c1");
  auto running = b.Build();
  ASSERT_TRUE(running) << running.error().Message();
  // Everything but the last stderr event, which its join holds until the
  // drain.
  EXPECT_TRUE(out->WaitPublished(6, 30s)) << out->Published();
  // The six events published so far are four from stdout, counting the emptied "drop me", and the
  // joined "ERR-A" and "ERR-B" from stderr. Closing releases "ERR-C".
  auto closed = (*running)->DrainAndClose();
  EXPECT_TRUE(closed) << closed.error().Message();

  std::vector<std::string> stdoutGot, stderrGot;
  for (const Event* e : out->Events()) {
    auto s = StreamByField(*e, "stream");
    ASSERT_TRUE(s);
    if (e->Message.empty()) continue;  // emptied by the allow list
    (*s == "stdout" ? stdoutGot : stderrGot).push_back(e->Message.str());
  }
  // "out-2-a" and "-b" are joined although a stderr line stands between them, so the pieces are
  // collected separately for each stream.
  EXPECT_THAT(stdoutGot, ElementsAre("out-1", "out-2-a-b", "out-3"));
  // "ERR-B" ends the rotated file and its frame opens the live one, so the join has to survive the
  // change of file.
  EXPECT_THAT(stderrGot, ElementsAre("ERR-A\n  at frame1", "ERR-B\n  at frame2", "ERR-C"));

  for (const std::string& path : {old, live}) {
    auto f = input::file::Open(path);
    ASSERT_TRUE(f) << f.error().Message();
    // Positions are stored by file ID and output name, so each file is opened again to learn its
    // ID.
    auto row = (*store)->GetPosForOutput((*f)->ID, "splunk");
    ASSERT_TRUE(row) << row.error().Message();
    // Reaching the end of both files means that the emptied line, the joined pieces and the event
    // spanning two files were all acknowledged.
    EXPECT_EQ(row->Pos, static_cast<int64_t>(std::filesystem::file_size(path))) << path;
  }
  (void)(*store)->Close();
  (void)h->Close();
  core::database::RemoveConfiguration(config);
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher::factories::containerlogs
