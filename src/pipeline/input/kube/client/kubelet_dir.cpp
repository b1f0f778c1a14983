/*
 * Settles which uid names a pod's folders, and keeps the book of this node's pods that the
 * decision leans on. uidFor goes from the pod's own annotations to the book's Refusal, then to a
 * lexical path check; the first objection makes it fall back to pod.ID. Put and Remove feed the
 * book, with BeginList and EndList around a full list. Its maps change together under mu_, which
 * the helpers ending in Locked expect to be held already.
 */
#include "pipeline/input/kube/client/kubelet_dir.h"

#include <filesystem>
#include <iterator>

#include "core/slashpath.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/log.h"

namespace quorvand::pipeline::input::kube::client {

namespace {

constexpr size_t kMaxHashBytes = 64;
// Pods without a book are warned about through one process-wide book of
// this many pod and value pairs, forgotten all at once when full.
constexpr size_t kLooseWarnings = 4096;

// Dots, slashes and underscores fail the test, so "..", a nested path or an added "_" part cannot
// come in through the hash.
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
  // With root /var/log/pods, "/var/log/pods/../x" normalizes to /var/log/x and gives "../x",
  // refused by its first element; "a/b" is refused for having a second one. Equal paths give ".",
  // and an absolute path against a relative one gives an empty result.
  const fs::path rel = d.lexically_relative(r);
  if (rel.empty()) return false;
  auto it = rel.begin();
  if (it == rel.end() || *it == ".." || *it == ".") return false;
  return std::next(it) == rel.end();
}

// The annotation's value when the pod carries it itself; annotations that
// an owner, the namespace or a configuration resource lent the pod say
// nothing about which folders the kubelet made for it.
const std::string* ownAnnotation(const PodInfo& pod, std::string_view key) {
  auto it = pod.Metadata.Annotations.find(std::string(key));
  if (it == pod.Metadata.Annotations.end()) return nullptr;
  // An annotation with no recorded source counts as the pod's own.
  auto src = pod.Metadata.AnnotationSources.find(std::string(key));
  if (src != pod.Metadata.AnnotationSources.end() && src->second != "pod") return nullptr;
  return &it->second;
}

// Why the pod may not use hash as its kubelet uid, judged by the pod alone;
// empty when it may.
std::string ownRefusal(const PodInfo& pod, const std::string& hash) {
  if (!plainComponent(hash)) return "is not a plain directory name";
  if (ownAnnotation(pod, kConfigHashAnnotation) == nullptr) return "is not the pod's own annotation";
  const std::string* mirror = ownAnnotation(pod, kConfigMirrorAnnotation);
  if (mirror == nullptr || *mirror != hash)
    return "is not matched by the pod's own kubernetes.io/config.mirror annotation: the pod is not the mirror of a "
           "static pod";
  return {};
}

bool firstLooseWarning(const PodInfo& pod, const std::string& value) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  // Keeps the set bounded; after a clear, a pair warned about before may be warned about once
  // more.
  if (warned.size() >= kLooseWarnings) warned.clear();
  // The NUL keeps the pairs apart: without it, pod "ab" with value "c" and pod "a" with value "bc"
  // would share a key.
  return warned.insert(pod.ID + std::string(1, '\0') + value).second;
}

std::string podPart(const PodInfo& pod, std::string_view uid) {
  return pod.Namespace + "_" + pod.Name + "_" + std::string(uid);
}

std::string uidFor(const std::string& root, const PodInfo& pod) {
  auto it = pod.Metadata.Annotations.find(std::string(kConfigHashAnnotation));
  if (it == pod.Metadata.Annotations.end() || it->second == pod.ID) return pod.ID;
  const std::string& v = it->second;
  std::string why = ownRefusal(pod, v);
  // The book is asked only about values that passed the pod's own checks, since Refusal may record
  // its answer for good.
  if (why.empty() && pod.NodePods) why = pod.NodePods->Refusal(pod, v);
  // Namespace and name are part of the joined path too, so a slash in either is caught here even
  // when the hash is plain.
  if (why.empty() && !directChild(root, (std::filesystem::path(root) / podPart(pod, v)).string()))
    why = "is not a plain directory name";
  if (why.empty()) return v;
  const bool first = pod.NodePods ? pod.NodePods->FirstWarning(pod, v) : firstLooseWarning(pod, v);
  if (first)
    kubeLogger().Warn().Printf("{}/{}: annotation {} value {} {}; using the pod ID {}", pod.Namespace, pod.Name,
                               kConfigHashAnnotation, core::text::QuoteRunes(v, 64), why, pod.ID);
  return pod.ID;
}

}  // namespace

