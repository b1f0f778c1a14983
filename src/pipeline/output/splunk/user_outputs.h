// User-defined Splunk outputs: the outputs that workloads of a Kubernetes
// cluster define for themselves as "splunkoutput" resources (API version
// "quorvand.example/v1") and name as "splunk::user/<namespace>/<name>".
//
//   auto users = splunk::NewUserOutputFactory(kubeClient, sectionSettings, userAgent);
//   auto factory = output::NewFactory(users);     // resolves "splunk::user/..." names
//   auto out = users->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
//
// Every FindOutput reads the resource (and the Secret its token may come
// from) through the API client and builds a new single-thread output over a
// copy of the [output.splunk] settings; nothing is cached here. The token of
// [output.splunk] goes to the [output.splunk] urls only: a resource that
// names a url of its own must bring a token of its own, its url replaces
// the section's urls and acknowledgement urls (so acknowledgement is off
// for it), and "insecure" is taken only together with such a url. Tokens
// never appear in errors or logs.
//
// The factory is made once by the Kubernetes backend and is safe for
// FindOutput from any number of tasks at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/splunk/builder.h"

namespace quorvand::core::kubernetes::api {
class ReadClient;
}

namespace quorvand::pipeline::output::splunk {

// The API group and version, and kind, of the resource.
inline constexpr std::string_view kUserOutputAPIVersion = "quorvand.example/v1";
inline constexpr std::string_view kUserOutputKind = "splunkoutput";
// The resources remembered as warned about a user name in their url; the
// set starts over when it is full and another is to be added.
inline constexpr size_t kMaxUserinfoWarned = 1024;

// "spec"."tokenFromSecret": both members are required when it is given.
struct userOutputTokenFromSecret {
  std::optional<std::string> Secret;
  std::optional<std::string> Key;
};

// The "spec" of a resource; an absent (or null) member leaves the setting
// of [output.splunk] in place.
struct userOutputSpec {
  std::optional<std::string> URL;
  std::optional<std::string> Token;
  std::optional<bool> Insecure;
  std::optional<userOutputTokenFromSecret> TokenFromSecret;
  std::optional<std::string> DefaultMetricsIndex;
  std::optional<std::string> IncorrectIndexBehavior;
  std::optional<bool> RequireExplicitIndex;
};

// The spec of a resource object as the API server answers it (member names
// in any letter case). A member of the wrong JSON type fails with the
// decoder's "json: cannot unmarshal ..." text.
core::Result<userOutputSpec> decodeUserOutputSpec(const nlohmann::json& definition);

// The "data" of a Secret object: null when absent or null, else an
// object; the decoder's "json: cannot unmarshal ..." for anything else.
core::Result<const nlohmann::json*> secretData(const nlohmann::json& secret);

// The token under `key` in a Secret's "data" (as secretData gives it):
// standard Base64 with padding, line breaks skipped, the bytes not
// trimmed. Errors: "token is not a string in secret: ..." naming the keys
// present, "failed to decode token from secret".
core::Result<std::string> tokenFromSecretData(const nlohmann::json* data, std::string_view ns,
                                              std::string_view secretName, std::string_view key);

// Refuses an incorrectIndexBehavior other than RedirectToDefault, Drop and
// Retry (any letter case), as the configuration refuses it in a section.
core::Result<void> validateIncorrectIndexBehavior(std::string_view text);

// How an output is built from its settings, output name and user agent;
// CreateSplunkOutput outside tests.
using createOutputFunc = std::function<core::Result<std::shared_ptr<pipeline::Output>>(
    const Settings& settings, const std::string& outputName, const std::string& userAgent)>;

class userOutputFactory final : public output::UserOutputFactory {
 public:
  userOutputFactory(std::shared_ptr<core::kubernetes::api::ReadClient> client, Settings defaultConfiguration,
                    std::string userAgent, createOutputFunc createSplunkOutput);

  // The output of the resource `name` in `ns`, built under `outputName`
  // (the full output name, with "[index]" when an index was asked for),
  // wrapped so that it offers its default metrics index; not initialized.
  // Errors start "failed to get splunk output <ns>/<name>: ", "failed to
  // extract token from secret <ns>/<name>: ", "splunk output <ns>/<name>: "
  // or "failed to create splunk output <ns>/<name>: ". Logs nothing but the
  // user-name warning.
  core::Result<std::shared_ptr<pipeline::Output>> FindOutput(std::string_view ns, std::string_view name,
                                                             std::string_view outputName) override;

  // The token of a spec's "tokenFromSecret", read from the Secret of that
  // name in `ns`.
  core::Result<std::string> extractFromSecret(const userOutputSpec& spec, std::string_view ns);

  // Warns (at warning level the first time while it stays so, else at
  // debug level) that the url of the resource carries a user name or
  // password, which is never sent; forgets the resource when its url
  // carries none.
  void warnUnusedUserinfo(std::string_view ns, std::string_view name, const std::optional<std::string>& url);

 private:
  std::shared_ptr<core::kubernetes::api::ReadClient> client_;
  const Settings defaultConfiguration_;
  const std::string userAgent_;
  const createOutputFunc createSplunkOutput_;
  std::mutex userinfoMu_;  // guards userinfoWarned_
  std::unordered_set<std::string> userinfoWarned_;
};

// The factory of the user-defined outputs read through `client`, over the
// [output.splunk] settings `defaults`, building with CreateSplunkOutput.
std::shared_ptr<output::UserOutputFactory> NewUserOutputFactory(
    std::shared_ptr<core::kubernetes::api::ReadClient> client, const Settings& defaults, const std::string& userAgent);

}  // namespace quorvand::pipeline::output::splunk
