// The output factory: turns the output name a pipeline asks for into the
// output builder the pipeline builder uses.
//
// The instance set-up makes one factory for the configured output kind and
// registers every name before any pipeline is built:
//
//   auto f = output::NewFactory(userOutputs);          // userOutputs may be null
//   f->Register("", splunkDefault);                    // the default output
//   f->Register("splunk", splunkDefault);
//   f->Register("devnull", devnull::NewBuilder());
//   f->Register("splunk::prod", prodThreads);          // one per named output
//
// Names are case-insensitive ("Splunk::Prod" and "splunk::prod" are one
// name); registering a name twice is a fatal programming error ("internal:
// output factory: duplicate output registered: <name>"). A name that was not
// registered falls back to the default output with the warning "unknown
// output <name>. using default". Names beginning "splunk::user/" are user
// outputs defined in the cluster: when a UserOutputFactory is given, they
// are looked up at each Get, and one that cannot be found yet also falls
// back to the default output (warned once, then at debug level until it
// resolves again).
//
// Then, from any task:
//
//   builder = f->Get(name);              // never null once "" is registered
//   builder = f->GetIndexed(name, idx);  // only user outputs see the index
//   if (f->IsDevNull(name)) ...          // everything would be discarded
//
// Register is for start-up only; Get, GetIndexed, IsDevNull and Resolves
// are safe from any number of tasks at once (also beside a late Register).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::output {

// Marks a user-output name: "splunk::user/<namespace>/<name>".
inline constexpr std::string_view kUserOutputPrefix = "splunk::user/";

// The user-output names warned about are forgotten when this many are kept
// and another is to be added.
inline constexpr size_t kMaxUnresolved = 1024;

// What pipelines and set-ups ask for output builders. Implementations are
// safe for concurrent Get, GetIndexed and IsDevNull.
class Factory {
 public:
  virtual ~Factory() = default;
  // The builder for `name` (see the file comment for fallbacks). Null only
  // when the name falls back and no default output was registered.
  virtual std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) = 0;
  // Get, except that a user output is looked up under "<name>[<index>]"
  // when the index is not empty.
  virtual std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view index) = 0;
  // True when the name leads to the output named "devnull".
  virtual bool IsDevNull(std::string_view name) = 0;
  // Registers `builder` under the lower-cased name; "" is the default
  // output. Fatal when the name is registered already.
  virtual void Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> builder) = 0;
};

// A factory that can tell whether it knows a name (without falling back).
// The factory of NewFactory and the resolved factory have it.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // A user-output name: whether it is well formed. Any other name: whether
  // a builder is registered under it.
  virtual bool Resolves(std::string_view name) = 0;
};

// Finds user outputs defined in the cluster (the Splunk output, where user
// outputs exist). Called from any task; must be safe for that.
class UserOutputFactory {
 public:
  virtual ~UserOutputFactory() = default;
  // The output `name` of `ns`; `key` is the full output name, followed by
  // "[index]" when an index was asked for. An error when it cannot be used
  // (yet); the factory then falls back to the default output.
  virtual core::Result<std::shared_ptr<pipeline::Output>> FindOutput(std::string_view ns, std::string_view name,
                                                                     std::string_view key) = 0;
};

// The factory implementation. Also a Resolver.
class factory final : public Factory, public Resolver {
 public:
  explicit factory(std::shared_ptr<UserOutputFactory> userOutputFactory)
      : userOutputFactory_(std::move(userOutputFactory)) {}

  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override;
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view index) override;
  bool IsDevNull(std::string_view name) override;
  void Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> builder) override;
  bool Resolves(std::string_view name) override;

 private:
  // True when user outputs exist and `name` has the user-output prefix.
  bool userOutputName(std::string_view name) const;
  std::shared_ptr<PipelineOutputBuilder> resolve(std::string_view name, std::string_view key);
  std::shared_ptr<PipelineOutputBuilder> defaultBuilder() const;
  // The builder under the lower-cased name, or null.
  std::shared_ptr<PipelineOutputBuilder> registered(std::string_view name) const;
  void reportUnresolved(std::string_view name, const core::Error& err);

  mutable std::shared_mutex outputsMu_;  // guards outputs_
  std::unordered_map<std::string, std::shared_ptr<PipelineOutputBuilder>> outputs_;
  std::shared_ptr<UserOutputFactory> userOutputFactory_;
  std::mutex unresolvedMu_;  // guards unresolved_
  std::set<std::string, std::less<>> unresolved_;
};

// A new, empty factory. `userOutputFactory` may be null (no user outputs:
// "splunk::user/..." names are then plain names like any other).
std::shared_ptr<Factory> NewFactory(std::shared_ptr<UserOutputFactory> userOutputFactory = nullptr);

// A factory that answers one name with a builder found in advance, once;
// everything else (and that name again) goes to the wrapped factory. Made
// by MetricsRoute (metrics_output.h) for the one set-up that asked; not
// safe for concurrent use of its one-time answer.
class resolvedFactory final : public Factory, public Resolver {
 public:
  resolvedFactory(std::shared_ptr<Factory> wrapped, std::string name, std::shared_ptr<PipelineOutputBuilder> builder)
      : wrapped_(std::move(wrapped)), name_(std::move(name)), builder_(std::move(builder)) {}

  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override;
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view index) override;
  bool IsDevNull(std::string_view name) override { return wrapped_->IsDevNull(name); }
  void Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> builder) override {
    wrapped_->Register(name, std::move(builder));
  }
  // The wrapped factory's answer when it is a Resolver, else true.
  bool Resolves(std::string_view name) override;

  const std::shared_ptr<Factory>& Wrapped() const { return wrapped_; }

 private:
  bool takeHanded(std::string_view name);

  std::shared_ptr<Factory> wrapped_;
  std::string name_;
  std::shared_ptr<PipelineOutputBuilder> builder_;
  bool handed_ = false;
};

}  // namespace quorvand::pipeline::output
