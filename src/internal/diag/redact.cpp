#include "internal/diag/redact.h"

#include <fmt/format.h>

#include <optional>

#include "configuration/configuration.h"
#include "configuration/json.h"
#include "configuration/load.h"

namespace quorvand::internal::diag {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The position just after the scheme's ":", or 0 when base has no scheme.
size_t schemeEnd(std::string_view base) {
  for (size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? 0 : i + 1;
    return 0;
  }
  return 0;
}

std::string lenMarker(std::string_view fmtName, size_t n) { return fmt::format("{}{}", fmtName, n); }

void redactOpt(std::optional<std::string>& v, std::string_view marker) {
  if (v && !v->empty()) *v = lenMarker(marker, v->size());
}
void urlOpt(std::optional<std::string>& v) {
  if (v) *v = redactURL(*v);
}
void urlMap(std::map<std::string, std::string>& m) {
  for (auto& [k, v] : m) v = redactURL(v);
}

template <typename T, typename F>
void eachSection(std::shared_ptr<T>& one, std::map<std::string, std::shared_ptr<T>>& family, F f) {
  if (one) f(*one);
  for (auto& [name, s] : family)
    if (s) f(*s);
}

}  // namespace

std::string redactQuery(std::string_view q) {
  if (q.empty()) return {};
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1));
      if (eq + 1 < part.size()) out += "REDACTED";
    } else if (!part.empty()) {
      out += "REDACTED";
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string redactURL(std::string_view s) {
  if (s.find_first_of("@?#") == std::string_view::npos) return std::string(s);
  std::string_view rest = s, fragment;
  bool hasHash = false;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    hasHash = true;
  }
  std::string_view base = rest, query;
  bool hasQuery = false;
  if (auto q = base.find('?'); q != std::string_view::npos) {
    query = base.substr(q + 1);
    base = base.substr(0, q);
    hasQuery = true;
  }
  size_t start = schemeEnd(base);
  size_t authStart = start, authEnd = start;
  if (base.substr(start).starts_with("//")) {
    authStart = start + 2;
    auto slash = base.find('/', authStart);
    authEnd = slash == std::string_view::npos ? base.size() : slash;
  }
  // An "@" past the authority means the user information cannot be placed
  // with confidence; nothing of such a URL is kept.
  if (s.find('@', authEnd) != std::string_view::npos) return fmt::format("url-len-{}", s.size());

  std::string out;
  std::string_view authority = base.substr(authStart, authEnd - authStart);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    out.append(base.substr(0, authStart));
    out += user.find(':') != std::string_view::npos ? "REDACTED:REDACTED" : "REDACTED";
    out.append(base.substr(authStart + at));
  } else {
    out.append(base);
  }
  if (hasQuery) {
    out += '?';
    out += redactQuery(query);
  }
  if (hasHash) {
    out += '#';
    if (!fragment.empty()) out += "REDACTED";
  }
  return out;
}

std::string redactRuntimeURL(std::string_view s) {
  constexpr std::string_view kUnix = "unix://";
  if (s.size() >= kUnix.size()) {
    bool same = true;
    for (size_t i = 0; i < kUnix.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUnix[i]) {
        same = false;
        break;
      }
    }
    if (same) return std::string(s);
  }
  return redactURL(s);
}

void obfuscateHeadersMap(std::map<std::string, std::string>& m) {
  for (auto& [k, v] : m)
    if (!v.empty()) v = lenMarker("header-len-", v.size());
}

