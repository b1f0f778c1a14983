/*
 * Drives the macOS backend through its probe, hardware class, field names, host-statistics
 * provider and pipeline assembly with made-up facts. Environment holds replaceable functions, and
 * the tests swap them to feed fixed readings or forced failures through Probe and Configure.
 * Results come back as values or as errors whose text is compared exactly. The separator test
 * changes a setting kept outside the test, so it must put it back.
 */
#include "environment/macos/macos.h"

#include <gtest/gtest.h>

#include "pipeline/field_names.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::environment::macos {
namespace {

// Sets laptop to true so that a configured class such as rack visibly overrides what the hardware
// says.
hostFactsReading fullReading() {
  hostFactsReading f;
  f.model = "Mac15,3";
  f.chip = "Apple M3";
  f.osVersion = "14.4";
  f.osBuild = "23E214";
  f.laptop = true;
  f.hostName = "mac-1";
  return f;
}

// The support check keeps its default here, so the test holds only where that default says no.
TEST(MacOSBackend, OnLinuxTheProbeRefusesBeforeReadingAnything) {
  Environment env;
  EXPECT_EQ(env.Name(), "macos");
  bool read = false;
  // The flag records the call itself; empty facts alone would not show whether the reader ran.
  env.readFacts = [&] {
    read = true;
    return hostFactsReading{};
  };
  auto p = env.Probe(IdentityContext{});
  ASSERT_FALSE(p);
  EXPECT_TRUE(core::Is(p.error(), pipeline::input::macos::ErrUnsupported));
  EXPECT_EQ(p.error().Message(), "macos inputs run on macOS only");
  EXPECT_FALSE(read);
}

TEST(MacOSBackend, HardwareClassTable) {
  struct row {
    std::optional<std::string> configured;  // nullopt: no [general.macos]
    bool laptop;
    std::string want;
  };
  // Absent, empty and auto follow the laptop flag. The other two texts are taken as they stand, so
  // desktop wins even with laptop = true.
  for (const auto& r : std::vector<row>{{std::nullopt, true, "laptop"},
                                        {std::nullopt, false, "desktop"},
                                        {"", true, "laptop"},
                                        {"auto", false, "desktop"},
                                        {"rack", true, "rack"},
                                        {"desktop", true, "desktop"}}) {
    configuration::Configuration conf;
    // Without a value the section pointer stays null, which keeps a missing section apart from an
    // empty key.
    if (r.configured) {
      conf.GeneralMacOS = std::make_shared<configuration::GeneralMacOSConfig>();
      conf.GeneralMacOS->HardwareClass = *r.configured;
    }
    hostFactsReading f;
    f.laptop = r.laptop;
    EXPECT_EQ(HardwareClass(conf, f), r.want) << r.configured.value_or("<absent>") << " laptop=" << r.laptop;
  }
}

TEST(MacOSBackend, ProbeReportsTheClassTheFactsAndTheProvider) {
  Environment env;
  // Probe has to get past the platform check before it calls readFacts.
  env.supported = [] { return true; };
  env.readFacts = fullReading;
  IdentityContext ctx;
  auto conf = std::make_shared<configuration::Configuration>();
  conf->GeneralMacOS = std::make_shared<configuration::GeneralMacOSConfig>();
  conf->GeneralMacOS->HardwareClass = "rack";
  ctx.Configuration = conf;
  auto p = env.Probe(ctx);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Hostname, "mac-1");
  EXPECT_EQ(p->HostStats, HostStats);
  // The class travels in the base fields, while the OS build travels in the host-statistics
  // fields.
  ASSERT_EQ(p->BaseFieldsExtra.size(), 1u);
  EXPECT_EQ(std::get<std::string>(p->BaseFieldsExtra.at("macos_hardware_class")), "rack");
  EXPECT_EQ(p->HostStatsFields.size(), 4u);
  EXPECT_EQ(std::any_cast<std::string>(p->HostStatsFields.at("macos_os_build")), "23E214");
  EXPECT_TRUE(p->RuntimeFolder.empty());

  // Every fact empty: no host-statistics field, the class still there.
  env.readFacts = [] { return hostFactsReading{}; };
  auto q = env.Probe(IdentityContext{});
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->HostStatsFields.empty());
  EXPECT_EQ(std::get<std::string>(q->BaseFieldsExtra.at("macos_hardware_class")), "desktop");
}

TEST(MacOSBackend, SeparatorDotKeepsDottedNames) {
  // Both maps are built while the separator is a dot. It goes back to the underscore before the
  // checks, since other tests look up names such as macos_os_build.
  pipeline::SetFieldsSeparator(".");
  auto base = baseFields("laptop");
  auto facts = hostFacts(fullReading());
  pipeline::SetFieldsSeparator("_");
  EXPECT_EQ(base.count("macos.hardware.class"), 1u);
  EXPECT_EQ(facts.count("macos.os.version"), 1u);
}

TEST(MacOSBackend, HostStatsProvider) {
  hostStats h;
  EXPECT_FALSE(h.Procfs());
  auto root = h.CgroupRoot(nullptr, "/sys/fs/cgroup", "v2");
  // The result is a success that carries a null root, which differs from an error.
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, nullptr);
  auto info = h.SystemInfo("/proc");
  ASSERT_FALSE(info);
  EXPECT_TRUE(core::Is(info.error(), pipeline::input::macos::ErrUnsupported));
  HostInputOptions o;
  o.Interval = std::chrono::seconds(10);
  auto in = h.HostInput(o);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "macos: SystemInfo is required");
}

// Holds a reference to the log, so the vector must outlive every closer that writes to it.
class countingCloser final : public pipeline::Closer {
 public:
  countingCloser(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  core::Result<void> Close() override {
    log_.push_back(name_);
    return core::Ok();
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(MacOSBackend, PrometheusFailureClosesTheBuiltPipelinesOnceInOrder) {
  std::vector<std::string> closed;
  Environment env;
  env.pipelines = [&](const SystemContext&) -> core::Result<std::vector<ContextClosable>> {
    std::vector<ContextClosable> out;
    for (const char* n : {"macos-stats", "macos-status", "macos-events"}) {
      out.push_back({100, n, std::make_shared<countingCloser>(closed, n)});
    }
    return out;
  };
  env.prometheus = [](const SystemContext&) -> core::Result<std::vector<ContextClosable>> {
    return core::Fail("prometheus: bad endpoint");
  };
  // The three pipelines exist by the time prometheus fails, so Configure has to close them itself;
  // a second close would add a name twice.
  auto r = env.Configure(SystemContext{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "prometheus: bad endpoint");
  EXPECT_EQ(closed, (std::vector<std::string>{"macos-stats", "macos-status", "macos-events"}));

  env.prometheus = [&](const SystemContext&) -> core::Result<std::vector<ContextClosable>> {
    return std::vector<ContextClosable>{{100, "prometheus", std::make_shared<countingCloser>(closed, "p")}};
  };
  // Starting from an empty log lets the last check show that a successful Configure closes
  // nothing.
  closed.clear();
  auto ok = env.Configure(SystemContext{});
  ASSERT_TRUE(ok);
  // Three pipelines plus one prometheus entry make four, with prometheus last.
  ASSERT_EQ(ok->Closers.size(), 4u);
  EXPECT_EQ(ok->Closers.back().Name, "prometheus");
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace quorvand::environment::macos
