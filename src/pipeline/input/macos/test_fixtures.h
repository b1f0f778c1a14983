// Fixtures of this package's tests (included by *_test.cpp only): a state
// over a real SQLite state database in a temporary folder, with saves and
// reads that fail on demand, and a fake clock whose wall time can move
// alone.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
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

// A core::FakeClock whose wall time can also step forward alone, as a
// Mac's does while it sleeps: the wall clock goes on, the monotonic clock
// stands. Advance and Set act as the fake clock's.
class sleepingClock final : public core::Clock {
 public:
  core::WallTime Now() const override { return fake_.Now() + wallStep_.load(); }
  core::SteadyTime Steady() const override { return fake_.Steady(); }
  bool SleepUntil(core::SteadyTime deadline, const core::Context& ctx) override {
    return fake_.SleepUntil(deadline, ctx);
  }
  uint64_t Schedule(core::SteadyTime when, std::function<void()> fn) override {
    return fake_.Schedule(when, std::move(fn));
  }
  bool Unschedule(uint64_t id) override { return fake_.Unschedule(id); }

  void Advance(core::Duration d) { fake_.Advance(d); }
  // A wall time earlier than Now() sets the wall clock back alone.
  void Set(core::WallTime t) { fake_.Set(t - wallStep_.load()); }
  // Moves the wall time alone forward by d (d < 0 counts as 0).
  void StepWall(core::Duration d) { wallStep_ = wallStep_.load() + std::max(d, core::Duration::zero()); }

 private:
  core::FakeClock fake_;
  std::atomic<core::Duration> wallStep_{core::Duration::zero()};
};

}  // namespace quorvand::pipeline::input::macos::testing
