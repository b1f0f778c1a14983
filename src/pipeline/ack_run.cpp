#include "pipeline/ack_run.h"

#include <array>

#include "pipeline/same_bytes.h"

namespace quorvand::pipeline {

namespace {

struct slot {
  AckRunSource* source = nullptr;
  AckRunNotes notes;
};

// The calling task's run. The slots keep their vectors' room between runs,
// so a warm task gathers without allocating.
struct taskRun {
  int depth = 0;
  bool recording = false;
  size_t used = 0;
  // The slot joined last: a run of one source finds it at once.
  size_t last = 0;
  size_t noted = 0;
  std::array<slot, AckRun::kSources> slots;

  void record() noexcept {
    recording = true;
    for (size_t i = 0; i < used; ++i) {
      slot& s = slots[i];
      if (!s.notes.items.empty()) s.source->RecordAckRun(s.notes);
      // The references go after the source recorded: a payload's last one
      // may give it back to the source, or free the source.
      s.notes.items.clear();
      s.notes.keys.clear();
      s.notes.hold.reset();
      s.source = nullptr;
    }
    used = 0;
    last = 0;
    noted = 0;
    recording = false;
  }
};

thread_local taskRun run;

}  // namespace

uint32_t AckRunNotes::KeyIndex(std::string_view key) {
  // Most runs hold one key, or two taking turns; the keys are a few dozen
  // bytes, equal but for their last ones (see same_bytes.h).
  for (size_t i = keys.size(); i-- > 0;)
    if (SameBytes(keys[i], key)) return static_cast<uint32_t>(i);
  keys.emplace_back(key);
  return static_cast<uint32_t>(keys.size() - 1);
}

AckRun::AckRun() noexcept { ++run.depth; }

AckRun::~AckRun() {
  if (--run.depth == 0 && run.used != 0) run.record();
}

bool AckRun::Open() noexcept { return run.depth != 0; }

AckRunNotes* JoinAckRun(AckRunSource* source) noexcept {
  taskRun& r = run;
  if (r.depth == 0 || r.recording) return nullptr;
  if (r.noted >= AckRun::kNotes) r.record();
  ++r.noted;
  if (r.used != 0 && r.slots[r.last].source == source) return &r.slots[r.last].notes;
  for (size_t i = 0; i < r.used; ++i) {
    if (r.slots[i].source == source) {
      r.last = i;
      return &r.slots[i].notes;
    }
  }
  if (r.used == r.slots.size()) {
    r.record();
    ++r.noted;
  }
  r.last = r.used++;
  r.slots[r.last].source = source;
  return &r.slots[r.last].notes;
}

void RecordAckRunNow() noexcept {
  if (run.depth != 0 && !run.recording && run.used != 0) run.record();
}

}  // namespace quorvand::pipeline
