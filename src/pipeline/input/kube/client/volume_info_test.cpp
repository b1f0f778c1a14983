/*
 * Runs VolumeInfo's two reads against a fake API server and checks the filled fields, the
 * sentinels and the error texts. Tests store a claim first, since the server picks the uid that a
 * volume's claimRef must repeat, then call EnsureVolumeInfo and, where the volume matters,
 * ClaimHostPath on the same record. Scripted faults stand in for answers that stored objects can't
 * give, such as a 403 or a malformed body. The last test calls the decoders directly, with no
 * server.
 */
#include "pipeline/input/kube/client/volume_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/client_testutil.h"

namespace quorvand::pipeline::input::kube::client {
namespace { inline namespace QUORVAND_UNITY_ID {

using nlohmann::json;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;

// A bound claim; the server gives it its uid.
json claimObject(const std::string& name, const std::string& volume, json owners = json::array()) {
  // The storage class matters to the read-once test: were it empty, EnsureVolumeInfo would read
  // the claim again.
  return {{"apiVersion", "v1"},
          {"kind", "PersistentVolumeClaim"},
          {"metadata", {{"name", name}, {"namespace", "ns"}, {"ownerReferences", owners}}},
          {"spec", {{"volumeName", volume}, {"storageClassName", "local"}, {"volumeMode", "Filesystem"}}},
          {"status", {{"phase", "Bound"}}}};
}

// A volume that names claimUID as its claim and may be used only on nodes whose zone label is z1.
// With hostPath false it gets a csi source instead, for which ClaimHostPath answers nullopt.
json volumeObject(const std::string& name, const std::string& claimUID, bool hostPath = true) {
  // json::array spells out the lists of one object, so that the brace rules of nlohmann::json
  // can't read them as something else.
  json term = {{"matchExpressions", json::array({{{"key", "zone"}, {"operator", "In"}, {"values", {"z1"}}}})}};
  json spec = {{"claimRef", {{"uid", claimUID}}},
               {"nodeAffinity", {{"required", {{"nodeSelectorTerms", json::array({term})}}}}}};
  if (hostPath) spec["hostPath"] = {{"path", "/srv/data"}, {"type", "Directory"}};
  else spec["csi"] = {{"driver", "x"}};
  return {{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", name}}}, {"spec", spec}};
}

// Each test gets its own server and client, so stored objects, scripted faults and counted
// requests don't carry over to the next.
class VolumeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testing::Kind("", "PersistentVolumeClaim", "persistentvolumeclaims"));
    // Volumes belong to no namespace: theirs is /api/v1/persistentvolumes/pv-1, while a claim's
    // path runs through /namespaces/ns/.
    api_.AddResource(testing::Kind("", "PersistentVolume", "persistentvolumes", false));
    client_ = testing::ClientFor(api_);
  }
  // The uid the server gave the claim.
  std::string applyClaim(const json& obj) { return json::parse(api_.Apply(obj.dump()))["metadata"]["uid"]; }
  size_t objectRequests() {
    size_t n = 0;
    // The text has no final "s", so it matches both /persistentvolumeclaims and
    // /persistentvolumes.
    for (const auto& r : api_.Requests()) n += r.path.find("/persistentvolume") != std::string::npos ? 1 : 0;
    return n;
  }

  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> client_;
  core::Context ctx_ = core::Background();
};

TEST_F(VolumeInfoTest, ClaimIsReadOnceAndItsHostPathVolumeFound) {
  // The claim goes in first: its uid is known only from the server's answer, and the volume must
  // carry it to count as bound.
  std::string uid = applyClaim(claimObject("data", "pv-1"));
  api_.Apply(volumeObject("pv-1", uid).dump());
  VolumeInfo v{.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "ns", .PVCClaimName = "data"};
  ASSERT_TRUE(v.EnsureVolumeInfo(ctx_, *client_));
  EXPECT_EQ(v.PVCName, "pv-1");
  EXPECT_EQ(v.PVCStorageClass, "local");
  EXPECT_EQ(v.PVCUID, uid);
  EXPECT_TRUE(v.PVCBound);
  // Counted after the first call, so the comparison below sees only what the second call adds.
  size_t reads = objectRequests();
  ASSERT_TRUE(v.EnsureVolumeInfo(ctx_, *client_));
  EXPECT_EQ(objectRequests(), reads);  // known: not read again
  auto hp = v.ClaimHostPath(ctx_, *client_);
  ASSERT_TRUE(hp) << hp.error().Message();
  ASSERT_TRUE(hp->has_value());
  EXPECT_EQ((*hp)->Path, "/srv/data");
  EXPECT_EQ((*hp)->Type, "Directory");
  ASSERT_TRUE((*hp)->NodeAffinity);
  NodeInfo node;
  // The label meets the volume's term, zone In [z1], which shows that the affinity came through
  // decoding in a usable form.
  node.Metadata.Labels["zone"] = "z1";
  EXPECT_TRUE((*hp)->NodeAffinity->NodeSelectorTerms.at(0).matches(node));
}

TEST_F(VolumeInfoTest, EmptyDirReadsNothing) {
  VolumeInfo v{.Name = "scratch", .Type = "emptyDir"};
  api_.ClearRequests();
  ASSERT_TRUE(v.EnsureVolumeInfo(ctx_, *client_));
  EXPECT_TRUE(api_.Requests().empty());
}

// No claim is stored, so the server answers 404.
TEST_F(VolumeInfoTest, MissingClaimWrapsClaimNotFound) {
  VolumeInfo v{.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "ns", .PVCClaimName = "c"};
  auto r = v.EnsureVolumeInfo(ctx_, *client_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrClaimNotFound));
  // A find from the end limited to position 0 tests for a prefix; the server's own words after it
  // are left open.
  EXPECT_EQ(r.error().Message().rfind("persistent volume claim ns/c: the claim was not found: ", 0), 0u)
      << r.error().Message();
  EXPECT_FALSE(core::Is(r.error(), ErrClaimNotControlled));
}

TEST_F(VolumeInfoTest, EphemeralClaimOfAnotherOwnerIsNotControlled) {
  // Each owner meets half of the rule: "other" controls the claim but is not the pod, and the pod
  // is listed but does not control it.
  applyClaim(claimObject("web-scratch", "pv-2", json::array({{{"uid", "other"}, {"controller", true}},
                                                                  {{"uid", "pod-uid"}, {"controller", false}}})));
  VolumeInfo v{.Name = "scratch", .Type = "ephemeral", .PVCNamespace = "ns", .PVCClaimName = "web-scratch",
               .PVCOwnerUID = "pod-uid"};
  auto r = v.EnsureVolumeInfo(ctx_, *client_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrClaimNotControlled));
  EXPECT_EQ(r.error().Message(),
            "persistent volume claim ns/web-scratch is not the ephemeral volume scratch: the pod does not control it");
  EXPECT_EQ(v.PVCName, "");  // left as it was

