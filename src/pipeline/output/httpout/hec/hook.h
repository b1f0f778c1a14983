// The interpretation hook of the HEC engine output: judges each answer with
// the Interpreter, tells the operator what the verdict means, and keeps the
// rejected-index memory up to date.
//
//   hooks.Interpret = hec::interpretHook(hec::Interpreter{behavior}, logger, rejected);
//
// Rejections of an index are reported to the memory (with the drop and
// redirect behaviours), and while a probe is outstanding the indexes of the
// accepted records are checked off. The verdict goes back to the engine
// unchanged; `Logged` is set where the hook wrote the line itself. Safe to
// call from several partitions' tasks at once (the memory locks itself).
#pragma once

#include <memory>

#include "core/log/logger.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/hec/interpret.h"
#include "pipeline/output/httpout/hec/rejected_indexes.h"
#include "pipeline/output/httpout/hec/unproven.h"

namespace quorvand::pipeline::output::httpout::hec {

class interpretHook {
 public:
  // `rejected` may be null (no memory: the behaviour retry); `unproven`
  // counts and tells accepted answers that prove nothing (null: a gate of
  // the hook's own).
  interpretHook(Interpreter in, core::log::Logger log, std::shared_ptr<RejectedIndexes> rejected,
                std::shared_ptr<UnprovenAnswers> unproven = nullptr)
      : in_(in),
        log_(std::move(log)),
        rejected_(std::move(rejected)),
        unproven_(unproven ? std::move(unproven) : std::make_shared<UnprovenAnswers>()) {}

  httpout::TransitionResult operator()(const httpout::Response& r, const httpout::Batch& b) const;

 private:
  void logVerdict(httpout::TransitionResult& v, const httpout::Response& r, const httpout::Batch& b) const;
  void logIncorrectIndex(httpout::TransitionResult& v, const httpout::Response& r, const httpout::Batch& b) const;
  void checkProbes(const httpout::TransitionResult& v, const httpout::Batch& b) const;

  Interpreter in_;
  core::log::Logger log_;
  std::shared_ptr<RejectedIndexes> rejected_;
  std::shared_ptr<UnprovenAnswers> unproven_;
};

}  // namespace quorvand::pipeline::output::httpout::hec
