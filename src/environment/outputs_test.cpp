/*
 * Runs setupOutput on hand-built configurations with a fake output kit, and checks which kind is
 * chosen, which sections survive, and how the default name is mapped. Each registration test fills
 * the shared configuration of a Fixture, calls setupOutput, and reads the result back through
 * namesOf and closersOf. The count gauges are not part of that result: they are looked up by name,
 * so they mean something only after the setupOutput call under test. The last test covers the
 * label prefix on its own.
 */
#include "environment/outputs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "configuration/configuration.h"
#include "core/metrics/metrics.h"
#include "environment/test_fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::fakeBuilder;
using testing::fakeKit;
using testsupport::LogCapture;

// The identity holds the same configuration object as conf, so a test can add sections or change
// the default output after construction and the next setupOutput call sees it.
struct Fixture {
  std::shared_ptr<configuration::Configuration> conf = std::make_shared<configuration::Configuration>();
  IdentityContext identity;
  Fixture() {
    conf->General = std::make_shared<configuration::GeneralConfig>();
    identity.Configuration = conf;
    identity.HTTPUserAgent = "ua";
    identity.BaseFields = std::make_shared<pipeline::EventFields>();
  }
};

// Which of the names the factory resolves (holds).
std::vector<std::string> namesOf(const OutputSetup& s) {
  // The cast is to a reference, so a factory that is no Resolver throws std::bad_cast and fails
  // the test instead of yielding an empty list.
  auto& r = dynamic_cast<pipeline::output::Resolver&>(*s.Factory);
  std::vector<std::string> out;
  // Results come back in the order of this list, not in order of registration, and a name absent
  // from it is never reported. A test that uses a new section name has to add it here, or its
  // output goes unnoticed.
  for (const char* n : {"", "devnull", "splunk", "splunk::good", "splunk::bad", "syslog", "elasticsearch",
                        "elasticsearch::audit", "elasticsearch::empty"}) {
    if (r.Resolves(n)) out.emplace_back(n);
  }
  return out;
}

// Besides collecting names in closing-list order, this checks the order value of each closer, so
// every test that calls it covers that too.
std::vector<std::string> closersOf(const OutputSetup& s) {
  std::vector<std::string> out;
  for (const auto& c : s.Closers) {
    EXPECT_EQ(c.Order, 5000);
    out.push_back(c.Name);
  }
  return out;
}

int64_t gauge(std::string_view name) { return core::metrics::GetGauge(name, "")->Get().Value; }

