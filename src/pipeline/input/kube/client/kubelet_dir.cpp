#include "pipeline/input/kube/client/kubelet_dir.h"

#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>

#include "core/text/text.h"
#include "pipeline/input/kube/client/log.h"

namespace quorvand::pipeline::input::kube::client {

namespace {

constexpr std::string_view kConfigHash = "kubernetes.io/config.hash";
constexpr size_t kMaxHashBytes = 64;

bool plainComponent(std::string_view v) {
  if (v.empty() || v.size() > kMaxHashBytes) return false;
  for (unsigned char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A direct child of root, compared lexically (nothing is resolved on disk:
// the directory may not exist yet).
bool directChild(const std::string& root, const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path r = fs::path(root).lexically_normal();
  const fs::path d = fs::path(dir).lexically_normal();
  const fs::path rel = d.lexically_relative(r);
  if (rel.empty()) return false;
  auto it = rel.begin();
  if (it == rel.end() || *it == ".." || *it == ".") return false;
  return std::next(it) == rel.end();
}

// Warns about pod at most once an hour.
void warnRejected(const PodInfo& pod, std::string_view value, core::Clock& clock) {
  static std::mutex lastWarnedMu;
  static std::map<std::string, core::WallTime> lastWarned;
  const core::WallTime now = clock.Now();
  {
    std::lock_guard lock(lastWarnedMu);
    auto [it, fresh] = lastWarned.try_emplace(pod.ID, now);
    if (!fresh) {
      if (now - it->second < std::chrono::hours(1)) return;
      it->second = now;
    }
    // Forget pods not seen for a day, so the book stays small.
    std::erase_if(lastWarned, [&](const auto& e) { return now - e.second > std::chrono::hours(24); });
  }
  kubeLogger().Warn().Printf("{}/{}: annotation {} value {} is not a plain directory name; using the pod ID {}",
                             pod.Namespace, pod.Name, kConfigHash, core::text::QuoteRunes(value, 64), pod.ID);
}

std::string podPart(const PodInfo& pod, std::string_view uid) {
  return pod.Namespace + "_" + pod.Name + "_" + std::string(uid);
}

std::string uidFor(const std::string& root, const PodInfo& pod, core::Clock& clock) {
  auto it = pod.Metadata.Annotations.find(std::string(kConfigHash));
  if (it == pod.Metadata.Annotations.end()) return pod.ID;
  const std::string& v = it->second;
  if (plainComponent(v) && directChild(root, (std::filesystem::path(root) / podPart(pod, v)).string())) return v;
  warnRejected(pod, v, clock);
  return pod.ID;
}

}  // namespace

std::string KubeletPodUID(const PodInfo& pod, core::Clock& clock) { return uidFor("/", pod, clock); }

std::string KubeletPodLogDir(const std::string& root, const PodInfo& pod, core::Clock& clock) {
  return (std::filesystem::path(root) / podPart(pod, uidFor(root, pod, clock))).string();
}

}  // namespace quorvand::pipeline::input::kube::client
