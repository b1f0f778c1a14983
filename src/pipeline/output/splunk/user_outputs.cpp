/*
 * Turns a Splunk output resource of a namespace into an output. FindOutput reads the resource
 * through the cluster client, decodes its spec into optional fields, lays those that are set over
 * a copy of the default settings and passes the result to the create function it was given. The
 * token may stand in the spec or in a Secret of the same namespace, whose Base64 value is checked
 * and decoded here. A step that fails ends the call with an error before an output is returned.
 * Calls share a mutex-guarded set of resources already warned about.
 */
#include "pipeline/output/splunk/user_outputs.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/context.h"
#include "core/httpx/options.h"
#include "core/httpx/url.h"
#include "core/jsonx/lookup.h"
#include "core/jsonx/member.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/splunk/checks.h"

namespace quorvand::pipeline::output::splunk {

namespace {

using nlohmann::json;
namespace jsonx = core::jsonx;

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/splunk");
  return l;
}

// The member `name` of obj when present and not null.
const json* present(const json& obj, std::string_view name) {
  const auto* m = jsonx::FindMember(obj, name);
  // Null counts as absent, so "requireExplicitIndex": null keeps the default setting instead of
  // failing as a wrong type.
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

// Keeps three cases apart: absent or null gives an empty optional, another type an error, and a
// string its value. An empty string counts as set, so "url": "" still replaces the default urls.
core::Result<std::optional<std::string>> optionalString(const json& obj, std::string_view name) {
  const json* m = present(obj, name);
  if (m == nullptr) return std::optional<std::string>();
  if (!m->is_string()) return core::Fail(jsonx::Mismatch(*m, name, "string"));
  return std::optional<std::string>(m->get<std::string>());
}

core::Result<std::optional<bool>> optionalBool(const json& obj, std::string_view name) {
  const json* m = present(obj, name);
  if (m == nullptr) return std::optional<bool>();
  if (!m->is_boolean()) return core::Fail(jsonx::Mismatch(*m, name, "bool"));
  return std::optional<bool>(m->get<bool>());
}

// Standard Base64 with padding, line breaks skipped; nullopt for anything
// else (a character outside the alphabet, padding inside the text, a length
// that is not a multiple of four).
std::optional<std::string> decodeStdBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  if (in.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken as padding. In "A===" the third stays in the text and fails the
  // alphabet check below.
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts padding as zero bytes, so its result is always a multiple of three and
  // the padding is cut off afterwards: "QQ==" gives 3 bytes, less 2, which leaves "A".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

// Letter case is ignored for the comparison alone. The caller stores the text as written, and the
// error quotes it that way too.
core::Result<void> validateIncorrectIndexBehavior(std::string_view text) {
  std::string b(text);
  std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
  if (b == "redirecttodefault" || b == "drop" || b == "retry") return core::Ok();
  return core::Fail(
      fmt::format("invalid incorrectIndexBehavior value {}, supported are RedirectToDefault, Drop and Retry", text));
}

core::Result<userOutputSpec> decodeUserOutputSpec(const json& definition) {
  if (!definition.is_object()) return core::Fail(jsonx::Mismatch(definition, "splunkoutput", "object"));
  userOutputSpec spec;
  const json* s = present(definition, "spec");
  // A resource without a spec is valid: with no field set, the output runs on the default
  // settings.
  if (s == nullptr) return spec;
  if (!s->is_object()) return core::Fail(jsonx::Mismatch(*s, "spec", "object"));
  auto text = [&](std::string_view name, std::optional<std::string>& out) -> core::Result<void> {
    auto v = optionalString(*s, name);
    if (!v) return core::Fail(v.error());
    out = std::move(*v);
    return core::Ok();
  };
  auto flag = [&](std::string_view name, std::optional<bool>& out) -> core::Result<void> {
    auto v = optionalBool(*s, name);
    if (!v) return core::Fail(v.error());
    out = *v;
    return core::Ok();
  };
  // All six fields are decoded before the loop looks at the first result. With several bad fields,
  // the one earliest in this list is reported, and the half-filled spec is dropped.
  for (auto r : {text("url", spec.URL), text("token", spec.Token), flag("insecure", spec.Insecure),
                 text("defaultMetricsIndex", spec.DefaultMetricsIndex),
                 text("incorrectIndexBehavior", spec.IncorrectIndexBehavior),
                 flag("requireExplicitIndex", spec.RequireExplicitIndex)}) {
    if (!r) return core::Fail(r.error());
  }
  // A missing "secret" or "key" passes here. extractFromSecret reports it, and only if the token
  // is really taken from the Secret.
  if (const json* t = present(*s, "tokenFromSecret")) {
    if (!t->is_object()) return core::Fail(jsonx::Mismatch(*t, "tokenFromSecret", "object"));
    userOutputTokenFromSecret from;
    auto secret = optionalString(*t, "secret");
    if (!secret) return core::Fail(secret.error());
    auto key = optionalString(*t, "key");
    if (!key) return core::Fail(key.error());
    from.Secret = std::move(*secret);
    from.Key = std::move(*key);
    spec.TokenFromSecret = std::move(from);
  }
  return spec;
}

core::Result<const json*> secretData(const json& secret) {
  if (!secret.is_object()) return core::Fail(jsonx::Mismatch(secret, "secret", "object"));
  const json* data = present(secret, "data");
  if (data != nullptr && !data->is_object()) return core::Fail(jsonx::Mismatch(*data, "data", "map"));
  // Null stands for a Secret without data and is no error at this point; tokenFromSecretData then
  // reports the key as missing, with an empty list of keys.
  return data;
}

core::Result<std::string> tokenFromSecretData(const json* data, std::string_view ns, std::string_view secretName,
                                              std::string_view key) {
  const json* value = nullptr;
  if (data != nullptr) {
    // The keys of a Secret are exact: no look-up in another letter case.
    if (auto it = data->find(std::string(key)); it != data->end()) value = &*it;
  }
  if (value == nullptr || !value->is_string()) {
    std::vector<std::string> keys;
    if (data != nullptr) {
      // Key names alone go into the error, no values, since it may end up in a log. They are
      // sorted to keep the text the same from call to call.
      for (auto it = data->begin(); it != data->end(); ++it) keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    return core::Fail(fmt::format(
        "token is not a string in secret: secret {}/{} has no string value under key {}, keys present: {}", ns,
        secretName, core::text::Quote(key), fmt::join(keys, ", ")));
  }
  auto token = decodeStdBase64(value->get_ref<const std::string&>());
  if (!token) return core::Fail("failed to decode token from secret");
  return std::move(*token);
}

userOutputFactory::userOutputFactory(std::shared_ptr<core::kubernetes::api::ReadClient> client,
                                     Settings defaultConfiguration, std::string userAgent,
                                     createOutputFunc createSplunkOutput)
    : client_(std::move(client)),
      defaultConfiguration_(std::move(defaultConfiguration)),
      userAgent_(std::move(userAgent)),
      createSplunkOutput_(std::move(createSplunkOutput)) {}

core::Result<std::string> userOutputFactory::extractFromSecret(const userOutputSpec& spec, std::string_view ns) {
  // An absent tokenFromSecret becomes one with both parts unset, so the two checks below cover
  // that case as well. With both missing, the key is named first.
  const userOutputTokenFromSecret from = spec.TokenFromSecret.value_or(userOutputTokenFromSecret{});
  if (!from.Key) return core::Fail("key is required for tokenFromSecret");
  if (!from.Secret) return core::Fail("secret is required for tokenFromSecret");
  json secret;
  // The namespace is the resource's own and the spec has no field for another, so a resource
  // cannot draw its token from a Secret elsewhere.
  auto got = client_->GetItem(
      core::Background(),
      {.Namespace = std::string(ns), .Kind = "secret", .APIVersion = "v1", .Name = *from.Secret}, secret);
  // The cause is not kept: the text is all a caller may learn of it.
  if (!got) return core::Fail("failed to get token from secret: " + got.error().Message());
  auto data = secretData(secret);
  if (!data) return core::Fail("failed to get token from secret: " + data.error().Message());
  return tokenFromSecretData(*data, ns, *from.Secret, *from.Key);
}

core::Result<std::shared_ptr<pipeline::Output>> userOutputFactory::FindOutput(std::string_view ns,
                                                                              std::string_view name,
                                                                              std::string_view outputName) {
  // The format is checked at run time, not by the compiler, so each text passed here has to suit
  // three values in this order: namespace, name, cause. The cause is wrapped as well as printed,
  // which lets a caller still examine it.
  auto fail = [&](std::string_view format, const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format(fmt::runtime(format), ns, name, cause.Message()), cause));
  };
  // 1. The resource.
  json definition;
  auto got = client_->GetItem(core::Background(),
                              {.Namespace = std::string(ns),
                               .Kind = std::string(kUserOutputKind),
                               .APIVersion = std::string(kUserOutputAPIVersion),
                               .Name = std::string(name)},
                              definition);
  if (!got) return fail("failed to get splunk output {}/{}: {}", got.error());
  auto spec = decodeUserOutputSpec(definition);
  if (!spec) return fail("failed to get splunk output {}/{}: {}", spec.error());

  // 2, 3. A url of its own replaces every url of the section, and with them
  // the section's token and acknowledgement urls, which belong to the
  // section's collectors: handing them to a host a namespace owner chose
  // would send the cluster's token there.
  Settings s = defaultConfiguration_;
  if (spec->URL) {
    if (!spec->Token && !spec->TokenFromSecret) {
      return core::Fail(fmt::format(
          "splunk output {}/{}: a url of its own needs a token of its own; the [output.splunk] token goes to the "
          "[output.splunk] urls only",
          ns, name));
    }
    s.URL = *spec->URL;
    s.URLs.clear();
    s.AckURL.reset();
    s.AckURLs.clear();
    s.AckEnabled = false;
  }
  // 4.
  if (spec->Token) {
    // A token in the spec wins: when both are given, the Secret is not even read. Without a url of
    // its own, the resource sends this token to the section's urls.
    s.Token = *spec->Token;
  } else if (spec->TokenFromSecret) {
    auto token = extractFromSecret(*spec, ns);
    if (!token) return fail("failed to extract token from secret {}/{}: {}", token.error());
    s.Token = std::move(*token);
  }
  // 5. Not verifying the section's own collectors is not a namespace
  // owner's choice.
  if (spec->Insecure && spec->URL) s.Insecure = *spec->Insecure;
  // Looks at the merged value, so a resource that merely inherits the section's setting is warned
  // about too.
  if (s.Insecure) {
    packageLogger().Warn().Printf("{}", core::httpx::InsecureWarning(fmt::format("splunk output {}/{}", ns, name)));
  }
  // 6.
  if (spec->DefaultMetricsIndex) s.DefaultMetricsIndex = *spec->DefaultMetricsIndex;
  // 7.
  if (spec->IncorrectIndexBehavior) {
    // Checked before it is stored, so a misspelt value stops the call here and does not reach the
    // create function.
    if (auto ok = validateIncorrectIndexBehavior(*spec->IncorrectIndexBehavior); !ok) {
      return fail("splunk output {}/{}: {}", ok.error());
    }
    s.IncorrectIndexBehavior = *spec->IncorrectIndexBehavior;
  }
  // 8.
  if (spec->RequireExplicitIndex) s.RequireExplicitIndex = *spec->RequireExplicitIndex;
  // 9.
  s.Threads = 1;
  // Set after the merge, so the section's own values do not carry over: with 4 threads there, an
  // output made here still has 1, and no writer per index.
  s.DedicatedClientPerIndex = false;
  // 10.
  auto out = createSplunkOutput_(s, std::string(outputName), userAgent_);
  // Returning here skips the userinfo warning, so its single Warn line is not spent on an output
  // that was never made.
  if (!out) return fail("failed to create splunk output {}/{}: {}", out.error());
  // 11.
  warnUnusedUserinfo(ns, name, spec->URL);
  return out;
}

// Logs at Warn the first time a resource's url carries userinfo and at Debug on later calls. Once
// the url no longer has any, the resource is forgotten, so bringing it back warns anew.
void userOutputFactory::warnUnusedUserinfo(std::string_view ns, std::string_view name,
                                           const std::optional<std::string>& url) {
  std::string resource = fmt::format("{}/{}", ns, name);
  bool carries = false;
  if (url) {
    auto u = core::httpx::ParseReference(*url);
    // A url that cannot be parsed counts as carrying none.
    carries = u && u->user.has_value();
  }
  bool warned = false;
  {
    // Look-up and insert happen under one lock, so of two calls for the same resource at once only
    // one gets to log at Warn. The logging itself is done after the lock is released.
    std::lock_guard lock(userinfoMu_);
    auto it = userinfoWarned_.find(resource);
    warned = it != userinfoWarned_.end();
    if (!carries) {
      if (warned) userinfoWarned_.erase(it);
    } else if (!warned) {
      // Keeps the set from growing without end. Emptying it whole costs little: resources it had
      // held log at Warn once more.
      if (userinfoWarned_.size() >= kMaxUserinfoWarned) userinfoWarned_.clear();
      userinfoWarned_.insert(resource);
    }
  }
  if (!carries) return;
  const std::string text = unusedUserinfoWarning("SplunkOutput " + resource, {"url"});
  if (warned) {
    packageLogger().Debug().Printf("{}", text);
  } else {
    packageLogger().Warn().Printf("{}", text);
  }
}

std::shared_ptr<output::UserOutputFactory> NewUserOutputFactory(
    std::shared_ptr<core::kubernetes::api::ReadClient> client, const Settings& defaults, const std::string& userAgent) {
  // The factory keeps its own copy of the defaults, so changing the caller's settings later does
  // not affect outputs it makes.
  return std::make_shared<userOutputFactory>(std::move(client), defaults, userAgent, CreateSplunkOutput);
}

}  // namespace quorvand::pipeline::output::splunk
