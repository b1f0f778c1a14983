// Which uid the kubelet keys a pod's folders by on this node: its log
// folder <root>/<namespace>_<name>_<uid>/<container>/<restart>.log, its
// volume folders <kubelet>/pods/<uid>/volumes/... and its pod-level control
// group.
//
//   std::string dir = client::KubeletPodLogDir(root, pod);   // root/ns_name_uid
//   std::string uid = client::KubeletPodUID(pod);            // volumes, control group
//
// The uid is the pod's own ID, except for the mirror pod of a static pod:
// the kubelet keys a static pod by its "kubernetes.io/config.hash" and
// annotates the mirror pod with that hash twice, as "config.hash" and as
// "kubernetes.io/config.mirror". Any tenant can set both annotations on its
// own pod, and pod uids are no secret, so the hash is taken only when
//   - both annotations are the pod's own (not inherited from an owner, the
//     namespace or a configuration resource) and equal,
//   - it is one plain path component (letters, digits and "-", at most 64
//     bytes),
//   - it is not the uid of another pod of this node the watcher knows (nor
//     was when this pod was first refused it), and
//   - no other pod of this node claims the same hash.
// Otherwise the pod's own ID is the uid and one warning names the pod and
// the refused value (once per pod and value).
//
// The last two rules need the pods of this node: the watcher source keeps
// them in a KubeletPods book and hands it on with every pod it reports
// (PodInfo::NodePods). A pod without a book (one made by hand) is judged by
// the first two rules only. Safe from any task.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/allocator.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace quorvand::pipeline::input::kube::client {

inline constexpr std::string_view kConfigHashAnnotation = "kubernetes.io/config.hash";
inline constexpr std::string_view kConfigMirrorAnnotation = "kubernetes.io/config.mirror";

// The uid part of the pod's kubelet folders (see above).
std::string KubeletPodUID(const PodInfo& pod);

// root joined with "<namespace>_<name>_<uid>".
std::string KubeletPodLogDir(const std::string& root, const PodInfo& pod);

// Whether the names of pod that its kubelet folders are made of (uid,
// namespace and name), and name too when what is not empty ("container
// name", "volume name"), may each be one element of a path
// (core::PlainPathElement): an API server that gave "../other/app" or
// "/abs" as a name would have the caller read another pod's folder, or
// anything. A refused name is warned once per pod and value; the caller
// then leaves it unread.
bool PathNamesPlain(const PodInfo& pod, std::string_view what = {}, std::string_view name = {});

// The pods of this node as the watcher source last reported them: their
// uids and the config.hash each claims, and for a while the uids of pods
// that left (their folders may outlive them). Put and Remove return the
// other reported pods whose kubelet uid may have changed by the call, for
// the source to report again. Safe from any task.
class KubeletPods {
 public:
  // How many uids of departed pods are still counted as known.
  explicit KubeletPods(size_t departedKept = 4096) : departedKept_(departedKept) {}

  // A pod is on the node. watched: it is reported to the object watcher
  // (and may be reported again); a pod without containers is not, but its
  // uid and claim count all the same.
  std::vector<std::shared_ptr<const PodInfo>> Put(const std::shared_ptr<const PodInfo>& pod, bool watched);
  // The pod left the node; its uid stays known for a while.
  std::vector<std::shared_ptr<const PodInfo>> Remove(const std::string& uid);
  // The pod was reported to the object watcher as ended (PodInfo::Ended).
  // The watcher reads its logs to their end and then lets it go; put again
  // while not finished (PodInfo::Finished), it runs again.
  void MarkEnded(const std::string& uid);
  // Whether the pod was reported as ended, has not run since, and the
  // object watcher has let it go: its logs are read, and reporting it again
  // would only build its readers anew (or, deleted, read them as final).
  bool ReadToEnd(const std::string& uid);
  // What a list cut short had brought: the pods it reported first (which
  // no complete list or watch event reported before) are forgotten, so that
  // lists a server cuts again and again, each with new pods, hold no more
  // than one list's pods between them; changed: pods whose kubelet uid
  // that may change (see Put).
  struct Cut {
    std::vector<std::string> dropped;
    std::vector<std::shared_ptr<const PodInfo>> changed;
  };
  // A complete list begins; EndList removes every pod the list did not put.
  // A list begun while another was not ended ends that one as cut short.
  Cut BeginList();
  std::vector<std::shared_ptr<const PodInfo>> EndList();

  // The claim of pod (its config.hash when it differs from its ID), else empty.
  static std::string ClaimOf(const PodInfo& pod);

  // For KubeletPodUID: empty when pod may use hash by what this book knows,
  // else why not; a hash that names another pod is refused to pod for good.
  std::string Refusal(const PodInfo& pod, const std::string& hash);
  // For KubeletPodUID: whether this is the first refusal of value for pod.
  bool FirstWarning(const PodInfo& pod, const std::string& value);

 private:
  // The book outlives the bursts of pods that fill it (the uids of
  // departed pods above all): its records are kept apart from their work.
  using text = core::KeptString;
  struct byText {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
  };
  template <class T>
  using kept = core::KeptAllocator<T>;
  using textSet = std::set<text, byText, kept<text>>;

  struct entry {
    text claim;
    bool present = false;
    uint64_t list = 0;
    // The list that first put the pod while it was not present, or 0 when
    // a watch event did (or no list ran).
    uint64_t firstList = 0;
    // The last reported record, while the object watcher holds it.
    std::weak_ptr<const PodInfo> watched;
    // Reported as ended (MarkEnded), and not run since.
    bool ended = false;
    // Values refused because they named another pod: refused for good.
    textSet namedAnother;
    textSet warned;
  };
  using podMap = std::map<text, entry, byText, kept<std::pair<const text, entry>>>;

  // Takes e's claim out of claimants_ (while e is present).
  void unclaimLocked(std::string_view uid, const entry& e);
  void affectedByLocked(std::string_view uid, std::string_view claim,
                        std::vector<std::shared_ptr<const PodInfo>>& out) const;
  void departLocked(podMap::iterator it, std::vector<std::shared_ptr<const PodInfo>>& out);

  const size_t departedKept_;
  std::mutex mu_;
  podMap pods_;  // by uid
  // The present pods by the config.hash they claim: a burst of pods looks
  // up its few claimants instead of going through every pod of the node.
  std::map<text, textSet, byText, kept<std::pair<const text, textSet>>> claimants_;
  std::deque<text, kept<text>> departed_;  // oldest first
  uint64_t list_ = 0;
  bool listing_ = false;
};

}  // namespace quorvand::pipeline::input::kube::client
