// SplunkIndexSeparator: one output thread of a Splunk output on the older
// writer with dedicated clients per index ("dedicatedClientPerIndex"). It
// gives every target index its own writer (queue, worker, batch, retries,
// metrics), so that an index the collector refuses or that is slow does not
// hold up the others.
//
//   auto s = splunk::NewSplunkIndexSeparator(conf, 150s);   // conf.ID = "thread=0 "
//   (*s)->Publish(ctx, std::move(event));   // expands the index, makes its writer once
//   (*s)->Flush(ctx, true);                 // every writer, one flush budget
//   (*s)->Close();                          // closes every writer in parallel
//
// An event's index annotation is expanded as a template and written back;
// the empty index goes to the default writer made with the separator.
// Writers idle for a clean period and holding nothing undelivered are
// closed by a cleaner task. Index label values are bounded to 256 per
// separator ("other" beyond, while the log prefix names the real index).
// Safe from any number of publishing tasks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/metrics/vec.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/common/keyed_outputs.h"
#include "pipeline/output/splunk/writer.h"

namespace quorvand::pipeline::output::splunk {

class SplunkIndexSeparator final : public pipeline::Output, public pipeline::Closer {
 public:
  ~SplunkIndexSeparator() override;
  std::string Name() const override { return conf_.OutputName; }
  // Nothing: the default writer was initialized by the constructor.
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  void Flush(const pipeline::Context& ctx, bool wait) override;
  // Stops the cleaner and closes every writer in parallel (each drains and
  // posts what it holds). Later events of indexes without a writer are
  // withdrawn. Always Ok.
  core::Result<void> Close() override;

  // For tests: the identity, the clean period, the indexes with a writer
  // and the writer of one ("" the default one; null when none).
  const std::string& id() const { return conf_.ID; }
  core::Duration cleanPeriod() const { return cleanPeriod_; }
  std::vector<std::string> indexes() const;
  std::shared_ptr<writer> writerOf(const std::string& index) const;
  // One cleaning pass now.
  void clean();

 private:
  friend core::Result<std::shared_ptr<SplunkIndexSeparator>> NewSplunkIndexSeparator(WriterConfig, core::Duration,
                                                                                     core::Clock&);
  SplunkIndexSeparator() = default;
  bool publishExistingIndex(const pipeline::Context& ctx, const std::string& index,
                            std::unique_ptr<pipeline::Event>& event);
  void publishNotExistingIndex(const pipeline::Context& ctx, const std::string& index,
                               std::unique_ptr<pipeline::Event> event);
  void cleaner();
  int64_t nowSeconds() const;

  WriterConfig conf_;  // what every inner writer is made of; ID is the separator's
  core::metrics::LabelBound indexLabel_;
  core::Duration cleanPeriod_{};
  core::Clock* clock_ = nullptr;
  httpout::common::keyedOutputs<writer> outs_;
  core::Context ctx_;  // cancelled by Close: ends the cleaner
  std::jthread cleaner_;
};

// The separator with its default writer (identity ID + "index=%- ") made
// and initialized, and its cleaner started when cleanPeriod is above 0.
// Errors: "failed to initialize Splunk output. %s". `clock` drives the
// writers and the cleaner.
core::Result<std::shared_ptr<SplunkIndexSeparator>> NewSplunkIndexSeparator(WriterConfig conf,
                                                                           core::Duration cleanPeriod,
                                                                           core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::output::splunk
