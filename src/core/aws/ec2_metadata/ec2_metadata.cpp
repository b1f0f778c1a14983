/*
 * Fetches metadata items one after another with libcurl, all on a single easy handle so that a
 * connection can serve several requests. Retrieve first asks for a token with a PUT, then sends
 * one GET per item, with the token header only if the PUT succeeded. The helper retrieve sets the
 * handle up afresh each time and returns failures as errors, which Retrieve logs before going on.
 * Time limits add up: three items on a silent service take about 4 x 200 ms.
 */
#include "core/aws/ec2_metadata/ec2_metadata.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/httpx/header.h"
#include "core/httpx/url.h"
#include "core/log/logger.h"

namespace quorvand::core::aws::ec2_metadata {

namespace {

// Each request's budget from connect to body.
constexpr long kRequestTimeoutMs = 200;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;


// Keeps the first letter and lowers the rest, so "PUT" becomes "Put", the operation word put in
// the URL error.
std::string methodOp(std::string_view m) {
  std::string op;
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

// libcurl may call this several times for one body, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// One request on the call's own handle: the trimmed body, or the error.
Result<std::string> retrieve(CURL* easy, std::string_view base, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& method) {
  auto u = httpx::Parse(base);
  if (!u) return Fail(u.error());
  // The base's own path is replaced; its query stays.
  u->raw_path.clear();
  u->path = path;
  std::string url = u->scheme + "://" + u->host + u->RequestURI();

  // Clears the options of the request before, but keeps open connections. Without it a GET after
  // the token request would still carry the custom method "PUT".
  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy of the environment
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // An empty POST whose method word is then replaced: this sends a PUT with a length of 0 and
    // needs no read callback.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A name with nothing after the colon removes the header libcurl would otherwise add by itself.
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  list = curl_slist_append(list, "Content-Type:");
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // The header list must live until the transfer is over, so it is freed only after this call.
  CURLcode rc = curl_easy_perform(easy);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // The buffer can stay empty on a failure; the general text for the code then stands in.
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(httpx::MakeURLError(methodOp(method), httpx::URLForLog(&*u), Error(why)));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error still counts as a finished transfer, so the status is checked here. Redirects
  // are not followed and fail too, while a 204 succeeds with an empty text.
  if (status < 200 || status > 299) return Fail(fmt::format("unexpected status code {} for {}", status, path));
  return std::string(httpx::TrimSpace(body));
}

}  // namespace

std::pair<std::map<std::string, std::string>, std::optional<Error>> Retrieve(
    std::string_view base, const std::map<std::string, std::string>& items) {
  static std::once_flag init;
  // Global set-up must come before the first handle; call_once makes simultaneous first callers
  // wait until it is done.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::map<std::string, std::string> out;
  // One handle for the call: its connections close when it is cleaned up.
  Easy easy(curl_easy_init());
  if (!easy) {
    log::Warn().Printf("failed to retrieve a token for IMDSv2 authentication. {}", "cannot make a transfer");
    return {out, std::nullopt};
  }
  std::vector<std::pair<std::string, std::string>> read_headers;
  auto token = retrieve(easy.get(), base, std::string(kTokenPath), {{std::string(kTokenTTLHeader), std::string(kTokenTTL)}},
                        "PUT");
  if (token)
    read_headers.emplace_back(std::string(kTokenHeader), *token);
  else
    log::Warn().Printf("failed to retrieve a token for IMDSv2 authentication. {}", token.error().Message());
  for (const auto& [name, path] : items) {
    auto v = retrieve(easy.get(), base, path, read_headers, "GET");
    if (!v) {
      log::Info().Printf("failed to retrieve {}. {}", path, v.error().Message());
      continue;
    }
    out[name] = std::move(*v);
  }
  return {out, std::nullopt};
}

}  // namespace quorvand::core::aws::ec2_metadata
