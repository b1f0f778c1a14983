// The settings store: small typed values kept across restarts in the table
// `settings` of the state database, one row per key.
//
// Five kinds of value, each in its own column: signed and unsigned 64-bit
// integers (`number`; unsigned values are stored as the signed integer with
// the same bits), text (`text`), bytes (`blob`; empty bytes are stored as
// NULL and read back empty) and times (`timestamp`, UTC text with
// nanoseconds). A save replaces the whole row of its key, so a key holds one
// value of one kind; reading it as another kind fails with a conversion
// error (bytes read a NULL column as empty bytes). A key without a row
// reports core::database::EndOfData, recognised with core::Is:
//
//   settings::Store store(db);
//   auto id = store.GetString(ctx, "instanceID");
//   if (!id && core::Is(id.error(), core::database::EndOfData)) { ...never saved... }
//
// Keys are compared exactly, letter case included. The store neither caches
// nor owns the handle: every call is one statement on it, and its errors are
// returned unchanged. Safe to call from any thread (calls take turns on the
// handle's connection); there is no read-modify-write operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/database/handle.h"
#include "core/error.h"

namespace quorvand::settings {

class Store {
 public:
  explicit Store(core::database::Handle db) : db_(std::move(db)) {}

  core::Result<std::int64_t> GetInt64(const core::Context& ctx, std::string_view key);
  core::Result<void> SaveInt64(const core::Context& ctx, std::string_view key, std::int64_t value);

  core::Result<std::uint64_t> GetUInt64(const core::Context& ctx, std::string_view key);
  core::Result<void> SaveUInt64(const core::Context& ctx, std::string_view key, std::uint64_t value);

  core::Result<std::string> GetString(const core::Context& ctx, std::string_view key);
  core::Result<void> SaveString(const core::Context& ctx, std::string_view key, std::string_view value);

  core::Result<core::database::Bytes> GetBytes(const core::Context& ctx, std::string_view key);
  core::Result<void> SaveBytes(const core::Context& ctx, std::string_view key,
                               std::span<const std::uint8_t> value);

  // Read back as a UTC instant, to the nanosecond.
  core::Result<core::database::TimePoint> GetTimestamp(const core::Context& ctx, std::string_view key);
  core::Result<void> SaveTimestamp(const core::Context& ctx, std::string_view key, core::database::TimePoint value);

 private:
  template <typename T>
  core::Result<T> get(const core::Context& ctx, std::string_view column, std::string_view key);
  core::Result<void> save(const core::Context& ctx, std::string_view column, std::string_view key,
                          const core::database::Arg& value);

  core::database::Handle db_;
};

}  // namespace quorvand::settings