void RedactConfiguration(configuration::Configuration& c) {
  eachSection(c.OutputSplunk, c.OutputSplunks, [](configuration::OutputSplunkConfig& o) {
    redactOpt(o.Token, "token-len-");
    redactOpt(o.ProxyBasicAuth, "proxy-basic-auth-len-");
    urlOpt(o.ProxyURL);
    urlOpt(o.URL);
    urlMap(o.URLs);
    urlOpt(o.AckURL);
    urlMap(o.AckURLs);
  });
  eachSection(c.OutputElasticSearch, c.OutputElasticSearchs, [](configuration::OutputElasticSearchConfig& o) {
    redactOpt(o.AuthorizationBasicUsername, "username-len-");
    redactOpt(o.AuthorizationBasicPassword, "password-len-");
    redactOpt(o.ProxyBasicAuth, "proxy-basic-auth-len-");
    obfuscateHeadersMap(o.Headers);
    urlOpt(o.ProxyURL);
    urlOpt(o.Host);
    urlMap(o.Hosts);
  });
  if (c.GeneralKubernetes) c.GeneralKubernetes->ServiceURL = redactURL(c.GeneralKubernetes->ServiceURL);
  if (c.GeneralDocker) {
    c.GeneralDocker->URL = redactRuntimeURL(c.GeneralDocker->URL);
    // The rootless sockets are runtime URLs too; a TCP one could carry user
    // information like the main URL.
    for (auto& [k, v] : c.GeneralDocker->RootlessURL) v = redactRuntimeURL(v);
  }
  if (c.GeneralCRIO) c.GeneralCRIO->URL = redactRuntimeURL(c.GeneralCRIO->URL);
  if (c.InputPrometheusAuto)
    for (auto& [k, v] : c.InputPrometheusAuto->Authorization) v = lenMarker("auth-len-", v.size());
  for (auto& [name, p] : c.InputPrometheus) {
    if (!p) continue;
    p->Endpoint = redactURL(p->Endpoint);
    urlMap(p->Endpoints);
    p->Path = redactURL(p->Path);
    p->Source = redactURL(p->Source);
  }
  for (auto& [name, s] : c.InputScripts) {
    if (!s) continue;
    for (auto& [k, v] : s->Env) {
      auto eq = v.find('=');
      if (eq == std::string::npos)
        v = lenMarker("env-len-", v.size());
      else
        v = fmt::format("{}=value-len-{}", std::string_view(v).substr(0, eq), v.size() - eq - 1);
    }
    for (auto& [k, v] : s->Args) v = lenMarker("arg-len-", v.size());
  }
}

const std::vector<std::string_view>& RedactedFields() {
  static const std::vector<std::string_view> kFields = {
      "OutputSplunk.Token",
      "OutputSplunk.ProxyBasicAuth",
      "OutputSplunk.ProxyURL",
      "OutputSplunk.URL",
      "OutputSplunk.URLs",
      "OutputSplunk.AckURL",
      "OutputSplunk.AckURLs",
      "OutputSplunks.Token",
      "OutputSplunks.ProxyBasicAuth",
      "OutputSplunks.ProxyURL",
      "OutputSplunks.URL",
      "OutputSplunks.URLs",
      "OutputSplunks.AckURL",
      "OutputSplunks.AckURLs",
      "OutputElasticSearch.AuthorizationBasicUsername",
      "OutputElasticSearch.AuthorizationBasicPassword",
      "OutputElasticSearch.ProxyBasicAuth",
      "OutputElasticSearch.Headers",
      "OutputElasticSearch.ProxyURL",
      "OutputElasticSearch.Host",
      "OutputElasticSearch.Hosts",
      "OutputElasticSearchs.AuthorizationBasicUsername",
      "OutputElasticSearchs.AuthorizationBasicPassword",
      "OutputElasticSearchs.ProxyBasicAuth",
      "OutputElasticSearchs.Headers",
      "OutputElasticSearchs.ProxyURL",
      "OutputElasticSearchs.Host",
      "OutputElasticSearchs.Hosts",
      "GeneralKubernetes.ServiceURL",
      "GeneralDocker.URL",
      "GeneralDocker.RootlessURL",
      "GeneralCRIO.URL",
      "InputPrometheusAuto.Authorization",
      "InputPrometheus.Endpoint",
      "InputPrometheus.Endpoints",
      "InputPrometheus.Path",
      "InputPrometheus.Source",
      "InputScripts.Env",
      "InputScripts.Args",
  };
  return kFields;
}

core::Result<std::string> RedactedConfigurationJSON(const configuration::Options& opts) {
  auto c = configuration::Load(opts);
  if (!c) return core::Fail(core::Error::WrapPrefix("failed to read conf. ", c.error()));
  RedactConfiguration(**c);
  auto json = configuration::MarshalJSON(**c, "  ");
  if (!json) return core::Fail(core::Error::WrapPrefix("failed to marshal conf. ", json.error()));
  return json;
}

}  // namespace quorvand::internal::diag
