// Override: setting an event's source, source type and index from the
// first of an ordered list of rules whose expression finds a match in the
// message.
//
//   std::vector<override::Pattern> rules = {{*regexpx::Compile("audit"), "", "", "security"}};
//   pipes.push_back(std::make_shared<PipeStream>(std::make_shared<override::pipe>(rules)));
//
// Only the first matching rule counts: its non-empty values replace the
// annotations, its empty ones leave them as they were, and later rules are
// not consulted. A rule without an expression never applies.
//
// Threads: the processor keeps nothing between events; it may be shared by
// any number of pipelines.
#pragma once

#include <string>
#include <vector>

#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::override {

// One override rule.
struct Pattern {
  // Searched in the message (RE2, unanchored); null: the rule never applies.
  core::regexpx::Regexp Match;
  // The source type, source and index to set; empty ones are left alone.
  std::string Type;
  std::string Source;
  std::string Index;
};

// The override processor, named "override-pipe"; holds one unit of the
// "override" pipe gauge from construction until closed.
class pipe final : public PipeProcessor, public Closer {
 public:
  explicit pipe(std::vector<Pattern> patterns);

  std::string Name() const override { return "override-pipe"; }
  void Process(const Context& ctx, Event& event) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  PipeGauge gauge_;
  std::vector<Pattern> patterns_;
};

}  // namespace quorvand::pipeline::pipes::override
