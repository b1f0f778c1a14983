/*
 * Empties messages in which the expression is not found and leaves the rest of the event alone.
 * NewProcessor makes the bare processor, and NewPipe wraps the same one in a PipeStream for use in
 * a chain of pipes.
 */
#include "pipeline/pipes/whitelist/whitelist.h"

#include <re2/re2.h>

namespace quorvand::pipeline::pipes::whitelist {

namespace {

class pipe final : public PipeProcessor, public Closer {
 public:
  explicit pipe(core::regexpx::Regexp whitelist) : gauge_("whitelist"), whitelist_(std::move(whitelist)) {}

  std::string Name() const override { return "whitelist-" + whitelist_.String(); }
  void Process(const Context&, Event& ev) override {
    // A null expression offers nothing to search with, so it lets all messages through.
    if (whitelist_.IsNull()) return;
    if (!re2::RE2::PartialMatch(std::string_view(ev.Message), whitelist_.RE2())) ev.Message.clear();
  }
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  PipeGauge gauge_;
  core::regexpx::Regexp whitelist_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp whitelist) {
  return std::make_shared<pipe>(std::move(whitelist));
}

std::shared_ptr<Pipe> NewPipe(core::regexpx::Regexp whitelist) {
  return std::make_shared<PipeStream>(NewProcessor(std::move(whitelist)));
}

}  // namespace quorvand::pipeline::pipes::whitelist