  // The same claim, now controlled by the pod. The failed call left PVCName empty, so the next
  // call reads the claim again instead of taking it as known.
  applyClaim(claimObject("web-scratch", "pv-2", json::array({{{"uid", "pod-uid"}, {"controller", true}}})));
  ASSERT_TRUE(v.EnsureVolumeInfo(ctx_, *client_));
  EXPECT_EQ(v.PVCName, "pv-2");
}

// The claim says Bound and has a uid, so of ClaimHostPath's three conditions only the comparison
// with the volume's claimRef fails.
TEST_F(VolumeInfoTest, VolumeOfAnotherClaimIsNotBound) {
  applyClaim(claimObject("data", "pv-1"));
  api_.Apply(volumeObject("pv-1", "someone-else").dump());
  VolumeInfo v{.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "ns", .PVCClaimName = "data"};
  ASSERT_TRUE(v.EnsureVolumeInfo(ctx_, *client_));
  auto r = v.ClaimHostPath(ctx_, *client_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrVolumeNotBound));
  EXPECT_EQ(r.error().Message(), "persistent volume pv-1 of claim ns/data: the persistent volume is not bound to the claim");
}

TEST_F(VolumeInfoTest, ForbiddenVolumeAndVolumesWithoutHostPath) {
  std::string uid = applyClaim(claimObject("data", "pv-1"));
  // Bound to the right claim, but with a csi source: a success without a value, not an error.
  api_.Apply(volumeObject("pv-1", uid, false).dump());
  VolumeInfo v{.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "ns", .PVCClaimName = "data"};
  ASSERT_TRUE(v.EnsureVolumeInfo(ctx_, *client_));
  auto none = v.ClaimHostPath(ctx_, *client_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The record can be used again for the faults, because ClaimHostPath is const and reads the
  // volume on each call.
  api_.Script(Fault{.path = "/api/v1/persistentvolumes/pv-1", .status = 403});
  auto r = v.ClaimHostPath(ctx_, *client_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrVolumesForbidden));
  EXPECT_EQ(r.error().Message().rfind("persistent volume pv-1 of claim ns/data: if the claim is bound to a hostPath "
                                      "volume, reading it needs get on persistentvolumes",
                                      0),
            0u)
      << r.error().Message();

  // A status other than 403 keeps the prefix but gets no sentinel, so callers don't take a server
  // failure for a missing permission.
  api_.Script(Fault{.path = "/api/v1/persistentvolumes/pv-1", .status = 500});
  auto failed = v.ClaimHostPath(ctx_, *client_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(core::Is(failed.error(), ErrVolumesForbidden));
  EXPECT_EQ(failed.error().Message().rfind("persistent volume pv-1 of claim ns/data: ", 0), 0u);
}

// What the server answers instead of a claim.
struct BadClaimCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  std::string name;
  std::string body;
  std::string want;  // part of the error
};

