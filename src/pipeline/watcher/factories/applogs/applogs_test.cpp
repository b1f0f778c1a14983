#include "pipeline/watcher/factories/applogs/applogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/output/factory.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher::factories::applogs {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::ElementsAre;

// Leaves that are not asked for stay unset instead of being set to an empty or false value, so the
// tables also cover a definition that says nothing about Name or Disabled.
DefinitionVolume volume(std::optional<std::string> name, bool disabled = false) {
  DefinitionVolume v;
  if (name) v.Logs.Name = MakeLeaf(*name);
  if (disabled) v.Logs.Disabled = MakeLeaf(true);
  return v;
}

// Keeps the order of its input, so ElementsAre checks the sequence as well as the membership.
std::vector<std::string> names(const std::vector<Configuration>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Name);
  return out;
}

TEST(BeforeTest, EarlierEnabledNamedConfigurationsInNaturalOrder) {
  std::map<std::string, DefinitionVolume> table{
      {"logs", volume("data")},         {"logs-10", volume("data")}, {"logs-2", volume("data")},
      {"logs-1", volume("data", true)}, {"logs-3", volume(std::nullopt)}, {"logs-11", volume("data")},
  };
  // Of the six rows only two qualify: "logs-1" is disabled, "logs-3" has no Name, "logs-11" comes
  // later and "logs-10" is the one asked about. Plain text order would put "logs-2" after
  // "logs-10", so this row also proves that the numbers are compared as numbers.
  auto before = Before(table, "logs-10");
  EXPECT_THAT(names(before), ElementsAre("logs", "logs-2"));
  ASSERT_EQ(before.size(), 2u);
  // The entries carry their definition along, not just the key from the table.
  EXPECT_EQ(*before[1].Logs.Name, "data");
  EXPECT_THAT(names(Before(table, "logs")), ElementsAre());
  // An unknown name gives an empty result, not the whole table.
  EXPECT_THAT(names(Before(table, "nope")), ElementsAre());
  EXPECT_THAT(names(Before(table, "logs-3")), ElementsAre());  // it has no Name
}

input::file::dir::Selection selection(std::string root, std::string glob) {
  input::file::dir::Selection s;
  s.Root = std::move(root);
  s.Glob = std::move(glob);
  return s;
}

TEST(SkipTest, ReportsTheFirstEarlierConfigurationOnly) {
  // With nothing earlier the result is an empty callable, so a caller has to test it before
  // calling it.
  EXPECT_FALSE(Skip({}, nullptr));
  std::vector<Earlier> earlier(2);
  earlier[0].Config.Name = "logs";
  earlier[0].Selection = selection("/v", "*.log");
  earlier[1].Config.Name = "logs-2";
  earlier[1].Selection = selection("/v", "a.*");
  std::vector<std::pair<std::string, std::string>> taken;
  // The path arrives as a view, so it is copied into a string before being kept beyond the call.
  auto skip = Skip(earlier, [&](std::string_view path, const Earlier& by) {
    taken.emplace_back(std::string(path), by.Config.Name);
  });
  ASSERT_TRUE(skip);
  // "/v/a.log" fits both globs and is credited to "logs", the first in the list. "/v/a.txt" fits
  // only "a.*", "/v/b.txt" fits neither, and "/w/a.log" lies outside both roots.
  EXPECT_TRUE(skip("/v/a.log"));
  EXPECT_TRUE(skip("/v/a.txt"));
  EXPECT_FALSE(skip("/v/b.txt"));
  EXPECT_FALSE(skip("/w/a.log"));
  // Four calls leave two entries: the callback runs once for a skipped path and not at all for a
  // path that is kept.
  EXPECT_THAT(taken, ElementsAre(std::pair<std::string, std::string>{"/v/a.log", "logs"},
                                 std::pair<std::string, std::string>{"/v/a.txt", "logs-2"}));
}

