/*
 * Maps each typed getter and setter of the store to one statement on the database handle. The
 * public methods choose only a column and a C++ type, while get and save fetch the statement text
 * from textsOf, bind the key and pass errors back. Nothing is kept between calls except the handle
 * and the assembled texts.
 */
#include "settings/store.h"

#include "settings/sql.h"

namespace quorvand::settings {
namespace {

namespace cdb = core::database;

// For "number" this gives "SELECT number FROM settings WHERE key = ?". The column goes in
// unquoted, so it has to be one of the constants of sql.h.
std::string selectText(std::string_view column) {
  std::string s(sql::kSelectPrefix);
  s += column;
  s += sql::kSelectSuffix;
  return s;
}

// Names the key and a single column, so the new row holds nothing in the other value columns:
// saving text under a key that held a number leaves number NULL.
std::string replaceText(std::string_view column) {
  std::string s(sql::kReplacePrefix);
  s += column;
  s += sql::kReplaceSuffix;
  return s;
}

// The statement texts of one column, assembled once.
struct Texts {
  std::string select, replace;
};
// The references stay valid until the program ends. A column that matches no comparison gets the
// timestamp texts, so a new kind needs its own entry and test here.
const Texts& textsOf(std::string_view column) {
  static const Texts number{selectText(sql::kNumber), replaceText(sql::kNumber)};
  static const Texts text{selectText(sql::kText), replaceText(sql::kText)};
  static const Texts blob{selectText(sql::kBlob), replaceText(sql::kBlob)};
  static const Texts timestamp{selectText(sql::kTimestamp), replaceText(sql::kTimestamp)};
  if (column == sql::kNumber) return number;
  if (column == sql::kText) return text;
  if (column == sql::kBlob) return blob;
  return timestamp;
}

}  // namespace

template <typename T>
core::Result<T> Store::get(const core::Context& ctx, std::string_view column, std::string_view key) {
  T value{};
  auto r = db_.QueryRow(ctx, textsOf(column).select, key).Scan(&value);
  if (!r) {
    // An absent row becomes the store's own signal for a key never saved; other errors, a failed
    // conversion included, keep their identity.
    if (core::Is(r.error(), cdb::NoRows)) return core::Fail(cdb::EndOfData);
    return core::Fail(r.error());
  }
  return value;
}

core::Result<void> Store::save(const core::Context& ctx, std::string_view column, std::string_view key,
                               const cdb::Arg& value) {
  // The order follows the placeholders of the REPLACE text: key first, then value.
  const cdb::Arg args[] = {cdb::Arg(key), value};
  if (auto r = db_.ExecArgs(ctx, textsOf(column).replace, args); !r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::int64_t> Store::GetInt64(const core::Context& ctx, std::string_view key) {
  return get<std::int64_t>(ctx, sql::kNumber, key);
}

core::Result<void> Store::SaveInt64(const core::Context& ctx, std::string_view key, std::int64_t value) {
  return save(ctx, sql::kNumber, key, cdb::Arg(value));
}

core::Result<std::uint64_t> Store::GetUInt64(const core::Context& ctx, std::string_view key) {
  // Read as signed because that is how it was stored; the cast restores the bits, so -1 comes back
  // as 2^64-1.
  auto v = get<std::int64_t>(ctx, sql::kNumber, key);
  if (!v) return core::Fail(v.error());
  return static_cast<std::uint64_t>(*v);
}

core::Result<void> Store::SaveUInt64(const core::Context& ctx, std::string_view key, std::uint64_t value) {
  // The same bits as a signed integer: values from 2^63 up are stored negative.
  return save(ctx, sql::kNumber, key, cdb::Arg(static_cast<std::int64_t>(value)));
}

core::Result<std::string> Store::GetString(const core::Context& ctx, std::string_view key) {
  return get<std::string>(ctx, sql::kText, key);
}

core::Result<void> Store::SaveString(const core::Context& ctx, std::string_view key, std::string_view value) {
  return save(ctx, sql::kText, key, cdb::Arg(value));
}

core::Result<cdb::Bytes> Store::GetBytes(const core::Context& ctx, std::string_view key) {
  return get<cdb::Bytes>(ctx, sql::kBlob, key);
}

core::Result<void> Store::SaveBytes(const core::Context& ctx, std::string_view key,
                                    std::span<const std::uint8_t> value) {
  return save(ctx, sql::kBlob, key, cdb::Arg(value));
}

core::Result<cdb::TimePoint> Store::GetTimestamp(const core::Context& ctx, std::string_view key) {
  return get<cdb::TimePoint>(ctx, sql::kTimestamp, key);
}

core::Result<void> Store::SaveTimestamp(const core::Context& ctx, std::string_view key, cdb::TimePoint value) {
  return save(ctx, sql::kTimestamp, key, cdb::Arg(value));
}

}  // namespace quorvand::settings
