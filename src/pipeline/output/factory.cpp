/*
 * Maps a requested output name to a builder through a table of lower-cased names, with the entry
 * under the empty name as fallback. Get and GetIndexed both end in resolve, which asks the
 * UserOutputFactory for well-formed user outputs and the table for other names. Failed user
 * lookups are remembered in unresolved_ to keep warnings rare, and a later success removes the
 * name. The table and that set have separate mutexes, and neither is held during a user lookup.
 * resolvedFactory puts a one-time answer in front of another factory.
 */
#include "pipeline/output/factory.h"

#include <string>

#include "core/log/logger.h"
#include "pipeline/builder.h"
#include "pipeline/output/names.h"
#include "pipeline/output_name.h"

namespace quorvand::pipeline::output {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

}  // namespace

// Changes ASCII letters only and ignores the locale, so other bytes must match exactly.
std::string lowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasUserOutputPrefix(std::string_view name) { return name.starts_with(kUserOutputPrefix); }

std::shared_ptr<Factory> NewFactory(std::shared_ptr<UserOutputFactory> userOutputFactory) {
  return std::make_shared<factory>(std::move(userOutputFactory));
}

void factory::Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> builder) {
  std::unique_lock lock(outputsMu_);
  // An existing entry is left untouched when the name is taken, so the first builder stays.
  auto [it, added] = outputs_.try_emplace(lowerName(name), std::move(builder));
  if (!added) {
    lock.unlock();
    logger().Fatal().Printf("internal: output factory: duplicate output registered: {}", name);
  }
}

// Returns its own reference, so the builder stays alive after the lock is released.
std::shared_ptr<PipelineOutputBuilder> factory::registered(std::string_view name) const {
  std::shared_lock lock(outputsMu_);
  auto it = outputs_.find(lowerName(name));
  return it == outputs_.end() ? nullptr : it->second;
}

std::shared_ptr<PipelineOutputBuilder> factory::defaultBuilder() const { return registered(""); }

bool factory::userOutputName(std::string_view name) const {
  return userOutputFactory_ != nullptr && hasUserOutputPrefix(name);
}

std::shared_ptr<PipelineOutputBuilder> factory::Get(std::string_view name) { return resolve(name, name); }

std::shared_ptr<PipelineOutputBuilder> factory::GetIndexed(std::string_view name, std::string_view index) {
  if (!index.empty() && userOutputName(name)) {
    // The index goes into the key only; resolve still splits the plain name into namespace and
    // output name.
    std::string key;
    key.reserve(name.size() + index.size() + 2);
    key.append(name).append("[").append(index).append("]");
    return resolve(name, key);
  }
  return resolve(name, name);
}

std::shared_ptr<PipelineOutputBuilder> factory::resolve(std::string_view name, std::string_view key) {
  if (userOutputName(name)) {
    // A malformed name never enters unresolved_, so it warns at each call.
    auto parts = UserOutput(name);
    if (!parts) {
      logger().Warn().Printf("unknown output {}. using default", name);
      return defaultBuilder();
    }
    auto found = userOutputFactory_->FindOutput(parts->Namespace, parts->Name, key);
    if (!found) {
      reportUnresolved(name, found.error());
      return defaultBuilder();
    }
    {
      // Forgetting the name here makes a later failure warn again instead of going to debug level.
      std::lock_guard lock(unresolvedMu_);
      if (auto it = unresolved_.find(name); it != unresolved_.end()) unresolved_.erase(it);
    }
    // The output already exists, so the builder is a fresh wrapper that just carries it.
    return std::make_shared<NoOpPipelineOutputBuilder>(std::move(*found));
  }
  if (auto b = registered(name)) return b;
  logger().Warn().Printf("unknown output {}. using default", name);
  return defaultBuilder();
}

// The decision is made under the lock and the logging after it. When two tasks fail on one new
// name together, only the first to insert it warns.
void factory::reportUnresolved(std::string_view name, const core::Error& err) {
  bool seen = false;
  {
    std::lock_guard lock(unresolvedMu_);
    seen = unresolved_.contains(name);
    if (!seen) {
      // With 1024 names kept, the next new one empties the set and is then the only entry; the
      // forgotten names can warn once more.
      if (unresolved_.size() >= kMaxUnresolved) unresolved_.clear();
      unresolved_.emplace(name);
    }
  }
  if (!seen) {
    logger().Warn().Printf("user output {} cannot be used, its events go to the default output until it can. {}", name,
                           err.Message());
  } else {
    logger().Debug().Printf("user output {} still cannot be used, its events go to the default output. {}", name,
                            err.Message());
  }
}

// Nothing is logged or looked up here: a well-formed user output gives false from its name alone.
bool factory::IsDevNull(std::string_view name) {
  if (userOutputName(name)) {
    if (UserOutput(name)) return false;
    auto d = defaultBuilder();
    return d != nullptr && d->Name() == "devnull";
  }
  auto b = registered(name);
  if (!b) b = defaultBuilder();
  return b != nullptr && b->Name() == "devnull";
}

bool factory::Resolves(std::string_view name) {
  if (userOutputName(name)) return UserOutput(name).has_value();
  return registered(name) != nullptr;
}

// A null builder is never handed out, so the wrapped factory then answers from the first call.
bool resolvedFactory::takeHanded(std::string_view name) {
  if (name != name_ || handed_ || builder_ == nullptr) return false;
  handed_ = true;
  return true;
}

std::shared_ptr<PipelineOutputBuilder> resolvedFactory::Get(std::string_view name) {
  if (takeHanded(name)) return builder_;
  return wrapped_->Get(name);
}

std::shared_ptr<PipelineOutputBuilder> resolvedFactory::GetIndexed(std::string_view name, std::string_view index) {
  if (takeHanded(name)) return builder_;
  return wrapped_->GetIndexed(name, index);
}

bool resolvedFactory::Resolves(std::string_view name) {
  // Factory and Resolver are unrelated bases, so the cast succeeds only when the object itself
  // implements both.
  if (auto* r = dynamic_cast<Resolver*>(wrapped_.get())) return r->Resolves(name);
  return true;
}

}  // namespace quorvand::pipeline::output
