// Fakes shared by the package's tests: an output factory, output builders
// and closers that record what happens to them.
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

class fakeBuilder final : public pipeline::PipelineOutputBuilder, public pipeline::Closer {
 public:
  explicit fakeBuilder(std::string name) : name_(std::move(name)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override { return core::Fail("fake builder"); }
  std::string Name() const override { return name_; }
  core::Result<void> Close() override {
    ++closed;
    return core::Ok();
  }
  std::atomic<int> closed{0};

 private:
  std::string name_;
};

class fakeFactory final : public OutputFactory {
 public:
  void Register(const std::string& name, std::shared_ptr<pipeline::PipelineOutputBuilder> builder) override {
    std::lock_guard lock(mu_);
    outputs_[name] = std::move(builder);
  }
  std::shared_ptr<pipeline::PipelineOutputBuilder> Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = outputs_.find(std::string(name));
    return it == outputs_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : outputs_) out.push_back(k);
    return out;
  }
  std::shared_ptr<pipeline::output::UserOutputFactory> users;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pipeline::PipelineOutputBuilder>> outputs_;
};

// A kit whose Splunk and Elasticsearch builders fail for the output names
// listed in `failing`.
inline OutputKit fakeKit(std::vector<std::string> failing = {}) {
  OutputKit kit;
  kit.NewFactory = [](std::shared_ptr<pipeline::output::UserOutputFactory> users) {
    auto f = std::make_shared<fakeFactory>();
    f->users = std::move(users);
    return f;
  };
  kit.Devnull = [] { return std::make_shared<fakeBuilder>("devnull"); };
  auto fails = [failing](const std::string& name) {
    for (const auto& f : failing) {
      if (f == name) return true;
    }
    return false;
  };
  kit.Splunk = [fails](const configuration::OutputSplunkConfig&, const std::string&, const std::string& name,
                       const std::string&) -> core::Result<ClosableOutputBuilder> {
    if (fails(name)) return core::Fail("bad section " + name);
    auto b = std::make_shared<fakeBuilder>(name);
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