TEST(OutputRegistrationTest, NoOutputSectionIsUnknownOutput) {
  Fixture f;
  auto r = setupOutput(core::Background(), fakeKit(), nullptr, f.identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown output");
}

TEST(OutputRegistrationTest, DevnullAsDefaultNeedsNoOutputSection) {
  Fixture f;
  f.conf->General->DefaultOutput = "devnull";
  auto r = setupOutput(core::Background(), fakeKit(), nullptr, f.identity);
  ASSERT_TRUE(r) << r.error().Message();
  // The empty name resolves here because the default output is mapped to devnull; there is nothing
  // to stop, hence no closers.
  EXPECT_EQ(namesOf(*r), (std::vector<std::string>{"", "devnull"}));
  EXPECT_TRUE(r->Closers.empty());

  // Only devnull is exempt from needing a section: the same configuration with another default is
  // refused.
  f.conf->General->DefaultOutput = "splunk";
  auto refused = setupOutput(core::Background(), fakeKit(), nullptr, f.identity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown output");
}

TEST(OutputRegistrationTest, SplunkWinsOverElasticsearch) {
  Fixture f;
  f.conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  f.conf->OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
  auto r = setupOutput(core::Background(), fakeKit(), nullptr, f.identity);
  ASSERT_TRUE(r) << r.error().Message();
  // The fixture sets no default output, so the empty name stays unresolved although the unnamed
  // splunk output exists.
  EXPECT_EQ(namesOf(*r), (std::vector<std::string>{"devnull", "splunk"}));
  EXPECT_EQ(closersOf(*r), std::vector<std::string>{"output::splunk"});
  EXPECT_EQ(gauge("output_splunk_count"), 1);
}

TEST(OutputRegistrationTest, SyslogWinsOverElasticsearchWithoutSplunk) {
  Fixture f;
  f.conf->OutputSyslog = std::make_shared<configuration::OutputSyslogConfig>();
  f.conf->OutputSyslog->Network = "udp";
  f.conf->OutputSyslog->Address = "127.0.0.1:514";
  f.conf->OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
  OutputKit kit = fakeKit();
  std::string network, address;
  struct syslogOutput final : pipeline::Output {
    bool* initialized;
    explicit syslogOutput(bool* i) : initialized(i) {}
    void Flush(const pipeline::Context&, bool) override {}
    // Records that it was called with the right output name, then fails on purpose: setupOutput
    // must still succeed, as the assertion on r below shows.
    core::Result<void> Initialize(const pipeline::Context& ctx) override {
      *initialized = ctx.OutputName == "syslog";
      return core::Fail("not reachable yet");  // not consulted
    }
    std::string Name() const override { return "syslog"; }
    void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event>) override {}
  };
  bool initialized = false;
  // The lambda and the output it makes write to locals of this test, which are declared before r
  // and so outlive the factory that r holds.
  kit.Syslog = [&](const std::string& n, const std::string& a) {
    network = n;
    address = a;
    return std::make_shared<syslogOutput>(&initialized);
  };
  auto r = setupOutput(core::Background(), kit, nullptr, f.identity);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(network, "udp");
  EXPECT_EQ(address, "127.0.0.1:514");
  // Checked before Build is called, so the initialization has to happen during setupOutput itself.
  EXPECT_TRUE(initialized);
  auto thread = r->Factory->Get("syslog")->Build();
  ASSERT_TRUE(thread);
  EXPECT_EQ((*thread)->Name(), "syslog");
  EXPECT_EQ(namesOf(*r), (std::vector<std::string>{"devnull", "syslog"}));
  EXPECT_EQ(closersOf(*r), std::vector<std::string>{"output"});
  EXPECT_EQ(gauge("output_syslog_count"), 1);
}

TEST(OutputRegistrationTest, NamedSplunkSectionThatFailsIsSkippedButCounted) {
  LogCapture logs;
  Fixture f;
  f.conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  f.conf->OutputSplunks["good"] = std::make_shared<configuration::OutputSplunkConfig>();
  f.conf->OutputSplunks["bad"] = std::make_shared<configuration::OutputSplunkConfig>();
  // The names given to fakeKit are the outputs whose builder is to fail.
  auto r = setupOutput(core::Background(), fakeKit({"splunk::bad"}), nullptr, f.identity);
  ASSERT_TRUE(r) << r.error().Message();
  // The unnamed section plus good and bad make 3: the gauge counts configured sections, not the
  // outputs that were registered.
  EXPECT_EQ(gauge("output_splunk_count"), 3);
  EXPECT_EQ(namesOf(*r), (std::vector<std::string>{"devnull", "splunk", "splunk::good"}));
  EXPECT_EQ(closersOf(*r), (std::vector<std::string>{"output::splunk", "output::splunk::good"}));
  EXPECT_EQ(logs.Count("WARN", "failed to create splunk output bad. bad section splunk::bad"), 1) << logs.Text();
}

TEST(OutputRegistrationTest, UnnamedOutputFailureEndsTheStep) {
  Fixture f;
  f.conf->OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
  // Unlike a named section, the unnamed one passes its builder's error on unchanged as the result
  // of the whole setup.
  auto r = setupOutput(core::Background(), fakeKit({"elasticsearch"}), nullptr, f.identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad section elasticsearch");
}

TEST(OutputRegistrationTest, NamedElasticsearchSections) {
  Fixture f;
  f.conf->OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
  f.conf->OutputElasticSearchs["audit"] = std::make_shared<configuration::OutputElasticSearchConfig>();
  f.conf->OutputElasticSearchs["empty"] = nullptr;
  OutputKit kit = fakeKit();
  std::vector<std::pair<int, std::string>> made;
  // The original function is copied out first; calling kit.ElasticSearch from inside its own
  // replacement would recurse without end.
  auto inner = kit.ElasticSearch;
  kit.ElasticSearch = [&](const core::Context& ctx, int kind, const configuration::OutputElasticSearchConfig& s,
                          const std::string& prefix, const std::string& name, std::shared_ptr<pipeline::EventFields> b,
                          const std::string& ua, const pipeline::EventAnnotations& a) {
    made.emplace_back(kind, prefix);
    return inner(ctx, kind, s, prefix, name, b, ua, a);
  };
  auto r = setupOutput(core::Background(), kit, nullptr, f.identity);
  ASSERT_TRUE(r) << r.error().Message();
  // Kind 0 with no prefix is the unnamed output, built first; audit follows as kind 1. The null
  // section never reaches the builder.
  EXPECT_EQ(made, (std::vector<std::pair<int, std::string>>{{0, ""}, {1, "output=audit "}}));
  EXPECT_EQ(namesOf(*r), (std::vector<std::string>{"devnull", "elasticsearch", "elasticsearch::audit"}));
  EXPECT_EQ(closersOf(*r), (std::vector<std::string>{"output", "output::elasticsearch::audit"}));
  // Unnamed, audit and the null section empty give 3, so a null section is counted although it is
  // neither built nor registered.
  EXPECT_EQ(gauge("output_elasticsearch_count"), 3);
}

TEST(OutputRegistrationTest, DefaultOutputMapping) {
  // A default that names an unconfigured kind, such as splunk with only elasticsearch present, or
  // an unknown word, leaves the empty name unmapped without failing the setup.
  struct row {
    std::string defaultOutput;
    bool splunk;  // else elasticsearch
    std::string expected;  // name of the builder under ""; empty for none
  };
  for (const row& r : std::vector<row>{{"devnull", true, "devnull"},
                                       {"splunk", true, "splunk"},
                                       {"splunk", false, ""},
                                       {"elasticsearch", false, "elasticsearch"},
                                       {"other", true, ""}}) {
    Fixture f;
    f.conf->General->DefaultOutput = r.defaultOutput;
    if (r.splunk) {
      f.conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
    } else {
      f.conf->OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
    }
    auto s = setupOutput(core::Background(), fakeKit(), nullptr, f.identity);
    ASSERT_TRUE(s) << s.error().Message();
    auto b = s->Factory->Get("");
    // A null builder is compared as an empty name; the default output is printed so that a failure
    // shows which row it came from.
    EXPECT_EQ(b ? b->Name() : std::string(), r.expected) << r.defaultOutput;
  }
}

// The prefix ends in a space, so a space inside the name must come out escaped, and an empty name
// gets a visible placeholder.
TEST(OutputRegistrationTest, LabelPrefixEscapesTheSectionName) {
  EXPECT_EQ(outputLabelPrefix("audit"), "output=audit ");
  EXPECT_EQ(outputLabelPrefix(""), "output=%- ");
  EXPECT_EQ(outputLabelPrefix("a b"), "output=a%20b ");
}

}}  // namespace
}  // namespace quorvand::environment
