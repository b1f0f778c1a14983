/*
 * Keeps configurations by name in a map built on first use, and turns a busy timeout into the
 * whole milliseconds SQLite takes. Registering copies in and looking up copies out under the lock,
 * so no caller holds a reference into the map.
 */
#include "core/database/configuration.h"

#include <sqlite3.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>

namespace quorvand::core::database {

Folder::~Folder() {
  if (Fd >= 0) ::close(Fd);
}

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Configuration, std::less<>> configurations;
};

Registry& registry() {
  static Registry* r = new Registry();  // handles may be opened during static teardown
  return *r;
}

}  // namespace

void RegisterConfiguration(std::string_view name, const Configuration& configuration) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.configurations.insert_or_assign(std::string(name), configuration);
}

void RemoveConfiguration(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.configurations.find(name); it != r.configurations.end()) r.configurations.erase(it);
}

std::optional<Configuration> LookupConfiguration(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.configurations.find(name);
  if (it == r.configurations.end()) return std::nullopt;
  return it->second;
}

int BusyTimeoutMillis(std::chrono::nanoseconds busy_timeout) {
  if (busy_timeout.count() == 0) return 5000;
  if (busy_timeout.count() < 0) return 0;
  // Truncation makes 1.5 ms into 1 and a positive wait under 1 ms into 0, the same as no retry.
  // Waits too long for an int are capped.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(ms);
}

std::string GetDatabaseVersion() { return sqlite3_libversion(); }

}  // namespace quorvand::core::database