// Takes the server and client from VolumeInfoTest and adds the case as a parameter.
class BadClaimTest : public VolumeInfoTest, public ::testing::WithParamInterface<BadClaimCase> {};

TEST_P(BadClaimTest, FailsWithTheDecodingErrorAndChangesNothing) {
  // The body answers the request for claim c directly; no such claim is stored.
  api_.Script(Fault{.path = "/api/v1/namespaces/ns/persistentvolumeclaims/c", .raw_body = GetParam().body});
  VolumeInfo v{.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "ns", .PVCClaimName = "c"};
  auto r = v.EnsureVolumeInfo(ctx_, *client_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(GetParam().want), std::string::npos) << r.error().Message();
  // Still unset, since EnsureVolumeInfo writes to the record only after decoding has passed.
  EXPECT_EQ(v.PVCName, "");
  EXPECT_FALSE(v.PVCBound);
}

// The bodies go wrong ever deeper: the text itself, the top value, spec, a member of spec, an
// entry of the owner list, and a flag within an owner.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BadClaimTest,
    ::testing::Values(BadClaimCase{"NotJSON", "{\"metadata\":", ""},
                      BadClaimCase{"NotAnObject", "[1,2]", "cannot unmarshal array"},
                      BadClaimCase{"SpecText", R"({"spec":"x"})", "cannot unmarshal string into spec"},
                      BadClaimCase{"VolumeNameNumber", R"({"spec":{"volumeName":7}})",
                                   "cannot unmarshal number into spec.volumeName of type string"},
                      BadClaimCase{"OwnerNotObject", R"({"metadata":{"ownerReferences":[1]}})",
                                   "metadata.ownerReferences"},
                      BadClaimCase{"ControllerText", R"({"metadata":{"ownerReferences":[{"controller":"yes"}]}})",
                                   "controller"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTest, MissingMembersGiveDefaultsAndCaseIsIgnored) {
  // Three things at once: member names in other cases are found, a null status counts as absent,
  // and a missing phase comes out empty.
  auto c = DecodeClaim(R"({"Metadata":{"UID":"u1"},"SPEC":{"volumename":"pv"},"status":null})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->UID, "u1");
  EXPECT_EQ(c->VolumeName, "pv");
  EXPECT_EQ(c->Phase, "");
  auto n = DecodeNodeInfo(
      R"({"metadata":{"name":"n1","uid":"u","labels":{"a":"b"}},"status":{"nodeInfo":{"kernelVersion":"6.1","x":3},)"
      R"("capacity":{"cpu":"4"},"conditions":[{"type":"Ready","status":"True"}]}})");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Metadata.Name, "n1");
  // A number in nodeInfo is kept as its text, 3 as "3", whereas the same in labels fails below.
  EXPECT_EQ(n->Status.NodeInfo.at("x"), "3");
  EXPECT_EQ(n->Status.Conditions.at(0).at("status"), "True");
  EXPECT_FALSE(DecodeNodeInfo(R"({"metadata":{"labels":{"a":1}}})"));
  // Conditions must be a list; even an empty object is refused.
  EXPECT_FALSE(DecodeNodeInfo(R"({"status":{"conditions":{}}})"));
  auto pv = DecodePersistentVolume(R"({"spec":{"nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchFields":)"
                                   R"([{"key":"metadata.name","operator":"In","values":["n1"]}]}]}}}})");
  ASSERT_TRUE(pv) << pv.error().Message();
  // Having no hostPath is no error here: the field is absent and the affinity is decoded all the
  // same.
  EXPECT_FALSE(pv->HostPath);
  ASSERT_TRUE(pv->NodeAffinity);
  EXPECT_EQ(pv->NodeAffinity->NodeSelectorTerms.at(0).MatchFields.at(0).Values, std::vector<std::string>{"n1"});
  // values must be a list: the bare text "n1" fails, where ["n1"] passed above.
  EXPECT_FALSE(DecodePersistentVolume(R"({"spec":{"nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchFields":)"
                                      R"([{"values":"n1"}]}]}}}})"));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
