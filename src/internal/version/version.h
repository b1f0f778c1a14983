// The build's version stamp: release version, build date and source
// revision, and the User-Agent text of the agent's HTTP requests.
//
//   client.SetUserAgent(version::UserAgent());  // "quorvand-http-client/26.10.1.261021"
//
// The stamps are set when the executable is built; all functions are pure
// and safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvand::internal::version {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The release version, three dot-separated numbers ("26.10.1").
extern const std::string_view Version;
// The build date as six digits YYMMDD (UTC); may be empty.
extern const std::string_view BuildDate;
// The source revision as 40 hexadecimal digits; may be empty.
extern const std::string_view Commit;

// Midnight UTC of BuildDate; Time{} when BuildDate is empty. A stamp that
// does not parse ends the process (FATAL).
Time BuildTime();

// Commit, or "(not stamped; dev build)" when it is empty.
std::string CommitString();

// "quorvand-http-client/<Version>.<BuildDate>".
std::string UserAgent();

// BuildTime and CommitString of given stamps.
Time buildTimeOf(std::string_view stamp);
std::string commitStringOf(std::string_view commit);

}  // namespace quorvand::internal::version