class namedBuilder final : public PipelineOutputBuilder {
 public:
  explicit namedBuilder(std::string name) : name_(std::move(name)) {}
  // The tests need only Name, so an unexpected attempt to build shows up as an error.
  core::Result<std::shared_ptr<Output>> Build() override { return std::unexpected(core::Error("not built here")); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// A factory without the Resolver role: every name falls back to "dflt".
class plainFactory final : public output::Factory {
 public:
  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override {
    // The builder's name differs from the key it is found under, so the table can tell that
    // OutputName reports what the builder calls itself and not the configured text.
    return std::make_shared<namedBuilder>(name == "splunk::prod" ? "prod-threads" : "dflt");
  }
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view) override {
    return Get(name);
  }
  bool IsDevNull(std::string_view) override { return false; }
  void Register(std::string_view, std::shared_ptr<PipelineOutputBuilder>) override {}
};

class noUserOutputs final : public output::UserOutputFactory {
 public:
  // The lookup fails on purpose: a well-formed user output must keep its configured name even
  // while it cannot be found.
  core::Result<std::shared_ptr<Output>> FindOutput(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(core::Error("not yet"));
  }
};

TEST(OutputNameTest, Table) {
  testsupport::LogCapture logs;
  auto f = output::NewFactory(std::make_shared<noUserOutputs>());
  f->Register("", std::make_shared<namedBuilder>("splunk"));
  f->Register("splunk::prod", std::make_shared<namedBuilder>("prod"));
  plainFactory plain;
  struct Case {
    output::Factory* factory;
    std::optional<std::string> configured;
    std::string want;
  };
  // With the real factory, an index suffix, a comma list or an unregistered name ends in the
  // "default" argument. The plain factory has a builder for any name, so "anything" gives that
  // builder's "dflt" and the argument is not used.
  const Case cases[] = {
      {f.get(), std::nullopt, "default"},
      {f.get(), "splunk::prod", "prod"},
      {f.get(), "splunk::prod[idx]", "default"},
      {f.get(), "splunk::prod,splunk::other", "default"},
      {f.get(), "splunk::unknown", "default"},
      {f.get(), "splunk::user/ns/name", "splunk::user/ns/name"},
      {f.get(), "splunk::user/ns", "default"},  // not a well-formed user output
      {&plain, "splunk::user/", "splunk::user/"},
      {&plain, "splunk::prod", "prod-threads"},
      {&plain, "anything", "dflt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputName(*c.factory, "default", c.configured), c.want) << c.configured.value_or("<none>");
  }
}

TEST(SameOutputTest, ComparesTheEarlierOutputWithCurrentAndMine) {
  auto f = output::NewFactory();
  f->Register("", std::make_shared<namedBuilder>("splunk"));
  f->Register("splunk::prod", std::make_shared<namedBuilder>("prod"));
  // The last argument is the earlier configuration's output and the one before it is mine; a match
  // with either current or mine is enough. Here mine resolves to "default", but the earlier "prod"
  // equals the current one.
  EXPECT_TRUE(SameOutput(*f, "default", "prod", std::nullopt, "splunk::prod"));
  EXPECT_TRUE(SameOutput(*f, "default", "x", std::nullopt, std::nullopt));  // both default
  EXPECT_TRUE(SameOutput(*f, "default", "x", "splunk::prod", "splunk::prod"));
  // The earlier output resolves to "default", which is neither the current "x" nor my "prod".
  EXPECT_FALSE(SameOutput(*f, "default", "x", "splunk::prod", std::nullopt));
}

std::string initialize(SourcePipe& p, std::string source) {
  auto conf = std::make_shared<PipelineConfiguration>();
  auto ann = std::make_shared<EventAnnotations>();
  ann->Source = std::move(source);
  conf->Annotations = ann;
  std::shared_ptr<const PipelineConfiguration> c = conf;
  EXPECT_TRUE(p.Initialize(Context{}, c).has_value());
  EXPECT_EQ(ann->Source.empty(), false);  // the input's record is left as it was
  // Read through the configuration and not through ann, so that a record swapped in by Initialize
  // is the one compared.
  return conf->Annotations->Source;
}

TEST(SourcePipeTest, RewritesSourcesBelowTheRootAndKeepsOthers) {
  struct Case {
    std::string root, volume, prefix, source, want;
    bool warned;
  };
  // A resolved source is the prefix, a slash, the volume, a colon and the path relative to the
  // root. An empty prefix drops the slash too, a trailing slash on the root changes nothing, and
  // the root itself becomes ".".
  const Case cases[] = {
      {"/var/lib/kubelet/pods/u/volumes/v", "logs", "/pod", "/var/lib/kubelet/pods/u/volumes/v/app/a.log",
       "/pod/logs:app/a.log", false},
      {"/a/b/", "logs", "", "/a/b/x.log", "logs:x.log", false},
      {"/a/b", "logs", "/p", "/a/b", "/p/logs:.", false},
      // A sibling that only shares the root's text is not under it.
      {"/a/b", "logs", "/p", "/a/bc/x", "/a/bc/x", true},
      {"/a/b", "logs", "/p", "/c/x", "/c/x", true},
  };
  for (const Case& c : cases) {
    // Each row has its own capture and pipe, so a warning from one row cannot count in the next.
    testsupport::LogCapture logs;
    SourcePipe p;
    p.Root = c.root;
    p.Volume = c.volume;
    p.Prefix = c.prefix;
    EXPECT_EQ(initialize(p, c.source), c.want) << c.source;
    EXPECT_EQ(logs.Count("WARN", "failed to resolve relative path. " + c.source + " is not under of " + c.root),
              c.warned ? 1 : 0)
        << c.source;
  }
}

TEST(IntervalsTest, UnsetOrNotPositiveTakeTheFileInputsDefaults) {
  using namespace std::chrono_literals;
  EXPECT_EQ(ReaderPolling(core::Duration::zero()), 250ms);
  EXPECT_EQ(ReaderPolling(-1s), 250ms);
  // A short positive interval is kept as it is; there is no lower limit that would raise 10ms to
  // the default.
  EXPECT_EQ(ReaderPolling(10ms), 10ms);
  EXPECT_EQ(WalkPolling(core::Duration::zero()), 5s);
  EXPECT_EQ(WalkPolling(-1s), 5s);
  EXPECT_EQ(WalkPolling(30s), 30s);
}

// The line reader stamps events from its own annotation record, so the
// pipe must give the resolved source to each event itself; each pipeline
// built gets a pipe of its own, so two files keep their own sources.
TEST(SourcePipeTest, EachEventGetsTheSourceOfItsOwnPipeline) {
  // Every call returns the same path whichever pipe asks, so a difference between the pipes'
  // results can only come from their own state.
  struct one final : Source {
    core::Result<std::unique_ptr<Event>> Next(const Context&) override {
      auto ev = std::make_unique<Event>();
      ev->Annotations.Source = "/vol/root/app/a.log";
      return ev;
    }
  } src;
  SourcePipe like;
  like.Root = "/vol/root";
  like.Volume = "logs";
  like.Prefix = "/docker/logs";
  SourcePipeBuilder builder(like);
  auto a = builder.Build();
  auto b = builder.Build();
  ASSERT_TRUE(a && b);
  // Sharing one pipe would let the second Initialize overwrite the source resolved by the first.
  ASSERT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->Name(), "app-logs-source-update");

  // Before its pipeline initialised it, events pass unchanged.
  auto r = (*a)->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Annotations.Source, "/vol/root/app/a.log");

