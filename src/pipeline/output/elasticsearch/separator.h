// DataStreamSeparator: one output thread of an Elasticsearch output on the
// older writer. It gives every data stream its own writer (queue, task,
// batch, retries, metrics), so that a slow or refusing data stream does not
// hold up the others.
//
//   auto s = elasticsearch::NewElasticSearchDataStreamSeparator(client, "thread=0 ", 150s,
//                                                               "elasticsearch", conf);
//   (*s)->Publish(ctx, std::move(event));   // resolves the data stream, makes its writer once
//   (*s)->Flush(ctx, false);
//   dynamic_cast<pipeline::Closer&>(**s).Close();   // closes every writer in parallel
//
// An event's data stream is its index annotation (the configured template
// when it has none) expanded over its fields, unresolved placeholders kept;
// it is written back into the annotation. Writers of data streams idle for
// a clean period, holding nothing unposted, are closed by a cleaner task.
// Data-stream label values are bounded to 256 per separator ("other"
// beyond, while the log prefix names the real stream). Safe from any
// number of publishing tasks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/httpx/client.h"
#include "core/metrics/vec.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/common/keyed_outputs.h"
#include "pipeline/output/elasticsearch/writer.h"

namespace quorvand::pipeline::output::elasticsearch {

class DataStreamSeparator final : public pipeline::Output, public pipeline::Closer {
 public:
  ~DataStreamSeparator() override;
  std::string Name() const override { return outputName_; }
  // Nothing: the first writer was initialized by the constructor.
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  void Flush(const pipeline::Context& ctx, bool wait) override;
  // Stops the cleaner and closes every writer (each drains and posts what
  // it holds). Later events of streams without a writer are refused.
  core::Result<void> Close() override;

  // For tests: the identity, the clean period and the streams with a
  // writer.
  const std::string& id() const { return id_; }
  core::Duration cleanPeriod() const { return cleanPeriod_; }
  std::vector<std::string> streams() const;
  // One cleaning pass now.
  void clean();

 private:
  friend core::Result<std::shared_ptr<DataStreamSeparator>> NewElasticSearchDataStreamSeparator(
      std::shared_ptr<core::httpx::Client>, const std::string&, core::Duration, const std::string&, OutputConfig,
      core::Clock&);
  DataStreamSeparator() = default;
  bool publishExistingIndex(const pipeline::Context& ctx, const std::string& stream,
                            std::unique_ptr<pipeline::Event>& event);
  void publishNotExistingIndex(const pipeline::Context& ctx, const std::string& stream,
                               std::unique_ptr<pipeline::Event> event);
  void cleaner();
  int64_t nowSeconds() const;

  std::string outputName_;
  std::shared_ptr<core::httpx::Client> client_;
  std::string id_;
  core::metrics::LabelBound dataStreamLabel_;
  OutputConfig config_;
  core::Duration cleanPeriod_{};
  core::Clock* clock_ = nullptr;
  httpout::common::keyedOutputs<elasticsearch> outs_;
  core::Context ctx_;  // cancelled by Close: ends the cleaner
  std::jthread cleaner_;
};

// The separator with its first writer (for the configured data-stream text
// as written) made and initialized, and its cleaner started when
// cleanPeriod is above 0. `clock` drives the writers and the cleaner.
core::Result<std::shared_ptr<DataStreamSeparator>> NewElasticSearchDataStreamSeparator(
    std::shared_ptr<core::httpx::Client> client, const std::string& id, core::Duration cleanPeriod,
    const std::string& outputName, OutputConfig config, core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::output::elasticsearch
