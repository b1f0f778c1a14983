// The Splunk blocks: an OPTIONS request to every address of an output, a
// test event into every events index and a test metric into every metrics
// index that the inputs route to it, each judged by the collector's answer.
// The token travels only in the Authorization header; addresses are shown
// in their log form.
#include <atomic>

#include <nlohmann/json.hpp>

#include "cmd/verify/client_options.h"
#include "cmd/verify/report.h"
#include "configuration/outputs.h"
#include "configuration/tls.h"
#include "core/log/logger.h"
#include "environment/instance.h"

namespace quorvand::cmd::verify {
namespace {

namespace httpx = core::httpx;

// Text made only of blanks becomes empty, which lets the caller treat a blank setting like an
// unset one.
std::string trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A name such as "logs-{{host}}" is not a literal index, so callers pass over it instead of
// posting to it.
bool isTemplate(const std::string& index) {
  return index.find("{{") != std::string::npos && index.find("}}") != std::string::npos;
}

// The configuration's TLS version names, case-free; an unknown name leaves
// the bound open.
uint16_t tlsVersionCode(const std::optional<std::string>& name) {
  // Tested first, so that the last character is looked at only in a name the configuration
  // accepts.
  if (!name || !configuration::verifyTLSVersionConfiguration(*name)) return 0;
  // An accepted name ending in 3 gives 0x0304 (TLS 1.3); any other accepted name gives 0x0303 (TLS
  // 1.2).
  return name->back() == '3' ? 0x0304 : 0x0303;
}

// The negotiated version as the report names it.
std::string tlsVersionName(uint16_t v) {
  // The values are the version numbers of the TLS protocol. 0 means that no handshake was
  // recorded, as with plain http; an unlisted value such as 0x0300 is printed as "0x0300".
  switch (v) {
    case 0: return "N/A";
    case 0x0301: return "TLS 1.0";
    case 0x0302: return "TLS 1.1";
    case 0x0303: return "TLS 1.2";
    case 0x0304: return "TLS 1.3";
    default: return fmt::format("0x{:04X}", v);
  }
}

// One check's client, and the TLS version its handshake negotiated (0
// without TLS).
struct splunkClient {
  std::unique_ptr<httpx::Client> client;
  // Shared with the callback inside the client, which writes it during the handshake; read it
  // after a response has come.
  std::shared_ptr<std::atomic<uint16_t>> tlsVersion;
};

// A new client for one check (a new channel each); posts also bound the
// TLS versions and compress at gzipLevel (0: not at all).
core::Result<splunkClient> newSplunkClient(const httpx::URL& base, const configuration::OutputSplunkConfig& s,
                                           bool post, int gzipLevel) {
  // Headers and TLS settings are fixed when the client is built, so a check needing other ones
  // needs another client. With post false the TLS bounds stay as outputTLS gives them.
  httpx::Header headers;
  headers.Set("X-Splunk-Request-Channel", environment::NewUUIDv4());
  // Without a token the header is still sent, with nothing after the scheme, and the collector's
  // answer decides the check.
  headers.Set("Authorization", "Splunk " + s.Token.value_or(""));
  headers.Set("User-Agent", "collector-test");
  headers.Set("Accept", "application/json");
  httpx::TLSConfiguration tls = outputTLS(s);
  if (post) {
    tls.MinTLSVersion = tlsVersionCode(s.MinTLSVersion);
    tls.MaxTLSVersion = tlsVersionCode(s.MaxTLSVersion);
  }
  // Held by shared_ptr and captured by value, because the callback runs during a later request,
  // when this function has returned.
  auto version = std::make_shared<std::atomic<uint16_t>>(0);
  // Only records the version: returning no error means it adds no ground of its own for refusing a
  // connection.
  tls.VerifyConnection = [version](const httpx::ConnectionState& st) -> std::optional<core::Error> {
    version->store(st.Version);
    return std::nullopt;
  };
  auto options = outputClientOptions(s, base, std::move(headers), std::move(tls));
  // Only 0 turns compression off. The -1 that verifySplunkPost passes for a level it cannot parse
  // still asks for gzip.
  if (post && gzipLevel != 0) options.push_back(httpx::WithGzipRequest(gzipLevel));
  auto client = httpx::New(options);
  if (!client) return core::Fail(client.error());
  return splunkClient{std::move(*client), std::move(version)};
}

// Gives {"event":"test","index":"main"} for main. For an empty index the key is left out, so that
// the token's default index applies.
std::string eventBody(const std::string& index) {
  nlohmann::ordered_json j;
  j["event"] = "test";
  if (!index.empty()) j["index"] = index;
  return j.dump();
}

// A metrics record carries its measurement in fields, where the key holds the metric's name after
// "metric_name:" and the value is the reading, here 1. The index is left out when empty, as in
// eventBody.
std::string metricBody(const std::string& index) {
  nlohmann::ordered_json j;
  j["event"] = "metric";
  if (!index.empty()) j["index"] = index;
  j["sourcetype"] = "quorvand_verify";
  j["fields"] = nlohmann::ordered_json::object({{"metric_name:quorvand.verify", 1}});
  return j.dump();
}

}  // namespace

// Sends OPTIONS to all addresses first, then posts each index to each address. Two addresses and
// three plain events indexes make two OPTIONS requests and six event posts. A failed check does
// not stop the later ones.
void verifyReport::verifySplunk(const std::string& name, const configuration::OutputSplunkConfig& s) {
  out(" \n");
  if (name.empty()) {
    out("  Splunk output:\n");
  } else {
    out("  Splunk({}) output:\n", name);
  }
  // The single URL comes first, then the entries of URLs; empty values are dropped. With no
  // address left, only the title is written, since each check below runs per address.
  std::vector<std::string> urls;
  if (s.URL && !s.URL->empty()) urls.push_back(*s.URL);
  for (const auto& [key, value] : s.URLs)
    if (!value.empty()) urls.push_back(value);
  for (const auto& url : urls) verifySplunkURLWithOptions(url, s);

  // An output named "eu" is looked up as "splunk::eu", the unnamed one as "splunk".
  const std::string reference = name.empty() ? "splunk" : "splunk::" + name;
  for (const auto& index : eventsIndexes(name, reference)) {
    if (isTemplate(index)) continue;
    for (const auto& url : urls) verifySplunkURLWithPost(url, index, s);
  }
  // Trimmed so that a default made only of blanks counts as no default index.
  const std::string defaultMetricsIndex = trimBlanks(s.DefaultMetricsIndex.value_or(""));
  for (const auto& index : metricsIndexes(name, reference, defaultMetricsIndex)) {
    if (isTemplate(index)) continue;
    for (const auto& url : urls) verifySplunkURLWithMetricsPost(url, index, s);
  }
}

void verifyReport::verifySplunkURLWithOptions(const std::string& url, const configuration::OutputSplunkConfig& s) {
  // Taken from the raw text before parsing, so that an address that does not parse can still be
  // named in the report.
  const std::string shown = httpx::RawURLForLog(url);
  auto base = httpx::ParseURLToDial(url);
  if (!base) {
    commandLogger().Error().Printf("failed to parse splunk url. {}", errForReport(base.error()));
    optionsFailed(shown, base.error());
    return;
  }
  auto c = newSplunkClient(*base, s, false, 0);
  if (!c) {
    commandLogger().Error().Printf("failed to construct http client for Splunk. {}", errForReport(c.error()));
    optionsFailed(shown, c.error());
    return;
  }
  // With insecure set, a success is logged as a warning under kUnverifiedLog and not as
  // "verified".
  const bool insecure = s.Insecure.value_or(false);
  if (sendOptions(*c->client, shown, insecure)) {
    if (insecure) {
      commandLogger().Warn().Printf("{}: splunk url {} with OPTIONS request", kUnverifiedLog, shown);
    } else {
      commandLogger().Info().Printf("verified: splunk url {} with OPTIONS request", shown);
    }
  }
}

void verifyReport::verifySplunkURLWithPost(const std::string& url, const std::string& index,
                                           const configuration::OutputSplunkConfig& s) {
  verifySplunkPost(url, "index", index, eventBody(index), s);
}

void verifyReport::verifySplunkURLWithMetricsPost(const std::string& url, const std::string& index,
                                                  const configuration::OutputSplunkConfig& s) {
  // Decided from the settings alone, before any request: a post could succeed here although the
  // real records would be dropped.
  if (index.empty() && s.RequireExplicitIndex.value_or(false)) {
    out("  x metrics index: no metricsIndex and no defaultMetricsIndex names the metrics index, and "
        "requireExplicitIndex = true drops every record without one; set [output.splunk] defaultMetricsIndex\n");
    return;
  }
  // The report shows a phrase in place of the missing name, while the body is still built from the
  // empty index and so carries no index key.
  if (index.empty()) {
    if (verifySplunkPost(url, "metrics index", "(the token's default index)", metricBody(index), s))
      out("    no metricsIndex and no defaultMetricsIndex names the metrics index: the records land in the HEC "
          "token's default index; confirm in Splunk that it is a metrics index\n");
    return;
  }
  // The hint follows only a successful post, because acceptance does not prove the kind of index;
  // after a failure the error lines stand alone.
  if (verifySplunkPost(url, "metrics index", index, metricBody(index), s))
    out("    the HEC accepts a metrics record into any index the token allows; confirm in Splunk that {} is a metrics "
        "index\n",
        index);
}

// Returns true only when the collector answers with code 0. Each other way out logs an error and
// writes the failure lines, so callers need not report it again.
bool verifyReport::verifySplunkPost(const std::string& url, const std::string& label, const std::string& value,
                                    const std::string& body, const configuration::OutputSplunkConfig& s) {
  const std::string shown = httpx::RawURLForLog(url);
  // Returns false so that every failing step can write its lines and leave in one statement.
  auto failed = [&](const std::string& detail) {
    out("  x POST(url={}, {}={}): FAILED\n", shown, label, value);
    out("    verify URL and Token {} ({})\n", shown, detail);
    return false;
  };
  auto base = httpx::ParseURLToDial(url);
  if (!base) {
    commandLogger().Error().Printf("failed to parse splunk url. {}", errForReport(base.error()));
    return failed("err = " + errForReport(base.error()));
  }
  // An unknown level does not fail the check; it becomes -1, which newSplunkClient passes on as a
  // gzip level.
  auto [level, ok] = configuration::parseCompressionLevel(s.CompressionLevel.value_or(""));
  if (!ok) level = -1;
  auto c = newSplunkClient(*base, s, true, level);
  if (!c) {
    commandLogger().Error().Printf("failed to construct http client for splunk. {}", errForReport(c.error()));
    return failed("err = " + errForReport(c.error()));
  }
  httpx::ClientRequest req;
  req.Method = "POST";
  req.Body = std::make_shared<httpx::BytesReader>(body);
  // The collector's own code says why it refused; an answer of any status
  // is read for it.
  req.SkipCheckStatus = true;
  auto resp = c->client->Do(std::move(req));
  if (!resp) {
    commandLogger().Error().Printf("failed to send POST request to {} with {} {}. {}", shown, label, value,
                            errForReport(resp.error()));
    return failed("err = " + errForReport(resp.error()));
  }
  // The body is read and the response closed before anything is judged, so the early returns below
  // leave no response open.
  nlohmann::json answer;
  auto decoded = (*resp)->BodyJSON(answer);
  (void)(*resp)->Close();
  // Three answers count as unreadable: text that does not decode, JSON that is no object (a list
  // gives "cannot unmarshal array"), and a code that is neither null nor an integer, such as the
  // string "0".
  std::optional<core::Error> decodeErr;
  if (!decoded) {
    decodeErr = decoded.error();
  } else if (!answer.is_object()) {
    decodeErr = core::Error("json: cannot unmarshal " + std::string(answer.type_name()) + " into an answer object");
  } else if (auto code = answer.find("code"); code != answer.end() && !code->is_null() && !code->is_number_integer() &&
                                              !code->is_number_unsigned()) {
    decodeErr = core::Error("json: cannot unmarshal " + std::string(code->type_name()) + " into the answer's code");
  }
  if (decodeErr) {
    commandLogger().Error().Printf("failed to parse response from {} with {} {}. {}", shown, label, value,
                            errForReport(decodeErr));
    return failed("err = " + errForReport(decodeErr));
  }
  // A missing or null code, as in {"text":"ok"}, is no success. It must be caught before the
  // conversion below, which would throw on null.
  auto code = answer.find("code");
  if (code == answer.end() || code->is_null()) {
    commandLogger().Error().Printf("unexpected response from HTTP Event Collector {} with index code is empty for {} {}",
                            shown, label, value);
    return failed("code is empty");
  }
  // The code is known to be an integer here. An answer of {"text":"Incorrect index","code":7} ends
  // as "code = 7", whatever its HTTP status.
  const int64_t n = code->get<int64_t>();
  if (n != 0) {
    commandLogger().Error().Printf("unexpected response from HTTP Event Collector {} with index code is not 0 for {} {}",
                            shown, label, value);
    return failed(fmt::format("code = {}", n));
  }
  const std::string tlsVersion = tlsVersionName(c->tlsVersion->load());
  // An insecure success still returns true, so the metrics hints follow it too; only the wording
  // and the log level differ.
  if (s.Insecure.value_or(false)) {
    commandLogger().Warn().Printf("{}: splunk url {} with POST request and {} {}", kUnverifiedLog, shown, label, value);
    out("  + POST(url={}, {}={}) (TLSVersion={}): {} \n", shown, label, value, tlsVersion, kUnverifiedOK);
    return true;
  }
  commandLogger().Info().Printf("verified: splunk url {} with POST request and {} {}", shown, label, value);
  out("  + POST(url={}, {}={}) (TLSVersion={}): OK \n", shown, label, value, tlsVersion);
  return true;
}

}  // namespace quorvand::cmd::verify