bool PathNamesPlain(const PodInfo& pod, std::string_view what, std::string_view name) {
  auto refused = [&](std::string_view kind, std::string_view value) {
    // Kept apart from the config.hash values the same book remembers.
    const std::string key = std::string(kind) + std::string(1, '\0') + std::string(value);
    const bool first = pod.NodePods ? pod.NodePods->FirstWarning(pod, key) : firstLooseWarning(pod, key);
    if (first)
      kubeLogger().Warn().Printf(
          "pod {}/{} ({}): the {} {} given by the API server is not one plain path element (it is empty, \".\" or "
          "\"..\", or holds \"/\" or NUL); refused: nothing is read under it",
          core::text::QuoteRunes(pod.Namespace, 64), core::text::QuoteRunes(pod.Name, 64),
          core::text::QuoteRunes(pod.ID, 64), kind, core::text::QuoteRunes(value, 128));
    return false;
  };
  if (!core::PlainPathElement(pod.ID)) return refused("pod uid", pod.ID);
  if (!core::PlainPathElement(pod.Namespace)) return refused("namespace", pod.Namespace);
  if (!core::PlainPathElement(pod.Name)) return refused("pod name", pod.Name);
  if (!what.empty() && !core::PlainPathElement(name)) return refused(what, name);
  return true;
}

// The root serves only the direct-child check and is not part of the result, so "/" will do.
std::string KubeletPodUID(const PodInfo& pod) { return uidFor("/", pod); }

std::string KubeletPodLogDir(const std::string& root, const PodInfo& pod) {
  return (std::filesystem::path(root) / podPart(pod, uidFor(root, pod))).string();
}

std::string KubeletPods::ClaimOf(const PodInfo& pod) {
  auto it = pod.Metadata.Annotations.find(std::string(kConfigHashAnnotation));
  if (it == pod.Metadata.Annotations.end() || it->second == pod.ID) return {};
  return it->second;
}

std::string KubeletPods::Refusal(const PodInfo& pod, const std::string& hash) {
  std::lock_guard lock(mu_);
  auto self = pods_.find(pod.ID);
  // The remembered refusal is looked at first: it still holds after the other pod's entry has been
  // dropped from pods_.
  if (self != pods_.end() && self->second.namedAnother.contains(hash)) return "is the uid of another pod of this node";
  if (auto other = pods_.find(hash); other != pods_.end() && std::string_view(other->first) != pod.ID) {
    // Refused for good: that pod's folders may outlive our knowing it.
    if (self != pods_.end()) self->second.namedAnother.emplace(hash);
    return "is the uid of another pod of this node";
  }
  // A shared claim is refused to each claimant, whichever came first: if A and B both claim h,
  // neither gets it until one of them leaves or changes its claim.
  if (auto c = claimants_.find(hash); c != claimants_.end())
    for (const auto& uid : c->second)
      if (std::string_view(uid) != pod.ID) return "is claimed by another pod of this node too";
  return {};
}

bool KubeletPods::FirstWarning(const PodInfo& pod, const std::string& value) {
  {
    // The inner block releases mu_ before the fallback, which takes a lock of its own.
    std::lock_guard lock(mu_);
    if (auto it = pods_.find(pod.ID); it != pods_.end()) return it->second.warned.emplace(value).second;
  }
  return firstLooseWarning(pod, value);
}

void KubeletPods::unclaimLocked(std::string_view uid, const entry& e) {
  if (!e.present || e.claim.empty()) return;
  auto c = claimants_.find(e.claim);
  if (c == claimants_.end()) return;
  if (auto mine = c->second.find(uid); mine != c->second.end()) c->second.erase(mine);
  if (c->second.empty()) claimants_.erase(c);
}

void KubeletPods::affectedByLocked(std::string_view uid, std::string_view claim,
                                   std::vector<std::shared_ptr<const PodInfo>>& out) const {
  if (claim.empty()) return;
  auto c = claimants_.find(claim);
  if (c == claimants_.end()) return;
  for (const auto& other : c->second) {
    if (std::string_view(other) == uid) continue;
    auto it = pods_.find(other);
    if (it == pods_.end()) continue;
    // The running list will either put that pod again, or EndList will remove it.
    const entry& e = it->second;
    // While a list runs, a pod it has not reported yet is left to it.
    if (listing_ && e.list != list_) continue;
    auto pod = e.watched.lock();
    if (!pod) continue;
    bool dup = false;
    // Several departures may add to the same out: if A and B leave and C shared their claim, C is
    // still reported once.
    for (const auto& p : out) dup = dup || std::string_view(p->ID) == std::string_view(other);
    if (!dup) out.push_back(std::move(pod));
  }
}