  // Hides the helper of the same name above, which needs a SourcePipe, because the builder's
  // products are used through the base type.
  auto initialize = [](Pipe& p, const std::string& source) {
    auto conf = std::make_shared<PipelineConfiguration>();
    auto ann = std::make_shared<EventAnnotations>();
    ann->Source = source;
    conf->Annotations = ann;
    std::shared_ptr<const PipelineConfiguration> c = conf;
    EXPECT_TRUE(p.Initialize(Context{}, c).has_value());
  };
  initialize(**a, "/vol/root/app/a.log");
  initialize(**b, "/vol/root/b.log");
  r = (*a)->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Annotations.Source, "/docker/logs/logs:app/a.log");
  // The event still says "app/a.log", yet it leaves as "b.log": the stamped source comes from
  // Initialize and not from rewriting the event's own path.
  r = (*b)->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Annotations.Source, "/docker/logs/logs:b.log");

  // A source outside the root is kept for the pipeline and its events.
  auto c = builder.Build();
  ASSERT_TRUE(c);
  testsupport::LogCapture logs;
  initialize(**c, "/elsewhere/x.log");
  r = (*c)->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  // The event's path does lie under the root, but it stays unchanged because this pipeline's
  // source could not be resolved.
  EXPECT_EQ((*r)->Annotations.Source, "/vol/root/app/a.log");
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher::factories::applogs
