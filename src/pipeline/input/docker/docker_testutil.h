// Helpers of the API-objects and Swarm tests: a fake engine with a client,
// a settings store in a real SQLite file, and a store that counts writes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/database/handle.h"
#include "database/database.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "pipeline/input/docker/swarm.h"
#include "settings/store.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::testing {

using client::http::testing::Engine;
using testsupport::FakeEngine;

inline constexpr const char* kComponent = "quorvand/pipeline/input/docker";

// The settings store of a state database in a temp dir.
struct StateDB {
  testsupport::TempDir dir;
  std::filesystem::path file = dir.path() / "db";
  std::optional<core::database::Handle> db;
  std::shared_ptr<settings::Store> store;

  StateDB() { open(); }
  ~StateDB() { close(); }
  void open() {
    auto h = database::New(false, file.string(), "swarm-test");
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return;
    db = *h;
    store = std::make_shared<settings::Store>(*db);
  }
  void close() {
    store.reset();
    if (db) (void)db->Close();
    db.reset();
  }
};

// A task store over another that counts saves and can fail.
class countingStore final : public SwarmTasksStore {
 public:
  explicit countingStore(std::shared_ptr<SwarmTasksStore> inner = nullptr) : inner_(std::move(inner)) {}
  core::Result<int64_t> GetInt64(const core::Context& ctx, std::string_view key) override {
    if (failGet) return core::Fail("disk I/O error");
    if (!inner_) return value;
    return inner_->GetInt64(ctx, key);
  }
  core::Result<void> SaveInt64(const core::Context& ctx, std::string_view key, int64_t v) override {
    if (failSave) return core::Fail("database is locked");
    ++saves;
    last = v;
    value = v;
    if (!inner_) return core::Ok();
    return inner_->SaveInt64(ctx, key, v);
  }
  std::atomic<int> saves{0};
  int64_t last = -1;
  int64_t value = 0;
  bool failGet = false;
  bool failSave = false;

 private:
  std::shared_ptr<SwarmTasksStore> inner_;
};

// An engine client that answers no request, as the on-disk client answers
// Engine API requests.
class notSupportedClient final : public client::Client {
 public:
  core::Result<std::unique_ptr<core::httpx::ClientResponse>> GetAPIRequest(std::string_view, std::string_view,
                                                                           std::string_view) override {
    return core::Fail(client::ErrNotSupported);
  }
  core::Result<client::ContainerInfoRef> GetContainer(std::string_view) override {
    return core::Fail(client::ErrNotSupported);
  }
  core::Result<client::ContainerList> GetContainers() override { return core::Fail(client::ErrNotSupported); }
  core::Result<std::shared_ptr<client::DaemonInfo>> GetDaemonInfo() override {
    return core::Fail(client::ErrNotSupported);
  }
  core::Result<std::unique_ptr<core::httpx::ClientResponse>> StreamEvents(const core::Context&, client::Time,
                                                                          client::Time,
                                                                          const client::Filters&) override {
    return core::Fail(client::ErrNotSupported);
  }
};

inline int64_t nanos(Time t) { return t.time_since_epoch().count(); }

}  // namespace quorvand::pipeline::input::docker::testing
