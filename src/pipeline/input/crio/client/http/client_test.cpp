/*
 * Runs the client against a fake engine on a unix socket in a temporary directory, and checks the
 * decoded record, the requests sent and the metrics counted. The counters belong to the process
 * and keep growing from test to test, so a test reads them before and after its calls and compares
 * the difference. The failure tests tell a body that does not decode from a connection that is
 * refused, as the two are counted under different reasons.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "pipeline/input/crio/client/http/client.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::crio::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::FakeEngine;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;

// Asks for the family with the same name, help text and labels as the client, so as to read the
// series the client increments. A change to the definition there has to be repeated here.
int64_t requestErrors(std::string_view op, std::string_view reason) {
  static const auto family = core::metrics::NewCounterVec(
      "crio_http_client_request_error",
      "CRI-O HTTP request failures, labelled by op and reason: transport (http.Do() returned an error, no "
      "response), decode (response body JSON decode failed).",
      {"op", "reason"});
  return family.WithLabels({op, reason})->Get().Value;
}

int64_t requests(std::string_view op) {
  static const auto family = core::metrics::NewTimerVec(
      "crio_http_client_request_seconds", "Wall-clock duration of one CRI-O HTTP API request, labelled by op.", {"op"});
  return family.WithLabels({op})->Get().Count;
}

// The body is moved into the closure, so the script can answer repeated requests after the
// caller's string is gone.
FakeEngine::Script answering(std::string body) {
  return [body = std::move(body)](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
    HTTPAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = body;
    return a;
  };
}

// CRI-O's socket, served by the fake engine answering CRI-O's paths.
struct Crio {
  // The order of these members matters: the engine needs the directory for its socket, and the
  // client needs the engine's URL. Destruction runs in reverse, so the directory goes last.
  testsupport::TempDir dir;
  FakeEngine engine{dir.path() / "crio.sock"};
  std::shared_ptr<Client> client = *NewClient(engine.URL(), 5s);
};

TEST(CrioClientTest, DescribesAContainer) {
  Crio crio;
  std::string id = "3f1c9e";
  // "PID" and "Annotations" differ in case from the names the decoder asks for, and "sandbox" is a
  // member it does not know. The created_time has more digits than a double holds exactly, so
  // reading it as floating point would fail the check below.
  crio.engine.On("/containers/" + id, answering(R"({"name":"k8s_web","PID":4242,"image":"nginx:1.25",
      "created_time":1700000000123456789,"labels":{"io.kubernetes.pod.name":"web"},
      "Annotations":{"io.kubernetes.cri-o.LogPath":"/var/log/pods/x/web/0.log"},"log_path":"/var/log/pods/x/web/0.log",
      "root":"/var/lib/containers/storage/overlay/abc/merged","ip_address":"10.85.0.12","sandbox":"ignored"})"));
  int64_t before = requests("getcontainer");
  auto r = crio.client->GetContainer(id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "k8s_web");
  EXPECT_EQ(r->Pid, 4242);
  EXPECT_EQ(r->Image, "nginx:1.25");
  EXPECT_EQ(r->CreatedTime, 1700000000123456789);
  EXPECT_EQ(r->Labels.at("io.kubernetes.pod.name"), "web");
  EXPECT_EQ(r->Annotations.size(), 1u);
  EXPECT_EQ(r->LogPath, "/var/log/pods/x/web/0.log");
  EXPECT_EQ(r->Root, "/var/lib/containers/storage/overlay/abc/merged");
  EXPECT_EQ(r->IP, "10.85.0.12");
  ASSERT_FALSE(crio.engine.Requests().empty());
  EXPECT_EQ(crio.engine.Requests().back().method, "GET");
  EXPECT_EQ(crio.engine.Requests().back().path, "/containers/" + id);
  EXPECT_EQ(requests("getcontainer"), before + 1);
}

TEST(CrioClientTest, InfoAnswersWhenTheAPIAnswersJSON) {
  Crio crio;
  crio.engine.On("/info", answering(R"({"storage_driver":"overlay","cgroup_driver":"systemd"})"));
  auto r = crio.client->GetInfo();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(crio.engine.Requests().back().path, "/info");
}

// Covers bodies that are not JSON, JSON of the wrong kind ("[]", "[1]") and a member of the wrong
// type: a "pid" of "12" in quotes is not converted to a number. Both paths serve the same body,
// and op picks the method called. The transport counter must stay as it was, because an answer did
// arrive.
TEST(CrioClientTest, AnAnswerThatIsNotJSONCountsADecodeFailure) {
  struct Case {
    std::string name, op, body;
  };
  for (const auto& tc : std::vector<Case>{
           {"Text", "getcontainer", "<html>not found</html>"},
           {"WrongMember", "getcontainer", R"({"pid":"12"})"},
           {"Array", "getcontainer", "[]"},
           {"Empty", "getcontainer", ""},
           {"InfoText", "getinfo", "crio is up"},
           {"InfoArray", "getinfo", "[1]"},
       }) {
    SCOPED_TRACE(tc.name);
    Crio crio;
    crio.engine.On("/containers/c1", answering(tc.body));
    crio.engine.On("/info", answering(tc.body));
    int64_t decode = requestErrors(tc.op, "decode"), transport = requestErrors(tc.op, "transport");
    bool ok = tc.op == "getinfo" ? crio.client->GetInfo().has_value() : crio.client->GetContainer("c1").has_value();
    EXPECT_FALSE(ok);
    EXPECT_EQ(requestErrors(tc.op, "decode"), decode + 1);
    EXPECT_EQ(requestErrors(tc.op, "transport"), transport);
  }
}

TEST(CrioClientTest, ARefusingSocketCountsATransportFailurePerCall) {
  testsupport::TempDir dir;
  // A socket that is bound but does not listen refuses every connection.
  std::string path = (dir.path() / "crio.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zero-filled address keeps a terminating zero after the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto client = *NewClient("unix://" + path, 5s);
  int64_t get = requestErrors("getcontainer", "transport"), info = requestErrors("getinfo", "transport");
  EXPECT_FALSE(client->GetContainer("c1"));
  EXPECT_FALSE(client->GetContainer("c2"));
  EXPECT_FALSE(client->GetInfo());
  EXPECT_EQ(requestErrors("getcontainer", "transport"), get + 2);
  EXPECT_EQ(requestErrors("getinfo", "transport"), info + 1);
  ::close(fd);
}

// The unclosed "[" of the IPv6 host makes the first URL unparsable. The second succeeds without a
// CRI-O socket to talk to, as construction does not connect, and 0 is an accepted timeout.
TEST(CrioClientTest, AURLThatDoesNotParseFailsTheConstruction) {
  EXPECT_FALSE(NewClient("http://[::1", 5s));
  EXPECT_TRUE(NewClient("unix:///var/run/crio/crio.sock", 0s));
}

TEST(CrioClientTest, TheTraceLineWritesTheRecord) {
  ContainerInfo c;
  c.Name = "web";
  c.Pid = 7;
  c.Labels = {{"a", "1"}, {"b", "2"}};
  c.IP = "10.0.0.1";
  // Empty fields keep their separators: the empty Image leaves two spaces between 7 and 0, and the
  // empty LogPath and Root leave three before the address.
  EXPECT_EQ(describe(c), "{web 7  0 map[a:1 b:2] map[]   10.0.0.1}");
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::crio::client::http
