// VolumeInfo: a volume of a pod that the agent can read, and the reads of
// the PersistentVolumeClaim and PersistentVolume behind a claim.
//
//   if (auto r = vol->EnsureVolumeInfo(ctx, reader); !r) return r.error();   // claim fields
//   auto hp = vol->ClaimHostPath(ctx, reader);    // the bound volume's host path, or none
//   if (!hp) { if (core::Is(hp.error(), client::ErrVolumesForbidden)) ...; }
//
// EnsureVolumeInfo fills the record in place and is called by the one build
// path of the volume's unit; everything else reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/kube/client/node_info.h"

namespace quorvand::core::kubernetes::api {
class ReadClient;
}

namespace quorvand::pipeline::watcher {
class Fingerprint;
}

namespace quorvand::pipeline::input::kube::client {

// "if the claim is bound to a hostPath volume, reading it needs get on
// persistentvolumes, which quorvand's ClusterRole does not grant; upgrade
// the manifests".
extern const core::Error ErrVolumesForbidden;
// "the persistent volume is not bound to the claim".
extern const core::Error ErrVolumeNotBound;
// "the claim was not found".
extern const core::Error ErrClaimNotFound;
// "the pod does not control it".
extern const core::Error ErrClaimNotControlled;

// The host path of the PersistentVolume bound to a claim.
struct PVHostPath {
  std::string Path = {};
  std::string Type = {};
  // The volume's spec.nodeAffinity.required; absent when it has none.
  std::optional<NodeSelector> NodeAffinity = {};
};

struct VolumeInfo {
  std::string Name = {};
  std::string Type = {};  // "emptyDir", "hostPath", "persistentVolumeClaim", "ephemeral", "csi"
  std::string HostPath = {};
  std::string PVCName = {};  // the bound PersistentVolume's name
  std::string PVCStorageClass = {};
  std::string PVCNamespace = {};
  std::string PVCClaimName = {};
  std::string PVCOwnerUID = {};  // ephemeral: the pod that must control the claim
  std::string PVCUID = {};
  bool PVCBound = false;
  std::vector<std::string> Containers = {};  // IDs of the containers mounting it

  // "name", "type", "host_path", "pvc_namespace", "pvc_claim".
  void WriteFingerprint(pipeline::watcher::Fingerprint& fp) const;

  // For a claim or ephemeral volume, reads the claim once (unless the bound
  // volume's name and the storage class are known) and fills PVCName,
  // PVCStorageClass, PVCUID and PVCBound. Errors: 404 wraps
  // ErrClaimNotFound ("persistent volume claim ns/c: the claim was not
  // found: <cause>"), an ephemeral claim the pod does not control
  // ErrClaimNotControlled (the record is left as it was), anything else is
  // the request's error.
  core::Result<void> EnsureVolumeInfo(const core::Context& ctx, core::kubernetes::api::ReadClient& reader);

  // Reads the PersistentVolume bound to the claim: its host path and node
  // affinity, or nullopt when it is not a hostPath volume. Errors: 403
  // wraps ErrVolumesForbidden, a volume not bound to this claim
  // ErrVolumeNotBound, anything else the request's error, each prefixed
  // with "persistent volume <pv> of claim <ns>/<claim>: ".
  core::Result<std::optional<PVHostPath>> ClaimHostPath(const core::Context& ctx,
                                                        core::kubernetes::api::ReadClient& reader) const;
};

// What a claim and a PersistentVolume say, decoded from their JSON text
// (member names in any case); a member of the wrong type fails.
struct ClaimState {
  std::string UID = {};
  struct Owner {
    std::string UID;
    bool Controller = false;
  };
  std::vector<Owner> Owners = {};
  std::string VolumeMode = {};
  std::string VolumeName = {};
  std::string StorageClassName = {};
  std::string Phase = {};
};
core::Result<ClaimState> DecodeClaim(std::string_view text);

struct VolumeState {
  std::optional<PVHostPath> HostPath = {};  // without NodeAffinity
  std::string ClaimRefUID = {};
  std::optional<NodeSelector> NodeAffinity = {};
};
core::Result<VolumeState> DecodePersistentVolume(std::string_view text);

}  // namespace quorvand::pipeline::input::kube::client
