/*
 * Runs the on-disk client against temporary Docker root directories, going through the Client
 * interface so that decoding, record building and error wrapping are tested together. DockerRoot
 * supplies the directory, a client on it and a way to write a container's config.v2.json;
 * configJSON supplies a typical file. Request counts belong to the whole process, so the tests
 * read them before a call and compare the difference. Log lines are checked with a LogCapture
 * created before the calls it watches.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "core/metrics/metrics.h"
#include "core/syserr.h"
#include "pipeline/input/docker/client/disk/client.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::client::disk {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

constexpr char kLogger[] = "quorvand/pipeline/input/docker";

// Zero padding to 64 hex digits keeps text order and number order the same: containerID(9) sorts
// before containerID(10), which ends in "a". The listing test relies on this when it compares
// records by index.
std::string containerID(int n) { return fmt::format("{:064x}", n); }

// A config.v2.json as the engine writes it, with the members that matter.
std::string configJSON(const std::string& id, const std::string& name, const std::string& extra = "") {
  // Doubled braces are literal braces to fmt. The extra text lands right after the "Driver"
  // member, so it must be empty or begin with a comma.
  return fmt::format(R"({{"ID":"{}","Created":"2024-03-01T10:00:00.5Z","Image":"sha256:01","Name":"{}",
    "Config":{{"Image":"busybox:latest","Labels":{{"maintainer":"joe"}}}},
    "State":{{"Pid":4242,"Running":true,"StartedAt":"2024-03-01T10:00:01Z"}},
    "NetworkSettings":{{"Networks":{{"bridge":{{"NetworkID":"n1","IPAddress":"172.17.0.2"}}}}}},
    "Driver":"overlay2"{}}})",
                     id, name, extra);
}

// The client is built from the path of dir, so dir has to stay declared first. Members are
// destroyed in reverse, so the folder also outlasts this reference to the client.
struct DockerRoot {
  TempDir dir;
  std::shared_ptr<Client> client = *NewClient(dir.path().string(), "", "_", "");

  // Returns the full path of the file, from which the tests build the error and log texts they
  // expect.
  std::string write(const std::string& id, const std::string& text) const {
    return dir.Write("containers/" + id + "/config.v2.json", text).string();
  }
};

int64_t counter(const std::string& op) {
  return core::metrics::GetCounter("docker_disk_client_unsupported_requests(op=" + op + ")", "")->Get().Value;
}

// Gives the number of timed requests, not their duration, so a test can check that one call was
// timed once.
int64_t timed(const std::string& op) {
  return core::metrics::GetTimerWithBuckets("docker_disk_client_request_seconds(op=" + op + ")", "", {0.001, 0.1})
      ->Get()
      .Count;
}

TEST(DiskClientTest, DescribesAContainerFromItsConfigFile) {
  DockerRoot root;
  std::string id = containerID(1);
  // The name has two leading slashes to show that all of them go, not just one. Of the three
  // mounts only "/data" has the driver "local"; the bind mount has an empty driver and "/nfs" has
  // another one, so one mount is left.
  root.write(id, configJSON(id, "//web", R"(,"MountPoints":{
      "/data":{"Name":"data","Source":"/var/lib/docker/volumes/data/_data","Destination":"/data","Driver":"local"},
      "/etc/app":{"Name":"","Source":"/srv/app","Destination":"/etc/app","Driver":""},
      "/nfs":{"Name":"nfs","Source":"/mnt/nfs","Destination":"/nfs","Driver":"netshare"}})"));
  int64_t before = timed("getcontainer");
  auto r = root.client->GetContainer(id);
  ASSERT_TRUE(r) << r.error().Message();
  const ContainerInfo& c = **r;
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.Name, "web");
  EXPECT_EQ(c.Pid, 4242);
  EXPECT_TRUE(c.Running);
  EXPECT_TRUE(c.Started);
  EXPECT_EQ(c.IP, std::vector<std::string>{"172.17.0.2"});
  EXPECT_TRUE(c.IngressIP.empty());
  ASSERT_EQ(c.Mounts.size(), 1u);
  EXPECT_EQ(c.Mounts[0].Name, "data");
  EXPECT_EQ(c.Mounts[0].Destination, "/data");
  // The last part is the image name from "Config", not the "sha256:01" of the top-level "Image".
  EXPECT_EQ(c.Path, id + "/web/busybox:latest");
  // ConfigFile has no members for these values, so they stay at their defaults in a record read
  // from disk.
  EXPECT_EQ(c.MemoryLimit, 0);
  EXPECT_FALSE(c.Podman);
  EXPECT_TRUE(c.LogDriver.empty());
  EXPECT_EQ(c.InspectedAt, kZeroTime);
  EXPECT_EQ(std::get<std::string>(*c.Fields->V.get("container_image")), "busybox:latest");
  EXPECT_EQ(std::get<std::string>(*c.Fields->V.get("container_imageid")), "sha256:01");
  EXPECT_EQ(timed("getcontainer"), before + 1);
}

TEST(DiskClientTest, MatchesMembersWithoutRegardToCaseAndIgnoresUnknownOnes) {
  DockerRoot root;
  std::string id = containerID(2);
  // Each known member is spelled in a case other than the engine's, and the unknown one holds an
  // array, so the decoder has to skip a whole value and not just a word.
  root.write(id, R"({"id":")" + id + R"(","NAME":"/db","state":{"pid":7,"running":false},"Unknown":[1,2]})");
  auto r = root.client->GetContainer(id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Name, "db");
  EXPECT_EQ((*r)->Pid, 7);
  EXPECT_FALSE((*r)->Running);
}

TEST(DiskClientTest, SwarmTaskContainersHaveTheirIngressAddresses) {
  DockerRoot root;
  // Both containers get the same networks, so the task label is the one difference that matters.
  // The text leaves the outer object open, and the callers add its last brace.
  std::string networks =
      R"("NetworkSettings":{"Networks":{"ingress":{"NetworkID":"i1","IPAddress":"10.0.0.5"},
         "web_net":{"NetworkID":"w1","IPAddress":"10.0.1.7"},"Ingress":{"NetworkID":"i2","IPAddress":"10.0.2.9"}}})";
  std::string task = containerID(3), plain = containerID(4);
  root.write(task, R"({"ID":")" + task + R"(","Config":{"Labels":{"com.docker.swarm.task.id":"t1"}},)" + networks + "}");
  root.write(plain, R"({"ID":")" + plain + R"(",)" + networks + "}");
  auto t = root.client->GetContainer(task);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->IP, (std::vector<std::string>{"10.0.0.5", "10.0.1.7", "10.0.2.9"}));
  // The name must be exactly "ingress".
  EXPECT_EQ((*t)->IngressIP, std::vector<std::string>{"10.0.0.5"});
  auto p = root.client->GetContainer(plain);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->IP.size(), 3u);
  EXPECT_TRUE((*p)->IngressIP.empty());
}

TEST(DiskClientTest, AMissingOrMalformedFileNamesThePath) {
  DockerRoot root;
  std::string bad = containerID(5);
  // The JSON stops after the colon. The test compares the message up to "parse: " because the rest
  // is the parser's own wording.
  std::string path = root.write(bad, R"({"ID":)");
  auto r = root.client->GetContainer(bad);
  ASSERT_FALSE(r);
  std::string want = "could not read container info under " + path + ": parse: ";
  EXPECT_EQ(r.error().Message().substr(0, want.size()), want) << r.error().Message();

  std::string typed = containerID(6);
  std::string typedPath = root.write(typed, R"({"State":{"Pid":"12"}})");
  auto t = root.client->GetContainer(typed);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "could not read container info under " + typedPath +
                                     ": parse: json: cannot unmarshal string into the member Pid of type int32");

  auto missing = root.client->GetContainer(containerID(7));
  ASSERT_FALSE(missing);
  // The not-exist kind has to survive the added path text, so that a caller can tell a missing
  // container from an unreadable one.
  EXPECT_TRUE(core::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find((root.dir.path() / "containers" / containerID(7)).string()),
            std::string::npos);
}

TEST(DiskClientTest, ListsEveryReadableContainerAndCountsTheFailures) {
  LogCapture logs(kLogger, "debug");
  DockerRoot root;
  // Twelve entries: nine good containers, one being created (no file yet),
  // one malformed file and one plain file.
  for (int i = 1; i <= 9; ++i) root.write(containerID(i), configJSON(containerID(i), "/c" + std::to_string(i)));
  std::filesystem::create_directories(root.dir.path() / "containers" / containerID(10));
  std::string badPath = root.write(containerID(11), "not json");
  root.dir.Write("containers/stray.txt", "x");
  int64_t before = timed("getcontainers");
  auto r = root.client->GetContainers();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrPartialListing));
  // The total counts directory entries, 9 + 1 + 1 + 1 = 12. The folder without a file and the
  // stray plain file are passed over, which leaves one failure.
  EXPECT_EQ(r.error().Message(), "some containers could not be described: 1 of 12");
  // The nine good records travel inside the error, so a caller that handles ErrPartialListing can
  // still use them.
  const auto* partial = core::As<PartialList>(r.error());
  ASSERT_NE(partial, nullptr);
  ASSERT_EQ(partial->Containers.size(), 9u);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(partial->Containers[i - 1]->ID, containerID(i));
  EXPECT_EQ(logs.Count("failed to read " + badPath + ". parse: "), 1) << logs.Text();
  EXPECT_EQ(timed("getcontainers"), before + 1);

  // Without the malformed file, the folder without a file does not make the
  // listing partial.
  std::filesystem::remove_all(root.dir.path() / "containers" / containerID(11));
  auto all = root.client->GetContainers();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 9u);
}

TEST(DiskClientTest, AFIFOInPlaceOfTheFileDoesNotHoldTheRead) {
  DockerRoot root;
  std::string id = containerID(8);
  fs::create_directories(root.dir.path() / "containers" / id);
  std::string path = (root.dir.path() / "containers" / id / "config.v2.json").string();
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The expected
  // outcome is an error from the parse step, not a hang.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r = root.client->GetContainer(id);
  ASSERT_FALSE(r);
  std::string want = "could not read container info under " + path + ": parse: ";
  EXPECT_EQ(r.error().Message().substr(0, want.size()), want) << r.error().Message();
}

TEST(DiskClientTest, AMissingContainersFolderFailsTheListing) {
  LogCapture logs(kLogger, "debug");
  TempDir dir;
  // Creating the client succeeds although the root does not exist; the folder is first needed by
  // the listing.
  auto client = *NewClient((dir.path() / "nowhere").string(), "", "_", "");
  auto r = client->GetContainers();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsNotExist(r.error()));
  // With no folder to read there are no records to hand over, so this must not look like a partial
  // listing.
  EXPECT_FALSE(core::Is(r.error(), ErrPartialListing));
  EXPECT_EQ(logs.Count("WARN", "Failed to list directory " + (dir.path() / "nowhere" / "containers").string()), 1)
      << logs.Text();
}

TEST(DiskClientTest, EventsAndAPIRequestsAreNotSupported) {
  DockerRoot root;
  int64_t events = counter("stream_events"), requests = counter("apirequest");
  auto e = root.client->StreamEvents(core::Background(), kZeroTime, kZeroTime, {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(core::Is(e.error(), ErrNotSupported));
  auto a = root.client->GetAPIRequest("v1.44", "/info", "");
  ASSERT_FALSE(a);
  EXPECT_TRUE(core::Is(a.error(), ErrNotSupported));
  EXPECT_EQ(counter("stream_events"), events + 1);
  EXPECT_EQ(counter("apirequest"), requests + 1);
  // Optional roles are found by dynamic_cast, so null here shows that the client offers just the
  // plain calls.
  EXPECT_EQ(dynamic_cast<ContextLister*>(root.client.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PickingLister*>(root.client.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ContextInspector*>(root.client.get()), nullptr);
}

TEST(DiskClientTest, TheDaemonIsNamedAfterTheHost) {
  DockerRoot root;
  // The buffer is zeroed and gethostname is told one byte less than its size, so a terminator
  // remains even for a name of HOST_NAME_MAX characters.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto info = root.client->GetDaemonInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)->Name, host);
  EXPECT_EQ((*info)->OperatingSystem, "linux");
  EXPECT_FALSE((*info)->IsPodman());
  EXPECT_EQ((*info)->EffectiveLoggingDriver(), "json-file");
  EXPECT_TRUE((*info)->ServerVersion.empty());
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::disk
