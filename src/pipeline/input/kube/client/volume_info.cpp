/*
 * Finds the host path behind a pod's claim in two reads. EnsureVolumeInfo reads the claim and
 * stores the volume's name, the claim's uid and its bound state in the record. ClaimHostPath
 * relies on those three to read the volume and to check that it belongs to this claim, so it needs
 * a successful EnsureVolumeInfo first. Failures that callers tell apart carry a sentinel beside
 * the request's error.
 */
#include "pipeline/input/kube/client/volume_info.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/httpx/response.h"
#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/watcher/fingerprint.h"

namespace quorvand::pipeline::input::kube::client {

const core::Error ErrVolumesForbidden = core::Error::Sentinel(
    "if the claim is bound to a hostPath volume, reading it needs get on persistentvolumes, which quorvand's "
    "ClusterRole does not grant; upgrade the manifests");
const core::Error ErrVolumeNotBound = core::Error::Sentinel("the persistent volume is not bound to the claim");
const core::Error ErrClaimNotFound = core::Error::Sentinel("the claim was not found");
const core::Error ErrClaimNotControlled = core::Error::Sentinel("the pod does not control it");

namespace {

// Gives 0 when err holds no ResponseError, so a failure that brought no HTTP answer matches
// neither 404 nor 403.
int statusOf(const core::Error& err) {
  const auto* re = core::As<core::httpx::ResponseError>(err);
  return re == nullptr ? 0 : re->StatusCode;
}

// "<text>: <cause>", recognisable as both the cause and the sentinel.
core::Error wrap2(const std::string& text, const core::Error& cause, const core::Error& sentinel) {
  // The message shows only text and the cause, so callers write the sentinel's words into text
  // themselves; the Join serves core::Is.
  return core::Error::Wrap(fmt::format("{}: {}", text, cause.Message()), core::Error::Join({sentinel, cause}));
}

}  // namespace

// The fields that EnsureVolumeInfo fills stay out, so reading the claim does not change the
// volume's fingerprint.
void VolumeInfo::WriteFingerprint(watcher::Fingerprint& fp) const {
  fp.String("name", Name)
      .String("type", Type)
      .String("host_path", HostPath)
      .String("pvc_namespace", PVCNamespace)
      .String("pvc_claim", PVCClaimName);
}

core::Result<void> VolumeInfo::EnsureVolumeInfo(const core::Context& ctx, core::kubernetes::api::ReadClient& reader) {
  if (Type != "persistentVolumeClaim" && Type != "ephemeral") return core::Ok();
  // Both must be known to skip the read: a claim with no volume yet, or without a storage class,
  // is read again on the next call.
  if (!PVCName.empty() && !PVCStorageClass.empty()) return core::Ok();
  nlohmann::json doc;
  auto got = reader.GetItem(ctx,
                            {.Namespace = PVCNamespace, .Kind = "PersistentVolumeClaim", .APIVersion = "v1",
                             .Name = PVCClaimName},
                            doc);
  if (!got) {
    if (statusOf(got.error()) == 404)
      return core::Fail(wrap2(fmt::format("persistent volume claim {}/{}: {}", PVCNamespace, PVCClaimName,
                                          ErrClaimNotFound.Message()),
                              got.error(), ErrClaimNotFound));
    return core::Fail(got.error());
  }
  auto c = decode::claim(doc);
  if (!c) return core::Fail(c.error());
  if (Type == "ephemeral") {
    bool controlled = false;
    // One owner must have both the flag and the uid. With owners {other, controller} and {pod-uid,
    // not controller}, a pod "pod-uid" does not control the claim.
    for (const auto& o : c->Owners) controlled = controlled || (o.Controller && o.UID == PVCOwnerUID);
    if (!controlled)
      return core::Fail(core::Error::Wrap(fmt::format("persistent volume claim {}/{} is not the ephemeral volume {}: {}",
                                                      PVCNamespace, PVCClaimName, Name, ErrClaimNotControlled.Message()),
                                          ErrClaimNotControlled));
  }
  // Assigned only after the request, the decoding and the owner check have passed, so a failure
  // leaves no half-filled record.
  PVCName = c->VolumeName;
  PVCStorageClass = c->StorageClassName;
  PVCUID = c->UID;
  PVCBound = c->Phase == "Bound";
  return core::Ok();
}

core::Result<std::optional<PVHostPath>> VolumeInfo::ClaimHostPath(const core::Context& ctx,
                                                                  core::kubernetes::api::ReadClient& reader) const {
  std::string prefix = fmt::format("persistent volume {} of claim {}/{}", PVCName, PVCNamespace, PVCClaimName);
  nlohmann::json doc;
  auto got = reader.GetItem(ctx, {.Kind = "PersistentVolume", .APIVersion = "v1", .Name = PVCName}, doc);
  if (!got) {
    if (statusOf(got.error()) == 403)
      return core::Fail(wrap2(fmt::format("{}: {}", prefix, ErrVolumesForbidden.Message()), got.error(),
                              ErrVolumesForbidden));
    return core::Fail(core::Error::Wrap(fmt::format("{}: {}", prefix, got.error().Message()), got.error()));
  }
  auto v = decode::persistentVolume(doc);
  if (!v) return core::Fail(core::Error::Wrap(fmt::format("{}: {}", prefix, v.error().Message()), v.error()));
  // Decided before the binding check: a volume of another kind gives nullopt even when it is not
  // bound to this claim.
  if (!v->HostPath) return std::optional<PVHostPath>();
  // The uid is compared because a claim deleted and made again under the same name gets a new one.
  // An empty PVCUID is refused first, or it would equal the empty ClaimRefUID of a volume that
  // names no claim.
  if (!PVCBound || PVCUID.empty() || v->ClaimRefUID != PVCUID)
    return core::Fail(core::Error::Wrap(fmt::format("{}: {}", prefix, ErrVolumeNotBound.Message()), ErrVolumeNotBound));
  // The decoder keeps the affinity beside the host path; callers get the two joined.
  PVHostPath out = std::move(*v->HostPath);
  out.NodeAffinity = std::move(v->NodeAffinity);
  return std::optional<PVHostPath>(std::move(out));
}

core::Result<ClaimState> DecodeClaim(std::string_view text) {
  auto doc = decode::parse(text);
  if (!doc) return core::Fail(doc.error());
  return decode::claim(*doc);
}

core::Result<VolumeState> DecodePersistentVolume(std::string_view text) {
  auto doc = decode::parse(text);
  if (!doc) return core::Fail(doc.error());
  return decode::persistentVolume(*doc);
}

}  // namespace quorvand::pipeline::input::kube::client
