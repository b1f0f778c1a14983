// Output registration: the output factory that every pipeline takes its
// output from, filled for the one kind of destination the configuration
// names.
//
// setupOutput picks the kind ([output.splunk], else [output.syslog], else
// [output.elasticsearch]; none is the error "unknown output", unless
// [general] defaultOutput is "devnull": then devnull alone), registers
// the unnamed output, every named output of that kind and "devnull", maps
// the default output (the empty name) as [general] defaultOutput says, sets
// the kind's count gauge and returns one closer per output (order 5000).
//
// The factory, devnull and the output threads are the pipeline core's; the
// destination builders come from the output packages through OutputKit, so
// that a build without an output kind (and tests) can supply what it has.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/outputs.h"
#include "core/context.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/contracts.h"
#include "pipeline/output/factory.h"

namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::environment {

// An output builder that is also the closer that stops its outputs.
struct ClosableOutputBuilder {
  std::shared_ptr<pipeline::PipelineOutputBuilder> Builder;
  std::shared_ptr<pipeline::Closer> Closer;
};

// The pieces of the output packages that registration uses. A member left
// empty means this build has no such piece: a configuration that needs it
// fails with "<piece> is not available in this build".
struct OutputKit {
  // The builder of a Splunk section: section, metrics-label prefix, output
  // name, HTTP user agent.
  std::function<core::Result<ClosableOutputBuilder>(const configuration::OutputSplunkConfig& section,
                                                    const std::string& labelPrefix, const std::string& name,
                                                    const std::string& userAgent)>
      Splunk;
  // The builder of an Elasticsearch section: context, kind (0 unnamed, 1
  // named), section, metrics-label prefix, output name, base fields, HTTP
  // user agent, annotations.
  std::function<core::Result<ClosableOutputBuilder>(
      const core::Context& ctx, int kind, const configuration::OutputElasticSearchConfig& section,
      const std::string& labelPrefix, const std::string& name, std::shared_ptr<pipeline::EventFields> baseFields,
      const std::string& userAgent, const pipeline::EventAnnotations& annotations)>
      ElasticSearch;
  // A syslog output over a network and an address.
  std::function<std::shared_ptr<pipeline::Output>(const std::string& network, const std::string& address)> Syslog;
};

// The output pieces this build links.
OutputKit DefaultOutputKit();

// The user-defined Splunk outputs of a cluster (splunkoutput resources),
// read through `client` and laid over the [output.splunk] section
// `defaults`; what the Kubernetes backend hands to the output factory.
std::shared_ptr<pipeline::output::UserOutputFactory> SplunkUserOutputs(
    std::shared_ptr<core::kubernetes::api::Client> client, const configuration::OutputSplunkConfig& defaults,
    const std::string& userAgent);

struct OutputSetup {
  std::shared_ptr<pipeline::output::Factory> Factory;
  std::vector<ContextClosable> Closers;
};

// Registers the outputs of the configured kind (see the file comment).
core::Result<OutputSetup> setupOutput(const core::Context& ctx, const OutputKit& kit,
                                      std::shared_ptr<pipeline::output::UserOutputFactory> users,
                                      const IdentityContext& identity);
core::Result<OutputSetup> setupSplunkOutput(const OutputKit& kit,
                                            std::shared_ptr<pipeline::output::UserOutputFactory> users,
                                            const IdentityContext& identity);
core::Result<OutputSetup> setupElasticSearchOutput(const core::Context& ctx, const OutputKit& kit,
                                                   const IdentityContext& identity);
core::Result<OutputSetup> setupSyslogOutput(const OutputKit& kit, const IdentityContext& identity);
core::Result<OutputSetup> setupDevnullOutput();

// The metrics-label prefix of a named output: "output=<escaped name> "
// ("output=%- " for the empty name).
std::string outputLabelPrefix(const std::string& sectionName);

}  // namespace quorvand::environment
