/*
 * Holds the test limit on thread starts and turns a refused or failed start into an error and a
 * rate-limited warning. The start templates call Admit before they make a thread and Failed when
 * making it throws; both end in noThread, which builds the error and decides whether to warn. The
 * limit, the refusal count and the warner are process-wide atomics, read without a lock.
 */
#include "core/thread_start.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "core/syserr.h"

namespace quorvand::core {
namespace {

constexpr auto kWarnEvery = std::chrono::minutes(1);

// Negative: no test limit.
std::atomic<int64_t> startsLeft{-1};
std::atomic<int64_t> refused{0};

void toStderr(const std::source_location&, std::string_view line) { std::fprintf(stderr, "WARN %.*s\n", static_cast<int>(line.size()), line.data()); }

std::atomic<NoThreadWarner> warner{&toStderr};

// Per `what`: when it was last warned and the failures since.
struct warned {
  std::chrono::steady_clock::time_point at{};
  bool ever = false;
  int64_t since = 0;
};

Error noThread(std::string_view what, int err, const std::source_location& where) {
  Error e = Error::WithDetail<std::error_code>(
      fmt::format("unable to start a thread for {}: {}", what, ErrnoText(err)),
      std::error_code(err, std::generic_category()), {ErrNoThread});
  // Allocated once and not freed, so a start that fails while static objects are being destroyed
  // can still use them.
  static std::mutex* mu = new std::mutex();  // guards `last`
  static auto* last = new std::map<std::string, warned, std::less<>>();
  std::string line;
  {
    std::lock_guard lock(*mu);
    auto it = last->find(what);
    if (it == last->end()) it = last->emplace(std::string(what), warned{}).first;
    const auto now = std::chrono::steady_clock::now();
    if (it->second.ever && now - it->second.at < kWarnEvery) {
      ++it->second.since;
      return e;
    }
    line = e.Message();
    if (it->second.since > 0)
      line += fmt::format(" ({} more such failures since the last warning)", it->second.since);
    it->second = warned{now, true, 0};
  }
  // Called after the lock is released, so a warner that itself fails to start a thread can come
  // back here without a deadlock.
  warner.load()(where, line);
  return e;
}

}  // namespace

namespace threadstart {

Result<void> Admit(std::string_view what, const std::source_location& where) {
  int64_t left = startsLeft.load();
  while (left >= 0) {
    if (left == 0) {
      refused.fetch_add(1);
      return Fail(noThread(what, EAGAIN, where));
    }
    // After a lost race left holds the fresh value and is tested again, so two starts can't both
    // take the last slot.
    if (startsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return Ok();
}

Error Failed(std::string_view what, const std::system_error& e, const std::source_location& where) {
  const int err = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                      ? e.code().value()
                      : EAGAIN;
  return noThread(what, err, where);
}

}  // namespace threadstart

void SetNoThreadWarner(NoThreadWarner w) { warner.store(w ? w : &toStderr); }

FailThreadStartsAfter::FailThreadStartsAfter(int64_t starts) {
  refused.store(0);
  // A negative value means no limit, so a negative argument becomes 0.
  startsLeft.store(starts < 0 ? 0 : starts);
}

FailThreadStartsAfter::~FailThreadStartsAfter() { startsLeft.store(-1); }

int64_t FailThreadStartsAfter::Refused() const { return refused.load(); }

}  // namespace quorvand::core
