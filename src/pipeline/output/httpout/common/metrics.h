// Metric pieces shared by the engine-based HTTP outputs (HEC and
// Elasticsearch): metrics registered on their first use, the bucket bounds
// of their batch histograms, and the process-wide router that hands the
// client's request observations to the output thread named by the
// request's "owner" label.
//
//   static common::lazyCounter aborted{"x_closing_aborted_events", "help"};
//   aborted.get()->Increment();                       // registered here
//   auto bytes = common::ByteBuckets(maxCompressed);  // 10*B/4^7 .. 10*B
//   router.register_(id, set);                        // set->onRequest(info)
//   client->SetOnRequest([&](const httpx::RequestInfo& i) { router.onRequest(i); });
//
// Every metric lives in the process registry for the life of the process.
// All types are safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/httpx/client.h"
#include "core/metrics/metrics.h"

namespace quorvand::pipeline::output::httpout::common {

// Byte bounds of a batch-size limit B (10 MiB when 0 or less):
// floor(10*B/4^k) for k = 7..0, adjacent equal bounds removed.
std::vector<double> ByteBuckets(int64_t batchSize);
// Event bounds of an event limit E (100 when 0 or less): E/4, E/2, E,
// adjacent equal bounds removed.
std::vector<double> EventBuckets(int64_t maxEvents);
// 0, 1, 2, 5, 10, 30.
const std::vector<double>& RetryBuckets();
// 5, 10, 30, 60, 180, 300, 600, 3600 seconds.
const std::vector<double>& LagBuckets();
// 0.005 ... 30 seconds (the registry's default timer bounds).
const std::vector<double>& TookBuckets();

// A counter registered on its first use.
class lazyCounter {
 public:
  lazyCounter(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  core::metrics::Counter* get();

 private:
  std::string name_, description_;
  std::once_flag once_;
  core::metrics::Counter* c_ = nullptr;
};

// A gauge registered on its first use.
class lazyGauge {
 public:
  lazyGauge(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  core::metrics::Gauge* get();

 private:
  std::string name_, description_;
  std::once_flag once_;
  core::metrics::Gauge* g_ = nullptr;
};

// A gauge registered on its first value.
class diagGauge {
 public:
  diagGauge(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  void store(int64_t v);
  // Null until the first store.
  core::metrics::Gauge* gauge() const { return g_.load(std::memory_order_acquire); }

 private:
  std::string name_, description_;
  std::once_flag once_;
  std::atomic<core::metrics::Gauge*> g_{nullptr};
};

// Routes request observations to the set registered under the request's
// "owner" label; requests without one, or of an unknown owner, are
// ignored. Set needs `void onRequest(const core::httpx::RequestInfo&)`.
// Entries are never removed.
template <class Set>
class OwnerRouter {
 public:
  // Later requests of `owner` reach `set` (replacing an earlier one).
  void register_(const std::string& owner, std::shared_ptr<Set> set) {
    std::unique_lock lock(mu_);
    byOwner_[owner] = std::move(set);
  }
  void onRequest(const core::httpx::RequestInfo& info) {
    auto owner = info.Labels.find("owner");
    if (owner == info.Labels.end()) return;
    std::shared_ptr<Set> set;
    {
      std::shared_lock lock(mu_);
      auto it = byOwner_.find(owner->second);
      if (it == byOwner_.end()) return;
      set = it->second;
    }
    set->onRequest(info);
  }

 private:
  std::shared_mutex mu_;  // guards byOwner_
  std::map<std::string, std::shared_ptr<Set>, std::less<>> byOwner_;
};

}  // namespace quorvand::pipeline::output::httpout::common
