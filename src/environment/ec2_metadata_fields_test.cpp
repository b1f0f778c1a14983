// Base fields from the EC2 metadata client against a loopback fake of the
// metadata service.
#include <gtest/gtest.h>

#include "core/aws/ec2_metadata/ec2_metadata.h"
#include "environment/instance.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

// Runs buildBaseFields with a retriever pointed at a loopback server, so that the real client code
// is exercised without an EC2 host. The field "instance" is both configured and mapped to a
// metadata path, and the fetched value must win.
TEST(EC2MetadataFieldsTest, AFetchedValueOverwritesAConfiguredField) {
  testsupport::LoopbackHTTPServer fake([](const testsupport::HTTPRequest& r) {
    testsupport::HTTPAnswer a;
    // The body ends in a newline, while the field is expected as "i-0fake": the line end must be
    // gone by the time the value is stored.
    if (r.path == "/latest/api/token") a.body = "token";
    else if (r.path == "/latest/meta-data/instance-id") a.body = "i-0fake\n";
    else a.status = 404;
    return a;
  });
  EC2MetadataRetriever retriever = [&](const std::map<std::string, std::string>& paths) {
    return core::aws::ec2_metadata::Retrieve(fake.URL(), paths);
  };
  configuration::GeneralConfig g;
  g.Fields = {{"instance", "configured"}, {"team", "x"}};
  g.EC2Metadata = {{"instance", "/latest/meta-data/instance-id"}};
  testsupport::LogCapture logs;
  auto f = buildBaseFields(g, retriever);
  const pipeline::FieldValue* instance = f->V.get("instance");
  // Both pointers are asserted before the comparison dereferences them.
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(std::get_if<std::string>(instance), nullptr);
  EXPECT_EQ(*std::get_if<std::string>(instance), "i-0fake");
  EXPECT_EQ(logs.Count("not available in this build"), 0);
  EXPECT_TRUE(DefaultEC2MetadataRetriever());  // the build has a client
}

}}  // namespace
}  // namespace quorvand::environment