std::vector<std::shared_ptr<const PodInfo>> KubeletPods::Put(const std::shared_ptr<const PodInfo>& pod, bool watched) {
  std::vector<std::shared_ptr<const PodInfo>> out;
  if (!pod || pod->ID.empty()) return out;
  const std::string claim = ClaimOf(*pod);
  std::lock_guard lock(mu_);
  auto at = pods_.find(pod->ID);
  if (at == pods_.end()) at = pods_.try_emplace(text(pod->ID)).first;
  entry& e = at->second;
  const bool arrived = !e.present;
  const std::string before(e.claim);
  // Must run while e still holds the old claim, which is the key to its place in claimants_. For
  // an entry that is new or departed it does nothing.
  unclaimLocked(pod->ID, e);
  e.present = true;
  e.claim.assign(claim);
  if (!claim.empty()) {
    auto c = claimants_.find(claim);
    if (c == claimants_.end()) c = claimants_.try_emplace(text(claim)).first;
    c->second.emplace(pod->ID);
  }
  e.list = list_;
  // Watch arrivals outside a list get 0, which no running list matches because BeginList counts up
  // from 1. A pod already present keeps its earlier mark.
  if (arrived) e.firstList = listing_ ? list_ : 0;
  if (!pod->Finished()) e.ended = false;
  e.watched = watched ? pod : std::weak_ptr<const PodInfo>();
  // Pods that claimed this uid lose it now that it names this pod.
  if (arrived) affectedByLocked(pod->ID, pod->ID, out);
  // Pods sharing the old claim may now be its only holder, and those holding the new one now have
  // a rival; both groups need a fresh answer.
  if (before != claim) {
    affectedByLocked(pod->ID, before, out);
    affectedByLocked(pod->ID, claim, out);
  }
  return out;
}

void KubeletPods::departLocked(podMap::iterator it, std::vector<std::shared_ptr<const PodInfo>>& out) {
  entry& e = it->second;
  if (!e.present) return;
  unclaimLocked(it->first, e);
  // Taken only after unclaimLocked has used it, and kept for affectedByLocked once the entry is
  // cleared.
  const text claim = std::move(e.claim);
  e.present = false;
  e.claim.clear();
  e.watched.reset();
  departed_.push_back(it->first);
  // The uid stays known; a claim it shared may now be the only one.
  affectedByLocked(it->first, claim, out);
  // Drops the oldest departed uids beyond the limit, sparing one that is present again. With a
  // limit of 0 this pod's own entry goes here, so neither it nor e may be used after the loop.
  while (departed_.size() > departedKept_) {
    auto old = pods_.find(departed_.front());
    departed_.pop_front();
    if (old != pods_.end() && !old->second.present) pods_.erase(old);
  }
}

std::vector<std::shared_ptr<const PodInfo>> KubeletPods::Remove(const std::string& uid) {
  std::vector<std::shared_ptr<const PodInfo>> out;
  std::lock_guard lock(mu_);
  if (auto it = pods_.find(uid); it != pods_.end()) departLocked(it, out);
  return out;
}

void KubeletPods::MarkEnded(const std::string& uid) {
  std::lock_guard lock(mu_);
  if (auto it = pods_.find(uid); it != pods_.end()) it->second.ended = true;
}

bool KubeletPods::ReadToEnd(const std::string& uid) {
  std::lock_guard lock(mu_);
  auto it = pods_.find(uid);
  return it != pods_.end() && it->second.ended && it->second.watched.expired();
}

KubeletPods::Cut KubeletPods::BeginList() {
  Cut cut;
  std::lock_guard lock(mu_);
  // If list 3 is cut short, a pod first put by list 3 is dropped, while one known since list 2
  // stays even if list 3 put it again. The uids are copied first because departLocked may erase
  // from pods_.
  if (listing_) {
    for (const auto& [uid, e] : pods_)
      if (e.present && e.firstList == list_) cut.dropped.emplace_back(uid);
    for (const auto& uid : cut.dropped) departLocked(pods_.find(uid), cut.changed);
  }
  // Raised only after the cut is worked out, which compares against the number of the interrupted
  // list.
  ++list_;
  listing_ = true;
  return cut;
}

std::vector<std::shared_ptr<const PodInfo>> KubeletPods::EndList() {
  std::vector<std::shared_ptr<const PodInfo>> out;
  std::lock_guard lock(mu_);
  listing_ = false;
  std::vector<std::string> gone;
  // Put stamps the current list number on each pod, so an older number means this list did not
  // bring it. Entries already departed are passed over, or they would be queued in departed_
  // again.
  for (const auto& [uid, e] : pods_)
    if (e.present && e.list != list_) gone.emplace_back(uid);
  for (const auto& uid : gone) departLocked(pods_.find(uid), out);
  return out;
}

}  // namespace quorvand::pipeline::input::kube::client
