// Fixtures of this package's tests (included by *_test.cpp only): a state
// over a real SQLite state database in a temporary folder, with saves and
// reads that fail on demand.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/database/configuration.h"
#include "core/database/handle.h"
#include "database/database.h"
#include "pipeline/input/macos/state.h"
#include "settings/store.h"

namespace quorvand::pipeline::input::macos::testing {

// A real settings store in a temporary state database; failSaves and
// failReads make the next calls fail with a database-like error.
class faultyState final : public State {
 public:
  faultyState() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand macos-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = tmpl;
    name_ = "macos-test-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    auto db = database::New(false, (dir_ / "db").string(), name_);
    if (!db) {
      ADD_FAILURE() << db.error().Message();
      return;
    }
    db_ = *db;
    real_ = NewState(std::make_shared<settings::Store>(db_));
  }
  ~faultyState() override {
    real_.reset();
    (void)db_.Close();
    core::database::RemoveConfiguration(name_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  core::Result<std::string> GetBytes(const core::Context& ctx, std::string_view key) override {
    reads++;
    if (failReads) return core::Fail("database is locked");
    return real_->GetBytes(ctx, key);
  }
  core::Result<void> SaveBytes(const core::Context& ctx, std::string_view key, std::string_view bytes) override {
    saves++;
    if (failSaves) return core::Fail("disk I/O error");
    return real_->SaveBytes(ctx, key, bytes);
  }

  // What the database holds under key; "<absent>" when nothing.
  std::string stored(std::string_view key) {
    auto b = real_->GetBytes(core::Background(), key);
    if (!b) return Absent(b.error()) ? "<absent>" : "<error " + b.error().Message() + ">";
    return *b;
  }

  std::atomic<bool> failSaves{false};
  std::atomic<bool> failReads{false};
  std::atomic<int> saves{0};
  std::atomic<int> reads{0};

 private:
  std::filesystem::path dir_;
  std::string name_;
  core::database::Handle db_;
  std::shared_ptr<State> real_;
};

}  // namespace quorvand::pipeline::input::macos::testing
