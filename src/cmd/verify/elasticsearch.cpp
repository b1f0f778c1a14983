// The Elasticsearch blocks: an OPTIONS request to every host of an output,
// with the output's own headers, credentials, TLS and proxy.
#include "cmd/verify/client_options.h"
#include "cmd/verify/report.h"
#include "configuration/outputs.h"
#include "core/log/logger.h"
#include "pipeline/output/elasticsearch/configured_headers.h"

namespace quorvand::cmd::verify {
namespace httpx = core::httpx;

// Checks the single Host first, then the non-empty values of Hosts, one request after another.
// Nothing removes duplicates, so an address present in both is checked twice; with no address set,
// only the heading is printed.
void verifyReport::verifyElasticSearch(const std::string& name, const configuration::OutputElasticSearchConfig& s) {
  out(" \n");
  if (name.empty()) {
    out("  ElasticSearch output:\n");
  } else {
    out("  ElasticSearch({}) output:\n", name);
  }
  if (s.Host && !s.Host->empty()) verifyElasticSearchHostWithOptions(*s.Host, s);
  for (const auto& [key, value] : s.Hosts)
    if (!value.empty()) verifyElasticSearchHostWithOptions(value, s);
}

// Builds a separate client for each host. A failed step is logged, passed to optionsFailed and
// ends this call only, so the caller's loop still goes on to the next host.
void verifyReport::verifyElasticSearchHostWithOptions(const std::string& host,
                                                      const configuration::OutputElasticSearchConfig& s) {
  // Log lines and report entries take this form of the address; the raw host is used only for
  // dialing.
  const std::string shown = httpx::RawURLForLog(host);
  // The output's own headers, hidden in traces and answers as the output
  // hides them.
  auto configured = pipeline::output::elasticsearch::ConfiguredHeadersOf(s.Headers);
  if (!configured) {
    commandLogger().Error().Printf("failed to construct http client for ElasticSearch. {}",
                                   errForReport(configured.error()));
    optionsFailed(shown, configured.error());
    return;
  }
  httpx::Header headers = std::move(configured->Headers);
  // Defaults fill in only what is absent: a configured Accept of "text/plain" stays, while a
  // missing one becomes "application/json".
  if (!headers.Has("Accept")) headers.Set("Accept", "application/json");
  if (!headers.Has("Content-Type")) headers.Set("Content-Type", "application/json");

  auto base = httpx::ParseURLToDial(host);
  if (!base) {
    commandLogger().Error().Printf("failed to parse elasticsearch host. {}", errForReport(base.error()));
    optionsFailed(shown, base.error());
    return;
  }
  auto options = outputClientOptions(s, *base, std::move(headers), outputTLS(s));
  // SecretNames is still intact here, because only Headers was moved out of configured above.
  options.push_back(httpx::WithSecretHeaders(std::move(configured->SecretNames)));
  // Either half is enough to turn on basic authentication: a username without a password is sent
  // with an empty password.
  if (s.AuthorizationBasicUsername || s.AuthorizationBasicPassword)
    options.push_back(httpx::WithBasicAuth(s.AuthorizationBasicUsername.value_or(""),
                                           s.AuthorizationBasicPassword.value_or("")));
  auto client = httpx::New(options);
  if (!client) {
    commandLogger().Error().Printf("failed to construct http client for ElasticSearch. {}", errForReport(client.error()));
    optionsFailed(shown, client.error());
    return;
  }
  // An unset Insecure counts as false.
  const bool insecure = s.Insecure.value_or(false);
  if (sendOptions(**client, shown, insecure)) {
    // With Insecure on, even a successful request is logged as a warning, not as verified.
    if (insecure) {
      commandLogger().Warn().Printf("{}: elasticsearch host {} with OPTIONS request", kUnverifiedLog, shown);
    } else {
      commandLogger().Info().Printf("verified: elasticsearch host {} with OPTIONS request", shown);
    }
  }
}

}  // namespace quorvand::cmd::verify
