// watchListSupport: per-client memory of the resources whose streamed
// initial lists are held off for a while after the API server refused one
// (1 h) or one failed part-way (1 min). Shared by all watches of a client;
// safe from any number of threads. A null support (the client's WatchList
// off) is used through the free functions, which then answer false / do
// nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace quorvand::core::kubernetes::api {

// The lower-cased apiVersion, "/" and the lower-cased kind: "apps/v1/deployment".
std::string watchListKey(std::string_view apiVersion, std::string_view kind);

class watchListSupport {
 public:
  explicit watchListSupport(Clock& clock = RealClock()) : clock_(clock) {}

  // True unless a hold-off for the key is still ahead; an expired one is deleted.
  bool enabled(std::string_view apiVersion, std::string_view kind);
  // Holds streamed lists off for d from now; never shortens a hold-off.
  void avoid(std::string_view apiVersion, std::string_view kind, Duration d);
  void markUnsupported(std::string_view apiVersion, std::string_view kind) { avoid(apiVersion, kind, kUnsupported); }
  void holdOff(std::string_view apiVersion, std::string_view kind) { avoid(apiVersion, kind, kHoldOff); }

  static constexpr Duration kUnsupported = std::chrono::hours(1);
  static constexpr Duration kHoldOff = std::chrono::minutes(1);

 private:
  Clock& clock_;
  std::mutex mu_;  // guards avoidUntil_
  std::map<std::string, SteadyTime> avoidUntil_;
};

// The same operations on a possibly absent support.
bool watchListEnabled(watchListSupport* s, std::string_view apiVersion, std::string_view kind);
void watchListAvoid(watchListSupport* s, std::string_view apiVersion, std::string_view kind, Duration d);

}  // namespace quorvand::core::kubernetes::api
