/*
 * Empties the message of each event in which the expression is found, and leaves the event itself
 * to go on. NewPipe puts the processor inside a PipeStream, which calls Process for it; the gauge
 * unit is held from construction until Close.
 */
#include "pipeline/pipes/blacklist/blacklist.h"

#include <re2/re2.h>

namespace quorvand::pipeline::pipes::blacklist {

namespace {

class pipe final : public PipeProcessor, public Closer {
 public:
  explicit pipe(core::regexpx::Regexp blacklist) : gauge_("blacklist"), blacklist_(std::move(blacklist)) {}

  std::string Name() const override { return "blacklist-" + blacklist_.String(); }
  void Process(const Context&, Event& ev) override {
    // With a null expression every message passes unchanged, and the search below is not reached.
    if (blacklist_.IsNull()) return;
    if (re2::RE2::PartialMatch(std::string_view(ev.Message), blacklist_.RE2())) ev.Message.clear();
  }
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  PipeGauge gauge_;
  core::regexpx::Regexp blacklist_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp blacklist) {
  return std::make_shared<pipe>(std::move(blacklist));
}

std::shared_ptr<Pipe> NewPipe(core::regexpx::Regexp blacklist) {
  return std::make_shared<PipeStream>(NewProcessor(std::move(blacklist)));
}

}  // namespace quorvand::pipeline::pipes::blacklist
