// Redaction of the configuration for the diagnostics archive: credentials
// become markers that carry only their length ("token-len-36"), URLs lose
// their user information, query values and fragments.
//
//   auto c = configuration::Load(opts);   // a private copy, never the running one
//   RedactConfiguration(**c);
//   auto json = configuration::MarshalJSON(**c, "  ");
//
// RedactConfiguration rewrites a fixed table of fields (RedactedFields lists
// them) and leaves every other field as loaded; map keys never change. The
// functions are pure and safe to call from any thread on a record nobody
// else uses.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::configuration {
struct Configuration;
struct Options;
}  // namespace quorvand::configuration

namespace quorvand::internal::diag {

// The URL rule: user information becomes "REDACTED" (or "REDACTED:REDACTED"
// when it held a password), every query value and a non-empty fragment
// "REDACTED"; scheme, host, port and path stay. A URL with an "@" where the
// user information cannot be told apart safely (in the path, query or
// fragment, or anywhere after a scheme without "//") becomes "url-len-N".
// Text without "@", "?" and "#" comes back unchanged.
std::string redactURL(std::string_view s);

// The query rule over the text after "?": values (and parts without "=")
// become "REDACTED"; keys, empty values and the order stay.
std::string redactQuery(std::string_view q);

// As redactURL, except that "unix://" URLs (any letter case) stay whole.
std::string redactRuntimeURL(std::string_view s);

// Every non-empty value becomes "header-len-N".
void obfuscateHeadersMap(std::map<std::string, std::string>& m);

// Rewrites the secrets of c in place (the table of the configuration dump).
void RedactConfiguration(configuration::Configuration& c);

// The fields RedactConfiguration rewrites, as "Section.Field" with the
// configuration record's names ("OutputSplunks.Token" stands for the field
// in every named section of the family, "OutputSplunk.Token" for the
// unnamed one).
const std::vector<std::string_view>& RedactedFields();

// The configuration loaded afresh with opts, redacted and written as JSON
// with an indent of two blanks. Fails with "failed to read conf. <error>" or
// "failed to marshal conf. <error>", the texts the archive logs.
core::Result<std::string> RedactedConfigurationJSON(const configuration::Options& opts);

}  // namespace quorvand::internal::diag
