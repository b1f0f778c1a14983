#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>

#include "pipeline/input/docker/endpoints/endpoints.h"

namespace quorvand::pipeline::input::docker::endpoints {

namespace {

// Shorter ids could sit in a cgroup name by chance.
constexpr size_t kShortestNamedID = 12;

// Whether an element of a cgroup path of the cgroup file holds id.
bool cgroupNames(std::string_view text, std::string_view id) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // "<hierarchy>:<controllers>:<path>"; the path may hold ':' itself.
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view element = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (element.find(id) != std::string_view::npos) return true;
    }
  }
  return false;
}

// The start of the process of a stat text, in clock ticks after boot
// (its 22nd field, counted after the command's closing parenthesis).
std::optional<uint64_t> startTicks(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (token.empty()) break;
    if (++field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// The wall time of a moment given in clock ticks after boot: the kernel
// counts a process's start on the boot-time clock, which wall-clock steps
// do not move.
core::text::Time wallOfBootTicks(uint64_t ticks) {
  struct timespec real {}, boot {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const int64_t afterBoot = static_cast<int64_t>(ticks) * (1000000000 / (hz > 0 ? hz : 100));
  const int64_t bootNs = (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
                         (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
  return core::text::Time(std::chrono::nanoseconds(bootNs + afterBoot));
}

}  // namespace

core::Result<void> CheckContainerProcess(const ProcessRoot& root, int pid, std::string_view id,
                                         std::optional<core::text::Time> startedAt) {
  if (id.size() >= kShortestNamedID) {
    // A process without a readable cgroup file is judged by its start.
    if (auto cgroup = root.ReadFile("cgroup"); cgroup && cgroupNames(*cgroup, id)) return core::Ok();
  }
  const std::string notIts = fmt::format("process {} is not container {}'s: its cgroup does not name it", pid, id);
  if (!startedAt) return core::Fail(notIts + ", and the container's start is not known");
  auto stat = root.ReadFile("stat");
  if (!stat) return core::Fail(stat.error());
  auto ticks = startTicks(*stat);
  // No start a kernel counts lies centuries after its boot.
  constexpr uint64_t kLatestTicks = uint64_t{1} << 36;
  if (!ticks || *ticks > kLatestTicks)
    return core::Fail(fmt::format("process {}: its stat file tells no start time", pid));
  const core::text::Time began = wallOfBootTicks(*ticks);
  if (began <= *startedAt) return core::Ok();
  return core::Fail(fmt::format("{}, and it began {} after the container's run", notIts,
                                core::text::FormatDuration(began - *startedAt)));
}

}  // namespace quorvand::pipeline::input::docker::endpoints
