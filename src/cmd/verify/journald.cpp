// Block 18 of the report: the journal directory that the journald input
// would pick, and whether it opens.
#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/picker.h"

namespace quorvand::cmd::verify {
namespace {

// A journal being rotated or vacuumed can refuse one open and take the
// next; only a directory that never opens is a failure.
constexpr int kJournalTries = 1000;

}  // namespace

core::Result<void> verifyReport::tryJournald(const std::string& dir) {
  auto reader = pipeline::input::journald::OpenJournal(dir);
  if (!reader) return core::Fail(reader.error());
  (void)(*reader)->Close();
  return core::Ok();
}

void verifyReport::verifyJournald() {
  const auto& s = conf->InputJournald;
  if (!s || s->Disabled) return;
  out(" \n");
  out("  Journald input:\n");
  const pipeline::input::journald::ReaderFactory open = [](const std::string& dir) {
    return pipeline::input::journald::OpenJournal(dir);
  };
  auto dir = pipeline::input::journald::PickWorkingPath(s->Path, s->Paths, open);
  if (!dir) {
    out("  x input(journald): FAILED\n");
    out("    err = {}\n", dir.error().Message());
    return;
  }
  core::Result<void> tried = core::Ok();
  for (int i = 0; i < kJournalTries; ++i) {
    tried = journalTry ? journalTry(*dir) : tryJournald(*dir);
    if (tried) break;
  }
  if (!tried) {
    out("  x input(journald): FAILED\n");
    out("    err = {}\n", tried.error().Message());
    return;
  }
  out("  + input(journald): OK\n");
}

}  // namespace quorvand::cmd::verify
