// Fakes shared by the package's tests: output builders and closers that
// record what happens to them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "environment/context.h"
#include "environment/outputs.h"

namespace quorvand::environment::testing {

// One object is both builder and closer, so a test holding it can see whether the builder it was
// given was also closed.
class fakeBuilder final : public pipeline::PipelineOutputBuilder, public pipeline::Closer {
 public:
  explicit fakeBuilder(std::string name) : name_(std::move(name)) {}
  // Building always fails: these fakes serve tests of how builders are made and closed, not of
  // publishing.
  core::Result<std::shared_ptr<pipeline::Output>> Build() override { return core::Fail("fake builder"); }
  std::string Name() const override { return name_; }
  core::Result<void> Close() override {
    ++closed;
    return core::Ok();
  }
  // A count rather than a flag, so that a second close shows as 2.
  std::atomic<int> closed{0};

 private:
  std::string name_;
};

// A kit whose Splunk and Elasticsearch builders fail for the output names
// listed in `failing`.
inline OutputKit fakeKit(std::vector<std::string> failing = {}) {
  OutputKit kit;
  // Holds its own copy of the list, because the kit's functions run after fakeKit has returned.
  auto fails = [failing](const std::string& name) {
    for (const auto& f : failing) {
      if (f == name) return true;
    }
    return false;
  };
  kit.Splunk = [fails](const configuration::OutputSplunkConfig&, const std::string&, const std::string& name,
                       const std::string&) -> core::Result<ClosableOutputBuilder> {
    // With failing = {"splunk::a"}, that name gives the error "bad section splunk::a" and
    // "splunk::b" gets a builder.
    if (fails(name)) return core::Fail("bad section " + name);
    auto b = std::make_shared<fakeBuilder>(name);
    // The same object fills both places, builder and closer, under shared ownership.
    return ClosableOutputBuilder{b, b};
  };
  kit.ElasticSearch = [fails](const core::Context&, int, const configuration::OutputElasticSearchConfig&,
                              const std::string&, const std::string& name, std::shared_ptr<pipeline::EventFields>,
                              const std::string&, const pipeline::EventAnnotations&) -> core::Result<ClosableOutputBuilder> {
    if (fails(name)) return core::Fail("bad section " + name);
    auto b = std::make_shared<fakeBuilder>(name);
    return ClosableOutputBuilder{b, b};
  };
  return kit;
}

}  // namespace quorvand::environment::testing
